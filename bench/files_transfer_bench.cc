// File transfers of 1 GiB through the transferer against raw base::http.
//
// download_1GiB: `TransferSessionFile` downloading a 1 GiB file from the fake
// executor service's file endpoint (admission scripted, atomic write with
// SHA-256, sync, rename), against a raw GET of the same answer streamed into
// a file with SHA-256 and a sync.
//
// upload_1GiB: `TransferSessionFile` uploading a 1 GiB file (examined,
// hashed while sent, receipt checked) to a loopback sink that hashes what it
// receives and answers the digest, against a raw POST of the same file to the
// same sink. The sink streams: the fake's own server keeps a whole request
// body in memory, which 1 GiB should not need.
//
// Each case prints MB/s; compare.h prints the ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/http.h"
#include "bench/compare.h"
#include "internal/files/transfer.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/fake_server.h"
#include "testsupport/temp_dir.h"

namespace {

namespace files = ostrel::files;
constexpr int64_t Size = int64_t{1} << 30;
constexpr char Token[] = "bench-token";

std::string hexDigest(base::crypto::Sha256Hasher& h) {
  auto sum = h.Final();
  return "sha256:" + base::HexEncode(base::ByteSpan(sum.data(), sum.size()));
}

class fullAdmitter final : public files::Admitter {
 public:
  ostrel::admission::Session S;
  base::Result<ostrel::admission::Session> Admit(const base::Context&, ostrel::admission::Kind,
                                                 const qevexecutor::ProcessContext&) override {
    return S;
  }
  base::Error Escalate(const base::Context&, const ostrel::admission::Session&,
                       const ostrel::admission::Escalation&) override {
    return {};
  }
};

class flatFolders final : public files::SessionFolders {
 public:
  explicit flatFolders(std::string root) : root_(std::move(root)) {}
  Dirs For(std::string_view id) override {
    return {root_ + "/" + std::string(id) + "/uploads", root_ + "/" + std::string(id) + "/outputs"};
  }

 private:
  std::string root_;
};

// A one-request-per-connection HTTP sink: reads the declared body, hashes
// it, answers the digest.
class sink {
 public:
  sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    loop_ = std::thread([this] { run(); });
  }
  ~sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    loop_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      serve(c);
      ::close(c);
    }
  }
  static void serve(int c) {
    std::string head;
    char buf[1 << 16];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
      end = head.find("\r\n\r\n");
    }
    std::string lower = head.substr(0, end);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    int64_t want = 0;
    if (auto p = lower.find("content-length:"); p != std::string::npos) want = std::stoll(lower.substr(p + 15));
    if (lower.find("expect: 100-continue") != std::string::npos) {
      const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::write(c, cont, sizeof cont - 1);
    }
    base::crypto::Sha256Hasher h;
    std::string rest = head.substr(end + 4);
    h.Update(rest);
    int64_t got = static_cast<int64_t>(rest.size());
    while (got < want) {
      ssize_t n = ::read(c, buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, want - got)));
      if (n <= 0) return;
      h.Update(std::string_view(buf, static_cast<size_t>(n)));
      got += n;
    }
    std::string body = hexDigest(h);
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::write(c, resp.data(), resp.size());
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// Everything both sides share, made once.
struct world {
  testsupport::TempDir tmp;
  std::string root;
  std::unique_ptr<testsupport::FakeServer> srv;
  std::unique_ptr<testsupport::FakeDaemon> daemon;
  sink up;
  fullAdmitter adm;
  std::unique_ptr<flatFolders> folders;
  std::string pattern;
  std::string digest;
  std::shared_ptr<base::http::Transport> curl;

  world() {
    std::filesystem::create_directories(tmp.Join("work"));
    root = std::filesystem::canonical(tmp.Join("work")).string();
    adm.S.AgentSessionID = "as1";
    adm.S.Folder.Root = root;
    adm.S.Writable = true;
    folders = std::make_unique<flatFolders>(tmp.Join("sf"));
    srv = std::move(*testsupport::FakeServer::Start());
    daemon = std::make_unique<testsupport::FakeDaemon>(*srv, Token);
    pattern.resize(1 << 20);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 131 + 7) & 0xff);
    base::crypto::Sha256Hasher h;
    for (int64_t n = 0; n < Size; n += static_cast<int64_t>(pattern.size())) h.Update(pattern);
    digest = hexDigest(h);
    daemon->PutFile("pdl", {.Bytes = pattern, .RepeatTo = Size, .Digest = digest});
    int fd = ::open((root + "/up.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int64_t n = 0; n < Size; n += static_cast<int64_t>(pattern.size()))
      (void)!::write(fd, pattern.data(), pattern.size());
    ::close(fd);
    curl = *base::http::NewCurlTransport();
  }
  std::unique_ptr<files::Transferer> transferer(const std::string& url) {
    return std::move(*files::NewTransferer({.Admission = &adm,
                                            .Files = folders.get(),
                                            .BaseURL = url,
                                            .Token = [] { return std::string(Token); },
                                            .HTTP = curl,
                                            .Home = root}));
  }
};

world& W() {
  static world w;
  return w;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * Size);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(Size) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Download(benchmark::State& state) {
  auto& w = W();
  auto t = w.transferer(w.srv->URL());
  for (auto _ : state) {
    auto [res, err] = t->TransferSessionFile(base::Context::Background(),
                                             {.SessionID = "s1", .ProcessID = "pdl", .AgentSessionID = "as1"},
                                             {.Direction = "download", .LocalPath = "dl.bin"});
    if (err || res.Digest != w.digest) state.SkipWithError(err ? err.message().c_str() : "digest");
  }
  report(state);
}

void BM_RawDownload(benchmark::State& state) {
  auto& w = W();
  for (auto _ : state) {
    base::http::Request req;
    req.URL = w.srv->URL() + "/api/v1/daemon/processes/pdl/file";
    req.Header.Set("Authorization", std::string("Bearer ") + Token);
    auto resp = w.curl->Do(base::Context::Background(), std::move(req));
    if (!resp) {
      state.SkipWithError("get");
      break;
    }
    int fd = ::open((w.root + "/raw.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    base::crypto::Sha256Hasher h;
    static char buf[256 * 1024];
    for (;;) {
      auto n = resp->Body->Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      h.Update(std::string_view(buf, *n));
      (void)!::write(fd, buf, *n);
    }
    ::fsync(fd);
    ::close(fd);
    if (hexDigest(h) != w.digest) state.SkipWithError("digest");
  }
  report(state);
}

void BM_Upload(benchmark::State& state) {
  auto& w = W();
  auto t = w.transferer(w.up.URL());
  for (auto _ : state) {
    auto [res, err] = t->TransferSessionFile(base::Context::Background(),
                                             {.SessionID = "s1", .ProcessID = "pup", .AgentSessionID = "as1"},
                                             {.Direction = "upload", .LocalPath = "up.bin"});
    if (err || res.Digest != w.digest) state.SkipWithError(err ? err.message().c_str() : "digest");
  }
  report(state);
}

// The file read and hashed on the way, as the raw side of the upload.
class fileReader final : public base::http::Reader {
 public:
  fileReader(int fd, base::crypto::Sha256Hasher& h) : fd_(fd), h_(h) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::LastErrno();
    h_.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
  base::crypto::Sha256Hasher& h_;
};

void BM_RawUpload(benchmark::State& state) {
  auto& w = W();
  for (auto _ : state) {
    int fd = ::open((w.root + "/up.bin").c_str(), O_RDONLY | O_CLOEXEC);
    base::crypto::Sha256Hasher h;
    base::http::Request req;
    req.Method = "POST";
    req.URL = w.up.URL() + "/api/v1/daemon/processes/pup/file?filename=up.bin";
    req.Header.Set("Authorization", std::string("Bearer ") + Token);
    req.Header.Set("Content-Type", "application/octet-stream");
    req.Body = std::make_unique<fileReader>(fd, h);
    req.BodyLength = Size;
    auto resp = w.curl->Do(base::Context::Background(), std::move(req));
    ::close(fd);
    if (!resp) {
      state.SkipWithError("post");
      break;
    }
    auto receipt = base::http::ReadAll(*resp->Body, 1 << 20);
    if (!receipt || *receipt != hexDigest(h)) state.SkipWithError("receipt");
  }
  report(state);
}

}  // namespace

BENCHMARK(BM_Download)->Name("system/download_1GiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawDownload)->Name("reference/download_1GiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Upload)->Name("system/upload_1GiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawUpload)->Name("reference/upload_1GiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
