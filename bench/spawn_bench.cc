// The launcher roles' costs, each against a reference in the same run:
//   - the task launcher: `ostrel --internal-spawn --mode ro -- <bwrap vector
//     of /bin/true>` (pid-socket report to a loopback stand-in, checks,
//     filter, in-place exec) against the same vector started directly (its
//     filter word resolved by the benchmark itself);
//   - the launcher's own start: `ostrel --internal-spawn --mode full --
//     /bin/true` (start, pid-socket report, checks, exec) against /bin/true
//     started directly;
//   - the helper installer's quick path: EnsureHelper of an installed,
//     unchanged bundle of 5,000 entries (both fingerprints, the quick
//     signature check and the code hash) against one raw nftw walk of the
//     bundle with lstat.
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench/compare.h"
#include "bench/raw_peers.h"
#include "internal/sandbox/bwrap/seccomp.h"
#include "internal/spawn/helper.h"
#include "internal/spawn/code_signer_testing.h"
#include "testsupport/pid_server.h"
#include "testsupport/temp_dir.h"

namespace {

namespace bwrap = ostrel::sandbox::bwrap;

using bench::RunWait;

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
      if (!RunWait(argv, env)) {
        state.SkipWithError("launcher failed");
        break;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

void BM_LauncherFull(benchmark::State& state) {
  char tmpl[] = "/tmp/ostrel-spawn-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  std::string sock = dir + "/pid.sock";
  {
    testsupport::PidServer srv(sock, R"({"mode":"full"})");
    std::vector<std::string> argv{ostrelBin(), "--internal-spawn", "--mode", "full", "--", "/bin/true"};
    std::vector<std::string> env{"OSTREL_PROCESS=p1", "OSTREL_PID_SOCK=" + sock, "OSTREL_SESSION=s1"};
    for (auto _ : state) {
      if (!RunWait(argv, env)) {
        state.SkipWithError("launcher failed");
        break;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

void BM_True(benchmark::State& state) {
  for (auto _ : state) {
    if (!RunWait({"/bin/true"}, {})) {
      state.SkipWithError("/bin/true failed");
      break;
    }
  }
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
    bool ok = RunWait(argv, {});
    if (fd > 2) ::close(fd);
    if (!ok) {
      state.SkipWithError("bwrap failed");
      break;
    }
  }
}

// 6 fixed entries, 50 resource folders and 4,944 resource files: 5,000.
constexpr int BundleResources = 4944;

struct Bundle {
  testsupport::TempDir dir;
  std::string src = dir.Join("src/" + ostrel::spawn::HelperApp());
  std::string dst = dir.Join("Computer Use/" + ostrel::spawn::HelperApp());
  bool ok = false;
  Bundle() {
    auto signer = ostrel::spawn::CodeSigner::Make();
    ok = !ostrel::spawn::MakeHelperBundle(
        src, signer, {.Identifier = ostrel::spawn::HelperBundleID(), .Resources = BundleResources});
  }
};

Bundle& bundle() {
  static Bundle* b = new Bundle();
  return *b;
}

void BM_EnsureQuick(benchmark::State& state) {
  Bundle& b = bundle();
  ostrel::spawn::Installer inst({.Team = [] { return std::string(); }});
  if (!b.ok || inst.Ensure(base::Context::Background(), b.src, b.dst)) {
    state.SkipWithError("install failed");
    return;
  }
  for (auto _ : state) {
    if (inst.Ensure(base::Context::Background(), b.src, b.dst)) {
      state.SkipWithError("recheck failed");
      break;
    }
  }
}

size_t walked = 0;
int countEntry(const char*, const struct stat*, int, struct FTW*) {
  ++walked;
  return 0;
}

void BM_Nftw(benchmark::State& state) {
  Bundle& b = bundle();
  for (auto _ : state) {
    walked = 0;
    if (::nftw(b.src.c_str(), countEntry, 64, FTW_PHYS) != 0) {
      state.SkipWithError("nftw failed");
      break;
    }
  }
  state.counters["entries"] = static_cast<double>(walked);
}

BENCHMARK(BM_EnsureQuick)->Name("system/ensure_helper_quick_5000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Nftw)->Name("reference/ensure_helper_quick_5000")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Launcher)->Name("system/launcher_bwrap_true")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Direct)->Name("reference/launcher_bwrap_true")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LauncherFull)->Name("system/launcher_start_true")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_True)->Name("reference/launcher_start_true")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
