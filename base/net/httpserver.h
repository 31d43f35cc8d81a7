// A small HTTP/1.1 server for loopback use (the model router, test fakes):
// one thread per connection, fixed routes, answers streamed as chunks that
// are flushed at every write, and WebSocket upgrades handed to the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/net/ws.h"

namespace base::httpserver {

inline const Error ErrBodyTooLarge = New("httpserver: request body too large");
inline const Error ErrHeaderWritten = New("httpserver: the answer has already begun");
inline const Error ErrNotUpgrade = New("httpserver: not a WebSocket upgrade request");

class Request {
 public:
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;
  std::string RawQuery;
  http::Headers Header;
  std::string RemoteAddr;
  // Ends when the server closes (and, with EndOnPeerClose, when the
  // client goes away).
  Context Ctx;

  // The whole body; more than max bytes (0: the server's MaxBodyBytes) gives
  // ErrBodyTooLarge and the connection is closed after the answer.
  Result<std::string> ReadBody(size_t max = 0);
  bool IsWebSocketUpgrade() const;

  // Installed by the server; handlers call ReadBody.
  std::function<Result<std::string>(size_t)> bodyReader_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the answer has begun are ignored.
  virtual http::Headers& Header() = 0;
  // Sends the status line and headers. Without a Content-Length header the
  // body goes out in chunks.
  virtual Error WriteHeader(int status) = 0;
  // Sends data (beginning the answer with 200 when needed) and flushes it.
  virtual Error Write(std::string_view data) = 0;
  // Drops the connection: the client sees a truncated answer.
  virtual void Abort() = 0;
  // Completes a WebSocket upgrade; the connection then belongs to the caller.
  virtual Result<std::unique_ptr<ws::Conn>> Upgrade(const ws::AcceptOptions& opts) = 0;
  virtual bool HeaderWritten() const = 0;
};

// A whole answer with a Content-Length.
Error Reply(ResponseWriter& w, int status, std::string_view body,
            std::string_view contentType = "text/plain; charset=utf-8");

using Handler = std::function<void(Request&, ResponseWriter&)>;

struct Route {
  std::string Method;  // "" for any
  std::string Path;    // exact, or a prefix when it ends with "/"
  Handler Handle;
};

struct Options {
  // "127.0.0.1:0" (any free port), "host:port", or "unix:" + a socket path.
  std::string Addr = "127.0.0.1:0";
  std::vector<Route> Routes;
  // Time to read a request's header (and the TLS handshake); it also bounds
  // how long a kept-alive connection waits for its next request. 0: no limit.
  Duration ReadHeaderTimeout{0};
  size_t MaxHeaderBytes = 1 << 20;
  size_t MaxBodyBytes = 32 << 20;
  // Connections served at once (0: no limit); further clients wait in the
  // listen queue until one ends, so a flood cannot take a thread each.
  size_t MaxConns = 0;
  // Time to read a request's body once a handler asks for it (0: no limit),
  // so a body sent a byte at a time cannot hold its connection forever.
  Duration ReadBodyTimeout{0};
  // The request's context also ends when the client closes or half-closes
  // its side while the handler runs (the handler's outgoing calls end with it).
  bool EndOnPeerClose = false;
  // PEM certificate chain and key: serve TLS (TCP only).
  std::string TLSCertPEM;
  std::string TLSKeyPEM;
};

class Server {
 public:
  struct State;
  explicit Server(std::shared_ptr<State> state);
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:<port>", or the socket path.
  std::string Addr() const;
  uint16_t Port() const;
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string URL() const;
  // Stops accepting and closes idle connections, lets running handlers finish
  // for up to grace, then drops every connection and ends the requests'
  // contexts. Threads still stuck a moment later are left behind.
  void Close(Duration grace = Duration::zero());

 private:
  std::shared_ptr<State> state_;
};

// Listens and serves in the background.
Result<std::unique_ptr<Server>> NewServer(Options opts);

namespace detail {
// Makes the next n connections' I/O contexts fail to be made, as they do when
// descriptors run out, for tests of what a server does then (any server).
void FailIOContextsForTesting(int n);
}  // namespace detail

}  // namespace base::httpserver
