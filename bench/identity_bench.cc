// The pairing record and the grant keys on admission's hot path:
//   - Paired (open, read, decode, check pairing.json) against a raw open,
//     read and close of the same file;
//   - Key of a known key id against a bare map look-up under a mutex.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/fs.h"
#include "base/mutex.h"
#include "bench/compare.h"
#include "internal/identity/grant_keys.h"
#include "internal/identity/pairing.h"
#include "testsupport/grant_minter.h"

namespace {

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
    std::filesystem::remove_all(path, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

const ostrel::identity::Local& local() {
  static ostrel::identity::Local l = [] {
    ostrel::identity::Local l(scratch().path);
    ostrel::identity::PairingRecord r{.DeviceID = "dev_01HZX3J9Q4T7W8Y2K5M6N8P0R",
                                      .MachineID = "mach_01HZX3J9Q4T7W8Y2K5M6N8P0R",
                                      .OwnerUserID = "user_01HZX3J9Q4T7W8Y2K5M6N8P0R",
                                      .Server = "https://api.example.com",
                                      .PairedAt = std::chrono::system_clock::now()};
    if (l.Write(r)) std::abort();
    return l;
  }();
  return l;
}

void SystemPaired(benchmark::State& state) {
  const auto& l = local();
  for (auto _ : state) {
    auto ids = l.Paired();
    if (!ids.Found) state.SkipWithError("not paired");
    benchmark::DoNotOptimize(ids);
  }
}

void ReferencePaired(benchmark::State& state) {
  const std::string path = local().Path();
  char buf[4096];
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
  }
}

const testsupport::SigningKey& signingKey() {
  static testsupport::SigningKey k = testsupport::SigningKey::Generate("k1");
  return k;
}

void SystemKey(benchmark::State& state) {
  const std::string cache = scratch().path + "/grant-jwks.json";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string doc = testsupport::JWKSDocument({&signingKey()});
  std::string text = "{\"refreshed_at\":" + std::to_string(now) + ",\"jwks\":" + doc + "}";
  if (base::fs::WriteFileAtomic(cache, text)) std::abort();
  auto keys = ostrel::identity::GrantKeys::New({.URL = "https://127.0.0.1:9/jwks", .CacheFile = cache});
  if (!keys) std::abort();
  const base::Context ctx;
  for (auto _ : state) {
    auto k = (*keys)->Key(ctx, "k1");
    if (!k) state.SkipWithError("unknown key");
    benchmark::DoNotOptimize(k);
  }
}

void ReferenceKey(benchmark::State& state) {
  base::Mutex mu;
  std::map<std::string, base::crypto::EcP256PublicKey, std::less<>> m;
  m.emplace("k1", base::crypto::EcP256PublicKey::FromPoint(base::crypto::AsBytes(signingKey().Point())).value());
  for (auto _ : state) {
    std::lock_guard lk(mu);
    auto it = m.find(std::string_view("k1"));
    benchmark::DoNotOptimize(it->second);
  }
}

BENCHMARK(SystemPaired)->Name("system/paired")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReferencePaired)->Name("reference/paired")->Unit(benchmark::kMicrosecond);
BENCHMARK(SystemKey)->Name("system/key_known")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReferenceKey)->Name("reference/key_known")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
