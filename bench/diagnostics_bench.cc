// Support paths against the tools a person would use instead:
// - logs: `ostrel logs --session s1` (the built program) over 50 MiB of daily
//   log files, against `grep -hF` of the same member text piped to
//   `tail -n 200`, both started as processes;
// - bundle: WriteBundle with a 2 MiB log tail (scrubbed), against a plain
//   libarchive deflate zip of the same entries unscrubbed.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/process.h"
#include "bench/compare.h"
#include "internal/service/diagnostics.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Ten daily files, 50 MiB in all: one line in fifty is session s1's.
struct LogWorld {
  testsupport::TempDir tmp;
  std::string logs = tmp.Join("logs");
  std::vector<std::string> files;
  LogWorld() {
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 0700);
    std::mt19937 rng(7);
    const int64_t total = 50ll << 20;
    int64_t written = 0;
    for (int day = 1; day <= 10; day++) {
      std::string name = logs + "/ostrel-202612" + (day < 10 ? "0" : "") + std::to_string(day) + ".log";
      files.push_back(name);
      std::ofstream f(name);
      int64_t dayBytes = 0;
      for (int i = 0; dayBytes < total / 10; i++) {
        std::string session = (rng() % 50 == 0) ? "s1" : "s" + std::to_string(2 + rng() % 400);
        std::string line = "{\"time\":\"2026-12-" + std::to_string(day) + "T10:00:00.123456789Z\",\"level\":\"INFO\","
                           "\"msg\":\"tool call finished\",\"session_id\":\"" + session +
                           "\",\"tool\":\"bash\",\"duration_ms\":" + std::to_string(rng() % 5000) +
                           ",\"result\":\"ok\",\"bytes\":" + std::to_string(rng()) + "}\n";
        f << line;
        dayBytes += static_cast<int64_t>(line.size());
      }
      written += dayBytes;
    }
    std::fprintf(stderr, "log files: %lld bytes\n", static_cast<long long>(written));
  }
};

LogWorld& logWorld() {
  static LogWorld w;
  return w;
}

fs::path buildDir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

void runOrFail(benchmark::State& state, base::SpawnOptions o) {
  auto r = base::RunCapture(base::Context::Background(), std::move(o), {.MaxStdout = 16 << 20});
  if (!r || !r->Status.Success()) {
    state.SkipWithError("command failed");
    return;
  }
  size_t lines = std::count(r->Stdout.Data.begin(), r->Stdout.Data.end(), '\n');
  if (lines != 200) state.SkipWithError("not 200 lines");
}

void systemLogs(benchmark::State& state) {
  auto& w = logWorld();
  std::string ostrel = (buildDir() / "cmd/ostrel/ostrel").string();
  for (const char* d : {"home", "data"}) fs::create_directories(w.tmp.Join(d));
  {
    std::ofstream cfg(w.tmp.Join("data/config.json"));
    cfg << R"({"log_dir":")" << w.logs << R"("})";
  }
  ::chmod(w.tmp.Join("data/config.json").c_str(), 0600);
  ::chmod(w.tmp.Join("data").c_str(), 0700);
  for (auto _ : state)
    runOrFail(state, {.Path = ostrel,
                      .Args = {ostrel, "logs", "--session", "s1"},
                      .Env = {"HOME=" + w.tmp.Join("home"), "OSTREL_DATA_DIR=" + w.tmp.Join("data"), "PATH=/usr/bin:/bin"}});
}

void referenceLogs(benchmark::State& state) {
  auto& w = logWorld();
  std::string cmd = "grep -hF '\"session_id\":\"s1\"'";
  for (const auto& f : w.files) cmd += " '" + f + "'";
  cmd += " | tail -n 200";
  for (auto _ : state) runOrFail(state, {.Path = "/bin/sh", .Args = {"/bin/sh", "-c", cmd}, .Env = {"PATH=/usr/bin:/bin"}});
}

// A 2 MiB tail of log lines with paths and a token here and there.
struct BundleWorld {
  testsupport::TempDir tmp;
  std::string logs = tmp.Join("logs");
  ostrel::service::BundleInput in;
  BundleWorld() {
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 0700);
    std::ofstream f(logs + "/ostrel-20261217.log");
    for (int64_t n = 0, i = 0; n < (2ll << 20) + 4096; i++) {
      std::string line = "{\"time\":\"2026-12-17T10:00:00Z\",\"msg\":\"read " + tmp.path() + "/home/doc" +
                         std::to_string(i) + ".txt\",\"url\":\"https://api.example.com/v1/x?id=" + std::to_string(i) +
                         "\",\"session_id\":\"s" + std::to_string(i % 40) + "\",\"n\":" + std::to_string(i) + "}\n";
      f << line;
      n += static_cast<int64_t>(line.size());
    }
    in = {.Version = "1.0.0",
          .Status = Value{{"connection", "registered"}, {"paired", true}},
          .Doctor = Value{{"checks", Value::array()}},
          .Config = Value{{"product_api", "https://api.example.com"}},
          .Permissions = Value{{"accessibility", "unknown"}, {"screen_recording", "unknown"}},
          .LogDir = logs,
          .Dirs = {tmp.Join("home")},
          .Now = base::TimePoint(std::chrono::seconds(1797465600))};
  }
};

BundleWorld& bundleWorld() {
  static BundleWorld w;
  return w;
}

la_ssize_t countBytes(struct archive*, void* n, const void*, size_t len) {
  *static_cast<size_t*>(n) += len;
  return static_cast<la_ssize_t>(len);
}

void systemBundle(benchmark::State& state) {
  auto& w = bundleWorld();
  for (auto _ : state) {
    size_t n = 0;
    if (ostrel::service::WriteBundle([&](std::string_view b) { n += b.size(); return base::Error(); }, w.in)) {
      state.SkipWithError("bundle failed");
      return;
    }
    benchmark::DoNotOptimize(n);
  }
}

void referenceBundle(benchmark::State& state) {
  auto& w = bundleWorld();
  for (auto _ : state) {
    // The same entries as they are, unscrubbed: read, encode, deflate.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto* v : {&w.in.Status, &w.in.Doctor, &w.in.Config, &w.in.Permissions})
      entries.emplace_back("x.json", base::json::Encode(**v, {.Indent = "  "}).value());
    std::ifstream f(w.logs + "/ostrel-20261217.log", std::ios::binary);
    f.seekg(-(2ll << 20), std::ios::end);
    std::string tail((2ll << 20), '\0');
    f.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    entries.emplace_back("logs/ostrel-20261217.log", std::move(tail));
    size_t n = 0;
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_deflate(a);
    archive_write_open(a, &n, nullptr, countBytes, nullptr);
    for (const auto& [name, data] : entries) {
      struct archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0600);
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      archive_write_header(a, e);
      archive_write_data(a, data.data(), data.size());
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(systemLogs)->Name("system/logs_session_50MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(referenceLogs)->Name("reference/logs_session_50MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(systemBundle)->Name("system/bundle_2MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(referenceBundle)->Name("reference/bundle_2MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
