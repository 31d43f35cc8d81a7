// The executor client: this computer's one long-lived channel to the cloud
// executor service. This layer holds the client record, the executor token
// request and the outgoing calls (requests with their answers matched by id,
// notifications, and the named calls other modules use).
//
//   auto client = TRY(qevexecutor::NewClient({.EnvironmentKey = key, .Executor = {.Name = "mac"}}));
//   auto tok = TRY(client->RefreshModelToken(ctx, sessionID, turnID));
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "qev-executor-sdk/messages.h"
#include "qev-executor-sdk/options.h"
#include "qev-executor-sdk/session_context.h"
#include "qev-executor-sdk/transport.h"

namespace qevexecutor {

namespace detail {
struct connection;
struct pendingCall;
struct ClientTestAccess;
}  // namespace detail

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // Renews the model credential of a turn (model_token.refresh).
  base::Result<ModelTokenRefreshResult> RefreshModelToken(const base::Context& ctx, std::string_view sessionID,
                                                          std::string_view turnID);
  // Renews the tools MCP credential of a turn (tools_token.refresh).
  base::Result<ToolsTokenRefreshResult> RefreshToolsToken(const base::Context& ctx, std::string_view sessionID,
                                                          std::string_view turnID);
  // Reports a session's end (retried); on success the session leaves the
  // client's session set. Returns the answer's accepted.
  base::Result<bool> SessionEnded(const base::Context& ctx, const SessionEndedParams& params);

  // Session contexts from the platform daemon API, cached for the client's life.
  base::Result<qevexecutor::SessionContext> SessionContext(const base::Context& ctx, std::string_view processID) {
    return sessionContexts_->SessionContext(ctx, processID);
  }
  base::Result<qevexecutor::SessionContext> SessionContextByID(const base::Context& ctx, std::string_view sessionID) {
    return sessionContexts_->SessionContextByID(ctx, sessionID);
  }
  base::Result<qevexecutor::SessionContext> SessionContextFreshByID(const base::Context& ctx,
                                                                    std::string_view sessionID) {
    return sessionContexts_->SessionContextFreshByID(ctx, sessionID);
  }
  // The platform daemon HTTP API with this client's origin and machine token.
  DaemonAPI& daemon() { return *daemon_; }

  // ---- Within the SDK ----

  // Asks the token endpoint (or the TokenSource hook) for an executor token.
  base::Result<ExecutorTokenResponse> fetchToken(const base::Context& ctx);

  // Sends a request on the control channel and waits for its answer, at most
  // RequestTimeout. The raw result is empty when the answer had none.
  base::Result<base::json::RawValue> call(const base::Context& ctx, std::string_view method,
                                          const base::json::Value& params);
  // call, then decodes the result into *out when out is given.
  template <class R>
  base::Error callInto(const base::Context& ctx, std::string_view method, const base::json::Value& params, R* out);
  base::Error callInto(const base::Context& ctx, std::string_view method, const base::json::Value& params) {
    return callInto<base::json::Value>(ctx, method, params, nullptr);
  }
  // callInto with bounded retries of retryable failures.
  template <class R>
  base::Error callRetrying(const base::Context& ctx, std::string_view method, const base::json::Value& params, R* out);
  // Sends a notification: no id, no answer.
  base::Error notify(const base::Context& ctx, std::string_view method, const base::json::Value& params);
  // Hands an answer frame to the call waiting for id; unknown ids are dropped.
  void settle(const std::string& id, const RPCInbound& answer);
  void removePending(const std::string& id);

  // Whether callRetrying may try again after err.
  static bool retryableToolResultError(const base::Error& err);

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(Options opts);
  friend struct detail::ClientTestAccess;
  explicit Client(Options opts);

  void log(std::string_view level, std::string message, base::Error err = {}) const;
  base::Error decodeResult(std::string_view method, const base::json::RawValue& raw,
                           const std::function<base::Error(const base::json::Value&)>& decode);
  base::Error waitRetry(const base::Context& ctx, int attempt);
  base::Error callRetryingRaw(const base::Context& ctx, std::string_view method, const base::json::Value& params,
                              const std::function<base::Error(const base::json::Value&)>& decode);

  // The incoming side of a connection: one read task per connection.
  void readLoop(std::shared_ptr<detail::connection> c);
  void handleFrame(const std::shared_ptr<detail::connection>& c, std::string_view frame);
  void serveRequest(const std::shared_ptr<detail::connection>& c, const RPCInbound& in);
  void respondResult(const std::shared_ptr<detail::connection>& c, const base::json::RawValue& id,
                     const base::json::Value& result);
  void respondError(const std::shared_ptr<detail::connection>& c, const base::json::RawValue& id, int64_t code,
                    std::string message);
  void respondHandlerError(const std::shared_ptr<detail::connection>& c, const base::json::RawValue& id,
                           const base::Error& err);
  void writeAnswer(const std::shared_ptr<detail::connection>& c, const base::json::RawValue& id,
                   const JSONRPCError& error);
  // Clears the current connection (when it is c) and fails every pending call
  // with ErrNotConnected.
  void dropConnection(const std::shared_ptr<detail::connection>& c);
  // Ends the client: pending calls see ErrClientStopped.
  void finish(int code, std::string_view reason);

  const Options options_;
  base::Context rootCtx_;
  base::CancelFunc cancel_;
  std::atomic<uint64_t> nextID_{0};  // never reset, not even across reconnects

  mutable std::mutex mu_;  // never held across I/O, a wait or a hook
  std::shared_ptr<detail::connection> conn_;
  std::unordered_map<std::string, std::shared_ptr<detail::pendingCall>> pending_;
  std::set<std::string, std::less<>> sessions_;
  bool stopped_ = false;

  std::unique_ptr<DaemonAPI> daemon_;
  std::unique_ptr<SessionContexts> sessionContexts_;

  base::TaskGroup tasks_;  // declared last: joined first
};

// Validates the options, fills defaults and builds a client in state
// "disconnected". No network traffic.
base::Result<std::shared_ptr<Client>> NewClient(Options opts);

template <class R>
base::Error Client::callInto(const base::Context& ctx, std::string_view method, const base::json::Value& params,
                             R* out) {
  auto raw = call(ctx, method, params);
  if (!raw) return raw.error();
  if (!out) return {};
  return decodeResult(method, *raw, [out](const base::json::Value& v) { return base::json::Decode(v, *out); });
}

template <class R>
base::Error Client::callRetrying(const base::Context& ctx, std::string_view method, const base::json::Value& params,
                                 R* out) {
  std::function<base::Error(const base::json::Value&)> decode;
  if (out) decode = [out](const base::json::Value& v) { return base::json::Decode(v, *out); };
  return callRetryingRaw(ctx, method, params, decode);
}

namespace detail {
// Test entry until the connection layer lands: attaches a dialed connection
// as the control channel (with its read task), drops it, or stops the client.
struct ClientTestAccess {
  static void Attach(Client& c, std::unique_ptr<Conn> conn);
  static void Drop(Client& c);
  static void Stop(Client& c);
  static bool HasSession(Client& c, const std::string& id);
  static void AddSession(Client& c, const std::string& id);
  static size_t Pending(Client& c);
};
}  // namespace detail

}  // namespace qevexecutor
