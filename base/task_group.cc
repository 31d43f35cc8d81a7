#include "base/task_group.h"

#include <condition_variable>
#include <system_error>
#include <unordered_set>

namespace base {

// Outlives the group while left-behind tasks still run.
struct TaskGroup::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<uint64_t> live;  // tracked tasks still running

  void finish(uint64_t id) {
    std::lock_guard lk(mu);
    live.erase(id);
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
  std::lock_guard lk(mu_);
  uint64_t id = nextId_++;
  {
    std::lock_guard slk(shared_->mu);
    shared_->live.insert(id);
  }
  try {
    tasks_.push_back(Task{id, std::jthread([s = shared_, id, ctx = ctx_, fn = std::move(fn)] {
                            fn(ctx);
                            s->finish(id);
                          })});
  } catch (const std::system_error& e) {
    shared_->finish(id);
    return Wrap(Errno(e.code().value()), "start task");
  }
  return {};
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Wait() { (void)Wait(Context::Background()); }

bool TaskGroup::Wait(const Context& ctx) {
  auto s = shared_;
  bool allDone;
  {
    auto reg = ctx.OnDone([s] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return s->live.empty() || ctx.Done(); });
    allDone = s->live.empty();
  }

  std::vector<std::jthread> ended;
  {
    std::lock_guard lk(mu_);
    std::lock_guard slk(s->mu);
    std::vector<Task> keep;
    for (auto& t : tasks_) {
      if (!s->live.contains(t.id)) {
        ended.push_back(std::move(t.thread));
      } else if (!allDone) {
        // Stuck: joining would block shutdown. It keeps Shared alive itself.
        t.thread.detach();
        s->live.erase(t.id);
      } else {
        keep.push_back(std::move(t));  // started while we waited
      }
    }
    tasks_ = std::move(keep);
  }
  for (auto& t : ended) t.join();
  return allDone;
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
