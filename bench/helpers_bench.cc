// The app bundle's helper programs, each against a reference in the same run:
//   - OstrelLocal --service-status, copied into an app bundle in a temporary
//     folder and asking the fake systemctl, against posix_spawn of /bin/true
//     (200 runs each);
//   - 10,000 partial results through the scripted recognizer to transcript
//     lines (the whole dictation: permissions, main queue, the cut, the JSON
//     lines), against writing the same 10,000 lines directly.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/compare.h"
#include "native/dictation/dictation.h"
#include "native/dictation/scripted_platform.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr int Partials = 10000;
const std::string BundleID = "com.example.ostrel.bench";

// posix_spawn and wait, standard output to /dev/null; true when the program
// exited 0.
bool runWait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = ::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::filesystem::path buildDir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
}

struct StatusBundle {
  testsupport::TempDir dir;
  std::string exe;
  std::vector<std::string> env;
  bool ok = false;
  StatusBundle() {
    namespace fs = std::filesystem;
    std::string app = dir.Join("Ostrel Local.app");
    std::error_code ec;
    fs::create_directories(app + "/Contents/MacOS", ec);
    fs::create_directories(app + "/Contents/Library/LaunchAgents", ec);
    fs::create_directories(dir.Join("state"), ec);
    std::ofstream(app + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" << BundleID
        << "</string><key>CFBundleName</key><string>Ostrel Local</string></dict></plist>\n";
    std::ofstream(app + "/Contents/Library/LaunchAgents/" + BundleID + ".plist") << "<plist/>\n";
    exe = app + "/Contents/MacOS/OstrelLocal";
    fs::copy_file(buildDir() / "testbin" / "registrar_scripted", exe, ec);
    ok = !ec && ::chmod(exe.c_str(), 0755) == 0;
    env = {"OSTREL_SYSTEMCTL=" + (buildDir() / "testbin" / "systemctl").string(),
           "FAKE_SYSTEMCTL_DIR=" + dir.Join("state"), "XDG_CONFIG_HOME=" + dir.Join("config")};
  }
};

// The fake answers "enabled", so the status run exits 0 as RunWait expects.
void BM_ServiceStatus(benchmark::State& state) {
  StatusBundle b;
  std::ofstream(b.dir.Join("state/mode")) << "say enabled\n";
  if (!b.ok) {
    state.SkipWithError("no OstrelLocal beside the benchmarks");
    return;
  }
  for (auto _ : state) {
    if (!runWait({b.exe, "--service-status"}, b.env)) {
      state.SkipWithError("OstrelLocal failed");
      break;
    }
  }
}

void BM_True(benchmark::State& state) {
  for (auto _ : state) {
    if (!runWait({"/bin/true"}, {})) {
      state.SkipWithError("/bin/true failed");
      break;
    }
  }
}

dictation::Script partialsScript() {
  dictation::Script s;
  for (int i = 1; i <= Partials; ++i) {
    s.Results.push_back({.Text = "partial " + std::to_string(i), .Final = i == Partials});
  }
  return s;
}

void BM_Partials(benchmark::State& state) {
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int in[2];
  if (out < 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    state.SkipWithError("no descriptors");
    return;
  }
  dictation::Script script = partialsScript();
  for (auto _ : state) {
    dictation::ScriptedPlatform platform(script);
    dictation::Run({"en-US"}, platform.Get(), {.In = in[0], .Out = out});
  }
  ::close(in[0]);
  ::close(in[1]);
  ::close(out);
}

void BM_PartialsDirect(benchmark::State& state) {
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::string> lines;
  for (int i = 1; i <= Partials; ++i) {
    base::json::Value v = base::json::Value::object();
    v["type"] = "transcript";
    v["text"] = "partial " + std::to_string(i);
    lines.push_back(base::json::Encode(v).value_or("{}") + "\n");
  }
  for (auto _ : state) {
    for (const auto& l : lines) {
      if (::write(out, l.data(), l.size()) < 0) state.SkipWithError("write");
    }
  }
  ::close(out);
}

BENCHMARK(BM_ServiceStatus)->Name("system/service_status")->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_True)->Name("reference/service_status")->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Partials)->Name("system/partials_10000")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartialsDirect)->Name("reference/partials_10000")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
