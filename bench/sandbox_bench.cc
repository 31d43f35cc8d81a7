// A sandboxed start of /bin/true through the driver (Prepare, the filter
// descriptor, bubblewrap with the session's mounts) against a bare
// bubblewrap start of /bin/true, in the same run:
//
//   prepare_and_launch   Prepare + filter + the prepared vector, per start
//   prepared_vector      the prepared vector only (Prepare done once): what
//                        our mounts and filter cost beyond bubblewrap's own
//
// Reference for both: bwrap --unshare-all --die-with-parent --ro-bind / /
// --dev /dev --proc /proc /bin/true, started directly.
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "bench/raw_peers.h"
#include "internal/sandbox/bwrap/seccomp.h"
#include "internal/sandbox/driver.h"

extern char** environ;

namespace {

namespace sandbox = ostrel::sandbox;

using bench::RunWait;

struct Layout {
  std::string base;
  sandbox::Session s;
  Layout() {
    char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
    base = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    for (const char* d : {"/home", "/home/proj", "/files", "/files/s1", "/files/s1/out", "/state", "/run", "/tmp"}) {
      ::mkdir((base + d).c_str(), 0700);
    }
    s.ID = "bench";
    s.Home = base + "/home";
    s.Root = base + "/home/proj";
    s.SessionFiles = base + "/files/s1";
    s.Outputs = base + "/files/s1/out";
    s.Temp = base + "/tmp/bench";
    s.Mode = "rw";
    s.StateDir = base + "/state";
    s.IPCDir = base + "/run";
    s.ReadOutside = true;
  }
  ~Layout() { std::filesystem::remove_all(base); }
};

// Resolves the filter word the way the task launcher does, starts, and
// closes our copy of the descriptor.
bool launch(std::vector<std::string> argv, const std::vector<std::string>& env) {
  if (sandbox::bwrap::ResolveFilters(argv)) return false;
  int fd = -1;
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--seccomp") fd = std::atoi(argv[i + 1].c_str());
  }
  bool ok = RunWait(argv, env);
  if (fd > 2) ::close(fd);
  return ok;
}

std::string bwrapPath() {
  return sandbox::LinuxProbe::Default().Get(base::Context::Background()).Bwrap;
}

void systemPrepareAndLaunch(benchmark::State& state) {
  if (bwrapPath().empty()) return state.SkipWithError("bubblewrap cannot run here");
  Layout l;
  sandbox::Seatbelt drv({.Goos = "linux"});
  for (auto _ : state) {
    auto p = drv.Prepare(base::Context::Background(), l.s, {"/bin/true"}, {"PATH=/usr/bin:/bin"});
    if (!p) return state.SkipWithError(p.error().message().c_str());
    if (!launch(p->Argv, p->Env)) return state.SkipWithError("sandboxed start failed");
  }
}

void systemPreparedVector(benchmark::State& state) {
  if (bwrapPath().empty()) return state.SkipWithError("bubblewrap cannot run here");
  Layout l;
  sandbox::Seatbelt drv({.Goos = "linux"});
  auto p = drv.Prepare(base::Context::Background(), l.s, {"/bin/true"}, {"PATH=/usr/bin:/bin"});
  if (!p) return state.SkipWithError(p.error().message().c_str());
  for (auto _ : state) {
    if (!launch(p->Argv, p->Env)) return state.SkipWithError("sandboxed start failed");
  }
}

void referenceBareBwrap(benchmark::State& state) {
  std::string bw = bwrapPath();
  if (bw.empty()) return state.SkipWithError("bubblewrap cannot run here");
  std::vector<std::string> argv = {bw,      "--unshare-all", "--die-with-parent", "--ro-bind", "/",
                                   "/",     "--dev",         "/dev",              "--proc",    "/proc",
                                   "/bin/true"};
  for (auto _ : state) {
    if (!RunWait(argv, {"PATH=/usr/bin:/bin"})) return state.SkipWithError("bare start failed");
  }
}

BENCHMARK(systemPrepareAndLaunch)->Name("system/prepare_and_launch")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(referenceBareBwrap)->Name("reference/prepare_and_launch")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(systemPreparedVector)->Name("system/prepared_vector")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(referenceBareBwrap)->Name("reference/prepared_vector")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
