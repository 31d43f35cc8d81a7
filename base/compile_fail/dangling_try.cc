// Must not compile: TRY on a reference into a temporary.
#include "base/error.h"

base::Result<int> Parse() { return 1; }

base::Result<int> Use() {
  int v = TRY(std::move(Parse()));
  return v;
}

int main() { return Use().value_or(0); }
