#include <csignal>
#include <mutex>
#include <optional>

#include "base/cleanup.h"
#include "base/signals.h"
#include "base/rpc_codes.h"
#include "base/task_group.h"
#include "internal/ipc/protocol.h"
#include "internal/ipc/server.h"
#include "internal/obs/redact.h"
#include "internal/service/service.h"
#include "internal/service/account/tables.h"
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

namespace {

// A failed start: logged, and the service's failed result.
RunResult failStart(const obs::Logger& log, const base::Error& err) {
  logExit(log, "start", "fail", obs::ErrKind(err), StatusFailed);
  return {StatusFailed, ServiceFailed(err)};
}

// Sweeps what an earlier run left and reads the stop markers; a result
// when the run ends here.
std::optional<RunResult> sweepAndCheckMarkers(const base::Context& ctx, store::DB& db, const obs::Logger& log) {
  auto [swept, sweepErr] = store::SweepVerified(ctx, &db, store::SignalGroup, store::ProcessGroupGone);
  (void)swept;
  if (sweepErr) return failStart(log, sweepErr);
  auto markers = store::ReadMarkers(db, ctx);
  if (!markers) return failStart(log, markers.error());
  if (markers->Replaced || markers->Disabled) {
    logExit(log, "start", "ok", markers->Replaced ? "replaced" : "disabled", StatusOK);
    return RunResult{StatusOK, {}};
  }
  return std::nullopt;
}

// Starts the background workers, runs the connection loop until it ends,
// then stops the workers. The loop context is a child of the service
// context; the background context is detached, so the workers serve on
// while the loop winds down.
RunResult runLoopAndWorkers(const base::Context& svcCtx, const Options& o, Wiring& w, const obs::Logger& log,
                            const std::shared_ptr<std::atomic<bool>>& ipcFailed) {
  auto [loopCtx, loopCancel] = base::WithCancel(svcCtx);
  w.setStopLoop(loopCancel);
  auto [bgCtx, bgCancel] = base::WithCancel(base::WithoutCancel(svcCtx));
  auto onIPCFail = [ipcFailed, log, loopCancel = loopCancel](const base::Error& err) {
    ipcFailed->store(true);
    logExit(log, "start", "fail", obs::ErrKind(err), StatusFailed);
    loopCancel();
  };
  RunResult result;
  base::TaskGroup workers(bgCtx);
  w.start(bgCtx, workers, onIPCFail);
  if (o.Desktop) {
    (void)workers.Go([lease = o.Desktop](const base::Context& c) { lease->watch(c); });
    w.setOnFirstExecutorReady([&w, &workers, loopCtx = loopCtx] { w.startAccountWorkers(loopCtx, workers); });
  }
  result = w.loop(loopCtx);
  loopCancel();
  w.setOnFirstExecutorReady(nullptr);
  // Desktop mode: end the lease, stop the tasks, within one bound.
  if (o.Desktop) {
    if (auto err = desktopStop(o, w)) result = {StatusFailed, err};
  }
  // The workers, without a bound.
  bgCancel();
  workers.Wait();
  return result;
}

}  // namespace

RunResult Run(const base::Context& parent, const Options& given) {
  InitTables();
  Options o = given;
  obs::Logger log = o.Log ? *o.Log : obs::Logger();
  o.Log = nullptr;
  auto [svcCtx, svcCancel] = base::WithCancel(parent);
  // A hang-up (the terminal closed) stops the service as SIGTERM does.
  auto sub = base::SubscribeSignals({SIGTERM, SIGINT, SIGHUP}, [cancel = svcCancel](int) { cancel(); });
  if (!sub) return failStart(log, sub.error());

  auto lock = store::TryLock(svcCtx, o.DataDir, {.Log = &log});
  if (!lock) {
    if (base::Is(lock.error(), store::ErrLocked)) {
      logExit(log, "start", "fail", "locked", StatusLocked);
      return {StatusLocked, lock.error()};
    }
    return failStart(log, lock.error());
  }
  // The graph, the database and the lock close on the way out, in that
  // order; then the signal subscription ends.
  base::Cleanup lockRelease([&lock] { (void)lock->Close(); });

  auto opened = store::DB::Open(svcCtx, {.DataDir = o.DataDir, .Clock = o.Clock, .Log = &log});
  if (!opened) return failStart(log, opened.error());
  std::shared_ptr<store::DB> db = std::move(*opened);
  base::Cleanup dbClose([&db] { (void)db->Close(); });

  if (auto ended = sweepAndCheckMarkers(svcCtx, *db, log)) return *ended;

  o.Log = &log;
  auto built = Wiring::New(db, o);
  if (!built && base::Is(built.error(), ipc::ErrAlreadyRunning)) {
    logExit(log, "start", "fail", "locked", StatusLocked);
    return {StatusLocked, built.error()};
  }
  if (!built) return failStart(log, built.error());
  std::unique_ptr<Wiring> w = std::move(*built);
  base::Cleanup graphClose([&w] { w->close(); });

  auto ipcFailed = std::make_shared<std::atomic<bool>>(false);
  RunResult result = runLoopAndWorkers(svcCtx, o, *w, log, ipcFailed);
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
