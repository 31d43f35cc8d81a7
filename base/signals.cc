#include "base/signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/task_group.h"

namespace base {

struct SignalSubscription::State {
  // Held while the callback runs, so Stop can wait for a running call to
  // finish; recursive so the callback may stop its own subscription.
  std::recursive_mutex mu;
  bool active = true;  // guarded by mu
  sigset_t set;
  std::function<void(int)> fn;
};

namespace {

using Sub = SignalSubscription::State;

struct Hub {
  std::mutex mu;
  bool started = false;     // guarded by mu
  sigset_t handled;         // fixed once started
  std::vector<std::shared_ptr<Sub>> subs;  // guarded by mu
};

// Lives for the whole program, like the signal task reading for it.
Hub& hub() {
  static Hub* h = new Hub();
  return *h;
}

// Signals whose default action is to do nothing.
bool ignoredByDefault(int sig) { return sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT; }

// Nobody listens: let the signal do what it would have done unhandled.
void defaultAction(int sig) {
  if (ignoredByDefault(sig)) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  ::raise(sig);  // pending on this thread until unblocked just below
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  // Still here: the default action stops rather than ends (SIGTSTP and the
  // like) and we were continued. Block it again and go on.
  ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void dispatch(int sig) {
  std::vector<std::shared_ptr<Sub>> targets;
  {
    Hub& h = hub();
    std::lock_guard lk(h.mu);
    for (auto& s : h.subs)
      if (sigismember(&s->set, sig)) targets.push_back(s);
  }
  bool delivered = false;
  for (auto& s : targets) {
    std::lock_guard lk(s->mu);
    if (!s->active) continue;
    delivered = true;
    s->fn(sig);
  }
  if (!delivered) defaultAction(sig);
}

[[noreturn]] void signalTask(int fd) {
  for (;;) {
    signalfd_siginfo info;
    ssize_t n = ::read(fd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      dispatch(static_cast<int>(info.ssi_signo));
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      // A signalfd read does not fail in practice; avoid spinning if it does.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

Error checkSignal(int sig) {
  if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP)
    return Errorf("signals: signal {} cannot be handled", sig);
  return {};
}

}  // namespace

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Error InitSignals(std::span<const int> handled) {
  IgnoreSigpipe();
  sigset_t set;
  sigemptyset(&set);
  for (int sig : handled) {
    TRY(checkSignal(sig));
    sigaddset(&set, sig);
  }
  Hub& h = hub();
  std::lock_guard lk(h.mu);
  if (h.started) {
    for (int sig : handled)
      if (!sigismember(&h.handled, sig))
        return Errorf("signals: signal {} was not handled when the signal task started", sig);
    return {};
  }
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr)) return SyscallError("pthread_sigmask", Errno(e));
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return SyscallError("signalfd", LastErrno());
  // The task inherits the blocked mask from this thread. It lives as long as
  // the process, so its group is never destroyed.
  static TaskGroup* const signalTasks = new TaskGroup();
  if (Error err = signalTasks->Go([fd](const Context&) { signalTask(fd); })) {
    ::close(fd);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return err;
  }
  h.handled = set;
  h.started = true;
  return {};
}

void SignalSubscription::Stop() {
  if (!state_) return;
  auto s = std::move(state_);
  {
    std::lock_guard lk(s->mu);  // waits for a running call (unless it is ours)
    s->active = false;
  }
  Hub& h = hub();
  std::lock_guard lk(h.mu);
  std::erase(h.subs, s);
}

Result<SignalSubscription> SubscribeSignals(std::span<const int> signals, std::function<void(int)> fn) {
  if (!fn) return New("signals: no callback given");
  if (signals.empty()) return New("signals: no signal given");
  auto s = std::make_shared<Sub>();
  sigemptyset(&s->set);
  s->fn = std::move(fn);
  Hub& h = hub();
  std::lock_guard lk(h.mu);
  if (!h.started) return New("signals: InitSignals was not called");
  for (int sig : signals) {
    TRY(checkSignal(sig));
    if (!sigismember(&h.handled, sig)) return Errorf("signals: signal {} is not handled", sig);
    sigaddset(&s->set, sig);
  }
  h.subs.push_back(s);
  return SignalSubscription(std::move(s));
}

Result<SignalSubscription> SubscribeSignals(std::span<const int> signals, std::shared_ptr<Chan<int>> ch) {
  if (!ch) return New("signals: no channel given");
  return SubscribeSignals(signals, [ch = std::move(ch)](int sig) { (void)ch->TrySend(sig); });
}

}  // namespace base
