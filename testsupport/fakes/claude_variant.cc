// A stand-in for a pinned program with two variants of the same size: the
// test makes the second by patching the letter after the marker in a copy
// of this binary. Every run appends the letter of the bytes that ran to the
// file $VARIANT_LOG and answers --version with "2.1.318 (<letter>)".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Leak checking at exit costs sanitizer builds a third of a second per run
// and says nothing about the code under test.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

// volatile: the letter is read from the binary's bytes at run time, never
// folded into the code.
volatile const char variant[] = "ostrel-variant-marker:A";

}  // namespace

int main() {
  const char letter = variant[sizeof(variant) - 2];
  if (const char* log = std::getenv("VARIANT_LOG"); log != nullptr) {
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, &letter, 1);
      ::close(fd);
    }
  }
  std::printf("2.1.318 (%c)\n", letter);
  return 0;
}
