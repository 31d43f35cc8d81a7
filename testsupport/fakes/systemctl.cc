// systemctl --user <daemon-reload | enable U | disable U | is-enabled U |
// is-system-running | start U | is-active U | stop U>: a stand-in for the
// user's service manager.
//
// It keeps which units are enabled in $FAKE_SYSTEMCTL_DIR (a file
// "<unit>.enabled" each) and appends every call's arguments to
// $FAKE_SYSTEMCTL_DIR/calls, one line per call, separated by spaces. Unit
// files are looked up in $XDG_CONFIG_HOME/systemd/user; a unit whose file
// there is a link to /dev/null is masked, as with the real manager.
//
// start runs the unit file's ExecStart (a quoted program path and plain
// words) with its Environment= lines added, in a session of its own with
// output to "<unit>.log", and keeps its pid in "<unit>.pid"; is-active
// answers "active" while that process lives; stop sends it SIGTERM.
//
// $FAKE_SYSTEMCTL_DIR/mode, when present, scripts the next calls:
//   fail        two lines on standard error, exit 1
//   silent      prints nothing, exit 0
//   hang        sleeps 120 s (the caller's limit ends it)
//   nobus       "Failed to connect to bus: No medium found", exit 1
//   say <word>  is-enabled prints word and exits 0
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The words of an ExecStart value: a double-quoted first word (with
// backslash escapes and doubled "%" and "$"), then words split at spaces.
std::vector<std::string> execWords(const std::string& value) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && value[i] == ' ') ++i;
    if (i >= value.size()) break;
    std::string w;
    if (value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        else if ((value[i] == '%' || value[i] == '$') && i + 1 < value.size() && value[i + 1] == value[i]) ++i;
        w += value[i];
      }
      ++i;
    } else {
      while (i < value.size() && value[i] != ' ') w += value[i++];
    }
    words.push_back(w);
  }
  return words;
}

long readPid(const std::string& path) {
  std::string t = readFile(path);
  return t.empty() ? 0 : std::atol(t.c_str());
}

bool alive(long pid) {
  if (pid <= 0) return false;
  // A child of ours that ended but was not reaped counts as gone.
  char stat[64];
  std::snprintf(stat, sizeof stat, "/proc/%ld/stat", pid);
  std::string s = readFile(stat);
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return false;
  return s[close + 2] != 'Z' && s[close + 2] != 'X';
}

int startUnit(const std::string& file, const std::string& dir, const std::string& unit) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "Failed to start %s: Unit %s not found.\n", unit.c_str(), unit.c_str());
    return 5;
  }
  std::vector<std::string> words, env;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ExecStart=")) words = execWords(line.substr(10));
    if (line.starts_with("Environment=")) env.push_back(line.substr(12));
  }
  if (words.empty()) {
    std::fprintf(stderr, "Failed to start %s: no ExecStart\n", unit.c_str());
    return 1;
  }
  if (alive(readPid(dir + "/" + unit + ".pid"))) return 0;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::setsid();
    int out = ::open((dir + "/" + unit + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::ofstream(dir + "/" + unit + ".pid") << pid << "\n";
  return 0;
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
  std::string pidFile = dir + "/" + unit + ".pid";
  if (cmd == "start") return startUnit(file, dir, unit);
  if (cmd == "is-active") {
    bool up = alive(readPid(pidFile));
    std::printf("%s\n", up ? "active" : "inactive");
    return up ? 0 : 3;
  }
  if (cmd == "stop") {
    long pid = readPid(pidFile);
    if (alive(pid)) ::kill(static_cast<pid_t>(pid), SIGTERM);
    return 0;
  }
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
