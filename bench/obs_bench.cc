// Logging and reading logs against the plain system path:
//   - records through the redacting logger into the daily file writer, against
//     write(2) of the same bytes to a plain file;
//   - SessionLines over a 200 MiB log folder, against grep -F for the same two
//     search texts over the same files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/compare.h"
#include "internal/obs/daily.h"
#include "internal/obs/log.h"
#include "internal/obs/log_capture.h"
#include "internal/obs/readers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A private temporary folder removed at exit.
struct Scratch {
  std::string path;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The record both sides write: a typical operation line.
void logOne(const ostrel::obs::Logger& log, int64_t i) {
  log.Info("process started", {{"event", "process_start"},
                               {"result", "ok"},
                               {"session_id", "ses_01HZX3J9Q4T7W8Y2K5M6N8P0R"},
                               {"pid", 41234 + (i & 1023)},
                               {"ms", 12},
                               {"path", "/Users/someone/private"},
                               {"err", base::Error()}});
}


void SystemLogRecord(benchmark::State& state) {
  const std::string dir = scratch().path + "/log-system";
  fs::create_directories(dir);
  auto f = ostrel::obs::OpenDaily(dir);
  if (!f) {
    state.SkipWithError(f.error().message().c_str());
    return;
  }
  ostrel::obs::Logger log = ostrel::obs::New(*f, ostrel::obs::Level::Info);
  int64_t i = 0;
  for (auto _ : state) logOne(log, i++);
  state.SetItemsProcessed(state.iterations());
  (void)(*f)->Close();
  fs::remove_all(dir);
}

void ReferenceLogRecord(benchmark::State& state) {
  auto cap = std::make_shared<ostrel::obs::testing::LogCapture>();
  logOne(ostrel::obs::New(cap, ostrel::obs::Level::Info), 0);
  const std::string line = cap->Lines().at(0);
  const std::string path = scratch().path + "/raw.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  fs::remove(path);
}

const std::string sessionID = "ses-4242";

// Four files of 50 MiB of typical lines; one line in 500 belongs to the
// session, under one of its two keys.
const std::string& sessionFolder() {
  static const std::string dir = [] {
    const std::string d = scratch().path + "/logs-200";
    fs::create_directories(d);
    int64_t n = 0;
    for (int file = 1; file <= 4; ++file) {
      const std::string name = file == 1 ? "ostrel-20240301.log" : fmt::format("ostrel-20240301-{}.log", file);
      std::string buf;
      while (buf.size() < (50u << 20)) {
        ++n;
        if (n % 500 == 0) {
          buf += fmt::format(
              "{{\"time\":\"2024-03-01T10:00:00.123456+01:00\",\"level\":\"INFO\",\"msg\":\"turn\",\"event\":\"turn\","
              "\"{}\":\"{}\",\"n\":{}}}\n",
              n % 1000 == 0 ? "session" : "session_id", sessionID, n);
        } else {
          buf += fmt::format(
              "{{\"time\":\"2024-03-01T10:00:00.123456+01:00\",\"level\":\"INFO\",\"msg\":\"process started\","
              "\"event\":\"process_start\",\"result\":\"ok\",\"session_id\":\"ses-{}\",\"pid\":{},\"ms\":12}}\n",
              n % 97, 40000 + n % 5000);
        }
      }
      const int fd = ::open((d + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
      ::close(fd);
    }
    return d;
  }();
  return dir;
}

void SystemSessionLines(benchmark::State& state) {
  const std::string& dir = sessionFolder();
  size_t found = 0;
  for (auto _ : state) {
    auto lines = ostrel::obs::SessionLines(dir, sessionID, 200);
    if (!lines) {
      state.SkipWithError(lines.error().message().c_str());
      return;
    }
    found = lines->size();
  }
  state.counters["lines"] = static_cast<double>(found);
  state.SetBytesProcessed(state.iterations() * (200LL << 20));
}

void ReferenceSessionLines(benchmark::State& state) {
  const std::string& dir = sessionFolder();
  std::vector<std::string> args = {"grep", "-F", "-h", "-e", "\"session_id\":\"" + sessionID + "\"",
                                   "-e", "\"session\":\"" + sessionID + "\""};
  for (const auto& e : fs::directory_iterator(dir)) args.push_back(e.path().string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string lcAll = "LC_ALL=C";
  char* envp[] = {lcAll.data(), nullptr};
  // Into a real file: given /dev/null, grep stops at the first match.
  const std::string out = scratch().path + "/grep.out";
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "grep", &fa, nullptr, argv.data(), envp) != 0) {
      state.SkipWithError("grep could not be started");
      return;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(state.iterations() * (200LL << 20));
}

BENCHMARK(SystemLogRecord)->Name("system/log_record");
BENCHMARK(ReferenceLogRecord)->Name("reference/log_record");
BENCHMARK(SystemSessionLines)->Name("system/session_lines_200MiB")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ReferenceSessionLines)->Name("reference/session_lines_200MiB")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
