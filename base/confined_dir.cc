#include "base/confined_dir.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace base::fs {

namespace {

Error fixedError(std::string text, int errnum) {
  return ErrorBuilder{.message = std::move(text), .errnum = errnum}.Build();
}

long realOpenat2(int dirfd, const char* path, void* how, size_t size) {
  return ::syscall(SYS_openat2, dirfd, path, how, size);
}

std::atomic<detail::Openat2Fn> openat2Fn{&realOpenat2};

// Rejects what can never name something beneath the root.
Error checkRel(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return ErrInvalidPath;
  if (rel.front() == '/') return ErrEscapes;
  return {};
}

}  // namespace

const Error ErrEscapes = fixedError("path escapes the confined folder", EXDEV);
const Error ErrInvalidPath = fixedError("invalid path", EINVAL);
const Error ErrNoOpenat2 = fixedError("openat2 is not available (Linux 5.6 or later is needed)", ENOSYS);

detail::Openat2Fn detail::SetOpenat2ForTesting(Openat2Fn fn) {
  return openat2Fn.exchange(fn ? fn : &realOpenat2);
}

Result<ConfinedDir> ConfinedDir::Open(const std::string& root) {
  auto before = TRY(fs::Lstat(root));
  if (before.IsSymlink()) return PathError("open", root, ErrSymlink);
  if (!before.IsDir()) return PathError("open", root, ErrNotDir);
  auto dir = TRY(OpenNoFollow(root, O_RDONLY | O_DIRECTORY));
  auto after = TRY(dir.Stat());
  if (!after.SameFile(before)) return PathError("open", root, ErrChanged);
  return ConfinedDir(std::move(dir), after);
}

std::string ConfinedDir::display(std::string_view rel) const {
  std::string s = path();
  if (s.empty() || s.back() != '/') s.push_back('/');
  // A NUL would cut the text short wherever it is printed.
  for (char c : rel) s.push_back(c == '\0' ? '?' : c);
  return s;
}

Result<File> ConfinedDir::resolve(std::string_view op, std::string_view rel, int flags, mode_t mode,
                                  bool followFinal) const {
  if (auto err = checkRel(rel)) return PathError(std::string(op), display(rel), err);
  const std::string relPath(rel);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | (followFinal ? 0 : O_NOFOLLOW));
  // O_TMPFILE contains O_DIRECTORY's bit: test the whole value, or a plain
  // O_DIRECTORY open would pass a mode and fail with EINVAL.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (noSymlinks_ ? RESOLVE_NO_SYMLINKS : 0);

  long fd;
  for (int attempt = 0;; attempt++) {
    fd = openat2Fn.load()(dir_.fd(), relPath.c_str(), &how, sizeof how);
    if (fd >= 0) break;
    // EAGAIN: the kernel saw a concurrent rename and could not prove ".."
    // stayed beneath the root; trying again is the documented answer.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    break;
  }
  if (fd >= 0) return File(static_cast<int>(fd), display(rel));

  const int e = errno;
  // A final link refused by O_NOFOLLOW shows as ELOOP, or as ENOTDIR when
  // O_DIRECTORY was asked too; tell it from a loop, a magic link or a file.
  auto finalIsLink = [&] {
    if (followFinal) return false;
    struct open_how probe {};
    probe.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    probe.resolve = how.resolve;
    long pfd = openat2Fn.load()(dir_.fd(), relPath.c_str(), &probe, sizeof probe);
    if (pfd < 0) return false;
    File p(static_cast<int>(pfd), "");
    auto info = p.Stat();
    return info && info->IsSymlink();
  };
  Error cause;
  switch (e) {
    case ENOSYS:
      cause = ErrNoOpenat2;
      break;
    case EXDEV:
      cause = ErrEscapes;
      break;
    case ELOOP:
      cause = (noSymlinks_ || finalIsLink()) ? ErrSymlink : Errno(e);
      break;
    case ENOTDIR:
      cause = finalIsLink() ? ErrSymlink : (flags & O_DIRECTORY) ? ErrNotDir : Errno(e);
      break;
    default:
      cause = Errno(e);
  }
  return PathError(std::string(op), display(rel), cause);
}

Result<std::pair<File, std::string>> ConfinedDir::openParent(std::string_view op,
                                                             std::string_view rel) const {
  if (auto err = checkRel(rel)) return PathError(std::string(op), display(rel), err);
  auto [parent, name] = SplitPath(rel);
  if (name.empty() || name == "." || name == "..")
    return PathError(std::string(op), display(rel), ErrInvalidPath);
  // The parent is in the middle of rel, so a link there is followed (beneath
  // the root only).
  auto dir = TRY(resolve(op, parent, O_PATH | O_DIRECTORY, 0, /*followFinal=*/true));
  return std::pair<File, std::string>(std::move(dir), std::move(name));
}

Result<File> ConfinedDir::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  return resolve("open", rel, flags, mode, /*followFinal=*/false);
}

Result<ConfinedDir> ConfinedDir::OpenDir(std::string_view rel) const {
  auto dir = TRY(resolve("open", rel, O_RDONLY | O_DIRECTORY, 0, /*followFinal=*/false));
  auto info = TRY(dir.Stat());
  ConfinedDir sub(std::move(dir), info);
  sub.noSymlinks_ = noSymlinks_;
  return sub;
}

Result<FileInfo> ConfinedDir::Lstat(std::string_view rel) const {
  auto f = TRY(resolve("lstat", rel, O_PATH, 0, /*followFinal=*/false));
  return f.Stat();
}

Result<FileInfo> ConfinedDir::Stat(std::string_view rel) const {
  auto f = TRY(resolve("stat", rel, O_PATH, 0, /*followFinal=*/true));
  return f.Stat();
}

Result<std::string> ConfinedDir::ReadFile(std::string_view rel, size_t maxSize) const {
  // O_NONBLOCK so that a FIFO planted at the path cannot hang the open.
  auto f = TRY(OpenFile(rel, O_RDONLY | O_NONBLOCK));
  auto info = TRY(f.Stat());
  if (!info.IsRegular()) return PathError("open", f.path(), ErrNotRegular);
  return f.ReadAll(maxSize);
}

Error ConfinedDir::Mkdir(std::string_view rel, mode_t mode) const {
  auto [parent, name] = TRY(openParent("mkdir", rel));
  if (::mkdirat(parent.fd(), name.c_str(), mode) < 0) return PathError("mkdir", display(rel), LastErrno());
  return {};
}

Error ConfinedDir::Remove(std::string_view rel) const {
  auto [parent, name] = TRY(openParent("remove", rel));
  struct stat st;
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
    return PathError("remove", display(rel), LastErrno());
  const int flag = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(parent.fd(), name.c_str(), flag) < 0) return PathError("remove", display(rel), LastErrno());
  return {};
}

Error ConfinedDir::Rename(std::string_view oldRel, std::string_view newRel, unsigned flags) const {
  auto from = openParent("rename", oldRel);
  if (!from) return LinkError("rename", display(oldRel), display(newRel), from.error());
  auto to = openParent("rename", newRel);
  if (!to) return LinkError("rename", display(oldRel), display(newRel), to.error());
  if (::renameat2(from->first.fd(), from->second.c_str(), to->first.fd(), to->second.c_str(), flags) < 0)
    return LinkError("rename", display(oldRel), display(newRel), LastErrno());
  return {};
}

// Walking a tree and following links that stay beneath the root.

Result<std::vector<ConfinedDir::DirEntry>> ConfinedDir::ReadDirSorted(std::string_view rel) const {
  auto f = TRY(resolve("open", rel, O_RDONLY | O_DIRECTORY, 0, /*followFinal=*/true));
  const std::string shown = f.path();
  DIR* d = ::fdopendir(f.fd());
  if (!d) return PathError("open", shown, LastErrno());
  (void)f.Release();  // the DIR stream owns the descriptor now
  std::vector<DirEntry> out;
  Error failure;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) failure = PathError("readdir", shown, LastErrno());
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    mode_t type = 0;
    switch (e->d_type) {
      case DT_REG: type = S_IFREG; break;
      case DT_DIR: type = S_IFDIR; break;
      case DT_LNK: type = S_IFLNK; break;
      case DT_FIFO: type = S_IFIFO; break;
      case DT_SOCK: type = S_IFSOCK; break;
      case DT_CHR: type = S_IFCHR; break;
      case DT_BLK: type = S_IFBLK; break;
      default: {
        // Some file systems leave the type out of the listing.
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = st.st_mode & S_IFMT;
      }
    }
    out.push_back(DirEntry{.Name = std::string(name), .Type = type});
  }
  ::closedir(d);
  if (failure) return failure;
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

Error ConfinedDir::MkdirAll(std::string_view rel, mode_t mode) const {
  if (auto err = checkRel(rel)) return PathError("mkdir", display(rel), err);
  std::string prefix;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t next = rel.find('/', pos);
    if (next == std::string_view::npos) next = rel.size();
    std::string_view part = rel.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (!prefix.empty()) prefix.push_back('/');
    prefix.append(part);
    if (part == "..") continue;  // resolved (beneath the root) by the next step
    auto made = Mkdir(prefix, mode);
    if (!made) continue;
    if (!Is(made, Errno(EEXIST))) return made;
    auto info = Stat(prefix);
    if (!info) return info.error();
    if (!info->IsDir()) return PathError("mkdir", display(prefix), ErrNotDir);
  }
  return {};
}

Result<File> ConfinedDir::OpenFileFollow(std::string_view rel, int flags, mode_t mode) const {
  return resolve("open", rel, flags, mode, /*followFinal=*/true);
}

Result<ConfinedDir> ConfinedDir::OpenDirFollow(std::string_view rel) const {
  auto dir = TRY(resolve("open", rel, O_RDONLY | O_DIRECTORY, 0, /*followFinal=*/true));
  auto info = TRY(dir.Stat());
  return ConfinedDir(std::move(dir), info);
}

Result<std::string> ConfinedDir::ReadFileFollow(std::string_view rel, size_t maxSize) const {
  // O_NONBLOCK so that a FIFO planted at the path cannot hang the open.
  auto f = TRY(OpenFileFollow(rel, O_RDONLY | O_NONBLOCK));
  auto info = TRY(f.Stat());
  if (!info.IsRegular()) return PathError("open", f.path(), ErrNotRegular);
  return f.ReadAll(maxSize);
}

// ---- Refusing every link ----

Result<ConfinedDir> ConfinedDir::OpenNoSymlinks(const std::string& root) {
  auto d = TRY(Open(root));
  d.noSymlinks_ = true;
  return d;
}

Result<ConfinedDir> ConfinedDir::WithoutSymlinks() const {
  auto d = TRY(OpenDir("."));
  d.noSymlinks_ = true;
  return d;
}

// Owner and mode changes that never follow a final link.
Error ConfinedDir::Chown(std::string_view rel, uid_t uid, gid_t gid) const {
  auto f = TRY(resolve("chown", rel, O_PATH, 0, /*followFinal=*/false));
  if (TRY(f.Stat()).IsSymlink()) return PathError("chown", f.path(), ErrSymlink);
  while (::fchownat(f.fd(), "", uid, gid, AT_EMPTY_PATH) < 0) {
    if (errno != EINTR) return PathError("chown", f.path(), LastErrno());
  }
  return {};
}

Error ConfinedDir::Chmod(std::string_view rel, mode_t mode) const {
  auto f = TRY(resolve("chmod", rel, O_PATH, 0, /*followFinal=*/false));
  if (TRY(f.Stat()).IsSymlink()) return PathError("chmod", f.path(), ErrSymlink);
  // An O_PATH descriptor takes no fchmod; its /proc entry names the very
  // inode that was opened, so the change cannot land anywhere else.
  const std::string proc = "/proc/self/fd/" + std::to_string(f.fd());
  while (::chmod(proc.c_str(), mode) < 0) {
    if (errno != EINTR) return PathError("chmod", f.path(), LastErrno());
  }
  return {};
}

// Removing a tree

namespace {

int openDirNoFollow(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes a folder's tree depth first, always relative to an open folder and
// never through a link; the climb back through ".." checks each folder's
// identity, so a folder moved meanwhile stops the removal instead of
// steering it elsewhere.
class TreeRemoval {
 public:
  explicit TreeRemoval(std::string shownRoot) : root_(std::move(shownRoot)) {}

  Error Run(const File& parent, const std::string& name) {
    int fd = openDirNoFollow(parent.fd(), name.c_str());
    if (fd < 0) {
      if (errno == ENOENT) return {};
      return PathError("remove", root_, LastErrno());
    }
    cur_ = File(fd, root_);
    stack_.push_back(Frame{name, TRY(cur_.Stat())});
    // A tree that is itself a mount point belongs to another file system.
    if (stack_.front().info.Dev != TRY(parent.Stat()).Dev) return PathError("remove", root_, Errno(EXDEV));
    for (;;) {
      std::string sub = TRY(removeNonFolders());
      if (!sub.empty()) {
        TRY(enter(sub));
        continue;
      }
      if (stack_.size() == 1) {
        cur_ = File();
        if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT)
          return PathError("remove", root_, LastErrno());
        return {};
      }
      TRY(climbAndRemove());
    }
  }

 private:
  // One folder entered: its name in its parent and its identity.
  struct Frame {
    std::string name;
    FileInfo info;
  };

  std::string shown() const {
    std::string s = root_;
    for (size_t i = 1; i < stack_.size(); ++i) s += "/" + stack_[i].name;
    return s;
  }

  // Removes the current folder's entries that are not folders, up to the
  // first folder; that folder's name, or "" when none is left.
  Result<std::string> removeNonFolders() {
    int lfd = ::openat(cur_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lfd < 0) return PathError("open", shown(), LastErrno());
    DIR* d = ::fdopendir(lfd);
    if (!d) {
      Error err = PathError("open", shown(), LastErrno());
      ::close(lfd);
      return err;
    }
    std::string sub;
    Error failure;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) failure = PathError("readdir", shown(), LastErrno());
        break;
      }
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat est;
        isDir = ::fstatat(cur_.fd(), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
      }
      if (isDir) {
        sub = std::string(n);
        break;
      }
      if (::unlinkat(cur_.fd(), e->d_name, 0) < 0 && errno != ENOENT) {
        failure = PathError("remove", shown() + "/" + std::string(n), LastErrno());
        break;
      }
    }
    ::closedir(d);
    if (failure) return failure;
    return sub;
  }

  // Makes sub the current folder; one that vanished or became something
  // else since the listing is not entered (the next listing decides).
  Error enter(const std::string& sub) {
    int cfd = openDirNoFollow(cur_.fd(), sub.c_str());
    if (cfd < 0) {
      const int e = errno;
      if (e == ENOENT) return {};
      if ((e == ENOTDIR || e == ELOOP) && ::unlinkat(cur_.fd(), sub.c_str(), 0) == 0) return {};
      return PathError("remove", shown() + "/" + sub, Errno(e));
    }
    File child(cfd, "");
    auto info = child.Stat();
    if (!info) return info.error();
    // Never into another file system mounted below the tree: its files are
    // not part of what is being removed.
    if (info->Dev != stack_.front().info.Dev) return PathError("remove", shown() + "/" + sub, Errno(EXDEV));
    stack_.push_back(Frame{sub, *info});
    cur_ = std::move(child);
    return {};
  }

  // The current folder is empty: back to its parent, which must still be
  // the folder entered, then remove it.
  Error climbAndRemove() {
    int up = ::openat(cur_.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return PathError("open", shown() + "/..", LastErrno());
    File upper(up, "");
    auto info = upper.Stat();
    if (!info) return info.error();
    const std::string leaf = stack_.back().name;
    stack_.pop_back();
    if (!info->SameFile(stack_.back().info)) return PathError("remove", shown(), ErrChanged);
    cur_ = std::move(upper);
    if (::unlinkat(cur_.fd(), leaf.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT)
      return PathError("remove", shown() + "/" + leaf, LastErrno());
    return {};
  }

  const std::string root_;  // the tree's root as shown in errors
  std::vector<Frame> stack_;
  File cur_;
};

}  // namespace

Error ConfinedDir::RemoveAll(std::string_view rel) const {
  auto [parent, name] = TRY(openParent("remove", rel));
  struct stat st;
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return {};
    return PathError("remove", display(rel), LastErrno());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.fd(), name.c_str(), 0) < 0 && errno != ENOENT)
      return PathError("remove", display(rel), LastErrno());
    return {};
  }
  return TreeRemoval(display(rel)).Run(parent, name);
}

}  // namespace base::fs
