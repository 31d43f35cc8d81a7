// Must not pass clang's thread-safety analysis: two locks taken against
// their declared order (scripts/check-thread-safety).
#include "base/mutex.h"

class Pair {
 public:
  void Swap() {
    std::lock_guard inner(inner_);
    std::lock_guard outer(outer_);
  }

 private:
  base::Mutex outer_;
  base::Mutex inner_ ACQUIRED_AFTER(outer_);
};

int main() {
  Pair p;
  p.Swap();
}
