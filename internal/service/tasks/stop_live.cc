#include "internal/service/tasks/stop_live.h"

#include <signal.h>

#include <algorithm>

#include "internal/obs/redact.h"
#include "internal/store/processes.h"
#include "internal/store/sweep_os.h"

namespace ostrel::service {

namespace {

constexpr base::Duration DefaultGrace = std::chrono::seconds(5);
constexpr base::Duration DefaultConfirm = std::chrono::seconds(3);

// The ladder is its own rather than base::StopGroup's: every group gets
// SIGTERM first and one grace is shared by all of them, through the
// options' Signal and Alive hooks, and the waits end with the context.
struct Stopper {
  const base::Context& ctx;
  store::DB* db;
  const StopLiveOptions& o;
  base::Clock& clock;
  std::vector<std::string> sessions;

  bool alive(const store::Process& row) const { return o.Alive ? o.Alive(row) : !store::ProcessGroupGone(row); }

  base::Error signal(pid_t pgid, int sig) const {
    return o.Signal ? o.Signal(pgid, sig) : store::SignalGroup(pgid, sig);
  }

  void noteSession(const std::string& id) {
    if (std::find(sessions.begin(), sessions.end(), id) == sessions.end()) sessions.push_back(id);
  }

  // Whether the row's group is no longer the row's: its pid was given to a
  // process that now leads a group of that id.
  bool replaced(const store::Process& row) const {
    auto st = o.ProcInfo ? o.ProcInfo(row.PID) : store::ReadProcState(row.PID);
    return st && store::GroupReplaced(row, *st);
  }

  // Waits up to d for every row in rows to stop; the ones still running.
  std::vector<store::Process> waitGone(std::vector<store::Process> rows, base::Duration d) {
    const auto deadline = clock.Now() + d;
    for (;;) {
      std::erase_if(rows, [&](const store::Process& r) { return !alive(r); });
      if (rows.empty()) return rows;
      auto left = deadline - clock.Now();
      if (left <= base::Duration::zero()) return rows;
      if (!ctx.Sleep(std::min(left, o.Poll), clock)) return rows;
    }
  }
};

}  // namespace

std::pair<std::vector<std::string>, base::Error> stopLive(const base::Context& ctx, store::DB* db,
                                                          const StopLiveOptions& o) {
  obs::Logger log;
  if (o.Log) log = *o.Log;
  if (!db) return {{}, ErrTasksStore};
  auto rows = store::ListLiveProcesses(*db, ctx);
  if (!rows) {
    log.Warn("tasks stop", {{"event", "tasks_stop"}, {"err_kind", obs::ErrKind(rows.error())}});
    return {{}, ErrTasksStore};
  }
  Stopper s{.ctx = ctx, .db = db, .o = o, .clock = o.Clock ? *o.Clock : base::RealClock(), .sessions = {}};
  bool failed = false, storeFailed = false;
  auto end = [&](const store::Process& row) {
    if (auto err = store::EndProcess(*db, ctx, row.ProcessID)) {
      log.Warn("tasks stop", {{"event", "tasks_stop"}, {"err_kind", obs::ErrKind(err)}});
      storeFailed = true;
      return;
    }
    s.noteSession(row.AgentSessionID);
  };
  std::vector<store::Process> targets;
  for (const auto& row : *rows) {
    if (!o.SessionID.empty() && row.AgentSessionID != o.SessionID) continue;
    if (row.PGID <= 0 || row.PID <= 0) continue;  // never started: no group to stop
    if (s.replaced(row)) {
      end(row);
      continue;
    }
    if (auto err = s.signal(row.PGID, SIGTERM)) {
      log.Warn("tasks stop", {{"event", "tasks_stop"}, {"err_kind", obs::ErrKind(err)}});
      failed = true;
      continue;
    }
    targets.push_back(row);
  }
  auto left = s.waitGone(targets, o.Grace > base::Duration::zero() ? o.Grace : DefaultGrace);
  if (!left.empty()) {
    for (const auto& row : left) (void)s.signal(row.PGID, SIGKILL);
    left = s.waitGone(left, o.ConfirmWait > base::Duration::zero() ? o.ConfirmWait : DefaultConfirm);
  }
  for (const auto& row : targets) {
    bool still = std::any_of(left.begin(), left.end(), [&](const auto& r) { return r.ProcessID == row.ProcessID; });
    if (still) {
      failed = true;
      continue;
    }
    end(row);
  }
  if (!left.empty()) {
    log.Warn("processes did not stop", {{"event", "tasks_stop"}, {"count", static_cast<int64_t>(left.size())}});
  }
  if (storeFailed) return {std::move(s.sessions), ErrTasksStore};
  if (failed) return {std::move(s.sessions), ErrTasksNotStopped};
  return {std::move(s.sessions), {}};
}

}  // namespace ostrel::service
