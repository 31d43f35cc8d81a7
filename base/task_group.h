// Tasks are threads; a TaskGroup starts them under one context and joins
// them, or, in a bounded wait, gives up on the ones that are stuck.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace base {

class TaskGroup {
 public:
  // Tasks run under a child of parent that Cancel (and the destructor) ends.
  explicit TaskGroup(const Context& parent = Context::Background());
  // Cancels the group's context and joins every task still tracked.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(ctx) on a new thread. Fails only when no thread can be made.
  Error Go(std::function<void(const Context&)> fn);
  void Cancel();
  const Context& Ctx() const { return ctx_; }

  // Joins every task.
  void Wait();
  // Waits until every task has ended (true) or ctx ends (false). On false the
  // tasks still running are left behind: detached, never joined, and no
  // longer tracked by the group.
  bool Wait(const Context& ctx);
  // Wait bounded by d on clock.
  bool WaitFor(Duration d, Clock& clock = RealClock());
  // Tasks started and not yet ended (left-behind ones excepted).
  size_t Running();

 private:
  struct Shared;
  struct Task {
    uint64_t id;
    std::jthread thread;
  };
  std::shared_ptr<Shared> shared_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;  // guards tasks_; taken before shared_->mu when both are held
  uint64_t nextId_ = 1;
  std::vector<Task> tasks_;
};

// Runs fn(ctx) as a task and waits up to d on clock, or until ctx ends.
// Success when fn finished in time. Otherwise fn is left running with its
// context cancelled, and the result is ErrWaitTimeout or ctx.Err().
Error RunWithin(const Context& ctx, Duration d, std::function<void(const Context&)> fn,
               Clock& clock = RealClock());

}  // namespace base
