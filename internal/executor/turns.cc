#include "internal/executor/turns.h"

#include "base/rpc_codes.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {

base::Error errStopped() {
  return qevexecutor::NewRPCError(base::rpc::executor::Refused,
                                  "This task was stopped on this computer (session_stopped).",
                                  qevexecutor::JSONRPCErrorData{.Reason = "session_stopped"});
}

std::shared_ptr<Turns> NewTurns() { return std::make_shared<Turns>(); }

void Turns::changed() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onChange_;
  }
  if (fn) fn();
}

void SetOnChange(Turns* t, std::function<void()> onChange) {
  if (!t) return;
  std::lock_guard lk(t->mu_);
  t->onChange_ = std::move(onChange);
}

base::Error Open(Turns* t, std::string_view sessionID, std::string_view turnID) {
  if (!t) return {};
  std::lock_guard lk(t->mu_);
  auto it = t->recs_.find(sessionID);
  if (it != t->recs_.end() && it->second.id == turnID) return it->second.stopped ? errStopped() : base::Error();
  t->recs_.insert_or_assign(std::string(sessionID), Turns::Rec{.id = std::string(turnID)});
  return {};
}

base::Result<TurnBegun> Begin(Turns* t, const base::Context& ctx, std::string_view sessionID,
                              std::string_view turnID) {
  if (!t) return TurnBegun{.Ctx = ctx, .End = [] {}};
  auto [turnCtx, cancel] = base::WithCancel(ctx);
  auto done = std::make_shared<qevexecutor::Signal>();
  uint64_t run = 0;
  {
    std::lock_guard lk(t->mu_);
    auto it = t->recs_.find(sessionID);
    if (it == t->recs_.end() || it->second.id != turnID)
      it = t->recs_.insert_or_assign(std::string(sessionID), Turns::Rec{.id = std::string(turnID)}).first;
    if (it->second.stopped) {
      cancel();
      return base::Canceled;
    }
    run = ++t->runs_;
    it->second.running = true;
    it->second.ctx = turnCtx;
    it->second.cancel = cancel;
    it->second.done = done;
    it->second.run = run;
  }
  t->changed();
  // The end runs once: a second call finds the flag taken.
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::string session(sessionID);
  std::weak_ptr<Turns> weak = t->weak_from_this();
  auto end = [weak, once, cancel, done, run, session] {
    if (once->exchange(true)) return;
    cancel();
    auto t = weak.lock();
    if (!t) {
      done->Raise();
      return;
    }
    {
      std::lock_guard lk(t->mu_);
      auto it = t->recs_.find(session);
      // A record that a later Begin took over stays running.
      if (it != t->recs_.end() && it->second.running && it->second.run == run) {
        it->second.running = false;
        it->second.ctx = base::Context();
        it->second.cancel = nullptr;
      }
    }
    done->Raise();
    t->changed();
  };
  return TurnBegun{.Ctx = turnCtx, .End = std::move(end)};
}

base::Error Check(const Turns* t, std::string_view sessionID) {
  if (!t || sessionID.empty()) return {};
  std::lock_guard lk(t->mu_);
  auto it = t->recs_.find(sessionID);
  return it != t->recs_.end() && it->second.stopped ? errStopped() : base::Error();
}

std::optional<base::Context> RunningContext(const Turns* t, std::string_view sessionID) {
  if (!t || sessionID.empty()) return std::nullopt;
  std::lock_guard lk(t->mu_);
  auto it = t->recs_.find(sessionID);
  if (it == t->recs_.end() || !it->second.running || it->second.stopped || it->second.ctx.Done()) return std::nullopt;
  return it->second.ctx;
}

std::shared_ptr<qevexecutor::Signal> Stop(Turns* t, std::string_view sessionID) {
  auto result = std::make_shared<qevexecutor::Signal>();
  if (!t) {
    result->Raise();
    return result;
  }
  std::vector<std::shared_ptr<qevexecutor::Signal>> waits;
  {
    std::lock_guard lk(t->mu_);
    for (auto& [id, r] : t->recs_) {
      if (!sessionID.empty() && id != sessionID) continue;
      r.stopped = true;
      if (r.running) {
        // Cancelling only signals the turn's context.
        r.cancel();
        waits.push_back(r.done);
      }
    }
  }
  base::Error started = t->waiters_.Go([waits = std::move(waits), result](const base::Context& ctx) {
    for (const auto& w : waits) {
      if (w->Wait(ctx)) return;  // the registry is going away
    }
    result->Raise();
  });
  // No thread for the waiter: the caller's limit still ends its wait.
  (void)started;
  return result;
}

std::vector<std::string> Working(const Turns* t) {
  std::vector<std::string> out;
  if (!t) return out;
  std::lock_guard lk(t->mu_);
  for (const auto& [id, r] : t->recs_) {
    if (r.running && !r.stopped) out.push_back(id);
  }
  return out;
}

bool AllowsMCP(const Turns* t, std::string_view sessionID, std::string_view turnID) {
  if (!t) return true;
  std::lock_guard lk(t->mu_);
  auto it = t->recs_.find(sessionID);
  if (it == t->recs_.end()) return true;
  return it->second.running && !it->second.stopped && it->second.id == turnID;
}

void forget(Turns* t, std::string_view sessionID) {
  if (!t) return;
  std::lock_guard lk(t->mu_);
  auto it = t->recs_.find(sessionID);
  if (it != t->recs_.end() && !it->second.running) t->recs_.erase(it);
}

}  // namespace ostrel::executor
