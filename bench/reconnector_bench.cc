// One reconnector check on its longest path: 50 active folders, a model
// lookup, a pending reason that is due, and a live process that holds the
// reconnect back, against the raw reads that check makes: one SQLite
// folder list, one live-process query and the same realpath calls (every
// applied root and every wanted root resolved once).
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "internal/executor/brain_start.h"
#include "internal/service/reconnect.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/processes.h"

namespace {

using namespace ostrel;

constexpr int Folders = 50;

struct World {
  std::string root;
  std::shared_ptr<store::DB> db;
  std::vector<std::string> applied;
  std::unique_ptr<service::Reconnector> rc;

  World() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::mkdir((root + "/data").c_str(), 0700);
    ::mkdir((root + "/work").c_str(), 0700);
    auto ctx = base::Context::Background();
    db = std::shared_ptr<store::DB>(store::DB::Open(ctx, {.DataDir = root + "/data"}).value());
    applied.push_back(root + "/work");
    for (int i = 0; i < Folders; i++) {
      std::string path = root + "/folder-" + std::to_string(i);
      ::mkdir(path.c_str(), 0700);
      char idem[33];
      std::snprintf(idem, sizeof idem, "%032x", i);
      if (store::PutFolder(*db, ctx,
                           {.IdemKey = idem, .ProjectID = "prj_" + std::to_string(i), .Name = "F", .Path = path,
                            .Scope = "project", .Mode = "rw", .Trust = "restricted", .State = "active",
                            .OwnerUserID = "usr_1"}))
        std::abort();
      applied.push_back(path);
    }
    // A running command keeps the due reconnect waiting, so every check
    // takes the whole path and cancels nothing.
    if (store::InsertProcess(*db, ctx, {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "m"}) ||
        store::SetProcessStarted(*db, ctx, "p1", ::getpid(), ::getpgrp(), base::RealClock().Now()))
      std::abort();
    service::ScreenInputs screen{.checkScreenPermissions = [] { return true; }, .hasSession = [] { return false; }};
    rc = std::make_unique<service::Reconnector>(service::ReconnectorOptions{
        .Config = {.enabled = true, .runtimeDir = root + "/runtime"},
        .Debounce = base::Duration::zero(),
        .modelSource = [](const base::Context&) -> base::Result<brain::Model> { return model(); },
        .wantedRoots = [this] { return executor::brainRoots(root + "/work", activePaths(*db)); },
        .Store = db,
        .Screen = screen});
    rc->setApplied({.State = "ready",
                    .BaseURL = model().BaseURL,
                    .Model = model().Model,
                    .Models = model().Models,
                    .Roots = applied,
                    .Registered = true});
  }
  ~World() {
    rc.reset();
    (void)db->Close();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  static brain::Model model() {
    return {.BaseURL = "https://models.example/v1",
            .Model = "m1",
            .Models = {{.ID = "m1", .Name = "One"}, {.ID = "m2", .Name = "Two"}},
            .Key = "k"};
  }
  // What the graph's folder list gives the wanted roots.
  static std::vector<std::string> activePaths(store::DB& db) {
    std::vector<std::string> out;
    auto rows = store::ListFolders(db, base::Context::Background());
    if (!rows) return out;
    for (const auto& f : *rows)
      if (f.State == store::FolderActive && !f.Path.empty() && f.Scope != store::ScopeTask) out.push_back(f.Path);
    return out;
  }
};

World& world() {
  static World w;
  return w;
}

void SystemCheck(benchmark::State& state) {
  auto& w = world();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    if (w.rc->check(ctx)) state.SkipWithError("reconnected");
  }
}

void ReferenceReads(benchmark::State& state) {
  auto& w = world();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((w.root + "/data/state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_stmt* folders = nullptr;
  sqlite3_stmt* live = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT idem_key, ref, scope, project_id, employee_id, task_id, name, path, bookmark, mode, "
                     "trust, state, owner_user_id, created_at, delete_pending, space_id FROM local_folders WHERE "
                     "state <> 'removed' ORDER BY created_at, idem_key",
                     -1, &folders, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT process_id, agent_session_id, session_mark, pid, pgid, started_at, state, created_at "
                     "FROM processes WHERE state IN ('starting', 'running') ORDER BY created_at, process_id",
                     -1, &live, nullptr);
  for (auto _ : state) {
    std::vector<std::string> paths;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    while (sqlite3_step(folders) == SQLITE_ROW)
      paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(folders, 7)));
    sqlite3_reset(folders);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    int rows = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    while (sqlite3_step(live) == SQLITE_ROW) rows++;
    sqlite3_reset(live);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    char buf[PATH_MAX];
    for (const auto& p : w.applied) benchmark::DoNotOptimize(::realpath(p.c_str(), buf));
    for (const auto& p : paths) benchmark::DoNotOptimize(::realpath(p.c_str(), buf));
    benchmark::DoNotOptimize(::realpath((w.root + "/work").c_str(), buf));
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(folders);
  sqlite3_finalize(live);
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(SystemCheck)->Name("system/check_50_folders")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReferenceReads)->Name("reference/check_50_folders")->Unit(benchmark::kMicrosecond);

int main(int c, char** v) { return bench::Main(c, v); }
