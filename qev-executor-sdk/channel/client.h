// The executor client: this computer's one long-lived channel to the cloud
// executor service. It obtains the executor token, opens the "control"
// channel and registers, sorts incoming frames into requests, notifications
// and answers, dispatches requests to the handlers and hooks other modules
// register, runs tool calls and reports their results, and makes outgoing
// calls (requests with their answers matched by id, notifications).
//
//   auto client = TRY(qevexecutor::NewClient({.EnvironmentKey = key, .Executor = {.Name = "mac"}}));
//   client->OnRequest("skill.install", installSkill);
//   auto reg = TRY(client->Start(ctx));
//   ...
//   (void)client->Stop(ctx, "shutting down");
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/keepalive.h"
#include "qev-executor-sdk/channel/mcp_channel.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/channel/options.h"
#include "qev-executor-sdk/channel/records.h"
#include "qev-executor-sdk/channel/session_context.h"
#include "qev-executor-sdk/channel/transport.h"

namespace qevexecutor {

class Client;

namespace detail {
struct connection;
struct pendingCall;
struct workerPool;
struct ClientTestAccess;
base::Error closeConnection(connection& c, int code, std::string_view reason);
// What clock timers hold of their client: the pointer is cleared (under m,
// so no timer is inside) before the client's members go away.
struct lifeline {
  std::mutex m;
  Client* client = nullptr;
};
struct lifelineHolder {
  explicit lifelineHolder(Client* c) : l(std::make_shared<lifeline>()) { l->client = c; }
  ~lifelineHolder() {
    std::lock_guard lock(l->m);
    l->client = nullptr;
  }
  lifelineHolder(const lifelineHolder&) = delete;
  lifelineHolder& operator=(const lifelineHolder&) = delete;
  std::shared_ptr<lifeline> l;
};
// The cause carried by an error whose own identity is a fixed error of the
// package (reconnect exhausted, registration refused).
struct CauseDetail : base::ErrorDetail {
  base::Error Cause;
};
// Whether err is a refused registration: an RPCError -32012 or -32602, or a
// close 4002 whose reason mentions "registration refused" in any case.
bool refusedRegistration(const base::Error& err);

// A set of ids that keeps the most recent Capacity insertions: before a new id
// is added to a full set, the oldest inserted id still present leaves.
class fifoSet {
 public:
  explicit fifoSet(size_t capacity) : cap_(capacity) {}
  bool contains(const std::string& id) const { return seq_.contains(id); }
  // Adds id (evicting first when full); false when it was present.
  bool insert(const std::string& id);
  void erase(const std::string& id) { seq_.erase(id); }
  size_t size() const { return seq_.size(); }

 private:
  size_t cap_;
  uint64_t next_ = 0;
  std::unordered_map<std::string, uint64_t> seq_;       // id -> its insertion number
  std::deque<std::pair<std::string, uint64_t>> order_;  // insertion order; stale entries skipped
};
}  // namespace detail

// The connection states of a client.
enum class ConnectionState { Disconnected, Connecting, Ready, Draining, Closed };
// "disconnected", "connecting", "ready", "draining", "closed".
std::string_view StateName(ConnectionState s);

// A one-shot broadcast: raised once, then every wait returns at once.
class Signal {
 public:
  void Raise() { ch_.Close(); }
  bool Raised();
  // Success once raised; the context's error when it ends first.
  base::Error Wait(const base::Context& ctx);
  // A WaitAny case that is ready once raised (slot stays empty).
  base::Case Case(std::optional<std::monostate>& slot) { return ch_.RecvInto(slot); }

 private:
  base::Chan<std::monostate> ch_;
};

// The context value under which a request handler finds its request's
// JSON-RPC id.
struct RequestIDKey {
  std::string ID;
};
// The JSON-RPC id of the request being served (its decoded text), or empty.
std::string RequestIDFrom(const base::Context& ctx);

// Handlers and hooks other modules install on a client. Every one runs
// outside the client's lock, so it may call back into the client.

// An incoming request's handler: the raw params in, the "result" value out.
// An error that is or wraps an RPCError is answered with its code, message and
// data; any other with -32603 and its text. The context is the client's root
// context carrying the request id (RequestIDFrom).
using RequestHandler =
    std::function<base::Result<base::json::Value>(const base::Context& ctx, const base::json::RawValue& params)>;
// Sends one tool.progress notification of the running call.
using ProgressFunc = std::function<void(std::string_view message)>;
// Runs one tool call. The context ends on tool.cancel, the call's deadline or
// the client's stop. An error becomes the failed result with its text.
using ToolHandler = std::function<base::Result<ToolResultParams>(const base::Context& ctx, const ToolCallParams& call,
                                                                 const ProgressFunc& progress)>;
// Decides whether a tool.call is acknowledged: an error (normally an
// RPCError) refuses it with that error.
using ToolCallAcceptHook = std::function<base::Error(const ToolCallParams& call)>;
// Called after each tool result was reported (or lost), in registration order.
using AfterToolResultHook = std::function<void(const ToolCallParams& call)>;
// Told which assigned sessions the client gave up after an outage longer
// than the lease.
using SessionsLostHook = std::function<void(const std::vector<std::string>& sessionIDs)>;
using SessionAssignHandler =
    std::function<base::Result<SessionAssignResult>(const base::Context& ctx, const SessionAssignParams& params)>;
using SessionStopHandler =
    std::function<base::Result<SessionStopResult>(const base::Context& ctx, const SessionStopParams& params)>;
// The agent runtime's capability record, asked at every registration and put
// under capabilities.agent (null: left out).
using AgentCapabilityFunc = std::function<base::json::Value()>;

// One named tool slot of a client: registering on it sets the client's tool
// handler under the slot's name.
class ToolSlot {
 public:
  ToolSlot(qevexecutor::Client& client, std::string name) : client_(&client), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  qevexecutor::Client& Owner() const { return *client_; }
  // Sets (or replaces) the client's handler for this tool.
  void Set(ToolHandler handler) const;

 private:
  qevexecutor::Client* client_;
  std::string name_;
};

// The nine built-in tool slots, bound to their client.
struct ToolSlots {
  explicit ToolSlots(Client& c)
      : Bash(c, "bash"),
        Read(c, "read"),
        Write(c, "write"),
        Edit(c, "edit"),
        Glob(c, "glob"),
        Grep(c, "grep"),
        ListFiles(c, "list_files"),
        LocalMCPList(c, "local_mcp_list"),
        LocalMCPCall(c, "local_mcp_call") {}
  ToolSlot Bash, Read, Write, Edit, Glob, Grep, ListFiles, LocalMCPList, LocalMCPCall;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // ---- Life ----

  // Token, control channel and registration. Fails with ErrClientStopped
  // after the end, "qevexecutor: client already started" while connected,
  // else with the token, dial or registration error (state "disconnected";
  // the client may be started again).
  base::Result<ExecutorRegisterResult> Start(const base::Context& ctx);
  // Tells the service (executor.close) and ends the client; waits for the
  // client's tasks. Always succeeds; a second call does nothing.
  base::Error Stop(const base::Context& ctx, std::string_view reason);
  // Raised when the client has ended, whatever the cause.
  std::shared_ptr<Signal> Done() const { return done_; }
  // Why the client ended; none while it runs and after a clean end.
  base::Error Err() const;
  ConnectionState State() const;
  // The connection id of the last registration; empty before the first.
  std::string ConnectionID() const;
  // The current registration signal: raised by the next successful
  // registration (a fresh one takes its place).
  std::shared_ptr<Signal> RegisteredSignal() const;
  // Ends only when the client ends; work that must not outlive the client
  // derives its context from it.
  const base::Context& RootContext() const { return rootCtx_; }

  // ---- Registration of handlers and hooks (any time, any order) ----

  // Sets or replaces the handler of one incoming method. The five methods the
  // client serves itself (tool.call, tool.cancel, session.assign,
  // session.stop, executor.drain) never reach it.
  void OnRequest(std::string method, RequestHandler handler);
  // Sets or replaces a tool handler; when registered, re-advertises the
  // capabilities (executor.capabilities.update).
  void SetToolHandler(std::string name, ToolHandler handler);
  // Sets or replaces the one tool.call accept hook.
  void OnToolCallAccept(ToolCallAcceptHook accept);
  void AfterToolResult(AfterToolResultHook hook);  // appends
  void OnSessionsLost(SessionsLostHook hook);      // appends
  void OnSessionAssign(SessionAssignHandler handler);
  void OnSessionStop(SessionStopHandler handler);
  // The agent runtime's attachment: its record goes under capabilities.agent
  // in every executor.register from now on.
  void AttachAgent(AgentCapabilityFunc capability);
  // The same, handing the client the runtime to keep for its life.
  void AttachAgent(AgentCapabilityFunc capability, std::shared_ptr<void> runtime);
  // The runtime attached with the capability (null when none).
  std::shared_ptr<void> AgentRuntime() const;
  // The computer-use handlers (the same as OnRequest for their methods).
  void ServeScreenLive(RequestHandler handler) { OnRequest("screen.live", std::move(handler)); }
  void ServeDesktopControl(RequestHandler handler) { OnRequest("screen.control", std::move(handler)); }

  // The nine named tool slots bound to this client.
  ToolSlots Tools{*this};

  // ---- Sessions ----

  // The assigned session ids, in no fixed order.
  std::vector<std::string> ActiveSessions() const;
  // The agent runtime adds and removes the sessions it opens and closes.
  void AddSession(const std::string& sessionID);
  void RemoveSession(const std::string& sessionID);

  // ---- Outgoing calls ----

  base::Error Notify(const base::Context& ctx, std::string_view method, const base::json::Value& params) {
    return notify(ctx, method, params);
  }
  template <class R>
  base::Error CallInto(const base::Context& ctx, std::string_view method, const base::json::Value& params, R* out) {
    return callInto(ctx, method, params, out);
  }
  template <class R>
  base::Error CallRetrying(const base::Context& ctx, std::string_view method, const base::json::Value& params,
                           R* out) {
    return callRetrying(ctx, method, params, out);
  }

  // Reports a tool result (tool.result, retried); a result already reported
  // or being reported is not sent again (accepted true).
  base::Result<bool> ReportToolResult(const base::Context& ctx, const ToolResultParams& result);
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

  // ---- Session MCP channels ----

  // Opens the mcp channel of one MCP server of an assigned session, with a
  // fresh token. Needs no control connection.
  base::Result<std::unique_ptr<MCPChannel>> OpenMCPChannel(const base::Context& ctx, std::string_view sessionID,
                                                           std::string_view serverKey);
  // The largest message read on an mcp channel.
  size_t mcpFrameLimit() const;

  // ---- Within the SDK ----

  // Runs fn on a task of the client, joined before the client goes away;
  // false when the client has ended.
  bool Spawn(std::function<void()> fn) { return spawn(std::move(fn)); }
  // The clock of the client's timers and time limits.
  base::Clock& TimerClock() const { return clock(); }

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

  // The capability record to advertise: the options' record adjusted to the
  // registered tool handlers.
  Capabilities registeredCapabilities() const;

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
  // One attempt of callRetryingRaw.
  base::Error attemptCall(const base::Context& ctx, std::string_view method, const base::json::Value& params,
                          const std::function<base::Error(const base::json::Value&)>& decode);
  // callRetryingRaw's retries after attempt failed with err (none: success).
  base::Error retryCall(const base::Context& ctx, std::string_view method, const base::json::Value& params,
                        const std::function<base::Error(const base::json::Value&)>& decode, int attempt,
                        base::Error err);

  // ---- Connection and registration ----
  base::Error connect(const base::Context& ctx, ExecutorTokenResponse token);
  std::shared_ptr<detail::connection> currentConn() const;
  void setState(ConnectionState s);
  std::optional<ExecutorResume> resumeState() const REQUIRES(mu_);
  // Keep-alive (client_keepalive.cc): started once by the first successful
  // Start; told of each registration (current: c is still the client's
  // connection) and of the loss of the current connection (after the pending
  // calls failed, when the client has not ended).
  void startKeepAlive();
  void registered(const std::shared_ptr<detail::connection>& c, const ExecutorTokenResponse& token, bool current);
  void lost(const std::shared_ptr<detail::connection>& c, const base::Error& err);
  // The clock of timers, back-offs, time limits and the lease.
  base::Clock& clock() const { return options_.Clock ? *options_.Clock : base::RealClock(); }
  void heartbeatLoop();
  void heartbeat();
  void refreshTokenLoop(const std::shared_ptr<detail::connection>& c, ExecutorTokenResponse token);
  void markStable(const std::shared_ptr<detail::connection>& c);
  void suspendLoop();
  void resumed(base::Duration gap);
  // Ends the client on a close 4003 or 4004; true when it did.
  bool finishOnTerminalClose(const base::Error& err);
  // Counts a refusal; true when it ended the client.
  bool countRefusedRegistration(const base::Error& cause);
  // Arms the one reconnect timer. A loss reported while a reconnect waits or
  // runs is merged into it (fromAttempt: the failed attempt itself asks).
  void scheduleReconnect(const base::Error& cause, bool fromAttempt);
  void reconnect();
  // Runs fn on a client task from a clock timer, unless the client has ended.
  uint64_t scheduleTask(base::Duration d, std::function<void()> fn);
  // Runs fn in a task of the client (a pooled thread); false when the client
  // has ended.
  bool spawn(std::function<void()> fn);

  // ---- The incoming side: one reading task per connection at a time ----
  void readLoop(std::shared_ptr<detail::connection> c);
  // Sorts one frame; true when the reading has moved to another task (this
  // one served a request).
  bool handleFrame(const std::shared_ptr<detail::connection>& c, std::string_view frame);
  void dispatchRequest(const std::shared_ptr<detail::connection>& c, const base::json::RawValue& id,
                       const std::string& method, const base::json::RawValue& params);
  void dispatchToolCall(const std::shared_ptr<detail::connection>& c, const base::json::RawValue& id,
                        const base::json::RawValue& params);
  void respondResult(const std::shared_ptr<detail::connection>& c, const base::json::RawValue& id,
                     const base::json::Value& result);
  void writeAnswer(const std::shared_ptr<detail::connection>& c, const base::json::RawValue& id,
                   const JSONRPCError& error);
  // The loss of a connection: when it is the current one, the client has no
  // connection and every pending call fails with ErrNotConnected.
  void disconnected(const std::shared_ptr<detail::connection>& c, const base::Error& err);
  // Closes c 1011 "registration failed" after clearing it when current.
  void dropConnection(const std::shared_ptr<detail::connection>& c);
  // Answers every pending call with err.
  void failPending(const base::Error& err);
  // Ends the client once.
  void finish(base::Error err, int code, std::string_view reason);

  // ---- Sessions and drain ----
  base::Result<SessionAssignResult> assignSession(const SessionAssignParams& p);
  base::Result<bool> stopSession(const SessionStopParams& p);
  ExecutorDrainResult drain();
  // Sends executor.capabilities.update when registered.
  void advertise();

  // ---- Tool calls ----
  // The call's context, or nullopt when the id was seen before.
  std::optional<base::Context> beginToolCall(const ToolCallParams& p);
  bool cancelToolCall(const ToolCancelParams& p);
  void runToolCall(const base::Context& ctx, const ToolCallParams& p);
  // A finished call's result on its way to the service.
  struct toolReport;
  // Sends the result's first attempt without waiting for the answer: the
  // call's task is free once the frame is out. Whoever takes the answer (or
  // its absence) from the pending table finishes the report (toolReportAnswered).
  void sendToolReport(const std::shared_ptr<toolReport>& r);
  // A settled first attempt: the reading task decodes the answer; retries,
  // OnToolResultLost and the after-result hooks run on a task of their own.
  void toolReportAnswered(const std::shared_ptr<toolReport>& r, base::Error err);
  void finishToolReport(const std::shared_ptr<toolReport>& r, base::Error err);

  const Options options_;
  base::Context rootCtx_;
  base::CancelFunc cancel_;
  std::atomic<uint64_t> nextID_{0};  // never reset, not even across reconnects
  const std::shared_ptr<Signal> done_ = std::make_shared<Signal>();

  struct runningToolCall {
    base::CancelFunc cancel;
    std::string reason;
    bool canceled = false;
  };

  mutable base::Mutex mu_;  // never held across I/O, a wait, a hook or a handler
  std::shared_ptr<detail::connection> conn_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<detail::pendingCall>> pending_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> sessions_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  base::Error err_ GUARDED_BY(mu_);
  ConnectionState state_ GUARDED_BY(mu_) = ConnectionState::Disconnected;
  std::shared_ptr<Signal> registered_ GUARDED_BY(mu_) = std::make_shared<Signal>();
  std::optional<ExecutorRegisterResult> registration_ GUARDED_BY(mu_);
  std::string executorID_ GUARDED_BY(mu_);
  std::string connectionID_ GUARDED_BY(mu_);
  base::Duration heartbeatInterval_ GUARDED_BY(mu_);
  base::Duration leaseTTL_ GUARDED_BY(mu_) = std::chrono::seconds(60);
  std::optional<base::TimePoint> disconnectedAt_ GUARDED_BY(mu_);
  int reconnectAttempts_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<detail::connection> stableConn_ GUARDED_BY(mu_);
  int refusedStreak_ GUARDED_BY(mu_) = 0;
  bool reconnectNow_ GUARDED_BY(mu_) = false;
  // Counts wake-ups from suspend, so an attempt scheduling its wait can tell one came meanwhile.
  uint64_t resumes_ GUARDED_BY(mu_) = 0;
  uint64_t reconnectTimer_ GUARDED_BY(mu_) = 0;  // the armed timer, 0 for none
  // A reconnect is waiting or running: the one at a time.
  bool reconnectBusy_ GUARDED_BY(mu_) = false;
  bool keepAliveStarted_ GUARDED_BY(mu_) = false;

  std::map<std::string, RequestHandler, std::less<>> requestHandlers_ GUARDED_BY(mu_);
  std::map<std::string, ToolHandler, std::less<>> toolHandlers_ GUARDED_BY(mu_);
  ToolCallAcceptHook toolCallAccept_ GUARDED_BY(mu_);
  std::vector<AfterToolResultHook> afterToolResults_ GUARDED_BY(mu_);
  std::vector<SessionsLostHook> sessionsLost_ GUARDED_BY(mu_);
  SessionAssignHandler sessionAssignHandler_ GUARDED_BY(mu_);
  SessionStopHandler sessionStopHandler_ GUARDED_BY(mu_);
  AgentCapabilityFunc agentCapability_ GUARDED_BY(mu_);
  std::shared_ptr<void> agentRuntime_ GUARDED_BY(mu_);

  detail::fifoSet seenToolCalls_ GUARDED_BY(mu_){MaxRememberedToolCalls};
  std::unordered_map<std::string, runningToolCall> runningToolCalls_ GUARDED_BY(mu_);
  detail::fifoSet completedToolResults_ GUARDED_BY(mu_){MaxRememberedToolCalls};

  std::unique_ptr<DaemonAPI> daemon_;
  std::unique_ptr<SessionContexts> sessionContexts_;

  std::shared_ptr<detail::workerPool> pool_;
  // Lets clock timers reach the client only while it exists (after tasks_ is
  // joined, before the rest goes).
  detail::lifelineHolder life_{this};
  base::TaskGroup tasks_;  // declared last: joined first

 public:
  // How many tool-call ids the client remembers for duplicate detection.
  static constexpr size_t MaxRememberedToolCalls = 8192;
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
// Test entry: attaches a dialed connection as the control channel without
// registering (with its read task), drops it, or ends the client.
struct ClientTestAccess {
  static void Attach(Client& c, std::unique_ptr<Conn> conn);
  static void Drop(Client& c);
  static void Stop(Client& c);
  static bool HasSession(Client& c, const std::string& id);
  static void AddSession(Client& c, const std::string& id);
  static size_t Pending(Client& c);
  static void SetState(Client& c, ConnectionState s);
  // A token and a new registered connection, as a reconnect makes them.
  static base::Error Connect(Client& c, const base::Context& ctx);
  // The heartbeat period and the lease the last registration left.
  static std::pair<base::Duration, base::Duration> Periods(Client& c);
  // Begins a tool call and takes it off the running table at once; false
  // when the id was refused as seen before.
  static bool BeginAndFinish(Client& c, const std::string& toolCallID);
  // Tasks of the client still running.
  static size_t Tasks(Client& c);
  // The keep-alive counters: reconnects scheduled since the last
  // registration, refusals in a row, whether a reconnect waits or runs.
  struct KeepAlive {
    int ReconnectAttempts;
    int RefusedStreak;
    bool ReconnectBusy;
  };
  static KeepAlive KeepAliveState(Client& c);
};
}  // namespace detail

}  // namespace qevexecutor
