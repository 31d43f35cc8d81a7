// A loopback stand-in for the cloud executor service: the token endpoint
// (environment, machine and executor paths) and the WebSocket channel, over
// TCP, TLS or a Unix socket. Tests script its answers and misbehaviour and
// read back every request and frame.
//
//   auto fx = TRY(testsupport::FakeExecutor::Start({}));
//   fx->QueueToken({.Status = 403, .Body = "no"});      // next token answer
//   auto ch = fx->WaitChannel(5s);                        // the client's connection
//   ch->Send(R"({"jsonrpc":"2.0","id":"r1","method":"tool.call","params":{}})");
//   auto frame = ch->Next(5s);                            // what the client sent
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "testsupport/fake_server.h"

namespace testsupport {

// The subprotocol the fake selects unless told otherwise.
inline constexpr std::string_view FakeExecutorProtocol = "qev.executor.v1.1";

// One scripted answer of the token endpoint.
struct TokenScript {
  int Status = 200;
  std::optional<std::string> Body;  // replaces the generated answer as is
  base::Duration Delay{0};          // before the answer's header
  size_t OversizeBytes = 0;         // pads a generated 200 answer to this size
  // A 200 answer that announces this many bytes in its Content-Length and
  // streams spaces until the client stops reading (0: off).
  uint64_t DeclaredBytes = 0;
  // A 200 answer with "Content-Encoding: gzip" whose body inflates to this
  // many zero bytes (0: off).
  uint64_t GzipBombBytes = 0;
  int64_t ExpiresIn = 3600;
  std::optional<std::string> WSURL;  // default: the fake's own channel address
  std::vector<std::string> ChannelScope;
  bool OmitToken = false;
  bool OmitWSURL = false;
};

// The service's side of one accepted channel connection.
class FakeChannel {
 public:
  FakeChannel(FakeServer& server, RecordedRequest upgrade, std::unique_ptr<base::ws::Conn> conn);

  const RecordedRequest& UpgradeRequest() const { return upgrade_; }
  std::string Channel;     // "control" or "mcp" (from the query)
  std::string SessionID;   // mcp only
  std::string ServerKey;   // mcp only
  std::string Token;       // the bearer it came with
  std::string Subprotocol;  // the one the fake selected

  // Sends one text frame to the client.
  base::Error Send(std::string_view frame) EXCLUDES(writeMu_);
  // The next frame the client sent that no scripted answer consumed.
  std::optional<std::string> Next(base::Duration timeout) EXCLUDES(mu_);
  // Waits until n such frames are waiting, then takes them all.
  std::optional<std::vector<std::string>> TakeN(size_t n, base::Duration timeout) EXCLUDES(mu_);
  // Every frame the client sent so far, scripted answers or not, in order.
  std::vector<std::string> All() const EXCLUDES(mu_);
  // Closes with a code and reason; waits (up to 5 s) for the client to answer,
  // so the client must be reading.
  void Close(int code, std::string_view reason) EXCLUDES(writeMu_);
  // Ends the connection without a close frame.
  void Drop();
  // Waits until the client has gone; its close code and reason, when it sent one.
  bool WaitGone(base::Duration timeout) EXCLUDES(mu_);
  std::optional<base::ws::CloseStatus> ClientClose() const EXCLUDES(mu_);

 private:
  friend class FakeExecutor;
  void run(class FakeExecutor& fx) EXCLUDES(mu_, writeMu_);

  FakeServer& server_;
  RecordedRequest upgrade_;
  base::Mutex writeMu_;
  // Released when the connection ends, by the reading task (run).
  std::unique_ptr<FakeWS> ws_ GUARDED_BY(writeMu_);
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::string> inbox_ GUARDED_BY(mu_);
  std::vector<std::string> all_ GUARDED_BY(mu_);
  bool gone_ GUARDED_BY(mu_) = false;
  std::optional<base::ws::CloseStatus> clientClose_ GUARDED_BY(mu_);
  base::Context ctx_;
  base::CancelFunc cancel_;
};

class FakeExecutor {
 public:
  struct Options {
    bool TLS = false;
    std::string UnixPath;                    // serve on this Unix socket
    std::string EnvironmentKey = "env-key";  // the bearer the token endpoint accepts
    std::string ListenAddr;                  // "host:port"; empty: a free port of 127.0.0.1
    // Further bearers the token endpoint accepts, asked at each request.
    std::function<bool(std::string_view key)> AcceptKey;
    // Serves only peers of this process's own uid (FakeServer::OwnerOnly).
    bool OwnerOnly = false;
  };
  static base::Result<std::unique_ptr<FakeExecutor>> Start(Options opts);
  ~FakeExecutor();

  // http(s)://127.0.0.1:<port> or unix://<path>
  std::string BaseURL() const;
  // The channel address: ws(s)://127.0.0.1:<port>/v1/executor/ws or unix://<path>
  std::string ChannelURL() const;
  std::string CAPEM() const { return server_->CAPEM(); }
  FakeServer& Server() { return *server_; }

  // Token endpoint: scripted answers are used in order; without one, a fresh
  // token is issued.
  void QueueToken(TokenScript s) EXCLUDES(mu_);
  // A token the channel accepts, issued without a request.
  std::string IssueToken() EXCLUDES(mu_);
  std::vector<RecordedRequest> TokenRequests() const;

  // Channel: the subprotocol selected (nullopt: none); an upgrade refused
  // with status (0: accepted).
  void SelectSubprotocol(std::optional<std::string> p) EXCLUDES(mu_);
  void RefuseUpgrade(int status) EXCLUDES(mu_);
  // Answers every request for method at once with this "result" JSON, or
  // with this "error" object when isError. Without a script a request waits
  // in the channel's inbox. Register, heartbeat and token refresh have
  // default answers.
  void Answer(const std::string& method, std::string json, bool isError = false) EXCLUDES(mu_);
  void NoAnswer(const std::string& method) EXCLUDES(mu_);
  // The next accepted channel connection (in order of arrival).
  std::shared_ptr<FakeChannel> WaitChannel(base::Duration timeout) EXCLUDES(mu_);
  size_t Channels() const EXCLUDES(mu_);

  void Close() EXCLUDES(mu_);

  // Platform side of the agent protocol: a hook that sees every frame a
  // client sends before the scripted answers; true when it took the frame.
  using FrameHook = std::function<bool(FakeChannel& ch, std::string_view frame)>;
  void SetFrameHook(FrameHook hook) EXCLUDES(mu_);
  // The most recent control connection (null before the first).
  std::shared_ptr<FakeChannel> LatestControlChannel() const EXCLUDES(mu_);

 private:
  friend class FakeChannel;
  FrameHook frameHook() const EXCLUDES(mu_);
  FakeExecutor() = default;
  void serveToken(const RecordedRequest& req, base::httpserver::ResponseWriter& w) EXCLUDES(mu_);
  void serveChannel(const RecordedRequest& req, base::httpserver::ResponseWriter& w) EXCLUDES(mu_);
  // The scripted answer to a frame, if any.
  std::optional<std::string> autoAnswer(std::string_view frame) EXCLUDES(mu_);

  Options opts_;
  std::unique_ptr<FakeServer> server_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  FrameHook frameHook_ GUARDED_BY(mu_);
  std::deque<TokenScript> tokenScripts_ GUARDED_BY(mu_);
  std::vector<std::string> issued_ GUARDED_BY(mu_);
  uint64_t serial_ GUARDED_BY(mu_) = 0;
  std::optional<std::string> subprotocol_ GUARDED_BY(mu_){std::string(FakeExecutorProtocol)};
  int refuseStatus_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::pair<std::string, bool>, std::less<>> answers_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<FakeChannel>> channels_ GUARDED_BY(mu_);
  size_t handedOut_ GUARDED_BY(mu_) = 0;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace testsupport
