#include "base/backoff.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DelayDoublesUpToItsCaps) {
  struct Case {
    const char* name;
    BackoffOptions opts;
    std::vector<Duration> want;  // after 1, 2, 3, ... failures
  } cases[] = {
      {"cap by duration", {.Base = 5ms, .Max = 1s}, {5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, 1s}},
      {"cap by doublings", {.Base = 15s, .Max = 10min, .MaxDoublings = 2}, {15s, 30s, 60s, 60s, 60s}},
      {"both caps", {.Base = 1s, .Max = 60s, .MaxDoublings = 6}, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {"base above the cap", {.Base = 1min, .Max = 10s}, {10s, 10s}},
      {"no base", {.Base = 0s, .Max = 1s}, {0s, 0s, 0s}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b(c.opts);
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(b.Delay(static_cast<int>(i) + 1), c.want[i]) << "failures " << i + 1;
      EXPECT_EQ(b.Failed(), c.want[i]) << "failures " << i + 1;
      EXPECT_EQ(b.Failures(), static_cast<int>(i) + 1);
    }
  }
}

TEST(Backoff, DelayNeverOverflows) {
  Backoff uncapped({.Base = 1ns});
  EXPECT_EQ(uncapped.Delay(1), 1ns);
  EXPECT_EQ(uncapped.Delay(63), Duration(int64_t{1} << 62));
  EXPECT_EQ(uncapped.Delay(64), Duration::max());  // 2^63 would not fit
  EXPECT_EQ(uncapped.Delay(1000), Duration::max());
  EXPECT_EQ(uncapped.Delay(std::numeric_limits<int>::max()), Duration::max());
  Backoff huge({.Base = Duration::max() / 2 + 1ns});
  EXPECT_EQ(huge.Delay(2), Duration::max());
  // No failure yet, or a negative count, is the first.
  Backoff b({.Base = 3s, .Max = 1min});
  EXPECT_EQ(b.Delay(0), 3s);
  EXPECT_EQ(b.Delay(-5), 3s);
}

TEST(Backoff, Jitter) {
  const Duration full = 1s + 1ns;  // odd: the halves are cut
  struct Case {
    const char* name;
    BackoffOptions opts;
    Duration want;
  } cases[] = {
      {"none", {.Base = full}, full},
      {"upper half, low", {.Base = full, .Jitter = BackoffJitter::UpperHalf, .Random = [] { return 0.0; }}, full / 2},
      {"upper half, middle",
       {.Base = 2s, .Jitter = BackoffJitter::UpperHalf, .Random = [] { return 0.5; }},
       1500ms},
      {"upper half, saturated",
       {.Base = Duration::max(), .Jitter = BackoffJitter::UpperHalf, .Random = [] { return 0.999999; }},
       Duration::max()},
      {"whole, low",
       {.Base = full, .Jitter = BackoffJitter::UpperHalfWhole, .RandomUpTo = [](int64_t) { return int64_t{0}; }},
       full / 2},
      {"whole, high",
       {.Base = full, .Jitter = BackoffJitter::UpperHalfWhole, .RandomUpTo = [](int64_t n) { return n; }},
       full - 1ns},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b(c.opts);
    EXPECT_EQ(b.WaitAfter(1), c.want);
  }
  // The default sources stay within their ranges.
  for (auto j : {BackoffJitter::UpperHalf, BackoffJitter::UpperHalfWhole}) {
    Backoff b({.Base = 1s, .Jitter = j});
    for (int i = 0; i < 100; ++i) {
      Duration w = b.WaitAfter(1);
      EXPECT_GE(w, 500ms);
      EXPECT_LE(w, 1s);
    }
  }
}

TEST(Backoff, NextIsTheWaitOfTheNextFailure) {
  int draws = 0;
  Backoff b({.Base = 1s, .Max = 4s, .Jitter = BackoffJitter::UpperHalf, .Random = [&draws] {
               return ++draws % 2 ? 0.0 : 0.5;
             }});
  EXPECT_EQ(b.Next(), 500ms);
  EXPECT_EQ(b.Next(), 500ms);  // drawn once
  EXPECT_EQ(b.Failed(), 500ms);
  EXPECT_EQ(b.Next(), 1500ms);
  EXPECT_EQ(b.Failed(), 1500ms);
  EXPECT_EQ(draws, 2);
  b.Reset();
  EXPECT_EQ(b.Failures(), 0);
  EXPECT_EQ(b.Failed(), 500ms);  // from the first again
  EXPECT_EQ(b.Failures(), 1);
}

TEST(Backoff, WaitRunsOnTheClockAndEndsWithTheContext) {
  FakeClock clock;
  Backoff b({.Base = 10min, .Clock = &clock});
  std::atomic<int> woke{0};
  std::thread t([&] {
    EXPECT_TRUE(b.Wait(Context::Background()));
    woke = 1;
  });
  ASSERT_TRUE(clock.WaitTimer(10min));
  clock.Advance(10min - 1ns);
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(1ns);
  t.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(b.Failures(), 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread u([&, c = ctx] { EXPECT_FALSE(b.Wait(c)); });
  ASSERT_TRUE(clock.WaitTimer(20min));
  cancel();
  u.join();
  EXPECT_EQ(b.Failures(), 2);
  EXPECT_FALSE(b.Wait(ctx));  // already ended: no wait at all
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace base
