// The executor's entry into the agent runtime: NewACPAgent picks the brain
// adapter by profile and builds the brain host around it. Beside it, the
// turn tool routes that are not the local one: the platform's web tools on
// its tool gateway, and the tools of a turn that run on another computer.
//
//   auto host = TRY(qevexecutor::NewACPAgent(ctx, {.Command = {"/opt/agent"}, .StateDir = dir, .Core = core}));
//   auto route = qevexecutor::platformToolsRoute(*host, qevexecutor::acpToolTurnOf(turn), approvals);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/channel/tool_route.h"

namespace qevexecutor {

struct ClaudeCLIOptions {
  std::string Executable;  // the Claude Code program; empty when built by NewACPAgent
};

// The coding-agent adapters come with their own module, which fills these
// slots at start; an empty slot makes its profile unavailable.
struct CodingAgentFactories {
  std::function<std::shared_ptr<BrainAdapter>()> CodexAppServer;
  std::function<std::shared_ptr<BrainAdapter>(const ClaudeCLIOptions&)> ClaudeCLI;
};
void SetCodingAgentFactories(CodingAgentFactories f);

// Builds the adapter of opts.Profile ("" or "korvi": the local agent
// program; "codex"; "claude-code") and the brain host, which starts it.
base::Result<std::shared_ptr<BrainHost>> NewACPAgent(const base::Context& ctx, ACPAgentOptions opts);

// A turn metadata value, empty when missing.
std::string acpMetaValue(const std::map<std::string, std::string>& meta, const char* key);
// A turn metadata time (RFC 3339); the zero time when missing or unreadable.
base::TimePoint acpMetaExpiry(const std::map<std::string, std::string>& meta, const char* key);

// The tool-route view of an accepted turn.
AcpToolTurn acpToolTurnOf(AgentTurn& turn);

// The route of a turn's platform web tools: the platform tool route to the
// gateway named by the turn metadata, or a refusing route when that is
// missing or unusable.
std::shared_ptr<ToolRoute> platformToolsRoute(const BrainHost& host, const AcpToolTurn& turn,
                                              AcpApprovalLookup approvalFor);

// The sentence that tells the model its tools run on another computer.
std::string handsDescription(const EnvironmentInfo& info);

}  // namespace qevexecutor
