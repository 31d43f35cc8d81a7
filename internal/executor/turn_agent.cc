// The turn agent and its place in the build.
#include "internal/executor/turn_agent.h"

#include <filesystem>

#include "base/cleanup.h"
#include "base/fs.h"
#include "base/rpc_codes.h"
#include "internal/executor/runner.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {

namespace {

base::Error refusal(int code, std::string message, std::string reason) {
  return qevexecutor::NewRPCError(code, std::move(message), qevexecutor::JSONRPCErrorData{.Reason = std::move(reason)});
}

// The cleaned, resolved form of an absolute folder; none for a relative one
// (it would be read against the service's own working folder) or one that
// cannot be resolved.
std::optional<std::filesystem::path> resolved(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return std::nullopt;
  std::error_code ec;
  auto p = std::filesystem::canonical(base::fs::CleanPath(dir), ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

TurnAgent::TurnAgent(const std::shared_ptr<qevexecutor::AgentHandler>& host, AdmitFunc admit,
                     std::vector<std::string> roots, std::shared_ptr<executor::Turns> turns)
    : host_(host), admit_(std::move(admit)), roots_(std::move(roots)), turns_(std::move(turns)) {}

base::Result<std::shared_ptr<qevexecutor::AgentHandler>> TurnAgent::host() const {
  auto h = host_.lock();
  if (!h) return ErrBrainClosed;
  return h;
}

std::shared_ptr<TurnAgent> newTurnAgent(std::shared_ptr<qevexecutor::AgentHandler> host, TurnAgent::AdmitFunc admit,
                                        const std::vector<std::string>& roots, std::shared_ptr<executor::Turns> turns) {
  std::vector<std::string> clean;
  for (const auto& r : roots) {
    if (auto p = resolved(r)) clean.push_back(p->string());
  }
  return std::make_shared<TurnAgent>(host, std::move(admit), std::move(clean), std::move(turns));
}

base::Error turnRefusal(const base::Context& ctx, const base::Error& err) {
  if (base::As<qevexecutor::RPCError>(err)) return err;
  if (base::Is(err, base::DeadlineExceeded) || base::Is(ctx.Err(), base::DeadlineExceeded)) {
    return refusal(base::rpc::executor::TemporaryFailure,
                   "The session could not be checked in time (timeout). Please try again.", "retry_later");
  }
  return refusal(base::rpc::executor::Unavailable, "The session cannot be checked right now. Please try again.",
                 "retry_later");
}

bool TurnAgent::inRoots(const std::string& dir) const {
  auto p = resolved(dir);
  if (!p) return false;
  for (const auto& root : roots_) {
    auto rel = p->lexically_relative(root);
    if (rel.empty()) continue;
    std::string s = rel.string();
    if (s == ".." || s.starts_with("../")) continue;
    return true;
  }
  return false;
}

base::Result<qevexecutor::TurnStartResult> TurnAgent::OpenTurn(const base::Context& ctx,
                                                               const qevexecutor::TurnStartParams& params) {
  auto h = TRY(host());
  TRY(Open(turns_.get(), params.SessionID, params.TurnID));
  if (!admit_) {
    return refusal(base::rpc::executor::Refused, "This computer cannot check the session (session_rejected).",
                   "session_rejected");
  }
  auto [admitCtx, cancel] = base::WithTimeout(ctx, turnAdmitTimeout, Clock ? *Clock : base::RealClock());
  base::Cleanup cancelAdmit([cancel] { cancel(); });
  auto dir = admit_(admitCtx, params.SessionID);
  if (!dir) return turnRefusal(admitCtx, dir.error());
  if (!inRoots(*dir)) {
    if (OnStaleRoot) OnStaleRoot();
    return refusal(base::rpc::executor::Unavailable,
                   "This folder was added after this computer connected. Ostrel is reconnecting this computer; "
                   "please try again in a moment (retry_later).",
                   "retry_later");
  }
  // The host sees the admitted folder; the caller's request stays as it was.
  qevexecutor::TurnStartParams admitted = params;
  qevexecutor::AgentTurnConfig config = params.Config.value_or(qevexecutor::AgentTurnConfig{});
  config.Cwd = *dir;
  admitted.Config = std::move(config);
  if (!Begin) return h->OpenTurn(ctx, admitted);
  auto call = TRY(Begin(ctx, params.SessionID));
  base::Cleanup release([release = call.Release] {
    if (release) release();
  });
  return h->OpenTurn(call.Ctx, admitted);
}

base::Error TurnAgent::runGated(const base::Context& ctx, const std::string& sessionID, const std::string& turnID,
                                const std::function<base::Error(const base::Context&)>& run) {
  SessionCall call{.Ctx = ctx, .Release = [] {}};
  if (Begin) call = TRY(Begin(ctx, sessionID));
  auto begun = executor::Begin(turns_.get(), call.Ctx, sessionID, turnID);
  if (!begun) {
    call.Release();
    return begun.error();
  }
  if (OnTurn) OnTurn(true);
  base::Cleanup end([this, &begun, &call] {
    if (OnTurn) OnTurn(false);
    begun->End();
    call.Release();
  });
  return run(begun->Ctx);
}

base::Error TurnAgent::RunTurn(const base::Context& ctx, qevexecutor::AgentTurn& turn) {
  auto h = TRY(host());
  return runGated(ctx, turn.SessionID(), turn.TurnID(), [&h, &turn](const base::Context& c) { return h->RunTurn(c, turn); });
}

base::Error TurnAgent::CloseSession(const base::Context& ctx, const std::string& sessionID,
                                    const std::string& reason) {
  auto h = TRY(host());
  base::Error err = h->CloseSession(ctx, sessionID, reason);
  forget(turns_.get(), sessionID);
  return err;
}

int64_t TurnAgent::MaxResidentSessions() {
  auto h = host_.lock();
  auto* s = dynamic_cast<qevexecutor::AgentSessionSuspender*>(h.get());
  return s ? s->MaxResidentSessions() : 0;
}

base::Error TurnAgent::SuspendSession(const base::Context& ctx, const std::string& sessionID) {
  auto h = TRY(host());
  auto* s = dynamic_cast<qevexecutor::AgentSessionSuspender*>(h.get());
  return s ? s->SuspendSession(ctx, sessionID) : base::Error();
}

// ---- Runner ----

void Runner::serveBrain(const BrainApplied& applied) {
  auto agent = newTurnAgent(brain_, opts_.AdmitTurn, applied.Roots, opts_.Turns);
  agent->Begin = [this](const base::Context& ctx, const std::string& sessionID) {
    return beginSessionCall(ctx, sessionID);
  };
  agent->OnStaleRoot = opts_.Brain.OnStaleRoot;
  agent->OnTurn = opts_.Brain.OnTurn;
  agent->Clock = &clock();
  qevexecutor::AgentCapability capability = brain_->Capability();
  capability.TurnResume = false;
  // Fails only without a handler.
  (void)qevexecutor::ServeAgent(*sdkClient_, std::move(agent), std::move(capability));
}

}  // namespace ostrel::executor
