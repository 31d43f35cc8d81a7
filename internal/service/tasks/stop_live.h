// Stopping the task processes the state database records as live: SIGTERM
// to each recorded process group, a grace period, SIGKILL to what is left,
// a confirmation wait, and the rows of the groups that are gone ended.
//
//   auto [sessions, err] = service::stopLive(ctx, db.get(), {.SessionID = ""});   // every session
//
// A row whose pid now names another process that leads the row's group id
// (a run that crashed long ago, the pid since given out again) is ended
// without a signal: that group is no longer the row's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/obs/log.h"
#include "internal/store/db.h"
#include "internal/store/sweep.h"

namespace ostrel::service {

inline const base::Error ErrTasksNotStopped = base::New("tasks: some processes did not stop");
inline const base::Error ErrTasksStore = base::New("tasks: store is unavailable");

struct StopLiveOptions {
  // Signals a whole group; empty: store::SignalGroup.
  store::SignalFunc Signal;
  // Whether a row's group still runs; empty: the group has a running member.
  std::function<bool(const store::Process&)> Alive;
  base::Duration Grace{0};        // 0: 5 s
  base::Duration ConfirmWait{0};  // 0: 3 s
  const obs::Logger* Log = nullptr;
  std::string SessionID;  // empty: every session
  // What the system says about a pid; empty: /proc.
  std::function<base::Result<store::ProcState>(pid_t)> ProcInfo;
  base::Duration Poll = std::chrono::milliseconds(50);
  base::Clock* Clock = nullptr;  // nullptr: the real clock
};

// The sessions whose processes were stopped (each once, in row order) and
// ErrTasksStore or ErrTasksNotStopped; rows that never got a process group
// are left as they are.
std::pair<std::vector<std::string>, base::Error> stopLive(const base::Context& ctx, store::DB* db,
                                                          const StopLiveOptions& o = {});

}  // namespace ostrel::service
