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
#include "internal/store/sweep.h"
#include "qev-executor-sdk/core/tools.h"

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
// Whether the device MCP tools are served (local_mcp): a registry and a
// principal hook (device_mcp.cc).
bool deviceMCPServed(const Options& o);
// The answer of a failed device MCP tool: ErrCall as a failed output, any
// other error as a tool error with its text.
base::Result<qevexecutor::ToolOutput> deviceMCPFailure(const base::Error& err);
// The desktop-control watch of a runner whose options serve screen control.
std::shared_ptr<ControlWatch> newControlWatch(const Options& o, base::Clock& clock);

// The service's own environment, "NAME=value" entries in order.
std::vector<std::string> processEnviron();

// SIGTERM or SIGKILL to a whole process group (a group that is gone is
// success), and the drain's test that a row's group has gone.
base::Error signalGroup(pid_t pgid, int sig);
bool groupGone(const store::Process& row);

// ---- The reaper and the full-access watch (reap.cc) ----

inline constexpr base::Duration reapInterval = std::chrono::seconds(2);
// A larger gap between the recorded and the kernel's start time means the
// pid now belongs to another process.
inline constexpr base::Duration startSkew = store::SweepStartSkew;
inline constexpr base::Duration fullAccessCheckEvery = std::chrono::seconds(1);
inline constexpr base::Duration fullAccessKillAfter = std::chrono::seconds(2);

// Whether a pid (above 0) or a process group (the negative group id) is
// alive. A process that exists but may not be signalled (EPERM) is alive; a
// group of zombies only is gone. Other failures are errors.
base::Result<bool> procAlive(pid_t pid);
base::Result<bool> processGroupAlive(pid_t pgid);
// Whether pid now belongs to a process started more than startSkew away
// from startedAt; false when that cannot be told.
bool pidReused(pid_t pid, base::TimePoint startedAt);
base::Result<store::ProcState> procStart(pid_t pid);

}  // namespace ostrel::executor
