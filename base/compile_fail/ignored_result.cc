// Must not compile: a returned Result is ignored.
#include "base/error.h"

base::Result<int> Parse() { return 1; }

int main() {
  Parse();
  return 0;
}
