#include "internal/service/reconnect.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "internal/service/run_state.h"
#include "internal/store/processes.h"

namespace ostrel::service {

namespace {

constexpr base::Duration LookupLimit = std::chrono::seconds(5);

}  // namespace

std::string realPath(std::string_view path) {
  std::string clean = base::fs::CleanPath(path);
  char* r = ::realpath(clean.c_str(), nullptr);
  if (!r) return clean;
  std::string out(r);
  ::free(r);
  return out;
}

bool sameModels(const std::vector<brain::ModelChoice>& declared, const std::vector<brain::ModelChoice>& now) {
  std::vector<const brain::ModelChoice*> reduced;
  std::set<std::string_view> seen;
  for (const auto& m : now) {
    if (m.ID.empty() || !seen.insert(m.ID).second) continue;
    reduced.push_back(&m);
  }
  if (reduced.size() != declared.size()) return false;
  for (size_t i = 0; i < reduced.size(); i++) {
    if (reduced[i]->ID != declared[i].ID || reduced[i]->Name != declared[i].Name) return false;
  }
  return true;
}

Reconnector::Reconnector(ReconnectorOptions o)
    : o_(std::move(o)), clock_(o_.Clock ? o_.Clock : &base::RealClock()), flags_(o_.Flags) {
  if (o_.Log) log_ = *o_.Log;
  if (!flags_) flags_ = std::make_shared<ReconnectFlags>();
  cfg_ = o_.Config;
  buildCfg_ = o_.Config;
}

void Reconnector::run(const base::Context& ctx) {
  base::Timer tick(o_.Poll, *clock_);
  for (;;) {
    auto r = base::WaitAny(ctx, {kick_, tick});
    if (!r) {
      tick.Stop();
      return;
    }
    if (*r == 1) tick.Reset(o_.Poll);
    (void)check(ctx);
  }
}

BrainSettings Reconnector::config() {
  std::lock_guard lk(mu_);
  return cfg_;
}

BrainSettings Reconnector::building() {
  std::lock_guard lk(mu_);
  buildCfg_ = cfg_;
  return cfg_;
}

void Reconnector::setApplied(const executor::BrainApplied& a) {
  {
    std::lock_guard lk(mu_);
    applied_ = a;
    pass_++;
    stale_ = false;
    firstPending_ = {};
  }
  if (o_.State) o_.State->setPending({});
}

void Reconnector::turn(bool active) { turns_.fetch_add(active ? 1 : -1); }

void Reconnector::staleRoot() {
  {
    std::lock_guard lk(mu_);
    stale_ = true;
  }
  wake();
}

void Reconnector::connectionEnded() {
  {
    std::lock_guard lk(mu_);
    applied_.reset();
    pass_++;
    stale_ = false;
    firstPending_ = {};
  }
  flags_->registered.store(false);
  if (o_.State) o_.State->setPending({});
}

bool Reconnector::sleepCtx(const base::Context& ctx, base::Duration d) {
  base::Notify never;
  auto r = base::WaitAny(ctx, d, {never}, *clock_);
  return !r && base::IsTimeout(r.error()) && !ctx.Done();
}

bool Reconnector::newRoot(const std::vector<std::string>& appliedRoots) {
  if (!o_.wantedRoots) return false;
  std::set<std::string> known;
  for (const auto& r : appliedRoots) known.insert(realPath(r));
  for (const auto& w : o_.wantedRoots()) {
    if (!known.contains(realPath(w))) return true;
  }
  return false;
}

std::vector<std::string> Reconnector::pendingReasons(const base::Context& ctx, bool screenDue) {
  uint64_t pass = 0;
  return reasonsOf(ctx, screenDue, &pass);
}

std::vector<std::string> Reconnector::reasonsOf(const base::Context& ctx, bool screenDue, uint64_t* pass) {
  std::optional<executor::BrainApplied> applied;
  BrainSettings cfg, built;
  bool stale = false;
  {
    std::lock_guard lk(mu_);
    *pass = pass_;
    applied = applied_;
    cfg = cfg_;
    built = buildCfg_;
    stale = stale_;
  }
  std::vector<std::string> out;
  if (!applied) return out;
  // The runtime may have been installed since the pass found it missing.
  bool config = cfg != built;
  if (!config && applied->State == brain::StateMissingRuntime && cfg.enabled) {
    config = o_.runtimeReady ? o_.runtimeReady(cfg.runtimeDir) : brain::Runtime(cfg.runtimeDir).has_value();
  }
  if (config) out.emplace_back(ReasonConfig);
  if (cfg.enabled && applied->State != brain::StateOff && applied->State != brain::StateMissingRuntime &&
      o_.modelSource) {
    auto [c, cancel] = base::WithTimeout(ctx, LookupLimit, *clock_);
    auto m = brain::Lookup(c, o_.modelSource);
    cancel();
    if (m && (applied->BaseURL.empty() || applied->BaseURL != m->BaseURL || applied->Model != m->Model ||
              !sameModels(applied->Models, m->Models))) {
      out.emplace_back(ReasonModel);
    }
  }
  if (applied->Registered && (stale || newRoot(applied->Roots))) out.emplace_back(ReasonFolder);
  if (o_.Screen.canDeclare && o_.Screen.canDeclare() != applied->ComputerUse) out.emplace_back(ReasonComputerUse);
  if (screenDue) out.emplace_back(ReasonScreenLive);
  return out;
}

bool Reconnector::idle(const base::Context& ctx) {
  if (turns_.load() != 0) return false;
  if (o_.transfers && o_.transfers() > 0) return false;
  if (!o_.Store) return true;
  auto live = store::ListLiveProcesses(*o_.Store, ctx);
  return live && live->empty();
}

bool Reconnector::check(const base::Context& ctx) {
  if (o_.Screen.refreshGrants) o_.Screen.refreshGrants();
  const bool screenDue = o_.Screen.checkScreenPermissions && o_.Screen.checkScreenPermissions();
  if (o_.Screen.cuTick) o_.Screen.cuTick();
  uint64_t pass = 0;
  auto reasons = reasonsOf(ctx, screenDue, &pass);
  if (o_.State) o_.State->setPending(reasons);
  {
    std::lock_guard lk(mu_);
    const auto now = clock_->Now();
    // The pass applied anew or ended meanwhile: these reasons are of the
    // one before.
    if (pass != pass_) return false;
    if (reasons.empty()) {
      firstPending_ = {};
      return false;
    }
    if (firstPending_ == base::TimePoint{}) firstPending_ = now;
    if (now - firstPending_ < o_.Debounce || now - lastReconnect_ < o_.Debounce) return false;
  }
  // A lone computer-use change waits for the remote-screen session.
  if (o_.Screen.checkScreenPermissions && reasons.size() == 1 && reasons[0] == ReasonComputerUse &&
      o_.Screen.hasSession && o_.Screen.hasSession()) {
    return false;
  }
  // FirstPending stays: the first idle check reconnects.
  if (!idle(ctx)) return false;
  // Reasons of a pass that ended during the idle read would cancel the
  // next one.
  {
    std::lock_guard lk(mu_);
    if (pass != pass_) return false;
    lastReconnect_ = clock_->Now();
    firstPending_ = {};
  }
  auto list = base::json::Encode(base::json::Value(reasons));
  log_.Info("reconnecting to apply a change",
            {{"event", "reconnect"}, {"reasons", obs::RawJSON{list ? *list : std::string("[]")}}});
  flags_->reconnecting.store(true);
  if (o_.cancelRunner) o_.cancelRunner();
  return true;
}

}  // namespace ostrel::service
