// The module's own transaction API: what the typed operations of the store
// (settings, folders, grants, processes, ...) are written with. Not for use
// outside internal/store.
//
// A typed operation is one call of withWrite or withRead; the callback gets
// the open transaction and answers the operation's row count:
//
//   base::Error SetThing(DB& db, const base::Context& ctx, std::string_view id) {
//     return withWrite(ctx, &db, {.Op = "set_thing"}, [&](Tx& tx) -> base::Result<int64_t> {
//       return tx.Exec("UPDATE things SET x = 1 WHERE id = ?", id);
//     });
//   }
//
// Statements are prepared once per connection and cached by their text, so
// pass the SQL as a constant. Row reads go through Stmt:
//
//   auto st = TRY(tx.Query("SELECT kind, at FROM markers"));
//   while (TRY(st.Step())) { auto kind = st.Text(0); auto at = st.Time(1); }
//
// Statement errors inside a callback are raw (they carry SQLite's result
// code); the transaction maps whatever the callback returns with mapDB.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/obs/log.h"
#include "internal/store/db.h"
#include "internal/store/errors_internal.h"

namespace ostrel::store {

// ---- Errors ----------------------------------------------------------------

// A failure reported by SQLite. Its text is never shown: mapDB turns it into
// one of the module's values by Code.
struct SQLiteError : base::ErrorDetail {
  int Code = 0;  // extended result code
};
// An error carrying SQLite's result code rc.
base::Error sqliteError(int rc);

// The "no rows" answer of a single-row query (QueryRow); mapDB turns it into
// ErrNotFound.
inline const base::Error errNoRows = base::New("store: no rows");

// The mapping of every database failure to the module's values: the module's
// own errors pass unchanged, no rows is ErrNotFound, SQLite busy or locked is
// ErrBusy, a constraint violation ErrConflict, anything else "store: <kind>".
base::Error mapDB(const base::Error& err);
// A file-system failure as "store: <kind>" (the chain is kept for Is and
// ErrKind; the text is not).
base::Error osErr(const base::Error& err);

// errOwner unless uid is the process's effective user.
base::Error checkOwner(uid_t uid);

// ---- Values ----------------------------------------------------------------

// Points in time are stored as Unix microseconds.
inline int64_t micro(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
inline base::TimePoint fromMicro(int64_t us) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::microseconds(us)));
}
// The zero time: "no time given".
inline bool isZero(base::TimePoint t) { return t == base::TimePoint(); }

// SQL NULL as an argument.
struct Null {};
// Bytes bound as a BLOB (an empty span is an empty BLOB, not NULL).
struct Blob {
  std::span<const uint8_t> Bytes;
};
// A text that is stored as NULL when empty.
struct NullIfEmpty {
  std::string_view Text;
};

// ---- Statements ------------------------------------------------------------

class Conn;

// A prepared statement in use. Bind positions start at 1, columns at 0. It is
// reset (bindings cleared) when it goes out of scope and must not outlive the
// transaction that made it.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept
      : st_(std::exchange(o.st_, nullptr)), owned_(o.owned_), inUse_(std::exchange(o.inUse_, nullptr)),
        bindErr_(o.bindErr_) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& Bind(int i, Null) { return check(sqlite3_bind_null(st_, i)); }
  template <std::integral T>
  Stmt& Bind(int i, T v) {
    return check(sqlite3_bind_int64(st_, i, static_cast<int64_t>(v)));  // a flag binds 0 or 1
  }
  Stmt& Bind(int i, base::TimePoint t) { return Bind(i, micro(t)); }
  Stmt& Bind(int i, std::string_view s) {
    return check(sqlite3_bind_text64(st_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  Stmt& Bind(int i, const std::string& s) { return Bind(i, std::string_view(s)); }
  Stmt& Bind(int i, const char* s) { return Bind(i, std::string_view(s)); }
  Stmt& Bind(int i, NullIfEmpty s) { return s.Text.empty() ? Bind(i, Null{}) : Bind(i, s.Text); }
  Stmt& Bind(int i, Blob b);
  template <class T>
  Stmt& Bind(int i, const std::optional<T>& v) {
    return v ? Bind(i, *v) : Bind(i, Null{});
  }
  // Binds args to positions 1, 2, ...
  template <class... A>
  Stmt& BindAll(const A&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Runs to the next row: true when a row is ready, false when done.
  base::Result<bool> Step();
  // Runs to completion and answers the number of rows changed.
  base::Result<int64_t> Exec();

  int Columns() const { return sqlite3_column_count(st_); }
  bool IsNull(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
  int64_t Int(int c) const { return sqlite3_column_int64(st_, c); }
  bool Bool(int c) const { return Int(c) != 0; }
  // NULL reads as the empty text.
  std::string Text(int c) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string();
  }
  // NULL reads as the zero time.
  base::TimePoint Time(int c) const { return IsNull(c) ? base::TimePoint() : fromMicro(Int(c)); }
  // NULL reads as no bytes; IsNull tells the two apart.
  std::vector<uint8_t> Bytes(int c) const {
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, c));
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(st_, c)) : std::vector<uint8_t>();
  }

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* st, bool owned, bool* inUse) : st_(st), owned_(owned), inUse_(inUse) {}
  Stmt& check(int rc) {
    if (rc != SQLITE_OK && bindErr_ == SQLITE_OK) bindErr_ = rc;
    return *this;
  }

  sqlite3_stmt* st_;
  bool owned_;    // a second concurrent use of a cached text: finalized at the end
  bool* inUse_;   // the cache entry's in-use flag, cleared at the end
  int bindErr_ = SQLITE_OK;
};

// ---- Transactions ----------------------------------------------------------

// The open transaction handed to an operation's callback.
class Tx {
 public:
  Tx(Conn& conn, bool write, const base::Context& ctx, bool oneStatement = false)
      : conn_(conn), write_(write), oneStatement_(oneStatement), ctx_(ctx) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // False in a read transaction, where statements that write are refused.
  bool Writable() const { return write_; }
  const base::Context& context() const { return ctx_; }

  // The prepared (cached) statement for sql.
  base::Result<Stmt> Prepare(std::string_view sql);
  // Prepares sql and binds args; the caller steps through the rows.
  template <class... A>
  base::Result<Stmt> Query(std::string_view sql, const A&... args) {
    auto st = TRY(Prepare(sql));
    st.BindAll(args...);
    return st;
  }
  // Runs one statement to completion; answers the rows it changed.
  template <class... A>
  base::Result<int64_t> Exec(std::string_view sql, const A&... args) {
    auto st = TRY(Query(sql, args...));
    return st.Exec();
  }
  // The first column of the first row; errNoRows when there is none.
  template <class T, class... A>
  base::Result<T> QueryValue(std::string_view sql, const A&... args) {
    auto st = TRY(Query(sql, args...));
    if (!TRY(st.Step())) return errNoRows;
    if constexpr (std::is_same_v<T, std::string>) {
      return st.Text(0);
    } else if constexpr (std::is_same_v<T, bool>) {
      return st.Bool(0);
    } else if constexpr (std::is_same_v<T, base::TimePoint>) {
      return st.Time(0);
    } else {
      static_assert(std::is_integral_v<T>, "QueryValue reads texts, flags, times and integers");
      return static_cast<T>(st.Int(0));
    }
  }
  // The single-row reader: runs sql with args and hands the first row to
  // scan; errNoRows when there is none.
  template <class F, class... A>
  base::Error QueryRow(std::string_view sql, F&& scan, const A&... args) {
    auto st = TRY(Query(sql, args...));
    if (!TRY(st.Step())) return errNoRows;
    if constexpr (std::is_same_v<std::invoke_result_t<F, Stmt&>, void>) {
      scan(st);
      return {};
    } else {
      return scan(st);
    }
  }
  // The list reader: hands every row of sql to each; answers the row count.
  template <class F, class... A>
  base::Result<int64_t> QueryEach(std::string_view sql, F&& each, const A&... args) {
    auto st = TRY(Query(sql, args...));
    int64_t n = 0;
    while (TRY(st.Step())) {
      ++n;
      if constexpr (std::is_same_v<std::invoke_result_t<F, Stmt&>, void>) {
        each(st);
      } else {
        TRY(each(st));
      }
    }
    return n;
  }

 private:
  Conn& conn_;
  bool write_;
  // Run without BEGIN and COMMIT (withReadOne): a second statement would see
  // another snapshot, so it is refused.
  bool oneStatement_;
  int prepared_ = 0;
  const base::Context& ctx_;
};

// A non-owning reference to a callable, so that running a transaction costs
// no allocation.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  // A callable that answers a bare base::Error is refused: its success would
  // convert into a failed Result and silently roll the transaction back.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...> &&
             !std::is_same_v<std::remove_cvref_t<std::invoke_result_t<F&, A...>>, base::Error>)
  FnRef(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// An operation's work: answers its row count.
using TxFn = FnRef<base::Result<int64_t>(Tx&)>;

// ---- Operation log ---------------------------------------------------------

// What an operation hands to its log line; an empty field is left out. Only
// pass identifiers that passed their check (logRef, or an id matching its
// pattern): a malformed one must never reach the log.
struct LogFields {
  std::string_view Op;
  std::string_view Ref;
  std::string_view ProcessID;
  std::string_view SessionID;
  std::string_view Marker;
};

// Runs fn in a write transaction (BEGIN IMMEDIATE), then writes the log line.
// errReadOnly on an absent handle, one without a database or a read-only one.
base::Error withWrite(const base::Context& ctx, DB* db, const LogFields& fields, TxFn fn);
// Runs fn in a read transaction, then writes the log line. ErrNotFound on an
// absent handle or one without a database (callers that answer such a handle
// without the database check hasDB first and use logRead).
base::Error withRead(const base::Context& ctx, DB* db, const LogFields& fields, TxFn fn);
// withRead for a callback that runs exactly one statement: SQLite's own
// transaction around that statement reads one snapshot as BEGIN and COMMIT
// would, without running them. A second statement fails with
// errOneStatement.
base::Error withReadOne(const base::Context& ctx, DB* db, const LogFields& fields, TxFn fn);
inline const base::Error errOneStatement = base::New("store: a second statement in a one-statement read");
// The log line of a read answered without the database.
void logRead(const base::Context& ctx, const DB* db, int64_t rows, const base::Error& err, const LogFields& fields);
// Writes one operation log line to log; started is when the operation began
// on clock.
void logOp(const base::Context& ctx, const obs::Logger& log, int64_t rows, const base::Error& err,
           base::Clock& clock, base::TimePoint started, const LogFields& fields);
// The handle's logger (a discarding one for an absent handle).
const obs::Logger& loggerOf(const DB* db);

// The raw transactions behind withWrite and withRead (no log line).
base::Result<int64_t> mutate(const base::Context& ctx, DB* db, TxFn fn);
base::Result<int64_t> readTx(const base::Context& ctx, DB* db, TxFn fn);

// True when db is present and has an open database.
bool hasDB(const DB* db);
// True when db is present, has a database and may write.
bool canWrite(const DB* db);
// The handle's clock (the real clock for an absent handle).
base::Clock& clockOf(const DB* db);

// ---- Identifiers -----------------------------------------------------------

// Agent session id: an ASCII letter or digit, then 0 to 127 letters, digits,
// "_", "." or "-".
bool validSessionID(std::string_view s);
// A session id as a log line carries it: empty unless well formed.
inline std::string_view logSession(std::string_view id) { return validSessionID(id) ? id : std::string_view(); }
// Folder reference: "lfd_" + 26 of "a"-"z", "2"-"7".
bool validFolderRef(std::string_view s);
// Account profile id: 64 of "0"-"9", "a"-"f".
bool validProfileID(std::string_view s);
// Desktop operation id: 1 to 128 ASCII letters, digits, "_" or "-".
bool validOperationID(std::string_view s);
// Baseline digest: 64 lower-case hex digits (also the output path key).
bool validHexDigest(std::string_view s);
// Content digest: "sha256:" + 64 lower-case hex digits.
bool validDigestRef(std::string_view s);
// The ref unchanged when well formed, else empty: log lines carry refs only
// through this.
inline std::string_view logRef(std::string_view ref) { return validFolderRef(ref) ? ref : std::string_view(); }

}  // namespace ostrel::store
