#include "base/task_group.h"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace base {

// Outlives the group while left-behind tasks still run. A task's thread is
// tracked here while it runs; on ending, the task detaches its own thread and
// drops it, so nothing is left to join and nothing accumulates.
struct TaskGroup::Shared {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t nextId = 1;
  std::unordered_map<uint64_t, std::thread> live;  // tracked tasks still running

  void finish(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = live.find(id);
    if (it == live.end()) return;  // left behind by a bounded wait
    it->second.detach();
    live.erase(it);
    if (live.empty()) cv.notify_all();
  }
};

TaskGroup::TaskGroup(const Context& parent) : shared_(std::make_shared<Shared>()) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

Error TaskGroup::Go(std::function<void(const Context&)> fn) {
  auto s = shared_;
  // Held while the thread is made, so the task cannot finish before it is
  // tracked.
  std::lock_guard lk(s->mu);
  uint64_t id = s->nextId++;
  try {
    std::thread t([s, id, ctx = ctx_, fn = std::move(fn)]() mutable {
      {
        auto f = std::move(fn);
        auto c = std::move(ctx);
        f(c);
      }
      s->finish(id);
    });
    s->live.emplace(id, std::move(t));
  } catch (const std::system_error& e) {
    return Wrap(Errno(e.code().value()), "start task");
  }
  return {};
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Wait() { (void)Wait(Context::Background()); }

bool TaskGroup::Wait(const Context& ctx) {
  auto s = shared_;
  auto reg = ctx.OnDone([s] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->live.empty() || ctx.Done(); });
  if (s->live.empty()) return true;
  // Stuck: waiting longer would block shutdown. Each keeps Shared alive.
  for (auto& [id, t] : s->live) t.detach();
  s->live.clear();
  return false;
}

bool TaskGroup::WaitFor(Duration d, Clock& clock) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), d, clock);
  bool done = Wait(ctx);
  cancel();
  return done;
}

size_t TaskGroup::Running() {
  std::lock_guard lk(shared_->mu);
  return shared_->live.size();
}

Error RunWithin(const Context& ctx, Duration d, std::function<void(const Context&)> fn, Clock& clock) {
  TaskGroup g(ctx);
  TRY(g.Go(std::move(fn)));
  auto [wctx, cancel] = WithTimeout(ctx, d, clock);
  if (g.Wait(wctx)) return {};
  // The group's destructor cancels the left-behind task's context.
  return ctx.Done() ? ctx.Err() : ErrWaitTimeout;
}

}  // namespace base
