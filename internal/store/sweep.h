// The sweep of leftover process groups. Every command runs in its own
// process group and has a row in processes; after an unclean stop the live
// rows remain and their groups may still run. Before the service accepts new
// work it stops the groups that are still its own, leaves alone a process
// whose pid the system gave to someone else, and deletes each row once its
// group is confirmed gone. The same sweep, limited to one agent session,
// cleans up a single session.
//
//   auto [res, err] = store::SweepVerified(ctx, db, store::SignalGroup, store::ProcessGroupGone);
//
// The first failure ends a sweep: later rows stay for the next one, and what
// was done before stays done. No database lock is held while it waits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/store/db.h"
#include "internal/store/processes.h"

namespace ostrel::store {

struct SweepResult {
  int64_t Deleted = 0;   // rows deleted
  int64_t Signaled = 0;  // process groups sent SIGTERM
};

// What the system reports about one pid.
struct ProcState {
  bool Exists = false;
  base::TimePoint Started;  // valid when HasStart
  bool HasStart = false;
};

// Sends sig to every process of the group; a group that no longer exists
// counts as success.
using SignalFunc = std::function<base::Error(pid_t pgid, int sig)>;
// True only when no process of the row's group remains (a group id of 0 or
// less counts as gone).
using ConfirmedGoneFunc = std::function<bool(const Process& row)>;

// A row that never got a pid is dropped once older than this.
inline constexpr base::Duration SweepStartingTTL = std::chrono::seconds(5);
// A larger difference between the recorded and the actual start time means
// the pid was given to another process.
inline constexpr base::Duration SweepStartSkew = std::chrono::seconds(2);

// Whether the row's group is gone for certain because its pid now names
// another process (its start time differs from the recorded one by more
// than SweepStartSkew) and the row's group id is that pid: the system never
// gives out a pid that still names a process group, so whatever now answers
// to that group id is not the row's. Anything that stops recorded groups
// asks this before it signals one.
bool GroupReplaced(const Process& row, const ProcState& now);

struct SweepOptions {
  // Each wait for a group to vanish, after SIGTERM and after SIGKILL.
  base::Duration TermWait = std::chrono::seconds(5);
  // How often a wait asks whether the group is gone.
  base::Duration Poll = std::chrono::milliseconds(50);
  // What the system says about a pid; empty reads /proc (ReadProcState).
  std::function<base::Result<ProcState>(pid_t)> ProcInfo;
};

// Sweeps every live row. confirmedGone is required ("store: invalid"
// without it). Writes no log line of its own; the row reads and deletes
// write theirs. On failure the counts so far come with the error.
std::pair<SweepResult, base::Error> SweepVerified(const base::Context& ctx, DB* db, const SignalFunc& signal,
                                                  const ConfirmedGoneFunc& confirmedGone,
                                                  const SweepOptions& opts = {});

// Sweeps the live rows of one agent session; writes the log line
// "sweep_session" with the rows deleted.
std::pair<SweepResult, base::Error> SweepSession(const base::Context& ctx, DB* db, std::string_view agentSessionID,
                                                 const SignalFunc& signal, const ConfirmedGoneFunc& confirmedGone,
                                                 const SweepOptions& opts = {});

}  // namespace ostrel::store
