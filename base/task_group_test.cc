#include "base/task_group.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"

namespace base {
namespace {

using SteadyClock = std::chrono::steady_clock;

Context groupGuard() { return WithTimeout(Context::Background(), 20s).first; }

// A task that ignores cancellation until released, as a stuck call would.
struct Stuck {
  std::shared_ptr<Notify> release = std::make_shared<Notify>();
  std::shared_ptr<Notify> ended = std::make_shared<Notify>();

  std::function<void(const Context&)> task() {
    return [release = release, ended = ended](const Context&) {
      (void)release->Wait(Context::Background());
      ended->Signal();
    };
  }
  // Lets the left-behind thread finish before the test ends.
  void finish() {
    release->Signal();
    ASSERT_TRUE(ended->Wait(groupGuard()).ok());
  }
};

TEST(TaskGroup, WaitJoinsEveryTask) {
  std::atomic<int> ran{0};
  TaskGroup g;
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(g.Go([&](const Context&) { ran++; }).ok());
  }
  g.Wait();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(g.Running(), 0u);
}

size_t threadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A long-lived server starts one task per connection: finished tasks must
// give their thread back without anyone waiting, and a task's captures are
// gone by the time the group counts it as ended.
TEST(TaskGroup, FinishedTasksAreReapedWithoutWaiting) {
  TaskGroup g;
  const size_t before = threadsOfProcess();
  for (int i = 0; i < 200; i++) {
    auto held = std::make_shared<int>(i);
    std::weak_ptr<int> weak = held;
    Notify done;
    ASSERT_TRUE(g.Go([held = std::move(held), &done](const Context&) { done.Signal(); }).ok());
    ASSERT_TRUE(done.Wait(groupGuard()).ok());
    auto ctx = groupGuard();
    while (g.Running() != 0 && !ctx.Done()) std::this_thread::yield();
    ASSERT_EQ(g.Running(), 0u);
    EXPECT_TRUE(weak.expired());
  }
  // Detached threads may still be on their way out; a few, never 200.
  EXPECT_LT(threadsOfProcess(), before + 20);
}

TEST(TaskGroup, CancelReachesTasksThroughTheirContext) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  std::atomic<int> cancelled{0};
  {
    TaskGroup g(parent);
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(g.Go([&](const Context& ctx) {
                     Notify never;
                     if (Is(never.Wait(ctx), Canceled)) cancelled++;
                   }).ok());
    }
    EXPECT_EQ(g.Running(), 3u);
    cancelParent();
    EXPECT_TRUE(g.Wait(groupGuard()));
    EXPECT_EQ(cancelled.load(), 3);

    // The destructor cancels and joins what is still running.
    ASSERT_TRUE(g.Go([&](const Context& ctx) { (void)ctx.Sleep(1h); }).ok());
  }
}

TEST(TaskGroup, BoundedWaitLeavesStuckTaskBehind) {
  Stuck stuck;
  auto quick = std::make_shared<Notify>();
  SteadyClock::time_point t0;
  {
    TaskGroup g;
    ASSERT_TRUE(g.Go(stuck.task()).ok());
    ASSERT_TRUE(g.Go([quick](const Context&) { quick->Signal(); }).ok());
    ASSERT_TRUE(quick->Wait(groupGuard()).ok());
    t0 = SteadyClock::now();
    EXPECT_FALSE(g.WaitFor(20ms));
    EXPECT_GE(SteadyClock::now() - t0, 20ms);
    EXPECT_EQ(g.Running(), 0u);  // the stuck one is no longer tracked
    g.Wait();                    // and is not joined later either
  }
  EXPECT_LT(SteadyClock::now() - t0, 2s);
  stuck.finish();
}

TEST(TaskGroup, BoundedWaitHonoursTheClock) {
  FakeClock clock;
  Stuck stuck;
  TaskGroup g;
  ASSERT_TRUE(g.Go(stuck.task()).ok());
  std::jthread advance([&] {
    ASSERT_TRUE(clock.WaitTimer(10s));
    clock.Advance(10s);
  });
  EXPECT_FALSE(g.WaitFor(10s, clock));
  stuck.finish();
}

TEST(TaskGroup, WaitEndsWithItsContext) {
  Stuck stuck;
  TaskGroup g;
  ASSERT_TRUE(g.Go(stuck.task()).ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(2ms);
    c();
  });
  EXPECT_FALSE(g.Wait(ctx));
  stuck.finish();
}

TEST(TaskGroup, RunWithin) {
  EXPECT_TRUE(RunWithin(groupGuard(), 10s, [](const Context&) {}).ok());

  // Given up on: the call returns at once and the task's context ends.
  Stuck stuck;
  auto sawCancel = std::make_shared<Notify>();
  auto err = RunWithin(Context::Background(), 10ms, [=, task = stuck.task()](const Context& ctx) {
    auto reg = ctx.OnDone([sawCancel] { sawCancel->Signal(); });
    task(ctx);
  });
  EXPECT_TRUE(Is(err, ErrWaitTimeout));
  EXPECT_TRUE(sawCancel->Wait(groupGuard()).ok());
  stuck.finish();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Stuck stuck2;
  EXPECT_TRUE(Is(RunWithin(ctx, 10s, stuck2.task()), Canceled));
  stuck2.finish();
}

}  // namespace
}  // namespace base
