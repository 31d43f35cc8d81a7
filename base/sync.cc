#include "base/sync.h"

#include <vector>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace base {

namespace detail {

void ArmList::PushBack(Arm* a) {
  a->list = this;
  a->prev = tail_;
  a->next = nullptr;
  if (tail_) {
    tail_->next = a;
  } else {
    head_ = a;
  }
  tail_ = a;
}

void ArmList::Remove(Arm* a) {
  if (a->prev) {
    a->prev->next = a->next;
  } else {
    head_ = a->next;
  }
  if (a->next) {
    a->next->prev = a->prev;
  } else {
    tail_ = a->prev;
  }
  a->list = nullptr;
  a->prev = a->next = nullptr;
}

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while *word holds expected (or until a wake-up, which may be
// spurious: callers look at the word again).
void sleepOn(std::atomic<uint32_t>& word, uint32_t expected) {
#ifdef __linux__
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
  word.wait(expected, std::memory_order_acquire);
#endif
}

void wakeOne(std::atomic<uint32_t>& word) {
#ifdef __linux__
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  word.notify_all();
#endif
}

}  // namespace

void Waiter::wakeIf(uint32_t prev) {
  if (prev & kSleeping) wakeOne(word_);
}

bool Waiter::Claim(const Arm& a) {
  uint32_t w = word_.load(std::memory_order_acquire);
  do {
    if ((w & kStateMask) != kWaiting) return false;
  } while (!word_.compare_exchange_weak(w, (w & ~kStateMask) | kClaimed, std::memory_order_acq_rel,
                                        std::memory_order_acquire));
  index_ = a.index;
  return true;
}

// The waiter stays alive for the call: a source completes or gives back a
// claim only under its own lock, and the owner unlinks from every source,
// taking that lock, before the waiter goes; interruptions hold a reference
// to it.
void Waiter::Complete() {
  // Claimed (1) -> Done (2); the claimer alone changes the state meanwhile.
  wakeIf(word_.fetch_add(kDone - kClaimed, std::memory_order_acq_rel));
}

void Waiter::Unclaim() {
  uint32_t w = word_.load(std::memory_order_relaxed);
  while (!word_.compare_exchange_weak(w, (w & ~kStateMask) | kWaiting | kRepoll, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
  }
  wakeIf(w);
}

void Waiter::Interrupt(Reason r) {
  wakeIf(word_.fetch_or(static_cast<uint32_t>(r) << kReasonShift, std::memory_order_acq_rel));
}

bool Waiter::Settled() { return (word_.load(std::memory_order_acquire) & kStateMask) == kDone; }

Waiter::Outcome Waiter::Await(const std::function<void()>& repoll) {
  for (;;) {
    uint32_t w = word_.load(std::memory_order_acquire);
    const uint32_t state = w & kStateMask;
    if (state == kDone) return {true, index_, 0};
    if (state == kWaiting) {
      if (w & kRepoll) {
        if (word_.compare_exchange_weak(w, w & ~kRepoll, std::memory_order_acq_rel, std::memory_order_acquire)) {
          repoll();
        }
        continue;
      }
      if (const unsigned reasons = w >> kReasonShift; reasons != 0) {
        // From here on no source can claim us: nothing is taken and lost.
        if (word_.compare_exchange_weak(w, (w & ~kStateMask) | kAbandoned, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
          return {false, 0, reasons};
        }
        continue;
      }
    }
    // Claimed (the event is on its way) or nothing yet: sleep until the word
    // changes. The flag tells whoever changes it to wake us; once set it
    // stays for the rest of this wait.
    if (!(w & kSleeping)) {
      if (!word_.compare_exchange_weak(w, w | kSleeping, std::memory_order_acq_rel, std::memory_order_acquire)) {
        continue;
      }
      w |= kSleeping;
    }
    sleepOn(word_, w);
  }
}

void Source::Unlink(Arm& a) {
  std::lock_guard lk(mu_);
  if (a.list) a.list->Remove(&a);
}

void Source::Finish(Arm& a) {
  if (a.list) a.list->Remove(&a);
  a.waiter->Complete();
}

Result<size_t> WaitArms(const Context& ctx, std::span<Arm> arms, const Duration* timeout, Clock& clock) {
  if (ctx.Done()) return ctx.Err();
  // Shared: the context's and the clock's callbacks may still be running
  // after we unregister them.
  auto w = std::make_shared<Waiter>();
  for (auto& a : arms) {
    a.waiter = w.get();
    a.closed = false;
  }
  auto pollAll = [&] {
    for (auto& a : arms) {
      if (a.source->Poll(a, true)) return;
    }
  };
  pollAll();

  Registration reg;
  uint64_t timerId = 0;
  if (!w->Settled()) {
    if (timeout && *timeout <= Duration::zero()) {
      w->Interrupt(Waiter::TimedOut);
    } else {
      reg = ctx.OnDone([w] { w->Interrupt(Waiter::Ctx); });
      if (timeout) timerId = clock.Schedule(*timeout, [w] { w->Interrupt(Waiter::TimedOut); });
    }
  }
  auto outcome = w->Await(pollAll);
  for (auto& a : arms) a.source->Unlink(a);
  reg.Stop();
  if (timerId) clock.Cancel(timerId);

  if (outcome.delivered) return outcome.index;
  if (outcome.reason & Waiter::Ctx) return ctx.Err();
  return ErrWaitTimeout;
}

bool PollOnce(Arm& a) {
  // Never linked, so only this call can claim the waiter.
  Waiter w;
  a.waiter = &w;
  a.closed = false;
  return a.source->Poll(a, false);
}

}  // namespace detail

Case::Case(Notify& n) : source_(&n), slot_(nullptr) {}
Case::Case(Semaphore& s) : source_(&s), slot_(nullptr) {}

namespace {

Result<size_t> waitCases(const Context& ctx, std::span<const Case> cases, const Duration* timeout,
                         Clock& clock) {
  std::vector<detail::Arm> arms(cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    arms[i].source = cases[i].source();
    arms[i].slot = cases[i].slot();
    arms[i].index = i;
  }
  return detail::WaitArms(ctx, arms, timeout, clock);
}

Error errorOf(const Result<size_t>& r) { return r ? Error() : r.error(); }

}  // namespace

Result<size_t> WaitAny(const Context& ctx, std::span<const Case> cases) {
  return waitCases(ctx, cases, nullptr, RealClock());
}

Result<size_t> WaitAny(const Context& ctx, Duration timeout, std::span<const Case> cases, Clock& clock) {
  return waitCases(ctx, cases, &timeout, clock);
}

// ---- Notify

void Notify::Signal() {
  std::lock_guard lk(mu_);
  for (detail::Arm* a = arms_.front(); a; a = a->next) {
    if (a->waiter->Claim(*a)) {
      Finish(*a);
      return;
    }
  }
  signalled_ = true;
}

Error Notify::Wait(const Context& ctx) { return errorOf(WaitAny(ctx, {*this})); }

bool Notify::TryTake() {
  std::lock_guard lk(mu_);
  return std::exchange(signalled_, false);
}

bool Notify::Poll(detail::Arm& a, bool link) {
  std::lock_guard lk(mu_);
  if (signalled_) {
    if (a.waiter->Claim(a)) {
      signalled_ = false;
      Finish(a);
    }
    return true;
  }
  if (link && !a.list) arms_.PushBack(&a);
  return false;
}

// ---- Semaphore

Error Semaphore::Acquire(const Context& ctx) { return errorOf(WaitAny(ctx, {*this})); }

bool Semaphore::TryAcquire() {
  std::lock_guard lk(mu_);
  if (permits_ == 0) return false;
  permits_--;
  return true;
}

void Semaphore::Release() {
  std::lock_guard lk(mu_);
  for (detail::Arm* a = arms_.front(); a; a = a->next) {
    if (a->waiter->Claim(*a)) {
      Finish(*a);
      return;
    }
  }
  permits_++;
}

bool Semaphore::Poll(detail::Arm& a, bool link) {
  std::lock_guard lk(mu_);
  if (permits_ > 0) {
    if (a.waiter->Claim(a)) {
      permits_--;
      Finish(a);
    }
    return true;
  }
  if (link && !a.list) arms_.PushBack(&a);
  return false;
}

// ---- Timer

// Shared with the clock's callback, which may outlive the Timer. A callback
// acts only when its generation is still current, so a Stop or Reset racing
// with an in-flight firing wins.
struct Timer::State final : detail::Source, std::enable_shared_from_this<Timer::State> {
  explicit State(Clock& c, std::function<void()> f) : clock(c), fn(std::move(f)) {}

  Clock& clock;
  const std::function<void()> fn;  // empty for the waitable form
  uint64_t gen = 0;
  bool pending = false;
  bool fired = false;
  uint64_t timerId = 0;
  detail::ArmList arms;

  bool Poll(detail::Arm& a, bool link) override {
    std::lock_guard lk(mu_);
    if (fired) {
      if (a.waiter->Claim(a)) {
        fired = false;
        Finish(a);
      }
      return true;
    }
    if (link && !a.list) arms.PushBack(&a);
    return false;
  }

  void fire(uint64_t g) {
    {
      std::lock_guard lk(mu_);
      if (g != gen || !pending) return;
      pending = false;
      timerId = 0;
      if (!fn) {
        for (detail::Arm* a = arms.front(); a; a = a->next) {
          if (a->waiter->Claim(*a)) {
            Finish(*a);
            return;
          }
        }
        fired = true;
        return;
      }
    }
    fn();
  }

  // Disarms under the lock; returns the clock entry to cancel outside it.
  bool disarm(uint64_t* cancelId) {
    bool was = pending;
    pending = false;
    fired = false;
    gen++;
    *cancelId = std::exchange(timerId, 0);
    return was;
  }

  bool reset(Duration d) {
    uint64_t old = 0;
    uint64_t g;
    bool was;
    {
      std::lock_guard lk(mu_);
      was = disarm(&old);
      g = gen;
      pending = true;
    }
    if (old) clock.Cancel(old);
    std::weak_ptr<State> weak = weak_from_this();
    // A fake clock runs a due call inside Schedule, so no lock is held here.
    uint64_t id = clock.Schedule(d, [weak, g] {
      if (auto s = weak.lock()) s->fire(g);
    });
    bool stale = false;
    {
      std::lock_guard lk(mu_);
      if (gen == g && pending) {
        timerId = id;
      } else {
        stale = true;
      }
    }
    if (stale) clock.Cancel(id);
    return was;
  }

  bool stop() {
    uint64_t old = 0;
    bool was;
    {
      std::lock_guard lk(mu_);
      was = disarm(&old);
    }
    if (old) clock.Cancel(old);
    return was;
  }
};

Timer::Timer(Clock& clock) : state_(std::make_shared<State>(clock, nullptr)) {}

Timer::Timer(Duration d, Clock& clock) : Timer(clock) { state_->reset(d); }

Timer::Timer(Duration d, std::function<void()> fn, Clock& clock)
    : state_(std::make_shared<State>(clock, std::move(fn))) {
  state_->reset(d);
}

Timer::~Timer() { state_->stop(); }

bool Timer::Reset(Duration d) { return state_->reset(d); }

bool Timer::Stop() { return state_->stop(); }

Error Timer::Wait(const Context& ctx) { return errorOf(WaitAny(ctx, {*this})); }

Case::Case(Timer& t) : source_(t.state_.get()), slot_(nullptr) {}

}  // namespace base
