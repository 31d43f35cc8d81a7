#include "qev-executor-sdk/keepalive.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qevexecutor {

namespace {

base::Duration readClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);  // cannot fail for these clock ids
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class systemSuspendClocks final : public SuspendClocks {
 public:
  SuspendReading Read() override { return {readClock(CLOCK_BOOTTIME), readClock(CLOCK_MONOTONIC)}; }
};

constexpr double maxNanos = 9.2e18;  // below INT64_MAX, exact as a double

base::Duration fromNanos(double ns) {
  if (!(ns > 0)) return base::Duration(0);
  if (ns >= maxNanos) return base::Duration::max();
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

}  // namespace

SuspendClocks& SystemSuspendClocks() {
  static systemSuspendClocks clocks;
  return clocks;
}

base::Duration SuspendGap(const SuspendReading& before, const SuspendReading& after) {
  return (after.Boot - before.Boot) - (after.Awake - before.Awake);
}

namespace detail {

base::Duration secondsSaturating(int64_t seconds) { return fromNanos(static_cast<double>(seconds) * 1e9); }

base::Duration shareOfSeconds(double share, int64_t seconds) {
  return fromNanos(share * static_cast<double>(seconds) * 1e9);
}

base::TimePoint addSaturating(base::TimePoint now, base::Duration d) {
  if (d > base::TimePoint::max() - now) return base::TimePoint::max();
  return now + d;
}

base::Duration reconnectDelay(base::Duration base, base::Duration max, int attempt, double r) {
  double d = std::chrono::duration<double, std::nano>(base).count() *
             std::ldexp(1.0, std::clamp(attempt, 0, ReconnectMaxDoubling));
  double cap = std::chrono::duration<double, std::nano>(max).count();
  if (d > cap) d = cap;
  return fromNanos((0.5 + 0.5 * r) * d);
}

}  // namespace detail

}  // namespace qevexecutor
