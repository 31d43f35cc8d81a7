#include "base/clock.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "base/context.h"

namespace base {
namespace {

TEST(ClockAddSaturating, StaysInRange) {
  const TimePoint now = TimePoint(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    TimePoint t;
    Duration d;
    TimePoint want;
  };
  const Case cases[] = {
      {"plain", now, 1s, now + 1s},
      {"largest duration", now, Duration::max(), TimePoint::max()},
      {"past the end", TimePoint::max() - 1s, 2s, TimePoint::max()},
      {"smallest duration", TimePoint(-1s), Duration::min(), TimePoint::min()},
      {"before the start", ZeroTime + 1s, -2s, ZeroTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddSaturating(c.t, c.d), c.want);
  }
}

// A timer with the largest duration waits for ever instead of wrapping into
// the past and firing at once. The real clock runs its timers in time order,
// so a short timer set after it firing first shows the long one is not due.
TEST(RealClockTest, LargestDurationNeverFires) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  uint64_t id = RealClock().Schedule(Duration::max(), [fired] { *fired = true; });
  auto shortDone = std::make_shared<std::promise<void>>();
  RealClock().Schedule(1ms, [shortDone] { shortDone->set_value(); });
  shortDone->get_future().wait();
  EXPECT_FALSE(fired->load());
  EXPECT_TRUE(RealClock().Cancel(id));
}

TEST(FakeClockTest, LargestDurationNeverFires) {
  FakeClock clock;
  bool fired = false;
  clock.Schedule(Duration::max(), [&fired] { fired = true; });
  clock.Advance(24h);
  EXPECT_FALSE(fired);
  EXPECT_EQ(clock.Pending(), 1u);

  // A context with the largest timeout has the latest deadline, not one in the past.
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::max(), clock);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), TimePoint::max());
  clock.Advance(24h);
  EXPECT_FALSE(ctx.Done());
  cancel();
}

}  // namespace
}  // namespace base
