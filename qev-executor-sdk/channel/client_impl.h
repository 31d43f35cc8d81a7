// The executor client's implementation (client.h is its public side): the
// client's state and tasks, its connection type, the methods the rest of the
// SDK uses, and the tests' entry.
//
// Only the SDK (qev-executor-sdk/) and its tests include this header; code
// outside it (internal/, cmd/, bench/) uses client.h. scripts/check-layering
// refuses the include from anywhere else.
//
//   ClientImpl::Of(client).Spawn([=] { ... });   // within the SDK
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/transport.h"

namespace qevexecutor {

namespace detail {
struct Connection;
struct PendingCall;
struct WorkerPool;
struct ClientTestAccess;
base::Error closeConnection(Connection& c, int code, std::string_view reason);
// Ends when c is lost or replaced, or the client ends.
const base::Context& connectionLife(const Connection& c);
// What clock timers hold of their client: the pointer is cleared (under m,
// so no timer is inside) before the client's members go away.
struct Lifeline {
  explicit Lifeline(ClientImpl* c) : client(c) {}
  base::Mutex m;
  ClientImpl* client GUARDED_BY(m);
};
struct LifelineHolder {
  explicit LifelineHolder(ClientImpl* c) : l(std::make_shared<Lifeline>(c)) {}
  ~LifelineHolder() {
    std::lock_guard lock(l->m);
    l->client = nullptr;
  }
  LifelineHolder(const LifelineHolder&) = delete;
  LifelineHolder& operator=(const LifelineHolder&) = delete;
  std::shared_ptr<Lifeline> l;
};
// The cause carried by an error whose own identity is a fixed error of the
// package (reconnect exhausted, registration refused).
struct CauseDetail : base::ErrorDetail {
  base::Error Cause;
};

// A set of ids that keeps the most recent Capacity insertions: before a new id
// is added to a full set, the oldest inserted id still present leaves.
class FifoSet {
 public:
  explicit FifoSet(size_t capacity) : cap_(capacity) {}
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

class ClientImpl final : public Client {
 public:
  // How many tool-call ids the client remembers for duplicate detection.
  static constexpr size_t MaxRememberedToolCalls = 8192;
  // How long an answer to the service's request may take to write.
  static constexpr base::Duration AnswerWriteTimeout = std::chrono::seconds(5);

  // The implementation of a client (NewClient makes no other kind).
  static ClientImpl& Of(Client& c) { return static_cast<ClientImpl&>(c); }
  static std::shared_ptr<ClientImpl> Of(const std::shared_ptr<Client>& c) {
    return std::static_pointer_cast<ClientImpl>(c);
  }

  ~ClientImpl() override;

  // ---- The public side (client.h says what each does) ----

  const Options& options() const override { return options_; }
  base::Result<ExecutorRegisterResult> Start(const base::Context& ctx) override;
  base::Error Stop(const base::Context& ctx, std::string_view reason) override;
  std::shared_ptr<Signal> Done() const override { return done_; }
  base::Error Err() const override;
  ConnectionState State() const override;
  std::string ConnectionID() const override;
  std::shared_ptr<Signal> RegisteredSignal() const override;
  const base::Context& RootContext() const override { return rootCtx_; }

  void OnRequest(std::string method, RequestHandler handler) override;
  void SetToolHandler(std::string name, ToolHandler handler) override;
  void OnToolCallAccept(ToolCallAcceptHook accept) override;
  void AfterToolResult(AfterToolResultHook hook) override;
  void OnSessionsLost(SessionsLostHook hook) override;
  void OnSessionAssign(SessionAssignHandler handler) override;
  void OnSessionStop(SessionStopHandler handler) override;
  void AttachAgent(AgentCapabilityFunc capability) override;
  void AttachAgent(AgentCapabilityFunc capability, std::shared_ptr<void> runtime) override;
  std::shared_ptr<void> AgentRuntime() const override;

  std::vector<std::string> ActiveSessions() const override;
  void AddSession(const std::string& sessionID) override;
  void RemoveSession(const std::string& sessionID) override;

  base::Error Notify(const base::Context& ctx, std::string_view method, const base::json::Value& params) override;
  base::Result<bool> ReportToolResult(const base::Context& ctx, const ToolResultParams& result) override;
  base::Result<ModelTokenRefreshResult> RefreshModelToken(const base::Context& ctx, std::string_view sessionID,
                                                          std::string_view turnID) override;
  base::Result<ToolsTokenRefreshResult> RefreshToolsToken(const base::Context& ctx, std::string_view sessionID,
                                                          std::string_view turnID) override;
  base::Result<bool> SessionEnded(const base::Context& ctx, const SessionEndedParams& params) override;

  base::Result<qevexecutor::SessionContext> SessionContext(const base::Context& ctx,
                                                           std::string_view processID) override {
    return sessionContexts_->SessionContext(ctx, processID);
  }
  base::Result<qevexecutor::SessionContext> SessionContextByID(const base::Context& ctx,
                                                               std::string_view sessionID) override {
    return sessionContexts_->SessionContextByID(ctx, sessionID);
  }
  base::Result<qevexecutor::SessionContext> SessionContextFreshByID(const base::Context& ctx,
                                                                    std::string_view sessionID) override {
    return sessionContexts_->SessionContextFreshByID(ctx, sessionID);
  }
  DaemonAPI& daemon() override { return *daemon_; }

  base::Result<std::unique_ptr<MCPChannel>> OpenMCPChannel(const base::Context& ctx, std::string_view sessionID,
                                                           std::string_view serverKey) override;

  // ---- Within the SDK ----

  // Runs fn on a task of the client (a pooled thread), joined before the
  // client goes away; false when the client has ended.
  bool Spawn(std::function<void()> fn);
  // The clock of the client's timers and time limits.
  base::Clock& TimerClock() const { return clock(); }

  // Asks the token endpoint (or the TokenSource hook) for an executor token.
  base::Result<ExecutorTokenResponse> fetchToken(const base::Context& ctx);

  // Sends a request on the control channel and waits for its answer, at most
  // RequestTimeout. The raw result is empty when the answer had none.
  base::Result<base::json::RawValue> call(const base::Context& ctx, std::string_view method,
                                          const base::json::Value& params);
  // Hands an answer frame to the call waiting for id; unknown ids are dropped.
  void settle(const std::string& id, const RPCInbound& answer);
  void removePending(const std::string& id);

  // Whether CallRetrying may try again after err.
  static bool retryableToolResultError(const base::Error& err);

  // The capability record to advertise: the options' record adjusted to the
  // registered tool handlers.
  Capabilities registeredCapabilities() const;
  // The largest message read on an mcp channel.
  size_t mcpFrameLimit() const;

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(Options opts);
  friend struct detail::ClientTestAccess;
  explicit ClientImpl(Options opts);

  void log(std::string_view level, std::string message, base::Error err = {}) const;
  base::Error decodeResult(std::string_view method, const base::json::RawValue& raw, const ResultDecoder& decode);
  base::Error waitRetry(const base::Context& ctx, int attempt);
  base::Error callRetryingRaw(const base::Context& ctx, std::string_view method, const base::json::Value& params,
                              const ResultDecoder& decode) override;
  // One attempt of callRetryingRaw.
  base::Error attemptCall(const base::Context& ctx, std::string_view method, const base::json::Value& params,
                          const ResultDecoder& decode) override;
  // callRetryingRaw's retries after attempt failed with err (none: success).
  base::Error retryCall(const base::Context& ctx, std::string_view method, const base::json::Value& params,
                        const ResultDecoder& decode, int attempt, base::Error err);

  // ---- Connection and registration ----
  base::Error connect(const base::Context& ctx, ExecutorTokenResponse token);
  std::shared_ptr<detail::Connection> currentConn() const;
  void setState(ConnectionState s);
  std::optional<ExecutorResume> resumeState() const REQUIRES(mu_);
  // Keep-alive (client_keepalive.cc): started once by the first successful
  // Start; told of each registration (current: c is still the client's
  // connection) and of the loss of the current connection (after the pending
  // calls failed, when the client has not ended).
  void startKeepAlive();
  void registered(const std::shared_ptr<detail::Connection>& c, const ExecutorTokenResponse& token, bool current);
  void lost(const std::shared_ptr<detail::Connection>& c, const base::Error& err);
  // The clock of timers, back-offs, time limits and the lease.
  base::Clock& clock() const { return options_.Clock ? *options_.Clock : base::RealClock(); }
  void heartbeatLoop();
  void heartbeat();
  void refreshTokenLoop(const std::shared_ptr<detail::Connection>& c, ExecutorTokenResponse token);
  void markStable(const std::shared_ptr<detail::Connection>& c);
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

  // ---- The incoming side: one reading task per connection at a time ----
  void readLoop(std::shared_ptr<detail::Connection> c);
  // Sorts one frame; true when the reading has moved to another task (this
  // one served a request).
  bool handleFrame(const std::shared_ptr<detail::Connection>& c, std::string_view frame);
  void dispatchRequest(const std::shared_ptr<detail::Connection>& c, const base::json::RawValue& id,
                       const std::string& method, const base::json::RawValue& params);
  void dispatchToolCall(const std::shared_ptr<detail::Connection>& c, const base::json::RawValue& id,
                        const base::json::RawValue& params);
  void respondResult(const std::shared_ptr<detail::Connection>& c, const base::json::RawValue& id,
                     const base::json::Value& result);
  void writeAnswer(const std::shared_ptr<detail::Connection>& c, const base::json::RawValue& id,
                   const JSONRPCError& error);
  // The loss of a connection: when it is the current one, the client has no
  // connection and every pending call fails with ErrNotConnected.
  void disconnected(const std::shared_ptr<detail::Connection>& c, const base::Error& err);
  // Closes c 1011 "registration failed" after clearing it when current.
  void dropConnection(const std::shared_ptr<detail::Connection>& c);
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
  // A call whose task threw past the handler: off the running table, and a
  // lost-result report unless its report is under way.
  void abandonToolCall(const ToolCallParams& p, const base::Error& err);
  // Logs a tool.result the service did not accept.
  base::Error decodeToolResultAck(const std::string& toolCallID, const base::json::Value& v);
  // Waits until no tool call of another task runs or ctx ends; the ids still running.
  std::vector<std::string> waitToolCalls(const base::Context& ctx);
  // A finished call's result on its way to the service.
  struct ToolReport;
  // Sends the result's first attempt without waiting for the answer: the
  // call's task is free once the frame is out. Whoever takes the answer (or
  // its absence) from the pending table finishes the report (toolReportAnswered).
  void sendToolReport(const std::shared_ptr<ToolReport>& r);
  // A settled first attempt: the reading task decodes the answer; retries,
  // OnToolResultLost and the after-result hooks run on a task of their own.
  void toolReportAnswered(const std::shared_ptr<ToolReport>& r, base::Error err);
  void finishToolReport(const std::shared_ptr<ToolReport>& r, base::Error err);

  const Options options_;
  base::Context rootCtx_;
  base::CancelFunc cancel_;
  std::atomic<uint64_t> nextID_{0};  // never reset, not even across reconnects
  const std::shared_ptr<Signal> done_ = std::make_shared<Signal>();

  struct RunningToolCall {
    base::CancelFunc cancel;
    std::string reason;
    bool canceled = false;
    std::thread::id thread = std::this_thread::get_id();  // the call's task
  };

  mutable base::Mutex mu_;  // never held across I/O, a wait, a hook or a handler
  std::shared_ptr<detail::Connection> conn_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<detail::PendingCall>> pending_ GUARDED_BY(mu_);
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
  std::shared_ptr<detail::Connection> stableConn_ GUARDED_BY(mu_);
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

  detail::FifoSet seenToolCalls_ GUARDED_BY(mu_){MaxRememberedToolCalls};
  std::unordered_map<std::string, RunningToolCall> runningToolCalls_ GUARDED_BY(mu_);
  base::CondVar runningChanged_;  // with mu_: a call left runningToolCalls_, or a Stop's wait ended
  detail::FifoSet completedToolResults_ GUARDED_BY(mu_){MaxRememberedToolCalls};

  std::unique_ptr<DaemonAPI> daemon_;
  std::unique_ptr<SessionContexts> sessionContexts_;

  std::shared_ptr<detail::WorkerPool> pool_;
  // Lets clock timers reach the client only while it exists (after tasks_ is
  // joined, before the rest goes).
  detail::LifelineHolder life_{this};
  base::TaskGroup tasks_;  // declared last: joined first
};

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
  // One event through the client's log hook, as a handler of the client logs.
  static void Log(Client& c, std::string_view level, std::string message);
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
