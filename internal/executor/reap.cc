// The reaper and the full-access watch. The reaper ends the rows of
// reported processes whose group has gone (or whose pid now belongs to
// another process) and tells the service when a session has nothing left
// running; the full-access watch stops unsandboxed processes and closes
// unsandboxed terminals once the person switches full access off.
#include <csignal>

#include "base/process.h"
#include "base/procinfo.h"
#include "base/task_group.h"
#include "internal/executor/runner.h"
#include "internal/executor/steps.h"
#include "internal/obs/redact.h"
#include "internal/store/processes.h"
#include "internal/store/sweep_os.h"

namespace ostrel::executor {

namespace {

constexpr std::string_view terminalSessionPrefix = "terminal-";

}  // namespace

// ---- Process functions ----

base::Result<bool> procAlive(pid_t pid) {
  if (pid > 0) return base::ProcessExists(pid);  // EPERM: alive
  if (pid < 0) return !TRY(base::GroupGone(-pid));
  return base::New("executor: no process id");
}

base::Result<bool> processGroupAlive(pid_t pgid) { return procAlive(-pgid); }

base::Error signalGroup(pid_t pgid, int sig) { return store::SignalGroup(pgid, sig); }

bool groupGone(const store::Process& row) { return store::ProcessGroupGone(row); }

base::Result<store::ProcState> procStart(pid_t pid) { return store::ReadProcState(pid); }

bool pidReused(pid_t pid, base::TimePoint startedAt) {
  if (startedAt == base::TimePoint() || startedAt == base::ZeroTime) return false;
  auto st = procStart(pid);
  if (!st || !st->Exists || !st->HasStart) return false;
  base::Duration d = st->Started - startedAt;
  if (d < base::Duration::zero()) d = -d;
  return d > startSkew;
}

// ---- The reaper ----

void Runner::reap(const base::Context& ctx) {
  base::Timer tick(clock());
  for (;;) {
    tick.Reset(reapInterval);
    if (!base::WaitAny(ctx, {tick})) return;
    reapOnce(ctx);
  }
}

void Runner::reapOnce(const base::Context& ctx) {
  if (!opts_.Store) return;
  // One pass at a time (the reaper, the drain and the device MCP launcher
  // all reap): a session's idle hook then runs once, after its last row.
  std::lock_guard lk(reapMu_);
  auto rows = store::ListLiveProcesses(*opts_.Store, ctx);
  if (!rows) {
    logOp(log_, "stop", "fail", "", obs::ErrKind(rows.error()), 0, 0, 0);
    return;
  }
  for (const auto& row : *rows) {
    if (ctx.Done()) return;
    // A "starting" row's child has not reported yet: the drain's sweep
    // takes care of those that never do.
    if (row.State != store::ProcessRunning || row.PID < 1) continue;
    bool gone = row.PGID < 1;
    if (!gone) {
      auto alive = processGroupAlive(row.PGID);
      if (!alive) {
        logOp(log_, "stop", "fail", "", obs::ErrKind(alive.error()), 0, 0, 0);
        continue;
      }
      gone = !*alive;
    }
    if (gone || pidReused(row.PID, row.StartedAt)) endReaped(ctx, row);
  }
}

void Runner::endReaped(const base::Context& ctx, const store::Process& row) {
  if (base::Error err = store::EndProcess(*opts_.Store, ctx, row.ProcessID)) {
    logOp(log_, "stop", "fail", "", obs::ErrKind(err), 0, 0, 0);
    return;
  }
  procEnded(row.ProcessID, -1);
  if (!opts_.OnSessionIdle || row.AgentSessionID.empty()) return;
  auto rows = store::ListLiveProcesses(*opts_.Store, ctx);
  if (!rows) return;
  for (const auto& r : *rows)
    if (r.AgentSessionID == row.AgentSessionID) return;
  opts_.OnSessionIdle(row.AgentSessionID);
}

// ---- The full-access watch ----

void Runner::watchFullAccess(const base::Context& ctx) {
  // The terminal closes and the delayed SIGKILLs; they end with the pass,
  // whose drain stops what is left.
  base::TaskGroup side(ctx);
  base::Timer tick(clock());
  for (;;) {
    tick.Reset(fullAccessCheckEvery);
    if (!base::WaitAny(ctx, {tick})) return;
    if (hasFull() && !(opts_.FullAccessAllowed && opts_.FullAccessAllowed())) stopFull(side);
  }
}

bool Runner::hasFull() {
  std::lock_guard lk(pendingMu_);
  for (const auto& [id, p] : live_)
    if (p.mode == "full") return true;
  return false;
}

void Runner::stopFull(base::TaskGroup& side) {
  std::vector<std::string> terminals;
  std::vector<pid_t> groups;
  {
    std::lock_guard lk(pendingMu_);
    for (const auto& [id, p] : live_) {
      if (p.mode != "full") continue;
      if (p.session.starts_with(terminalSessionPrefix)) {
        terminals.push_back(p.session.substr(terminalSessionPrefix.size()));
      } else if (p.pgid >= 1) {
        groups.push_back(p.pgid);
      }
    }
  }
  if (terminals.empty() && groups.empty()) return;
  // A close waits for the terminal's end: each on a task of its own.
  for (auto& id : terminals) {
    (void)side.Go([host = terms_, id = std::move(id)](const base::Context&) {
      if (host) (void)host->CloseTerminal(id, "full_access_withdrawn");
    });
  }
  for (pid_t g : groups) (void)signalGroup(g, SIGTERM);
  log_.Info("full access withdrawn", {{"event", "full_access"},
                                      {"full_access", false},
                                      {"processes", static_cast<int64_t>(groups.size() + terminals.size())}});
  if (groups.empty()) return;
  (void)side.Go([groups = std::move(groups), clock = &clock()](const base::Context& c) {
    if (!c.Sleep(fullAccessKillAfter, *clock)) return;
    for (pid_t g : groups) (void)signalGroup(g, SIGKILL);
  });
}

}  // namespace ostrel::executor
