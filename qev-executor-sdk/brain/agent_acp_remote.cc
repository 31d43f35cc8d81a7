// The route of a turn whose tools run on another computer, and the
// sentence that tells the model so.
#include "base/text.h"
#include "qev-executor-sdk/brain/agent_acp_profiles.h"
#include "qev-executor-sdk/channel/platform_route.h"

namespace qevexecutor {

base::Result<AcpRouteBuilder> BrainHost::remoteToolRoute(const AcpToolTurn& turn) const {
  std::string url = acpMetaValue(turn.Metadata, "tools_mcp_url");
  std::string token = acpMetaValue(turn.Metadata, "tools_mcp_token");
  if (url.empty() && token.empty()) return AcpRouteBuilder{};
  if (url.empty() || token.empty()) {
    return std::unexpected(base::New(
        "turn.start metadata tools_mcp_url and tools_mcp_token must come together; the turn's tools are not run on "
        "this machine"));
  }
  const BrainHost* h = this;
  PlatformToolRouteOptions opts{
      .Endpoint = url,
      .Token = token,
      .ExpiresAt = acpMetaExpiry(turn.Metadata, "tools_mcp_token_expires_at"),
      .Refresh = turn.RefreshTools,
      .OnLog = [h](std::string_view level, std::string_view message,
                   const base::Error& err) { h->log(level, std::string(message), err); },
      .TurnID = turn.TurnID,
      .SessionID = turn.SessionID,
  };
  // The address is not checked here; a route whose address may not carry
  // the token refuses every call without sending it.
  return AcpRouteBuilder([opts](AcpApprovalLookup approvalFor) -> std::shared_ptr<ToolRoute> {
    PlatformToolRouteOptions o = opts;
    o.ApprovalFor = std::move(approvalFor);
    return newPlatformToolRoute(std::move(o));
  });
}

std::string handsDescription(const EnvironmentInfo& info) {
  std::vector<std::string> facts;
  if (!info.OS.empty()) facts.push_back("os " + info.OS);
  if (!info.Arch.empty()) facts.push_back("arch " + info.Arch);
  if (!info.Shell.empty()) facts.push_back("shell " + info.Shell);
  std::string text = "Your tools run on another computer, not on the one this agent process runs on";
  if (!facts.empty()) {
    text += " (";
    for (size_t i = 0; i < facts.size(); ++i) text += (i ? ", " : "") + facts[i];
    text += ")";
  }
  text += ".";
  if (!info.SessionFilesRoot.empty()) text += " The session's files are mounted at " + info.SessionFilesRoot + " there.";
  return text;
}

}  // namespace qevexecutor
