// systemctl --user <daemon-reload | enable U | disable U | is-enabled U |
// is-system-running>: a stand-in for the user's service manager.
//
// It keeps which units are enabled in $FAKE_SYSTEMCTL_DIR (a file
// "<unit>.enabled" each) and appends every call's arguments to
// $FAKE_SYSTEMCTL_DIR/calls, one line per call, separated by spaces. Unit
// files are looked up in $XDG_CONFIG_HOME/systemd/user; a unit whose file
// there is a link to /dev/null is masked, as with the real manager.
//
// $FAKE_SYSTEMCTL_DIR/mode, when present, scripts the next calls:
//   fail        two lines on standard error, exit 1
//   silent      prints nothing, exit 0
//   hang        sleeps 120 s (the caller's limit ends it)
//   nobus       "Failed to connect to bus: No medium found", exit 1
//   say <word>  is-enabled prints word and exits 0
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool masked(const std::string& path) {
  char target[4096];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 && std::string(target, static_cast<size_t>(n)) == "/dev/null";
}

}  // namespace

int main(int argc, char** argv) {
  const char* state = std::getenv("FAKE_SYSTEMCTL_DIR");
  if (!state || !*state) {
    std::fprintf(stderr, "fake systemctl: FAKE_SYSTEMCTL_DIR is not set\n");
    return 2;
  }
  std::string dir = state;
  {
    std::ofstream calls(dir + "/calls", std::ios::app);
    for (int i = 1; i < argc; ++i) calls << (i > 1 ? " " : "") << argv[i];
    calls << "\n";
  }
  std::string mode = readFile(dir + "/mode");
  if (mode == "hang") {
    ::sleep(120);
    return 0;
  }
  if (mode == "silent") return 0;
  if (mode == "nobus") {
    std::fprintf(stderr, "Failed to connect to bus: No medium found\n");
    return 1;
  }
  if (mode == "fail") {
    std::fprintf(stderr, "fake systemctl: first line\nFailed to do it: scripted failure\n");
    return 1;
  }
  if (argc < 3 || std::string(argv[1]) != "--user") {
    std::fprintf(stderr, "fake systemctl: usage: systemctl --user <command> [unit]\n");
    return 2;
  }
  std::string cmd = argv[2];
  if (cmd == "daemon-reload") return 0;
  if (cmd == "is-system-running") {
    std::printf("running\n");
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "fake systemctl: %s needs one unit\n", cmd.c_str());
    return 2;
  }
  std::string unit = argv[3];
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string file = std::string(config ? config : "/nonexistent") + "/systemd/user/" + unit;
  std::string enabled = dir + "/" + unit + ".enabled";
  if (cmd == "is-enabled") {
    if (mode.starts_with("say ")) {
      std::printf("%s\n", mode.substr(4).c_str());
      return 0;
    }
    if (masked(file)) {
      std::printf("masked\n");
      return 1;
    }
    if (!exists(file)) {
      std::fprintf(stderr, "Failed to get unit file state for %s: No such file or directory\n", unit.c_str());
      return 1;
    }
    if (exists(enabled)) {
      std::printf("enabled\n");
      return 0;
    }
    std::printf("disabled\n");
    return 1;
  }
  if (cmd == "enable") {
    if (masked(file)) {
      std::fprintf(stderr, "Failed to enable unit: Unit file %s is masked.\n", file.c_str());
      return 1;
    }
    if (!exists(file) || readFile(file).find("[Install]") == std::string::npos) {
      std::fprintf(stderr, "Failed to enable unit: Unit file %s does not exist.\n", unit.c_str());
      return 1;
    }
    std::ofstream(enabled) << "";
    std::fprintf(stderr, "Created symlink %s.\n", enabled.c_str());
    return 0;
  }
  if (cmd == "disable") {
    if (!exists(file) && !exists(enabled)) {
      std::fprintf(stderr, "Failed to disable unit: Unit file %s does not exist.\n", unit.c_str());
      return 1;
    }
    std::remove(enabled.c_str());
    return 0;
  }
  std::fprintf(stderr, "fake systemctl: unknown command %s\n", cmd.c_str());
  return 2;
}
