#include "internal/store/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/text.h"
#include "internal/obs/log.h"
#include "internal/obs/redact.h"
#include "internal/store/conn.h"
#include "internal/store/schema.h"
#include "internal/store/tx.h"

namespace ostrel::store {

struct DB::Impl {
  // Serialises every transaction and Close: the one connection runs one
  // transaction at a time, so its reads and writes happen under this lock.
  base::Mutex mu;
  // The one connection. Null on a read-only handle without a database, and
  // after Close.
  std::unique_ptr<Conn> sql GUARDED_BY(mu);
  bool hasPool = false;  // a database was opened (stays true after Close)
  bool ro = false;
  bool closed GUARDED_BY(mu) = false;

  // Before the handle is shared: the lock is for the analysis.
  void setConn(std::unique_ptr<Conn> c) EXCLUDES(mu) {
    std::lock_guard lk(mu);
    sql = std::move(c);
  }
  base::Clock* clock = nullptr;
  obs::Logger log;  // the operation log lines; empty discards
};

struct DBAccess {
  static DB::Impl* impl(const DB* db) { return db ? db->impl_.get() : nullptr; }
  static std::unique_ptr<DB> make(std::unique_ptr<DB::Impl> impl) { return std::unique_ptr<DB>(new DB(std::move(impl))); }
};

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() { (void)Close(); }

bool DB::ReadOnly() const { return impl_->ro; }
bool DB::HasDatabase() const { return impl_->hasPool; }

// ---- Errors ----------------------------------------------------------------

namespace {

std::string kindText(const base::Error& err) { return fmt::format("store: {}", obs::ErrKind(err)); }

}  // namespace

base::Error mapDB(const base::Error& err) {
  if (!err) return err;
  static const base::Error* const own[] = {
      &ErrBusy,   &ErrNotFound, &ErrConflict, &ErrAmbiguous, &ErrSessionRevoked, &ErrCorrupt, &errVersion,
      &errPragma, &errMigrate,  &errReadOnly, &errInvalid,   &errSymlink,        &errOwner,   &errNotDir,
  };
  for (const base::Error* e : own) {
    if (base::Is(err, *e)) return err;
  }
  if (base::Is(err, errNoRows)) return ErrNotFound;
  if (const auto* d = base::As<SQLiteError>(err)) {
    switch (d->Code & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return ErrBusy;
      case SQLITE_CONSTRAINT:
        return ErrConflict;
      default:
        break;
    }
  }
  return base::Mask(err, kindText(err));
}

base::Error osErr(const base::Error& err) {
  if (!err) return err;
  return base::Mask(err, kindText(err));
}

base::Error checkOwner(uid_t uid) { return uid == geteuid() ? base::Error() : errOwner; }

// ---- Operation log ---------------------------------------------------------

const obs::Logger& loggerOf(const DB* db) {
  static const obs::Logger discard;
  auto* im = DBAccess::impl(db);
  return im ? im->log : discard;
}

void logOp(const base::Context&, const obs::Logger& lg, int64_t rows, const base::Error& err, base::Clock& clock,
           base::TimePoint started, const LogFields& f) {
  if (!lg.Enabled(obs::Level::Info)) return;
  // A wall clock set back meanwhile reads as no time rather than less than none.
  auto ms = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - started).count());
  // On the stack: a logged operation allocates no attribute list. The fixed
  // ones are built in place rather than assigned over empty ones.
  obs::Attr attrs[10] = {
      {"event", "store"},
      {"op", f.Op},
      {"result", err ? "fail" : "ok"},
      {"rows", rows},
      {"ms", static_cast<int64_t>(ms)},
      {"err_kind", err ? obs::ErrKind(err) : std::string_view()},
  };
  size_t n = 6;
  if (!f.Ref.empty()) attrs[n++] = {"ref", f.Ref};
  if (!f.ProcessID.empty()) attrs[n++] = {"process_id", f.ProcessID};
  if (!f.SessionID.empty()) attrs[n++] = {"session_id", f.SessionID};
  if (!f.Marker.empty()) attrs[n++] = {"marker", f.Marker};
  lg.Log(obs::Level::Info, "store", std::span<const obs::Attr>(attrs, n));
}

void logRead(const base::Context& ctx, const DB* db, int64_t rows, const base::Error& err, const LogFields& fields) {
  base::Clock& clock = clockOf(db);
  logOp(ctx, loggerOf(db), rows, err, clock, clock.Now(), fields);
}

// ---- Transactions ----------------------------------------------------------

bool hasDB(const DB* db) {
  auto* im = DBAccess::impl(db);
  return im && im->hasPool;
}

bool canWrite(const DB* db) {
  auto* im = DBAccess::impl(db);
  return im && im->hasPool && !im->ro;
}

base::Clock& clockOf(const DB* db) {
  auto* im = DBAccess::impl(db);
  return im && im->clock ? *im->clock : base::RealClock();
}

namespace {

// oneStatement: a read whose callback runs one statement, left to SQLite's
// own transaction around it (the statement's reset ends it).
base::Result<int64_t> transact(const base::Context& ctx, DB::Impl& im, bool write, TxFn fn,
                               bool oneStatement = false) {
  std::lock_guard lk(im.mu);
  if (im.closed || !im.sql) return ErrClosed;
  if (ctx.Done()) return mapDB(ctx.Err());
  Conn& c = *im.sql;
  if (oneStatement && !write) {
    Tx tx(c, false, ctx, true);
    auto rows = fn(tx);
    if (!rows) return mapDB(rows.error());
    return rows;
  }
  if (auto err = c.Begin(write)) return mapDB(err);
  Tx tx(c, write, ctx);
  auto rows = fn(tx);
  if (!rows) {
    c.Rollback();
    return mapDB(rows.error());
  }
  if (auto err = c.Commit()) {
    c.Rollback();
    return mapDB(err);
  }
  return rows;
}

}  // namespace

base::Result<int64_t> mutate(const base::Context& ctx, DB* db, TxFn fn) {
  if (!canWrite(db)) return errReadOnly;
  return transact(ctx, *DBAccess::impl(db), true, fn);
}

base::Result<int64_t> readTx(const base::Context& ctx, DB* db, TxFn fn) {
  if (!hasDB(db)) return ErrNotFound;
  return transact(ctx, *DBAccess::impl(db), false, fn);
}

namespace {

base::Error logged(const base::Context& ctx, const DB* db, const base::Result<int64_t>& r,
                   base::TimePoint started, const LogFields& fields) {
  base::Error err = r ? base::Error() : r.error();
  logOp(ctx, loggerOf(db), r ? *r : 0, err, clockOf(db), started, fields);
  return err;
}

}  // namespace

base::Error withWrite(const base::Context& ctx, DB* db, const LogFields& fields, TxFn fn) {
  auto started = clockOf(db).Now();
  return logged(ctx, db, mutate(ctx, db, fn), started, fields);
}

base::Error withRead(const base::Context& ctx, DB* db, const LogFields& fields, TxFn fn) {
  auto started = clockOf(db).Now();
  return logged(ctx, db, readTx(ctx, db, fn), started, fields);
}

base::Error withReadOne(const base::Context& ctx, DB* db, const LogFields& fields, TxFn fn) {
  auto started = clockOf(db).Now();
  auto readOne = [&]() -> base::Result<int64_t> {
    if (!hasDB(db)) return ErrNotFound;
    return transact(ctx, *DBAccess::impl(db), false, fn, true);
  };
  return logged(ctx, db, readOne(), started, fields);
}

// ---- Opening ---------------------------------------------------------------

namespace {

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

bool isNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

// mkdir -p with mode 0700 for every folder it makes.
base::Error mkdirAll(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), dirMode) != 0 && errno != EEXIST) return base::PathError("mkdir", part, base::LastErrno());
  }
  return {};
}

// The tests every data directory passes: a real folder of this user.
base::Error checkDirInfo(const base::fs::FileInfo& info) {
  if (info.IsSymlink()) return errSymlink;
  if (!info.IsDir()) return errNotDir;
  return checkOwner(info.Uid);
}

// Step 1 of a writing open: the directory exists (made when missing), is a
// real folder of this user, and has mode 0700.
base::Error prepareDir(const std::string& dir) {
  auto info = base::fs::Lstat(dir);
  if (!info && isNotExist(info.error())) {
    if (auto err = mkdirAll(dir)) return osErr(err);
    info = base::fs::Lstat(dir);
  }
  if (!info) return osErr(info.error());
  TRY(checkDirInfo(*info));
  if (::chmod(dir.c_str(), dirMode) != 0) return osErr(base::PathError("chmod", dir, base::LastErrno()));
  return {};
}

constexpr std::string_view fileSuffixes[] = {"", "-wal", "-shm"};

// state.db, its write-ahead log and its shared memory: a missing one is
// skipped, a link refused, any other gets mode 0600.
base::Error tightenFiles(const std::string& dbPath) {
  for (auto suffix : fileSuffixes) {
    std::string p = dbPath + std::string(suffix);
    auto info = base::fs::Lstat(p);
    if (!info) {
      if (isNotExist(info.error())) continue;
      return osErr(info.error());
    }
    if (info->IsSymlink()) return errSymlink;
    if (::chmod(p.c_str(), fileMode) != 0) return osErr(base::PathError("chmod", p, base::LastErrno()));
  }
  return {};
}

// The files must not be links. The database's own open refuses a link too;
// this check also covers the companion files, which SQLite would follow.
// Nor may they be anything but regular files: SQLite would wait forever on
// a FIFO put there.
base::Error refuseLinks(const std::string& dbPath) {
  for (auto suffix : fileSuffixes) {
    auto info = base::fs::Lstat(dbPath + std::string(suffix));
    if (!info) {
      if (isNotExist(info.error())) continue;
      return osErr(info.error());
    }
    if (info->IsSymlink()) return errSymlink;
    if (!info->IsRegular()) return errInvalid;
  }
  return {};
}

// The path SQLite opens: the data folder with every link above it resolved.
// SQLite's no-follow open refuses a link anywhere in the path, and a home
// folder under a link (/home -> /var/home) is common; links in place of the
// folder or the files were refused by lstat already, and one put there
// later is still refused by SQLite. The resolved path must name the folder
// that was checked.
base::Result<std::string> sqlitePath(const std::string& dir) {
  auto info = base::fs::Lstat(dir);
  if (!info) return osErr(info.error());
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return osErr(base::PathError("realpath", dir, base::LastErrno()));
  std::string resolved = real;
  std::free(real);
  auto again = base::fs::Lstat(resolved);
  if (!again) return osErr(again.error());
  if (!again->IsDir() || !again->SameFile(*info)) return errSymlink;
  return joinPath(resolved, DBFileName);
}

base::Error verifyPragmas(Conn& c) {
  auto busy = c.QueryInt("PRAGMA busy_timeout=5000");
  if (!busy) return mapDB(busy.error());
  if (*busy != busyTimeoutMS) return errPragma;

  auto mode = c.QueryText("PRAGMA journal_mode=WAL");
  if (!mode) return mapDB(mode.error());
  std::string_view m = *mode;
  constexpr std::string_view ws = " \t\n\r\f\v";
  m.remove_prefix(std::min(m.find_first_not_of(ws), m.size()));
  m = m.substr(0, m.find_last_not_of(ws) + 1);
  if (base::ToLowerASCII(m) != "wal") return errPragma;

  if (auto err = c.ExecOnce("PRAGMA synchronous=FULL")) return mapDB(err);
  auto sync = c.QueryInt("PRAGMA synchronous");
  if (!sync) return mapDB(sync.error());
  if (*sync != syncFull) return errPragma;

  if (auto err = c.ExecOnce("PRAGMA foreign_keys=ON")) return mapDB(err);
  auto fk = c.QueryInt("PRAGMA foreign_keys");
  if (!fk) return mapDB(fk.error());
  if (*fk != 1) return errPragma;
  return {};
}

base::Result<std::unique_ptr<DB>> openWriting(const base::Context& ctx, const Options& opts) {
  const std::string& dir = opts.DataDir;
  if (dir.empty()) return errInvalid;
  TRY(prepareDir(dir));
  const std::string path = joinPath(dir, DBFileName);
  TRY(refuseLinks(path));
  const std::string openPath = TRY(sqlitePath(dir));
  const int max = TRY(maxMigration());

  auto info = base::fs::Lstat(path);
  if (info) {
    TRY(checkOwner(info->Uid));
    // A newer database is never opened for writing: an older program must
    // not change it.
    int version = TRY(readUserVersion(ctx, openPath));
    if (version > max) return errVersion;
  } else if (!isNotExist(info.error())) {
    return osErr(info.error());
  }

  auto conn = Conn::OpenWriting(openPath);
  if (!conn) {
    (void)tightenFiles(path);
    return mapDB(conn.error());
  }
  Conn& c = **conn;
  auto fail = [&](base::Error err) -> base::Error {
    (void)c.Close();
    return err;
  };
  if (auto err = tightenFiles(path)) return fail(err);
  if (auto err = verifyPragmas(c)) return fail(err);
  if (auto err = migrateLocked(ctx, c, max)) {
    (void)tightenFiles(path);
    return fail(err);
  }
  if (auto err = tightenFiles(path)) return fail(err);

  auto im = std::make_unique<DB::Impl>();
  im->setConn(std::move(*conn));
  im->hasPool = true;
  im->clock = opts.Clock;
  if (opts.Log) im->log = *opts.Log;
  return DBAccess::make(std::move(im));
}

base::Result<std::unique_ptr<DB>> openReading(const Options& opts) {
  auto im = std::make_unique<DB::Impl>();
  im->ro = true;
  im->clock = opts.Clock;
  if (opts.Log) im->log = *opts.Log;
  const std::string& dir = opts.DataDir;
  if (dir.empty()) return errInvalid;

  auto dirInfo = base::fs::Lstat(dir);
  if (!dirInfo) {
    if (isNotExist(dirInfo.error())) return DBAccess::make(std::move(im));
    return osErr(dirInfo.error());
  }
  TRY(checkDirInfo(*dirInfo));

  const std::string path = joinPath(dir, DBFileName);
  auto info = base::fs::Lstat(path);
  if (!info) {
    if (isNotExist(info.error())) return DBAccess::make(std::move(im));
    return osErr(info.error());
  }
  if (info->IsSymlink()) return errSymlink;
  TRY(checkOwner(info->Uid));
  TRY(refuseLinks(path));
  const std::string openPath = TRY(sqlitePath(dir));

  auto conn = Conn::OpenReading(openPath);
  if (!conn) {
    // The file may have gone in the meantime: that is a missing database.
    auto again = base::fs::Lstat(path);
    if (!again && isNotExist(again.error())) return DBAccess::make(std::move(im));
    return mapDB(conn.error());
  }
  im->setConn(std::move(*conn));
  im->hasPool = true;
  return DBAccess::make(std::move(im));
}

}  // namespace

base::Result<std::unique_ptr<DB>> DB::Open(const base::Context& ctx, const Options& opts) {
  base::Clock& clock = opts.Clock ? *opts.Clock : base::RealClock();
  auto started = clock.Now();
  auto r = openWriting(ctx, opts);
  logOp(ctx, opts.Log ? *opts.Log : obs::Discard(), 0, r ? base::Error() : r.error(), clock, started,
        {.Op = "open"});
  return r;
}

base::Result<std::unique_ptr<DB>> DB::OpenRead(const base::Context& ctx, const Options& opts) {
  base::Clock& clock = opts.Clock ? *opts.Clock : base::RealClock();
  auto started = clock.Now();
  auto r = openReading(opts);
  logOp(ctx, opts.Log ? *opts.Log : obs::Discard(), 0, r ? base::Error() : r.error(), clock, started,
        {.Op = "open_read"});
  return r;
}

base::Error DB::Close() {
  if (!impl_ || !impl_->hasPool) return {};
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return {};
  impl_->closed = true;
  base::Error err;
  if (impl_->sql) err = impl_->sql->Close();
  impl_->sql.reset();
  return err ? base::Mask(err, kindText(err)) : base::Error();
}

base::Error DB::QuickCheck(const base::Context& ctx) {
  if (!hasDB(this)) {
    logRead(ctx, this, 0, {}, {.Op = "quick_check"});
    return {};
  }
  return withRead(ctx, this, {.Op = "quick_check"}, [&](Tx& tx) -> base::Result<int64_t> {
    auto answer = TRY(tx.QueryValue<std::string>("PRAGMA quick_check"));
    if (answer != "ok") return ErrCorrupt;
    return 0;
  });
}

}  // namespace ostrel::store
