// The wait between tries of something that keeps failing: Base doubled per
// failure up to a cap, optionally spread by a random share.
//
//   base::Backoff b({.Base = 500ms, .Max = 5s, .Jitter = base::BackoffJitter::UpperHalf});
//   while (auto err = tryOnce(ctx)) {
//     if (!b.Wait(ctx)) return ctx.Err();
//   }
//
// The delay after n failures is Base × 2^min(n − 1, MaxDoublings), at most
// Max; the count and the cap never overflow. A Backoff is not locked: its
// owner guards it like any other member.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace base {

enum class BackoffJitter {
  // The wait is the delay.
  None,
  // (0.5 + 0.5 × r) × delay, r from Random in [0, 1), cut to whole
  // nanoseconds: a wait in [delay/2, delay).
  UpperHalf,
  // delay/2 (cut to whole nanoseconds) plus a whole number of nanoseconds
  // that RandomUpTo draws from [0, delay/2]: a wait in [delay/2, delay].
  UpperHalfWhole,
};

struct BackoffOptions {
  Duration Base{};
  Duration Max = Duration::max();
  // The delay doubles at most this many times, then stays (Max still caps).
  int MaxDoublings = std::numeric_limits<int>::max();
  BackoffJitter Jitter = BackoffJitter::None;
  // UpperHalf's source, in [0, 1); a uniform draw when none.
  std::function<double()> Random;
  // UpperHalfWhole's source, in [0, n]; a uniform draw when none.
  std::function<int64_t(int64_t n)> RandomUpTo;
  // Wait's clock; the real clock when none.
  base::Clock* Clock = nullptr;
};

class Backoff {
 public:
  explicit Backoff(BackoffOptions opts) : opts_(std::move(opts)) {}

  // The delay after `failures` failures, without jitter; below 1 counts as 1.
  Duration Delay(int failures) const;
  // The same with the jitter drawn.
  Duration WaitAfter(int failures);

  // Failures counted since the start or the last Reset.
  int Failures() const { return failures_; }
  // The wait the next failure costs; the same value until Failed or Reset.
  Duration Next();
  // Counts a failure and returns its wait (the one Next gave).
  Duration Failed();
  // Back to no failures (after a success).
  void Reset();
  // Counts a failure and waits its wait on the clock; false when the
  // context ended first.
  bool Wait(const Context& ctx);

  Clock& clock() const { return opts_.Clock ? *opts_.Clock : RealClock(); }

 private:
  Duration jitter(Duration d);

  BackoffOptions opts_;
  int failures_ = 0;
  std::optional<Duration> next_;  // drawn by Next, taken by Failed
};

}  // namespace base
