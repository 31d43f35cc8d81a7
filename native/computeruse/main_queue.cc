#include "native/computeruse/main_queue.h"

#include <mutex>
#include <utility>

namespace cuhelper {

void MainQueue::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    work_.push_back(std::move(fn));
  }
  cv_.Signal();
}

void MainQueue::RunUntilStopped() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      while (!stopped_ && work_.empty()) cv_.Wait(mu_);
      if (stopped_) return;
      fn = std::move(work_.front());
      work_.pop_front();
    }
    fn();
  }
}

void MainQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    work_.clear();
  }
  cv_.Broadcast();
}

bool MainQueue::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

size_t MainQueue::RunPending() {
  size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || work_.empty()) return n;
      fn = std::move(work_.front());
      work_.pop_front();
    }
    fn();
    ++n;
  }
}

struct RepeatingTimer::State {
  base::Clock* Clock = nullptr;
  std::weak_ptr<MainQueue> Queue;
  base::Duration Interval{};
  std::function<void()> Tick;
  base::Mutex Mu;
  bool Alive GUARDED_BY(Mu) = true;
  uint64_t Pending GUARDED_BY(Mu) = 0;

  // Arms the next tick. The clock's callback holds only this shared state.
  static void arm(const std::shared_ptr<State>& s) {
    std::lock_guard lock(s->Mu);
    if (!s->Alive) return;
    s->Pending = s->Clock->Schedule(s->Interval, [s] {
      auto q = s->Queue.lock();
      if (!q) return;
      q->Post([s] {
        {
          std::lock_guard lock(s->Mu);
          if (!s->Alive) return;
        }
        arm(s);
        s->Tick();
      });
    });
  }
};

std::shared_ptr<RepeatingTimer> RepeatingTimer::Start(base::Clock& clock, std::shared_ptr<MainQueue> queue,
                                                      base::Duration interval, std::function<void()> tick) {
  auto s = std::make_shared<State>();
  s->Clock = &clock;
  s->Queue = queue;
  s->Interval = interval;
  s->Tick = std::move(tick);
  State::arm(s);
  return std::shared_ptr<RepeatingTimer>(new RepeatingTimer(s));
}

void RepeatingTimer::Invalidate() {
  if (!s_) return;
  uint64_t id = 0;
  {
    std::lock_guard lock(s_->Mu);
    s_->Alive = false;
    id = std::exchange(s_->Pending, 0);
  }
  if (id != 0) s_->Clock->Cancel(id);
}

}  // namespace cuhelper
