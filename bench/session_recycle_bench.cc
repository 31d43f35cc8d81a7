// The recycling check of a session's outputs and the ledger's cost per
// output upload.
//
// settled_cold: `settled` over 10,000 output files (20 KB each, 200 MB)
// with an empty digest cache, so every file is hashed, against a raw walk
// (opendir, fstatat) that hashes each file with SHA-256.
//
// settled_warm: the same with every digest cached, against a raw walk that
// only lstats each file.
//
// Both read the ledger from a map-backed store, so the walks are compared,
// not the database.
//
// upload: one output upload (1 KiB) through `WrapTransport` (answer teed,
// digest matched, the ledger row written to a real state database) against
// the bare libcurl transport, to the fake daemon's session-outputs route.
// The difference of the two times is what the ledger adds per upload.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/http.h"
#include "bench/compare.h"
#include "internal/files/sessions.h"
#include "internal/store/db.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/fake_server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::files {
struct SessionsTestAccess {
  static bool settled(Sessions& s, const base::Context& ctx, const std::string& id) { return s.settled(ctx, id); }
};
}  // namespace ostrel::files

namespace {

namespace files = ostrel::files;
namespace stdfs = std::filesystem;
constexpr int Files = 10000;
constexpr size_t FileBytes = 20000;

std::string hexDigest(base::crypto::Sha256Hasher& h) {
  auto sum = h.Final();
  return "sha256:" + base::HexEncode(base::ByteSpan(sum.data(), sum.size()));
}

class mapStore final : public files::Store {
 public:
  std::map<std::string, std::string> Ledger;
  base::Result<std::vector<ostrel::store::SessionDir>> SessionDirs(const base::Context&) override {
    return std::vector<ostrel::store::SessionDir>{};
  }
  base::Error TouchSessionDir(const base::Context&, std::string_view, base::TimePoint) override { return {}; }
  base::Error MarkSessionDirRecycled(const base::Context&, std::string_view, base::TimePoint) override { return {}; }
  base::Result<std::map<std::string, std::string>> OutputUploads(const base::Context&, std::string_view) override {
    return Ledger;
  }
  base::Error RecordOutputUpload(const base::Context&, std::string_view, std::string_view, std::string_view,
                                 base::TimePoint) override {
    return {};
  }
  base::Error DeleteOutputUploads(const base::Context&, std::string_view) override { return {}; }
};

// 10,000 outputs of session s1 in 100 folders, all in the ledger.
struct tree {
  tree() {
    root = stdfs::path(tmp.path()) / "files";
    std::string bytes(FileBytes, 'x');
    for (int i = 0; i < Files; ++i) {
      std::string rel = "d" + std::to_string(i % 100) + "/f" + std::to_string(i);
      stdfs::create_directories((root / "s1" / "outputs" / rel).parent_path());
      std::memcpy(bytes.data(), &i, sizeof i);
      std::ofstream(root / "s1" / "outputs" / rel, std::ios::binary) << bytes;
      base::crypto::Sha256Hasher h;
      h.Update(bytes);
      store.Ledger[files::pathKey(rel)] = hexDigest(h);
    }
  }
  testsupport::TempDir tmp;
  stdfs::path root;
  mapStore store;
};

tree& theTree() {
  static tree t;
  return t;
}

// A raw depth-first walk; fn gets the folder descriptor and the entry name.
template <class F>
void rawWalk(int dirfd, F& fn) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = ::fdopendir(fd);
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        rawWalk(sub, fn);
        ::close(sub);
      }
    } else if (S_ISREG(st.st_mode)) {
      fn(::dirfd(d), e->d_name, st);
    }
  }
  ::closedir(d);
}

void settledCase(benchmark::State& state, bool warm) {
  auto& t = theTree();
  base::Context ctx;
  auto s = files::NewSessions({.Root = t.root.string(), .Store = &t.store});
  if (warm && !files::SessionsTestAccess::settled(*s, ctx, "s1")) state.SkipWithError("not settled");
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      s = files::NewSessions({.Root = t.root.string(), .Store = &t.store});
      state.ResumeTiming();
    }
    if (!files::SessionsTestAccess::settled(*s, ctx, "s1")) state.SkipWithError("not settled");
  }
}

void rawCase(benchmark::State& state, bool hash) {
  auto& t = theTree();
  const std::string outputs = (t.root / "s1" / "outputs").string();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int n = 0;
    auto fn = [&](int dirfd, const char* name, const struct stat&) {
      ++n;
      if (!hash) return;
      int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      base::crypto::Sha256Hasher h;
      for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) h.Update(std::string_view(buf.data(), r));
      ::close(fd);
      benchmark::DoNotOptimize(hexDigest(h));
    };
    int root = ::open(outputs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    rawWalk(root, fn);
    ::close(root);
    if (n != Files) state.SkipWithError("walk missed files");
  }
}

void BM_SystemSettledCold(benchmark::State& s) { settledCase(s, false); }
void BM_ReferenceSettledCold(benchmark::State& s) { rawCase(s, true); }
void BM_SystemSettledWarm(benchmark::State& s) { settledCase(s, true); }
void BM_ReferenceSettledWarm(benchmark::State& s) { rawCase(s, false); }

// ---- Uploads ----

struct uploadRig {
  uploadRig() {
    server = testsupport::FakeServer::Start().value();
    daemon = std::make_unique<testsupport::FakeDaemon>(*server, "bench-token");
    db = ostrel::store::DB::Open(base::Context(), {.DataDir = tmp.Join("data")}).value();
    dbStore = std::make_unique<files::DBStore>(*db);
    sessions = files::NewSessions({.Root = tmp.Join("files"), .Store = dbStore.get()});
    ostrel::admission::Session s{.AgentSessionID = "s1"};
    (void)sessions->Enter(base::Context(), &s, "p1");
    bare = base::http::NewCurlTransport().value();
    wrapped = files::WrapTransport(bare, sessions);
    body = std::string(1024, 'o');
    base::crypto::Sha256Hasher h;
    h.Update(body);
    digest = hexDigest(h);
  }
  base::http::Request request() const {
    base::http::Request r;
    r.Method = "POST";
    r.URL = server->URL() + "/api/v1/daemon/processes/p1/session-outputs?path=out.txt";
    r.Header.Set("Authorization", "Bearer bench-token");
    r.Header.Set("X-QEV-File-Digest", digest);
    r.Header.Set("Accept", "application/json");
    r.SetBody(body);
    return r;
  }
  testsupport::TempDir tmp;
  std::unique_ptr<testsupport::FakeServer> server;
  std::unique_ptr<testsupport::FakeDaemon> daemon;
  std::unique_ptr<ostrel::store::DB> db;
  std::unique_ptr<files::DBStore> dbStore;
  std::shared_ptr<files::Sessions> sessions;
  std::shared_ptr<base::http::Transport> bare, wrapped;
  std::string body, digest;
};

uploadRig& theRig() {
  static uploadRig r;
  return r;
}

void uploadCase(benchmark::State& state, bool wrap) {
  auto& r = theRig();
  base::Context ctx;
  auto& t = wrap ? r.wrapped : r.bare;
  for (auto _ : state) {
    auto resp = t->Do(ctx, r.request());
    if (!resp || resp->Status != 200) {
      state.SkipWithError("upload failed");
      break;
    }
    auto got = base::http::ReadAll(*resp->Body, 65536);
    if (!got) state.SkipWithError("answer not read");
  }
}

void BM_SystemUpload(benchmark::State& s) { uploadCase(s, true); }
void BM_ReferenceUpload(benchmark::State& s) { uploadCase(s, false); }

}  // namespace

BENCHMARK(BM_SystemSettledCold)->Name("system/settled_cold")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReferenceSettledCold)->Name("reference/settled_cold")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SystemSettledWarm)->Name("system/settled_warm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceSettledWarm)->Name("reference/settled_warm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SystemUpload)->Name("system/upload")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceUpload)->Name("reference/upload")->Unit(benchmark::kMicrosecond);

int main(int c, char** v) { return bench::Main(c, v); }
