// Waitable primitives with context-aware waits: Chan<T>, Notify, Semaphore,
// ContextMutex, Timer, and WaitAny over any mix of them.
//
// Nothing here polls. Every blocked call owns one Waiter; it hangs one Arm on
// each source it waits for. A source that becomes ready hands its event
// (a value, a signal, a permit, a firing) straight to the first waiter it can
// claim, so an event is consumed exactly once and never lost between a check
// and a wait. The context and the time-out only interrupt a waiter; an event
// already handed over wins over them.
//
// Lock order: a source's mutex, then a waiter's mutex. A waiter's owner never
// holds its own mutex while it polls a source.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace base {

// A channel is closed (send after Close, or receive once it is drained).
inline const Error ErrClosed = New("channel closed");
// A non-blocking call found nothing to take or no room to put.
inline const Error ErrWouldBlock = New("operation would block");
// WaitAny's own time-out passed (IsTimeout reports it).
inline const Error ErrWaitTimeout = NewTimeout("wait timed out");

namespace detail {

class Source;
class Waiter;
class ArmList;

enum class ArmOp : uint8_t { Take, Send };

// One waiter's registration on one source.
struct Arm {
  Source* source = nullptr;
  Waiter* waiter = nullptr;
  void* slot = nullptr;  // Chan: std::optional<T>* to receive into, or T* to send from
  size_t index = 0;      // position in the wait's list of cases
  ArmOp op = ArmOp::Take;
  bool closed = false;  // completed because the source closed
  // Owned by the source, under its mutex.
  ArmList* list = nullptr;
  Arm* prev = nullptr;
  Arm* next = nullptr;
};

// Intrusive FIFO of arms; guarded by the owning source's mutex.
class ArmList {
 public:
  Arm* front() const { return head_; }
  void PushBack(Arm* a);
  void Remove(Arm* a);

 private:
  Arm* head_ = nullptr;
  Arm* tail_ = nullptr;
};

// The blocked side of a wait. Sources claim it (Waiting -> Claimed), fill the
// arm's slot, then complete it (-> Done). A claim may be given back (Unclaim)
// when a two-party hand-off falls through; the owner then polls again, since
// another source may have skipped it meanwhile.
//
// Its whole state is one atomic word, and the owner sleeps on that word
// itself: a hand-off is one change of the word and, only when the owner
// sleeps, one wake-up call, with no lock for the woken owner to take.
class Waiter {
 public:
  enum Reason : unsigned { Ctx = 1, TimedOut = 2 };

  // True when this call now owns the waiter; records the arm's index.
  bool Claim(const Arm& a);
  void Complete();
  void Unclaim();
  // Context end or time-out: the owner gives up unless an event came first.
  void Interrupt(Reason r);

  struct Outcome {
    bool delivered;
    size_t index;     // when delivered
    unsigned reason;  // when not
  };
  // Owner side: blocks until delivered or interrupted, calling repoll
  // (without the waiter's lock) whenever a claim was given back.
  Outcome Await(const std::function<void()>& repoll);
  bool Settled();

 private:
  // The word: the state in the low two bits, then the repoll flag, the flag
  // of an owner that went to sleep on the word, and the reasons above them.
  static constexpr uint32_t kWaiting = 0, kClaimed = 1, kDone = 2, kAbandoned = 3, kStateMask = 3;
  static constexpr uint32_t kRepoll = 4;
  static constexpr uint32_t kSleeping = 8;
  static constexpr unsigned kReasonShift = 4;
  // Wakes the owner when prev (the word before a change) says it sleeps.
  void wakeIf(uint32_t prev);
  std::atomic<uint32_t> word_{kWaiting};
  size_t index_ = 0;  // written by the claimer before it completes
};

// Anything a wait can hang an arm on.
class Source {
 public:
  // Under the source's mutex: hand a ready event to the arm's waiter and
  // return true, or return true when the waiter is already taken by someone
  // else; otherwise link the arm (when link) and return false.
  virtual bool Poll(Arm& a, bool link) = 0;
  void Unlink(Arm& a);

 protected:
  ~Source() = default;
  // Removes a from its list and completes its (already claimed) waiter.
  static void Finish(Arm& a);
  std::mutex mu_;
};

// Waits on arms (each with source, slot and op set). timeout null = none.
Result<size_t> WaitArms(const Context& ctx, std::span<Arm> arms, const Duration* timeout, Clock& clock);
// One non-blocking poll of a single arm; true when it completed (the event
// was taken, or the source is closed: see a.closed).
bool PollOnce(Arm& a);

}  // namespace detail

class Notify;
class Semaphore;
class Timer;

// One alternative of a WaitAny. Notify, Semaphore and Timer convert to it;
// a channel gives one through RecvInto.
class Case {
 public:
  Case(Notify& n);     // NOLINT(google-explicit-constructor)
  Case(Semaphore& s);  // NOLINT(google-explicit-constructor)
  Case(Timer& t);      // NOLINT(google-explicit-constructor)
  Case(detail::Source* src, void* slot) : source_(src), slot_(slot) {}

  detail::Source* source() const { return source_; }
  void* slot() const { return slot_; }

 private:
  detail::Source* source_;
  void* slot_;
};

// Waits until one case is ready, takes its event (a channel value, the signal,
// a permit, the firing) and returns its index. Earlier cases win when several
// are ready. The context ending returns ctx.Err(), checked first, so a loop
// over a busy source still stops. The timeout variant returns ErrWaitTimeout
// once timeout passes on clock; a timeout <= 0 makes it a single poll.
Result<size_t> WaitAny(const Context& ctx, std::span<const Case> cases);
Result<size_t> WaitAny(const Context& ctx, Duration timeout, std::span<const Case> cases,
                       Clock& clock = RealClock());
inline Result<size_t> WaitAny(const Context& ctx, std::initializer_list<Case> cases) {
  return WaitAny(ctx, std::span<const Case>(cases.begin(), cases.size()));
}
inline Result<size_t> WaitAny(const Context& ctx, Duration timeout, std::initializer_list<Case> cases,
                              Clock& clock = RealClock()) {
  return WaitAny(ctx, timeout, std::span<const Case>(cases.begin(), cases.size()), clock);
}

// A capacity-one wake-up signal: signals before a wait coalesce into one.
class Notify final : private detail::Source {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Never blocks: wakes one waiter, or leaves the signal set.
  void Signal();
  // Waits for and takes the signal.
  Error Wait(const Context& ctx);
  // Takes the signal when set.
  bool TryTake();

 private:
  friend class Case;
  bool Poll(detail::Arm& a, bool link) override;
  bool signalled_ = false;
  detail::ArmList arms_;
};

// A counting semaphore; waiters are served in arrival order.
class Semaphore final : private detail::Source {
 public:
  explicit Semaphore(size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Error Acquire(const Context& ctx);
  bool TryAcquire();
  void Release();

 private:
  friend class Case;
  bool Poll(detail::Arm& a, bool link) override;
  size_t permits_;
  detail::ArmList arms_;
};

// A lock held across slow work (a download, a request), whose waiters can
// give up: Lock(ctx) takes it when free, else waits until it is let go or
// ctx ends. Waiters are served in arrival order. std::lock_guard on it is
// annotated as on Mutex; a bounded wait takes it over held:
//
//   if (!mu_.Lock(ctx)) return ctx.Err();
//   std::lock_guard lk(mu_, std::adopt_lock);
class CAPABILITY("mutex") ContextMutex {
 public:
  ContextMutex() = default;
  ContextMutex(const ContextMutex&) = delete;
  ContextMutex& operator=(const ContextMutex&) = delete;

  void lock() ACQUIRE() {
    if (!sem_.TryAcquire()) (void)sem_.Acquire(Context());
  }
  void unlock() RELEASE() { sem_.Release(); }
  bool try_lock() TRY_ACQUIRE(true) { return sem_.TryAcquire(); }
  // True when held; false (not held) when ctx ended first. A free lock is
  // taken even under an ended context.
  bool Lock(const Context& ctx) TRY_ACQUIRE(true) { return sem_.TryAcquire() || !sem_.Acquire(ctx); }
  // As Mutex::AssertHeld.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  Semaphore sem_{1};
};

// A one-shot timer on a Clock. In the waitable form a firing is held until a
// Wait or WaitAny takes it; in the after-func form fn runs on the clock's
// thread (inside FakeClock::Advance in tests): keep it short and hand long
// work to a task. Stop and Reset drop a firing nobody took yet, and neither
// waits for an fn already running.
class Timer {
 public:
  // Waitable, stopped until Reset.
  explicit Timer(Clock& clock = RealClock());
  // Waitable, fires once after d.
  explicit Timer(Duration d, Clock& clock = RealClock());
  // After-func: fn runs once after d (and again after each Reset).
  Timer(Duration d, std::function<void()> fn, Clock& clock = RealClock());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Re-arms for d from now; true when it was still pending.
  bool Reset(Duration d);
  // True when it was pending (it now never fires).
  bool Stop();
  // Waitable form: waits for and takes the firing.
  Error Wait(const Context& ctx);

 private:
  friend class Case;
  struct State;
  std::shared_ptr<State> state_;
};

// A bounded FIFO queue between tasks. Capacity 0 is unbuffered: a send waits
// until a receiver takes the value. After Close, receivers drain what is
// queued and then see ErrClosed; sends fail with ErrClosed.
template <class T>
class Chan final : private detail::Source {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room (or a receiver). On failure v is dropped.
  Error Send(const Context& ctx, T v) {
    detail::Arm a{.source = this, .slot = &v, .op = detail::ArmOp::Send};
    auto r = detail::WaitArms(ctx, std::span(&a, 1), nullptr, RealClock());
    if (!r) return r.error();
    return a.closed ? ErrClosed : Error();
  }
  // ErrWouldBlock when full (or, unbuffered, when no receiver waits).
  Error TrySend(T v) {
    detail::Arm a{.source = this, .slot = &v, .op = detail::ArmOp::Send};
    if (!detail::PollOnce(a)) return ErrWouldBlock;
    return a.closed ? ErrClosed : Error();
  }
  Result<T> Recv(const Context& ctx) {
    std::optional<T> out;
    detail::Arm a{.source = this, .slot = &out};
    auto r = detail::WaitArms(ctx, std::span(&a, 1), nullptr, RealClock());
    if (!r) return std::unexpected(r.error());
    if (!out) return std::unexpected(ErrClosed);
    return std::move(*out);
  }
  // ErrWouldBlock when nothing is ready, ErrClosed once closed and drained.
  Result<T> TryRecv() {
    std::optional<T> out;
    detail::Arm a{.source = this, .slot = &out};
    if (!detail::PollOnce(a)) return std::unexpected(ErrWouldBlock);
    if (!out) return std::unexpected(ErrClosed);
    return std::move(*out);
  }
  // A WaitAny case that receives into out; out is left empty when the case
  // was chosen because the channel is closed and drained. out is touched only
  // when this case is the one returned.
  Case RecvInto(std::optional<T>& out) { return Case(this, &out); }

  // Idempotent.
  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto* list : {&recv_, &send_}) {
      for (detail::Arm* a = list->front(); a;) {
        detail::Arm* next = a->next;
        if (a->waiter->Claim(*a)) {
          if (a->op == detail::ArmOp::Take) out(*a).reset();
          a->closed = true;
          Finish(*a);
        }
        a = next;
      }
    }
  }

  size_t Len() {
    std::lock_guard lk(mu_);
    return buf_.size();
  }

 private:
  static std::optional<T>& out(detail::Arm& a) { return *static_cast<std::optional<T>*>(a.slot); }
  static T& in(detail::Arm& a) { return *static_cast<T*>(a.slot); }

  bool Poll(detail::Arm& a, bool link) override {
    std::lock_guard lk(mu_);
    return a.op == detail::ArmOp::Take ? pollRecv(a, link) : pollSend(a, link);
  }

  bool pollRecv(detail::Arm& r, bool link) {
    if (!buf_.empty()) {
      if (!r.waiter->Claim(r)) return true;
      out(r).emplace(std::move(buf_.front()));
      buf_.pop_front();
      // Room again: move the longest-blocked sender's value in.
      for (detail::Arm* s = send_.front(); s; s = s->next) {
        if (s->waiter->Claim(*s)) {
          buf_.push_back(std::move(in(*s)));
          Finish(*s);
          break;
        }
      }
      Finish(r);
      return true;
    }
    for (detail::Arm* s = send_.front(); s; s = s->next) {
      if (!s->waiter->Claim(*s)) continue;
      if (!r.waiter->Claim(r)) {
        s->waiter->Unclaim();
        return true;
      }
      out(r).emplace(std::move(in(*s)));
      Finish(*s);
      Finish(r);
      return true;
    }
    if (closed_) {
      if (r.waiter->Claim(r)) {
        out(r).reset();
        r.closed = true;
        Finish(r);
      }
      return true;
    }
    if (link && !r.list) recv_.PushBack(&r);
    return false;
  }

  bool pollSend(detail::Arm& s, bool link) {
    if (closed_) {
      if (s.waiter->Claim(s)) {
        s.closed = true;
        Finish(s);
      }
      return true;
    }
    for (detail::Arm* r = recv_.front(); r; r = r->next) {
      if (!r->waiter->Claim(*r)) continue;
      if (!s.waiter->Claim(s)) {
        r->waiter->Unclaim();
        return true;
      }
      out(*r).emplace(std::move(in(s)));
      Finish(*r);
      Finish(s);
      return true;
    }
    if (buf_.size() < cap_) {
      if (!s.waiter->Claim(s)) return true;
      buf_.push_back(std::move(in(s)));
      Finish(s);
      return true;
    }
    if (link && !s.list) send_.PushBack(&s);
    return false;
  }

  const size_t cap_;
  bool closed_ = false;
  std::deque<T> buf_;
  detail::ArmList recv_;
  detail::ArmList send_;
};

}  // namespace base

// The scoped lock of base::ContextMutex, annotated for the analysis.
template <>
class SCOPED_CAPABILITY std::lock_guard<base::ContextMutex> {
 public:
  using mutex_type = base::ContextMutex;
  explicit lock_guard(base::ContextMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  lock_guard(base::ContextMutex& m, std::adopt_lock_t) REQUIRES(m) : m_(m) {}
  ~lock_guard() RELEASE() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  base::ContextMutex& m_;
};
