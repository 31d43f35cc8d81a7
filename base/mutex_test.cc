#include "base/mutex.h"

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

}  // namespace
}  // namespace base
