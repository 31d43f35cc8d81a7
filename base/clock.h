// Time that tests can drive: the real clock and a fake one share one interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/mutex.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;
// The zero time of the wire, written "0001-01-01T00:00:00Z" (a time never
// noted). A TimePoint counts nanoseconds in 64 bits and cannot reach year 1,
// so its earliest value stands for it; FormatRFC3339Nano and ParseRFC3339
// write and read it as that text.
inline constexpr TimePoint ZeroTime = TimePoint::min();
using namespace std::chrono_literals;

// t + d, held at the ends of the time point's range instead of wrapping: a
// wait of the largest duration then ends never rather than at once. For the
// wall-clock and the steady time points alike.
template <class C>
std::chrono::time_point<C, Duration> AddSaturating(std::chrono::time_point<C, Duration> t, Duration d) {
  using TP = std::chrono::time_point<C, Duration>;
  if (d > Duration::zero() && t > TP::max() - d) return TP::max();
  if (d < Duration::zero() && t < TP::min() - d) return TP::min();
  return t + d;
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Runs fn once d has passed on this clock. fn runs on the clock's timer
  // thread (real clock) or inside Advance (fake clock): keep it short and
  // never block in it. Returns an id for Cancel; never 0.
  virtual uint64_t Schedule(Duration d, std::function<void()> fn) = 0;
  // True when the call was still pending and will now never run.
  virtual bool Cancel(uint64_t id) = 0;
};

// The process-wide real clock (wall time for Now, monotonic time for waits).
Clock& RealClock();

// A clock that moves only when the test advances it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  TimePoint Now() override;
  uint64_t Schedule(Duration d, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;
  // Moves time forward, running every call that falls due, in time order,
  // each with Now() at its due time.
  void Advance(Duration d);
  // Moves time forward to t (nothing when t is not later than now).
  void AdvanceTo(TimePoint t);
  // Number of calls still waiting.
  size_t Pending();

  // A call waiting on the clock: its id (ids grow with every Schedule), the
  // delay it was scheduled with and when it falls due.
  struct Waiting {
    uint64_t ID = 0;
    Duration Delay{};
    TimePoint Due{};
  };
  // Waits, in real time up to timeout, until a call that pick accepts is
  // waiting; the first such in due order, or nullopt. A test waits this way
  // for the exact timer it drives (told by its delay, and by an id above a
  // LastID() taken before it was armed): "any call waiting" may be another
  // part's timer. pick runs under the clock's lock: it must not use the clock.
  std::optional<Waiting> WaitTimer(const std::function<bool(const Waiting&)>& pick,
                                   Duration timeout = std::chrono::seconds(30));
  // A call scheduled with exactly this delay.
  std::optional<Waiting> WaitTimer(Duration delay, Duration timeout = std::chrono::seconds(30));
  // The id of the last call scheduled so far (0 before the first).
  uint64_t LastID();

 private:
  struct Entry {
    uint64_t id;
    Duration delay;
    std::function<void()> fn;
  };
  std::optional<Waiting> findLocked(const std::function<bool(const Waiting&)>& pick) REQUIRES(mu_);

  Mutex mu_;
  CondVar scheduled_;  // raised by every Schedule
  TimePoint now_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::multimap<TimePoint, Entry> due_ GUARDED_BY(mu_);
};

}  // namespace base
