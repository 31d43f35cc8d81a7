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

#include <condition_variable>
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
  base::Error Send(std::string_view frame);
  // The next frame the client sent that no scripted answer consumed.
  std::optional<std::string> Next(base::Duration timeout);
  // Waits until n such frames are waiting, then takes them all.
  std::optional<std::vector<std::string>> TakeN(size_t n, base::Duration timeout);
  // Every frame the client sent so far, scripted answers or not, in order.
  std::vector<std::string> All() const;
  // Closes with a code and reason; waits (up to 5 s) for the client to answer,
  // so the client must be reading.
  void Close(int code, std::string_view reason);
  // Ends the connection without a close frame.
  void Drop();
  // Waits until the client has gone; its close code and reason, when it sent one.
  bool WaitGone(base::Duration timeout);
  std::optional<base::ws::CloseStatus> ClientClose() const;

 private:
  friend class FakeExecutor;
  void run(class FakeExecutor& fx);

  FakeServer& server_;
  RecordedRequest upgrade_;
  std::unique_ptr<FakeWS> ws_;  // released when the connection ends (under writeMu_)
  std::mutex writeMu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::vector<std::string> all_;
  bool gone_ = false;
  std::optional<base::ws::CloseStatus> clientClose_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

class FakeExecutor {
 public:
  struct Options {
    bool TLS = false;
    std::string UnixPath;                    // serve on this Unix socket
    std::string EnvironmentKey = "env-key";  // the bearer the token endpoint accepts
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
  void QueueToken(TokenScript s);
  // A token the channel accepts, issued without a request.
  std::string IssueToken();
  std::vector<RecordedRequest> TokenRequests() const;

  // Channel: the subprotocol selected (nullopt: none); an upgrade refused
  // with status (0: accepted).
  void SelectSubprotocol(std::optional<std::string> p);
  void RefuseUpgrade(int status);
  // Answers every request for method at once with this "result" JSON, or
  // with this "error" object when isError. Without a script a request waits
  // in the channel's inbox. Register, heartbeat and token refresh have
  // default answers.
  void Answer(const std::string& method, std::string json, bool isError = false);
  void NoAnswer(const std::string& method);
  // The next accepted channel connection (in order of arrival).
  std::shared_ptr<FakeChannel> WaitChannel(base::Duration timeout);
  size_t Channels() const;

  void Close();

  // Platform side of the agent protocol: a hook that sees every frame a
  // client sends before the scripted answers; true when it took the frame.
  using FrameHook = std::function<bool(FakeChannel& ch, std::string_view frame)>;
  void SetFrameHook(FrameHook hook);
  // The most recent control connection (null before the first).
  std::shared_ptr<FakeChannel> LatestControlChannel() const;

 private:
  friend class FakeChannel;
  FrameHook frameHook() const;
  FrameHook frameHook_;
  FakeExecutor() = default;
  void serveToken(const RecordedRequest& req, base::httpserver::ResponseWriter& w);
  void serveChannel(const RecordedRequest& req, base::httpserver::ResponseWriter& w);
  // The scripted answer to a frame, if any.
  std::optional<std::string> autoAnswer(std::string_view frame);

  Options opts_;
  std::unique_ptr<FakeServer> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TokenScript> tokenScripts_;
  std::vector<std::string> issued_;
  uint64_t serial_ = 0;
  std::optional<std::string> subprotocol_{std::string(FakeExecutorProtocol)};
  int refuseStatus_ = 0;
  std::map<std::string, std::pair<std::string, bool>, std::less<>> answers_;
  std::vector<std::shared_ptr<FakeChannel>> channels_;
  size_t handedOut_ = 0;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace testsupport
