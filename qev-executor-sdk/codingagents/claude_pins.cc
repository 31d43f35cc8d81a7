#include "qev-executor-sdk/codingagents/claude_pins.h"

#include <fcntl.h>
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

base::Result<std::shared_ptr<ClaudeExecutable>> ClaudeExecutable::open(const std::string& path) {
  auto f = base::fs::Open(path, O_RDONLY);
  if (!f) return std::unexpected(f.error());
  auto st = statFd(f->fd(), path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(base::PathError("open", path, base::fs::ErrNotRegular));
  std::shared_ptr<ClaudeExecutable> e(new ClaudeExecutable());
  e->file_ = std::move(*f);
  e->path_ = path;
  e->info_ = base::fs::FileInfo::FromStat(*st);
  auto d = fileSHA256(e->file_.fd());
  if (!d) return std::unexpected(base::PathError("read", path, d.error()));
  std::lock_guard lk(e->mu_);
  e->digest_ = *d;
  e->size_ = st->st_size;
  e->ctime_ = st->st_ctim;
  return e;
}

base::Result<std::string> ClaudeExecutable::digest() {
  auto st = statFd(file_.fd(), path_);
  if (!st) return std::unexpected(st.error());
  {
    std::lock_guard lk(mu_);
    if (st->st_size == size_ && sameTime(st->st_ctim, ctime_)) return digest_;
  }
  // Hashed outside the lock; the file's state is taken before the read, so
  // a change during it moves the state again and is hashed next time.
  auto d = fileSHA256(file_.fd());
  if (!d) return std::unexpected(base::PathError("read", path_, d.error()));
  std::lock_guard lk(mu_);
  digest_ = *d;
  size_ = st->st_size;
  ctime_ = st->st_ctim;
  return *d;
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
  auto digest = (*file)->digest();
  if (!digest) return std::unexpected(digest.error());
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
