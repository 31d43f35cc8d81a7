// The task launcher's cost: `ostrel --internal-spawn --mode ro -- <bwrap
// vector of /bin/true>` (pid-socket report to a loopback stand-in, checks,
// filter, in-place exec) against the same vector started directly (its
// filter word resolved by the benchmark itself), in the same run.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "internal/sandbox/bwrap/seccomp.h"
#include "testsupport/pid_server.h"

namespace {

namespace bwrap = ostrel::sandbox::bwrap;

bool runWait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return false;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

const std::vector<std::string> vec = {"/usr/bin/bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                                      "--dev", "/dev", "--proc", "/proc", "--seccomp", "@seccomp", "--",
                                      "/bin/true"};

// The program beside the benchmarks' build folder.
std::string ostrelBin() {
  auto self = std::filesystem::canonical("/proc/self/exe");
  return (self.parent_path().parent_path() / "cmd" / "ostrel" / "ostrel").string();
}

void BM_Launcher(benchmark::State& state) {
  char tmpl[] = "/tmp/ostrel-spawn-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  std::string sock = dir + "/pid.sock";
  {
    testsupport::PidServer srv(sock, R"({"mode":"ro"})");
    std::vector<std::string> argv{ostrelBin(), "--internal-spawn", "--mode", "ro", "--"};
    argv.insert(argv.end(), vec.begin(), vec.end());
    std::vector<std::string> env{"OSTREL_PROCESS=p1", "OSTREL_PID_SOCK=" + sock, "OSTREL_SESSION=s1"};
    for (auto _ : state) {
      if (!runWait(argv, env)) {
        state.SkipWithError("launcher failed");
        break;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

void BM_Direct(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> argv = vec;
    if (bwrap::ResolveFilters(argv)) {
      state.SkipWithError("filter");
      break;
    }
    int fd = -1;
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--seccomp") fd = std::atoi(argv[i + 1].c_str());
    bool ok = runWait(argv, {});
    if (fd > 2) ::close(fd);
    if (!ok) {
      state.SkipWithError("bwrap failed");
      break;
    }
  }
}

BENCHMARK(BM_Launcher)->Name("system/launcher_bwrap_true")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Direct)->Name("reference/launcher_bwrap_true")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
