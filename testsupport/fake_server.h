// Scaffolding for loopback fakes: an HTTP and WebSocket server on
// 127.0.0.1:<free port>, optionally TLS with a test CA made at start,
// answering through scripted handlers and recording every request and every
// WebSocket message for the test's assertions.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/net/httpserver.h"
#include "base/mutex.h"
#include "base/net/ws.h"

namespace testsupport {

// A private CA and a leaf certificate for 127.0.0.1 and localhost, made once
// per process in memory. Clients trust it through their extra-CA option.
struct TestCA {
  std::string CACertPEM;
  std::string LeafCertPEM;  // the leaf, then the CA
  std::string LeafKeyPEM;
};
const TestCA& GetTestCA();

struct RecordedRequest {
  std::string Method;
  std::string Target;
  std::string Path;
  std::string RawQuery;
  base::http::Headers Header;
  std::string Body;
  std::string RemoteAddr;  // "host:port" of the peer ("" on a Unix socket)
};

// The uid owning the loopback TCP socket at peer ("127.0.0.1:port") that is
// connected to local ("127.0.0.1:port"), as /proc/net/tcp lists it; nullopt
// when no such connection is listed.
std::optional<uid_t> LoopbackPeerUID(std::string_view peer, std::string_view local);

struct RecordedFrame {
  std::string Path;  // of the upgrade request
  bool FromClient = true;
  base::ws::MessageType Type = base::ws::MessageType::Text;
  std::string Data;
};

class FakeServer;

// The server's side of one WebSocket connection; records what passes.
class FakeWS {
 public:
  FakeWS(FakeServer& server, std::string path, std::unique_ptr<base::ws::Conn> conn)
      : server_(server), path_(std::move(path)), conn_(std::move(conn)) {}
  base::Result<base::ws::Message> Read(const base::Context& ctx);
  base::Error Write(const base::Context& ctx, base::ws::MessageType type, std::string_view data);
  base::Error WriteText(const base::Context& ctx, std::string_view data) {
    return Write(ctx, base::ws::MessageType::Text, data);
  }
  base::Error Close(int code, std::string_view reason) { return conn_->Close(code, reason); }
  base::ws::Conn& Conn() { return *conn_; }
  const std::string& Path() const { return path_; }

 private:
  FakeServer& server_;
  std::string path_;
  std::unique_ptr<base::ws::Conn> conn_;
};

class FakeServer {
 public:
  struct Options {
    bool TLS = false;
    // Listen on this Unix-domain socket instead of 127.0.0.1 (no TLS).
    std::string UnixPath;
    // Listen on this "host:port" instead ("[::1]:0" for IPv6 loopback only).
    std::string ListenAddr;
    base::Duration ReadHeaderTimeout = std::chrono::seconds(10);
    // Largest request body accepted (413 beyond).
    size_t MaxBodyBytes = 32 << 20;
    // Whether Requests() keeps the bodies; handlers always get them.
    bool KeepBodies = true;
    // Serves only TCP peers whose socket belongs to this process's effective
    // uid; any other request is answered 403 and not recorded.
    bool OwnerOnly = false;
  };
  // The request is recorded (body included) before the handler runs.
  using Handler = std::function<void(const RecordedRequest&, base::httpserver::ResponseWriter&)>;
  // Runs on the connection's own thread until it returns; ctx ends when the
  // server closes.
  using WSHandler = std::function<void(const base::Context& ctx, FakeWS& ws)>;

  static base::Result<std::unique_ptr<FakeServer>> Start(Options opts);
  static base::Result<std::unique_ptr<FakeServer>> Start() { return Start(Options{}); }
  ~FakeServer();

  // Scripts an answer for method ("" for any) and path (exact, or a prefix
  // ending in "/"); a later call for the same pair replaces it.
  void Handle(const std::string& method, const std::string& path, Handler h) EXCLUDES(mu_);
  // Accepts WebSocket upgrades on path with opts; a plain request there (or
  // an upgrade on a path without one) goes to the HTTP handlers.
  void HandleWS(const std::string& path, WSHandler h, base::ws::AcceptOptions opts = {}) EXCLUDES(mu_);

  std::string URL() const;    // http(s)://127.0.0.1:<port>, or unix://<path>
  std::string WSURL() const;  // ws(s)://127.0.0.1:<port>, or unix://<path>
  // The CA that signs the TLS certificate ("" without TLS).
  std::string CAPEM() const;

  std::vector<RecordedRequest> Requests() const EXCLUDES(mu_);
  std::vector<RecordedFrame> Frames() const EXCLUDES(mu_);
  // Wait until at least n requests (frames) are recorded; false after timeout.
  bool WaitRequests(size_t n, base::Duration timeout) const EXCLUDES(mu_);
  bool WaitFrames(size_t n, base::Duration timeout) const EXCLUDES(mu_);

  void Close();

 private:
  friend class FakeWS;
  FakeServer() = default;
  void serve(base::httpserver::Request& req, base::httpserver::ResponseWriter& w) EXCLUDES(mu_);
  void record(RecordedFrame f) EXCLUDES(mu_);

  struct WSRoute {
    WSHandler Handle;
    base::ws::AcceptOptions Opts;
  };

  bool tls_ = false;
  bool unix_ = false;
  bool keepBodies_ = true;
  bool ownerOnly_ = false;
  std::unique_ptr<base::httpserver::Server> server_;
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_ GUARDED_BY(mu_);
  std::map<std::string, WSRoute> wsHandlers_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::vector<RecordedFrame> frames_ GUARDED_BY(mu_);
};

}  // namespace testsupport
