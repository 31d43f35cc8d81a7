// dictation_scripted [<locale>] [--status]: the dictation helper on the
// scripted platform, its script read from the JSON file that
// DICTATION_SCRIPT names (see scripted_platform.h). For tests and the bench.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "native/dictation/dictation.h"
#include "native/dictation/scripted_platform.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const char* path = std::getenv("DICTATION_SCRIPT");
  std::ifstream in(path ? path : "");
  if (!path || !in) {
    std::fprintf(stderr, "dictation_scripted: set DICTATION_SCRIPT to a readable script file\n");
    return 64;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto script = dictation::ParseScript(text.str());
  if (!script) {
    std::fprintf(stderr, "dictation_scripted: %s\n", script.error().message().c_str());
    return 64;
  }
  dictation::ScriptedPlatform platform(std::move(*script));
  std::vector<std::string> args(argv + 1, argv + argc);
  return dictation::Run(args, platform.Get(), {.In = 0, .Out = 1});
}
