// Test helper: runs a call on its own thread and moves a fake clock to each
// wait of the call as the call arms it, so that minutes of back-off pass in
// milliseconds.
#pragma once

#include <chrono>
#include <functional>
#include <future>

#include "base/clock.h"

namespace qevexecutor::testing_clock {

// Whenever a call on the clock that awaited picks is waiting (the waits f
// makes, told by their delays from its own time limits), moves the clock to
// when that call falls due, and nothing else: a time limit of f (a request's
// deadline armed on the same clock) passes only as far as the picked waits
// carry the clock, never while f does real work.
template <class F>
auto Drive(base::FakeClock& clock, F f, std::function<bool(const base::FakeClock::Waiting&)> awaited) {
  auto fut = std::async(std::launch::async, std::move(f));
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (auto w = clock.WaitTimer(awaited, std::chrono::milliseconds(1))) clock.AdvanceTo(w->Due);
  }
  return fut.get();
}

// The picks of Drive: every call whose delay lies in [min, max].
inline std::function<bool(const base::FakeClock::Waiting&)> Delays(base::Duration min, base::Duration max) {
  return [min, max](const base::FakeClock::Waiting& w) { return w.Delay >= min && w.Delay <= max; };
}

}  // namespace qevexecutor::testing_clock
