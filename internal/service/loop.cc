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

RunResult Wiring::loop(const base::Context& ctx) {
  const Timing& t = o_.Times;
  if (ctx.Done()) return {StatusOK, {}};
  int attempt = 0;
  int refused = 0;
  bool afterReconnect = false;
  // An open pairing claim.
  bool retryClaim = false;
  if (local_->Record()) {
    auto m = store::ReadMarkers(*db_, ctx);
    retryClaim = !m || !m->Revoked;
  }
  if (retryClaim && !desktop() && pairer_) pairer_->RetryClaim(ctx);

  auto stopOK = [&]() -> RunResult {
    logExit(log_, "stop", "ok", "", StatusOK);
    return {StatusOK, {}};
  };
  // A wait that only the end of the context cuts short.
  auto sleep = [&](base::Duration d) -> bool { return rc_->sleepCtx(ctx, d); };

  for (;;) {
    // A usable pairing.
    for (;;) {
      std::string reason;
      if (!local_->Record()) {
        reason = "not_paired";
      } else if (auto m = store::ReadMarkers(*db_, ctx); m && m->Revoked) {
        reason = "revoked";
      }
      if (reason.empty()) break;
      state_->setCredential(CredMissing);
      state_->setConnection(ConnDisconnected);
      logExit(log_, "start", "ok", reason, StatusOK);
      if (reason == "revoked")
        log_.Info("this computer was removed from the account: run `ostrel service pair` to pair it again");
      else
        log_.Info("not paired: run `ostrel service pair` in another terminal");
      if (!waitForPairing(ctx)) return stopOK();
    }
    state_->setCredential(desktop() ? CredChecking : CredOK);
    // Markers.
    auto m = store::ReadMarkers(*db_, ctx);
    if (ctx.Done()) return {StatusOK, {}};
    if (!m) return runnerErr(m.error());
    if (m->Replaced) {
      logExit(log_, "start", "ok", "replaced", StatusOK);
      return {StatusOK, {}};
    }
    if (m->Disabled) {
      logExit(log_, "start", "ok", "disabled", StatusOK);
      return {StatusOK, {}};
    }
    if (m->Revoked) continue;
    flags_->reconnecting.store(false);
    flags_->registered.store(false);
    // In desktop mode the credential read ends with the loop.
    auto eo = executorOptions();
    if (desktop()) eo.Secrets = std::make_shared<ClassifyingSecrets>(o_.Secrets, ctx);
    auto built = connectOnce(std::move(eo));
    if (!built) {
      const auto& err = built.error();
      if (desktop() && ctx.Done()) return {StatusOK, {}};
      if (afterReconnect && !base::Is(err, executor::ErrNotPaired) && !base::Is(err, executor::ErrCredentialLocked)) {
        log_.Warn("reconnect failed, retrying", {{"event", "reconnect"}, {"err_kind", obs::ErrKind(err)}});
        if (!sleep(backoffWait(t.BackoffMin, t.BackoffMax, attempt))) return stopOK();
        attempt++;
        continue;
      }
      auto r = runnerErr(err);
      if (desktop() && r.Status == StatusNotPaired) {
        state_->setConnection(ConnDisconnected);
        if (!waitForPairing(ctx)) return {StatusOK, {}};
        attempt = 0;
        afterReconnect = false;
        retryClaim = false;
        continue;
      }
      if (desktop() && r.Status == StatusCredentialLocked) {
        base::Notify never;
        (void)never.Wait(ctx);
        return {StatusOK, {}};
      }
      return r;
    }
    // Desktop mode: the credential is good; the account workers start.
    if (desktop() && !ctx.Done()) {
      state_->setCredential(CredOK);
      if (std::exchange(retryClaim, false) && pairer_) pairer_->RetryClaim(ctx);
      if (auto f = std::exchange(onFirstExecutorReady_, nullptr)) f();
    }
    // The pass.
    base::Error passErr;
    {
      auto [rctx, rcancel] = base::WithCancel(ctx);
      setRunnerCancel(rcancel);
      passErr = (*built)->Run(rctx);
      rcancel();
      setRunnerCancel(nullptr);
      late_->set(nullptr);
      built->reset();
    }
    // Read before the reconnector forgets the pass.
    const bool passRegistered = flags_->registered.load();
    rc_->connectionEnded();
    // A rejected credential: the keepers forget the account's data.
    bool rejected = false;
    {
      auto mk = store::ReadMarkers(*db_, base::WithoutCancel(ctx));
      rejected = mk && mk->Revoked;
    }
    if (rejected) forgetAccountModels(base::WithoutCancel(ctx));
    if (!(desktop() && ctx.Done())) state_->setBrain(brainPrecheck(base::WithoutCancel(ctx)));
    if (!base::Is(passErr, executor::ErrRegistrationRefused)) refused = 0;
    // An unpairing: wait for a new pairing.
    if (!ctx.Done() && !local_->Record()) {
      log_.Info("unpaired");
      continue;
    }
    if (!ctx.Done() && rejected) {
      log_.Info("credential rejected: tasks stop, waiting for a new pairing");
      // Stopping every task of every session comes with the task methods.
      attempt = 0;
      afterReconnect = false;
      continue;
    }
    if (!ctx.Done() && base::Is(passErr, executor::ErrRegistrationRefused)) {
      auto wait = backoffWait(t.RefusedBackoffMin, t.RefusedBackoffMax, refused);
      state_->setConnection(ConnDisconnected);
      log_.Warn(
          "registration refused by the backend: the service stays up and tries again later; the reason is in the "
          "registration_refused record above",
          {{"event", "registration_wait"},
           {"attempt", static_cast<int64_t>(refused + 1)},
           {"retry_in", base::FormatDuration(wait)}});
      refused++;
      if (!waitOrWake(ctx, wait)) return stopOK();
      attempt = 0;
      afterReconnect = false;
      continue;
    }
    if (!ctx.Done() && !passErr) {
      bool expected = true;
      if (flags_->reconnecting.compare_exchange_strong(expected, false)) {
        log_.Info("reconnecting", {{"event", "reconnect"}});
        afterReconnect = true;
        attempt = 0;
        continue;
      }
    }
    if (!ctx.Done() && passErr) {
      bool retried = base::Is(passErr, executor::ErrRegistrationUnavailable) ||
                     (afterReconnect && !passRegistered && !base::Is(passErr, executor::ErrNotPaired) &&
                      !base::Is(passErr, executor::ErrCredentialLocked));
      if (!retried) return runnerErr(passErr);
      auto mk = store::ReadMarkers(*db_, ctx);
      if (!mk) return runnerErr(mk.error());
      if (mk->Replaced || mk->Revoked || mk->Disabled) return runnerErr(passErr);
      state_->setConnection(ConnDisconnected);
      log_.Warn("executor registration failed, retrying", {{"event", "reconnect"}, {"err_kind", obs::ErrKind(passErr)}});
      if (!sleep(backoffWait(t.BackoffMin, t.BackoffMax, attempt))) return stopOK();
      attempt++;
      continue;
    }
    return stopOK();
  }
}

}  // namespace ostrel::service
