// The local brain's start for one build: the brain settings of Options
// turned into the brain host's options, the host made through newACPAgent,
// and what happened reported as a brain::Status and a BrainApplied record.
// Also the pieces the build uses around the brain: its roots, its tool
// policy, the model credential header and the computer-vision hook.
//
//   BrainStart s = startBrain(opts, core, log);   // never fails the build
//   if (s.Host) ... serve it through the turn agent ...
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "internal/brain/brain.h"
#include "internal/executor/options.h"
#include "internal/obs/log.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/core/computer_use.h"

namespace ostrel::executor {

// Appended last to the program's environment.
inline constexpr std::string_view localWriteApprovalEnv = "QEV_KORVI_ACP_LOCAL_WRITE_APPROVAL=1";
// The header under which the model proxy passes the agent session on.
inline constexpr std::string_view UsageSessionHeader = "X-Ostrel-Usage-Session-ID";
// Bounds the model lookup and the program's start together.
inline constexpr base::Duration brainStartTimeout = std::chrono::seconds(30);
// Outputs older than this go at the start of every build.
inline constexpr base::Duration brainOutputMaxAge = std::chrono::hours(24);

// Every start of the local agent goes through this function value; it is
// the agent runtime's NewACPAgent unless a test replaced it (before any
// build runs).
using NewACPAgentFunc = std::function<base::Result<std::shared_ptr<qevexecutor::BrainHost>>(
    const base::Context&, qevexecutor::ACPAgentOptions)>;
extern NewACPAgentFunc newACPAgent;

// What a start gives back: the host (none unless "ready"), the status and the
// applied record (ComputerUse left for the build).
struct BrainStart {
  std::shared_ptr<qevexecutor::BrainHost> Host;
  brain::Status Status;
  BrainApplied Applied;
};
// Starts the local agent for one build; every failure is in the status.
BrainStart startBrain(const Options& o, const std::shared_ptr<qevexecutor::Core>& core, const obs::Logger& log);

// The work root (always, even empty), then each folder that is absolute and
// whose status can be read (links followed), in order.
std::vector<std::string> brainRoots(const std::string& workRoot, const std::vector<std::string>& folders);
// The tools the agent must not use: "bash" without AdmitTool or Prepare;
// "read", "write", "edit", "glob" and "grep" without AdmitFile. Empty when
// nothing is refused.
std::map<std::string, std::string> brainToolPolicy(const Options& o);
// The header hook of the model settings' own address: the settings looked
// up again under the request's context, "Authorization: Bearer <key>" only
// while their address is still baseURL.
std::function<void(const base::Context&, base::http::Headers&)> modelHeader(brain::ModelSource source,
                                                                           std::string baseURL);
// The models offered to the agent: each id once (its first choice), none
// with an empty id; and the applied record's view of them.
std::vector<qevexecutor::AgentModel> agentModels(const brain::Model& m);
std::vector<brain::ModelChoice> brainChoices(const std::vector<qevexecutor::AgentModel>& models);

using ComputerVisionFunc = std::function<base::Result<qevexecutor::ComputerVisionAnswer>(
    const base::Context&, const qevexecutor::ComputerVisionQuery&)>;
// The core's computer-vision hook over the model settings: "images",
// "text_only", or no word when they do not say or cannot be looked up.
ComputerVisionFunc visionHook(brain::ModelSource source);

}  // namespace ostrel::executor
