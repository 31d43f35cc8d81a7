// Stands in for the system's screen capture tool: writes a small fake image
// to the file named by its last argument and exits 0 (2 without one).
//
//   screencapture [options] <file>
#include <cstdio>

extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (argc < 2 || argv[argc - 1][0] == '-') return 2;
  FILE* f = std::fopen(argv[argc - 1], "wb");
  if (!f) return 1;
  std::fputs("fake capture\n", f);
  return std::fclose(f) == 0 ? 0 : 1;
}
