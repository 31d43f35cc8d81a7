// registrar_scripted: OstrelLocal for tests and benchmarks, which lay it out
// in an app bundle as OstrelLocal. OSTREL_SYSTEMCTL names the systemctl
// program it runs (an absolute path, a fake); /usr/bin/systemctl otherwise.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "native/registrar/registrar.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  registrar::LinuxOptions opts;
  if (const char* s = std::getenv("OSTREL_SYSTEMCTL"); s && s[0] == '/') opts.Systemctl = s;
  registrar::Platform platform = registrar::LinuxPlatform(opts);
  std::vector<std::string> args(argv + 1, argv + argc);
  return registrar::RunEntry(args, platform);
}
