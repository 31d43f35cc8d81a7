#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace base::fs {

namespace {

Error fsError(std::string text, int errnum) {
  return ErrorBuilder{.message = std::move(text), .errnum = errnum}.Build();
}

int retryEintr(auto fn) {
  int r;
  do {
    r = fn();
  } while (r < 0 && errno == EINTR);
  return r;
}

// 12 lower-case hex digits from the kernel's generator.
Result<std::string> randomSuffix() {
  uint8_t b[6];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyscallError("getrandom", LastErrno());
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

Error syncDir(const std::string& dir) {
  int fd = retryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return LastErrno();
  File f(fd, dir);
  TRY(SyncDirFd(fd));
  return f.Close();
}

// The injected failure of testing::FailDirSync.
struct DirSyncFault {
  std::atomic<bool> set{false};
  std::mutex mu;
  dev_t dev = 0;
  ino_t ino = 0;
  Error err;
};

DirSyncFault& dirSyncFault() {
  static DirSyncFault f;
  return f;
}

}  // namespace

const Error ErrSymlink = fsError("refusing symbolic link", ELOOP);
const Error ErrNotDir = fsError("not a directory", ENOTDIR);
const Error ErrNotRegular = fsError("not a regular file", EINVAL);
const Error ErrOwner = fsError("not owned by the current user", EPERM);
const Error ErrTooLarge = fsError("file too large", EFBIG);
const Error ErrChanged = fsError("file changed while being opened", ESTALE);

FileInfo FileInfo::FromStat(const struct stat& st) {
  return FileInfo{.Dev = st.st_dev,
                  .Ino = st.st_ino,
                  .Mode = st.st_mode,
                  .Uid = st.st_uid,
                  .Gid = st.st_gid,
                  .Nlink = st.st_nlink,
                  .Size = static_cast<int64_t>(st.st_size),
                  .MTime = st.st_mtim};
}

// ---- File ----

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = Release();
  // The descriptor is gone after close even on EINTR; never retry.
  if (::close(fd) < 0 && errno != EINTR) return PathError("close", path_, LastErrno());
  return {};
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return PathError("read", path_, LastErrno());
  }
}

Result<std::string> File::ReadAll(size_t maxSize) {
  std::string out;
  // Read one byte past the cap so an over-long file is told apart from one
  // of exactly maxSize bytes.
  const size_t limit = maxSize == SIZE_MAX ? maxSize : maxSize + 1;
  size_t chunk = 16 * 1024;
  while (out.size() < limit) {
    size_t want = std::min(chunk, limit - out.size());
    size_t old = out.size();
    out.resize(old + want);
    auto n = Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + old, want));
    if (!n) return n.error();
    out.resize(old + *n);
    if (*n == 0) return out;
    if (chunk < 1024 * 1024) chunk *= 2;
  }
  return PathError("read", path_, ErrTooLarge);
}

Error File::WriteAll(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, LastErrno());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Error File::WriteAll(std::span<const uint8_t> data) {
  return WriteAll(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Error File::Sync() {
  if (retryEintr([&] { return ::fsync(fd_); }) < 0) return PathError("sync", path_, LastErrno());
  return {};
}

Error File::Chmod(mode_t mode) {
  if (retryEintr([&] { return ::fchmod(fd_, mode); }) < 0) return PathError("chmod", path_, LastErrno());
  return {};
}

Error File::Truncate(int64_t size) {
  if (retryEintr([&] { return ::ftruncate(fd_, size); }) < 0)
    return PathError("truncate", path_, LastErrno());
  return {};
}

Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) < 0) return PathError("fstat", path_, LastErrno());
  return FileInfo::FromStat(st);
}

// ---- free functions ----

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0) return PathError("lstat", path, LastErrno());
  return FileInfo::FromStat(st);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) return PathError("stat", path, LastErrno());
  return FileInfo::FromStat(st);
}

Result<File> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd = retryEintr([&] { return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) {
    int e = errno;
    // ELOOP from O_NOFOLLOW means the last element is a link (O_PATH opens
    // the link instead, and then never gets here).
    if (e == ELOOP) return PathError("open", path, ErrSymlink);
    return PathError("open", path, Errno(e));
  }
  return File(fd, path);
}

Result<File> Open(const std::string& path, int flags, mode_t mode) {
  int fd = retryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return PathError("open", path, LastErrno());
  return File(fd, path);
}

Result<std::string> ReadFile(const std::string& path, size_t maxSize) {
  auto f = TRY(Open(path, O_RDONLY));
  return f.ReadAll(maxSize);
}

Result<std::string> ReadFileNoFollow(const std::string& path, size_t maxSize) {
  // O_NONBLOCK so that a FIFO planted at the path cannot hang the open.
  auto f = TRY(OpenNoFollow(path, O_RDONLY | O_NONBLOCK));
  auto info = TRY(f.Stat());
  if (!info.IsRegular()) return PathError("open", path, ErrNotRegular);
  return f.ReadAll(maxSize);
}

namespace {

// Where writeAtomic puts a file. With dirfd AT_FDCWD the names relative to
// it are paths from the working folder.
struct atomicTarget {
  int dirfd = AT_FDCWD;
  std::string dir;          // the folder, as errors name it (and synced by path when dirfd is AT_FDCWD)
  std::string name;         // the file's last element
  std::string rel;          // the file, relative to dirfd
  std::string shown;        // the file, as errors name it
  std::string relPrefix;    // put before the temporary name relative to dirfd
  std::string shownPrefix;  // the same, as errors name it
};

Error writeAtomic(const atomicTarget& t, std::string_view data, const WriteFileOptions& opts) {
  if (t.name.empty() || t.name == "." || t.name == ".." || t.name.find('/') != std::string::npos)
    return PathError("create", t.shown, Errno(EINVAL));
  const std::string prefix = opts.TempPrefix.empty() ? "." + t.name + ".tmp-" : opts.TempPrefix;

  File f;
  std::string tmp;
  for (int attempt = 0;; attempt++) {
    auto suffix = TRY(randomSuffix());
    tmp = t.relPrefix + prefix + suffix;
    int fd = retryEintr([&] {
      return ::openat(t.dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd >= 0) {
      f = File(fd, t.shownPrefix + prefix + suffix);
      break;
    }
    if (errno != EEXIST || attempt >= 10) return PathError("create", t.shownPrefix + prefix + suffix, LastErrno());
  }

  auto fail = [&](Error err) {
    (void)f.Close();
    ::unlinkat(t.dirfd, tmp.c_str(), 0);
    return err;
  };
  const std::string shownTmp = f.path();
  // fchmod, not the open mode, so the umask cannot change the result.
  if (auto err = f.Chmod(opts.Mode)) return fail(err);
  if (auto err = f.WriteAll(data)) return fail(err);
  if (opts.Sync) {
    if (auto err = f.Sync()) return fail(err);
  }
  if (auto err = f.Close()) return fail(err);
  if (::renameat(t.dirfd, tmp.c_str(), t.dirfd, t.rel.c_str()) < 0) {
    Error err = LinkError("rename", shownTmp, t.shown, LastErrno());
    ::unlinkat(t.dirfd, tmp.c_str(), 0);
    return err;
  }
  if (opts.Sync) {
    Error err;
    if (t.dirfd == AT_FDCWD) {
      err = syncDir(t.dir);
    } else {
      err = SyncDirFd(t.dirfd);
    }
    if (err) return PathError("sync dir", t.dir, err);
  }
  return {};
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteFileOptions& opts) {
  auto [dir, name] = SplitPath(path);
  const std::string dirPrefix = dir == "/" ? "/" : dir + "/";
  return writeAtomic({.dir = dir,
                      .name = name,
                      .rel = path,
                      .shown = path,
                      .relPrefix = dirPrefix,
                      .shownPrefix = dirPrefix},
                     data, opts);
}

Error WriteFileAtomicAt(const File& dir, const std::string& name, std::string_view data,
                        const WriteFileOptions& opts) {
  const std::string dirPrefix = dir.path() == "/" ? "/" : dir.path() + "/";
  return writeAtomic({.dirfd = dir.fd(),
                      .dir = dir.path(),
                      .name = name,
                      .rel = name,
                      .shown = dirPrefix + name,
                      .relPrefix = "",
                      .shownPrefix = dirPrefix},
                     data, opts);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return PathError("lstat", path, LastErrno());
  auto [parent, name] = SplitPath(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) < 0 && errno != EEXIST) return PathError("mkdir", path, LastErrno());
  return {};
}

Error MkdirAllSynced(const std::string& path, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return PathError("lstat", path, LastErrno());
  auto [parent, name] = SplitPath(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAllSynced(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) < 0) {
    if (errno == EEXIST) return {};  // another made it, and syncs it
    return PathError("mkdir", path, LastErrno());
  }
  if (auto err = syncDir(parent)) return PathError("sync dir", parent, err);
  return {};
}

Error SyncDirFd(int fd) {
  auto& f = dirSyncFault();
  if (f.set.load()) {
    struct stat st {};
    std::lock_guard lk(f.mu);
    if (::fstat(fd, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) return f.err;
  }
  if (retryEintr([&] { return ::fsync(fd); }) < 0) return LastErrno();
  return {};
}

void testing::FailDirSync(const std::string& path, Error err) {
  auto& f = dirSyncFault();
  std::lock_guard lk(f.mu);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    f.set = false;
    return;
  }
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.err = std::move(err);
  f.set = true;
}

Result<FileInfo> CheckOwnedDir(const std::string& path) {
  auto info = TRY(Lstat(path));
  if (info.IsSymlink()) return PathError("lstat", path, ErrSymlink);
  if (!info.IsDir()) return PathError("lstat", path, ErrNotDir);
  if (info.Uid != ::geteuid()) return PathError("lstat", path, ErrOwner);
  return info;
}

Error EnsurePrivateDir(const std::string& path) {
  if (path.empty()) return PathError("mkdir", path, Errno(ENOENT));
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0) {
    if (errno != ENOENT) return PathError("lstat", path, LastErrno());
    // An existing element is fine here; CheckOwnedDir judges the final one.
    if (auto err = MkdirAll(path, 0700)) return err;
  }
  auto checked = TRY(CheckOwnedDir(path));
  // chmod through a descriptor opened without following and re-checked by
  // device and inode, so a folder swapped after the check is never changed.
  int fd = retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ELOOP) return PathError("chmod", path, ErrSymlink);
    return PathError("chmod", path, LastErrno());
  }
  File dir(fd, path);
  auto opened = TRY(dir.Stat());
  if (!opened.SameFile(checked)) return PathError("chmod", path, ErrChanged);
  if (::fchmod(fd, 0700) < 0) return PathError("chmod", path, LastErrno());
  return {};
}

std::pair<std::string, std::string> SplitPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string_view name = path.substr(slash + 1);
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) dir = "/";
  if (path == "/") return {"/", ""};
  return {std::string(dir), std::string(name)};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // the leading ".." kept in a relative path
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool IsAtomicTempName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 12) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void RemoveStaleTemps(int dirfd, const std::function<bool(std::string_view)>& ours) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  const time_t cutoff = ::time(nullptr) - 60;
  while (const struct dirent* e = ::readdir(d)) {
    if (!ours(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_mtime < cutoff) ::unlinkat(dirfd, e->d_name, 0);
  }
  ::closedir(d);
}

void RemoveStaleAtomicTemps(const std::string& dir, std::string_view prefix) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  File folder(fd, dir);
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return;
  RemoveStaleTemps(folder.fd(), [prefix](std::string_view name) { return IsAtomicTempName(name, prefix); });
}

}  // namespace base::fs
