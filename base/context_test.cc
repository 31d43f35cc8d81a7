#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

struct RequestID {
  std::string v;
};

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
}

TEST(Context, CancelParentEndsChildrenAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grand, cancelGrand] = WithTimeout(child, std::chrono::hours(1));
  std::atomic<int> fired{0};
  auto reg = grand.OnDone([&] { fired++; });
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grand.Done());
  EXPECT_TRUE(Is(grand.Err(), Canceled));
  EXPECT_EQ(fired.load(), 1);
  cancel();  // idempotent
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, ChildCancelLeavesParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, NearerDeadlineWins) {
  FakeClock clock;
  auto [outer, c1] = WithTimeout(Context::Background(), 5s, clock);
  auto [inner, c2] = WithTimeout(outer, 10s, clock);
  ASSERT_TRUE(inner.Deadline());
  EXPECT_EQ(*inner.Deadline(), clock.Now() + 5s);
  clock.Advance(4s);
  EXPECT_FALSE(inner.Done());
  clock.Advance(1s);
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(Is(inner.Err(), DeadlineExceeded));
  EXPECT_TRUE(IsTimeout(inner.Err()));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithDeadline(Context::Background(), clock.Now() - 1s, clock);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
}

// Times near the ends of the clock's range add up to its end, never wrap.
TEST(Context, FarDeadlinesSaturate) {
  const TimePoint now = TimePoint(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(AddSaturating(now, Duration::max()), TimePoint::max());
  EXPECT_EQ(AddSaturating(TimePoint::max() - 1s, 1h), TimePoint::max());
  EXPECT_EQ(AddSaturating(TimePoint::min() + 1s, -1h), TimePoint::min());
  EXPECT_EQ(AddSaturating(now, 1s), now + 1s);
  EXPECT_EQ(AddSaturating(now, -1s), now - 1s);
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::max(), clock);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(24h);
  EXPECT_FALSE(ctx.Done());
}

TEST(Context, RegistrationStopPreventsCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool fired = false;
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(reg.Stop());
  cancel();
  EXPECT_FALSE(fired);
  bool late = false;
  auto reg2 = ctx.OnDone([&] { late = true; });  // already done: runs now
  EXPECT_TRUE(late);
}

TEST(Context, ValuesAndWithoutCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto v = WithValue(ctx, RequestID{"r1"});
  auto v2 = WithValue(v, 42);
  ASSERT_NE(v2.Value<RequestID>(), nullptr);
  EXPECT_EQ(v2.Value<RequestID>()->v, "r1");
  EXPECT_EQ(*v2.Value<int>(), 42);
  EXPECT_EQ(v.Value<int>(), nullptr);
  auto detached = WithoutCancel(v2);
  cancel();
  EXPECT_TRUE(v2.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(detached.Value<RequestID>()->v, "r1");
}

TEST(Context, SleepEndsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.Sleep(std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(Context, SleepHonoursFakeClock) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(Context::Background().Sleep(10min, clock));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitTimer(10min));
  EXPECT_FALSE(woke.load());
  clock.Advance(10min);
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(FakeClock, WaitTimerFindsTheCallItIsAskedFor) {
  FakeClock clock;
  const uint64_t before = clock.LastID();
  std::atomic<int> fired{0};
  clock.Schedule(5s, [&] { fired += 1; });
  // Another part's call is waiting; the one asked for is not yet.
  EXPECT_FALSE(clock.WaitTimer(1min, 0s));
  std::jthread later([&] { clock.Schedule(1min, [&] { fired += 10; }); });
  auto w = clock.WaitTimer(1min);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Delay, 1min);
  EXPECT_EQ(w->Due, clock.Now() + 1min);
  EXPECT_EQ(w->ID, before + 2);
  EXPECT_EQ(clock.LastID(), before + 2);
  // Picked by id: only calls armed after a mark.
  auto first = clock.WaitTimer([&](const FakeClock::Waiting& x) { return x.ID > before; }, 0s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Delay, 5s);  // in due order
  clock.AdvanceTo(w->Due - 1ns);
  EXPECT_EQ(fired.load(), 1);
  clock.AdvanceTo(clock.Now() - 1h);  // never back
  clock.AdvanceTo(w->Due);
  EXPECT_EQ(fired.load(), 11);
  EXPECT_FALSE(clock.WaitTimer([](const FakeClock::Waiting&) { return true; }, 0s));
}

TEST(Context, CancelCause) {
  const Error stop = New("test: stop");
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, c2] = WithCancel(ctx);
  cancel(stop);
  EXPECT_TRUE(Is(child.Err(), stop));
}

}  // namespace
}  // namespace base
