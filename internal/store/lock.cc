#include "internal/store/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "internal/obs/redact.h"
#include "internal/store/conn.h"
#include "internal/store/db.h"
#include "internal/store/tx.h"

namespace ostrel::store {

base::Error NewLockedError(int64_t pid) {
  auto d = std::make_shared<LockedError>();
  d->PID = pid;
  std::string text = pid > 0 ? fmt::format("{} by pid {}", ErrLocked.message(), pid) : ErrLocked.message();
  return base::WithDetail(std::move(d), std::move(text), ErrLocked);
}

int64_t parsePID(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return 0;
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  if (s.empty() || s.size() > 10) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

namespace {

int flockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The holder's pid from the first 32 bytes of the file; 0 when unreadable.
int64_t holderPID(const base::fs::File& f) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(f.fd(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  return parsePID(std::string_view(buf, static_cast<size_t>(n)));
}

// Replaces the file's whole content with our pid and a line feed. Failures
// are ignored: the lock counts as taken all the same.
void writeHolderPID(base::fs::File& f) {
  if (f.Truncate(0)) return;
  std::string text = fmt::format("{}\n", ::getpid());
  (void)::pwrite(f.fd(), text.data(), text.size(), 0);
}

base::Error prepareLockDir(const std::string& dir) {
  auto info = base::fs::Lstat(dir);
  if (!info) return osErr(info.error());
  if (info->IsSymlink()) return errSymlink;
  if (!info->IsDir()) return errNotDir;
  TRY(checkOwner(info->Uid));
  if (::chmod(dir.c_str(), dirMode) != 0) return osErr(base::PathError("chmod", dir, base::LastErrno()));
  return {};
}

base::Error tryLock(const std::string& dir, base::fs::File& out) {
  TRY(prepareLockDir(dir));
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += LockFileName;

  auto linfo = base::fs::Lstat(path);
  if (linfo && linfo->IsSymlink()) return errSymlink;
  if (!linfo && base::ErrnoOf(linfo.error()) != ENOENT) return osErr(linfo.error());

  // O_NOFOLLOW and O_CLOEXEC: never through a link, and a task child never
  // inherits the lock.
  auto f = base::fs::OpenNoFollow(path, O_RDWR | O_CREAT, fileMode);
  if (!f) return osErr(f.error());

  if (flockRetry(f->fd(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      int64_t pid = holderPID(*f);
      (void)f->Close();
      return NewLockedError(pid);
    }
    (void)f->Close();
    return osErr(base::SyscallError("flock", base::Errno(e)));
  }
  auto unlockClose = [&] {
    (void)flockRetry(f->fd(), LOCK_UN);
    (void)f->Close();
  };
  auto info = f->Stat();
  if (!info) {
    unlockClose();
    return osErr(info.error());
  }
  if (auto err = checkOwner(info->Uid)) {
    unlockClose();
    return err;
  }
  if (auto err = f->Chmod(fileMode)) {
    unlockClose();
    return osErr(err);
  }
  writeHolderPID(*f);
  out = std::move(*f);
  return {};
}

}  // namespace

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    (void)release();
    f_ = std::move(o.f_);
    log_ = std::move(o.log_);
  }
  return *this;
}

Lock::~Lock() { (void)release(); }

base::Error Lock::release() {
  if (!f_.valid()) return {};
  base::Error unlockErr;
  if (flockRetry(f_.fd(), LOCK_UN) != 0) unlockErr = base::SyscallError("flock", base::LastErrno());
  base::Error closeErr = f_.Close();
  f_ = base::fs::File();
  if (unlockErr) return osErr(unlockErr);
  return osErr(closeErr);
}

base::Error Lock::Close() {
  auto started = base::RealClock().Now();
  base::Error err = release();
  logOp(base::Context::Background(), log_, 0, err, base::RealClock(), started, {.Op = "unlock"});
  return err;
}

base::Result<Lock> TryLock(const base::Context& ctx, const std::string& dir, const LockOptions& opts) {
  auto started = base::RealClock().Now();
  base::fs::File f;
  base::Error err = tryLock(dir, f);
  obs::Logger log = opts.Log ? *opts.Log : obs::Discard();
  logOp(ctx, log, 0, err, base::RealClock(), started, {.Op = "try_lock"});
  if (err) return err;
  return Lock(std::move(f), std::move(log));
}

}  // namespace ostrel::store
