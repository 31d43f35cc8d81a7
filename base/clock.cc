#include "base/clock.h"

#include <condition_variable>
#include <thread>
#include <vector>

namespace base {

namespace {

// One thread serves every timer of the process, so contexts with deadlines
// and timers cost no thread each.
class RealClockImpl final : public Clock {
 public:
  RealClockImpl() : thread_([this] { loop(); }) {}
  ~RealClockImpl() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  TimePoint Now() override { return std::chrono::system_clock::now(); }

  uint64_t Schedule(Duration d, std::function<void()> fn) override {
    auto when = AddSaturating(std::chrono::steady_clock::now(), d < Duration::zero() ? Duration::zero() : d);
    uint64_t id;
    bool first;
    {
      std::lock_guard lk(mu_);
      id = nextId_++;
      auto it = due_.emplace(when, Entry{id, std::move(fn)});
      index_.emplace(id, it);
      // Only a timer due before the loop's wake-up needs to wake it: a timer
      // set and cancelled per request then costs no thread switch.
      first = when < wakeAt_;
    }
    if (first) cv_.notify_all();
    return id;
  }

  bool Cancel(uint64_t id) override {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    due_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Map = std::multimap<SteadyTime, Entry>;

  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (due_.empty()) {
        wakeAt_ = SteadyTime::max();
        cv_.wait(lk);
        wakeAt_ = SteadyTime::min();
        continue;
      }
      auto first = due_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // A copy: Cancel may erase the entry while we wait (the loop then
        // wakes for nothing once, and sleeps until the next one).
        const auto when = first->first;
        wakeAt_ = when;
        cv_.wait_until(lk, when);
        wakeAt_ = SteadyTime::min();
        continue;
      }
      auto fn = std::move(first->second.fn);
      index_.erase(first->second.id);
      due_.erase(first);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // When the loop wakes by itself: the time it sleeps until, max while it
  // waits for a first timer, min while it is awake (it looks at due_ again
  // before sleeping).
  SteadyTime wakeAt_ = SteadyTime::min();
  uint64_t nextId_ = 1;
  Map due_;
  std::map<uint64_t, Map::iterator> index_;
  std::thread thread_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: timers may be cancelled from other static destructors.
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

uint64_t FakeClock::Schedule(Duration d, std::function<void()> fn) {
  std::function<void()> runNow;
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = nextId_++;
    if (d <= Duration::zero()) {
      runNow = std::move(fn);
    } else {
      due_.emplace(AddSaturating(now_, d), Entry{id, d, std::move(fn)});
    }
  }
  if (runNow) {
    runNow();
  } else {
    scheduled_.Broadcast();
  }
  return id;
}

bool FakeClock::Cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.id == id) {
      due_.erase(it);
      return true;
    }
  }
  return false;
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lk(mu_);
    target = AddSaturating(now_, d);
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      auto it = due_.begin();
      if (it == due_.end() || it->first > target) {
        now_ = target;
        return;
      }
      now_ = it->first;
      fn = std::move(it->second.fn);
      due_.erase(it);
    }
    fn();
  }
}

void FakeClock::AdvanceTo(TimePoint t) {
  Duration d = t - Now();
  if (d > Duration::zero()) Advance(d);
}

size_t FakeClock::Pending() {
  std::lock_guard lk(mu_);
  return due_.size();
}

std::optional<FakeClock::Waiting> FakeClock::findLocked(const std::function<bool(const Waiting&)>& pick) {
  for (const auto& [due, e] : due_) {
    Waiting w{.ID = e.id, .Delay = e.delay, .Due = due};
    if (pick(w)) return w;
  }
  return std::nullopt;
}

std::optional<FakeClock::Waiting> FakeClock::WaitTimer(const std::function<bool(const Waiting&)>& pick,
                                                       Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lk(mu_);
  for (;;) {
    if (auto w = findLocked(pick)) return w;
    if (!scheduled_.WaitUntil(mu_, until)) return findLocked(pick);
  }
}

std::optional<FakeClock::Waiting> FakeClock::WaitTimer(Duration delay, Duration timeout) {
  return WaitTimer([delay](const Waiting& w) { return w.Delay == delay; }, timeout);
}

uint64_t FakeClock::LastID() {
  std::lock_guard lk(mu_);
  return nextId_ - 1;
}

}  // namespace base
