// dictation [<locale>] [--status]: speech from the microphone as JSON lines.
#include <csignal>
#include <string>
#include <vector>

#include "native/dictation/dictation.h"
#include "native/dictation/linux_platform.h"

int main(int argc, char** argv) {
  // A reader that went away makes writes fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto platform = dictation::LinuxPlatform({});
  return dictation::Run(args, platform, {.In = 0, .Out = 1});
}
