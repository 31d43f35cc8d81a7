#include "qev-executor-sdk/codingagents/claude_pins.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/process.h"
#include "base/text.h"

namespace qevexecutor {

namespace {

constexpr size_t hashChunk = size_t{1} << 20;

// Kernels that refuse executable memfds unless asked (vm.memfd_noexec) know
// this flag; older ones refuse the flag itself, and then need no asking.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

std::string joinVersions(const std::vector<Pin>& pins) {
  std::string out;
  for (const auto& p : pins) {
    if (!out.empty()) out += ", ";
    out += p.Version;
  }
  return out;
}

base::Result<struct stat> statFd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::PathError("stat", path, base::LastErrno()));
  return st;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The version in the output of "--version": trimmed, cut before its first
// space ("2.1.318 (Claude Code)" gives "2.1.318").
std::string claudeVersionOf(std::string_view out) {
  out = base::TrimSpaceASCII(out);
  return std::string(out.substr(0, out.find(' ')));
}

base::Result<std::string> runVersion(const base::Context& ctx, const ClaudePinCheck& c, int fd) {
  std::vector<std::string> args = c.command;
  args.push_back("--version");
  base::SpawnOptions so{.Path = c.command[0], .Args = std::move(args), .Env = c.env, .ExecFd = fd};
  if (c.runAs) so.Cred = base::Credential{.UID = c.runAs->UID, .GID = c.runAs->GID, .Groups = c.runAs->Groups};
  auto [vctx, cancel] = base::WithTimeout(ctx, c.versionTimeout);
  auto r = base::RunCapture(vctx, std::move(so));
  cancel();
  const std::string what = c.name + " --version";
  if (!r) return std::unexpected(base::Wrap(r.error(), what));
  if (!r->Status.Success()) return std::unexpected(base::Wrap(base::New(r->Status.String()), what));
  return r->Stdout.Data;
}

}  // namespace

std::string_view claudePlatformKey() {
#if defined(__APPLE__)
#define QEV_PIN_OS "darwin"
#else
#define QEV_PIN_OS "linux"
#endif
#if defined(__aarch64__)
  return QEV_PIN_OS "/arm64";
#else
  return QEV_PIN_OS "/amd64";
#endif
#undef QEV_PIN_OS
}

base::Result<std::string> fileSHA256(int fd) {
  base::crypto::Sha256Hasher h;
  std::vector<uint8_t> buf(hashChunk);
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::SyscallError("read", base::LastErrno()));
    if (n == 0) break;
    h.Update(base::crypto::ByteView(buf.data(), static_cast<size_t>(n)));
    off += n;
  }
  auto d = h.Final();
  return base::HexEncode(base::ByteSpan(d.data(), d.size()));
}

base::Result<std::string> fileSHA256(const std::string& path) {
  auto f = base::fs::Open(path, O_RDONLY);
  if (!f) return std::unexpected(f.error());
  auto d = fileSHA256(f->fd());
  if (!d) return std::unexpected(base::PathError("read", path, d.error()));
  return d;
}

namespace {

base::Result<base::fs::File> newMemfd(const std::string& path) {
  int fd = ::memfd_create("pinned", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("pinned", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(base::SyscallError("memfd_create", base::LastErrno()));
  return base::fs::File(fd, path);
}

base::Error writeAllFd(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::SyscallError("write", base::LastErrno());
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// A copy of the file in memory that nothing can change any more: what is
// hashed from it is exactly what a launch from it runs, whatever happens to
// the file on disk (an in-place rewrite included).
base::Result<base::fs::File> sealedCopy(int from, const std::string& path) {
  auto copy = newMemfd(path);
  if (!copy) return std::unexpected(copy.error());
  std::vector<uint8_t> buf(hashChunk);
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(from, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::PathError("read", path, base::LastErrno()));
    if (n == 0) break;
    if (base::Error err = writeAllFd(copy->fd(), buf.data(), static_cast<size_t>(n))) {
      return std::unexpected(base::Wrap(err, "copy " + path));
    }
    off += n;
  }
  if (::fcntl(copy->fd(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return std::unexpected(base::SyscallError("seal " + path, base::LastErrno()));
  }
  return copy;
}

}  // namespace

base::Result<std::shared_ptr<ClaudeExecutable>> ClaudeExecutable::open(const std::string& path) {
  auto f = base::fs::Open(path, O_RDONLY);
  if (!f) return std::unexpected(f.error());
  auto st = statFd(f->fd(), path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(base::PathError("open", path, base::fs::ErrNotRegular));
  auto sealed = sealedCopy(f->fd(), path);
  if (!sealed) return std::unexpected(sealed.error());
  auto d = fileSHA256(sealed->fd());
  if (!d) return std::unexpected(base::PathError("read", path, d.error()));
  std::shared_ptr<ClaudeExecutable> e(new ClaudeExecutable());
  e->file_ = std::move(*f);
  e->sealed_ = std::move(*sealed);
  e->path_ = path;
  e->info_ = base::fs::FileInfo::FromStat(*st);
  e->digest_ = *d;
  // The state was taken before the copy: a change during it moves the
  // state again, and the file on disk is hashed anew next time.
  std::lock_guard lk(e->mu_);
  e->fileDigest_ = *d;
  e->size_ = st->st_size;
  e->ctime_ = st->st_ctim;
  return e;
}

base::Result<std::string> ClaudeExecutable::fileDigest() {
  auto st = statFd(file_.fd(), path_);
  if (!st) return std::unexpected(st.error());
  {
    std::lock_guard lk(mu_);
    if (st->st_size == size_ && sameTime(st->st_ctim, ctime_)) return fileDigest_;
  }
  // Hashed outside the lock; the file's state is taken before the read, so
  // a change during it moves the state again and is hashed next time.
  auto d = fileSHA256(file_.fd());
  if (!d) return std::unexpected(base::PathError("read", path_, d.error()));
  std::lock_guard lk(mu_);
  fileDigest_ = *d;
  size_ = st->st_size;
  ctime_ = st->st_ctim;
  return *d;
}

base::Error checkPinnedFile(ClaudeExecutable& exe, const Pin& pin, std::string_view name) {
  auto d = exe.fileDigest();
  if (!d) return d.error();
  const std::string platform(claudePlatformKey());
  auto want = pin.SHA256.find(platform);
  const std::string wanted = want == pin.SHA256.end() ? std::string() : want->second;
  if (*d != wanted) return base::New(claudeDigestRefusal(exe.path(), pin.Version, platform, *d, wanted, name));
  if (exe.digest() != wanted) {
    return base::New(claudeDigestRefusal(exe.path(), pin.Version, platform, exe.digest(), wanted, name));
  }
  return {};
}

std::string claudeDigestRefusal(std::string_view path, std::string_view version, std::string_view platform,
                                std::string_view got, std::string_view want, std::string_view name) {
  return fmt::format("{} is not the pinned {} {} binary for {} (sha256 {}, want {}): refused (fail-closed)", path,
                     name, version, platform, got, want);
}

base::Result<ClaudePinned> checkClaudePin(const base::Context& ctx, const ClaudePinCheck& c) {
  if (c.command.empty() || !c.pins) return std::unexpected(base::New(c.name + ": no command"));
  const std::vector<Pin>& pins = *c.pins;
  const std::string& path = c.executable.empty() ? c.command[0] : c.executable;
  auto file = ClaudeExecutable::open(path);
  if (!file) return std::unexpected(file.error());
  if (!c.executable.empty()) {
    // The pinned file must be the very file the command runs.
    auto runs = base::fs::Stat(c.command[0]);
    if (!runs || !runs->SameFile((*file)->info())) {
      return std::unexpected(base::Errorf("{} is not {}, the program the command runs: refused (fail-closed)",
                                          c.executable, c.command[0]));
    }
  }
  const std::string* digest = &(*file)->digest();
  const bool known = std::any_of(pins.begin(), pins.end(), [&](const Pin& p) {
    auto it = p.SHA256.find(c.platform);
    return it != p.SHA256.end() && it->second == *digest;
  });
  if (!known) {
    return std::unexpected(
        base::Errorf("{} is not a pinned {} release for {} (sha256 {}; supported: {}): refused (fail-closed)",
                     path, c.name, c.platform, *digest, joinVersions(pins)));
  }
  auto out = runVersion(ctx, c, (*file)->fd());
  if (!out) return std::unexpected(out.error());
  std::string version = c.versionOf ? c.versionOf(*out) : claudeVersionOf(*out);
  auto pin = std::find_if(pins.begin(), pins.end(), [&](const Pin& p) { return p.Version == version; });
  if (pin == pins.end()) {
    return std::unexpected(base::Errorf("{} {} is not a pinned release (supported: {}): refused (fail-closed)",
                                        c.name, version, joinVersions(pins)));
  }
  auto want = pin->SHA256.find(c.platform);
  if (want == pin->SHA256.end()) {
    return std::unexpected(
        base::Errorf("{} {} has no pinned digest for {}: refused (fail-closed)", c.name, version, c.platform));
  }
  if (want->second != *digest) {
    return std::unexpected(base::New(claudeDigestRefusal(path, version, c.platform, *digest, want->second, c.name)));
  }
  return ClaudePinned{.pin = *pin, .file = std::move(*file)};
}

}  // namespace qevexecutor
