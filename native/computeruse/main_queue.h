// The main task of a role: work posted from timers and the standard-input
// reader runs here one item at a time, on the thread that runs the loop.
//
//   auto q = std::make_shared<cuhelper::MainQueue>();
//   auto t = cuhelper::RepeatingTimer::Start(clock, q, 200ms, [w = weak] { ... });
//   q->RunUntilStopped();  // until something on the queue calls q->Stop()
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/mutex.h"

namespace cuhelper {

class MainQueue {
 public:
  // From any thread. Work posted after the loop stopped is dropped unrun.
  void Post(std::function<void()> fn);
  // Runs posted work until Stop; returns at once when stopped already.
  void RunUntilStopped();
  // Ends the loop after the work item that calls it.
  void Stop();
  bool Stopped();
  // Runs what is posted, including what that posts, without waiting; the
  // number of items run. For tests that drive a fake clock.
  size_t RunPending();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> work_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// A repeating timer on a clock whose ticks run on a main queue. The next
// tick is armed when one runs, so ticks missed while the main task was busy
// coalesce into one. Invalidate (or dropping every handle) stops it.
class RepeatingTimer {
 public:
  static std::shared_ptr<RepeatingTimer> Start(base::Clock& clock, std::shared_ptr<MainQueue> queue,
                                               base::Duration interval, std::function<void()> tick);
  void Invalidate();
  ~RepeatingTimer() { Invalidate(); }

 private:
  struct State;
  explicit RepeatingTimer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace cuhelper
