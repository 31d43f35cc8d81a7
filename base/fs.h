// Files and folders the safe way: private files replaced in one step, private
// folders with their owner checked, opens that never follow a final symbolic
// link, and reads with a size cap. Every descriptor is close-on-exec.
//
// Errors: every failure is a base::PathError (or LinkError for a rename)
// naming the operation and path and wrapping either a bare errno
// (base::Errno) or one of the fixed errors below. The fixed errors carry an
// errno too, so both of these hold for a refused link:
//   base::Is(err, base::fs::ErrSymlink)   base::Is(err, base::Errno(ELOOP))
// and base::As<base::PathErrorInfo>(err) gives the operation and path.
//
// Confining paths that come from outside to one folder: see
// base/confined_dir.h.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base::fs {

// A symbolic link where a real file or folder is required (errno ELOOP).
extern const Error ErrSymlink;
// Not a folder where one is required (errno ENOTDIR).
extern const Error ErrNotDir;
// Not a regular file where one is required (errno EINVAL).
extern const Error ErrNotRegular;
// The folder or file belongs to another user (errno EPERM).
extern const Error ErrOwner;
// The file is larger than the caller's cap (errno EFBIG).
extern const Error ErrTooLarge;
// The folder or file was replaced while it was being opened (errno ESTALE).
extern const Error ErrChanged;

// What lstat/fstat report.
struct FileInfo {
  dev_t Dev = 0;
  ino_t Ino = 0;
  mode_t Mode = 0;  // type and permission bits, as st_mode
  uid_t Uid = 0;
  gid_t Gid = 0;
  nlink_t Nlink = 0;
  int64_t Size = 0;
  struct timespec MTime {};

  static FileInfo FromStat(const struct stat& st);
  bool IsDir() const { return S_ISDIR(Mode); }
  bool IsRegular() const { return S_ISREG(Mode); }
  bool IsSymlink() const { return S_ISLNK(Mode); }
  bool IsSocket() const { return S_ISSOCK(Mode); }
  // Permission bits only (07777).
  mode_t Perm() const { return Mode & 07777; }
  // Same device and inode.
  bool SameFile(const FileInfo& o) const { return Dev == o.Dev && Ino == o.Ino; }
};

// An open descriptor that closes itself. Move-only.
class File {
 public:
  File() = default;
  // Takes ownership of fd; path is only used in error texts.
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives up ownership of the descriptor.
  int Release();
  // Closes and reports the close error; closing twice is a no-op.
  Error Close();

  // One read(2); 0 at end of file. Retries on EINTR.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Reads to end of file. More than maxSize bytes: ErrTooLarge (nothing is
  // returned; the file is never read far beyond the cap).
  Result<std::string> ReadAll(size_t maxSize);
  // Writes everything, retrying short writes and EINTR.
  Error WriteAll(std::string_view data);
  Error WriteAll(std::span<const uint8_t> data);
  Error Sync();
  Error Chmod(mode_t mode);
  Error Truncate(int64_t size);
  Result<FileInfo> Stat() const;

 private:
  int fd_ = -1;
  std::string path_;
};

// lstat(2): a final symbolic link is described, not followed.
Result<FileInfo> Lstat(const std::string& path);
// stat(2): follows links.
Result<FileInfo> Stat(const std::string& path);

// open(2) with O_NOFOLLOW and O_CLOEXEC always added: a final symbolic link
// fails with ErrSymlink. With O_CREAT the file is made with `mode` (less the
// umask; call File::Chmod to set it exactly).
Result<File> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0600);
// open(2) with O_CLOEXEC added; links are followed.
Result<File> Open(const std::string& path, int flags, mode_t mode = 0600);

// Reads a whole file (following links) of at most maxSize bytes, else
// ErrTooLarge.
Result<std::string> ReadFile(const std::string& path, size_t maxSize);
// Like ReadFile, but a final symbolic link is refused (ErrSymlink) and the
// file must be a regular file (ErrNotRegular).
Result<std::string> ReadFileNoFollow(const std::string& path, size_t maxSize);

struct WriteFileOptions {
  // The temporary file's name in the target's folder is TempPrefix + 12
  // random hex digits. Empty: "." + the target's base name + ".tmp-".
  std::string TempPrefix;
  // The exact mode of the new file (the umask does not apply).
  mode_t Mode = 0600;
  // fsync the file before the rename and the folder after it.
  bool Sync = true;
};

// Whether name is one WriteFileAtomic gives its temporary file with this
// TempPrefix: the prefix and 12 lower-case hex digits.
bool IsAtomicTempName(std::string_view name, std::string_view prefix);

// Removes the regular files of this user's in the open folder dirfd whose
// names ours accepts and that were last written more than a minute ago: the
// temporary copies of writers that died between creating and renaming them
// (a write under way is far younger). Failures are passed over.
void RemoveStaleTemps(int dirfd, const std::function<bool(std::string_view)>& ours);
// The same for the WriteFileAtomic temporary files with this TempPrefix in
// the folder dir, when it is a folder (not a link) of this user's that only
// its owner can reach; otherwise nothing is touched.
void RemoveStaleAtomicTemps(const std::string& dir, std::string_view prefix);

// Replaces path in one step: writes data to a new temporary file in the same
// folder (created exclusively, never through a link), syncs it, closes it and
// renames it over path, then syncs the folder. Readers see the old content or
// the new one, never a part. On any failure before the rename the temporary
// file is removed and path is untouched. A target that is a symbolic link is
// replaced, not followed.
//
// The failing step is the error's operation (As<PathErrorInfo>):
//   "create" (the temporary file), "chmod", "write", "sync", "close",
//   "rename" (a LinkError, old = temporary, new = path), and "sync dir" when
//   only syncing the folder after the rename failed (path then already holds
//   the new content).
Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteFileOptions& opts = {});
// The same inside an open folder: name is one element, and the temporary
// file, the rename and the folder's sync all go through dir's descriptor, so
// a folder swapped after dir was opened and checked cannot redirect the
// write. Errors name dir.path() joined with the file.
Error WriteFileAtomicAt(const File& dir, const std::string& name, std::string_view data,
                        const WriteFileOptions& opts = {});

// Checks a folder without following a link: ErrSymlink for a link, ErrNotDir
// for anything but a folder, ErrOwner when its owner is not the effective
// user. A missing folder is a PathError wrapping ENOENT. Returns its info.
Result<FileInfo> CheckOwnedDir(const std::string& path);

// mkdir -p: creates path and any missing parents with `mode` (less the
// umask). An element that exists already is left as it is, whatever it is;
// the caller judges the result. The operation of a failure is "lstat" or
// "mkdir".
Error MkdirAll(const std::string& path, mode_t mode);

// Like MkdirAll, and the parent of every folder it creates is synced before
// it returns, so a file written durably into a new folder cannot vanish with
// the folder after a power loss. A failed sync is the error ("sync dir").
Error MkdirAllSynced(const std::string& path, mode_t mode);

// Syncs the open folder fd: its entries (a rename, a new file or folder)
// reach stable storage. Every folder sync of the kit goes through it.
Error SyncDirFd(int fd);

namespace testing {
// Makes SyncDirFd of the folder at path (the same device and inode) fail with
// err, for tests of what a caller does with the failure; an empty path ends
// it. Process-wide.
void FailDirSync(const std::string& path, Error err);
}  // namespace testing

// Makes sure path is a private folder: creates it and any missing parents
// with mode 0700 (the umask may only narrow it), checks it as CheckOwnedDir
// does, then sets its mode to exactly 0700. The operation of a failure is
// "mkdir", "lstat" or "chmod".
Error EnsurePrivateDir(const std::string& path);

// The folder part and the last element of a path ("a/b" -> "a", "b";
// "b" -> ".", "b"; "/b" -> "/", "b"). Trailing slashes are ignored.
std::pair<std::string, std::string> SplitPath(std::string_view path);

// The shortest path that names the same file by lexical rules alone (the
// file system is never asked): doubled slashes become one, "." elements go,
// each ".." removes the element before it, and a trailing slash goes.
// A ".." with nothing before it is dropped at the root ("/../a" is "/a")
// and kept in a relative path ("../a", "a/../../b" is "../b"). The empty
// path, and any path that cleans to nothing ("a/.."), is ".".
std::string CleanPath(std::string_view path);

}  // namespace base::fs
