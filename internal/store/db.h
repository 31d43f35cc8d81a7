// The state database: one SQLite file per data directory, reached only
// through DB. Every operation is one transaction on the handle's single
// connection and writes one operation log line.
//
//   auto db = TRY(store::DB::Open(ctx, {.DataDir = cfg.DataDir}));
//   TRY(store::SetMarker(*db, ctx, "disabled", "user", {}));  // settings.h
//   if (base::Is(err, store::ErrBusy)) ...
//
// Failures are always one of the fixed errors below or "store: <kind>" with
// the error kind word of obs::ErrKind; database and file-system messages
// never reach callers or logs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace ostrel::obs {
class Logger;
}

namespace ostrel::store {

// Fixed errors, recognised by identity (base::Is) through any wrapping.
inline const base::Error ErrBusy = base::New("store: busy");
inline const base::Error ErrNotFound = base::New("store: not found");
inline const base::Error ErrConflict = base::New("store: conflict");
inline const base::Error ErrAmbiguous = base::New("store: ambiguous folder");
inline const base::Error ErrSessionRevoked = base::New("store: session revoked");
inline const base::Error ErrClosed = base::New("store: closed");
inline const base::Error ErrCorrupt = base::New("store: quick_check failed");
inline const base::Error ErrLocked = base::New("store: instance lock held");

// The database file's name inside the data directory.
inline constexpr std::string_view DBFileName = "state.db";

struct Options {
  // The data directory holding state.db (the service's, or accounts/<profile id>
  // below it for one account in desktop mode).
  std::string DataDir;
  // Time for the rows that record "now"; nullptr is the real clock.
  base::Clock* Clock = nullptr;
  // Where every operation writes its log line; nullptr writes none. The
  // handle keeps a copy (loggers are cheap handles), so it need not outlive
  // Open.
  obs::Logger* Log = nullptr;
};

struct DBAccess;

class DB {
 public:
  // Opens <DataDir>/state.db for writing, creating the directory (0700) and
  // the file when missing, verifies the pragmas and migrates the schema. The
  // caller holds the instance lock of the directory (see lock.h).
  static base::Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const Options& opts);
  // Opens <DataDir>/state.db read-only; never creates, migrates or changes
  // anything. A missing directory or file gives a handle without a database
  // whose reads answer empty.
  static base::Result<std::unique_ptr<DB>> OpenRead(const base::Context& ctx, const Options& opts);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection once; waits for a running transaction. Later
  // operations fail with ErrClosed.
  base::Error Close();

  // SQLite's quick integrity check: ErrCorrupt unless it answers "ok". A
  // handle without a database is healthy.
  base::Error QuickCheck(const base::Context& ctx);

  // True for a handle opened by OpenRead.
  bool ReadOnly() const;
  // False for a read-only handle of a missing directory or file.
  bool HasDatabase() const;

  struct Impl;

 private:
  friend struct DBAccess;
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::store
