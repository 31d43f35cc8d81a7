// The session event outbox: events numbered per session, delivered one at a
// time and in order by the session's sender task with session.event, each
// repeated until acknowledged; resynchronised when the platform names the
// sequence it expects; a refused turn replaced by its two closing events.
#include <exception>

#include <fmt/format.h>

#include "base/backoff.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/agent/agent_runtime.h"
#include "qev-executor-sdk/channel/client.h"

namespace qevexecutor {

namespace json = base::json;

namespace detail {

namespace {
// Between two sends of a head the platform failed, and after a
// resynchronisation that left the head as it was.
constexpr base::Duration ResendPause = std::chrono::milliseconds(200);
// Resynchronisations in a row that leave the same event at the head: from the
// second on (or at once when the platform named the head's own number) they
// back off from ResendPause; past the bound the turn fails, since a platform
// whose expected number moves with every send would be asked for ever.
constexpr int MaxResyncStreak = 5;
constexpr base::Duration MaxResyncPause = std::chrono::seconds(1);
}  // namespace

AgentSession::AgentSession(AgentRuntime& rt, std::string sid) : runtime(rt), id(std::move(sid)) {
  std::lock_guard lock(mu);
  drained = std::make_shared<Signal>();
  drained->Raise();
}

std::string AgentSession::newEventID() {
  std::lock_guard lock(mu);
  return fmt::format("evt_{}_{}", id, ++nextID);
}

base::Error AgentSession::enqueueAck(const std::string& turnID, const std::string& eventID, const json::Value& event,
                                     std::function<void()> onAck) {
  // Encoded outside the lock; the lock covers numbering and appending.
  if (!event.is_object()) return base::New("qevexecutor: an event must be a JSON object");
  auto raw = json::RawValue::Of(event);
  if (!raw) return base::Wrap(raw.error(), "qevexecutor: encode event");
  return enqueueEncoded(turnID, eventID, std::move(*raw), std::move(onAck));
}

base::Error AgentSession::enqueueEncoded(const std::string& turnID, const std::string& eventID,
                                         json::RawValue encoded, std::function<void()> onAck) {
  {
    std::lock_guard lock(mu);
    if (closed) return ErrAgentSessionClosed;
    if (failedTurns.contains(turnID)) return {};
    SessionEventParams p{.SessionID = id, .TurnID = turnID, .EventID = eventID, .Sequence = nextSeq++,
                         .Event = std::move(encoded)};
    if (outbox.empty()) drained = std::make_shared<Signal>();
    outbox.push_back(AgentOutboxEvent{.params = std::move(p), .onAck = std::move(onAck)});
  }
  wake.Signal();
  return {};
}

base::Error AgentSession::flush(const base::Context& ctx) {
  std::shared_ptr<Signal> d;
  {
    std::lock_guard lock(mu);
    d = drained;
  }
  return d->Wait(ctx);
}

void AgentSession::popHead(const std::string& eventID) {
  std::shared_ptr<Signal> raise;
  {
    std::lock_guard lock(mu);
    if (outbox.empty() || outbox.front().params.EventID != eventID) return;
    outbox.pop_front();
    if (outbox.empty()) raise = drained;
  }
  if (raise) raise->Raise();
}

void AgentSession::sendLoop() {
  auto& rt = runtime;
  const base::Context& root = rt.client.RootContext();
  base::Backoff resyncPause({.Base = ResendPause, .Max = MaxResyncPause});
  ResyncStreak streak;
  for (;;) {
    std::optional<AgentOutboxEvent> next = nextToSend(root);
    if (!next) return;
    const AgentOutboxEvent& head = *next;
    base::Error err = rt.callUntilConnected(root, [&](const base::Context& c) {
      return rt.client.CallInto<Ack>(c, Calls.SessionEvent.Name, ToJSON(head.params), nullptr);
    });
    const std::string& eventID = head.params.EventID;
    if (!err) {
      delivered(head);
      streak = {};
      continue;
    }
    if (root.Done() || base::Is(err, ErrClientStopped)) return;
    const RPCError* rpc = base::As<RPCError>(err);
    if (!rpc || rpc->Code == base::rpc::InternalError) {
      rt.log(LogWarn, "session.event " + eventID + " failed on the platform; resending", err);
      if (!root.Sleep(ResendPause, rt.clock())) return;
      continue;
    }
    if (rpc->Code == base::rpc::executor::Conflict && rpc->Data && rpc->Data->ExpectedSequence > 0) {
      bool pause = resyncHead(head, rpc->Data->ExpectedSequence, rpc->Data->Reason == "sequence_reused", err, streak);
      if (pause && !root.Sleep(resyncPause.WaitAfter(streak.count), rt.clock())) return;
      continue;
    }
    streak = {};
    rt.log(LogError, "session.event " + eventID + " rejected", err);
    if (head.terminal) {
      popHead(eventID);
    } else {
      endTurn(err, head.params);
    }
  }
}

std::optional<AgentOutboxEvent> AgentSession::nextToSend(const base::Context& root) {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!outbox.empty()) return outbox.front();
      if (closed) return std::nullopt;
    }
    if (wake.Wait(root)) return std::nullopt;
  }
}

void AgentSession::delivered(const AgentOutboxEvent& head) {
  const std::string& eventID = head.params.EventID;
  if (head.onAck) {
    try {
      head.onAck();
    } catch (const std::exception& e) {
      runtime.log(LogError, "session.event " + eventID + " acknowledgement action failed", base::New(e.what()));
    } catch (...) {
      runtime.log(LogError, "session.event " + eventID + " acknowledgement action failed");
    }
  }
  {
    std::lock_guard lock(mu);
    warnedStuckResync = false;
  }
  popHead(eventID);
}

bool AgentSession::resyncHead(const AgentOutboxEvent& head, int64_t expected, bool reused, const base::Error& err,
                              ResyncStreak& streak) {
  auto& rt = runtime;
  const std::string& eventID = head.params.EventID;
  resync(expected, reused);
  // A platform that names the head's own number again would be asked
  // again at once, without end: pause before the same head goes again.
  bool same = false, warn = false, stays = false;
  std::optional<SessionEventParams> now;
  {
    std::lock_guard lock(mu);
    stays = !outbox.empty() && outbox.front().params.EventID == eventID;
    same = stays && outbox.front().params.Sequence == head.params.Sequence;
    if (same && !warnedStuckResync) warn = warnedStuckResync = true;
    if (stays) now = outbox.front().params;
  }
  if (warn)
    rt.log(LogWarn, fmt::format("session.event {} resynchronised to its own sequence {}; pausing before resending",
                                eventID, head.params.Sequence));
  streak.count = stays && streak.event == eventID ? streak.count + 1 : stays ? 1 : 0;
  streak.event = stays ? eventID : std::string();
  if (streak.count > MaxResyncStreak) {
    base::Error stuck = base::Wrapf(err, "qevexecutor: session.event {} resynchronised {} times in a row without delivery",
                                    eventID, MaxResyncStreak);
    rt.log(LogError, "session.event " + eventID + " never settled its sequence; failing the turn", stuck);
    streak = {};
    if (head.terminal) {
      popHead(eventID);
    } else {
      endTurn(stuck, *now);
    }
    return false;
  }
  return same || streak.count > 1;
}

void AgentSession::resync(int64_t expected, bool reused) {
  std::shared_ptr<Signal> raise;
  {
    std::lock_guard lock(mu);
    if (outbox.empty()) {
      nextSeq = std::max(nextSeq, expected);
      return;
    }
    if (outbox.front().params.Sequence >= expected || reused) {
      int64_t seq = expected;
      for (auto& e : outbox) e.params.Sequence = seq++;
      nextSeq = seq;
    } else {
      while (!outbox.empty() && outbox.front().params.Sequence < expected) outbox.pop_front();
      if (outbox.empty()) raise = drained;
      // Numbers the platform has passed are never handed out again.
      nextSeq = std::max(nextSeq, expected);
    }
  }
  if (raise) raise->Raise();
}

void AgentSession::endTurn(const base::Error& cause, const SessionEventParams& head) {
  base::Error rejected = NewEventRejectedError(head.EventID, cause);
  auto errEvent = json::RawValue::Of(SessionErrorEvent("agent_error", rejected.message()));
  auto idleEvent = json::RawValue::Of(SessionStatusIdleEvent("retries_exhausted", "failed"));
  std::shared_ptr<AgentTurn> current;
  {
    std::lock_guard lock(mu);
    failedTurns.insert(head.TurnID);
    std::deque<AgentOutboxEvent> next;
    auto closing = [&](json::RawValue ev, uint64_t n) {
      SessionEventParams p{.SessionID = id, .TurnID = head.TurnID, .EventID = fmt::format("evt_{}_{}", id, n),
                           .Event = std::move(ev)};
      next.push_back(AgentOutboxEvent{.params = std::move(p), .terminal = true});
    };
    // Both encode: they are built here from text.
    closing(errEvent.value_or(json::RawValue()), ++nextID);
    closing(idleEvent.value_or(json::RawValue()), ++nextID);
    for (auto& e : outbox) {
      if (e.params.TurnID != head.TurnID) next.push_back(std::move(e));
    }
    int64_t seq = head.Sequence;
    for (auto& e : next) e.params.Sequence = seq++;
    nextSeq = seq;
    outbox = std::move(next);
    current = turn;
  }
  if (current && current->TurnID() == head.TurnID) current->abortWith(rejected);
}

// ---- Repeating a request across disconnections ----

base::Error AgentRuntime::callUntilConnected(const base::Context& ctx,
                                             const std::function<base::Error(const base::Context&)>& call) {
  for (;;) {
    std::shared_ptr<Signal> registered = client.RegisteredSignal();
    base::Error err = call(ctx);
    if (!err) return {};
    if (base::Is(err, ErrClientStopped)) return err;
    if (const RPCError* rpc = base::As<RPCError>(err)) {
      if (rpc->Code == base::rpc::executor::Conflict && rpc->Data && rpc->Data->ExpectedSequence > 0) return err;
      bool retryable = rpc->Data && rpc->Data->Retryable;
      if (!retryable && rpc->Code != base::rpc::executor::Busy) return err;
    }
    std::optional<std::monostate> slot;
    ConnectionState st = client.State();
    base::Result<size_t> r;
    if (st == ConnectionState::Ready || st == ConnectionState::Draining) {
      r = base::WaitAny(ctx, ResendPause, {registered->Case(slot)}, clock());
    } else {
      r = base::WaitAny(ctx, {registered->Case(slot)});
    }
    if (ctx.Done()) return ctx.Err();
    if (!r && !base::Is(r.error(), base::ErrWaitTimeout)) return r.error();
  }
}

}  // namespace detail
}  // namespace qevexecutor
