// The command-line program's offline and table paths against plain
// references, in one run:
//   offline_computer_use: `ostrel computer-use` with no service (the state
//     database read-only, the text printed, exit 6) against a tiny program
//     that reads the same two settings rows with raw SQLite; both processes.
//   folder_table_500: the `folder list` table of 500 folders (every cell
//     cleaned, aligned by the tab-stop writer) against fmt writing the same
//     cells with two spaces between them; in-process.
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "bench/compare.h"
#include "cmd/ostrel/folder.h"
#include "internal/store/db.h"
#include "internal/store/settings.h"
#include "testsupport/temp_dir.h"

namespace {

// One data folder for the whole run, computer use on and "each" stored.
struct State {
  testsupport::TempDir dir;
  std::string data = dir.Join("data");
  State() {
    auto ctx = base::Context::Background();
    auto db = ostrel::store::DB::Open(ctx, {.DataDir = data});
    if (!db) std::abort();
    if (ostrel::store::SetComputerUseEnabled(**db, ctx, true) ||
        ostrel::store::SetComputerUseApproval(**db, ctx, "each") || (*db)->Close())
      std::abort();
  }
};
State& state() {
  static State* s = new State();
  return *s;
}

void runProcess(benchmark::State& st, std::vector<std::string> args, int wantStatus) {
  const std::vector<std::string> env = {"HOME=" + state().dir.path(), "OSTREL_DATA_DIR=" + state().data};
  for (auto _ : st) {
    auto p = base::Process::Spawn({.Path = args[0], .Args = args, .Env = env});
    if (!p) {
      st.SkipWithError(p.error().message().c_str());
      return;
    }
    auto s = (*p)->Wait(base::Context::Background());
    if (!s || s->Code != wantStatus) {
      st.SkipWithError("unexpected exit status");
      return;
    }
  }
}

void BM_SystemOfflineComputerUse(benchmark::State& st) { runProcess(st, {OSTREL_BIN, "computer-use"}, 6); }
void BM_ReferenceOfflineComputerUse(benchmark::State& st) {
  runProcess(st, {OSTREL_SETTINGS_REFERENCE, state().data + "/state.db"}, 0);
}

std::vector<ostrel::cmd::FolderView> folders500() {
  std::vector<ostrel::cmd::FolderView> out;
  for (int i = 0; i < 500; ++i) {
    out.push_back({.Ref = i % 7 ? fmt::format("lfd_{:026}", i) : "",
                   .Scope = i % 3 ? "project" : "employee_default",
                   .ProjectID = fmt::format("prj_{}", i),
                   .EmployeeID = fmt::format("emp_{}", i),
                   .Name = fmt::format("folder-{}-\xC3\xA9t\xC3\xA9", i),
                   .Path = fmt::format("/home/bo/src/group-{}/folder-{}-\xC3\xA9t\xC3\xA9", i % 13, i),
                   .Mode = "rw",
                   .Trust = i % 5 ? "trusted" : "restricted",
                   .State = "active",
                   .CreatedAt = "2025-01-02T03:04:05Z"});
  }
  return out;
}

void BM_SystemFolderTable500(benchmark::State& st) {
  const auto folders = folders500();
  for (auto _ : st) benchmark::DoNotOptimize(ostrel::cmd::folderTable(folders));
}

void BM_ReferenceFolderTable500(benchmark::State& st) {
  const auto folders = folders500();
  for (auto _ : st) {
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "REF  NAME  FOR  ACCESS  TRUST  STATE  PATH\n");
    for (const auto& f : folders)
      fmt::format_to(std::back_inserter(out), "{}  {}  {}  {}  {}  {}  {}\n", f.Ref, f.Name, ostrel::cmd::purpose(f),
                     f.Mode, f.Trust, f.State, f.Path);
    benchmark::DoNotOptimize(fmt::to_string(out));
  }
}

BENCHMARK(BM_SystemOfflineComputerUse)->Name("system/offline_computer_use")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceOfflineComputerUse)
    ->Name("reference/offline_computer_use")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SystemFolderTable500)->Name("system/folder_table_500")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceFolderTable500)->Name("reference/folder_table_500")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
