// The kit's locks: std::mutex and std::shared_mutex with clang's
// thread-safety attributes, so the members they guard can say so
// (GUARDED_BY) and the compiler checks them.
//
// - Mutex: `std::lock_guard lk(mu_);` on it is the annotated scoped lock
//   below, so code keeps writing the standard form.
// - SharedMutex (readers and one writer): `std::lock_guard lk(mu_);` writes,
//   `std::shared_lock lk(mu_);` reads.
// - CondVar waits on a Mutex the caller holds (the wait REQUIRES it, and the
//   analysis checks that), under a lock_guard, with the condition written
//   out as a loop rather than a predicate lambda the analysis cannot follow:
//
//     std::lock_guard lk(mu_);
//     while (busy_ != 0) idle_.Wait(mu_);
//
// - MutexUnlock lets go of a held Mutex for the rest of a block, so a
//   function that calls out mid-way stays under the analysis:
//
//     std::lock_guard lk(mu_);
//     ...
//     {
//       base::MutexUnlock un(mu_);
//       hook();  // runs without the lock
//     }
//     ...  // held again
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace base {

// Adaptive: a contended lock spins a little before the task sleeps. The
// kit's locks are held for a few instructions, and under contention a sleep
// costs two system calls and a wake-up that, on a busy machine, comes late.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  ~Mutex() { pthread_mutex_destroy(&mu_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { pthread_mutex_lock(&mu_); }
  void unlock() RELEASE() { pthread_mutex_unlock(&mu_); }
  bool try_lock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mu_) == 0; }
  // Tells the analysis the caller holds this lock, taken where it cannot see
  // (a helper that returns a record locked). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  pthread_mutex_t mu_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// Many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// A condition variable on a base::Mutex; its steady time is the monotonic
// clock, as std::chrono::steady_clock's is. Wake-ups may be spurious:
// callers wait in a loop on their condition.
class CondVar {
 public:
  CondVar() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cv_, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~CondVar() { pthread_cond_destroy(&cv_); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Lets go of mu until woken, then takes it again.
  void Wait(Mutex& mu) REQUIRES(mu) { pthread_cond_wait(&cv_, &mu.mu_); }
  // As Wait, giving up at the deadline: false when it passed first.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec ts{};
    if (ns > 0) ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return pthread_cond_timedwait(&cv_, &mu.mu_, &ts) != ETIMEDOUT;
  }
  bool WaitFor(Mutex& mu, std::chrono::steady_clock::duration d) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d);
  }
  // Wakes one waiter / every waiter.
  void Signal() { pthread_cond_signal(&cv_); }
  void Broadcast() { pthread_cond_broadcast(&cv_); }

 private:
  pthread_cond_t cv_;
};

// Lets go of a held Mutex from here to the end of the block, then takes it
// again.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& m) RELEASE(m) : m_(m) { m_.unlock(); }
  ~MutexUnlock() RELEASE() { m_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace base

// The scoped lock of base::Mutex, annotated for the analysis.
template <>
class SCOPED_CAPABILITY std::lock_guard<base::Mutex> {
 public:
  using mutex_type = base::Mutex;
  explicit lock_guard(base::Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  lock_guard(base::Mutex& m, std::adopt_lock_t) REQUIRES(m) : m_(m) {}
  ~lock_guard() RELEASE() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  base::Mutex& m_;
};

// The writer's scoped lock of base::SharedMutex.
template <>
class SCOPED_CAPABILITY std::lock_guard<base::SharedMutex> {
 public:
  using mutex_type = base::SharedMutex;
  explicit lock_guard(base::SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~lock_guard() RELEASE() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  base::SharedMutex& m_;
};

// A reader's scoped lock of base::SharedMutex.
template <>
class SCOPED_CAPABILITY std::shared_lock<base::SharedMutex> {
 public:
  using mutex_type = base::SharedMutex;
  explicit shared_lock(base::SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~shared_lock() RELEASE() { m_.unlock_shared(); }
  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;

 private:
  base::SharedMutex& m_;
};
