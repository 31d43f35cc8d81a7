// The file store: one owner-only file per item. Every look-up goes through a
// descriptor of the folder opened without following a link, so the checks and
// the reads concern the same folder and file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cerrno>
#include <string>

#include "base/fs.h"
#include "internal/keychain/keychain.h"

namespace ostrel::keychain {

namespace {

bool isLowerOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// [a-z][a-z_]{0,63}
bool plainItemName(std::string_view s) {
  if (s.empty() || s.size() > 64 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s) {
    if (!isLowerOrUnderscore(c)) return false;
  }
  return true;
}

// A plain name, or one behind the account prefix "account_" + 64 hex + "_".
bool validItemName(std::string_view s) {
  if (plainItemName(s)) return true;
  constexpr std::string_view prefix = "account_";
  if (s.size() < prefix.size() + 65 || s.substr(0, prefix.size()) != prefix) return false;
  std::string_view hex = s.substr(prefix.size(), 64);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (s[prefix.size() + 64] != '_') return false;
  return plainItemName(s.substr(prefix.size() + 65));
}

bool ownerOnly(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

base::Error locked(std::string_view what) { return base::Mask(ErrLocked, ErrLocked.message() + ": " + std::string(what)); }

base::Error errCannotRead() { return locked("credentials file cannot be read"); }
base::Error errFileNotPrivate() { return locked("credentials files must be readable by their owner only"); }
base::Error errFolderNotPrivate() { return locked("the credentials folder must be readable by its owner only"); }

// The write is done only once its folder entry is on stable storage.
base::Error syncFolder(int dirfd) {
  if (base::fs::SyncDirFd(dirfd)) return base::New("keychain: write: the credentials folder cannot be synced");
  return {};
}

int openDir(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// "." + an item name + "." + 16 hex digits: the name write gives its
// temporary file.
bool fileTempName(std::string_view s) {
  const auto dot = s.rfind('.');
  if (s.size() < 2 || s[0] != '.' || dot == 0 || dot == std::string_view::npos || s.size() - dot - 1 != 16) return false;
  for (char c : s.substr(dot + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return validItemName(s.substr(1, dot - 1));
}

}  // namespace

void Files::sweep(int dirfd) {
  if (swept_.exchange(true)) return;
  struct stat st {};
  if (::fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode) || !ownerOnly(st)) {
    swept_ = false;  // not this store's folder yet: judged again next time
    return;
  }
  base::fs::RemoveStaleTemps(dirfd, fileTempName);
}

base::Result<SecretBytes> Files::Get(const base::Context&, std::string_view item) {
  if (!validItemName(item)) return ErrFileItem;
  std::string name(item);
  int d = openDir(dir_);
  if (d < 0) {
    if (errno == ENOENT) return ErrNotFound;
    if (errno == ELOOP || errno == ENOTDIR) return errFileNotPrivate();
    return errCannotRead();
  }
  base::fs::File dir(d, dir_);
  sweep(dir.fd());
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ErrNotFound : errCannotRead();
  }
  struct stat dst {};
  if (::fstat(dir.fd(), &dst) != 0) return errCannotRead();
  // Only a regular file is opened: a device or a pipe in its place is never
  // touched.
  if (!S_ISREG(st.st_mode) || !ownerOnly(st) || !ownerOnly(dst)) return errFileNotPrivate();

  int f = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) {
    if (errno == ENOENT) return ErrNotFound;
    if (errno == ELOOP) return errFileNotPrivate();
    return errCannotRead();
  }
  base::fs::File file(f, dir_ + "/" + name);
  struct stat fst {};
  if (::fstat(file.fd(), &fst) != 0) return errCannotRead();
  // Replaced between the look and the open: judge the file that was opened.
  if (!S_ISREG(fst.st_mode) || !ownerOnly(fst)) return errFileNotPrivate();

  SecretBytes value(static_cast<size_t>(fst.st_size));
  size_t got = 0;
  while (got < value.size()) {
    auto n = file.Read({value.data() + got, value.size() - got});
    if (!n || *n == 0) return errCannotRead();
    got += *n;
  }
  return value;
}

base::Error Files::Put(const base::Context&, std::string_view item, ByteView value) {
  return write(item, value, /*replace=*/true);
}

base::Error Files::Add(const base::Context&, std::string_view item, ByteView value) {
  return write(item, value, /*replace=*/false);
}

base::Error Files::write(std::string_view item, ByteView value, bool replace) {
  if (!validItemName(item)) return ErrFileItem;
  // Never changes the mode of a folder that exists: the checks below judge it.
  // Folders it makes are synced into their parents: the item must not vanish
  // with its folder after a power loss.
  if (base::fs::MkdirAllSynced(dir_, 0700))
    return base::New("keychain: write: the credentials folder cannot be created");
  int d = openDir(dir_);
  if (d < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return errFolderNotPrivate();
    return base::New("keychain: write: the credentials folder cannot be created");
  }
  base::fs::File dir(d, dir_);
  struct stat dst {};
  if (::fstat(dir.fd(), &dst) != 0 || !S_ISDIR(dst.st_mode) || !ownerOnly(dst)) return errFolderNotPrivate();
  sweep(dir.fd());

  auto suffix = base::crypto::RandomHex(8);
  if (!suffix) return base::New("keychain: write: the credentials file cannot be created");
  std::string name(item);
  std::string tmp = "." + name + "." + *suffix;
  int f = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f < 0) return base::New("keychain: write: the credentials file cannot be created");
  base::fs::File file(f, dir_ + "/" + tmp);

  auto writeFailed = [&] {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return base::New("keychain: write: the credentials file cannot be written");
  };
  if (file.Chmod(0600) || file.WriteAll(value) || file.Sync() || file.Close()) return writeFailed();
  if (!replace) {
    // A hard link never replaces: the item that is there stays. Anything but
    // a regular file at its name (a planted link, a FIFO) is no item and is
    // replaced.
    if (::linkat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str(), 0) == 0) {
      ::unlinkat(dir.fd(), tmp.c_str(), 0);
      return syncFolder(dir.fd());
    }
    const int linkErr = errno;
    struct stat there {};
    if (linkErr != EEXIST || ::fstatat(dir.fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISREG(there.st_mode)) {
      ::unlinkat(dir.fd(), tmp.c_str(), 0);
      return linkErr == EEXIST ? ErrExists : base::New("keychain: write: the credentials file cannot be created");
    }
  }
  if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str()) != 0) {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return base::New("keychain: write: the credentials file cannot be replaced");
  }
  return syncFolder(dir.fd());
}

base::Error Files::Delete(const base::Context&, std::string_view item) {
  if (!validItemName(item)) return ErrFileItem;
  int d = openDir(dir_);
  if (d < 0) {
    if (errno == ENOENT) return {};
    return base::New("keychain: delete: the credentials file cannot be removed");
  }
  base::fs::File dir(d, dir_);
  std::string name(item);
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::New("keychain: delete: the credentials file cannot be removed");
  }
  return {};
}

}  // namespace ostrel::keychain
