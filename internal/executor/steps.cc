// The steps of the build and of the pass that the launch, the pid socket,
// the reaper, the session gate, the local brain, the platform tools and the
// desktop watches fill. Until a step is filled, one that would admit work
// (a command, a file tool, a terminal) refuses, so nothing runs unchecked,
// and the others leave their feature off.
#include <unistd.h>

#include "base/rpc_codes.h"
#include "internal/executor/runner.h"
#include "internal/executor/steps.h"
#include "internal/store/sweep_os.h"

extern char** environ;

namespace ostrel::executor {

std::string brainOutputDir(std::string_view dataDir) {
  if (dataDir.empty() || dataDir.front() != '/') return "";
  return std::string(dataDir) + "/brain-output";
}

int maxTurnsOf(const BrainOptions& b) { return b.MaxTurns >= 1 ? b.MaxTurns : DefaultMaxTurns; }

void logBrain(const obs::Logger& log, const brain::Status& s) {
  log.Info("brain", {{"event", "brain"},
                     {"enabled", s.Enabled},
                     {"state", s.State},
                     {"reason", s.Reason},
                     {"sandboxed", s.Sandboxed}});
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace ostrel::executor
