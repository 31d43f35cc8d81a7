// The executor's entry into the agent runtime: NewACPAgent picks the brain
// adapter by profile (the local agent program, or a coding agent) and builds
// the brain host around it. It sits above the adapters so that every one is
// linked in by use, not by registration.
//
//   auto host = TRY(qevexecutor::NewACPAgent(ctx, {.Profile = "claude-code", .Command = {"/opt/claude"},
//                                                  .StateDir = dir, .Core = core}));
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "qev-executor-sdk/brain/brain_host.h"

namespace qevexecutor {

// Replacements of the coding-agent adapters (a seam for tests). An empty
// slot builds the adapter itself (Claude Code, Codex).
struct CodingAgentFactories {
  std::function<std::shared_ptr<BrainAdapter>()> CodexAppServer;
  std::function<std::shared_ptr<BrainAdapter>(const ClaudeCLIOptions&)> ClaudeCLI;
};
void SetCodingAgentFactories(CodingAgentFactories f);

// Builds the adapter of opts.Profile ("" or "korvi": the local agent
// program; "codex", with opts.Codex; "claude-code", with opts.ClaudeCLI) and the brain host,
// which starts it.
base::Result<std::shared_ptr<BrainHost>> NewACPAgent(const base::Context& ctx, ACPAgentOptions opts);

}  // namespace qevexecutor
