// A folder handle that keeps every path beneath it. Use it for every path
// that comes from outside (a peer, a tool call, a manifest).
//
// Paths given to its methods are relative to the root and resolved by the
// kernel (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so the answer
// cannot be raced by someone changing the tree:
//   - an absolute path, or ".." climbing above the root, fails with
//     ErrEscapes; ".." that stays beneath the root is allowed ("a/../b");
//   - a symbolic link in the middle of a path is followed only when its
//     target stays beneath the root (a relative target); an absolute target
//     or one that climbs out fails with ErrEscapes; /proc-style magic links
//     are refused;
//   - the last element is never followed when it is a link: OpenFile and
//     OpenDir fail with fs::ErrSymlink, Lstat describes the link, Remove and
//     Rename act on the link itself. Only Stat follows a final link, and only
//     when it stays beneath the root;
//   - an empty path or one holding a NUL byte fails with ErrInvalidPath;
//     "." is the root itself (Remove and Rename refuse it).
// Kernels without openat2 (before 5.6, or a filter that hides it) make every
// relative operation fail with ErrNoOpenat2; nothing falls back to an
// unconfined lookup.
//
// Errors are PathErrors ("openat2", "mkdir", "remove", ...) naming the root
// joined with the relative path, or LinkErrors for Rename.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace base::fs {

// The path leaves the root (errno EXDEV).
extern const Error ErrEscapes;
// Empty path, NUL byte, or "." / ".." where a name is needed (errno EINVAL).
extern const Error ErrInvalidPath;
// The kernel has no openat2 (errno ENOSYS).
extern const Error ErrNoOpenat2;

class ConfinedDir {
 public:
  // Opens root, which must be a real folder (its last element not a link).
  // The folder's device and inode are checked again on the open descriptor,
  // so a swap between the check and the open fails with ErrChanged.
  static Result<ConfinedDir> Open(const std::string& root);

  ConfinedDir() = default;
  ConfinedDir(ConfinedDir&&) noexcept = default;
  ConfinedDir& operator=(ConfinedDir&&) noexcept = default;

  bool valid() const { return dir_.valid(); }
  int fd() const { return dir_.fd(); }
  // The root's path as given (for messages; operations never use it).
  const std::string& path() const { return dir_.path(); }
  // The root's device and inode as checked when opened.
  const FileInfo& info() const { return info_; }

  // open(2) beneath the root; O_NOFOLLOW and O_CLOEXEC are always added. With
  // O_CREAT a missing file is made with `mode` (less the umask).
  Result<File> OpenFile(std::string_view rel, int flags, mode_t mode = 0600) const;
  // A handle on a folder beneath the root, itself confined to that folder.
  Result<ConfinedDir> OpenDir(std::string_view rel) const;
  // Information on rel; a final link is described, not followed.
  Result<FileInfo> Lstat(std::string_view rel) const;
  // Information on rel, following a final link that stays beneath the root.
  Result<FileInfo> Stat(std::string_view rel) const;
  // Reads a regular file of at most maxSize bytes (fs::ErrTooLarge beyond).
  Result<std::string> ReadFile(std::string_view rel, size_t maxSize) const;
  // Makes one folder (its parent must exist).
  Error Mkdir(std::string_view rel, mode_t mode = 0700) const;
  // Removes a file, a link or an empty folder.
  Error Remove(std::string_view rel) const;
  // renameat2 within the root; flags are renameat2's (RENAME_NOREPLACE,
  // RENAME_EXCHANGE) or 0.
  Error Rename(std::string_view oldRel, std::string_view newRel, unsigned flags = 0) const;

  // Walking a tree and following links that stay beneath the root.
  struct DirEntry {
    std::string Name;
    mode_t Type = 0;  // S_IFMT bits of the entry itself (a link is S_IFLNK)
    bool IsDir() const { return S_ISDIR(Type); }
    bool IsRegular() const { return S_ISREG(Type); }
    bool IsSymlink() const { return S_ISLNK(Type); }
  };
  // The entries of the folder rel ("." and ".." left out) in byte order of
  // their names. A final link in rel is followed while it stays beneath the
  // root; the entries themselves are described, never followed.
  Result<std::vector<DirEntry>> ReadDirSorted(std::string_view rel) const;
  // mkdir -p beneath the root: makes every missing folder of rel with `mode`
  // (less the umask). An existing folder, or a link to one beneath the root,
  // is fine; anything else in the way fails with ErrNotDir. "." is a no-op.
  Error MkdirAll(std::string_view rel, mode_t mode = 0700) const;
  // OpenFile that follows a final link while its target stays beneath the
  // root (an absolute or climbing target fails with ErrEscapes).
  Result<File> OpenFileFollow(std::string_view rel, int flags, mode_t mode = 0600) const;
  // OpenDir that follows a final link the same way: a child root.
  Result<ConfinedDir> OpenDirFollow(std::string_view rel) const;
  // ReadFile that follows a final link the same way.
  Result<std::string> ReadFileFollow(std::string_view rel, size_t maxSize) const;

  // Owner and mode changes that never follow a final link ("." is the root).
  // Hands rel to uid and gid (as chown: -1 keeps one); a link fails with
  // fs::ErrSymlink, an interrupted call is repeated.
  Error Chown(std::string_view rel, uid_t uid, gid_t gid) const;
  // Sets rel's permission bits; a link fails with fs::ErrSymlink.
  Error Chmod(std::string_view rel, mode_t mode) const;

 private:
  ConfinedDir(File dir, FileInfo info) : dir_(std::move(dir)), info_(info) {}

  // The descriptor of rel's folder, opened beneath the root, and rel's last
  // element (never empty, "." or "..").
  Result<std::pair<File, std::string>> openParent(std::string_view op, std::string_view rel) const;
  Result<File> resolve(std::string_view op, std::string_view rel, int flags, mode_t mode,
                       bool followFinal) const;
  std::string display(std::string_view rel) const;

  File dir_;
  FileInfo info_;

  // ---- Refusing every link ----
 public:
  // Opens root as Open does, but every later operation refuses a symbolic
  // link anywhere in its relative path (RESOLVE_NO_SYMLINKS), not only one
  // that leads out: a folder swapped for a link below the root cannot
  // redirect a write. Folders opened through it keep the mode.
  static Result<ConfinedDir> OpenNoSymlinks(const std::string& root);
  bool NoSymlinks() const { return noSymlinks_; }
  // A second handle on this root that refuses every link as OpenNoSymlinks
  // does, for a caller that has resolved its links itself.
  Result<ConfinedDir> WithoutSymlinks() const;

 private:
  bool noSymlinks_ = false;

  // ---- Removing a tree ----
 public:
  // Removes rel and everything below it without ever following a link: each
  // folder is opened no-follow by descriptor below its parent's, each entry is
  // removed with unlinkat on that descriptor, and a link is removed as a link
  // (its target is never touched). Climbing back up re-opens ".." and checks
  // its device and inode, so a folder moved meanwhile stops the removal
  // instead of redirecting it. A folder on another file system (a mount
  // point, rel itself included) is never entered: the removal stops there
  // with EXDEV. Open descriptors stay few at any depth. A missing rel is no
  // error; "." is refused.
  Error RemoveAll(std::string_view rel) const;
};

namespace detail {
// Replaces the openat2 system call, for tests of kernels that lack it.
// Returns the previous function; nullptr restores the real call.
using Openat2Fn = long (*)(int dirfd, const char* path, void* how, size_t size);
Openat2Fn SetOpenat2ForTesting(Openat2Fn fn);
}  // namespace detail

}  // namespace base::fs
