// The connection loop: at most one executor pass at a time, rebuilt for
// every pass, with the waits for pairing, the back-offs and the exit
// statuses.
#include <mutex>
#include <utility>

#include "base/backoff.h"
#include "base/text.h"
#include "internal/executor/options.h"
#include "internal/obs/redact.h"
#include "internal/service/wiring.h"
#include "internal/store/settings.h"

namespace ostrel::service {

namespace {

// The wait after n failures in a row (n from 0): min doubled n times, never
// above max.
base::Duration backoffWait(base::Duration min, base::Duration max, int n) {
  base::Backoff b(base::BackoffOptions{.Base = min, .Max = max});
  return b.Delay(n + 1);
}

}  // namespace

bool Wiring::waitForPairing(const base::Context& ctx) {
  auto r = wake_->Wait(ctx);
  return !r && !ctx.Done();
}

bool Wiring::waitOrWake(const base::Context& ctx, base::Duration d) {
  auto r = base::WaitAny(ctx, d, {*wake_}, *clock_);
  if (r) return true;
  return base::IsTimeout(r.error()) && !ctx.Done();
}

RunResult Wiring::runnerErr(const base::Error& err) {
  if (base::Is(err, executor::ErrNotPaired)) {
    state_->setCredential(CredMissing);
    logExit(log_, "start", "fail", "not_paired", StatusNotPaired);
    return {StatusNotPaired, executor::ErrNotPaired};
  }
  if (base::Is(err, executor::ErrCredentialLocked)) {
    state_->setCredential(CredLocked);
    logExit(log_, "start", "fail", "credential_locked", StatusCredentialLocked);
    return {StatusCredentialLocked, executor::ErrCredentialLocked};
  }
  logExit(log_, "stop", "fail", obs::ErrKind(err), StatusFailed);
  return {StatusFailed, ErrServiceFailed};
}

base::Result<std::unique_ptr<Running>> Wiring::connectOnce(executor::Options opts) {
  if (o_.Connect) return o_.Connect(late_.get(), std::move(opts));
  return DefaultConnect(late_.get(), std::move(opts));
}

RunResult Wiring::stopOK() {
  logExit(log_, "stop", "ok", "", StatusOK);
  return {StatusOK, {}};
}

bool Wiring::openClaim(const base::Context& ctx) {
  if (!local_->Record()) return false;
  auto m = store::ReadMarkers(*db_, ctx);
  return !m || !m->Revoked;
}

bool Wiring::awaitUsablePairing(const base::Context& ctx) {
  for (;;) {
    std::string reason;
    if (!local_->Record()) {
      reason = "not_paired";
    } else if (auto m = store::ReadMarkers(*db_, ctx); m && m->Revoked) {
      reason = "revoked";
    }
    if (reason.empty()) return true;
    state_->setCredential(CredMissing);
    state_->setConnection(ConnDisconnected);
    logExit(log_, "start", "ok", reason, StatusOK);
    if (reason == "revoked")
      log_.Info("this computer was removed from the account: run `ostrel service pair` to pair it again");
    else
      log_.Info("not paired: run `ostrel service pair` in another terminal");
    if (!waitForPairing(ctx)) return false;
  }
}

Wiring::LoopStep Wiring::checkMarkersBeforePass(const base::Context& ctx) {
  auto m = store::ReadMarkers(*db_, ctx);
  if (ctx.Done()) return LoopStep::end({StatusOK, {}});
  if (!m) return LoopStep::end(runnerErr(m.error()));
  if (m->Replaced) {
    logExit(log_, "start", "ok", "replaced", StatusOK);
    return LoopStep::end({StatusOK, {}});
  }
  if (m->Disabled) {
    logExit(log_, "start", "ok", "disabled", StatusOK);
    return LoopStep::end({StatusOK, {}});
  }
  if (m->Revoked) return LoopStep::again();
  return LoopStep::proceed();
}

base::Result<std::unique_ptr<Running>> Wiring::buildPass(const base::Context& ctx) {
  // In desktop mode the credential read ends with the loop.
  auto eo = executorOptions();
  if (desktop()) eo.Secrets = std::make_shared<ClassifyingSecrets>(o_.Secrets, ctx);
  return connectOnce(std::move(eo));
}

Wiring::LoopStep Wiring::afterBuildFailure(const base::Context& ctx, const base::Error& err, LoopState& ls) {
  const Timing& t = o_.Times;
  if (desktop() && ctx.Done()) return LoopStep::end({StatusOK, {}});
  if (ls.afterReconnect && !base::Is(err, executor::ErrNotPaired) && !base::Is(err, executor::ErrCredentialLocked)) {
    log_.Warn("reconnect failed, retrying", {{"event", "reconnect"}, {"err_kind", obs::ErrKind(err)}});
    if (!rc_->sleepCtx(ctx, backoffWait(t.BackoffMin, t.BackoffMax, ls.attempt))) return LoopStep::end(stopOK());
    ls.attempt++;
    return LoopStep::again();
  }
  auto r = runnerErr(err);
  if (desktop() && r.Status == StatusNotPaired) {
    state_->setConnection(ConnDisconnected);
    if (!waitForPairing(ctx)) return LoopStep::end({StatusOK, {}});
    ls.attempt = 0;
    ls.afterReconnect = false;
    ls.retryClaim = false;
    return LoopStep::again();
  }
  if (desktop() && r.Status == StatusCredentialLocked) {
    base::Notify never;
    (void)never.Wait(ctx);
    return LoopStep::end({StatusOK, {}});
  }
  return LoopStep::end(r);
}

void Wiring::onPassBuilt(const base::Context& ctx, LoopState& ls) {
  // Desktop mode: the credential is good; the account workers start.
  if (!desktop() || ctx.Done()) return;
  state_->setCredential(CredOK);
  if (std::exchange(ls.retryClaim, false) && pairer_) pairer_->RetryClaim(ctx);
  if (auto f = std::exchange(onFirstExecutorReady_, nullptr)) f();
}

Wiring::PassEnd Wiring::runPass(const base::Context& ctx, std::unique_ptr<Running>& built) {
  PassEnd end;
  {
    auto [rctx, rcancel] = base::WithCancel(ctx);
    setRunnerCancel(rcancel);
    end.err = built->Run(rctx);
    rcancel();
    setRunnerCancel(nullptr);
    late_->set(nullptr);
    built.reset();
  }
  // Read before the reconnector forgets the pass.
  end.registered = flags_->registered.load();
  rc_->connectionEnded();
  // A rejected credential: the keepers forget the account's data.
  {
    auto mk = store::ReadMarkers(*db_, base::WithoutCancel(ctx));
    end.rejected = mk && mk->Revoked;
  }
  if (end.rejected) forgetAccountModels(base::WithoutCancel(ctx));
  if (!(desktop() && ctx.Done())) state_->setBrain(brainPrecheck(base::WithoutCancel(ctx)));
  return end;
}

Wiring::LoopStep Wiring::waitAfterRefusal(const base::Context& ctx, LoopState& ls) {
  const Timing& t = o_.Times;
  auto wait = backoffWait(t.RefusedBackoffMin, t.RefusedBackoffMax, ls.refused);
  state_->setConnection(ConnDisconnected);
  log_.Warn(
      "registration refused by the backend: the service stays up and tries again later; the reason is in the "
      "registration_refused record above",
      {{"event", "registration_wait"},
       {"attempt", static_cast<int64_t>(ls.refused + 1)},
       {"retry_in", base::FormatDuration(wait)}});
  ls.refused++;
  if (!waitOrWake(ctx, wait)) return LoopStep::end(stopOK());
  ls.attempt = 0;
  ls.afterReconnect = false;
  return LoopStep::again();
}

Wiring::LoopStep Wiring::retryFailedPass(const base::Context& ctx, const PassEnd& pe, LoopState& ls) {
  const Timing& t = o_.Times;
  bool retried = base::Is(pe.err, executor::ErrRegistrationUnavailable) ||
                 (ls.afterReconnect && !pe.registered && !base::Is(pe.err, executor::ErrNotPaired) &&
                  !base::Is(pe.err, executor::ErrCredentialLocked));
  if (!retried) return LoopStep::end(runnerErr(pe.err));
  auto mk = store::ReadMarkers(*db_, ctx);
  if (!mk) return LoopStep::end(runnerErr(mk.error()));
  if (mk->Replaced || mk->Revoked || mk->Disabled) return LoopStep::end(runnerErr(pe.err));
  state_->setConnection(ConnDisconnected);
  log_.Warn("executor registration failed, retrying", {{"event", "reconnect"}, {"err_kind", obs::ErrKind(pe.err)}});
  if (!rc_->sleepCtx(ctx, backoffWait(t.BackoffMin, t.BackoffMax, ls.attempt))) return LoopStep::end(stopOK());
  ls.attempt++;
  return LoopStep::again();
}

Wiring::LoopStep Wiring::decideAfterPass(const base::Context& ctx, const PassEnd& pe, LoopState& ls) {
  if (!base::Is(pe.err, executor::ErrRegistrationRefused)) ls.refused = 0;
  // An unpairing: wait for a new pairing.
  if (!ctx.Done() && !local_->Record()) {
    log_.Info("unpaired");
    return LoopStep::again();
  }
  if (!ctx.Done() && pe.rejected) {
    log_.Info("credential rejected: tasks stop, waiting for a new pairing");
    // Stopping every task of every session comes with the task methods.
    ls.attempt = 0;
    ls.afterReconnect = false;
    return LoopStep::again();
  }
  if (!ctx.Done() && base::Is(pe.err, executor::ErrRegistrationRefused)) return waitAfterRefusal(ctx, ls);
  if (!ctx.Done() && !pe.err) {
    bool expected = true;
    if (flags_->reconnecting.compare_exchange_strong(expected, false)) {
      log_.Info("reconnecting", {{"event", "reconnect"}});
      ls.afterReconnect = true;
      ls.attempt = 0;
      return LoopStep::again();
    }
  }
  if (!ctx.Done() && pe.err) return retryFailedPass(ctx, pe, ls);
  return LoopStep::end(stopOK());
}

RunResult Wiring::loop(const base::Context& ctx) {
  if (ctx.Done()) return {StatusOK, {}};
  LoopState ls;
  ls.retryClaim = openClaim(ctx);
  if (ls.retryClaim && !desktop() && pairer_) pairer_->RetryClaim(ctx);
  for (;;) {
    if (!awaitUsablePairing(ctx)) return stopOK();
    state_->setCredential(desktop() ? CredChecking : CredOK);
    LoopStep step = checkMarkersBeforePass(ctx);
    if (step.kind == LoopStep::End) return step.result;
    if (step.kind == LoopStep::Again) continue;
    flags_->reconnecting.store(false);
    flags_->registered.store(false);
    auto built = buildPass(ctx);
    if (!built) {
      step = afterBuildFailure(ctx, built.error(), ls);
      if (step.kind == LoopStep::End) return step.result;
      continue;
    }
    onPassBuilt(ctx, ls);
    const PassEnd pe = runPass(ctx, *built);
    step = decideAfterPass(ctx, pe, ls);
    if (step.kind == LoopStep::End) return step.result;
  }
}

}  // namespace ostrel::service
