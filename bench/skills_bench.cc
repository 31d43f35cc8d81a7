// Skill archives and the platform file tools, each against a reference in
// the same run:
//   - unpacking a tar.gz that expands to 200 MiB (200 files of 1 MiB of
//     text) and a zip of 5,000 small files with extractSkill, from memory,
//     against `bsdtar -xf` of the same archive file, each into a fresh
//     folder (MB/s of unpacked bytes and the ratio);
//   - one `read` through the accept hook, the session gate (a real state
//     database file) and the result shaping, against the same workspace
//     hook called directly (the microseconds added).
#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "bench/executor_secrets.h"
#include "internal/executor/runner.h"
#include "internal/executor/skills.h"
#include "internal/executor/turns.h"
#include "internal/files/workspace_read.h"
#include "internal/store/db.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

la_ssize_t appendOut(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Text-like bytes: words from a small vocabulary, so gzip works as on
// real skill files.
std::string textBytes(size_t n, std::mt19937& rng) {
  static const char* words[] = {"skill ", "agent ", "run ", "the ", "file ", "folder\n", "step ", "tool ",
                                "value ", "# Heading\n", "- item ", "42 ", "config ", "return "};
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += words[rng() % 14];
  s.resize(n);
  return s;
}

std::string makeArchive(bool zip, int files, size_t each) {
  std::mt19937 rng(7);
  std::string out;
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open(a, &out, nullptr, appendOut, nullptr);
  for (int i = 0; i < files; ++i) {
    std::string data = textBytes(each, rng);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, ("skill/d" + std::to_string(i % 50) + "/f" + std::to_string(i)).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct Fixture {
  testsupport::TempDir dir;
  std::string tgz, zip;
  std::string tgzPath, zipPath;
  int serial = 0;
  Fixture() {
    tgz = makeArchive(false, 200, 1 << 20);
    zip = makeArchive(true, 5000, 2048);
    tgzPath = dir.Join("a.tar.gz");
    zipPath = dir.Join("a.zip");
    std::ofstream(tgzPath) << tgz;
    std::ofstream(zipPath) << zip;
  }
  std::string fresh() { return dir.Join("out" + std::to_string(++serial)); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void removeTree(const std::string& path) {
  auto parent = base::fs::ConfinedDir::Open(fixture().dir.path());
  if (parent) (void)parent->RemoveAll(path.substr(path.rfind('/') + 1));
}

void bsdtar(const std::string& archive, const std::string& out) {
  (void)base::fs::MkdirAll(out, 0755);
  std::vector<std::string> args = {"bsdtar", "-xf", archive, "-C", out};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "bsdtar", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "bsdtar is missing (libarchive-tools)\n");
    std::exit(1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
}

void unpack(benchmark::State& state, bool zip, bool system) {
  auto& f = fixture();
  const int64_t bytes = zip ? 5000 * 2048 : 200LL << 20;
  for (auto _ : state) {
    std::string out = f.fresh();
    if (system) {
      if (base::Error err = ostrel::executor::extractSkill(zip ? f.zip : f.tgz, out)) {
        state.SkipWithError(err.message().c_str());
        return;
      }
    } else {
      bsdtar(zip ? f.zipPath : f.tgzPath, out);
    }
    state.PauseTiming();
    removeTree(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_SystemTarGz(benchmark::State& s) { unpack(s, false, true); }
void BM_ReferenceTarGz(benchmark::State& s) { unpack(s, false, false); }
void BM_SystemZip(benchmark::State& s) { unpack(s, true, true); }
void BM_ReferenceZip(benchmark::State& s) { unpack(s, true, false); }
BENCHMARK(BM_SystemTarGz)->Name("system/unpack_tar_gz_200MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ReferenceTarGz)->Name("reference/unpack_tar_gz_200MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_SystemZip)->Name("system/unpack_zip_5000_files")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ReferenceZip)->Name("reference/unpack_zip_5000_files")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

// ---- read through the runner ----

struct ReadFixture {
  testsupport::TempDir dir;
  std::string ws;
  std::unique_ptr<ostrel::executor::Runner> runner;
  ReadFixture() {
    ws = dir.Join("ws");
    (void)base::fs::MkdirAll(ws, 0700);
    std::ofstream(ws + "/notes.md") << "# Notes\nline two\nline three\n";
    auto db = ostrel::store::DB::Open(base::Context::Background(), {.DataDir = dir.Join("data")});
    if (!db) std::abort();
    ostrel::executor::Options o{.WorkRoot = dir.Join("work"),
                                .BaseURL = "http://127.0.0.1:9",
                                .Version = "1.2.3",
                                .Store = std::move(*db),
                                .Secrets = std::make_shared<benchsupport::FixedSecrets>()};
    o.Turns = ostrel::executor::NewTurns();
    o.StopRevokedSession = [](const base::Context&, const std::string&) { return base::Error(); };
    std::string folder = ws;
    o.ReadWorkspaceFile = [folder](const base::Context& ctx, const std::string&,
                                   const qevexecutor::ReadInput& in) -> base::Result<ostrel::executor::WorkspaceRead> {
      auto text = TRY(ostrel::files::WorkspaceRead(ctx, folder, in.Path, in.Offset, in.Limit));
      return ostrel::executor::WorkspaceRead{.Text = std::move(text)};
    };
    o.WriteWorkspaceFile = [](const base::Context&, const std::string&, const qevexecutor::WriteInput&,
                              const ostrel::files::AuthorizeCommit&) -> base::Result<ostrel::executor::WorkspaceMutation> {
      return ostrel::executor::WorkspaceMutation{};
    };
    auto r = ostrel::executor::Build(std::move(o));
    if (!r) {
      std::fprintf(stderr, "build: %s\n", r.error().message().c_str());
      std::abort();
    }
    runner = std::move(*r);
    ostrel::executor::detail::RunnerTestAccess::Client(*runner).AddSession("s-1");
  }
};

ReadFixture& readFixture() {
  static ReadFixture f;
  return f;
}

void BM_SystemRead(benchmark::State& state) {
  auto& f = readFixture();
  qevexecutor::ToolCallParams call{.SessionID = "s-1", .ToolCallID = "c", .Tool = "read"};
  qevexecutor::ReadInput in{.Path = "notes.md"};
  for (auto _ : state) {
    auto out = ostrel::executor::detail::RunnerTestAccess::PlatformRead(*f.runner, base::Context::Background(), call, in);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
void BM_ReferenceRead(benchmark::State& state) {
  auto& f = readFixture();
  for (auto _ : state) {
    auto text = ostrel::files::WorkspaceRead(base::Context::Background(), f.ws, "notes.md", 0, 0);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SystemRead)->Name("system/read_tool_call")->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ReferenceRead)->Name("reference/read_tool_call")->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return bench::Main(argc, argv);
}
