#include "internal/sandbox/linux_launch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/process.h"
#include "base/rpc_codes.h"
#include "internal/keychain/bridge.h"
#include "internal/sandbox/bwrap/bwrap.h"
#include "internal/sandbox/landlock/landlock.h"
#include "internal/sandbox/refusal.h"
#include "internal/sandbox/seatbelt/seatbelt.h"

namespace ostrel::sandbox {
namespace detail {
namespace {

bool isDir(const std::string& p) {
  auto st = base::fs::Stat(p);
  return st && st->IsDir();
}

bool strictlyInside(const std::string& parent, const std::string& child) {
  return child != parent && seatbelt::Within(parent, child);
}

std::vector<std::string> hiddenDirs(const Resolved& r, base::Error& err) {
  std::vector<std::string> out;
  for (const auto& d : HiddenSystemDirs) {
    auto ev = EvalSymlinks(d);
    if (!ev || *ev == "/" || !isDir(*ev)) continue;
    out.push_back(*ev);
  }
  // The keychain emulation keeps the device key outside the home folder when
  // XDG_DATA_HOME points elsewhere; it is hidden like the keychain folders.
  if (std::string kc = keychain::DefaultKeychainDir(); !kc.empty()) {
    auto ev = EvalSymlinks(kc);
    if (ev && *ev != "/" && isDir(*ev)) out.push_back(*ev);
  }
  std::vector<std::string> own = {r.Home, r.State, r.IPC};
  own.insert(own.end(), r.Keychain.begin(), r.Keychain.end());
  for (const auto& d : own) {
    if (!isDir(d)) {
      err = Refusal(base::rpc::executor::Refused, "a protected directory is not a directory", ReasonBoundary);
      return {};
    }
    out.push_back(d);
  }
  return out;
}

// The protected names inside the repository folder that do not exist yet
// get a stand-in git reads as "nothing more", so that a writable command
// cannot create them: an empty hooks folder, empty settings, and a
// "commondir" naming the repository folder itself. Names outside .git get
// none: a stand-in there would show up in the working tree (and in the
// command's own `git status`).
void makeGitStandIns(const std::string& root) {
  int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return;
  base::fs::File rootDir(rfd, root);
  int gfd = ::openat(rfd, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (gfd < 0) return;
  base::fs::File git(gfd, ".git");
  for (const auto& name : seatbelt::ProtectedNames()) {
    if (!name.starts_with(".git/")) continue;
    std::string leaf = name.substr(5);
    if (seatbelt::ProtectedIsSubpath(name)) {
      ::mkdirat(gfd, leaf.c_str(), 0755);
      continue;
    }
    int fd = ::openat(gfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) continue;  // there already, or not ours to make
    base::fs::File f(fd, leaf);
    if (leaf == "commondir") (void)f.WriteAll(".\n");
  }
}

struct Protection {
  std::vector<std::string> ReadOnly;
  std::vector<std::string> Pinned;
};

Protection protectedPaths(const std::string& root, bool writable) {
  Protection out;
  std::string git = root + "/.git";
  auto gst = base::fs::Lstat(git);
  if (writable && gst && gst->IsDir()) {
    // Bound onto itself: the repository folder cannot be renamed away from
    // under the read-only binds inside it and replaced by a new one.
    makeGitStandIns(root);
    out.Pinned.push_back(git);
  } else if (gst && gst->IsRegular()) {
    // A ".git" file names the repository folder elsewhere, like "commondir".
    out.ReadOnly.push_back(git);
  }
  for (const auto& name : seatbelt::ProtectedNames()) {
    std::string p = root + "/" + name;
    if (!base::fs::Lstat(p)) continue;
    auto ev = EvalSymlinks(p);
    if (!ev || !strictlyInside(root, *ev)) continue;
    out.ReadOnly.push_back(*ev);
  }
  return out;
}

std::vector<std::string> shownFiles(const Session& s, const Resolved& r, const std::vector<std::string>& hidden) {
  std::vector<std::string> cands;
  std::string exe = SafeExe(s.Exe);
  if (!exe.empty()) {
    auto ev = EvalSymlinks(exe);
    if (ev && *ev == exe) cands.push_back(exe);
  }
  if (s.Network.Open) {
    auto ev = EvalSymlinks(ResolverFile);
    if (ev && std::any_of(hidden.begin(), hidden.end(), [&](const std::string& h) { return seatbelt::Within(h, *ev); })) {
      cands.emplace_back(ResolverFile);
    }
  }
  std::vector<std::string> guarded = {r.State, r.IPC};
  guarded.insert(guarded.end(), r.Keychain.begin(), r.Keychain.end());
  std::vector<std::string> out;
  for (const auto& c : cands) {
    auto ev = EvalSymlinks(c);
    if (!ev) continue;
    auto st = base::fs::Stat(*ev);
    if (!st || !st->IsRegular()) continue;
    if (std::any_of(guarded.begin(), guarded.end(), [&](const std::string& g) { return seatbelt::Within(g, *ev); })) {
      continue;
    }
    out.push_back(*ev);
  }
  return out;
}

}  // namespace

base::Result<std::string> EvalSymlinks(const std::string& path) {
  char* p = ::realpath(path.c_str(), nullptr);
  if (!p) return base::LastErrno();
  std::string out(p);
  ::free(p);
  return out;
}

base::Result<LinuxCommand> LinuxLaunch(const LinuxSupport& sup, const std::string& landlockLauncher,
                                       const Session& s, const Resolved& r, const std::vector<std::string>& argv) {
  if (!sup.Bwrap.empty()) {
    base::Error err;
    auto hide = hiddenDirs(r, err);
    if (err) return err;
    Protection prot = protectedPaths(r.Root, s.Mode == ModeRW);
    bwrap::Params p{
        .Bwrap = sup.Bwrap,
        .Root = r.Root,
        .Files = r.Files,
        .Out = r.Out,
        .Tmp = r.Temp,
        .ReadOnly = s.Mode == ModeRO,
        .Hide = hide,
        .Protect = std::move(prot.ReadOnly),
        .Pin = std::move(prot.Pinned),
        .Show = shownFiles(s, r, hide),
        .Skills = r.Skills,
        .Net = s.Network.Open,
        .Chdir = r.Cwd,
    };
    auto a = TRY(bwrap::Argv(argv, p));
    return LinuxCommand{std::move(a), std::string(BackendBwrap)};
  }
  if (sup.LandlockABI <= 0) return ErrNoBackend;
  if (s.Mode == ModeRW) return ErrWritableNeedsBwrap;
  landlock::Rules rules;
  rules.Read = LandlockSystemRead;
  rules.Read.push_back(r.Root);
  rules.Read.push_back(r.Files);
  rules.Read.insert(rules.Read.end(), r.Skills.begin(), r.Skills.end());
  rules.Write = {r.Out, r.Temp};
  rules.Write.insert(rules.Write.end(), LandlockDevices.begin(), LandlockDevices.end());
  // Landlock leaves sockets open; the companion refuses them itself unless
  // the session's network is open.
  rules.Net = s.Network.Open;
  auto a = TRY(landlock::Argv(landlockLauncher, rules, argv));
  return LinuxCommand{std::move(a), std::string(BackendLandlock)};
}

}  // namespace detail

LinuxProbe::LinuxProbe(Fn fn) : fn_(std::move(fn)) {
  if (!fn_) {
    fn_ = [](const base::Context& ctx) {
      LinuxSupport sup;
      sup.LandlockABI = landlock::ABI();
      for (auto path : bwrap::Paths) {
        std::string p(path);
        auto st = base::fs::Stat(p);
        if (!st || !st->IsRegular() || ::access(p.c_str(), X_OK) != 0) continue;
        // One trial in new namespaces: a kernel that refuses them leaves
        // Landlock as the only way.
        auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
        auto run = base::RunCapture(tctx, {.Path = p,
                                           .Args = {p, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                                                    "--dev", "/dev", "--proc", "/proc", "--", "/bin/true"}});
        cancel();
        if (run && run->Status.Success()) sup.Bwrap = p;
        break;
      }
      return sup;
    };
  }
}

LinuxSupport LinuxProbe::Get(const base::Context& ctx) {
  std::call_once(once_, [&] { got_ = fn_(base::WithoutCancel(ctx)); });
  return got_;
}

LinuxProbe& LinuxProbe::Default() {
  static LinuxProbe p;
  return p;
}

std::string LinuxBackend(const base::Context& ctx, LinuxProbe& probe) {
  auto sup = probe.Get(ctx);
  if (!sup.Bwrap.empty()) return std::string(BackendBwrap);
  if (sup.LandlockABI > 0) return std::string(BackendLandlock);
  return "";
}

}  // namespace ostrel::sandbox
