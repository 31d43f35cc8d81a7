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

BrainCapabilities codingAgentCapabilities(std::string id, std::string version, std::string protocol,
                                          std::string agent, std::vector<AgentModel> models) {
  BrainCapabilities c;
  c.Harness = AgentHarnessCapability{
      .ID = std::move(id),
      .Version = version,
      .Protocol = std::move(protocol),
      .AgentName = std::move(agent),
      .AgentVersion = version,
      .Streaming = "token",
      .SessionResume = true,
      .SessionLoad = false,
      .ImageInputs = false,
      .PermissionRelay = "full",
      .StructuredErrors = true,
  };
  c.ModelCredentials = "owner";
  c.ModelChoice = true;
  c.Models = std::move(models);
  c.ImageInputs = c.HostTools = c.CustomTools = c.InputSkills = c.Steering = c.HistoryRebuild = true;
  return c;
}

}  // namespace qevexecutor
