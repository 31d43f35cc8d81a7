// The harness catalogue entry of Claude Code: the start-up tables' record
// (its releases come from the same pins) with the one thing the channel
// cannot hold, the maker of an adapter for a given claude executable. Built
// once, on first use, and kept; nothing in this program reads it.
//
//   const auto& h = qevexecutor::claudeCodeHarness();
//   auto adapter = h.newAdapter("/opt/claude/bin/claude");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/channel/tables.h"

namespace qevexecutor {

struct HarnessEntry {
  HarnessKind Kind;
  // A new adapter whose Executable option is the given path.
  std::function<std::shared_ptr<BrainAdapter>(const std::string& executable)> newAdapter;
};

const HarnessEntry& claudeCodeHarness();

// What a pinned coding-agent program offers through its adapter: token
// streaming, resumable sessions, full permission relay and the owner's own
// model credential, with every host-side feature on. `id` and `version`
// name the harness as the catalogue does; the program's own name and
// release are `agent` and the same version.
BrainCapabilities codingAgentCapabilities(std::string id, std::string version, std::string protocol,
                                          std::string agent, std::vector<AgentModel> models);

}  // namespace qevexecutor
