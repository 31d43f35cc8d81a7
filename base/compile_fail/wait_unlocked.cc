// Must not pass clang's thread-safety analysis: a condition variable waited
// on without its mutex held (scripts/check-thread-safety).
#include "base/mutex.h"

class Gate {
 public:
  void Await() { cv_.Wait(mu_); }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
};

int main() {
  Gate g;
  g.Await();
}
