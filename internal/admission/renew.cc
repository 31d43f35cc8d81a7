// Renewal of re-issued grants and pruning of long-expired bindings: the one
// background worker of the Admitter.
#include <chrono>
#include <mutex>
#include <string>

#include "base/sync.h"
#include "internal/admission/admitter.h"
#include "internal/obs/redact.h"
#include "internal/store/db.h"

namespace ostrel::admission {

void Admitter::Run(const base::Context& ctx) {
  prune(ctx);
  base::Timer hourly(pruneEvery, *clock_);
  base::Timer minute(renewEvery, *clock_);
  for (;;) {
    auto which = base::WaitAny(ctx, {hourly, minute});
    if (!which || ctx.Done()) break;
    // Re-armed before the work: a firing that falls due meanwhile waits as
    // the one next tick, and any further ones are dropped.
    if (*which == 0) {
      hourly.Reset(pruneEvery);
      prune(ctx);
    } else {
      minute.Reset(renewEvery);
      renewGrants(ctx);
    }
  }
  hourly.Stop();
  minute.Stop();
}

void Admitter::prune(const base::Context& ctx) {
  auto [sctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
  auto n = o_.Store->PruneGrants(sctx, clock_->Now() - pruneKeep);
  cancel();
  if (!n) {
    log_.Warn("grant prune failed", {{"event", "grant_prune"}, {"cause", obs::ErrKind(n.error())}});
    return;
  }
  if (*n > 0) log_.Info("grants pruned", {{"event", "grant_prune"}, {"count", *n}});
}

bool Admitter::isGone(std::string_view sessionID) const {
  std::lock_guard lk(goneMu_);
  return gone_.contains(sessionID);
}

void Admitter::renewGrants(const base::Context& ctx) {
  auto now = clock_->Now();
  auto [sctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
  auto list = o_.Store->GrantsToRenew(sctx, now, now + renewAhead);
  cancel();
  if (!list) {
    log_.Warn("grant renewal failed", {{"event", "grant_renew"}, {"cause", obs::ErrKind(list.error())}});
    return;
  }
  for (const auto& g : *list) {
    if (ctx.Done()) return;
    if (isGone(g.SessionID)) continue;
    renewGrant(ctx, g);
  }
}

// Kept whole: every step runs under the session's segment lock, in order.
void Admitter::renewGrant(const base::Context& ctx, const store::GrantToRenew& bound) {
  std::lock_guard seg(segFor(bound.SessionID));
  auto sc = [&] {
    auto [lctx, cancel] = base::WithTimeout(ctx, contextTimeout, *clock_);
    auto r = o_.Contexts->SessionContextByID(lctx, bound.SessionID);
    cancel();
    return r;
  }();
  if (!sc) {
    if (base::Is(sc.error(), qevexecutor::ErrSessionContextNotFound)) {
      {
        std::lock_guard lk(goneMu_);
        gone_.insert(bound.SessionID);
      }
      log_.Info("grant renewal stopped",
                {{"event", "grant_renew"}, {"session_id", bound.SessionID}, {"cause", "no_session_context"}});
    }
    return;
  }
  if (sc->ID != bound.SessionID) return;
  PairedIDs p = o_.Local->Paired();
  if (!p.Paired || sc->EnvironmentID.empty() || sc->EnvironmentID != p.MachineID) return;

  Metadata md(sc->Metadata.begin(), sc->Metadata.end());
  std::string_view token;
  if (auto it = md.find(MetaGrant); it != md.end()) token = it->second;
  auto v = [&] {
    auto [vctx, cancel] = base::WithTimeout(ctx, contextTimeout, *clock_);
    auto r = verifier_.Verify(vctx, token);
    cancel();
    return r;
  }();
  if (!v || v->JTI == bound.JTI || v->Ref != bound.FolderRef || v->Expiry <= bound.Expiry) return;
  Grant g = std::move(*v);
  if (ResolveSpace(g, md)) {
    log_.Warn("grant renewal refused",
              {{"event", "grant_renew"}, {"session_id", bound.SessionID}, {"cause", "space_mismatch"}});
    return;
  }
  base::Error err = [&] {
    auto [sctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
    auto e = o_.Store->BindGrantInSpace(sctx, g.JTI, bound.SessionID, g.Ref, g.Space.ID, g.Expiry);
    cancel();
    return e;
  }();
  if (err) {
    if (base::Is(err, store::ErrConflict))
      log_.Warn("grant renewal refused",
                {{"event", "grant_renew"}, {"session_id", bound.SessionID}, {"cause", "grant_reused"}});
    else
      log_.Warn("grant renewal failed", {{"event", "grant_renew"},
                                         {"session_id", bound.SessionID},
                                         {"cause", "store_" + std::string(obs::ErrKind(err))}});
    return;
  }
  remember(bound.SessionID, g);
  log_.Info("grant renewed",
            {{"event", "grant_renew"},
             {"session_id", bound.SessionID},
             {"grant.jti_hash", obs::JTIHash(g.JTI)},
             {"grant.exp", static_cast<int64_t>(
                               std::chrono::duration_cast<std::chrono::seconds>(g.Expiry.time_since_epoch()).count())}});
}

}  // namespace ostrel::admission
