// The launch of /bin/true in a writable session under bubblewrap, the way
// the task launcher ends (a new session keyring, the abstract-socket scope,
// the filter made, bubblewrap exec'd in place), in the same run against:
//   - the launcher before its options moved off the command line: the same
//     steps with bubblewrap's whole vector on its command line;
//   - bare bubblewrap: the same vector started directly, its filter made
//     once before the loop.
// The vector is the driver's own for a session laid out in a temporary
// folder (hidden folders, the session's binds, the protected entries).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench/compare.h"
#include "internal/sandbox/bwrap/seccomp.h"
#include "internal/sandbox/driver.h"
#include "internal/sandbox/landlock/isolate.h"
#include "internal/sandbox/sandbox_testing.h"

namespace {

namespace sandbox = ostrel::sandbox;
namespace bwrap = ostrel::sandbox::bwrap;

struct Layout {
  std::string Base;
  std::vector<std::string> Argv;  // with the filter word
  std::string Err;
  Layout() {
    char tmpl[] = "/var/tmp/ostrel-bwrap-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      Err = "mkdtemp";
      return;
    }
    Base = tmpl;
    auto bw = sandbox::LinuxProbe::Default().Get(base::Context::Background()).Bwrap;
    if (bw.empty()) {
      Err = "bubblewrap cannot run here";
      return;
    }
    sandbox::LinuxProbe probe([bw](const base::Context&) { return sandbox::LinuxSupport{.Bwrap = bw}; });
    sandbox::Seatbelt drv({.Goos = "linux", .Linux = &probe});
    auto p = drv.Prepare(base::Context::Background(), sandbox::testing::LayOut(Base), {"/bin/true"}, {});
    if (!p) {
      Err = p.error().message();
      return;
    }
    Argv = p->Argv;
  }
  ~Layout() {
    if (!Base.empty()) std::filesystem::remove_all(Base);
  }
};

Layout& layout() {
  static Layout* l = new Layout();
  return *l;
}

// Forks; the child does the launcher's last steps and execs argv.
bool launch(const std::vector<std::string>& vec, bool sealed) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<std::string> argv = vec;
    if (sandbox::landlock::NewSessionKeyring()) ::_exit(120);
    (void)sandbox::landlock::ScopeAbstractSockets();
    if (bwrap::ResolveFilters(argv)) ::_exit(121);
    if (sealed && bwrap::SealOptions(argv)) ::_exit(122);
    std::vector<char*> c;
    for (auto& s : argv) c.push_back(s.data());
    c.push_back(nullptr);
    ::execv(c[0], c.data());
    ::_exit(127);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void runLauncher(benchmark::State& state, bool sealed) {
  Layout& l = layout();
  if (!l.Err.empty()) {
    state.SkipWithError(l.Err.c_str());
    return;
  }
  for (auto _ : state) {
    if (!launch(l.Argv, sealed)) {
      state.SkipWithError("launch failed");
      break;
    }
  }
}

void BM_Sealed(benchmark::State& state) { runLauncher(state, true); }
void BM_OnCommandLine(benchmark::State& state) { runLauncher(state, false); }

void BM_Bare(benchmark::State& state) {
  Layout& l = layout();
  if (!l.Err.empty()) {
    state.SkipWithError(l.Err.c_str());
    return;
  }
  std::vector<std::string> argv = l.Argv;
  if (bwrap::ResolveFilters(argv)) {
    state.SkipWithError("filter");
    return;
  }
  // bubblewrap reads the filter from where the descriptor stands; rewind it
  // before every start.
  int fd = -1;
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--seccomp") fd = std::atoi(argv[i + 1].c_str());
  }
  std::vector<char*> c;
  for (auto& s : argv) c.push_back(s.data());
  c.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::lseek(fd, 0, SEEK_SET);
      ::execv(c[0], c.data());
      ::_exit(127);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("bubblewrap failed");
      break;
    }
  }
  if (fd > 2) ::close(fd);
}

BENCHMARK(BM_Sealed)->Name("system/bwrap_true_vs_launcher_before")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OnCommandLine)->Name("reference/bwrap_true_vs_launcher_before")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sealed)->Name("system/bwrap_true_vs_bare_bwrap")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bare)->Name("reference/bwrap_true_vs_bare_bwrap")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
