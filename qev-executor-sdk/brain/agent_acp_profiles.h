// The turn tool routes that are not the local one: the platform's web tools
// on its tool gateway, and the tools of a turn that run on another computer.
// (NewACPAgent, which picks the adapter by profile, sits above the
// coding-agent adapters: qev-executor-sdk/codingagents/profiles.h.)
//
//   auto route = qevexecutor::platformToolsRoute(*host, qevexecutor::acpToolTurnOf(turn), approvals);
#pragma once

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
