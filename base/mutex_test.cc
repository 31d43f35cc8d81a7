#include "base/mutex.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "base/task_group.h"

namespace base {
namespace {

// The counter of the analysis' own example: clang checks the accesses at
// compile time (scripts/check-thread-safety); this checks the locking.
class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    bump();
  }
  int Get() EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  void bump() REQUIRES(mu_) { n_ = n_ + 1; }  // a read and a write: races show
  Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

TEST(Mutex, LockGuardExcludesOtherTasks) {
  Counter c;
  {
    TaskGroup g;
    for (int t = 0; t < 4; t++) {
      ASSERT_FALSE(g.Go([&](const Context&) {
        for (int i = 0; i < 10000; i++) c.Add();
      }));
    }
  }
  EXPECT_EQ(c.Get(), 40000);
}

// A value handed from one task to another through the condition variable,
// then a waiter that is known to be asleep woken by a broadcast: a woken
// timed wait says it was woken, not timed out.
TEST(Mutex, CondVarWakesWaiters) {
  struct {
    Mutex mu;
    CondVar cv;
    int value GUARDED_BY(mu) = 0;
    bool waiting GUARDED_BY(mu) = false;
    bool go GUARDED_BY(mu) = false;
  } s;
  bool timedOut = false;
  int got = 0;
  {
    TaskGroup g;
    ASSERT_FALSE(g.Go([&](const Context&) {
      std::lock_guard lk(s.mu);
      while (s.value == 0) s.cv.Wait(s.mu);
      got = s.value;
      s.waiting = true;
      s.cv.Broadcast();
      // mu is held from here until the wait lets go of it, so whoever sees
      // `waiting` under mu finds this task asleep.
      while (!s.go) {
        if (!s.cv.WaitFor(s.mu, std::chrono::hours(1))) timedOut = true;
      }
    }));
    std::lock_guard lk(s.mu);
    s.value = 7;
    s.cv.Signal();
    while (!s.waiting) s.cv.Wait(s.mu);
    s.go = true;
    s.cv.Broadcast();
  }
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(timedOut);
}

TEST(Mutex, CondVarDeadlinePassed) {
  Mutex mu;
  CondVar cv;
  std::lock_guard lk(mu);
  EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::steady_clock::time_point{}));
  EXPECT_FALSE(cv.WaitFor(mu, std::chrono::milliseconds(1)));
}

bool fromOtherTask(const std::function<bool()>& fn) {
  bool r = false;
  TaskGroup g;
  EXPECT_FALSE(g.Go([&](const Context&) { r = fn(); }));
  g.Wait();
  return r;
}

// Readers share the lock; a writer excludes readers and writers.
TEST(Mutex, SharedMutexReadersShareWriterExcludes) {
  struct {
    SharedMutex mu;
    int n GUARDED_BY(mu) = 0;
  } s;
  auto tryShared = [&] {
    if (!s.mu.try_lock_shared()) return false;
    s.mu.unlock_shared();
    return true;
  };
  auto tryExclusive = [&] {
    if (!s.mu.try_lock()) return false;
    s.mu.unlock();
    return true;
  };
  {
    std::shared_lock lk(s.mu);
    EXPECT_TRUE(fromOtherTask(tryShared));
    EXPECT_FALSE(fromOtherTask(tryExclusive));
  }
  {
    std::lock_guard lk(s.mu);
    EXPECT_FALSE(fromOtherTask(tryShared));
    EXPECT_FALSE(fromOtherTask(tryExclusive));
  }
  EXPECT_TRUE(fromOtherTask(tryExclusive));

  int torn = 0;
  {
    TaskGroup g;
    for (int t = 0; t < 4; t++) {
      ASSERT_FALSE(g.Go([&](const Context&) {
        for (int i = 0; i < 5000; i++) {
          std::lock_guard lk(s.mu);
          s.n = s.n + 1;  // a read and a write: races show
        }
      }));
    }
    ASSERT_FALSE(g.Go([&](const Context&) {
      for (int i = 0; i < 5000; i++) {
        std::shared_lock lk(s.mu);
        if (s.n < 0) torn++;
      }
    }));
  }
  std::shared_lock lk(s.mu);
  EXPECT_EQ(s.n, 20000);
  EXPECT_EQ(torn, 0);
}

// Inside a MutexUnlock block another task takes the lock; after it the lock
// is held again.
TEST(Mutex, MutexUnlockLetsGoForTheBlock) {
  struct {
    Mutex mu;
    int n GUARDED_BY(mu) = 0;
  } s;
  auto took = [&] {
    if (!s.mu.try_lock()) return false;
    s.n = s.n + 1;
    s.mu.unlock();
    return true;
  };
  std::lock_guard lk(s.mu);
  EXPECT_FALSE(fromOtherTask(took));
  {
    MutexUnlock un(s.mu);
    EXPECT_TRUE(fromOtherTask(took));
  }
  EXPECT_FALSE(fromOtherTask(took));
  EXPECT_EQ(s.n, 1);
}

}  // namespace
}  // namespace base
