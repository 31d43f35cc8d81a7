#include <csignal>
#include <mutex>

#include "base/signals.h"
#include "base/rpc_codes.h"
#include "base/task_group.h"
#include "internal/ipc/protocol.h"
#include "internal/ipc/server.h"
#include "internal/obs/redact.h"
#include "internal/service/desktop_run.h"
#include "internal/service/service.h"
#include "internal/service/tables.h"
#include "internal/service/wiring.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/store/settings.h"
#include "internal/store/sweep.h"
#include "internal/store/sweep_os.h"

namespace ostrel::service {

void logExit(const obs::Logger& log, std::string_view op, std::string_view result, std::string_view kind,
             int code) {
  if (!log.Enabled(obs::Level::Info)) return;
  const std::array<obs::Attr, 7> attrs{{
      {"event", "executor"},
      {"op", op},
      {"result", result},
      {"exit_code", code},
      {"lease_ttl_ms", int64_t{0}},
      {"heartbeat_ms", int64_t{0}},
      {"err_kind", kind},
  }};
  log.Log(obs::Level::Info, "executor", std::span<const obs::Attr>(attrs));
}

base::Error ServiceFailed(const base::Error& cause) {
  if (!cause) return ErrServiceFailed;
  return base::MaskBoth(ErrServiceFailed, cause, "service failed: " + cause.message());
}

std::string LockedPhrase(const base::Error& err) {
  std::string out = "service already running";
  if (auto* le = base::As<store::LockedError>(err); le && le->PID > 0) out += " (pid " + std::to_string(le->PID) + ")";
  // Another service (with another data folder) answers on our socket.
  if (auto* held = base::As<ipc::SocketServedError>(err)) {
    out = "another service serves " + held->Path;
    if (held->PID > 0) out += " (pid " + std::to_string(held->PID) + ")";
  }
  return out;
}

bool Lifecycle::enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  running_++;
  return true;
}

void Lifecycle::leave() {
  bool idle = false;
  {
    std::lock_guard lk(mu_);
    running_--;
    idle = closed_ && running_ == 0;
  }
  if (idle) idle_.Signal();
}

bool Lifecycle::close(base::Duration wait, base::Clock& clock) {
  const auto deadline = base::AddSaturating(clock.Now(), wait);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (running_ == 0) return true;
    }
    auto left = deadline - clock.Now();
    if (left <= base::Duration::zero()) return false;
    auto r = base::WaitAny(base::Context::Background(), left, {idle_}, clock);
    if (!r && base::IsTimeout(r.error())) {
      std::lock_guard lk(mu_);
      return running_ == 0;
    }
  }
}

base::Error desktopStop(const Options& o, Wiring& w) {
  base::Clock& clock = o.Clock ? *o.Clock : base::RealClock();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), o.Times.DesktopStopBound, clock);
  base::Error leaseErr = o.Desktop->endWithReason(ctx, "lost");
  // Stopping every task of every session comes with the task methods; the
  // computer-use manager with computer use.
  base::Error taskErr;
  cancel();
  if (taskErr) return taskErr;
  if (leaseErr) return leaseErr;
  if (w.transferer() && w.transferer()->InFlight() > 0) {
    return rpcerr::StopIncomplete();
  }
  return {};
}

RunResult Run(const base::Context& parent, const Options& given) {
  // 1. Our own copy, the stop signals, the logger.
  InitTables();
  Options o = given;
  obs::Logger log = o.Log ? *o.Log : obs::Logger();
  o.Log = nullptr;
  auto [svcCtx, svcCancel] = base::WithCancel(parent);
  // A hang-up (the terminal closed) stops the service as SIGTERM does.
  auto sub = base::SubscribeSignals({SIGTERM, SIGINT, SIGHUP}, [cancel = svcCancel](int) { cancel(); });
  if (!sub) {
    logExit(log, "start", "fail", obs::ErrKind(sub.error()), StatusFailed);
    return {StatusFailed, ServiceFailed(sub.error())};
  }

  // 2. The instance lock.
  auto lock = store::TryLock(svcCtx, o.DataDir, {.Log = &log});
  if (!lock) {
    if (base::Is(lock.error(), store::ErrLocked)) {
      logExit(log, "start", "fail", "locked", StatusLocked);
      return {StatusLocked, lock.error()};
    }
    logExit(log, "start", "fail", obs::ErrKind(lock.error()), StatusFailed);
    return {StatusFailed, ServiceFailed(lock.error())};
  }
  // Released last, after the database.
  struct LockRelease {
    store::Lock& l;
    ~LockRelease() { (void)l.Close(); }
  } lockRelease{*lock};

  // 3. The state database.
  auto opened = store::DB::Open(svcCtx, {.DataDir = o.DataDir, .Clock = o.Clock, .Log = &log});
  if (!opened) {
    logExit(log, "start", "fail", obs::ErrKind(opened.error()), StatusFailed);
    return {StatusFailed, ServiceFailed(opened.error())};
  }
  std::shared_ptr<store::DB> db = std::move(*opened);
  struct DBClose {
    std::shared_ptr<store::DB>& db;
    ~DBClose() { (void)db->Close(); }
  } dbClose{db};

  // 4. What an earlier run left.
  auto [swept, sweepErr] = store::SweepVerified(svcCtx, db.get(), store::SignalGroup, store::ProcessGroupGone);
  (void)swept;
  if (sweepErr) {
    logExit(log, "start", "fail", obs::ErrKind(sweepErr), StatusFailed);
    return {StatusFailed, ServiceFailed(sweepErr)};
  }

  // 5. The stop markers.
  auto markers = store::ReadMarkers(*db, svcCtx);
  if (!markers) {
    logExit(log, "start", "fail", obs::ErrKind(markers.error()), StatusFailed);
    return {StatusFailed, ServiceFailed(markers.error())};
  }
  if (markers->Replaced || markers->Disabled) {
    logExit(log, "start", "ok", markers->Replaced ? "replaced" : "disabled", StatusOK);
    return {StatusOK, {}};
  }

  // 6. The object graph.
  o.Log = &log;
  auto built = Wiring::New(db, o);
  if (!built && base::Is(built.error(), ipc::ErrAlreadyRunning)) {
    logExit(log, "start", "fail", "locked", StatusLocked);
    return {StatusLocked, built.error()};
  }
  if (!built) {
    logExit(log, "start", "fail", obs::ErrKind(built.error()), StatusFailed);
    return {StatusFailed, ServiceFailed(built.error())};
  }
  std::unique_ptr<Wiring> w = std::move(*built);
  struct GraphClose {
    std::unique_ptr<Wiring>& w;
    ~GraphClose() { w->close(); }
  } graphClose{w};

  // 7. The loop context (a child of the service context) and the background
  // context (detached: the workers serve on while the loop winds down).
  auto [loopCtx, loopCancel] = base::WithCancel(svcCtx);
  w->setStopLoop(loopCancel);
  auto [bgCtx, bgCancel] = base::WithCancel(base::WithoutCancel(svcCtx));

  // 8. The IPC failure flag.
  auto ipcFailed = std::make_shared<std::atomic<bool>>(false);
  auto onIPCFail = [ipcFailed, log, loopCancel = loopCancel](const base::Error& err) {
    ipcFailed->store(true);
    logExit(log, "start", "fail", obs::ErrKind(err), StatusFailed);
    loopCancel();
  };

  // 9. The workers.
  RunResult result;
  {
    base::TaskGroup workers(bgCtx);
    w->start(bgCtx, workers, onIPCFail);
    if (o.Desktop) {
      (void)workers.Go([lease = o.Desktop](const base::Context& c) { lease->watch(c); });
      w->setOnFirstExecutorReady([&w, &workers, loopCtx = loopCtx] { w->startAccountWorkers(loopCtx, workers); });
    }

    // 10-11. The loop until it ends, then its context.
    result = w->loop(loopCtx);
    loopCancel();
    w->setOnFirstExecutorReady(nullptr);

    // 12. Desktop mode: end the lease, stop the tasks, within one bound.
    if (o.Desktop) {
      if (auto err = desktopStop(o, *w)) result = {StatusFailed, err};
    }

    // 13. The workers, without a bound.
    bgCancel();
    workers.Wait();
  }

  // 14. 15: the graph, the database and the lock close on the way out, in
  // that order; then the signal subscription ends.
  return finalResult(log, ipcFailed->load(), w->restarting(), std::move(result));
}

RunResult finalResult(const obs::Logger& log, bool ipcFailed, bool restarting, RunResult loop) {
  if (ipcFailed) return {StatusFailed, ErrServiceFailed};
  if (restarting && loop.Status == StatusOK && !loop.Err) {
    logExit(log, "stop", "ok", "restart", StatusRestart);
    return {StatusRestart, {}};
  }
  return loop;
}

}  // namespace ostrel::service
