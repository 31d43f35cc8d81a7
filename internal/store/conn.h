// One SQLite connection with its statement cache. Module-internal: the handle
// (db.cc) owns one and serialises every use of it behind its mutex.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "internal/store/errors_internal.h"
#include "internal/store/tx.h"

namespace ostrel::store {

// The data directory's mode and the mode of the database files and the lock.
inline constexpr mode_t dirMode = 0700;
inline constexpr mode_t fileMode = 0600;
inline constexpr int busyTimeoutMS = 5000;
// What "PRAGMA synchronous" reports for FULL.
inline constexpr int syncFull = 2;

// The URI query of a writing and of a read-only connection. The pragmas of a
// writing connection are applied as statements right after it opens (see
// Conn::OpenWriting); a read-only one only sets query_only.
inline constexpr std::string_view writeQuery = "mode=rwc";
inline constexpr std::string_view readQuery = "mode=ro";

// "file:" + path with "%", "?", "#" and space escaped + "?" + query.
std::string fileDSN(std::string_view path, std::string_view query);

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens path read-write (created when missing) and applies, in this order,
  // busy_timeout 5000, journal_mode WAL, synchronous FULL, foreign_keys ON.
  // Errors are raw (mapDB them).
  static base::Result<std::unique_ptr<Conn>> OpenWriting(const std::string& path);
  // Opens path read-only in query-only mode, without a busy timeout.
  static base::Result<std::unique_ptr<Conn>> OpenReading(const std::string& path);

  // The cached statement for sql. With write false, a statement that would
  // write is refused with errReadOnly.
  base::Result<Stmt> Prepare(std::string_view sql, bool write);
  // Runs a one-off statement (not cached) to completion.
  base::Error ExecOnce(std::string_view sql);
  // A one-value query (cached), e.g. a pragma; errNoRows when no row.
  base::Result<int64_t> QueryInt(std::string_view sql);
  base::Result<std::string> QueryText(std::string_view sql);

  // Transaction control through cached statements.
  base::Error Begin(bool write);
  base::Error Commit();
  void Rollback();

  // Finalizes every statement and closes the connection.
  base::Error Close();

  sqlite3* raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  static base::Result<std::unique_ptr<Conn>> open(const std::string& path, std::string_view query, int flags);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Entry {
    sqlite3_stmt* st = nullptr;
    bool inUse = false;
  };

  // The statement for sql from the cache entry remembered in slot (found
  // once, then used without a look-up); Prepare when it is busy.
  base::Result<Stmt> remembered(Entry*& slot, std::string_view sql);

  sqlite3* db_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> cache_;
  // Every transaction runs these: their entries in cache_ (whose elements
  // stay where they are), or null until first used and after Close.
  Entry* beginRead_ = nullptr;
  Entry* beginWrite_ = nullptr;
  Entry* commit_ = nullptr;
};

}  // namespace ostrel::store
