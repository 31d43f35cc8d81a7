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

#include <mutex>

#include "base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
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
