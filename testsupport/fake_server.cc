#include "testsupport/fake_server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testsupport {

namespace {

// "a.b.c.d:port" as /proc/net/tcp writes an address: the raw IPv4 word and
// the port, both in upper-case hex.
std::optional<std::string> procAddress(std::string_view hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(hostPort.substr(0, colon));
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  unsigned port = 0;
  for (char c : hostPort.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  char out[16];
  std::snprintf(out, sizeof out, "%08X:%04X", static_cast<unsigned>(a.s_addr), port);
  return std::string(out);
}

std::string toPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string toPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test CA: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  addExt(cert, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, signer, NID_authority_key_identifier, "keyid");
    addExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, signer, NID_key_usage, "critical,digitalSignature");
    addExt(cert, signer, NID_ext_key_usage, "serverAuth");
    addExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  X509_sign(cert, issuer ? issuerKey : key, EVP_sha256());
  return cert;
}

TestCA makeTestCA() {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* leafKey = EVP_EC_gen("P-256");
  if (!caKey || !leafKey) throw std::runtime_error("test CA: key generation failed");
  X509* ca = makeCert(caKey, "Test CA", nullptr, nullptr, true);
  X509* leaf = makeCert(leafKey, "127.0.0.1", ca, caKey, false);
  TestCA out;
  out.CACertPEM = toPEM(ca);
  out.LeafCertPEM = toPEM(leaf) + out.CACertPEM;
  out.LeafKeyPEM = toPEM(leafKey);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leafKey);
  EVP_PKEY_free(caKey);
  return out;
}

bool pathMatches(const std::string& pattern, const std::string& path) {
  return pattern == path || (!pattern.empty() && pattern.back() == '/' && path.starts_with(pattern));
}

}  // namespace

const TestCA& GetTestCA() {
  static const TestCA ca = makeTestCA();
  return ca;
}

base::Result<base::ws::Message> FakeWS::Read(const base::Context& ctx) {
  auto m = conn_->Read(ctx);
  if (m) server_.record({path_, true, m->Type, m->Data});
  return m;
}

base::Error FakeWS::Write(const base::Context& ctx, base::ws::MessageType type, std::string_view data) {
  base::Error err = conn_->Write(ctx, type, data);
  if (!err) server_.record({path_, false, type, std::string(data)});
  return err;
}

std::optional<uid_t> LoopbackPeerUID(std::string_view peer, std::string_view local) {
  auto p = procAddress(peer);
  auto l = procAddress(local);
  if (!p || !l) return std::nullopt;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, localAddr, remoteAddr, state, queues, timer, retransmits;
    long uid = -1;
    if (!(f >> slot >> localAddr >> remoteAddr >> state >> queues >> timer >> retransmits >> uid)) continue;
    // The peer's own socket: its local end is the peer, its remote end us.
    if (localAddr == *p && remoteAddr == *l && uid >= 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<FakeServer>> FakeServer::Start(Options opts) {
  std::unique_ptr<FakeServer> fs(new FakeServer());
  fs->tls_ = opts.TLS;
  base::httpserver::Options so;
  so.Addr = !opts.UnixPath.empty() ? "unix:" + opts.UnixPath : opts.ListenAddr.empty() ? "127.0.0.1:0" : opts.ListenAddr;
  fs->unix_ = !opts.UnixPath.empty();
  so.ReadHeaderTimeout = opts.ReadHeaderTimeout;
  so.MaxBodyBytes = opts.MaxBodyBytes;
  fs->keepBodies_ = opts.KeepBodies;
  fs->ownerOnly_ = opts.OwnerOnly;
  FakeServer* self = fs.get();
  so.Routes.push_back({"", "/", [self](base::httpserver::Request& req, base::httpserver::ResponseWriter& w) {
                         self->serve(req, w);
                       }});
  if (opts.TLS) {
    const TestCA& ca = GetTestCA();
    so.TLSCertPEM = ca.LeafCertPEM;
    so.TLSKeyPEM = ca.LeafKeyPEM;
  }
  fs->server_ = TRY(base::httpserver::NewServer(std::move(so)));
  return fs;
}

FakeServer::~FakeServer() { Close(); }

void FakeServer::Close() {
  if (server_) server_->Close();
}

void FakeServer::Handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(mu_);
  handlers_[{method, path}] = std::move(h);
}

void FakeServer::HandleWS(const std::string& path, WSHandler h, base::ws::AcceptOptions opts) {
  std::lock_guard lk(mu_);
  wsHandlers_[path] = WSRoute{std::move(h), std::move(opts)};
}

std::string FakeServer::URL() const { return server_->URL(); }
std::string FakeServer::WSURL() const {
  if (unix_) return server_->URL();
  return (tls_ ? "wss://" : "ws://") + server_->Addr();
}
std::string FakeServer::CAPEM() const { return tls_ ? GetTestCA().CACertPEM : ""; }

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedFrame> FakeServer::Frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

bool FakeServer::WaitRequests(size_t n, base::Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lk(mu_);
  while (requests_.size() < n) {
    if (!cv_.WaitUntil(mu_, deadline)) return requests_.size() >= n;
  }
  return true;
}

bool FakeServer::WaitFrames(size_t n, base::Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lk(mu_);
  while (frames_.size() < n) {
    if (!cv_.WaitUntil(mu_, deadline)) return frames_.size() >= n;
  }
  return true;
}

void FakeServer::record(RecordedFrame f) {
  {
    std::lock_guard lk(mu_);
    frames_.push_back(std::move(f));
  }
  cv_.Broadcast();
}

void FakeServer::serve(base::httpserver::Request& req, base::httpserver::ResponseWriter& w) {
  if (ownerOnly_) {
    auto uid = unix_ ? std::nullopt : LoopbackPeerUID(req.RemoteAddr, server_->Addr());
    if (!uid || *uid != ::geteuid()) {
      (void)base::httpserver::Reply(w, 403, "this fake serves its owner only\n");
      return;
    }
  }
  RecordedRequest rec{req.Method, req.Target, req.Path, req.RawQuery, req.Header, "", req.RemoteAddr};
  if (!req.IsWebSocketUpgrade()) {
    auto body = req.ReadBody();
    if (!body) {
      (void)base::httpserver::Reply(w, 413, "request body refused\n");
      return;
    }
    rec.Body = std::move(*body);
  }

  Handler handler;
  std::optional<WSRoute> wsRoute;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(keepBodies_ ? rec : RecordedRequest{rec.Method, rec.Target, rec.Path, rec.RawQuery,
                                                            rec.Header, "", rec.RemoteAddr});
    if (req.IsWebSocketUpgrade()) {
      if (auto it = wsHandlers_.find(req.Path); it != wsHandlers_.end()) wsRoute = it->second;
    }
    if (!wsRoute) {
      size_t best = 0;
      for (const auto& [key, h] : handlers_) {
        if ((!key.first.empty() && key.first != req.Method) || !pathMatches(key.second, req.Path)) continue;
        if (!handler || key.second.size() > best) {
          handler = h;
          best = key.second.size();
        }
      }
    }
  }
  cv_.Broadcast();

  if (wsRoute) {
    auto conn = w.Upgrade(wsRoute->Opts);
    if (!conn) return;
    FakeWS fws(*this, req.Path, std::move(*conn));
    wsRoute->Handle(req.Ctx, fws);
    return;
  }
  if (!handler) {
    (void)base::httpserver::Reply(w, 404, "no scripted answer\n");
    return;
  }
  handler(rec, w);
}

}  // namespace testsupport
