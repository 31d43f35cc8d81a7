// `ostrel service status` as a process against the smallest raw client of
// the service socket (testbin's raw_status: connect, rpc.hello,
// service.status, print), each started 200 times, interleaved, against the
// same running service (the built `ostrel service run`, unpaired, its home,
// data and run folders in a temporary folder). Prints the median and mean
// milliseconds of one start-to-exit of each and the ratio of the medians,
// and `ostrel version` beside them: the program's start alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path buildDir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// One start to exit of program; its status, or -1 when it could not run.
int runOnce(const std::vector<std::string>& args, const std::vector<std::string>& env, double& ms) {
  auto start = Clock::now();
  auto r = base::RunCapture(base::Context::Background(), {.Path = args[0], .Args = args, .Env = env});
  ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!r) return -1;
  return r->Status.Exited() ? r->Status.Code : -1;
}

}  // namespace

int main() {
  constexpr int runs = 200;
  testsupport::TempDir tmp;
  std::string root = tmp.path();
  for (const char* d : {"/home", "/tmp", "/data", "/run", "/logs"}) fs::create_directories(root + d);
  for (const char* d : {"/home", "/tmp", "/data", "/run", "/logs"}) fs::permissions(root + d, fs::perms::owner_all);
  {
    std::ofstream(root + "/data/config.json") << R"({"credential_store":"file","local_brain":false,"run_dir":")"
                                              << root + "/run" << R"(","log_dir":")" << root + "/logs" << R"("})";
    fs::permissions(root + "/data/config.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string ostrel = (buildDir() / "cmd/ostrel/ostrel").string();
  std::string raw = (buildDir() / "testbin/raw_status").string();
  std::string sock = root + "/run/service.sock";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root + "/home", "TMPDIR=" + root + "/tmp",
                                  "OSTREL_DATA_DIR=" + root + "/data", "OSTREL_API_URL=https://api.example",
                                  "OSTREL_SUPERVISOR=launchd"};
  auto service = base::Process::Spawn({.Path = ostrel, .Args = {ostrel, "service", "run"}, .Env = env});
  if (!service) {
    std::fprintf(stderr, "spawn ostrel: %s\n", service.error().message().c_str());
    return 1;
  }
  // Ready once the raw client gets its answer.
  double ms = 0;
  auto until = Clock::now() + 60s;
  while (runOnce({raw, sock}, env, ms) != 0) {
    if (Clock::now() > until) {
      std::fprintf(stderr, "the service did not answer\n");
      (void)(*service)->Signal(SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::vector<double> cmdMs, rawMs, versionMs;
  for (int i = 0; i < runs; ++i) {
    if (runOnce({ostrel, "service", "status"}, env, ms) != 0) {
      std::fprintf(stderr, "ostrel service status failed\n");
      return 1;
    }
    cmdMs.push_back(ms);
    if (runOnce({raw, sock}, env, ms) != 0) {
      std::fprintf(stderr, "raw_status failed\n");
      return 1;
    }
    rawMs.push_back(ms);
    if (runOnce({ostrel, "version"}, env, ms) != 0) {
      std::fprintf(stderr, "ostrel version failed\n");
      return 1;
    }
    versionMs.push_back(ms);
  }
  (void)(*service)->Signal(SIGTERM);
  (void)(*service)->Wait(base::Context::Background(), 30s);
  std::printf("%-40s %10s %10s\n", "case (200 starts each)", "median ms", "mean ms");
  std::printf("%-40s %10.2f %10.2f\n", "system/ostrel service status", median(cmdMs), mean(cmdMs));
  std::printf("%-40s %10.2f %10.2f\n", "reference/raw_status", median(rawMs), mean(rawMs));
  std::printf("%-40s %10.2f %10.2f\n", "ostrel version (the start alone)", median(versionMs), mean(versionMs));
  std::printf("%-40s %9.2fx\n", "ratio (medians)", median(cmdMs) / median(rawMs));
  return 0;
}
