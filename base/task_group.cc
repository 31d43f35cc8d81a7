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
    if (live.size() <= 1) cv.notify_all();  // 1: a task may wait for the others
  }
};

namespace {
// The group and id of the task the calling thread runs, so that a task that
// ends up waiting for its own group (dropping the last reference to an
// object that owns the group, say) does not wait for itself.
thread_local const void* currentGroup = nullptr;
thread_local uint64_t currentId = 0;
}  // namespace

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
      currentGroup = s.get();
      currentId = id;
      {
        auto f = std::move(fn);
        auto c = std::move(ctx);
        f(c);
      }
      currentGroup = nullptr;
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
  const bool fromTask = currentGroup == s.get();
  std::unique_lock lk(s->mu);
  auto othersEnded = [&] { return s->live.empty() || (fromTask && s->live.size() == 1 && s->live.contains(currentId)); };
  s->cv.wait(lk, [&] { return othersEnded() || ctx.Done(); });
  if (othersEnded()) {
    // The calling task is no longer tracked; it ends on its own.
    if (fromTask) {
      if (auto it = s->live.find(currentId); it != s->live.end()) {
        it->second.detach();
        s->live.erase(it);
      }
    }
    return true;
  }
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
