// The kit's mutex: std::mutex with clang's thread-safety attributes, so the
// members it guards can say so (GUARDED_BY) and the compiler checks them.
// std::lock_guard on it is the annotated scoped lock below, so code keeps
// writing `std::lock_guard lk(mu_);`.
//
// std::condition_variable takes only std::unique_lock<std::mutex>; wait with
// a std::condition_variable_any on the mutex itself, under a lock_guard, so
// the analysis sees the lock held throughout:
//
//   std::lock_guard lk(mu_);
//   while (busy_ != 0) idle_.wait(mu_);
#pragma once

#include <pthread.h>

#include <mutex>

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
  pthread_mutex_t mu_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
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
