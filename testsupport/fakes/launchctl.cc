// launchctl <anything>: a stand-in for the macOS service manager's tool.
//
// Appends its arguments, separated by spaces, as one line to
// $FAKE_LAUNCHCTL_DIR/calls; prints $FAKE_LAUNCHCTL_DIR/out when present
// and exits with the number in $FAKE_LAUNCHCTL_DIR/code (0 without one).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_LAUNCHCTL_DIR");
  if (!dir || !*dir) {
    std::fprintf(stderr, "fake launchctl: FAKE_LAUNCHCTL_DIR is not set\n");
    return 2;
  }
  {
    std::ofstream calls(std::string(dir) + "/calls", std::ios::app);
    for (int i = 1; i < argc; ++i) calls << (i > 1 ? " " : "") << argv[i];
    calls << "\n";
  }
  std::ifstream out(std::string(dir) + "/out");
  if (out) {
    std::stringstream s;
    s << out.rdbuf();
    std::fputs(s.str().c_str(), stdout);
  }
  std::ifstream code(std::string(dir) + "/code");
  int c = 0;
  if (code) code >> c;
  return c;
}
