#include "internal/sandbox/temp_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/mutex.h"

namespace ostrel::sandbox {
namespace {

std::string tempBase() {
  const char* env = std::getenv("TMPDIR");
  return base::fs::CleanPath(env && *env ? env : "/tmp");
}

// A folder only owner can write: nobody can have put anything in it.
bool privateFolder(const struct stat& st, uid_t owner) {
  return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

base::Mutex fallbackMu;
// Preferred root -> the fallback made for it in this run.
std::map<std::string, std::string> fallbacks GUARDED_BY(fallbackMu);

}  // namespace

std::string PreferredTempRoot(uid_t owner) {
  std::string b = tempBase();
  struct stat st {};
  if (::stat(b.c_str(), &st) == 0 && privateFolder(st, owner)) return base::fs::CleanPath(b + "/ostrel-sessions");
  return base::fs::CleanPath(fmt::format("{}/ostrel-sessions-{}", b, owner));
}

base::Error CheckTempRoot(const std::string& dir, uid_t owner, bool create) {
  auto [parent, name] = base::fs::SplitPath(dir);
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return base::PathError("open", parent, base::LastErrno());
  base::fs::File p(pfd, parent);
  if (create && ::mkdirat(pfd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::PathError("mkdir", dir, base::LastErrno());
  }
  // Without following and without blocking: a link, FIFO or anything but a
  // folder fails here.
  int fd = ::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", dir, errno == ENOENT ? base::LastErrno() : ErrTempRootRefused);
  base::fs::File d(fd, dir);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::PathError("stat", dir, base::LastErrno());
  if (!privateFolder(st, owner)) return base::PathError("stat", dir, ErrTempRootRefused);
  if (create && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return base::PathError("chmod", dir, base::LastErrno());
  return {};
}

base::Result<std::string> SessionTempRoot(uid_t owner) {
  // A missing base is made first: it is then this user's alone.
  TRY(base::fs::MkdirAll(tempBase(), 0700));
  std::string dir = PreferredTempRoot(owner);
  if (!CheckTempRoot(dir, owner, true)) return dir;
  std::lock_guard lk(fallbackMu);
  if (auto it = fallbacks.find(dir); it != fallbacks.end() && !CheckTempRoot(it->second, owner, false)) {
    return it->second;
  }
  // The preferred name is another user's (or not a folder): a fresh one of
  // an unpredictable name, which mkdtemp makes 0700 or fails.
  std::string tmpl = dir + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdtemp", dir, base::LastErrno());
  TRY(CheckTempRoot(tmpl, owner, false));
  fallbacks[dir] = tmpl;
  return tmpl;
}

}  // namespace ostrel::sandbox
