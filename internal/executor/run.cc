// Run: one connection pass, how it ends, and the drain on a shutdown.
#include <cerrno>
#include <optional>
#include <variant>

#include "base/cleanup.h"
#include "base/rpc_codes.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/net/unix_socket.h"
#include "base/net/ws.h"
#include "internal/executor/runner.h"
#include "internal/executor/steps.h"
#include "internal/obs/redact.h"
#include "internal/store/processes.h"
#include "internal/store/settings.h"
#include "internal/store/sweep.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {

namespace {

// Statuses that say "try again later": a time-out, too many requests, or a
// server failure.
bool passingStatus(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// The path of an absolute URL, without query and fragment.
std::string_view urlPath(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : url.find('/', scheme + 3);
  if (start == std::string_view::npos) return "";
  std::string_view rest = url.substr(start);
  return rest.substr(0, rest.find_first_of("?#"));
}

bool tokenRequest(const base::http::Request& req) {
  if (req.Method != "POST") return false;
  std::string_view path = urlPath(req.URL);
  return path.ends_with("/api/v1/executors/token") ||
         (path.find("/v1/machines/") != std::string_view::npos && path.ends_with("/token"));
}

bool websocketOpening(const base::http::Request& req) {
  return base::EqualFoldASCII(req.Header.Get("Upgrade"), "websocket");
}

// A "starting" row is a launch whose child has not reported yet. Within its
// report window it is about to run, so the drain waits for it like a running
// one rather than sweeping it before it could report; past the window its
// child is gone or refused, and the row is as good as ended (the sweep then
// drops it).
bool mayStillReport(const store::Process& row, base::TimePoint now) {
  return row.State == store::ProcessStarting && now - row.CreatedAt < store::SweepStartingTTL;
}

}  // namespace

// ---- Classifiers ----

base::Result<base::http::Response> RegistrationTransport::Do(const base::Context& ctx, base::http::Request req) {
  bool registration = tokenRequest(req) || websocketOpening(req);
  auto resp = next_->Do(ctx, std::move(req));
  if (!resp || !registration || !passingStatus(resp->Status)) return resp;
  resp->Body.reset();  // closes the answer
  return ErrRegistrationUnavailable;
}

qevexecutor::Dialer registrationDialer(qevexecutor::Dialer next) {
  return [next = std::move(next)](const base::Context& ctx, const qevexecutor::ExecutorTokenResponse& token,
                                  const std::string& subprotocol,
                                  const qevexecutor::ChannelTarget& target) -> base::Result<std::unique_ptr<qevexecutor::Conn>> {
    auto conn = next(ctx, token, subprotocol, target);
    if (conn) return conn;
    const auto* he = base::As<base::ws::HandshakeError>(conn.error());
    if (he && passingStatus(he->Status)) return ErrRegistrationUnavailable;
    return conn;
  };
}

bool networkFailure(const base::Error& err) {
  if (base::Is(err, base::http::ErrNetwork) || base::Is(err, base::unixsock::ErrEOF)) return true;
  switch (base::ErrnoOf(err)) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

bool registrationRefused(const base::Error& err) {
  return base::Is(err, qevexecutor::ErrRegistrationRefused) || qevexecutor::RefusedRegistration(err);
}

bool registrationUnavailable(const base::Error& err) {
  if (base::Is(err, ErrRegistrationUnavailable) || base::IsTimeout(err) || networkFailure(err)) return true;
  // The token endpoint answered something unreadable: the next pass asks again.
  if (base::Is(err, qevexecutor::ErrTokenResponseUnreadable)) return true;
  const auto* rpc = base::As<qevexecutor::RPCError>(err);
  return rpc && (rpc->Code == base::rpc::executor::TemporaryFailure || rpc->Code == base::rpc::executor::Busy);
}

std::string registeredConnectionState(const ConnectionStateReader* client) {
  if (!client) return std::string(StateRegistered);
  std::string s = client->State();
  if (s == "ready") return std::string(StateRegistered);
  if (s == StateClosed || s == StateDraining || s == StateConnecting) return s;
  return std::string(StateDisconnected);
}

base::Error causeErr(const base::Error& sentinel, const base::Error& cause) {
  if (!cause) return sentinel;
  return base::ErrorBuilder{.message = sentinel.message() + ": " + std::string(obs::ErrKind(cause)), .cause = sentinel}
      .Build();
}

// ---- The pass ----

void Runner::reportState(std::string_view state) {
  if (opts_.OnState) opts_.OnState(state);
}

base::Error Runner::Run(const base::Context& ctx) {
  if (ran_) return base::New("executor: the runner has already run");
  ran_ = true;
  auto passAndCancel = base::WithCancel(ctx);
  const base::Context pass = passAndCancel.first;
  const base::CancelFunc cancelPass = passAndCancel.second;
  base::TaskGroup tasks(pass);
  // The releases, on every return and in this order: "closed" is always
  // the last state reported.
  base::Cleanup release([&] {
    reportState(StateClosed);
    cancelPass();
    tasks.Wait();
    releaseBuilt();
  });
  if (base::Error err = openPIDSock(tasks)) return err;
  for (auto step : {&Runner::reap, &Runner::watchFullAccess, &Runner::watchGrantExpiry}) {
    if (base::Error err = tasks.Go([this, step](const base::Context& c) { (this->*step)(c); }))
      return base::Wrap(err, "executor: background task");
  }
  logOp(log_, "start", "ok", "", "", 0, 0, 0);
  reportState(StateConnecting);
  base::Result<qevexecutor::ExecutorRegisterResult> reg;
  {
    auto [startCtx, cancelStart] = base::WithTimeout(pass, wait(opts_.RegistrationTimeout, registrationTimeout), clock());
    reg = client_->Start(startCtx);
    cancelStart();
  }
  if (!reg) {
    stopping_.store(true);
    return finishStart(pass, reg.error());
  }
  logOp(log_, "register", "ok", reg->ExecutorID, "", 0, reg->LeaseTTLMS, reg->HeartbeatIntervalMS);
  const auto* reader = dynamic_cast<const ConnectionStateReader*>(client_.get());
  std::string last = registeredConnectionState(reader);
  reportState(last);
  // Only changes are reported, and only from this task.
  base::Duration poll = wait(opts_.StatePoll, connectionStatePoll);
  base::Timer tick(clock());
  if (reader) tick.Reset(poll);
  auto done = client_->Done();
  std::optional<std::monostate> finished;
  for (;;) {
    auto got = reader ? base::WaitAny(pass, {tick, done->Case(finished)}) : base::WaitAny(pass, {done->Case(finished)});
    if (!got) return shutdown();
    if (reader && *got == 0) {
      tick.Reset(poll);
      std::string now = registeredConnectionState(reader);
      if (now != last) {
        reportState(now);
        last = std::move(now);
      }
      continue;
    }
    stopping_.store(true);
    return finishClient(client_->Err());
  }
}

base::Error Runner::finishStart(const base::Context& pass, const base::Error& err) {
  base::Cleanup stop([this] { stopClient("start failed"); });
  if (base::Is(err, qevexecutor::ErrCredentialRejected)) return mark("revoked", "credential_rejected");
  if (pass.Done()) {
    logOp(log_, "stop", "ok", "", "", 0, 0, 0);
    return {};
  }
  if (registrationRefused(err)) return refused(err);
  logOp(log_, "start", "fail", "", clientErrKind(err), 1, 0, 0);
  if (registrationUnavailable(err)) return ErrRegistrationUnavailable;
  return base::New("executor: start failed");
}

base::Error Runner::finishClient(const base::Error& err) {
  if (!err) {
    logOp(log_, "stop", "ok", "", "", 0, 0, 0);
    return {};
  }
  if (base::Is(err, qevexecutor::ErrReplaced)) return mark("replaced", "4004");
  if (base::Is(err, qevexecutor::ErrCredentialRejected)) return mark("revoked", "credential_rejected");
  if (registrationRefused(err)) return refused(err);
  logOp(log_, "stop", "fail", "", clientErrKind(err), 1, 0, 0);
  return base::New("executor: client stopped");
}

base::Error Runner::refused(const base::Error& err) {
  logRefused(err);
  logOp(log_, "stop", "fail", "", "registration_refused", 1, 0, 0);
  return ErrRegistrationRefused;
}

base::Error Runner::mark(std::string_view kind, std::string_view reason) {
  if (!opts_.Store) {
    logOp(log_, "stop", "fail", "", "marker", 1, 0, 0);
    return detail::errMarkerNotRecorded;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), wait(opts_.StopTimeout, stopTimeout), clock());
  base::Error err = store::SetMarker(*opts_.Store, ctx, kind, reason, clock().Now());
  cancel();
  if (err) {
    logOp(log_, "stop", "fail", "", obs::ErrKind(err), 1, 0, 0);
    return causeErr(detail::errMarkerNotRecorded, err);
  }
  logOp(log_, "stop", "ok", "", kind, 0, 0, 0);
  return {};
}

base::Error Runner::shutdown() {
  stopping_.store(true);
  reportState(StateDraining);
  if (terms_) terms_->Close();
  return drain(wait(opts_.Grace, ShutdownGrace), wait(opts_.StopTimeout, stopTimeout));
}

base::Error Runner::drain(base::Duration grace, base::Duration opTimeout) {
  // Wait for the running commands to end, counting them every poll.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), grace, clock());
    base::Duration poll = wait(opts_.DrainPoll, drainPoll);
    for (;;) {
      if (!opts_.Store) break;
      // The reaper ended with the pass: the drain sees processes end itself.
      reapOnce(ctx);
      auto rows = store::ListLiveProcesses(*opts_.Store, ctx);
      if (rows) {
        const base::TimePoint now = clock().Now();
        size_t live = 0;
        for (const auto& row : *rows) live += row.State == store::ProcessRunning || mayStillReport(row, now);
        if (live == 0) break;
      }
      if (!ctx.Sleep(poll, clock())) break;
    }
    cancel();
  }
  // Stop what is left. Each of the sweep's two waits for a group takes at
  // most half of the limit, so a group that ignores SIGTERM still gets its
  // SIGKILL within it.
  base::Error err;
  if (opts_.Store) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opTimeout, clock());
    auto swept = store::SweepVerified(ctx, opts_.Store.get(), signalGroup, groupGone, {.TermWait = opTimeout / 2});
    cancel();
    err = swept.second;
  }
  if (err) {
    logOp(log_, "stop", "fail", "", obs::ErrKind(err), 0, 0, 0);
    stopClient("shutdown");
    return causeErr(detail::errSweepFailed, err);
  }
  stopClient("shutdown");
  logOp(log_, "stop", "ok", "", "", 0, 0, 0);
  return {};
}

void Runner::stopClient(std::string_view reason) {
  if (!client_) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), wait(opts_.StopTimeout, stopTimeout), clock());
  (void)client_->Stop(ctx, reason);
  cancel();
}

}  // namespace ostrel::executor
