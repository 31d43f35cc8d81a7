#include "internal/service/desktop/desktop_lease.h"

#include <mutex>

#include "base/rpc_codes.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/params.h"
#include "internal/ipc/protocol.h"
#include "internal/obs/redact.h"
#include "internal/service/hooks.h"
#include "internal/service/rpc.h"

namespace ostrel::service {

namespace json = base::json;

// The defaults of the abstract lease, for a stand-in without methods.
json::Value DesktopStatusJSON(const store::DesktopState& st) {
  json::Value v = json::Value::object();
  v["contract"] = 1;
  v["version"] = st.Version == 0 ? 1 : st.Version;
  v["profile_id"] = st.ProfileID;
  v["generation"] = st.Generation;
  v["phase"] = st.Phase.empty() ? std::string(store::DesktopIdle) : st.Phase;
  v["operation_id"] = st.Operation;
  if (!st.Reason.empty()) v["reason"] = st.Reason;
  return v;
}

base::Error notActiveDesktop() {
  return ipc::NewError(base::rpc::ipc::Forbidden, ipc::kind::Forbidden,
                       "only the active desktop may control execution", false);
}

base::Error DecodeJSON(const json::Value& v, DesktopActivation& p) {
  json::Fields f(v);
  f.Get("server", p.Server)
      .Get("user_id", p.UserID)
      .Get("operation_id", p.OperationID)
      .Get("expected_generation", p.ExpectedGeneration)
      .Get("enable", p.Enable)
      .Allow("screen");  // the desktop may send it; nothing here reads it
  return f.Strict();
}

namespace {

struct HeartbeatParams {
  int64_t Generation = 0;
};
base::Error DecodeJSON(const json::Value& v, HeartbeatParams& p) {
  json::Fields f(v);
  f.Get("generation", p.Generation);
  return f.Strict();
}

struct StopParams {
  int64_t Generation = 0;
  std::string OperationID;
  std::string Reason;
};
base::Error DecodeJSON(const json::Value& v, StopParams& p) {
  json::Fields f(v);
  f.Get("generation", p.Generation).Get("operation_id", p.OperationID).Get("reason", p.Reason);
  return f.Strict();
}

}  // namespace

DesktopLease::DesktopLease(std::shared_ptr<store::DB> db, int32_t pid, uint64_t started, std::function<void()> stop,
                           store::DesktopState state, base::Clock* clock)
    : db_(std::move(db)),
      pid_(pid),
      started_(started),
      stop_(std::move(stop)),
      clock_(clock ? clock : &base::RealClock()),
      state_(std::move(state)) {
  until_ = base::AddSaturating(clock_->Now(), LeaseTerm);
}

std::shared_ptr<DesktopLease> newDesktopControl(std::shared_ptr<store::DB> db, int32_t pid, uint64_t started,
                                                std::function<void()> stop, store::DesktopState state,
                                                base::Clock* clock) {
  return std::make_shared<DesktopLease>(std::move(db), pid, started, std::move(stop), std::move(state), clock);
}

void DesktopLease::setLog(obs::Logger log) {
  std::lock_guard lk(mu_);
  log_ = std::move(log);
}

void DesktopLease::setBeforeUpdate(std::function<base::Error(const base::Context&)> fn) {
  std::lock_guard lk(mu_);
  beforeUpdate_ = std::move(fn);
}

store::DesktopState DesktopLease::state() {
  std::lock_guard lk(mu_);
  return state_;
}

std::optional<json::Value> DesktopLease::status() {
  std::lock_guard lk(mu_);
  return DesktopStatusJSON(state_);
}

bool DesktopLease::allowedLocked() {
  // Tested on every call: execution stops the instant the lease runs out,
  // before the watcher has recorded anything.
  return state_.Phase == store::DesktopActive && clock_->Now() < until_;
}

bool DesktopLease::allowed() {
  std::lock_guard lk(mu_);
  return allowedLocked();
}

bool DesktopLease::activeDesktopLocked(const ipc::Peer& peer) const {
  return !peer.Task && peer.Class == ipc::Class::Desktop && peer.PID == pid_ && peer.StartTime != 0 &&
         peer.StartTime == started_;
}

bool DesktopLease::isActiveDesktop(const ipc::Peer& peer) {
  std::lock_guard lk(mu_);
  return activeDesktopLocked(peer) && allowedLocked();
}

base::Result<json::Value> DesktopLease::beginStop(const base::Context& ctx, int64_t generation,
                                                  std::string_view operation, std::string_view reason) {
  auto next = store::BeginDesktopStop(*db_, ctx, generation, operation, reason);
  if (!next) {
    // A conflict leaves lease and run alone; the desktop retries with the
    // current record.
    if (base::Is(next.error(), store::ErrConflict)) return desktopChanged();
    // Execution never goes on with a record the store refused to write.
    log_.Warn("desktop lifecycle", {{"event", "desktop_lifecycle"},
                                    {"operation_id", operation},
                                    {"generation", generation},
                                    {"reason", reason},
                                    {"err_kind", obs::ErrKind(next.error())}});
    until_ = base::ZeroTime;
    if (stop_) stop_();
    return rpcerr::Internal();
  }
  state_ = *next;
  log_.Info("desktop lifecycle", {{"operation_id", state_.Operation},
                                  {"generation", state_.Generation},
                                  {"profile_id", state_.ProfileID},
                                  {"reason", state_.Reason},
                                  {"phase", state_.Phase}});
  until_ = base::ZeroTime;
  if (stop_) stop_();
  return DesktopStatusJSON(state_);
}

base::Error DesktopLease::endWithReason(const base::Context& ctx, std::string_view reason) {
  std::lock_guard lk(mu_);
  if (state_.Phase != store::DesktopActive) return {};
  const int64_t gen = state_.Generation;
  auto r = beginStop(ctx, gen, "ended-" + std::to_string(gen), reason);
  if (!r) return r.error();
  return {};
}

void DesktopLease::watch(const base::Context& ctx) {
  const auto keep = base::WithoutCancel(ctx);
  while (ctx.Sleep(LeaseWatchTick, *clock_)) {
    std::lock_guard lk(mu_);
    if (state_.Phase != store::DesktopActive || clock_->Now() < until_) continue;
    const int64_t gen = state_.Generation;
    (void)beginStop(keep, gen, "lost-" + std::to_string(gen), store::StopLost);
  }
}

void DesktopLease::registerMethods(ipc::Server* srv) {
  // The lease outlives the server: the account's options hold it.
  srv->Handle("service.desktop.activate", ipc::GroupControl,
              [this](const base::Context& ctx, const ipc::Peer& peer, const json::RawValue& params) {
                return activate(ctx, peer, params);
              });
  srv->Handle("service.desktop.heartbeat", ipc::GroupControl,
              [this](const base::Context& ctx, const ipc::Peer& peer, const json::RawValue& params) {
                return heartbeat(ctx, peer, params);
              });
  srv->Handle("service.desktop.stop", ipc::GroupControl,
              [this](const base::Context& ctx, const ipc::Peer& peer, const json::RawValue& params) {
                return requestStop(ctx, peer, params);
              });
  srv->Handle("service.desktop.status", ipc::GroupRead,
              [this](const base::Context&, const ipc::Peer&, const json::RawValue&) -> base::Result<json::Value> {
                return *status();
              });
}

base::Result<json::Value> DesktopLease::activate(const base::Context&, const ipc::Peer& peer,
                                                 const json::RawValue& params) {
  DesktopActivation p;
  TRY(ipc::DecodeParams(params, p));
  auto profile = identity::NewProfile(p.Server, p.UserID);
  if (!profile) return desktopChanged();
  std::lock_guard lk(mu_);
  if (!activeDesktopLocked(peer)) return notActiveDesktop();
  // Only a repetition of the activation that started this run; another
  // account needs this one stopped and a new waiting state.
  if (state_.Phase == store::DesktopActive && state_.ProfileID == profile->ID &&
      state_.Operation == p.OperationID && p.ExpectedGeneration < INT64_MAX &&
      state_.Generation == p.ExpectedGeneration + 1) {
    return DesktopStatusJSON(state_);
  }
  return desktopChanged();
}

base::Result<json::Value> DesktopLease::heartbeat(const base::Context&, const ipc::Peer& peer,
                                                  const json::RawValue& params) {
  HeartbeatParams p;
  TRY(ipc::DecodeParams(params, p));
  std::lock_guard lk(mu_);
  if (!activeDesktopLocked(peer)) return notActiveDesktop();
  const auto now = clock_->Now();
  // An expired lease is never renewed, even before the watcher has acted.
  if (state_.Phase != store::DesktopActive || p.Generation != state_.Generation || !(now < until_)) {
    return desktopChanged();
  }
  until_ = base::AddSaturating(now, LeaseTerm);
  return DesktopStatusJSON(state_);
}

base::Result<json::Value> DesktopLease::requestStop(const base::Context& ctx, const ipc::Peer& peer,
                                                    const json::RawValue& params) {
  StopParams p;
  TRY(ipc::DecodeParams(params, p));
  std::lock_guard lk(mu_);
  if (!activeDesktopLocked(peer)) return notActiveDesktop();
  if (p.Reason == store::StopUpdate && state_.Phase == store::DesktopActive) {
    if (p.Generation != state_.Generation) return desktopChanged();
    // Holds the update drain; refuses (and releases it) while work runs,
    // and the lease then goes on.
    if (beforeUpdate_) {
      if (auto err = beforeUpdate_(ctx)) return err;
    }
  }
  return beginStop(ctx, p.Generation, p.OperationID, p.Reason);
}

}  // namespace ostrel::service
