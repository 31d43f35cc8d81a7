#include "internal/store/sweep.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "internal/store/processes.h"
#include "internal/store/sweep_os.h"
#include "internal/store/tx.h"

namespace ostrel::store {

namespace {

// The decision for one row.
enum class SweepAction {
  Keep = 4,          // leave the row for a later sweep
  Drop = 5,          // delete the row without signalling, once its group is confirmed gone
  Signal = 6,        // stop the group, then delete the row
  LeaderExited = 7,  // the recorded pid no longer exists
  // The pid now belongs to another process and the row's group id is that
  // pid. The recorded group is gone for certain: the system never gives out
  // a pid that still names a process group. So the row goes without asking
  // about the group, which now is, at most, the new process's own.
  DropReused = 8,
};

// Failures of the process query and of signals reach callers as
// "store: <kind>"; a context's end passes as it is.
base::Error sweepErr(const base::Error& err) {
  if (!err || base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded)) return err;
  return osErr(err);
}

base::Error unconfirmed() { return base::New("store: process stop unconfirmed"); }

bool startSkewed(base::TimePoint recorded, base::TimePoint actual) {
  auto d = actual - recorded;
  return d > SweepStartSkew || d < -SweepStartSkew;
}

struct Sweeper {
  const base::Context& ctx;
  DB* db;
  const SignalFunc& signal;
  const ConfirmedGoneFunc& confirmedGone;
  const SweepOptions& opts;
  SweepResult res;

  base::Result<SweepAction> action(const Process& row) {
    if (row.PID > 0) {
      auto st = opts.ProcInfo ? opts.ProcInfo(row.PID) : ReadProcState(row.PID);
      if (!st) return sweepErr(st.error());
      if (!st->Exists) return SweepAction::LeaderExited;
      if (!st->HasStart) return SweepAction::Keep;
      if (isZero(row.StartedAt)) return SweepAction::Drop;
      if (GroupReplaced(row, *st)) return SweepAction::DropReused;
      if (startSkewed(row.StartedAt, st->Started)) return SweepAction::Drop;
      return SweepAction::Signal;
    }
    // Its command may still be starting.
    return clockOf(db).Now() - row.CreatedAt > SweepStartingTTL ? SweepAction::Drop : SweepAction::Keep;
  }

  // Waits up to TermWait for the row's group to vanish. Steady time: the
  // polls between are the context's own sleeps, which run in real time.
  base::Result<bool> waitGone(const Process& row) {
    auto deadline = std::chrono::steady_clock::now() + opts.TermWait;
    for (;;) {
      if (confirmedGone(row)) return true;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= base::Duration::zero()) return false;
      if (!ctx.Sleep(std::min<base::Duration>(left, opts.Poll))) return ctx.Err();
    }
  }

  base::Error remove(const Process& row) {
    TRY(store::DeleteProcess(*db, ctx, row.ProcessID));
    ++res.Deleted;
    return {};
  }

  base::Error stop(const Process& row) {
    TRY(sweepErr(signal(row.PGID, SIGTERM)));
    auto gone = waitGone(row);
    ++res.Signaled;
    if (!gone) return gone.error();
    if (!*gone) {
      TRY(sweepErr(signal(row.PGID, SIGKILL)));
      gone = waitGone(row);
      if (!gone) return gone.error();
      if (!*gone) return unconfirmed();
    }
    return remove(row);
  }

  base::Error one(const Process& row) {
    SweepAction a = TRY(action(row));
    if (a == SweepAction::LeaderExited) {
      // A leader of its own group may have left members behind.
      a = row.PID == row.PGID && !confirmedGone(row) ? SweepAction::Signal : SweepAction::Drop;
    }
    switch (a) {
      case SweepAction::Keep:
      case SweepAction::LeaderExited:
        return {};
      case SweepAction::DropReused:
        return remove(row);
      case SweepAction::Drop:
        if (!confirmedGone(row)) return unconfirmed();
        return remove(row);
      case SweepAction::Signal:
        if (row.PGID <= 0) return {};  // nothing to signal: left for a later sweep
        return stop(row);
    }
    return {};
  }

  base::Error run(std::optional<std::string_view> session) {
    auto rows = TRY(store::ListLiveProcesses(*db, ctx));
    for (const auto& row : rows) {
      if (session && row.AgentSessionID != *session) continue;
      if (ctx.Done()) return ctx.Err();
      TRY(one(row));
    }
    return {};
  }
};

std::pair<SweepResult, base::Error> sweep(const base::Context& ctx, DB* db, std::optional<std::string_view> session,
                                          const SignalFunc& signal, const ConfirmedGoneFunc& confirmedGone,
                                          const SweepOptions& opts) {
  if (!hasDB(db)) return {};
  Sweeper s{.ctx = ctx, .db = db, .signal = signal, .confirmedGone = confirmedGone, .opts = opts};
  base::Error err = s.run(session);
  return {s.res, err};
}

}  // namespace

bool GroupReplaced(const Process& row, const ProcState& now) {
  return row.PID > 0 && row.PGID == row.PID && now.Exists && now.HasStart && !isZero(row.StartedAt) &&
         startSkewed(row.StartedAt, now.Started);
}

std::pair<SweepResult, base::Error> SweepVerified(const base::Context& ctx, DB* db, const SignalFunc& signal,
                                                  const ConfirmedGoneFunc& confirmedGone, const SweepOptions& opts) {
  if (!db || !signal || !confirmedGone) return {SweepResult{}, errInvalid};
  return sweep(ctx, db, std::nullopt, signal, confirmedGone, opts);
}

std::pair<SweepResult, base::Error> SweepSession(const base::Context& ctx, DB* db, std::string_view agentSessionID,
                                                 const SignalFunc& signal, const ConfirmedGoneFunc& confirmedGone,
                                                 const SweepOptions& opts) {
  if (!db || !signal || !confirmedGone || !validSessionID(agentSessionID)) return {SweepResult{}, errInvalid};
  auto started = clockOf(db).Now();
  auto out = sweep(ctx, db, agentSessionID, signal, confirmedGone, opts);
  logOp(ctx, loggerOf(db), out.first.Deleted, out.second, clockOf(db), started,
        {.Op = "sweep_session", .SessionID = agentSessionID});
  return out;
}

}  // namespace ostrel::store
