// The brain host: runs the cloud's agent turns on this computer through one
// brain adapter (the local agent program behind the Agent Client Protocol,
// or a coding agent). This header holds the adapter contract (adapter,
// conversation, output receiver and their records), the host's options and
// their checks, the advertised capability and each turn's model route with
// its refreshing platform credential.
//
//   auto host = TRY(qevexecutor::NewBrainHost(ctx, adapter, {.Command = {"/opt/agent"},
//                                                            .StateDir = dir, .Core = core}));
//   TRY(qevexecutor::ServeAgent(*client, handler, host->Capability()));
//   ...
//   host->Close();
#pragma once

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

#include "base/backoff.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/channel/options.h"
#include "qev-executor-sdk/channel/pins.h"
#include "qev-executor-sdk/channel/tool_route.h"
#include "qev-executor-sdk/core/run_as.h"

namespace qevexecutor {

class Core;
class AcpLedger;
class AcpTurn;
class LocalToolRoute;

inline const base::Error ErrConversationLost = base::New("the local conversation is gone");
inline const base::Error ErrNotSteered = base::New("the brain does not take this input in the running prompt");

// The host's log function: level (LogDebug … LogError), message, error.
using BrainLogFunc = std::function<void(std::string_view level, const std::string& message, const base::Error& err)>;

// The model service used when a turn brings no platform model credential.
struct ACPModelUpstream {
  std::string BaseURL;
  std::string Model;
  // Decorates every outgoing model request (credentials, say) under the
  // agent request's own context; may be empty.
  std::function<void(const base::Context&, base::http::Headers&)> Header;
  // The request header that carries the agent session; may be empty.
  std::string SessionHeader;
};

// What a fetcher of a turn's input file receives.
struct ACPInputFile {
  std::string SessionID;
  std::string TurnID;
  AgentInputBlock Block;
  std::map<std::string, std::string> Metadata;
};
// Fetches one input file: a stream of its bytes, or an error.
using ACPInputFiles =
    std::function<base::Result<std::unique_ptr<base::http::Reader>>(const base::Context&, const ACPInputFile&)>;

// The start ("requested") and end ("ended") of a relayed permission
// question or custom tool call.
struct ACPInteractionEvent {
  std::string Phase;
  std::string SessionID;
  std::string InteractionID;
  std::string Kind;  // empty for permission questions
  std::string ToolName;
  base::json::Value ToolInput;
  std::string Outcome;
};

// The options of the Claude Code adapter.
struct ClaudeCLIOptions {
  // The file whose digest must match the pin; empty: Command[0]. When set it
  // must be the very file Command[0] names.
  std::string Executable;
  // The pinned releases; empty: StartupTables().ClaudeCLIPins.
  std::vector<Pin> Pins;
};

// The options of the Codex adapter.
struct CodexOptions {
  // The pinned releases; empty: StartupTables().CodexPins.
  std::vector<Pin> Pins;
};

struct ACPAgentOptions {
  std::string Profile;               // which adapter is built; the host does not read it
  ClaudeCLIOptions ClaudeCLI;        // the "claude-code" profile's adapter options
  CodexOptions Codex;                // the "codex" profile's adapter options
  std::vector<std::string> Command;  // required; Command[0] absolute
  std::vector<std::string> Env;      // "NAME=value"
  std::string StateDir;              // required; made 0700
  std::shared_ptr<qevexecutor::Core> Core;  // required
  std::vector<std::string> AllowedRoots;
  ACPModelUpstream Upstream;
  bool PlatformModel = false;
  bool PlatformTools = false;
  bool AskUserQuestion = false;
  std::map<std::string, std::string> ToolPolicy;  // name -> allow, ask or deny
  std::string SessionFilesRoot;                   // absolute when set
  std::optional<std::vector<std::string>> SessionMounts;  // none: all four
  ACPInputFiles InputFiles;
  std::string HarnessID;
  std::string Model;  // Upstream.Model, else "default"
  std::vector<AgentModel> Models;
  std::string SystemPrompt;  // its "%s" becomes the working directory
  int64_t MaxSessions = 0;          // below 1: 8
  int64_t MaxResidentSessions = 0;  // below 1: 75 % of the core's MaxSessions; at least MaxSessions
  base::Duration CancelGrace{0};    // 10 s when zero or negative
  base::Duration KillGrace{0};      // 3 s when zero or negative
  std::function<void(const LogEvent&)> OnLog;
  std::function<void(const ACPInteractionEvent&)> OnInteraction;
  base::Clock* Clock = nullptr;  // credential refresh timing; the real clock when none
  // The proxy of the local agent's model calls, per request: a proxy URL,
  // or "" to go direct. Unset: always direct (the environment is not read).
  std::function<base::Result<std::string>(const base::http::Request&)> ModelProxy;
};

// ---- The adapter contract ----

struct BrainEnv {
  std::vector<std::string> Command;
  std::vector<std::string> Env;
  std::string StateDir;
  std::optional<qevexecutor::RunAs> RunAs;
  bool PlatformModel = false;
  ACPModelUpstream Upstream;
  std::vector<AgentModel> Models;
  base::Duration CancelGrace{0};
  base::Duration KillGrace{0};
  std::string HarnessID;
  BrainLogFunc Log;
  // As ACPAgentOptions.ModelProxy.
  std::function<base::Result<std::string>(const base::http::Request&)> ModelProxy;
};

struct BrainCapabilities {
  AgentHarnessCapability Harness;
  std::string ModelCredentials;  // "owner" or "platform"
  bool ModelChoice = false;
  std::optional<std::vector<AgentModel>> Models;  // the brain's own list, when it has one
  std::vector<std::string> ThinkingLevels;
  bool ImageInputs = false;
  bool HostTools = false;
  bool CustomTools = false;
  bool InputSkills = false;
  bool Steering = false;
  bool HistoryRebuild = false;
};

// A tool offered to a brain. Custom and Platform are never serialised.
struct BrainTool {
  std::string Name;
  std::string Description;
  base::json::Value Parameters;
  bool ReadOnly = false;
  std::string Kind;
  std::string Permission;  // left out when empty
  bool Custom = false;
  bool Platform = false;
};
base::json::Value ToJSON(const BrainTool& t);

class BrainSession;

struct BrainOpen {
  std::string SessionID;
  std::string Ref;  // the conversation to reopen, or empty
  std::string New;  // the reference for a conversation to create, or empty
  std::shared_ptr<BrainSession> Current;
  std::string Cwd;
  std::string SystemPrompt;
  std::string Mode;
  std::string Model;
  std::string Effort;
  std::map<std::string, std::string> Metadata;
  std::vector<BrainTool> Tools;
  std::vector<SessionHistoryEvent> History;
};

struct BrainImage {
  std::string MimeType;
  std::string Data;  // the bytes
};

struct AcpRoute;

struct BrainInput {
  std::string InputID;
  std::string Text;
  std::vector<BrainImage> Images;
  std::map<std::string, std::string> ToolPolicy;
  std::string Effort;
  std::shared_ptr<AcpRoute> Model;  // the turn's model route, or none
  std::vector<InputSkillDocument> Skills;
};

struct BrainCall {
  std::string ID;
  std::string Name;
  std::map<std::string, base::json::Value> Input;
};

struct BrainDecision {
  std::string Outcome;
  std::string Message;
};

// The receiver of one prompt's output.
class BrainSink {
 public:
  virtual ~BrainSink() = default;
  virtual RouteResult Call(const base::Context& ctx, const BrainCall& call) = 0;
  virtual void Delta(const std::string& kind, const std::string& messageID, const std::string& text) = 0;
  virtual void Message(const std::string& kind, const std::string& messageID, const std::string& text) = 0;
  virtual BrainDecision Permission(const base::Context& ctx, const BrainCall& call) = 0;
  virtual void ToolResult(const std::string& callID, const std::vector<ContentBlock>& blocks, bool isError) = 0;
  virtual void ToolUse(const BrainCall& call, const std::string& permission) = 0;
};

// One conversation.
class BrainSession {
 public:
  virtual ~BrainSession() = default;
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual base::Error Prompt(const base::Context& ctx, BrainSink& sink, const BrainInput& input) = 0;
  virtual bool Ready() = 0;
  virtual std::string Ref() = 0;
  // An error that wraps ErrNotSteered: not taken for now.
  virtual base::Error Steer(const base::Context& ctx, const BrainInput& input) = 0;
  virtual base::Error Suspend(const base::Context& ctx) = 0;
};

// One kind of brain program, one instance per host.
class BrainAdapter {
 public:
  virtual ~BrainAdapter() = default;
  virtual base::Error Close() = 0;
  // Reopening a conversation that no longer exists: an error wrapping
  // ErrConversationLost.
  virtual base::Result<std::shared_ptr<BrainSession>> Open(const base::Context& ctx, const BrainOpen& req) = 0;
  // Called once, by NewBrainHost, before anything else.
  virtual base::Result<BrainCapabilities> Start(const base::Context& ctx, const BrainEnv& env) = 0;
  // The marker that lets local turns use the person's signed-in browser
  // profile; only adapters that may do so answer true.
  virtual bool localBrowserProfile() const { return false; }
};

// ---- Model routes ----

class BrainHost;

// The platform model credential of one turn: refreshed through the turn
// when it nears its expiry, spaced by a back-off after failures.
class AcpPlatformModel {
 public:
  // Refreshes the turn's credential (model_token.refresh).
  using RefreshFunc = std::function<base::Result<ModelTokenRefreshResult>(const base::Context&)>;

  AcpPlatformModel(const BrainHost* host, std::string sessionID, std::string turnID, RefreshFunc refresh,
                   std::string base, std::string token, base::TimePoint expiresAt);

  // The model service address and token to use now. A refreshed address
  // that may not carry a token in clear is never handed out; when the turn's
  // own address fails that rule, the base is empty (the proxy answers "bad
  // upstream" without sending anything).
  std::pair<std::string, std::string> credential();

  // For tests and the proxy's logs.
  int failures();
  base::TimePoint retryAt();
  base::TimePoint expiresAt();

 private:
  std::pair<std::string, std::string> currentLocked() REQUIRES(mu_);

  const BrainHost* host_;
  const std::string sessionID_, turnID_;
  RefreshFunc refresh_;
  base::Mutex mu_;  // held across a whole refresh
  std::string base_ GUARDED_BY(mu_);
  std::string token_ GUARDED_BY(mu_);
  base::TimePoint expiresAt_ GUARDED_BY(mu_);  // ZeroTime when unknown
  base::Backoff backoff_ GUARDED_BY(mu_);  // the refresh failures in a row
  base::TimePoint retryAt_ GUARDED_BY(mu_);
};

// A turn's model route: the platform credential, or the upstream service.
struct AcpRoute {
  std::shared_ptr<AcpPlatformModel> platform;
  std::string baseURL;
  std::string model;
  std::function<void(const base::Context&, base::http::Headers&)> header;
  std::string sessionHeader;
};

// The turn a route is chosen for.
struct AcpRouteTurn {
  std::string SessionID;
  std::string TurnID;
  std::map<std::string, std::string> Metadata;
  AcpPlatformModel::RefreshFunc Refresh;
};

// The turn a tool route is built for.
struct AcpToolTurn {
  std::string SessionID;
  std::string TurnID;
  std::map<std::string, std::string> Metadata;
  // Asks the platform for a new tools credential for this session and turn.
  std::function<base::Result<ToolsTokenRefreshResult>(const base::Context&)> RefreshTools;
};
// The interaction id of the approval that covers a call, or "".
using AcpApprovalLookup = std::function<std::string(std::string_view callID)>;
// Builds a turn's tool route once its approval lookup is known.
using AcpRouteBuilder = std::function<std::shared_ptr<ToolRoute>(AcpApprovalLookup)>;

// ---- Session records ----

// What the next open of a session's conversation uses.
struct AcpOpenPlan {
  std::string newRef;     // the reference of a conversation to create, or empty
  TurnStartParams params;  // ExecutorSessionRef: the reference in use
  std::string cwd;         // the local working directory
  std::string promptCwd;   // the working directory named to the agent
  std::string model;
  std::string effort;
  std::string mode;
  std::string system;  // extra system text
  std::optional<EnvironmentInfo> hands;
  std::vector<BrainTool> tools;
  std::vector<InputSkillDocument> skills;
  std::vector<SessionHistoryEvent> history;
};

// One open under way: done is closed once it ended; err is set before.
struct AcpOpening {
  base::Chan<int> done{0};
  base::Error err;
};

// One agent session in the host. Every field is guarded by the host's lock.
struct AcpSession {
  std::string id;
  std::string cwd;
  std::shared_ptr<BrainSession> brain;
  std::string mode;
  std::shared_ptr<AcpTurn> turn;  // the running turn's sink
  AcpOpenPlan plan;
  std::shared_ptr<AcpOpening> opening;
};

// What one run of a turn hands from input to input.
struct AcpTurnRun {
  AgentTurn* turn = nullptr;
  std::shared_ptr<BrainSession> brain;
  std::shared_ptr<AcpTurn> sink;
  std::map<std::string, std::string> overrides;  // the turn's own tool_policy
  std::shared_ptr<AcpRoute> model;               // the turn's model route
  std::deque<TurnInputParams> later;             // inputs to run after the prompt
};

// A new conversation reference: session id, "@", 16 lower-case hex digits.
std::string newConversationRef(const std::string& sessionID);

// ---- The host ----

class BrainHost final : public AgentHandler, public AgentSessionSuspender {
 public:
  ~BrainHost() override;
  BrainHost(const BrainHost&) = delete;
  BrainHost& operator=(const BrainHost&) = delete;

  AgentCapability Capability() const;
  // The adapter's Close, then every background command of local sessions
  // is ended; returns the adapter's error.
  base::Error Close();

  // ---- AgentHandler (brain_open.cc, brain_run.cc) ----
  base::Result<TurnStartResult> OpenTurn(const base::Context& ctx, const TurnStartParams& params) override;
  base::Error RunTurn(const base::Context& ctx, AgentTurn& turn) override;
  // Always succeeds; nothing of the session is left in the host, the core or
  // the ledger folder.
  base::Error CloseSession(const base::Context& ctx, const std::string& sessionID, const std::string& reason) override;

  // ---- AgentSessionSuspender (brain_run.cc) ----
  int64_t MaxResidentSessions() override { return opts_.MaxResidentSessions; }
  base::Error SuspendSession(const base::Context& ctx, const std::string& sessionID) override;

  // ---- Within the SDK ----
  const ACPAgentOptions& options() const { return opts_; }
  BrainAdapter& adapter() const { return *adapter_; }
  const BrainCapabilities& capabilities() const { return caps_; }
  const std::vector<AgentModel>& models() const { return models_; }
  const AgentHarnessCapability& harness() const { return harness_; }
  base::Clock& clock() const { return *clock_; }
  void log(std::string_view level, const std::string& message, const base::Error& err = {}) const;
  // The turn's model route; model is the turn's model.
  AcpRoute route(const AcpRouteTurn& turn, const std::string& model) const;
  // The tools with the turn's platform web tools appended; an RPCError
  // -32602 for an entry that does not qualify (agent_acp_platform_tools.cc).
  base::Result<std::vector<BrainTool>> withPlatformTools(std::vector<BrainTool> tools,
                                                         const std::vector<PlatformTool>& platform, bool remote) const;
  // The builder of the route of a turn whose tools run on another computer;
  // an empty function when they run here (agent_acp_remote.cc).
  base::Result<AcpRouteBuilder> remoteToolRoute(const AcpToolTurn& turn) const;
  // The turn's tool list: the question tool, host tools, this computer's
  // computer tools, custom tools, platform tools; an RPCError for a bad
  // entry (turn_tools.cc).
  base::Result<std::vector<BrainTool>> turnTools(bool remote, const AgentTurnConfig& config) const;
  // Local turns may use the person's signed-in browser profile.
  bool localBrowserProfileAvailable() const;
  // The session's turn ledger from the core's cache (turn_sink.cc).
  base::Result<std::shared_ptr<AcpLedger>> ledger(const std::string& sessionID) const;

  // ---- Opening (brain_open.cc) ----
  // The session's record, created when missing.
  std::shared_ptr<AcpSession> session(const std::string& id);
  // The session's record, or none.
  std::shared_ptr<AcpSession> findSession(const std::string& id);
  // Waits for the session's open (started when none is under way) or the
  // caller's context; the open itself runs on under its own limit.
  base::Error openSession(const base::Context& ctx, const std::shared_ptr<AcpSession>& rec);
  base::Result<std::string> turnCwd(const std::string& sessionID, const std::string& requested) const;
  // The model and the reasoning effort.
  base::Result<std::pair<std::string, std::string>> turnModel(const AgentTurnConfig& config) const;
  // Reads the platform's history into the plan; whether it had any event.
  base::Result<bool> readHistory(const base::Context& ctx, const std::shared_ptr<AcpSession>& rec,
                                 const TurnStartParams& params);
  std::string systemPrompt(const std::string& cwd, const std::string& system,
                           const std::optional<EnvironmentInfo>& hands) const;
  std::string sessionFilesNote(const std::string& sessionID, bool remote) const;
  // The reference kept for a suspended session, or "" (for tests).
  std::string suspendedRef(const std::string& sessionID);
  // Whether a turn of the session runs or its open is under way.
  bool busy(const std::string& sessionID);

  // ---- Running (brain_run.cc) ----
  base::Error runInput(const base::Context& ctx, AcpTurnRun& run, const std::string& inputID,
                       const std::vector<AgentInputBlock>& blocks, const std::vector<InputSkillDocument>& skills);
  // The ids of the inputs steered into the prompt, or the prompt's error.
  base::Result<std::vector<std::string>> prompt(const base::Context& ctx, AcpTurnRun& run, BrainInput input);
  // Whether the input was taken (steered in, or already done).
  bool steer(const base::Context& ctx, AcpTurnRun& run, const TurnInputParams& input);
  // The turn's effective tool policy and its hostAsk, custom and platform maps.
  struct TurnPolicy {
    std::map<std::string, std::string> policy;
    std::set<std::string> hostAsk, custom, platform;
  };
  TurnPolicy turnPolicy(const std::string& mode, const std::map<std::string, std::string>& overrides,
                        const std::vector<BrainTool>& tools) const;
  // The turn's sink, with its collaborators and the policy it applies.
  std::shared_ptr<AcpTurn> turnSink(const base::Context& ctx, AgentTurn& turn, const std::shared_ptr<AcpLedger>& led,
                                    const TurnPolicy& tp, const AcpOpenPlan& plan);
  // The route that runs the turn's tool calls on this computer.
  std::shared_ptr<LocalToolRoute> localRoute(const base::Context& ctx, AgentTurn& turn,
                                             const std::shared_ptr<AcpLedger>& led, const TurnPolicy& tp);
  // The turn's first input, then every input steered in, until the turn
  // closes its inputs.
  base::Error runInputs(const base::Context& ctx, AcpTurnRun& run, const std::vector<InputSkillDocument>& skills);

 private:
  friend base::Result<std::shared_ptr<BrainHost>> NewBrainHost(const base::Context& ctx,
                                                               std::shared_ptr<BrainAdapter> adapter,
                                                               ACPAgentOptions opts);
  BrainHost() = default;
  // The adapter's environment, from the checked options.
  BrainEnv brainEnv(const std::optional<RunAs>& runAs);
  // What the started adapter offers: its capabilities, the advertised
  // harness and models.
  void adoptCapabilities(BrainCapabilities caps);

  // ---- The steps of OpenTurn (brain_open.cc) ----
  struct TurnOpen;
  // What this host offers: the harness, the permission mode and the
  // signed-in browser profile a turn may ask for.
  base::Result<TurnOpen> checkTurnOffer(const TurnStartParams& params) const;
  // Where the turn works, its model and tools, and its skills' receipt.
  base::Error resolveTurnSetup(const TurnStartParams& params, TurnOpen& t) const;
  // The turn in the session's ledger; a turn that used the signed-in
  // browser before keeps it, and needs it still.
  base::Error beginTurnState(const TurnStartParams& params, TurnOpen& t) const;
  // The conversation the turn continues (the live one, the one asked for or
  // kept at suspension, the last one) or creates, and the plan of its next
  // open.
  void planConversation(AcpSession& rec, const TurnStartParams& params, TurnOpen& t) EXCLUDES(mu_);
  // The core's local session, with the session files mounted when shown.
  base::Error openLocalSession(AcpSession& rec, const std::string& sessionID, const TurnOpen& t) EXCLUDES(mu_);
  // Opens a conversation to resume now; one that is gone is replaced by a
  // new one rebuilt from the platform's history.
  base::Error resumeConversation(const base::Context& ctx, const std::shared_ptr<AcpSession>& rec,
                                 const TurnStartParams& params, TurnOpen& t) EXCLUDES(mu_);
  TurnStartResult openedTurn(const TurnStartParams& params, const TurnOpen& t) const;

  ACPAgentOptions opts_;
  std::shared_ptr<BrainAdapter> adapter_;
  BrainCapabilities caps_;
  std::vector<AgentModel> models_;
  AgentHarnessCapability harness_;
  base::Clock* clock_ = nullptr;

  // Guards the session tables and every session record.
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<AcpSession>> sessions_ GUARDED_BY(mu_);
  std::map<std::string, std::string> suspended_ GUARDED_BY(mu_);
  // The conversation opens; declared last so it is joined first.
  base::TaskGroup opens_;
};

// Checks and completes the options, prepares the state folder, starts the
// adapter and builds the advertised models and harness.
base::Result<std::shared_ptr<BrainHost>> NewBrainHost(const base::Context& ctx, std::shared_ptr<BrainAdapter> adapter,
                                                      ACPAgentOptions opts);

// The reasoning efforts, in order.
const std::vector<std::string>& reasoningEfforts();
// Checks the option models; a copy of them, or none when the list is empty.
base::Result<std::optional<std::vector<AgentModel>>> acpCheckModels(const std::vector<AgentModel>& models);
// The models with their thinking levels narrowed to efforts.
std::optional<std::vector<AgentModel>> acpAgentModels(const std::vector<AgentModel>& models,
                                                      const std::vector<std::string>& efforts);
// Empty when the sorted catalog equals want (sorted); else the refusal text.
std::string acpToolsViolation(const std::vector<std::string>& want, std::vector<std::string> catalog);

// The default base system prompt.
extern const char* const DefaultACPSystemPrompt;

}  // namespace qevexecutor
