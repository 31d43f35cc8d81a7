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
//
// This header is what the client's users call. Its state, its connection
// type, the methods only the SDK uses and the tests' entry are in
// client_impl.h, which code outside the SDK does not include.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "qev-executor-sdk/channel/mcp_channel.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/channel/options.h"
#include "qev-executor-sdk/channel/records.h"
#include "qev-executor-sdk/channel/session_context.h"

namespace qevexecutor {

class Client;
class ClientImpl;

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

// The client. Every one is made by NewClient; its implementation is
// ClientImpl (client_impl.h).
class Client {
 public:
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  virtual const Options& options() const = 0;

  // ---- Life ----

  // Token, control channel and registration. Fails with ErrClientStopped
  // after the end, "qevexecutor: client already started" while connected,
  // else with the token, dial or registration error (state "disconnected";
  // the client may be started again).
  virtual base::Result<ExecutorRegisterResult> Start(const base::Context& ctx) = 0;
  // Tells the service (executor.close) and ends the client; waits for the
  // client's tasks, then drops every handler and hook installed on it (not
  // the agent runtime). Always succeeds; a second call does nothing.
  virtual base::Error Stop(const base::Context& ctx, std::string_view reason) = 0;
  // Raised when the client has ended, whatever the cause.
  virtual std::shared_ptr<Signal> Done() const = 0;
  // Why the client ended; none while it runs and after a clean end.
  virtual base::Error Err() const = 0;
  virtual ConnectionState State() const = 0;
  // The connection id of the last registration; empty before the first.
  virtual std::string ConnectionID() const = 0;
  // The current registration signal: raised by the next successful
  // registration (a fresh one takes its place).
  virtual std::shared_ptr<Signal> RegisteredSignal() const = 0;
  // Ends only when the client ends; work that must not outlive the client
  // derives its context from it.
  virtual const base::Context& RootContext() const = 0;

  // ---- Registration of handlers and hooks (any time, any order) ----

  // Sets or replaces the handler of one incoming method. The five methods the
  // client serves itself (tool.call, tool.cancel, session.assign,
  // session.stop, executor.drain) never reach it.
  virtual void OnRequest(std::string method, RequestHandler handler) = 0;
  // Sets or replaces a tool handler; when registered, re-advertises the
  // capabilities (executor.capabilities.update).
  virtual void SetToolHandler(std::string name, ToolHandler handler) = 0;
  // Sets or replaces the one tool.call accept hook.
  virtual void OnToolCallAccept(ToolCallAcceptHook accept) = 0;
  virtual void AfterToolResult(AfterToolResultHook hook) = 0;  // appends
  virtual void OnSessionsLost(SessionsLostHook hook) = 0;      // appends
  virtual void OnSessionAssign(SessionAssignHandler handler) = 0;
  virtual void OnSessionStop(SessionStopHandler handler) = 0;
  // The agent runtime's attachment: its record goes under capabilities.agent
  // in every executor.register from now on.
  virtual void AttachAgent(AgentCapabilityFunc capability) = 0;
  // The same, handing the client the runtime to keep for its life.
  virtual void AttachAgent(AgentCapabilityFunc capability, std::shared_ptr<void> runtime) = 0;
  // The runtime attached with the capability (null when none).
  virtual std::shared_ptr<void> AgentRuntime() const = 0;
  // The computer-use handlers (the same as OnRequest for their methods).
  void ServeScreenLive(RequestHandler handler) { OnRequest("screen.live", std::move(handler)); }
  void ServeDesktopControl(RequestHandler handler) { OnRequest("screen.control", std::move(handler)); }

  // The nine named tool slots bound to this client.
  ToolSlots Tools{*this};

  // ---- Sessions ----

  // The assigned session ids, in no fixed order.
  virtual std::vector<std::string> ActiveSessions() const = 0;
  // The agent runtime adds and removes the sessions it opens and closes.
  virtual void AddSession(const std::string& sessionID) = 0;
  virtual void RemoveSession(const std::string& sessionID) = 0;

  // ---- Outgoing calls ----

  // Sends a notification: no id, no answer.
  virtual base::Error Notify(const base::Context& ctx, std::string_view method, const base::json::Value& params) = 0;
  // Sends a request on the control channel and waits for its answer, at most
  // RequestTimeout; decodes the result into *out when out is given.
  template <class R>
  base::Error CallInto(const base::Context& ctx, std::string_view method, const base::json::Value& params, R* out) {
    return attemptCall(ctx, method, params, decoderOf(out));
  }
  // CallInto with bounded retries of retryable failures.
  template <class R>
  base::Error CallRetrying(const base::Context& ctx, std::string_view method, const base::json::Value& params,
                           R* out) {
    return callRetryingRaw(ctx, method, params, decoderOf(out));
  }

  // Reports a tool result (tool.result, retried); a result already reported
  // or being reported is not sent again (accepted true).
  virtual base::Result<bool> ReportToolResult(const base::Context& ctx, const ToolResultParams& result) = 0;
  // Renews the model credential of a turn (model_token.refresh).
  virtual base::Result<ModelTokenRefreshResult> RefreshModelToken(const base::Context& ctx,
                                                                  std::string_view sessionID,
                                                                  std::string_view turnID) = 0;
  // Renews the tools MCP credential of a turn (tools_token.refresh).
  virtual base::Result<ToolsTokenRefreshResult> RefreshToolsToken(const base::Context& ctx,
                                                                  std::string_view sessionID,
                                                                  std::string_view turnID) = 0;
  // Reports a session's end (retried); on success the session leaves the
  // client's session set. Returns the answer's accepted.
  virtual base::Result<bool> SessionEnded(const base::Context& ctx, const SessionEndedParams& params) = 0;

  // Session contexts from the platform daemon API, cached for the client's life.
  virtual base::Result<qevexecutor::SessionContext> SessionContext(const base::Context& ctx,
                                                                   std::string_view processID) = 0;
  virtual base::Result<qevexecutor::SessionContext> SessionContextByID(const base::Context& ctx,
                                                                       std::string_view sessionID) = 0;
  virtual base::Result<qevexecutor::SessionContext> SessionContextFreshByID(const base::Context& ctx,
                                                                            std::string_view sessionID) = 0;
  // The platform daemon HTTP API with this client's origin and machine token.
  virtual DaemonAPI& daemon() = 0;

  // ---- Session MCP channels ----

  // Opens the mcp channel of one MCP server of an assigned session, with a
  // fresh token. Needs no control connection.
  virtual base::Result<std::unique_ptr<MCPChannel>> OpenMCPChannel(const base::Context& ctx,
                                                                   std::string_view sessionID,
                                                                   std::string_view serverKey) = 0;

 protected:
  // Decodes a call's "result" value; empty: the result is not read.
  using ResultDecoder = std::function<base::Error(const base::json::Value&)>;
  // One call: the request, its answer, and the result decoded when decode is given.
  virtual base::Error attemptCall(const base::Context& ctx, std::string_view method, const base::json::Value& params,
                                  const ResultDecoder& decode) = 0;
  // attemptCall with bounded retries of retryable failures.
  virtual base::Error callRetryingRaw(const base::Context& ctx, std::string_view method,
                                      const base::json::Value& params, const ResultDecoder& decode) = 0;

 private:
  friend class ClientImpl;  // the one implementation
  Client() = default;

  template <class R>
  static ResultDecoder decoderOf(R* out) {
    if (!out) return nullptr;
    return [out](const base::json::Value& v) { return base::json::Decode(v, *out); };
  }
};

// Validates the options, fills defaults and builds a client in state
// "disconnected". No network traffic.
base::Result<std::shared_ptr<Client>> NewClient(Options opts);

// Whether err is a refused registration: an RPCError -32012 or -32602, or a
// close 4002 whose reason mentions "registration refused" in any case.
bool RefusedRegistration(const base::Error& err);
// The cause that ErrRegistrationRefused and ErrReconnectExhausted carry
// beside their own identity (what ended the client); none for other errors.
base::Error CarriedCause(const base::Error& err);

}  // namespace qevexecutor
