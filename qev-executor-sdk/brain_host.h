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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/agent.h"
#include "qev-executor-sdk/messages.h"
#include "qev-executor-sdk/options.h"
#include "qev-executor-sdk/run_as.h"
#include "qev-executor-sdk/tool_route.h"

namespace qevexecutor {

class Core;
class acpLedger;

inline const base::Error ErrConversationLost = base::New("the local conversation is gone");
inline const base::Error ErrNotSteered = base::New("the brain does not take this input in the running prompt");

// The host's log function: level (LogDebug … LogError), message, error.
using BrainLogFunc = std::function<void(std::string_view level, const std::string& message, const base::Error& err)>;

// The model service used when a turn brings no platform model credential.
struct ACPModelUpstream {
  std::string BaseURL;
  std::string Model;
  // Decorates every outgoing model request (credentials, say); may be empty.
  std::function<void(base::http::Headers&)> Header;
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

struct ACPAgentOptions {
  std::string Profile;               // which adapter is built; the host does not read it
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

struct acpRoute;

struct BrainInput {
  std::string InputID;
  std::string Text;
  std::vector<BrainImage> Images;
  std::map<std::string, std::string> ToolPolicy;
  std::string Effort;
  std::shared_ptr<acpRoute> Model;  // the turn's model route, or none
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
class acpPlatformModel {
 public:
  // Refreshes the turn's credential (model_token.refresh).
  using RefreshFunc = std::function<base::Result<ModelTokenRefreshResult>(const base::Context&)>;

  acpPlatformModel(const BrainHost* host, std::string sessionID, std::string turnID, RefreshFunc refresh,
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
  int failures_ GUARDED_BY(mu_) = 0;
  base::TimePoint retryAt_ GUARDED_BY(mu_);
};

// A turn's model route: the platform credential, or the upstream service.
struct acpRoute {
  std::shared_ptr<acpPlatformModel> platform;
  std::string baseURL;
  std::string model;
  std::function<void(base::http::Headers&)> header;
  std::string sessionHeader;
};

// The turn a route is chosen for.
struct acpRouteTurn {
  std::string SessionID;
  std::string TurnID;
  std::map<std::string, std::string> Metadata;
  acpPlatformModel::RefreshFunc Refresh;
};

// The turn a tool route is built for.
struct acpToolTurn {
  std::string SessionID;
  std::string TurnID;
  std::map<std::string, std::string> Metadata;
  // Asks the platform for a new tools credential for this session and turn.
  std::function<base::Result<ToolsTokenRefreshResult>(const base::Context&)> RefreshTools;
};
// The interaction id of the approval that covers a call, or "".
using acpApprovalLookup = std::function<std::string(std::string_view callID)>;
// Builds a turn's tool route once its approval lookup is known.
using acpRouteBuilder = std::function<std::shared_ptr<ToolRoute>(acpApprovalLookup)>;

// ---- The host ----

class BrainHost {
 public:
  ~BrainHost();
  BrainHost(const BrainHost&) = delete;
  BrainHost& operator=(const BrainHost&) = delete;

  AgentCapability Capability() const;
  // The adapter's Close, then every background command of local sessions
  // is ended; returns the adapter's error.
  base::Error Close();
  int64_t MaxResidentSessions() const { return opts_.MaxResidentSessions; }

  // ---- Within the SDK ----
  const ACPAgentOptions& options() const { return opts_; }
  BrainAdapter& adapter() const { return *adapter_; }
  const BrainCapabilities& capabilities() const { return caps_; }
  const std::vector<AgentModel>& models() const { return models_; }
  const AgentHarnessCapability& harness() const { return harness_; }
  base::Clock& clock() const { return *clock_; }
  void log(std::string_view level, const std::string& message, const base::Error& err = {}) const;
  // The turn's model route; model is the turn's model.
  acpRoute route(const acpRouteTurn& turn, const std::string& model) const;
  // The tools with the turn's platform web tools appended; an RPCError
  // -32602 for an entry that does not qualify (agent_acp_platform_tools.cc).
  base::Result<std::vector<BrainTool>> withPlatformTools(std::vector<BrainTool> tools,
                                                         const std::vector<PlatformTool>& platform, bool remote) const;
  // The builder of the route of a turn whose tools run on another computer;
  // an empty function when they run here (agent_acp_remote.cc).
  base::Result<acpRouteBuilder> remoteToolRoute(const acpToolTurn& turn) const;
  // The turn's tool list: the question tool, host tools, this computer's
  // computer tools, custom tools, platform tools; an RPCError for a bad
  // entry (turn_tools.cc).
  base::Result<std::vector<BrainTool>> turnTools(bool remote, const AgentTurnConfig& config) const;
  // Local turns may use the person's signed-in browser profile.
  bool localBrowserProfileAvailable() const;
  // The session's turn ledger from the core's cache (turn_sink.cc).
  base::Result<std::shared_ptr<acpLedger>> ledger(const std::string& sessionID) const;

 private:
  friend base::Result<std::shared_ptr<BrainHost>> NewBrainHost(const base::Context& ctx,
                                                               std::shared_ptr<BrainAdapter> adapter,
                                                               ACPAgentOptions opts);
  BrainHost() = default;

  ACPAgentOptions opts_;
  std::shared_ptr<BrainAdapter> adapter_;
  BrainCapabilities caps_;
  std::vector<AgentModel> models_;
  AgentHarnessCapability harness_;
  base::Clock* clock_ = nullptr;

  // Guards the session tables (filled by the turn operations).
  mutable base::Mutex mu_;
  std::map<std::string, std::string> suspended_ GUARDED_BY(mu_);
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
