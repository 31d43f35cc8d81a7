// The start of a short command: 200 starts each of `ostrel version`,
// `ostrel version --json` and /bin/true, interleaved in one run (standard
// output to /dev/null), with the milliseconds per start (median and mean)
// and the ratio of each ostrel case to /bin/true.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string ostrelBin() {
  auto self = std::filesystem::canonical("/proc/self/exe");
  return (self.parent_path().parent_path() / "cmd" / "ostrel" / "ostrel").string();
}

// Milliseconds from spawn to reaped; negative when it failed.
double startMS(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char home[] = "HOME=/nonexistent";
  char* env[] = {path, home, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  int rc = ::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); }

}  // namespace

int main() {
  constexpr int starts = 200;
  const std::string bin = ostrelBin();
  const std::vector<std::vector<std::string>> cases = {{bin, "version"}, {bin, "version", "--json"}, {"/bin/true"}};
  const char* names[] = {"ostrel version", "ostrel version --json", "/bin/true"};
  std::vector<std::vector<double>> ms(cases.size());
  for (int i = 0; i < starts; i++) {
    for (size_t c = 0; c < cases.size(); c++) {
      double t = startMS(cases[c]);
      if (t < 0) {
        std::fprintf(stderr, "%s failed\n", names[c]);
        return 1;
      }
      ms[c].push_back(t);
    }
  }
  std::printf("%-24s %12s %12s\n", "case (200 starts)", "median ms", "mean ms");
  for (size_t c = 0; c < cases.size(); c++) std::printf("%-24s %12.3f %12.3f\n", names[c], median(ms[c]), mean(ms[c]));
  const double ref = median(ms[2]);
  std::printf("\n%-50s %10s\n", "case (system / reference)", "ratio");
  std::printf("%-50s %9.2fx\n", "version_text (ostrel version / /bin/true)", median(ms[0]) / ref);
  std::printf("%-50s %9.2fx\n", "version_json (ostrel version --json / /bin/true)", median(ms[1]) / ref);
  return 0;
}
