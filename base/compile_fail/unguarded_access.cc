// Must not pass clang's thread-safety analysis: a guarded member read
// without its lock (scripts/check-thread-safety).
#include "base/mutex.h"

class Account {
 public:
  int Balance() { return balance_; }

 private:
  base::Mutex mu_;
  int balance_ GUARDED_BY(mu_) = 0;
};

int main() {
  Account a;
  return a.Balance();
}
