// The local tool route: every tool call of a turn that the local agent runs
// on this computer passes it. In a fixed order it checks the turn's browser
// selection, the turn ledger (a recorded call is answered from the ledger and
// never runs twice), the tool policy with the user's recorded approval, the
// launch check of a command, the file-access check and the computer check;
// then it runs the tool in the core session ("acp", session id), records the
// outcome and answers.
//
//   auto route = std::make_shared<qevexecutor::LocalToolRoute>();
//   route->core = core; route->sessionID = sid; route->turnID = turn;
//   route->ledger = ledger; route->policy = policy; route->ctx = turnCtx;
//   RouteResult r = route->Call(ctx, {.ID = "c1", .Name = "bash", .Input = {{"command", "ls"}}});
//   route->completed = true;   // the turn ended normally
//
// Routes are made with make_shared: background supervision keeps its route.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "qev-executor-sdk/brain/turn_sink.h"
#include "qev-executor-sdk/channel/tool_route.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/launch.h"
#include "qev-executor-sdk/core/tools.h"
#include "qev-executor-sdk/core/turn_ledger.h"

namespace qevexecutor {

// Set once the route has run the computer check of a call, so the computer
// tool does not run it again.
struct ComputerCheckedKey {
  bool checked = true;
};
bool computerChecked(const base::Context& ctx);

// A bash call after preparation.
struct BashPlan {
  ToolLaunch launch;
  std::string workspace;
  std::string failure;  // not empty: the call's result
};

// Bash limits.
inline constexpr int64_t bashDefaultTimeoutMS = 120000;
inline constexpr int64_t bashMaxTimeoutMS = 600000;
inline constexpr base::Duration bashForegroundWindow = std::chrono::seconds(55);
inline constexpr base::Duration bashBackgroundLifetime = std::chrono::hours(1);

// The whole part of a JSON number, saturated to the 64-bit range; none for
// anything but a number.
std::optional<int64_t> jsonWhole(const base::json::Value& v);
// The time limit of a bash input: a number above 0 (whole part, at most
// 600000), else 120000.
int64_t bashTimeoutMS(const std::map<std::string, base::json::Value>& input);

// "<c>.out", c the first 8 bytes of SHA-256(session 0 call) in hex.
std::string bashOutputName(std::string_view sessionID, std::string_view callID);

// The match text of a grep reshaped for an output mode: "count" gives
// "path:n" per file, another mode but "content" the paths alone. With
// matches, files are taken from them; without, from the text before the
// first ":".
std::string grepOutput(const std::string& text, const std::string& mode,
                       const std::optional<std::vector<GrepMatch>>& matches = std::nullopt);

using LocalRouteLog = std::function<void(std::string_view level, const std::string& message, const base::Error& err)>;

class LocalToolRoute final : public AcpLocalRoute, public std::enable_shared_from_this<LocalToolRoute> {
 public:
  std::shared_ptr<Core> core;
  std::string sessionID;
  std::string turnID;
  std::shared_ptr<AcpLedger> ledger;
  std::map<std::string, std::string> policy;  // no entry counts as "ask"
  base::Context ctx = base::Context::Background();
  std::atomic<bool> completed{false};  // the turn ended normally
  LocalRouteLog log;
  bool allowExistingProfile = false;

  RouteResult Call(const base::Context& ctx, const RouteCall& call) override;
  ScopeCheck checkBrowserScope(const base::Context& ctx, int scope) override;

  // ---- The route's steps ----
  RouteResult runOnce(const base::Context& ctx, const RouteCall& call);
  std::optional<RouteResult> gate(const RouteCall& call);
  std::optional<RouteResult> checkFileAccess(const base::Context& ctx, const RouteCall& call);
  std::optional<RouteResult> checkComputer(base::Context& ctx, const RouteCall& call);

  // ---- bash ----
  struct Prepared {
    std::optional<RouteResult> refusal;
    BashPlan plan;
  };
  Prepared prepareBash(const base::Context& ctx, const std::string& callID,
                       const std::map<std::string, base::json::Value>& input);
  struct ToolAnswer {
    std::string text;
    bool isError = false;
    std::optional<RouteBackground> background;
    std::vector<ContentBlock> images;
  };
  ToolAnswer runBash(const base::Context& ctx, const std::string& callID,
                     const std::map<std::string, base::json::Value>& input, const BashPlan& plan);
  // Whether path, cleaned, lies directly in this session's output folder.
  std::pair<std::string, bool> ownOutputFile(const std::string& path) const;
  ToolAnswer readOutputFile(const std::string& path, const ToolInput& in);

  // ---- file and computer tools ----
  ToolInput toolInput(const std::string& tool, const std::map<std::string, base::json::Value>& input) const;
  ToolAnswer runTool(const base::Context& ctx, const std::string& callID, const std::string& tool,
                     const std::map<std::string, base::json::Value>& input);
  ToolAnswer runComputer(const base::Context& ctx, const std::string& callID, const std::string& tool,
                         const std::map<std::string, base::json::Value>& input);
  ToolAnswer replaceAll(const base::Context& ctx, const std::string& callID, const ToolInput& in);

  // ---- Before and after a call runs ----
  // Why the call may not run: the computer check, the policy gate, the
  // launch hook, the file access hook; c gains a write's approval.
  std::optional<RouteResult> refusedBeforeRun(base::Context& c, const RouteCall& call, bool computerBackend,
                                              Prepared& prepared);
  ToolAnswer runCall(const base::Context& c, const RouteCall& call, bool computerBackend, const Prepared& prepared);
  // The call recorded as executed in the ledger, and its result.
  RouteResult recordExecuted(const RouteCall& call, ToolAnswer ans);

 private:
  // Ends a command left running in the background when its lifetime is
  // over, or when its turn is cancelled (a turn that ended normally leaves
  // it its lifetime).
  void superviseBackground(const std::shared_ptr<AcpBackgroundProc>& proc);
  void warn(const std::string& message) const;
  RouteResult recordRefusal(const RouteCall& call, const RouteResult& refusal);
  base::Clock& clock() const;
};

}  // namespace qevexecutor
