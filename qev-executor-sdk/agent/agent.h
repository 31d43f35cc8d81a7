// The agent runtime: the executor's side of the agent protocol. The platform
// starts, steers and cancels turns of agent sessions with turn.start,
// turn.input and turn.cancel; each accepted turn runs in an AgentHandler, and
// what the turn emits reaches the platform through the session's ordered
// event outbox (session.event, numbered and acknowledged one at a time).
//
//   auto h = std::make_shared<MyHandler>();   // implements AgentHandler
//   TRY(qevexecutor::ServeAgent(*client, h, {.MaxSessions = 8}));
//   auto reg = TRY(client->Start(ctx));
//   ...inside RunTurn: TRY(turn.Emit(json::Value{{"type", "agent.message"}, ...}));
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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "qev-executor-sdk/channel/messages.h"

namespace qevexecutor {

class Client;
class Signal;

// ---- Capability ----

struct AgentModel {
  std::string ID;  // always written
  std::string DisplayName;
  std::vector<std::string> ThinkingLevels;
  std::string DefaultThinkingLevel;
};

struct AgentHarnessCapability {
  std::string ID;       // always written
  std::string Version;  // always written
  std::string Protocol;
  std::string AgentName;
  std::string AgentVersion;
  std::string Streaming;
  bool SessionResume = false;
  bool SessionLoad = false;
  bool ImageInputs = false;
  std::string PermissionRelay;
  bool StructuredErrors = false;
  std::string Usage;
  std::string ModelCredentials;
  std::vector<AgentModel> Models;
};

// Advertised under capabilities.agent. Every member but Enabled is left out
// of the JSON when empty, false or absent.
struct AgentCapability {
  bool Enabled = false;
  std::vector<AgentModel> Models;
  std::vector<std::string> PermissionModes;
  std::vector<std::string> InteractionKinds;
  bool FileInputs = false;
  bool InputByReference = false;
  bool Steering = false;
  bool HistoryRebuild = false;
  int64_t MaxSessions = 0;  // turns opening or running at once; <= 0: no limit
  bool TurnResume = false;
  std::vector<std::string> PlatformCredentials;
  bool CustomTools = false;
  bool HostTools = false;
  bool MCPTools = false;
  bool PlatformTools = false;
  std::optional<AgentHarnessCapability> Harness;
  std::vector<AgentHarnessCapability> Harnesses;
  bool InputSkills = false;
  bool BrowserExistingProfile = false;
  bool WorkingLog = false;
  bool ContextMaintenance = false;
};

base::json::Value ToJSON(const AgentModel& m);
base::json::Value ToJSON(const AgentHarnessCapability& h);
base::json::Value ToJSON(const AgentCapability& c);
base::Error DecodeJSON(const base::json::Value& v, AgentModel& out);
base::Error DecodeJSON(const base::json::Value& v, AgentHarnessCapability& out);
base::Error DecodeJSON(const base::json::Value& v, AgentCapability& out);

// ---- Turn records ----

struct AgentInputBlock {
  std::string Type;  // always written
  std::string Text;
  std::string FileID;
  std::string Name;
  std::string MimeType;
  int64_t SizeBytes = 0;
  std::string InputID;
  std::string SHA256;
};

struct EnvironmentInfo {
  std::string OS, Arch, Shell, Cwd, SessionFilesRoot;
  bool Empty() const { return OS.empty() && Arch.empty() && Shell.empty() && Cwd.empty() && SessionFilesRoot.empty(); }
};
struct HostTool {
  std::string Name;
  std::string Description;
  base::json::Value InputSchema;
  bool ReadOnly = false;
  std::string Permission;  // left out when empty
};
struct MCPToolDefinition {
  std::string Name;
  std::string MCPServerName;
  std::string ToolName;
  std::string Description;  // left out when empty
  base::json::Value InputSchema;
  std::string Permission;
};
struct PlatformTool {
  std::string Name;
  std::string Description;
  base::json::Value InputSchema;
  std::string Permission;
};
struct CustomToolDefinition {
  std::string Name;
  std::string Description;
  base::json::Value InputSchema;
};
struct InputSkillDocument {
  std::string SkillID, RevisionID, Name, Body, BodySHA256;
};
struct InputSkillVersionReceipt {
  std::string SkillID, RevisionID, BodySHA256;
  friend bool operator==(const InputSkillVersionReceipt&, const InputSkillVersionReceipt&) = default;
};
struct InputSkillReceipt {
  std::string InputID;
  std::vector<InputSkillVersionReceipt> Skills;
};

// A turn's configuration; every member is left out when empty.
struct AgentTurnConfig {
  std::string Model, ThinkingLevel, PermissionMode, Cwd;
  EnvironmentInfo Environment;  // "environment_info"
  std::string System;
  std::vector<HostTool> HostTools;
  std::vector<MCPToolDefinition> MCPTools;
  std::vector<PlatformTool> PlatformTools;
  std::string Harness;
  std::vector<InputSkillDocument> InputSkills;
  std::optional<InputSkillReceipt> InputSkillReceipt_;  // "input_skill_receipt"
  std::vector<CustomToolDefinition> CustomTools;
};

struct TurnStartParams {
  std::string SessionID, TurnID, InputID;
  std::vector<AgentInputBlock> Input;
  std::string ExecutorSessionRef;         // left out when empty
  std::optional<AgentTurnConfig> Config;  // left out when absent
  int64_t DeadlineMS = 0;                 // left out when 0
  std::map<std::string, std::string> Metadata;
};
struct TurnStartResult {
  bool Accepted = false;
  std::string TurnID;
  std::string ExecutorSessionRef;
  bool Resumed = false;
  AgentTurnConfig Effective;
  bool ContextRebuilt = false;  // left out when false
};
struct TurnInputParams {
  std::string SessionID, TurnID, InputID;
  std::vector<AgentInputBlock> Input;
};
struct TurnCancelParams {
  std::string SessionID, TurnID;
  std::string Reason;  // left out when empty; not used
};
struct TurnCancelResult {
  bool Canceled = false;
};

#define QEV_AGENT_JSON(T)                       \
  base::json::Value ToJSON(const T& v);         \
  base::Error DecodeJSON(const base::json::Value& v, T& out);
QEV_AGENT_JSON(AgentInputBlock)
QEV_AGENT_JSON(EnvironmentInfo)
QEV_AGENT_JSON(HostTool)
QEV_AGENT_JSON(MCPToolDefinition)
QEV_AGENT_JSON(PlatformTool)
QEV_AGENT_JSON(CustomToolDefinition)
QEV_AGENT_JSON(InputSkillDocument)
QEV_AGENT_JSON(InputSkillVersionReceipt)
QEV_AGENT_JSON(InputSkillReceipt)
QEV_AGENT_JSON(AgentTurnConfig)
QEV_AGENT_JSON(TurnStartParams)
QEV_AGENT_JSON(TurnStartResult)
QEV_AGENT_JSON(TurnInputParams)
QEV_AGENT_JSON(TurnCancelParams)
QEV_AGENT_JSON(TurnCancelResult)
#undef QEV_AGENT_JSON

// The strict form: unknown keys refused (the documents of input_skills).
base::Error DecodeJSONStrict(const base::json::Value& v, InputSkillDocument& out);

// ---- Session event records ----

struct SessionEventParams {  // the params of session.event
  std::string SessionID, TurnID, EventID;
  int64_t Sequence = 0;
  base::json::RawValue Event;  // a JSON object
};
struct SessionEventDeltaParams {  // the notification session.event_delta
  std::string SessionID, TurnID, EventID, EventType;
  int64_t Index = 0;
  std::string Text;
};
base::json::Value ToJSON(const SessionEventParams& p);
base::Error DecodeJSON(const base::json::Value& v, SessionEventParams& out);
base::json::Value ToJSON(const SessionEventDeltaParams& p);
base::Error DecodeJSON(const base::json::Value& v, SessionEventDeltaParams& out);

// The events the runtime builds itself.
base::json::Value SessionStatusRunningEvent();
base::json::Value SessionStatusIdleEvent(std::string_view stopReason, std::string_view outcome);
base::json::Value SessionErrorEvent(std::string_view errorType, std::string_view message);

// ---- Interactions, custom tools and session close ----

struct InteractionQuestionOption {
  std::string ID, Label;
};
struct InteractionQuestion {
  std::string Prompt;
  std::vector<InteractionQuestionOption> Options;  // left out when empty
  bool MultiSelect = false;                        // left out when false
  bool AllowFreeText = false;                      // left out when false
};
// interaction.request: a question of a running turn to the platform.
struct InteractionRequestParams {
  std::string SessionID, TurnID, InteractionID, Kind;
  std::string ToolUseID, ToolName;      // left out when empty
  base::json::Value ToolInput;          // an object; left out when null or empty
  std::vector<std::string> Scopes;      // left out when empty
  std::optional<InteractionQuestion> Question;
  std::string ExpiresAt;                // RFC 3339; left out when empty
};
struct InteractionRequestResult {
  bool Accepted = false;
  std::string PlatformInteractionID;
};
struct InteractionResponder {
  std::string ActorID, Surface;  // each left out when empty
};
// interaction.response: the platform's answer.
struct InteractionResponseParams {
  std::string SessionID, InteractionID, Outcome;
  std::string Scope, DenyMessage;    // left out when empty
  std::vector<std::string> Answers;  // left out when empty
  std::optional<InteractionResponder> Responder;
};
struct InteractionResponseResult {
  bool Accepted = false;
};
struct InteractionCancelParams {
  std::string SessionID, InteractionID, Reason;
};
// agent.custom_tool_result: the platform's result of a custom tool call.
struct AgentCustomToolResultParams {
  std::string SessionID, ToolUseID;
  std::vector<ContentBlock> Content;
  bool IsError = false;  // left out when false
};
struct CustomToolResultResult {
  bool Accepted = false;
};
struct SessionCloseParams {
  std::string SessionID, Reason;
};
struct SessionCloseResult {
  bool Closed = false;
};

#define QEV_AGENT_JSON(T)                       \
  base::json::Value ToJSON(const T& v);         \
  base::Error DecodeJSON(const base::json::Value& v, T& out);
QEV_AGENT_JSON(InteractionQuestionOption)
QEV_AGENT_JSON(InteractionQuestion)
QEV_AGENT_JSON(InteractionRequestParams)
QEV_AGENT_JSON(InteractionRequestResult)
QEV_AGENT_JSON(InteractionResponder)
QEV_AGENT_JSON(InteractionResponseParams)
QEV_AGENT_JSON(InteractionResponseResult)
QEV_AGENT_JSON(InteractionCancelParams)
QEV_AGENT_JSON(AgentCustomToolResultParams)
QEV_AGENT_JSON(CustomToolResultResult)
QEV_AGENT_JSON(SessionCloseParams)
QEV_AGENT_JSON(SessionCloseResult)
#undef QEV_AGENT_JSON

// The event that hands a custom tool call to the platform.
base::json::Value AgentCustomToolUseEvent(std::string_view name, const base::json::Value& input);

// ---- Session history ----

struct SessionHistoryParams {
  std::string SessionID, TurnID;
  int64_t After = 0;  // left out when 0
  int64_t Limit = 0;  // left out when 0
};
struct SessionHistoryEvent {
  int64_t QevSequence = 0;  // "qev_sequence"
  std::string ID, Type;
  base::json::Value Payload;  // an object as sent; anything else is read as absent
};
struct SessionHistoryResult {
  std::vector<SessionHistoryEvent> Events;
  bool HasMore = false;
};
#define QEV_AGENT_JSON(T)                       \
  base::json::Value ToJSON(const T& v);         \
  base::Error DecodeJSON(const base::json::Value& v, T& out);
QEV_AGENT_JSON(SessionHistoryParams)
QEV_AGENT_JSON(SessionHistoryEvent)
QEV_AGENT_JSON(SessionHistoryResult)
#undef QEV_AGENT_JSON

// Reads the session's whole event history from the platform, 500 events a
// page. Only inside AgentHandler::OpenTurn: ctx must be (derived from) the
// context OpenTurn received. A platform without session.history gives an
// empty history.
base::Result<std::vector<SessionHistoryEvent>> ReadSessionHistory(const base::Context& ctx,
                                                                  const std::string& sessionID,
                                                                  const std::string& turnID);

// One entry of a conversation rebuilt from the history.
struct HistoryItem {
  std::string Kind;  // "user", "assistant", "call" or "result"
  std::string Text;
  std::string CallID;  // "call" and "result"
  std::string Name;    // "call"
  base::json::Value Input = base::json::Value::object();  // "call"; always an object
  bool IsError = false;                                     // "result"
};
// The history as messages, tool calls and their results; every call is
// followed by exactly one result before the next message.
std::vector<HistoryItem> historyItems(const std::vector<SessionHistoryEvent>& events);
// A history content value (text or list of blocks) as plain text.
std::string historyText(const base::json::Value& content);
// A time-ordered UUID (version 7), lower-case text.
base::Result<std::string> newUUIDv7();

// ---- Errors ----

inline const base::Error ErrAgentSessionClosed = base::New("qevexecutor: agent session closed");
inline const base::Error ErrTurnEnded = base::New("qevexecutor: turn already ended");

// A handler's way to name the type of its turn's failure; its text is Message.
struct AgentError : base::ErrorDetail {
  std::string Code;
  std::string Message;
};
base::Error NewAgentError(std::string code, std::string message, base::Error cause = {});

// The cause with which a turn ends when the platform refused one of its
// events for good; its cause is the platform's RPCError.
struct EventRejectedError : base::ErrorDetail {
  std::string EventID;
  base::Error Cause;
};
base::Error NewEventRejectedError(std::string eventID, base::Error cause);

// ---- Handler ----

class AgentTurn;

// What the runtime calls. Every call may run on any task; none is made under
// a lock of the runtime.
class AgentHandler {
 public:
  virtual ~AgentHandler() = default;
  // By session.close and the loss of a session.
  virtual base::Error CloseSession(const base::Context& ctx, const std::string& sessionID,
                                   const std::string& reason) = 0;
  // Once per new turn, inside turn.start, while the session's turn place and
  // a turn slot are held. The context carries the client (AgentClientFrom).
  virtual base::Result<TurnStartResult> OpenTurn(const base::Context& ctx, const TurnStartParams& params) = 0;
  // Once per accepted turn on its own task; returns when the turn is over.
  virtual base::Error RunTurn(const base::Context& ctx, AgentTurn& turn) = 0;
};

// Optional: a handler that keeps sessions resident and can suspend idle ones.
class AgentSessionSuspender {
 public:
  virtual ~AgentSessionSuspender() = default;
  virtual int64_t MaxResidentSessions() = 0;
  virtual base::Error SuspendSession(const base::Context& ctx, const std::string& sessionID) = 0;
};

// The compaction records. Identity of an operation: session, operation,
// expected version, expected last input and model.
struct SessionCompactParams {
  std::string SessionID, OperationID;
  int64_t ExpectedContextVersion = 0;
  std::string ExpectedLastInputID, Model;
  int64_t DeadlineMS = 0;
  std::map<std::string, std::string> Metadata;
};
struct SessionCompactResult {  // the receipt
  std::string SessionID, OperationID;
  int64_t PreviousContextVersion = 0;
  int64_t ContextVersion = 0;
  std::string Summary, SummarySHA256;
  int64_t SourceEventCount = 0;
};
struct SessionCompactCancelParams {
  std::string SessionID, OperationID;
  int64_t ExpectedContextVersion = 0;
  std::string ExpectedLastInputID, Model;
};
struct SessionCompactCancelResult {
  std::string SessionID, OperationID;
  bool Canceled = false;
  bool Settled = false;
  std::optional<SessionCompactResult> Receipt;  // left out when absent
};
#define QEV_AGENT_JSON(T)                       \
  base::json::Value ToJSON(const T& v);         \
  base::Error DecodeJSON(const base::json::Value& v, T& out);
QEV_AGENT_JSON(SessionCompactParams)
QEV_AGENT_JSON(SessionCompactResult)
QEV_AGENT_JSON(SessionCompactCancelParams)
QEV_AGENT_JSON(SessionCompactCancelResult)
#undef QEV_AGENT_JSON
// The bounds of a compaction request and of its receipt (-32602 "invalid
// context maintenance request or receipt" on failure).
base::Error validateCompactRequest(const SessionCompactParams& p);
base::Error validateCompactResult(const SessionCompactParams& p, const SessionCompactResult& r);

// Optional: a handler that can compact a session's context.
class AgentSessionCompactor {
 public:
  virtual ~AgentSessionCompactor() = default;
  virtual base::Result<SessionCompactCancelResult> CancelSessionCompaction(const base::Context& ctx,
                                                                           const SessionCompactCancelParams& p) = 0;
  virtual base::Result<SessionCompactResult> CompactSession(const base::Context& ctx,
                                                            const SessionCompactParams& p) = 0;
};

// The context value under which OpenTurn finds the client.
struct AgentClientKey {
  Client* C = nullptr;
};
Client* AgentClientFrom(const base::Context& ctx);

namespace detail {
struct AgentSession;
struct AgentRuntime;
struct TurnInputWaiter;
}  // namespace detail

// The steering inputs queued for a turn by turn.input (room for 16).
class AgentTurnInputs {
 public:
  // The next input, without waiting.
  std::optional<TurnInputParams> TryRecv();
  // Waits for the next input or the context's end.
  base::Result<TurnInputParams> Recv(const base::Context& ctx);
  // A WaitAny case signalled when an input may be waiting (then TryRecv).
  base::Case Ready() { return base::Case(ready_); }

 private:
  friend class AgentTurn;
  friend struct detail::AgentRuntime;
  explicit AgentTurnInputs(AgentTurn& t) : turn_(t) {}
  AgentTurn& turn_;
  base::Notify ready_;
};

// One accepted turn, handed to RunTurn. Used by the handler's tasks while the
// turn runs; Delta and the identity getters also after it ended.
class AgentTurn {
 public:
  ~AgentTurn();
  AgentTurn(const AgentTurn&) = delete;
  AgentTurn& operator=(const AgentTurn&) = delete;

  const std::string& SessionID() const;
  const std::string& TurnID() const { return params_.TurnID; }
  TurnStartParams Params() const { return params_; }
  AgentTurnInputs& Inputs() { return inputs_; }

  // "evt_<session>_<n>", from the session's counter.
  std::string NewEventID();
  // Queues an event (a JSON object with a "type") under this turn; after the
  // turn ended: ErrTurnEnded and nothing queued. Returns the event id.
  base::Result<std::string> Emit(const base::json::Value& event);
  base::Result<std::string> EmitWithID(const std::string& eventID, const base::json::Value& event);
  // As Emit; onAck runs once, on the session's sender, when the platform has
  // acknowledged the event.
  base::Error emitAcked(const base::json::Value& event, std::function<void()> onAck);
  base::Error emitAckedWithID(const std::string& eventID, const base::json::Value& event, std::function<void()> onAck);
  // An unacknowledged text delta (session.event_delta); failures are only
  // logged. Also after the turn ended.
  void Delta(const std::string& eventID, const std::string& eventType, int64_t index, const std::string& text);
  // Waits until every event queued so far has left the outbox, or ctx ends.
  base::Error Flush(const base::Context& ctx);
  base::Result<ModelTokenRefreshResult> RefreshModelToken(const base::Context& ctx);
  base::Result<ToolsTokenRefreshResult> RefreshToolsToken(const base::Context& ctx);
  // The same two requests as calls that hold what they need by value (the
  // session and the turn id), for hooks that may still run after the turn has
  // ended, such as a model proxy request under way.
  std::function<base::Result<ModelTokenRefreshResult>(const base::Context&)> ModelTokenRefresher() const;
  std::function<base::Result<ToolsTokenRefreshResult>(const base::Context&)> ToolsTokenRefresher() const;
  // Asks the platform (interaction.request, after every event queued so far
  // was delivered) and waits for its answer, for expires_at (an "expired"
  // answer) or for ctx's end (the question is withdrawn). An empty
  // InteractionID gets "int_<session>_<n>". An id already pending or
  // answered in this session fails at once.
  base::Result<InteractionResponseParams> RequestInteraction(const base::Context& ctx,
                                                             InteractionRequestParams params);
  // Hands a custom tool call to the platform (the event
  // agent.custom_tool_use under toolUseID) and waits for its result or ctx's
  // end. EventID is set once the event was queued.
  struct CustomToolCall {
    AgentCustomToolResultParams Result;
    std::string EventID;
    base::Error Err;
  };
  CustomToolCall requestCustomTool(const base::Context& ctx, const std::string& toolUseID, const std::string& name,
                                   const base::json::Value& input);
  // Closes the input queue when it is empty (true); false while inputs wait.
  bool closeInputs();

  // Whether RunTurn has returned (or the opening failed).
  bool Ended() const { return ended_.load(); }

 private:
  friend struct detail::AgentRuntime;
  friend struct detail::AgentSession;
  friend class AgentTurnInputs;
  void abortWith(const base::Error& cause) { abort_(cause); }
  AgentTurn(std::shared_ptr<detail::AgentSession> s, TurnStartParams p);

  std::shared_ptr<detail::AgentSession> session_;
  const TurnStartParams params_;
  AgentTurnInputs inputs_{*this};
  base::CancelFunc cancel_;                      // no cause; releases the deadline timer
  std::function<void(base::Error)> abort_;       // with a cause
  std::shared_ptr<Signal> done_;
  std::atomic<bool> ended_{false};
  base::Context ctx_;
  // Guarded by the session's lock.
  std::deque<TurnInputParams> queue_;
  std::set<std::string> seen_;
  bool inputsClosed_ = false;
  std::map<std::string, std::shared_ptr<detail::TurnInputWaiter>> waiting_;  // by input id, in no order
  std::deque<std::shared_ptr<detail::TurnInputWaiter>> waitOrder_;          // who gets room first
};

// Installs the agent runtime on a client before it is started: from then on
// every registration advertises the capability (Enabled set) under
// capabilities.agent, and the agent protocol's requests reach the handler.
base::Error ServeAgent(Client& client, std::shared_ptr<AgentHandler> handler, AgentCapability capability);

// The input-skill checks (-32602 "invalid input_skills" on failure).
base::Error validateInputSkillDocuments(const std::vector<InputSkillDocument>& docs);
base::Error validateInputSkillReceipt(const TurnStartParams& params, const TurnStartResult& result);
// The receipt a handler echoes in effective.input_skill_receipt; none for no
// documents.
base::Result<std::optional<InputSkillReceipt>> inputSkillReceipt(const std::string& inputID,
                                                                 const std::vector<InputSkillDocument>& docs);

}  // namespace qevexecutor
