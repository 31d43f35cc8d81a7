// Tasks are threads; a TaskGroup starts them under one context and waits for
// them, or, in a bounded wait, gives up on the ones that are stuck.
//
// This is the one way to start a task outside base (a test checks that no
// other code names std::thread). A finished task frees its thread at once,
// so a server that runs for days and starts one task per connection holds
// only the tasks that still run.
//
//   base::TaskGroup tasks(ctx);
//   TRY(tasks.Go([&](const base::Context& c) { serve(c); }));
//   if (!tasks.WaitFor(10s)) log.Warn("tasks left behind");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace base {

class TaskGroup {
 public:
  // Tasks run under a child of parent that Cancel (and the destructor) ends.
  explicit TaskGroup(const Context& parent = Context::Background());
  // Cancels the group's context and waits for every task still tracked.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(ctx) on a new thread. Fails only when no thread can be made.
  // fn and what it holds are destroyed before the task counts as ended.
  Error Go(std::function<void(const Context&)> fn);
  void Cancel();
  const Context& Ctx() const { return ctx_; }

  // Waits for every task to end.
  void Wait();
  // Waits until every task has ended (true) or ctx ends (false). On false the
  // tasks still running are left behind: no longer tracked by the group, they
  // end on their own (their context is cancelled with the group's).
  bool Wait(const Context& ctx);
  // Wait bounded by d on clock.
  bool WaitFor(Duration d, Clock& clock = RealClock());
  // Tasks started and not yet ended (left-behind ones excepted).
  size_t Running();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Context ctx_;
  CancelFunc cancel_;
};

// Runs fn(ctx) as a task and waits up to d on clock, or until ctx ends.
// Success when fn finished in time. Otherwise fn is left running with its
// context cancelled, and the result is ErrWaitTimeout or ctx.Err().
Error RunWithin(const Context& ctx, Duration d, std::function<void(const Context&)> fn,
               Clock& clock = RealClock());

}  // namespace base
