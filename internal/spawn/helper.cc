#include "internal/spawn/helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "internal/brand/brand.h"
#include "internal/config/helper_app.h"
#include "internal/keychain/keychain.h"
#include "internal/spawn/codesign.h"
#include "internal/spawn/launch.h"

namespace ostrel::spawn {

namespace {

namespace fsys = std::filesystem;

const std::string installFailed = "spawn: install the computer use helper";

base::Error rejected(std::string_view why) {
  return base::Mask(ErrHelperRejected, fmt::format("{}: {}", ErrHelperRejected.message(), why));
}

base::Error installError(base::Error cause) { return base::Wrap(std::move(cause), installFailed); }

// "%q" for the shapes the requirement carries (no escapes are ever needed).
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool teamShape(std::string_view t) {
  return t.size() == 10 &&
         std::all_of(t.begin(), t.end(), [](char c) { return base::IsUpperASCII(c) || base::IsDigitASCII(c); });
}

base::Result<std::string> selfExe() {
  std::error_code ec;
  auto p = fsys::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty() || !p.is_absolute()) return std::unexpected(ErrHelperMissing);
  return p.lexically_normal().string();
}

std::string joinRel(const std::string& root, std::string_view rel) {
  return rel.empty() ? root : root + "/" + std::string(rel);
}

base::Error copyFile(int from, int to) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return base::LastErrno();
    break;  // not supported here: plain reads and writes
  }
  std::array<char, 64 << 10> buf;
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::LastErrno();
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::LastErrno();
      off += w;
    }
  }
}

// Copies the folder at srcFd into dstFd entry by entry; folders get their
// mode once filled, so a read-only folder can still be filled.
base::Error copyTree(const base::Context& ctx, int srcFd, int dstFd, const std::string& srcPath) {
  std::vector<std::string> names;
  {
    int dup = ::openat(srcFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return base::PathError("open", srcPath, base::LastErrno());
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      ::close(dup);
      return base::PathError("opendir", srcPath, base::LastErrno());
    }
    while (struct dirent* de = ::readdir(d))
      if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) names.emplace_back(de->d_name);
    ::closedir(d);
  }
  for (const auto& name : names) {
    if (ctx.Done()) return ctx.Err();
    const std::string path = srcPath + "/" + name;
    struct stat st {};
    if (::fstatat(srcFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return base::PathError("lstat", path, base::LastErrno());
    const mode_t perm = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dstFd, name.c_str(), 0700) != 0) return base::PathError("mkdir", path, base::LastErrno());
      base::fs::File from(::openat(srcFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), {});
      if (from.fd() < 0) return base::PathError("open", path, base::LastErrno());
      base::fs::File to(::openat(dstFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), {});
      if (to.fd() < 0) return base::PathError("open", path, base::LastErrno());
      TRY(copyTree(ctx, from.fd(), to.fd(), path));
      if (::fchmod(to.fd(), perm) != 0) return base::PathError("chmod", path, base::LastErrno());
    } else if (S_ISREG(st.st_mode)) {
      base::fs::File from(::openat(srcFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), {});
      if (from.fd() < 0) return base::PathError("open", path, base::LastErrno());
      base::fs::File to(::openat(dstFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), {});
      if (to.fd() < 0) return base::PathError("create", path, base::LastErrno());
      if (base::Error err = copyFile(from.fd(), to.fd())) return base::PathError("copy", path, err);
      if (::fchmod(to.fd(), perm) != 0) return base::PathError("chmod", path, base::LastErrno());
    } else if (S_ISLNK(st.st_mode)) {
      std::array<char, 4097> target{};
      ssize_t n = ::readlinkat(srcFd, name.c_str(), target.data(), target.size() - 1);
      if (n < 0) return base::PathError("readlink", path, base::LastErrno());
      target[static_cast<size_t>(n)] = '\0';
      if (::symlinkat(target.data(), dstFd, name.c_str()) != 0)
        return base::PathError("symlink", path, base::LastErrno());
    } else {
      return base::PathError("copy", path, base::New("unsupported file type"));
    }
  }
  return {};
}

}  // namespace

std::string HelperApp() { return brand::ComputerUseApp(); }
std::string HelperBundleID() { return brand::ComputerUseBundleID(); }

std::string InstalledHelperApp() { return config::InstalledHelperApp(); }

std::string HelperDir() {
  std::string app = InstalledHelperApp();
  if (app.empty()) return "";
  return base::fs::SplitPath(app).first;
}

std::string HelperPath() {
  std::string app = InstalledHelperApp();
  if (app.empty()) return "";
  return app + "/Contents/MacOS/" + std::string(HelperExecutable);
}

namespace detail {

std::string SourceHelperOf(const std::string& exe) {
  if (exe.empty() || exe.front() != '/') return "";
  fsys::path p = fsys::path(exe).lexically_normal();
  return (p.parent_path().parent_path() / "Helpers" / HelperApp()).string();
}

base::Result<DirLock> DirLock::Take(const base::Context& ctx, const std::string& dir, base::Clock& clock) {
  const std::string path = dir + "/.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::PathError("open", path, base::LastErrno()));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DirLock(fd);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(base::PathError("flock", path, base::Errno(e)));
    }
    if (!ctx.Sleep(LockPoll, clock)) {
      ::close(fd);
      return std::unexpected(ctx.Err());
    }
  }
}

DirLock::~DirLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace detail

std::string SourceHelper() {
  std::error_code ec;
  fsys::path exe = fsys::canonical("/proc/self/exe", ec);
  if (ec) {
    auto raw = selfExe();
    if (!raw) return "";
    return detail::SourceHelperOf(*raw);
  }
  return detail::SourceHelperOf(exe.string());
}

std::optional<Fingerprint> FingerprintOf(const std::string& bundle) {
  base::crypto::Sha256Hasher h;
  std::string line;
  base::Error err = codesign::WalkTree(bundle, [&](const codesign::TreeEntry& e) -> base::Error {
    const struct stat& st = *e.St;
    const int64_t ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    line = joinRel(bundle, e.Rel);
    line.push_back('\0');
    fmt::format_to(std::back_inserter(line), "{} {} {}\n", static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size), ctimeNs);
    h.Update(line);
    return {};
  });
  if (err) return std::nullopt;
  return Fingerprint{.Path = bundle, .Files = h.Final()};
}

base::Error CheckCode(const std::string& bundle, const std::string& requirement, bool full) {
  int rc = ov_check(bundle.c_str(), requirement.c_str(), full ? 1 : 0);
  if (rc != 0) return base::Errorf("signature check failed ({})", rc);
  return {};
}

base::Result<std::string> CodeHash(const std::string& bundle) {
  std::array<unsigned char, 20> out{};
  if (ov_cdhash(bundle.c_str(), out.data()) != 0) return std::unexpected(base::New("no code hash"));
  return base::HexEncode(base::ByteSpan(out.data(), out.size()));
}

base::Error Ditto(const base::Context& parent, const std::string& from, const std::string& to) {
  auto [ctx, cancel] = base::WithTimeout(parent, ToolTimeout);
  base::Error err = [&]() -> base::Error {
    base::fs::File src(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), {});
    if (src.fd() < 0) return base::PathError("open", from, base::LastErrno());
    struct stat st {};
    if (::fstat(src.fd(), &st) != 0) return base::PathError("stat", from, base::LastErrno());
    if (::mkdir(to.c_str(), 0700) != 0) return base::PathError("mkdir", to, base::LastErrno());
    base::fs::File dst(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), {});
    if (dst.fd() < 0) return base::PathError("open", to, base::LastErrno());
    TRY(copyTree(ctx, src.fd(), dst.fd(), from));
    if (::fchmod(dst.fd(), st.st_mode & 07777) != 0) return base::PathError("chmod", to, base::LastErrno());
    return {};
  }();
  cancel();
  if (err) return base::Wrap(std::move(err), "ditto");
  return {};
}

Installer::Installer(InstallerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Team) opts_.Team = [] { return keychain::platformIdentity().Team; };
  if (!opts_.Check) opts_.Check = CheckCode;
  if (!opts_.CdHash) opts_.CdHash = CodeHash;
  if (!opts_.CopyApp) opts_.CopyApp = Ditto;
  if (opts_.Clock == nullptr) opts_.Clock = &base::RealClock();
}

base::Result<std::string> Installer::requirement() {
  std::string team = opts_.Team();
  if (team.empty()) return "identifier " + quote(HelperBundleID());
  if (!teamShape(team)) return std::unexpected(base::New("this program's Team ID is not usable"));
  return "anchor apple generic and identifier " + quote(HelperBundleID()) +
         " and certificate leaf[subject.OU] = " + quote(team);
}

base::Error Installer::checkSource(const std::string& src, const std::string& req) {
  auto fp = FingerprintOf(src);
  if (fp && src_ && *fp == *src_ && !srcHash_.empty()) return {};
  src_.reset();
  srcHash_.clear();
  TRY(opts_.Check(src, req, true));
  std::string hash = TRY(opts_.CdHash(src));
  src_ = fp;
  srcHash_ = std::move(hash);
  return {};
}

bool Installer::current(const std::string& dst, const std::string& req) {
  struct stat st {};
  if (::lstat(dst.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    dst_.reset();
    return false;
  }
  auto fp = FingerprintOf(dst);
  const bool full = !fp || !dst_ || *fp != *dst_;
  if (opts_.Check(dst, req, full)) {
    dst_.reset();
    return false;
  }
  auto hash = opts_.CdHash(dst);
  if (!hash || *hash != srcHash_) {
    dst_.reset();
    return false;
  }
  if (full && fp) dst_ = fp;
  return true;
}

base::Error Installer::install(const base::Context& ctx, const std::string& src, const std::string& dst,
                               const std::string& req) {
  const auto [dir, app] = base::fs::SplitPath(dst);
  if (base::Error err = base::fs::MkdirAll(dir, 0755)) return installError(err);
  auto lock = detail::DirLock::Take(ctx, dir, *opts_.Clock);
  if (!lock) return installError(lock.error());
  // Another process may have installed it while this one waited.
  if (current(dst, req)) return {};

  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(".install-")) fsys::remove_all(e.path(), ec);

  auto suffix = base::crypto::RandomHex(8);
  if (!suffix) return installError(suffix.error());
  const std::string staging = dir + "/.install-" + *suffix;
  if (::mkdir(staging.c_str(), 0700) != 0) return installError(base::PathError("mkdir", staging, base::LastErrno()));
  // Declared after the lock, so it goes first: the lock is released only
  // once the staging folder is gone.
  base::Cleanup removeStaging([path = staging] {
    std::error_code ec;
    fsys::remove_all(path, ec);
  });

  const std::string staged = staging + "/" + app;
  if (base::Error err = opts_.CopyApp(ctx, src, staged)) return installError(err);
  if (base::Error err = opts_.Check(staged, req, true)) return rejected("the new copy: " + err.message());
  auto hash = opts_.CdHash(staged);
  if (!hash || *hash != srcHash_) return rejected("the new copy is not this app's helper");

  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE) != 0)
        return installError(base::LinkError("exchange", staged, dst, base::LastErrno()));
      // The old copy now sits in the staging folder; keep it as the
      // previous one. When that fails it goes with the staging folder.
      const std::string previous = dir + "/.previous";
      fsys::remove_all(previous, ec);
      if (::mkdir(previous.c_str(), 0700) == 0) (void)::rename(staged.c_str(), (previous + "/" + app).c_str());
      return {};
    }
    // A link or a file: removed, never followed.
    if (::unlink(dst.c_str()) != 0) return installError(base::PathError("remove", dst, base::LastErrno()));
  } else if (errno != ENOENT) {
    return installError(base::PathError("lstat", dst, base::LastErrno()));
  }
  if (::rename(staged.c_str(), dst.c_str()) != 0)
    return installError(base::LinkError("rename", staged, dst, base::LastErrno()));
  return {};
}

base::Error Installer::Ensure(const base::Context& ctx, const std::string& src, const std::string& dst) {
  struct stat st {};
  if (src.empty() || dst.empty() || ::stat((src + "/Contents/Info.plist").c_str(), &st) != 0) return ErrHelperMissing;
  std::lock_guard lock(mu_);
  auto req = requirement();
  if (!req) return rejected(req.error().message());
  if (base::Error err = checkSource(src, *req)) return rejected("this app's helper: " + err.message());
  if (current(dst, *req)) return {};
  TRY(install(ctx, src, dst, *req));
  if (!current(dst, *req)) return rejected("the installed copy did not pass");
  return {};
}

namespace {
Installer& helperSetup() {
  static Installer* installer = new Installer();  // lives for the process
  return *installer;
}
}  // namespace

base::Error EnsureHelper(const base::Context& ctx) {
  return helperSetup().Ensure(ctx, SourceHelper(), InstalledHelperApp());
}

base::Result<HelperCmd> HelperCommand(const base::Context& ctx, const std::vector<std::string>& args) {
  TRY(EnsureHelper(ctx));
  std::string exe = TRY(selfExe());
  HelperCmd cmd{.Ctx = ctx};
  cmd.Spawn.Path = exe;
  cmd.Spawn.Args = {exe, "--internal-helper", "--"};
  cmd.Spawn.Args.insert(cmd.Spawn.Args.end(), args.begin(), args.end());
  cmd.Spawn.Env = detail::CurrentEnv();
  return cmd;
}

base::Result<StartedHelper> StartHelper(HelperCmd cmd) {
  if (cmd.Ctx.Done()) return std::unexpected(cmd.Ctx.Err());
  StartedHelper out;
  out.Proc = TRY(base::Process::Spawn(std::move(cmd.Spawn)));
  base::Process* p = out.Proc.get();
  out.Kill = cmd.Ctx.OnDone([p] { (void)p->Signal(SIGKILL); });
  return out;
}

base::Error RunHelperRole(const std::vector<std::string>& args) {
  const std::string path = HelperPath();
  if (args.size() < 3 || args[2] != "--" || path.empty()) return ErrUsage;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin() + 3, args.end());
  // Not verified again: HelperCommand has just done so.
  return ExecWith(path, argv, detail::CurrentEnv(), true, DisclaimSymbol);
}

}  // namespace ostrel::spawn
