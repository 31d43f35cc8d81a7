#include "qev-executor-sdk/brain/agent_acp_profiles.h"

#include <mutex>

#include "base/mutex.h"
#include "base/text.h"
#include "qev-executor-sdk/brain/brain_korvi.h"

namespace qevexecutor {

namespace {

base::Mutex factoriesMu;
CodingAgentFactories& factories() {
  static CodingAgentFactories f;
  return f;
}

base::Error notBuiltIn(const std::string& profile) {
  return base::Errorf("qevexecutor: ACPAgentOptions.Profile {} is not built into this program", base::Quote(profile));
}

}  // namespace

std::string acpMetaValue(const std::map<std::string, std::string>& meta, const char* key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

base::TimePoint acpMetaExpiry(const std::map<std::string, std::string>& meta, const char* key) {
  auto t = base::ParseRFC3339(acpMetaValue(meta, key));
  return t ? *t : base::TimePoint{};
}

void SetCodingAgentFactories(CodingAgentFactories f) {
  std::lock_guard lk(factoriesMu);
  factories() = std::move(f);
}

base::Result<std::shared_ptr<BrainHost>> NewACPAgent(const base::Context& ctx, ACPAgentOptions opts) {
  CodingAgentFactories f;
  {
    std::lock_guard lk(factoriesMu);
    f = factories();
  }
  std::shared_ptr<BrainAdapter> adapter;
  const std::string& profile = opts.Profile;
  if (profile.empty() || profile == "korvi") {
    adapter = std::make_shared<KorviAdapter>();
  } else if (profile == "codex") {
    if (!f.CodexAppServer) return std::unexpected(notBuiltIn(profile));
    adapter = f.CodexAppServer();
  } else if (profile == "claude-code") {
    if (!f.ClaudeCLI) return std::unexpected(notBuiltIn(profile));
    adapter = f.ClaudeCLI(ClaudeCLIOptions{});
  } else {
    return std::unexpected(base::Errorf("qevexecutor: unknown ACPAgentOptions.Profile {}", base::Quote(profile)));
  }
  if (!adapter) return std::unexpected(notBuiltIn(profile));
  return NewBrainHost(ctx, std::move(adapter), std::move(opts));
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
