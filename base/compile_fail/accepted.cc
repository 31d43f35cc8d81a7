// Must compile: the same uses, done right (keeps the two failing probes honest).
#include "base/error.h"

base::Result<int> Parse() { return 1; }

base::Result<int> Use() {
  int v = TRY(Parse());
  base::Result<int> r = Parse();
  int w = TRY(r);
  return v + w;
}

int main() {
  (void)Parse();
  return Use().value_or(0);
}
