// The instance lock: at most one process changes a data directory at a time.
// An exclusive, non-blocking flock on <dir>/instance.lock, whose content is
// the holder's pid and a line feed so that a second process can name it. The
// kernel drops the lock when the holder dies, however it dies.
//
//   auto lock = store::TryLock(ctx, cfg.DataDir, {.Log = &log});
//   if (!lock && base::Is(lock.error(), store::ErrLocked))
//     pid = base::As<store::LockedError>(lock.error())->PID;   // 0: unknown
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "internal/obs/log.h"

namespace ostrel::store {

inline constexpr std::string_view LockFileName = "instance.lock";

// The lock is held by another open file (another process, or another TryLock
// in this one). Its error text is "store: instance lock held by pid <PID>",
// or "store: instance lock held" when the file named no valid pid; it matches
// ErrLocked through base::Is.
struct LockedError : base::ErrorDetail {
  int64_t PID = 0;
};
base::Error NewLockedError(int64_t pid);

struct LockOptions {
  // Where "try_lock" and "unlock" write their log lines; nullptr writes none.
  obs::Logger* Log = nullptr;
};

class Lock {
 public:
  Lock() = default;
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Releases a lock that was not closed (without a log line).
  ~Lock();

  // Releases the lock and closes the file; a second call succeeds at once.
  // Writes the "unlock" operation log line.
  base::Error Close();
  bool Held() const { return f_.valid(); }

 private:
  friend base::Result<Lock> TryLock(const base::Context& ctx, const std::string& dir, const LockOptions& opts);
  Lock(base::fs::File f, obs::Logger log) : f_(std::move(f)), log_(std::move(log)) {}
  base::Error release();

  base::fs::File f_;
  obs::Logger log_;
};

// Takes the lock of dir without waiting. The directory must exist, be a real
// folder of this user (its mode is set to 0700); the lock file is created
// with mode 0600, close-on-exec, never through a link. A held lock is a
// LockedError naming the holder's pid. Writes the "try_lock" log line.
base::Result<Lock> TryLock(const base::Context& ctx, const std::string& dir, const LockOptions& opts = {});

// The pid in the first bytes of a lock file: white space trimmed, 1 to 10
// decimal digits, above 0; anything else is 0.
int64_t parsePID(std::string_view bytes);

}  // namespace ostrel::store
