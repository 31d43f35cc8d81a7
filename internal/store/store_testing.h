// Shared helpers of the store's tests: a temporary data directory, a captured
// operation log, and raw SQLite access for checking what is on disk.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/obs/log.h"
#include "internal/obs/log_capture.h"
#include "internal/store/db.h"
#include "internal/store/errors_internal.h"
#include "testsupport/temp_dir.h"

namespace ostrel::store::testing {

// A well-formed folder reference made of one repeated letter.
inline std::string Ref(char c) { return "lfd_" + std::string(26, c); }

// The log capture shared by every module's tests.
using LogCapture = obs::testing::LogCapture;

// A test with its own data directory and the store's log captured.
class StoreTest : public ::testing::Test {
 protected:

  std::string DataDir() const { return tmp.Join("data"); }
  std::string DBPath() const { return tmp.Join("data/state.db"); }

  std::unique_ptr<DB> MustOpen(base::Clock* clock = nullptr) {
    auto db = DB::Open(ctx, {.DataDir = DataDir(), .Clock = clock, .Log = &logger});
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? std::move(*db) : nullptr;
  }

  testsupport::TempDir tmp;
  base::Context ctx;
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  // The store's operation lines, redacted and encoded as the program writes them.
  obs::Logger logger = obs::New(log, obs::Level::Info);
};

// A raw SQLite connection for arranging and inspecting files.
class RawDB {
 public:
  explicit RawDB(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, flags, nullptr), SQLITE_OK);
  }
  ~RawDB() { sqlite3_close_v2(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // Runs sql; EXPECTs success unless allowFail.
  int Exec(const std::string& sql, bool allowFail = false) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (!allowFail) {
      EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
    }
    sqlite3_free(msg);
    return rc;
  }
  // Every row of sql, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    if (!st) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.push_back(t ? t : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string One(const std::string& sql) {
    auto r = Rows(sql);
    return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
  }
  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline mode_t PermOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace ostrel::store::testing
