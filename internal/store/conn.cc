#include "internal/store/conn.h"

#include <fmt/format.h>

#include <array>

namespace ostrel::store {

base::Error sqliteError(int rc) {
  auto d = std::make_shared<SQLiteError>();
  d->Code = rc;
  // The text stays inside the chain: mapDB replaces it before anyone sees it.
  return base::WithDetail(std::move(d), fmt::format("sqlite: {}", sqlite3_errstr(rc)));
}

std::string fileDSN(std::string_view path, std::string_view query) {
  std::string out = "file:";
  out.reserve(path.size() + query.size() + 10);
  // "file://x/..." would make x the URI's authority: an empty authority
  // first keeps a path that begins with "//" a path.
  if (path.starts_with("//")) out += "//";
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      case ' ': out += "%20"; break;
      default: out += c;
    }
  }
  out += '?';
  out += query;
  return out;
}

// ---- Stmt ------------------------------------------------------------------

Stmt::~Stmt() {
  if (!st_) return;
  if (owned_) {
    sqlite3_finalize(st_);
    return;
  }
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  if (inUse_) *inUse_ = false;
}

// Out of line: inlined into a caller's std::optional<Blob>, g++ 12 warns
// about a member it cannot see initialised.
Stmt& Stmt::Bind(int i, Blob b) {
  // A null data pointer would bind NULL; an empty BLOB needs a real one.
  static const uint8_t empty = 0;
  return check(
      sqlite3_bind_blob64(st_, i, b.Bytes.empty() ? &empty : b.Bytes.data(), b.Bytes.size(), SQLITE_TRANSIENT));
}

base::Result<bool> Stmt::Step() {
  if (bindErr_ != SQLITE_OK) return sqliteError(bindErr_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqliteError(rc);
}

base::Result<int64_t> Stmt::Exec() {
  while (TRY(Step())) {
  }
  return sqlite3_changes64(sqlite3_db_handle(st_));
}

base::Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (oneStatement_ && prepared_++ > 0) return errOneStatement;
  return conn_.Prepare(sql, write_);
}

// ---- Conn ------------------------------------------------------------------

Conn::~Conn() { (void)Close(); }

base::Result<std::unique_ptr<Conn>> Conn::open(const std::string& path, std::string_view query, int flags) {
  sqlite3* db = nullptr;
  // NOFOLLOW: the file is never reached through a symbolic link, even one
  // placed between the caller's check and this open.
  int rc = sqlite3_open_v2(fileDSN(path, query).c_str(), &db,
                           flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return sqliteError(rc);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

base::Result<std::unique_ptr<Conn>> Conn::OpenWriting(const std::string& path) {
  auto c = TRY(open(path, writeQuery, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  static constexpr std::array<std::string_view, 4> pragmas = {
      "PRAGMA busy_timeout=5000",
      "PRAGMA journal_mode=WAL",
      "PRAGMA synchronous=FULL",
      "PRAGMA foreign_keys=ON",
  };
  for (auto p : pragmas) TRY(c->ExecOnce(p));
  return c;
}

base::Result<std::unique_ptr<Conn>> Conn::OpenReading(const std::string& path) {
  auto c = TRY(open(path, readQuery, SQLITE_OPEN_READONLY));
  TRY(c->ExecOnce("PRAGMA query_only=ON"));
  return c;
}

base::Result<Stmt> Conn::Prepare(std::string_view sql, bool write) {
  if (!db_) return sqliteError(SQLITE_MISUSE);
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.inUse) {
    if (!write && !sqlite3_stmt_readonly(it->second.st)) return errReadOnly;
    it->second.inUse = true;
    return Stmt(it->second.st, false, &it->second.inUse);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return sqliteError(rc);
  }
  if (!st) return sqliteError(SQLITE_MISUSE);  // only white space or a comment
  if (!write && !sqlite3_stmt_readonly(st)) {
    sqlite3_finalize(st);
    return errReadOnly;
  }
  if (it != cache_.end()) return Stmt(st, true, nullptr);  // the cached one is busy: use a private copy
  auto [pos, _] = cache_.emplace(std::string(sql), Entry{st, true});
  return Stmt(st, false, &pos->second.inUse);
}

base::Error Conn::ExecOnce(std::string_view sql) {
  if (!db_) return sqliteError(SQLITE_MISUSE);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return sqliteError(rc);
  }
  if (!st) return {};
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? base::Error() : sqliteError(rc);
}

base::Result<int64_t> Conn::QueryInt(std::string_view sql) {
  auto st = TRY(Prepare(sql, true));
  if (!TRY(st.Step())) return errNoRows;
  return st.Int(0);
}

base::Result<std::string> Conn::QueryText(std::string_view sql) {
  auto st = TRY(Prepare(sql, true));
  if (!TRY(st.Step())) return errNoRows;
  return st.Text(0);
}

base::Result<Stmt> Conn::remembered(Entry*& slot, std::string_view sql) {
  if (slot && !slot->inUse) {
    slot->inUse = true;
    return Stmt(slot->st, false, &slot->inUse);
  }
  auto st = TRY(Prepare(sql, true));
  if (!slot) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) slot = &it->second;
  }
  return st;
}

base::Error Conn::Begin(bool write) {
  auto st = TRY(write ? remembered(beginWrite_, "BEGIN IMMEDIATE") : remembered(beginRead_, "BEGIN"));
  TRY(st.Exec());
  return {};
}

base::Error Conn::Commit() {
  auto st = TRY(remembered(commit_, "COMMIT"));
  TRY(st.Exec());
  return {};
}

void Conn::Rollback() {
  // Nothing to roll back when SQLite already ended the transaction itself.
  if (!db_ || sqlite3_get_autocommit(db_)) return;
  auto st = Prepare("ROLLBACK", true);
  if (st) (void)st->Exec();
}

base::Error Conn::Close() {
  if (!db_) return {};
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.st);
  cache_.clear();
  beginRead_ = beginWrite_ = commit_ = nullptr;
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  return rc == SQLITE_OK ? base::Error() : sqliteError(rc);
}

}  // namespace ostrel::store
