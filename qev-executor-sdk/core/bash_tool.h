// The built-in bash tool: one shell command of a session, prepared through
// the launch step, run in its own process group with capped output and a
// time limit, answered with its output and exit status.
//
//   auto tool = qevexecutor::bashTool(*core);   // CoreOptions.BashTool unless one is given
//   // tool.call {"tool":"bash","input":{"command":"make","timeout_ms":60000}}
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/launch.h"

namespace qevexecutor {

// A finished command.
struct ShellExecution {
  int ExitCode = 0;  // -1 when a signal ended it
  std::string Stdout;
  std::string Stderr;
  bool Truncated = false;  // either output was cut
};

// Runs a prepared command with both outputs capped at MaxOutputBytes. A
// non-zero exit is no error; a start or wait failure is "spawn bash: ...";
// a run that failed after the context ended returns the context's error.
// Nothing of the command's group outlives the call.
base::Result<ShellExecution> runShell(const Core& core, const base::Context& ctx, const ToolLaunch& launch);

// The tool result of a finished command: outcome "succeeded" whatever the
// exit code, cut to InlineResultBytes when the output is larger.
ToolOutput bashResult(const Core& core, const ShellExecution& exec);

// The bash tool of the core's dispatch.
base::Result<ToolOutput> bash(const Core& core, const base::Context& ctx, CoreSession& s, const ToolCallParams& call,
                              const ToolInput& input);
CoreToolFunc bashTool(const Core& core);

}  // namespace qevexecutor
