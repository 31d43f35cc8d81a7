// Writes a number of bytes to standard output and error, then exits.
//
//   proc_spew <stdout bytes> <stderr bytes> <exit code>
//
// Output is written in alternating chunks so a reader that drains only one
// stream blocks this program (which is what capture tests must avoid).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

// Leak checking at exit costs sanitizer builds a third of a second per run
// and says nothing about the code under test.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

bool writeSome(int fd, long& left, char fill) {
  if (left <= 0) return true;
  std::string chunk(static_cast<size_t>(std::min(left, 8192L)), fill);
  ssize_t n = write(fd, chunk.data(), chunk.size());
  if (n < 0) return false;
  left -= n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: proc_spew <stdout bytes> <stderr bytes> <exit code>\n");
    return 2;
  }
  long out = atol(argv[1]), err = atol(argv[2]);
  while (out > 0 || err > 0) {
    if (!writeSome(1, out, 'o') || !writeSome(2, err, 'e')) return 3;
  }
  return atoi(argv[3]);
}
