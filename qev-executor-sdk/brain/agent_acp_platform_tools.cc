// The platform's web tools of a turn: which entries of the turn
// configuration may join the tool list, and the route they run through.
#include <set>

#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/brain/agent_acp_profiles.h"
#include "qev-executor-sdk/channel/platform_route.h"
#include "qev-executor-sdk/channel/tables.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/tools.h"

namespace qevexecutor {

base::Result<std::vector<BrainTool>> BrainHost::withPlatformTools(std::vector<BrainTool> tools,
                                                                  const std::vector<PlatformTool>& platform,
                                                                  bool remote) const {
  std::set<std::string> taken(coreTools().begin(), coreTools().end());
  for (const auto& t : tools) taken.insert(t.Name);
  for (const auto& p : platform) {
    const base::json::Value& schema = p.InputSchema;
    bool objectSchema = false;
    if (schema.is_object()) {
      auto it = schema.find("type");
      objectSchema = it != schema.end() && it->is_string() && it->get<std::string>() == "object";
    }
    bool ok = !remote && (p.Name == "web_search" || p.Name == "web_fetch") && !p.Description.empty() &&
              objectSchema && (p.Permission == "allow" || p.Permission == "ask") && !taken.contains(p.Name);
    if (!ok) {
      return std::unexpected(NewRPCError(
          base::rpc::InvalidParams, "invalid params: platform_tools entry " + p.Name +
                      " is not web_search or web_fetch with a description, an object input_schema and permission "
                      "allow or ask, once, for a brain whose tools run here"));
    }
    taken.insert(p.Name);
    tools.push_back(BrainTool{
        .Name = p.Name,
        .Description = p.Description,
        .Parameters = p.InputSchema,
        .ReadOnly = true,
        .Kind = p.Name == "web_fetch" ? "fetch" : "search",
        .Permission = p.Permission,
        .Custom = false,
        .Platform = true,
    });
  }
  return tools;
}

std::shared_ptr<ToolRoute> platformToolsRoute(const BrainHost& host, const AcpToolTurn& turn,
                                              AcpApprovalLookup approvalFor) {
  std::string url = acpMetaValue(turn.Metadata, "platform_tools_mcp_url");
  std::string token = acpMetaValue(turn.Metadata, "platform_tools_mcp_token");
  if (url.empty() || token.empty()) {
    return std::make_shared<RefusingRoute>(
        "turn.start metadata platform_tools_mcp_url and platform_tools_mcp_token are missing; the platform tools do "
        "not run on this machine");
  }
  const BrainHost* h = &host;
  auto route = NewPlatformToolRoute({
      .Endpoint = url,
      .Token = token,
      .ExpiresAt = acpMetaExpiry(turn.Metadata, "platform_tools_mcp_token_expires_at"),
      .Refresh = turn.RefreshTools,
      .OnLog = [h](std::string_view level, std::string_view message,
                   const base::Error& err) { h->log(level, std::string(message), err); },
      .TurnID = turn.TurnID,
      .SessionID = turn.SessionID,
      .ApprovalFor = std::move(approvalFor),
  });
  if (!route) {
    return std::make_shared<RefusingRoute>("turn.start metadata platform_tools_mcp_url is not usable: " +
                                           route.error().message());
  }
  return *route;
}

}  // namespace qevexecutor
