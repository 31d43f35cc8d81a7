#include "base/backoff.h"

#include <algorithm>
#include <random>

namespace base {

namespace {

std::mt19937_64& jitterSource() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// ns as a duration: nothing below zero (or NaN), the largest duration from
// just below 2^63 on, else cut to whole nanoseconds.
Duration fromNanos(double ns) {
  constexpr double maxNanos = 9.2e18;  // below INT64_MAX, exact as a double
  if (!(ns > 0)) return Duration::zero();
  if (ns >= maxNanos) return Duration::max();
  return Duration(static_cast<int64_t>(ns));
}

}  // namespace

Duration Backoff::Delay(int failures) const {
  const int doublings = std::min(std::max(failures, 1) - 1, std::max(opts_.MaxDoublings, 0));
  Duration d = opts_.Base;
  // Stops at the cap, so the doubling never overflows.
  for (int i = 0; i < doublings && d < opts_.Max && d > Duration::zero(); ++i)
    d = d > Duration::max() / 2 ? Duration::max() : d * 2;
  return std::min(d, opts_.Max);
}

Duration Backoff::jitter(Duration d) {
  switch (opts_.Jitter) {
    case BackoffJitter::None: return d;
    case BackoffJitter::UpperHalf: {
      const double r = opts_.Random ? opts_.Random() : std::uniform_real_distribution<double>(0, 1)(jitterSource());
      return fromNanos(static_cast<double>(d.count()) * (0.5 + 0.5 * r));
    }
    case BackoffJitter::UpperHalfWhole: {
      const int64_t half = d.count() / 2;
      const int64_t extra =
          opts_.RandomUpTo ? opts_.RandomUpTo(half) : std::uniform_int_distribution<int64_t>(0, half)(jitterSource());
      return Duration(half + extra);
    }
  }
  return d;
}

Duration Backoff::WaitAfter(int failures) { return jitter(Delay(failures)); }

Duration Backoff::Next() {
  if (!next_) next_ = WaitAfter(failures_ == std::numeric_limits<int>::max() ? failures_ : failures_ + 1);
  return *next_;
}

Duration Backoff::Failed() {
  const Duration w = Next();
  next_.reset();
  if (failures_ < std::numeric_limits<int>::max()) ++failures_;
  return w;
}

void Backoff::Reset() {
  failures_ = 0;
  next_.reset();
}

bool Backoff::Wait(const Context& ctx) {
  const Duration w = Failed();
  return ctx.Sleep(w, clock());
}

}  // namespace base
