// Around the turns of an agent session: questions to the platform
// (interaction.request and its answer), custom tool calls handed to the
// platform, session.close, sessions lost with the executor lease, and the
// suspension of idle sessions beyond the handler's resident limit.
#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/text.h"
#include "qev-executor-sdk/agent/agent_runtime.h"
#include "qev-executor-sdk/channel/client.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

// How long a withdrawal, the last delivery before a close, a lost session's
// CloseSession and session.ended are tried.
constexpr base::Duration CleanupLimit = std::chrono::seconds(30);
// How long one suspension may take (flush and SuspendSession).
constexpr base::Duration SuspendLimit = std::chrono::seconds(5);

template <class F>
auto guardedCall(std::string_view what, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::Errorf("qevexecutor: {} failed: {}", what, e.what());
  } catch (...) {
    return base::Errorf("qevexecutor: {} failed", what);
  }
}

// The time left to answer, from the question's expiry; none without one.
base::Result<std::optional<base::Duration>> answerWindow(const InteractionRequestParams& params, base::Clock& clock) {
  if (params.ExpiresAt.empty()) return std::optional<base::Duration>();
  auto at = base::ParseRFC3339(params.ExpiresAt);
  if (!at) return base::New("qevexecutor: expires_at: " + at.error().message());
  return std::max(base::Duration::zero(), std::chrono::duration_cast<base::Duration>(*at - clock.Now()));
}

// The answer, the end of its time or the end of the caller's wait; a question
// left unanswered is withdrawn.
base::Result<InteractionResponseParams> awaitAnswer(const base::Context& ctx, detail::AgentSession& s,
                                                    const std::string& id,
                                                    base::Chan<InteractionResponseParams>& answer,
                                                    std::optional<base::Duration> left) {
  auto& clock = s.runtime.clock();
  std::optional<InteractionResponseParams> got;
  base::Result<size_t> r = left ? base::WaitAny(ctx, *left, {answer.RecvInto(got)}, clock)
                                : base::WaitAny(ctx, {answer.RecvInto(got)});
  if (got) return std::move(*got);
  if (!r && base::Is(r.error(), base::ErrWaitTimeout) && !ctx.Done()) {
    // An answer handed over just as the time ran out still counts.
    if (auto late = answer.TryRecv()) return std::move(*late);
    s.withdraw(id, "expired");
    return InteractionResponseParams{.SessionID = s.id, .InteractionID = id, .Outcome = "expired"};
  }
  s.withdraw(id, "turn_canceled");
  return ctx.Err() ? ctx.Err() : (r ? base::New("qevexecutor: interaction wait ended") : r.error());
}

}  // namespace

// ---- Interactions ----

base::Result<InteractionResponseParams> AgentTurn::RequestInteraction(const base::Context& ctx,
                                                                      InteractionRequestParams params) {
  auto& s = *session_;
  auto& rt = s.runtime;
  params.SessionID = s.id;
  params.TurnID = params_.TurnID;
  if (params.InteractionID.empty()) {
    std::string id = s.newEventID();
    params.InteractionID = "int_" + id.substr(std::string_view("evt_").size());
  }
  const std::string id = params.InteractionID;
  // An id asked before in this session could never be answered (or would
  // steal the other waiter's queue): refused at once.
  auto answer = std::make_shared<base::Chan<InteractionResponseParams>>(1);
  {
    std::lock_guard lock(s.mu);
    if (s.pending.contains(id) || s.answered.contains(id))
      return base::Errorf("qevexecutor: interaction {} is already pending or answered", id);
    s.pending[id] = answer;
  }
  base::Cleanup unregister([&] {
    std::lock_guard lock(s.mu);
    if (auto it = s.pending.find(id); it != s.pending.end() && it->second == answer) s.pending.erase(it);
  });
  // The question follows every event queued so far.
  if (base::Error err = s.flush(ctx)) return err;
  base::Error err = rt.callUntilConnected(ctx, [&](const base::Context& c) {
    InteractionRequestResult res;
    return rt.client.CallInto(c, Calls.InteractionRequest.Name, ToJSON(params), &res);
  });
  if (err) {
    if (ctx.Done()) s.withdraw(id, "turn_canceled");
    return err;
  }
  auto left = answerWindow(params, rt.clock());
  if (!left) return left.error();
  return awaitAnswer(ctx, s, id, *answer, *left);
}

namespace detail {

void AgentSession::withdraw(const std::string& interactionID, const std::string& reason) {
  {
    std::lock_guard lock(mu);
    answered.insert(interactionID);
  }
  auto& rt = runtime;
  auto [c, cancel] = base::WithTimeout(rt.client.RootContext(), CleanupLimit, rt.clock());
  InteractionCancelParams p{.SessionID = id, .InteractionID = interactionID, .Reason = reason};
  base::Error err = rt.callUntilConnected(c, [&](const base::Context& cc) {
    return rt.client.CallInto<Ack>(cc, Calls.InteractionCancel.Name, ToJSON(p), nullptr);
  });
  cancel();
  if (err) rt.log(LogWarn, "interaction.cancel for " + interactionID + " failed", err);
}

base::Result<InteractionResponseResult> AgentRuntime::interactionResponse(const base::Context&,
                                                                          const InteractionResponseParams& p) {
  auto s = session(p.SessionID, false);
  if (!s) return InteractionResponseResult{};
  std::lock_guard lock(s->mu);
  auto it = s->pending.find(p.InteractionID);
  if (it == s->pending.end() || s->answered.contains(p.InteractionID)) return InteractionResponseResult{};
  s->answered.insert(p.InteractionID);
  // Room for one and only ever one answer: this never waits.
  if (it->second->TrySend(p)) return InteractionResponseResult{};
  return InteractionResponseResult{.Accepted = true};
}

// ---- Custom tools ----

base::Result<CustomToolResultResult> AgentRuntime::customToolResult(const base::Context&,
                                                                    const AgentCustomToolResultParams& p) {
  auto s = session(p.SessionID, false);
  if (!s) return CustomToolResultResult{};
  std::lock_guard lock(s->mu);
  auto it = s->customTools.find(p.ToolUseID);
  if (it == s->customTools.end() || s->customDone.contains(p.ToolUseID)) return CustomToolResultResult{};
  s->customDone.insert(p.ToolUseID);
  if (it->second->TrySend(p)) return CustomToolResultResult{};
  return CustomToolResultResult{.Accepted = true};
}

}  // namespace detail

AgentTurn::CustomToolCall AgentTurn::requestCustomTool(const base::Context& ctx, const std::string& toolUseID,
                                                       const std::string& name, const json::Value& input) {
  auto& s = *session_;
  auto result = std::make_shared<base::Chan<AgentCustomToolResultParams>>(1);
  // An id used before in this session would repeat its event id and wait
  // for a result that can never be accepted: refused at once.
  {
    std::lock_guard lock(s.mu);
    if (s.customTools.contains(toolUseID) || s.customDone.contains(toolUseID))
      return CustomToolCall{.Err = base::Errorf("qevexecutor: custom tool use {} is already pending or answered", toolUseID)};
    s.customTools[toolUseID] = result;
  }
  base::Cleanup unregister([&] {
    std::lock_guard lock(s.mu);
    if (auto it = s.customTools.find(toolUseID); it != s.customTools.end() && it->second == result)
      s.customTools.erase(it);
    s.customDone.insert(toolUseID);
  });
  auto queued = EmitWithID(toolUseID, AgentCustomToolUseEvent(name, input));
  if (!queued) return CustomToolCall{.Err = queued.error()};
  auto got = result->Recv(ctx);
  if (!got) return CustomToolCall{.EventID = *queued, .Err = ctx.Err() ? ctx.Err() : got.error()};
  return CustomToolCall{.Result = std::move(*got), .EventID = *queued};
}

namespace detail {

// ---- session.close ----

base::Result<SessionCloseResult> AgentRuntime::sessionClose(const base::Context& ctx, const SessionCloseParams& p) {
  // Unknown: nothing to close, nothing to report.
  auto s = session(p.SessionID, false);
  if (!s) return SessionCloseResult{};
  // Closing from here; every way out before the removal clears it.
  std::shared_ptr<AgentContextMaintenance> m;
  std::shared_ptr<AgentTurn> turn;
  std::shared_ptr<Signal> suspending;
  {
    std::lock_guard lock(s->mu);
    s->closing = true;
    m = s->maintenance;
    turn = s->turn;
    suspending = s->suspending;
  }
  base::Cleanup reopen([&s = *s] {
    std::lock_guard lock(s.mu);
    s.closing = false;
  });
  if (base::Error err = endSessionWork(ctx, m, suspending, turn)) return err;
  flushBeforeClose(ctx, *s);
  if (base::Error err = guardedCall("CloseSession",
                                    [&]() -> base::Error { return handler->CloseSession(ctx, s->id, p.Reason); }))
    return err;
  retireSession(s);
  reopen.Cancel();
  reportSessionEnded(s->id, p.Reason);
  return SessionCloseResult{.Closed = true};
}

base::Error AgentRuntime::endSessionWork(const base::Context& ctx, const std::shared_ptr<AgentContextMaintenance>& m,
                                         const std::shared_ptr<Signal>& suspending,
                                         const std::shared_ptr<AgentTurn>& turn) {
  if (m) {
    m->cancel();
    if (base::Error err = m->done->Wait(ctx)) return err;
  }
  if (suspending) {
    if (base::Error err = suspending->Wait(ctx)) return err;
  }
  if (turn) {
    turn->cancel_();
    (void)turn->done_->Wait(base::Context::Background());
  }
  return {};
}

void AgentRuntime::flushBeforeClose(const base::Context& ctx, AgentSession& s) {
  auto [fctx, cancel] = base::WithTimeout(ctx, CleanupLimit, clock());
  base::Error err = s.flush(fctx);
  cancel();
  if (err) log(LogWarn, "session.close: events of " + s.id + " still unacknowledged", err);
}

void AgentRuntime::retireSession(const std::shared_ptr<AgentSession>& s) {
  {
    std::lock_guard lock(s->mu);
    s->closed = true;
  }
  s->wake.Signal();
  {
    std::lock_guard lock(mu);
    if (auto it = sessions.find(s->id); it != sessions.end() && it->second == s) sessions.erase(it);
  }
  client.RemoveSession(s->id);
}

void AgentRuntime::reportSessionEnded(const std::string& sessionID, const std::string& reason) {
  auto self = shared_from_this();
  SessionEndedParams ended{.SessionID = sessionID, .Reason = reason};
  auto report = [self, ended] {
    auto [c, cancel] = base::WithTimeout(self->client.RootContext(), CleanupLimit, self->clock());
    base::Error err = self->callUntilConnected(c, [&](const base::Context& cc) -> base::Error {
      auto r = self->client.SessionEnded(cc, ended);
      return r ? base::Error() : r.error();
    });
    cancel();
    if (err) self->log(LogWarn, "session.ended for " + ended.SessionID + " failed", err);
  };
  if (!spawn(report)) log(LogWarn, "session.ended for " + ended.SessionID + " failed", ErrClientStopped);
}

// ---- Lost sessions ----

void AgentRuntime::sessionsLost(const std::vector<std::string>& ids) {
  auto self = shared_from_this();
  for (const auto& id : ids) {
    auto s = session(id, false);
    if (!s) continue;
    if (!spawn([self, s] { self->loseSession(s); })) loseSession(s);
  }
}

void AgentRuntime::loseSession(const std::shared_ptr<AgentSession>& s) {
  std::shared_ptr<AgentTurn> turn;
  std::shared_ptr<Signal> suspending;
  {
    std::lock_guard lock(s->mu);
    turn = s->turn;
    suspending = s->suspending;
  }
  if (suspending) (void)suspending->Wait(base::Context::Background());
  if (turn) {
    turn->cancel_();
    (void)turn->done_->Wait(base::Context::Background());
  }
  {
    auto [c, cancel] = base::WithTimeout(client.RootContext(), CleanupLimit, clock());
    base::Error err =
        guardedCall("CloseSession", [&]() -> base::Error { return handler->CloseSession(c, s->id, "lease_expired"); });
    cancel();
    if (err) log(LogWarn, "session " + s->id + " was not closed after the executor lease expired", err);
  }
  {
    std::lock_guard lock(s->mu);
    s->closed = true;
  }
  s->wake.Signal();
  {
    std::lock_guard lock(mu);
    if (auto it = sessions.find(s->id); it != sessions.end() && it->second == s) sessions.erase(it);
  }
  log(LogInfo, "session " + s->id + " stopped: executor lease expired");
}

// ---- Suspension ----

void AgentRuntime::suspendSurplus(const base::Context& ctx, const std::string& exempt) {
  auto* suspender = dynamic_cast<AgentSessionSuspender*>(handler.get());
  if (!suspender) return;
  int64_t limit = 0;
  try {
    limit = suspender->MaxResidentSessions();
  } catch (...) {
    log(LogWarn, "MaxResidentSessions failed; no session is suspended");
    return;
  }
  if (limit <= 0) return;
  std::set<std::string> failed;
  while (auto victim = claimVictim(limit, exempt, failed)) {
    auto [c, cancel] = base::WithTimeout(ctx, SuspendLimit, clock());
    base::Error err = victim->flush(c);
    if (!err)
      err = guardedCall("SuspendSession", [&]() -> base::Error { return suspender->SuspendSession(c, victim->id); });
    cancel();
    std::shared_ptr<Signal> ended;
    {
      std::lock_guard lock(victim->mu);
      ended = std::move(victim->suspending);
      victim->suspending.reset();
      victim->suspended = !err;
    }
    if (ended) ended->Raise();
    if (err) {
      failed.insert(victim->id);
      log(LogWarn, "suspending idle session " + victim->id + " failed; it stays resident", err);
    }
  }
}

std::shared_ptr<AgentSession> AgentRuntime::claimVictim(int64_t limit, const std::string& exempt,
                                                        const std::set<std::string>& failed) {
  std::lock_guard lock(mu);
  int64_t resident = 0;
  std::vector<std::pair<uint64_t, std::shared_ptr<AgentSession>>> candidates;
  for (const auto& [id, s] : sessions) {
    std::lock_guard sl(s->mu);
    if (s->suspended || s->suspending || s->closed) continue;
    resident++;
    if (id == exempt || s->turn || s->maintenance || s->closing || failed.contains(id)) continue;
    candidates.emplace_back(s->lastUsed, s);
  }
  if (resident <= limit) return nullptr;
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [stamp, s] : candidates) {
    std::lock_guard sl(s->mu);
    if (s->suspended || s->suspending || s->closed || s->turn || s->maintenance || s->closing) continue;
    s->suspending = std::make_shared<Signal>();
    return s;
  }
  return nullptr;
}

}  // namespace detail
}  // namespace qevexecutor
