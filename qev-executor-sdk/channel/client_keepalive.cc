// The keep-alive side of the executor client: heartbeats, token renewal, the
// stability mark, the suspend check, and reconnecting after a loss with a
// jittered back-off (or ending on the service's terminal answers).
//
// One reconnect at a time: reconnectBusy_ is set when a reconnect is
// scheduled and cleared only when an attempt registers. A loss reported while
// it is set (the read task of the attempt's own connection, say) is merged:
// it is checked for a terminal close and a refusal as usual, but schedules
// nothing, since the attempt under way fails and schedules the next one
// itself. So the attempt count grows once per loss.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/rpc_codes.h"
#include "base/text.h"
#include "base/net/ws.h"
#include "qev-executor-sdk/channel/client_impl.h"

namespace qevexecutor {

namespace {

inline const base::Error errResumedFromSuspend = base::New("qevexecutor: host resumed from suspend");

constexpr int closeGoingAway = 1001;
constexpr int closeNormal = 1000;

// A fixed error of the package carrying the text and detail of its cause.
base::Error withCause(const base::Error& fixed, std::string text, const base::Error& cause) {
  auto d = std::make_shared<detail::CauseDetail>();
  d->Cause = cause;
  return base::ErrorBuilder{.message = std::move(text), .cause = fixed, .detail = std::move(d)}.Build();
}

}  // namespace

bool RefusedRegistration(const base::Error& err) {
  if (const auto* rpc = base::As<RPCError>(err))
    return rpc->Code == base::rpc::executor::CapabilityUnavailable || rpc->Code == base::rpc::InvalidParams;
  if (const auto* ce = base::As<CloseError>(err)) {
    if (ce->Code != 4002) return false;
    return base::ToLowerASCII(ce->Reason).find("registration refused") != std::string::npos;
  }
  return false;
}

base::Error CarriedCause(const base::Error& err) {
  if (!base::Is(err, ErrRegistrationRefused) && !base::Is(err, ErrReconnectExhausted)) return {};
  const auto* d = base::As<detail::CauseDetail>(err);
  return d ? d->Cause : base::Error();
}

uint64_t ClientImpl::scheduleTask(base::Duration d, std::function<void()> fn) {
  return clock().Schedule(d, [l = life_.l, fn = std::move(fn)] {
    std::lock_guard lock(l->m);
    if (!l->client || l->client->rootCtx_.Done()) return;
    l->client->Spawn(fn);
  });
}

void ClientImpl::startKeepAlive() {
  bool lostAlready;
  {
    std::lock_guard lock(mu_);
    if (keepAliveStarted_) return;
    keepAliveStarted_ = true;
    lostAlready = !conn_ && !stopped_;
  }
  if (base::Error err = tasks_.Go([this](const base::Context&) { heartbeatLoop(); })) log(LogError, "cannot start the heartbeat", err);
  if (base::Error err = tasks_.Go([this](const base::Context&) { suspendLoop(); }))
    log(LogError, "cannot start the suspend check", err);
  // The connection of Start was lost before the keep-alive took over.
  if (lostAlready) scheduleReconnect(ErrNotConnected, false);
}

void ClientImpl::registered(const std::shared_ptr<detail::Connection>& c, const ExecutorTokenResponse& token,
                            bool current) {
  if (!current) return;
  base::Duration period;
  {
    std::lock_guard lock(mu_);
    period = heartbeatInterval_;
  }
  if (base::Error err = tasks_.Go([this, c, token](const base::Context&) { refreshTokenLoop(c, token); }))
    log(LogError, "cannot start the token renewal", err);
  scheduleTask(period, [this, c] { markStable(c); });
}

// ---- Heartbeats ----

void ClientImpl::heartbeatLoop() {
  for (;;) {
    base::Duration period;
    {
      std::lock_guard lock(mu_);
      period = heartbeatInterval_ > base::Duration::zero() ? heartbeatInterval_ : options_.HeartbeatInterval;
    }
    if (!rootCtx_.Sleep(period, clock())) return;
    heartbeat();
  }
}

void ClientImpl::heartbeat() {
  ExecutorHeartbeatParams p;
  std::shared_ptr<detail::Connection> c;
  {
    std::lock_guard lock(mu_);
    if (state_ != ConnectionState::Ready && state_ != ConnectionState::Draining) return;
    p.ConnectionID = connectionID_;
    p.ActiveSessions.assign(sessions_.begin(), sessions_.end());
    c = conn_;
  }
  p.SentAtMS = std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now().time_since_epoch()).count();
  if (options_.HeartbeatLoad) p.Load = options_.HeartbeatLoad();
  if (options_.HeartbeatSessionFiles) p.SessionFiles = options_.HeartbeatSessionFiles();
  ExecutorHeartbeatResult res;
  if (base::Error err = CallInto(rootCtx_, "executor.heartbeat", ToJSON(p), &res)) {
    log(LogWarn, "executor heartbeat failed", err);
    if (base::Is(err, base::DeadlineExceeded) && c) {
      log(LogWarn, "executor heartbeat timed out; closing the connection to reconnect");
      (void)detail::closeConnection(*c, closeGoingAway, "heartbeat timeout");
    }
    return;
  }
  if (res.Drain) {
    std::lock_guard lock(mu_);
    if (state_ == ConnectionState::Ready) state_ = ConnectionState::Draining;
  }
}

// ---- Token renewal ----

void ClientImpl::refreshTokenLoop(const std::shared_ptr<detail::Connection>& c, ExecutorTokenResponse token) {
  if (token.ExpiresIn < 1) return;
  base::TimePoint expiry = detail::addSaturating(clock().Now(), detail::secondsSaturating(token.ExpiresIn));
  base::Duration wait = detail::shareOfSeconds(TokenRenewShare, token.ExpiresIn);
  // The renewal serves this connection only: it ends with it, not at its
  // next renewal time, so lost connections leave no task behind.
  const base::Context& life = detail::connectionLife(*c);
  for (;;) {
    if (!life.Sleep(wait, clock())) return;
    if (currentConn() != c) return;
    // A silent token endpoint must not stall the renewal: it gets the
    // request time limit like every other call.
    auto [tctx, cancel] = base::WithTimeout(rootCtx_, options_.RequestTimeout, clock());
    auto tok = fetchToken(tctx);
    cancel();
    base::Error err = tok ? base::Error() : tok.error();
    if (tok) {
      err = CallInto(rootCtx_, "executor.token.refresh", ToJSON(ExecutorTokenRefreshParams{.Token = tok->Token}),
                     static_cast<ExecutorTokenRefreshResult*>(nullptr));
      if (!err) {
        if (tok->ExpiresIn < 1) return;
        expiry = detail::addSaturating(clock().Now(), detail::secondsSaturating(tok->ExpiresIn));
        wait = detail::shareOfSeconds(TokenRenewShare, tok->ExpiresIn);
        continue;
      }
      if (const auto* rpc = base::As<RPCError>(err);
          rpc && (rpc->Code == base::rpc::MethodNotFound || rpc->Code == base::rpc::executor::CapabilityUnavailable)) {
        log(LogInfo, "harness does not refresh executor tokens; reconnecting at expiry");
        return;
      }
    }
    base::TimePoint now = clock().Now();
    wait = expiry > now ? expiry - now : base::Duration::zero();
    log(LogWarn, "executor token refresh failed", err);
    if (wait < TokenRenewMinLeft) return;
    wait /= 2;
  }
}

void ClientImpl::markStable(const std::shared_ptr<detail::Connection>& c) {
  std::lock_guard lock(mu_);
  if (stopped_ || conn_ != c) return;
  stableConn_ = c;
  refusedStreak_ = 0;
}

// ---- Sleep ----

void ClientImpl::suspendLoop() {
  SuspendClocks& clocks = options_.Suspend ? *options_.Suspend : SystemSuspendClocks();
  SuspendReading prev = clocks.Read();
  while (rootCtx_.Sleep(SuspendCheckPeriod, clock())) {
    SuspendReading now = clocks.Read();
    base::Duration gap = SuspendGap(prev, now);
    prev = now;
    if (gap >= SuspendThreshold) resumed(gap);
  }
}

void ClientImpl::resumed(base::Duration gap) {
  std::shared_ptr<detail::Connection> c;
  bool wasRegistered = false, startNow = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    reconnectAttempts_ = 0;
    ++resumes_;
    c = conn_;
    wasRegistered = c && (state_ == ConnectionState::Ready || state_ == ConnectionState::Draining);
    reconnectNow_ = wasRegistered;
    if (!c && reconnectTimer_ != 0 && clock().Cancel(reconnectTimer_)) {
      reconnectTimer_ = 0;
      startNow = true;  // the waiting reconnect runs now; it stays the one
    }
  }
  log(LogInfo, fmt::format("host resumed after about {} suspended; reconnecting now",
                           base::FormatDuration(std::chrono::round<std::chrono::seconds>(gap))));
  if (wasRegistered) {
    Spawn([this, c] {
      (void)detail::closeConnection(*c, closeGoingAway, "host resumed from suspend");
      disconnected(c, errResumedFromSuspend);
    });
  } else if (startNow) {
    Spawn([this] { reconnect(); });
  }
}

// ---- Losses ----

void ClientImpl::lost(const std::shared_ptr<detail::Connection>& c, const base::Error& err) {
  if (finishOnTerminalClose(err)) return;
  bool keepAlive;
  std::shared_ptr<detail::Connection> stable;
  {
    std::lock_guard lock(mu_);
    keepAlive = keepAliveStarted_;
    stable = stableConn_;
  }
  bool refusal = c != stable && RefusedRegistration(err);
  if (!refusal) {
    std::lock_guard lock(mu_);
    refusedStreak_ = 0;
  } else if (countRefusedRegistration(err)) {
    return;
  }
  log(LogWarn, "executor connection lost", err);
  // Before the first successful Start, its caller decides what follows.
  if (keepAlive) scheduleReconnect(err, false);
}

bool ClientImpl::finishOnTerminalClose(const base::Error& err) {
  const auto* ce = base::As<CloseError>(err);
  if (!ce) return false;
  if (ce->Code == 4004) {
    finish(ErrReplaced, closeNormal, "replaced");
    return true;
  }
  if (ce->Code == 4003) {
    finish(err, closeNormal, "terminal close");
    return true;
  }
  return false;
}

bool ClientImpl::countRefusedRegistration(const base::Error& cause) {
  int n;
  {
    std::lock_guard lock(mu_);
    n = ++refusedStreak_;
  }
  if (n < MaxRefusedRegistrations) return false;
  base::Error err = withCause(
      ErrRegistrationRefused,
      fmt::format("{}: {} registrations in a row (a machine-scoped executor must declare the process or agent "
                  "capability): {}",
                  ErrRegistrationRefused.message(), n, cause.message()),
      cause);
  log(LogError, "executor registration refused; not reconnecting", err);
  finish(err, closeNormal, "registration refused");
  return true;
}

// ---- Reconnecting ----

void ClientImpl::scheduleReconnect(const base::Error& cause, bool fromAttempt) {
  int attempt = 0;
  bool exhausted = false;
  std::vector<std::string> lostSessions;
  std::vector<SessionsLostHook> hooks;
  uint64_t resumesBefore = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (reconnectBusy_ && !fromAttempt) return;  // merged into the one waiting or running
    reconnectBusy_ = true;
    resumesBefore = resumes_;
    if (options_.MaxReconnectAttempts > 0 && reconnectAttempts_ >= options_.MaxReconnectAttempts) {
      exhausted = true;
    } else {
      attempt = reconnectAttempts_++;
      if (disconnectedAt_ && clock().Now() - *disconnectedAt_ > leaseTTL_ && !sessions_.empty()) {
        lostSessions.assign(sessions_.begin(), sessions_.end());
        sessions_.clear();
        hooks = sessionsLost_;
      }
    }
  }
  if (exhausted) {
    base::Error err =
        withCause(ErrReconnectExhausted, fmt::format("{}: {}", ErrReconnectExhausted.message(), cause.message()), cause);
    log(LogError, "executor reconnect attempts exhausted", err);
    finish(err, closeNormal, "reconnect exhausted");
    return;
  }
  if (!lostSessions.empty()) {
    for (const auto& hook : hooks) hook(lostSessions);
  }
  double r = options_.Random ? options_.Random() : 0.5;
  base::Duration delay = detail::reconnectDelay(options_.ReconnectBaseDelay, options_.ReconnectMaxDelay, attempt, r);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (reconnectNow_) {
      reconnectNow_ = false;
      delay = base::Duration::zero();
    }
    // A wake-up after the attempt was counted found no wait to cut short: skip this one.
    if (resumes_ != resumesBefore) delay = base::Duration::zero();
    reconnectTimer_ = scheduleTask(delay, [this] { reconnect(); });
  }
  log(LogInfo, fmt::format("reconnecting executor channel in {}", base::FormatDuration(delay)));
}

void ClientImpl::reconnect() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    reconnectTimer_ = 0;
  }
  if (options_.HTTPClient) options_.HTTPClient->CloseIdleConnections();
  // Bounded like every request: a token endpoint that never answers is a
  // failed attempt, not a client stuck "connecting".
  auto [tctx, cancel] = base::WithTimeout(rootCtx_, options_.RequestTimeout, clock());
  auto tok = fetchToken(tctx);
  cancel();
  if (!tok) {
    if (base::Is(tok.error(), ErrCredentialRejected)) {
      log(LogError, "executor credential rejected; not reconnecting", tok.error());
      finish(tok.error(), closeNormal, "credential rejected");
      return;
    }
    log(LogWarn, "executor reconnect token request failed", tok.error());
    scheduleReconnect(tok.error(), true);
    return;
  }
  base::Error err = connect(rootCtx_, std::move(*tok));
  if (!err) {
    bool lostAgain;
    {
      std::lock_guard lock(mu_);
      reconnectBusy_ = false;
      // A loss of the new connection merged while this attempt still ran.
      lostAgain = !conn_ && !stopped_;
    }
    if (lostAgain) scheduleReconnect(ErrNotConnected, false);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  if (finishOnTerminalClose(err)) return;
  if (RefusedRegistration(err) && countRefusedRegistration(err)) return;
  log(LogWarn, "executor reconnect failed", err);
  scheduleReconnect(err, true);
}

// ---- Session MCP channels ----

size_t ClientImpl::mcpFrameLimit() const {
  std::lock_guard lock(mu_);
  return detail::mcpFrameLimit(registration_ ? registration_->MaxMCPFrameBytes : 0);
}

base::Result<std::unique_ptr<MCPChannel>> ClientImpl::OpenMCPChannel(const base::Context& ctx,
                                                                     std::string_view sessionID,
                                                                     std::string_view serverKey) {
  struct source final : MCPChannelSource {
    explicit source(ClientImpl& c) : c(c) {}
    bool mcpStopped() override {
      std::lock_guard lock(c.mu_);
      return c.stopped_;
    }
    base::Result<ExecutorTokenResponse> mcpToken(const base::Context& ctx) override { return c.fetchToken(ctx); }
    const Options& mcpOptions() override { return c.options_; }
    int64_t mcpRegisteredFrameLimit() override {
      std::lock_guard lock(c.mu_);
      return c.registration_ ? c.registration_->MaxMCPFrameBytes : 0;
    }
    ClientImpl& c;
  } src(*this);
  return detail::openMCPChannel(src, ctx, sessionID, serverKey);
}

detail::ClientTestAccess::KeepAlive detail::ClientTestAccess::KeepAliveState(Client& client) {
  ClientImpl& c = ClientImpl::Of(client);
  std::lock_guard lock(c.mu_);
  return {.ReconnectAttempts = c.reconnectAttempts_, .RefusedStreak = c.refusedStreak_,
          .ReconnectBusy = c.reconnectBusy_};
}

}  // namespace qevexecutor
