// The file store: one owner-only file per item. Every look-up goes through a
// descriptor of the folder opened without following a link, so the checks and
// the reads concern the same folder and file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/keychain/keychain.h"

namespace ostrel::keychain {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

// Creates path and its missing parents with mode 0700; never changes the mode
// of a folder that exists.
bool mkdirAll(const std::string& path) {
  if (path.empty()) return false;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

int openDir(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

base::Result<SecretBytes> Files::Get(const base::Context&, std::string_view item) {
  if (!validItemName(item)) return ErrFileItem;
  std::string name(item);
  int d = openDir(dir_);
  if (d < 0) {
    if (errno == ENOENT) return ErrNotFound;
    if (errno == ELOOP || errno == ENOTDIR) return errFileNotPrivate();
    return errCannotRead();
  }
  Fd dir(d);
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ErrNotFound : errCannotRead();
  }
  struct stat dst {};
  if (::fstat(dir.get(), &dst) != 0) return errCannotRead();
  // Only a regular file is opened: a device or a pipe in its place is never
  // touched.
  if (!S_ISREG(st.st_mode) || !ownerOnly(st) || !ownerOnly(dst)) return errFileNotPrivate();

  int f = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) {
    if (errno == ENOENT) return ErrNotFound;
    if (errno == ELOOP) return errFileNotPrivate();
    return errCannotRead();
  }
  Fd file(f);
  struct stat fst {};
  if (::fstat(file.get(), &fst) != 0) return errCannotRead();
  // Replaced between the look and the open: judge the file that was opened.
  if (!S_ISREG(fst.st_mode) || !ownerOnly(fst)) return errFileNotPrivate();

  SecretBytes value(static_cast<size_t>(fst.st_size));
  size_t got = 0;
  while (got < value.size()) {
    ssize_t n = ::read(file.get(), value.data() + got, value.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errCannotRead();
    got += static_cast<size_t>(n);
  }
  return value;
}

base::Error Files::Put(const base::Context&, std::string_view item, ByteView value) {
  if (!validItemName(item)) return ErrFileItem;
  if (!mkdirAll(dir_)) return base::New("keychain: write: the credentials folder cannot be created");
  int d = openDir(dir_);
  if (d < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return errFolderNotPrivate();
    return base::New("keychain: write: the credentials folder cannot be created");
  }
  Fd dir(d);
  struct stat dst {};
  if (::fstat(dir.get(), &dst) != 0 || !S_ISDIR(dst.st_mode) || !ownerOnly(dst)) return errFolderNotPrivate();

  auto suffix = base::crypto::RandomHex(8);
  if (!suffix) return base::New("keychain: write: the credentials file cannot be created");
  std::string name(item);
  std::string tmp = "." + name + "." + *suffix;
  int f = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f < 0) return base::New("keychain: write: the credentials file cannot be created");
  Fd file(f);

  auto writeFailed = [&] {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return base::New("keychain: write: the credentials file cannot be written");
  };
  if (::fchmod(file.get(), 0600) != 0) return writeFailed();
  size_t put = 0;
  while (put < value.size()) {
    ssize_t n = ::write(file.get(), value.data() + put, value.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return writeFailed();
    put += static_cast<size_t>(n);
  }
  if (::fsync(file.get()) != 0) return writeFailed();
  if (::close(file.release()) != 0) return writeFailed();
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return base::New("keychain: write: the credentials file cannot be replaced");
  }
  ::fsync(dir.get());
  return {};
}

base::Error Files::Delete(const base::Context&, std::string_view item) {
  if (!validItemName(item)) return ErrFileItem;
  int d = openDir(dir_);
  if (d < 0) {
    if (errno == ENOENT) return {};
    return base::New("keychain: delete: the credentials file cannot be removed");
  }
  Fd dir(d);
  std::string name(item);
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::New("keychain: delete: the credentials file cannot be removed");
  }
  return {};
}

}  // namespace ostrel::keychain
