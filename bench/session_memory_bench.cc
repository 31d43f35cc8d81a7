// Session memory: a first mirror of 10,000 memory files (64 MiB in all) from
// the fake daemon API against raw base::http GETs writing the same files; a
// second mirror with everything in place and a write-back pass over the
// 10,000 unchanged files, each against a raw walk with lstat of the tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/http.h"
#include "base/json.h"
#include "bench/compare.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr int fileCount = 10000;
constexpr int64_t fileSize = 67108864 / fileCount;  // 6710 bytes: 64 MiB in all, within the limit

std::string pathOf(int i) { return "/d" + std::to_string(i / 100) + "/m" + std::to_string(i % 100) + ".md"; }

struct Setup {
  testsupport::TempDir tmp;
  base::FakeClock clock;
  std::unique_ptr<testsupport::FakeServer> server;
  std::unique_ptr<testsupport::FakeDaemon> daemon;
  std::shared_ptr<qevexecutor::Client> client;
  std::unique_ptr<qevexecutor::SessionFiles> files;
  std::string manifestStores;
  int sessions = 0;
  int processes = 0;

  Setup() {
    server = testsupport::FakeServer::Start({.KeepBodies = false}).value();
    daemon = std::make_unique<testsupport::FakeDaemon>(*server, "machine-token");
    client = qevexecutor::NewClient({.EnvironmentKey = "machine-token",
                                     .Executor = {.Name = "bench"},
                                     .BaseURL = server->URL(),
                                     .Clock = &clock,
                                     .LookupEnv = [](std::string_view) -> std::optional<std::string> {
                                       return std::nullopt;
                                     }})
                 .value();
    files = qevexecutor::NewSessionFiles({.Root = tmp.path() + "/files", .Clock = &clock}).value();
    base::json::Value list = base::json::Value::array();
    for (int i = 0; i < fileCount; ++i) {
      std::string bytes(static_cast<size_t>(fileSize), static_cast<char>('a' + i % 26));
      bytes.replace(0, std::to_string(i).size(), std::to_string(i));
      auto d = base::crypto::Sha256(bytes);
      list.push_back({{"path", pathOf(i)},
                      {"size_bytes", fileSize},
                      {"digest", "sha256:" + base::HexEncode(std::string_view(
                                                 reinterpret_cast<const char*>(d.data()), d.size()))}});
      daemon->PutMemory("st", pathOf(i), std::move(bytes));
    }
    base::json::Value store = {{"memory_store_id", "st"}, {"slug", "notes"}, {"access", "read_write"},
                               {"materialized", true},    {"files", list}};
    manifestStores = base::json::Value::array({store}).dump();
  }

  // Prepares session sid for a new process; true on success.
  bool prepare(const std::string& sid) {
    const std::string anchor = "p" + std::to_string(++processes);
    daemon->PutSessionFiles(anchor, R"({"session_id":")" + sid + R"(","files":[],"memory_stores":)" +
                                        manifestStores + "}");
    return !files->Prepare(base::Context::Background(), client, sid, anchor);
  }
  std::string memory(const std::string& sid) const { return files->MemoryDir(sid) + "/notes"; }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void rawWalk(const std::string& dir, int64_t& n) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string p = dir + "/" + std::string(name);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      rawWalk(p, n);
    } else if (S_ISREG(st.st_mode)) {
      ++n;
    }
  }
  ::closedir(d);
}

void BM_FirstMirror(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // A new session each round: every file is downloaded.
    if (!s.prepare("first" + std::to_string(++s.sessions))) state.SkipWithError("mirror failed");
  }
  state.SetBytesProcessed(state.iterations() * fileSize * fileCount);
}
BENCHMARK(BM_FirstMirror)->Name("system/first_mirror_10000_files")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RawGets(benchmark::State& state) {
  auto& s = setup();
  auto transport = base::http::NewCurlTransport().value();
  int round = 0;
  for (auto _ : state) {
    const fs::path dir = fs::path(s.tmp.path()) / ("raw" + std::to_string(++round));
    for (int i = 0; i < fileCount; ++i) {
      base::http::Request req;
      req.Method = "GET";
      req.URL = s.server->URL() + "/api/v1/daemon/processes/p1/session-memory/st/content?path=" +
                qevexecutor::EscapeQueryValue(pathOf(i));
      req.Header.Set("Authorization", "Bearer machine-token");
      auto resp = transport->Do(base::Context::Background(), std::move(req));
      if (!resp || resp->Status != 200) {
        state.SkipWithError("raw get failed");
        break;
      }
      auto body = base::http::ReadAll(*resp->Body);
      const fs::path p = dir / pathOf(i).substr(1);
      fs::create_directories(p.parent_path());
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      (void)!::write(fd, body->data(), body->size());
      ::close(fd);
    }
  }
  state.SetBytesProcessed(state.iterations() * fileSize * fileCount);
}
BENCHMARK(BM_RawGets)->Name("reference/first_mirror_10000_files")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SecondMirror(benchmark::State& state) {
  auto& s = setup();
  if (!s.prepare("steady")) state.SkipWithError("mirror failed");
  for (auto _ : state) {
    if (!s.prepare("steady")) state.SkipWithError("mirror failed");
  }
}
BENCHMARK(BM_SecondMirror)->Name("system/second_mirror_10000_in_place")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteBack(benchmark::State& state) {
  auto& s = setup();
  if (!s.files->Holds("steady") && !s.prepare("steady")) state.SkipWithError("mirror failed");
  for (auto _ : state) {
    auto reports = s.files->FlushMemory(base::Context::Background(), "steady");
    benchmark::DoNotOptimize(reports);
  }
}
BENCHMARK(BM_WriteBack)->Name("system/writeback_10000_unchanged")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWalk(benchmark::State& state) {
  auto& s = setup();
  if (!s.files->Holds("steady") && !s.prepare("steady")) state.SkipWithError("mirror failed");
  for (auto _ : state) {
    int64_t n = 0;
    rawWalk(s.memory("steady"), n);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RawWalk)->Name("reference/writeback_10000_unchanged")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWalk)->Name("reference/second_mirror_10000_in_place")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
