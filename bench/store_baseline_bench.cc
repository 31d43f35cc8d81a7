// Saving a session baseline of 2,000 files (1 KiB of text each) in one
// transaction through the store (system), against the same rows inserted
// with plain SQLite under the same pragmas (reference).
//
// The store holds its handle's lock for the whole save, so every other
// operation on the handle waits behind it: system/lock_hold reports how long
// a cheap read issued from another thread waited at most during a save
// (max_wait_ms) beside the save's own time (save_ms on average, save_max_ms
// at most).
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/compare.h"
#include "internal/obs/log.h"
#include "internal/store/baselines.h"
#include "internal/store/db.h"
#include "internal/store/processes.h"
#include "testsupport/temp_dir.h"

namespace {

namespace store = ostrel::store;
using Clock = std::chrono::steady_clock;

constexpr int Files = 2000;
constexpr size_t ContentSize = 1024;

const std::vector<store::BaselineFile>& Baseline() {
  static const std::vector<store::BaselineFile> files = [] {
    std::vector<store::BaselineFile> out;
    uint32_t s = 2463534242u;
    for (int i = 0; i < Files; ++i) {
      std::string content;
      content.reserve(ContentSize);
      while (content.size() < ContentSize) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        content += static_cast<char>('a' + s % 26);
        if (s % 11 == 0) content += (s % 3 == 0) ? '\n' : ' ';
      }
      content.resize(ContentSize);
      char digest[65];
      std::snprintf(digest, sizeof digest, "%064x", i);
      out.push_back({.Rel = "src/pkg" + std::to_string(i / 50) + "/file" + std::to_string(i) + ".go",
                     .Size = static_cast<int64_t>(ContentSize),
                     .Digest = digest,
                     .Content = std::move(content)});
    }
    return out;
  }();
  return files;
}

constexpr std::string_view folderRef = "lfd_abcdefghijklmnopqrstuvwxyz";

std::unique_ptr<store::DB> OpenStore(const testsupport::TempDir& dir) {
  auto db = store::DB::Open(base::Context(), {.DataDir = dir.Join("data")});
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    std::abort();
  }
  return std::move(*db);
}

void SystemSaveBaseline(benchmark::State& state) {
  testsupport::TempDir dir;
  auto db = OpenStore(dir);
  const auto& files = Baseline();
  int n = 0;
  for (auto _ : state) {
    if (auto err =
            store::SaveBaseline(*db, base::Context(), "session-" + std::to_string(n++), folderRef, false, files)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * Files);
}

// ---- Reference: the same rows through plain SQLite ----

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

void ReferenceSaveBaseline(benchmark::State& state) {
  testsupport::TempDir dir;
  sqlite3* db = nullptr;
  check(sqlite3_open(dir.Join("ref.db").c_str(), &db), db, "open");
  exec(db, "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON");
  exec(db,
       "CREATE TABLE session_baselines (agent_session_id TEXT PRIMARY KEY, folder_ref TEXT NOT NULL, "
       "file_count INTEGER NOT NULL, truncated INTEGER NOT NULL CHECK (truncated IN (0, 1)), at INTEGER NOT NULL);"
       "CREATE TABLE session_baseline_files (agent_session_id TEXT NOT NULL, rel TEXT NOT NULL, "
       "size INTEGER NOT NULL, is_binary INTEGER NOT NULL CHECK (is_binary IN (0, 1)), "
       "is_truncated INTEGER NOT NULL CHECK (is_truncated IN (0, 1)), digest TEXT NOT NULL, content BLOB, "
       "PRIMARY KEY (agent_session_id, rel))");
  sqlite3_stmt *exists = nullptr, *file = nullptr, *meta = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT 1 FROM session_baselines WHERE agent_session_id = ?", -1, &exists, nullptr),
        db, "prepare");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO session_baseline_files (agent_session_id, rel, size, is_binary, "
                           "is_truncated, digest, content) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           -1, &file, nullptr),
        db, "prepare");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO session_baselines (agent_session_id, folder_ref, file_count, truncated, at) "
                           "VALUES (?, ?, ?, ?, ?)",
                           -1, &meta, nullptr),
        db, "prepare");
  const auto& files = Baseline();
  int n = 0;
  for (auto _ : state) {
    std::string session = "session-" + std::to_string(n++);
    exec(db, "BEGIN IMMEDIATE");
    sqlite3_bind_text(exists, 1, session.data(), static_cast<int>(session.size()), SQLITE_STATIC);
    check(sqlite3_step(exists), db, "exists");
    sqlite3_reset(exists);
    for (const auto& f : files) {
      sqlite3_bind_text(file, 1, session.data(), static_cast<int>(session.size()), SQLITE_STATIC);
      sqlite3_bind_text(file, 2, f.Rel.data(), static_cast<int>(f.Rel.size()), SQLITE_STATIC);
      sqlite3_bind_int64(file, 3, f.Size);
      sqlite3_bind_int64(file, 4, 0);
      sqlite3_bind_int64(file, 5, 0);
      sqlite3_bind_text(file, 6, f.Digest.data(), static_cast<int>(f.Digest.size()), SQLITE_STATIC);
      sqlite3_bind_blob(file, 7, f.Content.data(), static_cast<int>(f.Content.size()), SQLITE_STATIC);
      check(sqlite3_step(file), db, "insert file");
      sqlite3_reset(file);
    }
    sqlite3_bind_text(meta, 1, session.data(), static_cast<int>(session.size()), SQLITE_STATIC);
    sqlite3_bind_text(meta, 2, folderRef.data(), static_cast<int>(folderRef.size()), SQLITE_STATIC);
    sqlite3_bind_int64(meta, 3, Files);
    sqlite3_bind_int64(meta, 4, 0);
    sqlite3_bind_int64(meta, 5, n);
    check(sqlite3_step(meta), db, "insert baseline");
    sqlite3_reset(meta);
    exec(db, "COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * Files);
  sqlite3_finalize(exists);
  sqlite3_finalize(file);
  sqlite3_finalize(meta);
  sqlite3_close(db);
}

// ---- How long other operations wait behind a save ----

void SystemLockHold(benchmark::State& state) {
  testsupport::TempDir dir;
  auto db = OpenStore(dir);
  const auto& files = Baseline();
  double maxWaitMs = 0, saveMs = 0, saveMaxMs = 0;
  int n = 0;
  for (auto _ : state) {
    std::atomic<bool> saving{true};
    std::atomic<int64_t> worstNs{0};
    // Another task keeps asking a cheap question of the same handle.
    std::thread reader([&] {
      while (saving.load()) {
        auto t0 = Clock::now();
        (void)store::RunningCount(*db, base::Context(), "other-session");
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        int64_t prev = worstNs.load();
        while (ns > prev && !worstNs.compare_exchange_weak(prev, ns)) {
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the reader is running
    auto t0 = Clock::now();
    auto err = store::SaveBaseline(*db, base::Context(), "session-" + std::to_string(n++), folderRef, false, files);
    auto took = Clock::now() - t0;
    saving = false;
    reader.join();
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    double ms = std::chrono::duration<double, std::milli>(took).count();
    saveMs += ms;
    saveMaxMs = std::max(saveMaxMs, ms);
    maxWaitMs = std::max(maxWaitMs, worstNs.load() / 1e6);
  }
  state.counters["save_ms"] = saveMs / static_cast<double>(state.iterations());
  state.counters["save_max_ms"] = saveMaxMs;
  state.counters["max_wait_ms"] = maxWaitMs;
}

BENCHMARK(SystemSaveBaseline)->Name("system/save_baseline_2000")->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(ReferenceSaveBaseline)
    ->Name("reference/save_baseline_2000")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();
BENCHMARK(SystemLockHold)->Name("system/lock_hold")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
