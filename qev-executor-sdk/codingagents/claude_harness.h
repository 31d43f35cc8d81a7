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

#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/channel/tables.h"

namespace qevexecutor {

struct HarnessEntry {
  HarnessKind Kind;
  // A new adapter whose Executable option is the given path.
  std::function<std::shared_ptr<BrainAdapter>(const std::string& executable)> newAdapter;
};

const HarnessEntry& claudeCodeHarness();

}  // namespace qevexecutor
