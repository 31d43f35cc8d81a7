// The state database handle against raw SQLite prepared statements on the
// same kind of file (WAL, synchronous FULL, foreign keys, busy timeout):
//   set_marker  a typed write (one upsert in a write transaction)
//   point_read  a typed point read (one settings row in a read transaction)
// The plain cases drop the operation log line; the "_logged" cases write it
// as JSON through the redacting logger into the daily log file writer, as
// the service does.
// Files live on /dev/shm when it exists, so that the figures show the
// handle's own cost rather than the disk's flush time.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/compare.h"
#include "internal/obs/daily.h"
#include "internal/obs/log.h"
#include "internal/store/db.h"
#include "internal/store/settings.h"

namespace {

using namespace ostrel;

std::string MakeDir() {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/ostrel-store-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The log file as the service opens it: lines written by the file's task.
obs::DailyOptions LogOptions() { return {.BufferBytes = obs::DefaultBufferBytes}; }

struct Env {
  std::string dir = MakeDir();
  std::unique_ptr<store::DB> db;
  std::unique_ptr<store::DB> loggedDB;  // the same, writing its log lines to a daily log file
  std::shared_ptr<obs::DailyFile> logFile;
  sqlite3* raw = nullptr;
  sqlite3_stmt* upsertMarker = nullptr;
  sqlite3_stmt* selectSetting = nullptr;
  obs::Logger logger;

  Env() {
    std::filesystem::create_directory(dir + "/log");
    auto daily = obs::OpenDaily(dir + "/log", LogOptions());
    if (!daily) std::abort();
    logFile = *daily;
    logger = obs::New(logFile, obs::Level::Info);
    auto opened = store::DB::Open(base::Context(), {.DataDir = dir + "/handle"});
    if (!opened) std::abort();
    db = std::move(*opened);
    if (store::SetComputerUseApproval(*db, base::Context(), "each")) std::abort();
    opened = store::DB::Open(base::Context(), {.DataDir = dir + "/logged", .Log = &logger});
    if (!opened) std::abort();
    loggedDB = std::move(*opened);
    if (store::SetComputerUseApproval(*loggedDB, base::Context(), "each")) std::abort();

    // The reference: its own file with the same pragmas and rows.
    std::filesystem::create_directory(dir + "/raw");
    if (sqlite3_open_v2((dir + "/raw/state.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr))
      std::abort();
    const char* setup =
        "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
        "CREATE TABLE markers (kind TEXT PRIMARY KEY CHECK (kind IN ('replaced', 'revoked', 'disabled')),"
        " reason TEXT NOT NULL, at INTEGER NOT NULL);"
        "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO settings VALUES ('computer_use_approval', 'each');";
    if (sqlite3_exec(raw, setup, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_prepare_v2(raw,
                       "INSERT INTO markers (kind, reason, at) VALUES (?, ?, ?) "
                       "ON CONFLICT(kind) DO UPDATE SET reason = excluded.reason, at = excluded.at",
                       -1, &upsertMarker, nullptr);
    sqlite3_prepare_v2(raw, "SELECT value FROM settings WHERE key = ?", -1, &selectSetting, nullptr);
  }
  ~Env() {
    sqlite3_finalize(upsertMarker);
    sqlite3_finalize(selectSetting);
    sqlite3_close_v2(raw);
    (void)db->Close();
    (void)loggedDB->Close();
    (void)logFile->Close();
    std::filesystem::remove_all(dir);
  }
};

Env& env() {
  static Env e;
  return e;
}

base::TimePoint at(int64_t i) { return base::TimePoint(std::chrono::seconds(1'700'000'000 + i)); }

void systemSetMarker(benchmark::State& state, bool logged) {
  auto& e = env();
  store::DB* db = logged ? e.loggedDB.get() : e.db.get();
  base::Context ctx;
  int64_t i = 0;
  for (auto _ : state) {
    if (store::SetMarker(*db, ctx, "disabled", "user", at(++i))) state.SkipWithError("SetMarker failed");
  }
}

void referenceSetMarker(benchmark::State& state) {
  auto& e = env();
  int64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_text(e.upsertMarker, 1, "disabled", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(e.upsertMarker, 2, "user", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(e.upsertMarker, 3, (1'700'000'000 + ++i) * 1'000'000);
    if (sqlite3_step(e.upsertMarker) != SQLITE_DONE) state.SkipWithError("step failed");
    sqlite3_reset(e.upsertMarker);
  }
}

void systemPointRead(benchmark::State& state, bool logged) {
  auto& e = env();
  store::DB* db = logged ? e.loggedDB.get() : e.db.get();
  base::Context ctx;
  for (auto _ : state) {
    auto mode = store::ComputerUseApproval(*db, ctx);
    if (!mode || *mode != "each") state.SkipWithError("read failed");
    benchmark::DoNotOptimize(mode);
  }
}

void referencePointRead(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    sqlite3_bind_text(e.selectSetting, 1, "computer_use_approval", -1, SQLITE_TRANSIENT);
    if (sqlite3_step(e.selectSetting) != SQLITE_ROW) state.SkipWithError("step failed");
    std::string mode(reinterpret_cast<const char*>(sqlite3_column_text(e.selectSetting, 0)));
    benchmark::DoNotOptimize(mode);
    sqlite3_reset(e.selectSetting);
  }
}

BENCHMARK_CAPTURE(systemSetMarker, plain, false)->Name("system/set_marker");
BENCHMARK(referenceSetMarker)->Name("reference/set_marker");
BENCHMARK_CAPTURE(systemSetMarker, logged, true)->Name("system/set_marker_logged");
BENCHMARK(referenceSetMarker)->Name("reference/set_marker_logged");
BENCHMARK_CAPTURE(systemPointRead, plain, false)->Name("system/point_read");
BENCHMARK(referencePointRead)->Name("reference/point_read");
BENCHMARK_CAPTURE(systemPointRead, logged, true)->Name("system/point_read_logged");
BENCHMARK(referencePointRead)->Name("reference/point_read_logged");

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
