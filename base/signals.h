// Signals reach the program through one signal task: the handled signals are
// blocked in every thread and read from a signalfd, then handed to
// subscribers as plain values, never inside a signal handler.
//
// Start-up: call InitSignals() first thing in main, before any thread starts,
// because threads inherit the signal mask of the thread that creates them and
// a thread started earlier would still take the signals the old way. Test
// executables get their main from GoogleTest, so a test file that needs the
// signal task (or SIGPIPE ignored) calls InitSignals() from a namespace-scope
// initializer, which runs before main.
//
// A handled signal that arrives while nobody is subscribed to it gets its
// default action (SIGINT and SIGTERM still end the program; SIGWINCH is
// still ignored). Signals must be sent to the process (kill(getpid(), s)),
// not to one thread (raise, pthread_kill): a thread-directed signal stays
// pending on that thread where the signal task cannot read it.
//
// Children started with base::Process get an empty mask and default
// dispositions; other ways of starting programs would inherit the block.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/sync.h"

namespace base {

// The set handled when InitSignals is given none.
inline constexpr int DefaultHandledSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH};

// Ignores SIGPIPE program-wide, so that a write to a closed pipe or socket
// fails with EPIPE instead of ending the program.
void IgnoreSigpipe();

// Ignores SIGPIPE, blocks `handled` in the calling thread (and so in every
// thread it starts later) and starts the signal task. Calling it again with
// signals already handled does nothing; asking for more once started fails.
Error InitSignals(std::span<const int> handled = DefaultHandledSignals);
inline Error InitSignals(std::initializer_list<int> handled) {
  return InitSignals(std::span<const int>(handled.begin(), handled.size()));
}

// Removes its subscription when stopped or destroyed. Once Stop returns the
// callback is not running and will not run again (Stop may also be called
// from inside the callback).
class [[nodiscard]] SignalSubscription {
 public:
  struct State;
  SignalSubscription() = default;
  explicit SignalSubscription(std::shared_ptr<State> s) : state_(std::move(s)) {}
  SignalSubscription(SignalSubscription&&) noexcept = default;
  SignalSubscription& operator=(SignalSubscription&& o) noexcept {
    if (this != &o) {
      Stop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~SignalSubscription() { Stop(); }
  void Stop();

 private:
  std::shared_ptr<State> state_;
};

// Calls fn(signal) on the signal task for every arrival of one of `signals`.
// fn must be short and must not block. Every signal must be handled (see
// InitSignals).
Result<SignalSubscription> SubscribeSignals(std::span<const int> signals, std::function<void(int)> fn);
inline Result<SignalSubscription> SubscribeSignals(std::initializer_list<int> signals,
                                                   std::function<void(int)> fn) {
  return SubscribeSignals(std::span<const int>(signals.begin(), signals.size()), std::move(fn));
}

// Like the callback form, putting each arrival into ch. When ch is full the
// arrival is dropped, as the kernel too merges repeats of a pending signal.
Result<SignalSubscription> SubscribeSignals(std::span<const int> signals, std::shared_ptr<Chan<int>> ch);
inline Result<SignalSubscription> SubscribeSignals(std::initializer_list<int> signals,
                                                   std::shared_ptr<Chan<int>> ch) {
  return SubscribeSignals(std::span<const int>(signals.begin(), signals.size()), std::move(ch));
}

}  // namespace base
