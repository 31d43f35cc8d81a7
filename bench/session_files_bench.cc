// Session files: a steady loop pass over 10,000 unchanged outputs against a
// raw walk with lstat of the same tree, and a 256 MB output uploaded to the
// fake daemon API against a raw POST of the same file through base::http.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/http.h"
#include "bench/compare.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t bigSize = 256 << 20;

struct Setup {
  testsupport::TempDir tmp;
  base::FakeClock clock;
  std::unique_ptr<testsupport::FakeServer> server;
  std::unique_ptr<testsupport::FakeDaemon> daemon;
  std::shared_ptr<qevexecutor::Client> client;
  std::unique_ptr<qevexecutor::SessionFiles> files;
  fs::path outputs;

  explicit Setup(int64_t maxOutput) {
    server = testsupport::FakeServer::Start({.MaxBodyBytes = 300 << 20, .KeepBodies = false}).value();
    daemon = std::make_unique<testsupport::FakeDaemon>(*server, "machine-token");
    client = qevexecutor::NewClient({.EnvironmentKey = "machine-token",
                                     .Executor = {.Name = "bench"},
                                     .BaseURL = server->URL(),
                                     .Clock = &clock,
                                     .LookupEnv = [](std::string_view) -> std::optional<std::string> {
                                       return std::nullopt;
                                     }})
                 .value();
    files = qevexecutor::NewSessionFiles(
                {.Root = tmp.path() + "/files", .MaxOutputBytes = maxOutput, .Clock = &clock})
                .value();
    daemon->PutSessionFiles("p1", R"({"session_id":"s1","files":[]})");
    if (auto err = files->Prepare(base::Context::Background(), client, "s1", "p1"))
      throw std::runtime_error(err.message());
    outputs = fs::path(tmp.path()) / "files/s1/outputs";
  }
};

// 100 folders of 100 two-byte files, settled (over the 1-byte limit) so that
// every pass finds them unchanged.
Setup& steady() {
  static Setup* s = [] {
    auto* s = new Setup(1);
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(s->outputs / std::to_string(d));
      for (int f = 0; f < 100; ++f) std::ofstream(s->outputs / std::to_string(d) / std::to_string(f)) << "ab";
    }
    s->files->Tick(base::Context::Background());
    s->files->Tick(base::Context::Background());
    return s;
  }();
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

void BM_SteadyTick(benchmark::State& state) {
  auto& s = steady();
  for (auto _ : state) s.files->Tick(base::Context::Background());
  state.counters["files"] = 10000;
}
BENCHMARK(BM_SteadyTick)->Name("system/steady_tick_10000_outputs")->Unit(benchmark::kMillisecond);

void BM_RawWalk(benchmark::State& state) {
  auto& s = steady();
  for (auto _ : state) {
    int64_t n = 0;
    rawWalk(s.outputs.string(), n);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RawWalk)->Name("reference/steady_tick_10000_outputs")->Unit(benchmark::kMillisecond);

Setup& big() {
  static Setup* s = [] {
    auto* s = new Setup(0);
    std::string chunk(1 << 20, 'x');
    std::ofstream out(s->outputs / "big.bin", std::ios::binary);
    for (int64_t i = 0; i < bigSize / static_cast<int64_t>(chunk.size()); ++i) out << chunk;
    return s;
  }();
  return *s;
}

void BM_Upload(benchmark::State& state) {
  auto& s = big();
  const std::string path = (s.outputs / "big.bin").string();
  char c = 'a';
  for (auto _ : state) {
    state.PauseTiming();
    // New content each round, so that each flush hashes and sends it.
    int fd = ::open(path.c_str(), O_WRONLY);
    (void)!::pwrite(fd, &c, 1, 0);
    ::close(fd);
    c = static_cast<char>(c == 'z' ? 'a' : c + 1);
    state.ResumeTiming();
    auto r = s.files->Flush(base::Context::Background(), "s1");
    if (r.size() != 1 || !r[0].Uploaded) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(state.iterations() * bigSize);
}
BENCHMARK(BM_Upload)->Name("system/upload_256MB")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

class fileReader final : public base::http::Reader {
 public:
  explicit fileReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::LastErrno();
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

void BM_RawPost(benchmark::State& state) {
  auto& s = big();
  const std::string path = (s.outputs / "big.bin").string();
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto d = base::crypto::Sha256(bytes);
  const std::string digest =
      "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  bytes.clear();
  bytes.shrink_to_fit();
  auto transport = base::http::NewCurlTransport().value();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    base::http::Request req;
    req.Method = "POST";
    req.URL = s.server->URL() + "/api/v1/daemon/processes/p1/session-outputs?path=big.bin";
    req.Header.Set("Authorization", "Bearer machine-token");
    req.Header.Set("Content-Type", "application/octet-stream");
    req.Header.Set("X-QEV-File-Digest", digest);
    req.Body = std::make_unique<fileReader>(fd);
    req.BodyLength = bigSize;
    auto resp = transport->Do(base::Context::Background(), std::move(req));
    if (!resp || resp->Status != 200) state.SkipWithError("raw post failed");
    if (resp) (void)base::http::ReadAll(*resp->Body);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * bigSize);
}
BENCHMARK(BM_RawPost)->Name("reference/upload_256MB")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
