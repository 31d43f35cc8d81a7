#include "qev-executor-sdk/brain/agent_acp_profiles.h"

#include "base/text.h"

namespace qevexecutor {

std::string acpMetaValue(const std::map<std::string, std::string>& meta, const char* key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

base::TimePoint acpMetaExpiry(const std::map<std::string, std::string>& meta, const char* key) {
  auto t = base::ParseRFC3339(acpMetaValue(meta, key));
  return t ? *t : base::TimePoint{};
}

AcpToolTurn acpToolTurnOf(AgentTurn& turn) {
  return AcpToolTurn{
      .SessionID = turn.SessionID(),
      .TurnID = turn.TurnID(),
      .Metadata = turn.Params().Metadata,
      .RefreshTools = turn.ToolsTokenRefresher(),
  };
}

}  // namespace qevexecutor
