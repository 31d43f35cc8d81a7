// The operating-system side of the sweep (sweep.h): the process-group
// functions the service hands to it, and what /proc says about a pid.
#pragma once

#include <sys/types.h>

#include "base/error.h"
#include "internal/store/processes.h"
#include "internal/store/sweep.h"

namespace ostrel::store {

// Sends sig to the whole group; a group that no longer exists is success. A
// group id of 0 or less does nothing and succeeds.
base::Error SignalGroup(pid_t pgid, int sig);

// True when the row's group id is 0 or less or no process of the group is
// left running. A group that answers only with zombies counts as gone: they
// run nothing, and an orphan's zombie lingers for as long as whoever
// inherited it does not reap it. False while a member runs, or when the
// answer is not certain.
bool ProcessGroupGone(const Process& row);

// Whether pid exists and when it started, from /proc. A process that
// vanishes while it is read does not exist.
base::Result<ProcState> ReadProcState(pid_t pid);

}  // namespace ostrel::store
