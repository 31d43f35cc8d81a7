#include "qev-executor-sdk/codingagents/profiles.h"

#include <mutex>

#include "base/mutex.h"
#include "base/text.h"
#include "qev-executor-sdk/brain/brain_korvi.h"
#include "qev-executor-sdk/codingagents/claude_cli.h"
#include "qev-executor-sdk/codingagents/codex_app.h"

namespace qevexecutor {

namespace {

base::Mutex factoriesMu;
CodingAgentFactories installedFactories GUARDED_BY(factoriesMu);

base::Error notBuiltIn(const std::string& profile) {
  return base::Errorf("qevexecutor: ACPAgentOptions.Profile {} is not built into this program", base::Quote(profile));
}

}  // namespace

void SetCodingAgentFactories(CodingAgentFactories f) {
  std::lock_guard lk(factoriesMu);
  installedFactories = std::move(f);
}

base::Result<std::shared_ptr<BrainHost>> NewACPAgent(const base::Context& ctx, ACPAgentOptions opts) {
  CodingAgentFactories f;
  {
    std::lock_guard lk(factoriesMu);
    f = installedFactories;
  }
  std::shared_ptr<BrainAdapter> adapter;
  const std::string& profile = opts.Profile;
  if (profile.empty() || profile == "korvi") {
    adapter = std::make_shared<KorviAdapter>();
  } else if (profile == "codex") {
    adapter = f.CodexAppServer ? f.CodexAppServer() : std::make_shared<CodexAdapter>(opts.Codex);
  } else if (profile == "claude-code") {
    adapter = f.ClaudeCLI ? f.ClaudeCLI(opts.ClaudeCLI) : std::make_shared<ClaudeCLIAdapter>(opts.ClaudeCLI);
  } else {
    return std::unexpected(base::Errorf("qevexecutor: unknown ACPAgentOptions.Profile {}", base::Quote(profile)));
  }
  if (!adapter) return std::unexpected(notBuiltIn(profile));
  return NewBrainHost(ctx, std::move(adapter), std::move(opts));
}

}  // namespace qevexecutor
