// Test helper: runs a call on its own thread while moving a fake clock
// forward whenever something waits on it, so that minutes of back-off pass
// in milliseconds.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "base/clock.h"

namespace qevexecutor::testing_clock {

// minPending: how many waits must be armed before the clock moves. A call
// bounded by a deadline of its own passes 2, so the clock stands still while
// it does real I/O and moves only while it also sleeps.
template <class F>
auto Drive(base::FakeClock& clock, F f, base::Duration step = std::chrono::milliseconds(50), size_t minPending = 1) {
  auto fut = std::async(std::launch::async, std::move(f));
  while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (clock.Pending() >= minPending) clock.Advance(step);
  }
  return fut.get();
}

}  // namespace qevexecutor::testing_clock
