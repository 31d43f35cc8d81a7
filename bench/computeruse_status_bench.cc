// The helper app's status role started, read and reaped (what the service's
// status check and the permission guide do for every reading) against a
// bare posix_spawn of /bin/true and a wait, 200 of each per run.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "bench/compare.h"
#include "native/computeruse/roles.h"

extern char** environ;

namespace {

constexpr int Runs = 200;

// Milliseconds per start of the program over one timed run.
double msPerRun(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / Runs;
}

void statusRole(benchmark::State& state) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < Runs; ++i) {
      auto s = cuhelper::FreshStatusOf(OSTREL_HELPER_BIN, base::RealClock(), cuhelper::StatusLimit);
      if (!s) {
        state.SkipWithError("the status role gave no reading");
        return;
      }
    }
  }
  state.counters["ms_per_run"] = msPerRun(start);
}

void spawnTrue(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < Runs; ++i) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
        state.SkipWithError("posix_spawn failed");
        return;
      }
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
  state.counters["ms_per_run"] = msPerRun(start);
}

}  // namespace

// Five repetitions of each; the ratio is of their medians.
BENCHMARK(statusRole)->Name("system/status_x200")->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(spawnTrue)->Name("reference/status_x200")->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  ::unsetenv("DISPLAY");  // the probe answers without a display
  return bench::Main(argc, argv);
}
