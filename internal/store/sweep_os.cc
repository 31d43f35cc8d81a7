#include "internal/store/sweep_os.h"

#include "base/process.h"
#include "base/procinfo.h"

namespace ostrel::store {

base::Error SignalGroup(pid_t pgid, int sig) {
  if (pgid <= 0) return {};
  return base::SignalGroup(pgid, sig);
}

bool ProcessGroupGone(const Process& row) {
  if (row.PGID <= 0) return true;
  auto gone = base::GroupGone(row.PGID);
  // A group whose state cannot be read is not confirmed gone.
  return gone && *gone;
}

base::Result<ProcState> ReadProcState(pid_t pid) {
  if (pid <= 0) return ProcState{};
  auto started = base::ProcessStartTime(pid);
  if (!started) {
    if (base::IsNoProcess(started.error())) return ProcState{};
    return started.error();
  }
  return ProcState{.Exists = true, .Started = *started, .HasStart = true};
}

}  // namespace ostrel::store
