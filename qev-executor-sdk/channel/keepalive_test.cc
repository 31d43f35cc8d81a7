#include "qev-executor-sdk/channel/keepalive.h"

#include <gtest/gtest.h>

#include <limits>

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;

TEST(SuspendClocksTest, GapCountsOnlySleep) {
  FakeSuspendClocks c;
  auto a = c.Read();
  c.Advance(10s);
  EXPECT_EQ(SuspendGap(a, c.Read()), 0s);
  auto b = c.Read();
  c.Sleep(1900ms);
  c.Advance(500ms);
  EXPECT_LT(SuspendGap(b, c.Read()), SuspendThreshold);
  auto d = c.Read();
  c.Sleep(2s);
  EXPECT_GE(SuspendGap(d, c.Read()), SuspendThreshold);

  // The system pair: both clocks run; awake, the gap stays far below the threshold.
  auto s1 = SystemSuspendClocks().Read();
  auto s2 = SystemSuspendClocks().Read();
  EXPECT_GE(s2.Awake, s1.Awake);
  EXPECT_LT(SuspendGap(s1, s2), 100ms);
}

TEST(KeepaliveMathTest, Saturates) {
  constexpr int64_t huge = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(detail::secondsSaturating(3600), 3600s);
  EXPECT_EQ(detail::secondsSaturating(huge), base::Duration::max());
  EXPECT_EQ(detail::secondsSaturating(-5), 0s);
  EXPECT_NEAR(std::chrono::duration<double>(detail::shareOfSeconds(TokenRenewShare, 3600)).count(), 2520, 1e-6);
  // 0.7 of a lifetime near 2^63 seconds must stay a long wait, never wrap.
  for (int64_t s : {huge, huge / 2, int64_t{1} << 40, int64_t{9'300'000'000}}) {
    SCOPED_TRACE(s);
    auto w = detail::shareOfSeconds(TokenRenewShare, s);
    EXPECT_GT(w, 24h * 365);
  }
  auto now = base::TimePoint(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(detail::addSaturating(now, base::Duration::max()), base::TimePoint::max());
  EXPECT_EQ(detail::addSaturating(now, 1s), now + 1s);
}

TEST(KeepaliveMathTest, ReconnectDelays) {
  // With the defaults: r = 0 gives the low end, r near 1 the high end.
  const base::Duration low[] = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  const base::Duration high[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (int n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(detail::reconnectDelay(1s, 60s, n, 0), low[n]);
    auto d = detail::reconnectDelay(1s, 60s, n, 0.999999);
    EXPECT_LE(d, high[n]);
    EXPECT_GT(d, high[n] - 1ms);
  }
  EXPECT_EQ(detail::reconnectDelay(1s, 60s, 1000, 0), 30s);
  // A huge base stays at the cap.
  EXPECT_EQ(detail::reconnectDelay(base::Duration::max(), 60s, 6, 1), 60s);
}

}  // namespace
}  // namespace qevexecutor
