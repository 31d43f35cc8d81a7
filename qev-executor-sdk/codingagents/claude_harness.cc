#include "qev-executor-sdk/codingagents/claude_harness.h"

#include <algorithm>

#include "qev-executor-sdk/codingagents/claude_cli.h"

namespace qevexecutor {

const HarnessEntry& claudeCodeHarness() {
  static const HarnessEntry entry = [] {
    const auto& kinds = StartupTables().Harnesses;
    auto it = std::find_if(kinds.begin(), kinds.end(), [](const HarnessKind& k) { return k.ID == "claude-code"; });
    HarnessEntry e;
    if (it != kinds.end()) e.Kind = *it;
    e.newAdapter = [](const std::string& executable) -> std::shared_ptr<BrainAdapter> {
      return std::make_shared<ClaudeCLIAdapter>(ClaudeCLIOptions{.Executable = executable});
    };
    return e;
  }();
  return entry;
}

}  // namespace qevexecutor
