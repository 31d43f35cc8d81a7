// Helpers of the build's and the pass's steps that other parts of the runner
// share: the brain's output folder and turn limit, its log record, the
// service's environment as the terminal host starts from it, and the
// process-group operations of the drain.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "internal/brain/brain.h"
#include "internal/executor/options.h"
#include "internal/obs/log.h"
#include "internal/store/processes.h"

namespace ostrel::executor {

struct ControlWatch;

// <dataDir>/brain-output; empty when dataDir is empty or not absolute.
std::string brainOutputDir(std::string_view dataDir);
// Removes the outputs of the brain older than a day.
void pruneBrainOutput(const std::string& dir);
// MaxTurns when it is 1 or more, else DefaultMaxTurns.
int maxTurnsOf(const BrainOptions& b);
// One record "brain": event, enabled, state, reason, sandboxed.
void logBrain(const obs::Logger& log, const brain::Status& status);
// Whether the device MCP tools are served (local_mcp).
bool deviceMCPServed(const Options& o);
// The desktop-control watch of a runner whose options serve screen control.
std::shared_ptr<ControlWatch> newControlWatch(const Options& o, base::Clock& clock);

// The service's own environment, "NAME=value" entries in order.
std::vector<std::string> processEnviron();

// SIGTERM or SIGKILL to a whole process group (a group that is gone is
// success), and the drain's test that a row's group has gone.
base::Error signalGroup(pid_t pgid, int sig);
bool groupGone(const store::Process& row);

}  // namespace ostrel::executor
