// The turn sink: the receiver of one local agent turn's output. It turns the
// agent's messages, deltas, tool announcements and results into session
// events, keeps the turn ledger in step so the turn survives a restart,
// answers permission questions (policy, a recorded decision, the computer
// rules of this computer, or the person through the cloud) and hands tool
// calls to the right route (the turn's tool route, the platform route, or
// the custom tool path that asks the cloud).
//
//   auto sink = std::make_shared<AcpTurn>();
//   sink->turn = &turn; sink->ctx = ctx; sink->ledger = ledger; ...
//   sink->setInput(inputID);
//   TRY(session->Prompt(ctx, *sink, input));
//
// `mu_` guards only the sink's maps; it is never held while the ledger is
// called, an event is queued, a check or route runs or the person is asked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/channel/tool_route.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/turn_ledger.h"

namespace qevexecutor {

using AcpInput = std::map<std::string, base::json::Value>;

// How far a call may reach into a browser.
inline constexpr int browserScopeNone = 0;
inline constexpr int browserScopeExistingProfile = 1;  // asks for the signed-in profile
inline constexpr int browserScopeTab = 2;              // works on an approved tab
inline constexpr int browserScopeFallback = 3;         // reaches past the tab
int localBrowserScope(const std::string& tool, const AcpInput& input);

// The local tool route as the sink sees it.
class AcpLocalRoute : public ToolRoute {
 public:
  struct ScopeCheck {
    base::Context ctx;
    std::optional<RouteResult> refusal;
  };
  // Passes the context on (marked when the call may use the signed-in
  // profile) or refuses the call.
  virtual ScopeCheck checkBrowserScope(const base::Context& ctx, int scope) = 0;
};

// One computer-use call, for the sink's caches.
struct ComputerRouteInput {
  std::string callID;
  std::string toolName;
  std::string inputHash;
  bool existingBrowser = false;
  auto operator<=>(const ComputerRouteInput&) const = default;
};

// Context values read by the computer tools and the local route.
struct ComputerModelKey {
  std::string model;
};
struct LocalExistingBrowserKey {
  std::string sessionID;
};
// The computer check the sink made for a call.
struct ComputerCheckValue {
  ComputerRouteInput key;
  std::optional<RouteResult> refusal;
};

ComputerRouteInput computerRouteKey(const base::Context& ctx, const std::string& callID, const std::string& tool,
                                    const AcpInput& input);
// The check attached to the context for this key: none when no check was
// attached; else the refusal or none.
std::optional<std::optional<RouteResult>> attachedComputerCheck(const base::Context& ctx,
                                                                const ComputerRouteInput& key);

// "evt_" + session + "_ask_" + 16 hex digits of SHA-256(session 0 turn 0 call).
std::string customToolUseID(const std::string& sessionID, const std::string& turnID, const std::string& callID);

// The input as the cloud may see it: an existing-profile request shows only
// {"browser": {"method": "prepare"}} of its browser fields.
base::json::Value platformBrowserInput(const std::string& tool, const AcpInput& input);

class AcpTurn final : public BrainSink {
 public:
  // ---- Filled when the turn starts ----
  BrainLogFunc log;  // the host's log; may be empty
  std::function<void(const ACPInteractionEvent&)> onInteraction;
  std::shared_ptr<Core> core;
  AgentTurn* turn = nullptr;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<AcpLedger> ledger;
  std::string turnID;
  std::shared_ptr<ToolRoute> toolRoute;
  std::shared_ptr<AcpLocalRoute> local;  // none for a remote turn
  std::set<std::string> platform;
  std::shared_ptr<ToolRoute> platformRoute;
  std::map<std::string, std::string> policy;
  std::set<std::string> hostAsk;
  std::set<std::string> custom;
  std::string effort, model;

  // The input now being run.
  void setInput(const std::string& inputID);

  // ---- BrainSink ----
  RouteResult Call(const base::Context& ctx, const BrainCall& call) override;
  void Delta(const std::string& kind, const std::string& messageID, const std::string& text) override;
  void Message(const std::string& kind, const std::string& messageID, const std::string& text) override;
  BrainDecision Permission(const base::Context& ctx, const BrainCall& call) override;
  void ToolResult(const std::string& callID, const std::vector<ContentBlock>& blocks, bool isError) override;
  void ToolUse(const BrainCall& call, const std::string& permission) override;

  // ---- The sink's own steps ----
  void begin();
  std::string eventID(const std::string& kind, const std::string& messageID);
  // Records and announces a call once; the tool use id, or "" when the call
  // is finished for the cloud or could not be recorded for this turn.
  std::string toolUse(const std::string& callID, const std::string& name, const AcpInput& input,
                      const std::string& permission);
  void emitToolUse(const std::string& callID, const std::string& toolUseID, const std::string& name,
                   const AcpInput& input, const std::string& permission);
  AcpLocalRoute::ScopeCheck checkBrowserRoute(const base::Context& ctx, const BrainCall& call);
  std::string policyOf(const std::string& name) const;

  // ---- Turn tools ----
  bool hostAllows(const base::Context& ctx, const std::string& callID, const std::string& tool, const AcpInput& input);
  std::optional<RouteResult> checkComputer(const base::Context& ctx, const BrainCall& call);
  struct CustomAnswer {
    std::string text;
    bool isError = false;
    bool answered = false;
  };
  CustomAnswer customTool(const base::Context& ctx, const std::string& callID, const std::string& tool,
                          const AcpInput& input);
  RouteResult askUser(const base::Context& ctx, const std::string& callID, const AcpInput& input);

  // ---- Recovery after a restart (turn_recover.cc) ----
  // Settles every call of the turn whose result the cloud never
  // acknowledged, without running a started call again; the account of what
  // was settled, for the agent.
  base::Result<std::string> recover(const base::Context& ctx);

 private:
  std::string sessionID() const;
  void logf(std::string_view level, const std::string& message, const base::Error& err) const;
  void report(ACPInteractionEvent e) const;
  bool isCustomOrQuestion(const std::string& name) const {
    return custom.contains(name) || name == "ask_user_question";
  }

  base::Mutex mu_;
  std::string input_ GUARDED_BY(mu_);
  std::map<std::string, std::string> messages_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> index_ GUARDED_BY(mu_);
  std::map<std::string, std::string> tools_ GUARDED_BY(mu_);
  std::map<std::string, std::string> questions_ GUARDED_BY(mu_);
  std::map<ComputerRouteInput, bool> hostAllowed_ GUARDED_BY(mu_);
  std::map<ComputerRouteInput, std::optional<RouteResult>> computerChecks_ GUARDED_BY(mu_);
};

}  // namespace qevexecutor
