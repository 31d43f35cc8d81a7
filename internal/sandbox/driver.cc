#include "internal/sandbox/driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/rpc_codes.h"
#include "internal/sandbox/landlock/landlock.h"
#include "internal/sandbox/linux_launch.h"
#include "internal/sandbox/refusal.h"
#include "internal/sandbox/seatbelt/seatbelt.h"

namespace ostrel::sandbox {
namespace {

using detail::EvalSymlinks;
using detail::Resolved;

constexpr std::string_view kManagedPrefix = "Local could not prepare its internal execution directories (";
constexpr std::string_view kManagedSuffix =
    "). Changing task permissions will not resolve this internal setup error.";

// The folders made in the temporary folder, after the folder itself.
constexpr std::array<std::string_view, 5> kTempSubdirs = {"cache", "cache/npm", "cache/pip", "cache/go",
                                                          "git-template"};

base::Error unavailable(std::string msg) {
  return Refusal(base::rpc::executor::Refused, std::move(msg), ReasonUnavailable);
}
base::Error boundary(std::string msg) { return Refusal(base::rpc::executor::Refused, std::move(msg), ReasonBoundary); }
base::Error managed(std::string_view detail) {
  return Refusal(base::rpc::InternalError, fmt::format("{}{}{}", kManagedPrefix, detail, kManagedSuffix),
                 ReasonSpawnFailed);
}
base::Error tempFailed() { return unavailable("temp cannot be created"); }

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string hostOS() {
#ifdef __APPLE__
  return "darwin";
#else
  return "linux";
#endif
}

// The absolute test and the link evaluation of one named path.
base::Result<std::string> resolveNamed(const std::string& p, std::string_view name) {
  if (p.empty() || p.front() != '/') return unavailable(fmt::format("{} is not an absolute path", name));
  auto ev = EvalSymlinks(p);
  if (!ev) return unavailable(fmt::format("{} is not available", name));
  return *ev;
}

base::Result<std::string> resolveTemp(const std::string& t) {
  if (t.empty() || t.front() != '/') return unavailable("temp is not an absolute path");
  auto ev = EvalSymlinks(t);
  if (ev) return *ev;
  if (base::ErrnoOf(ev.error()) != ENOENT) return unavailable("temp is not available");
  std::string clean = base::fs::CleanPath(t);
  auto [dir, base] = base::fs::SplitPath(clean);
  auto pev = EvalSymlinks(dir);
  if (!pev) return unavailable("temp parent is not available");
  return base::fs::CleanPath(*pev + "/" + base);
}

std::vector<std::string> findSkills(const std::string& state) {
  std::vector<std::string> out;
  std::string machines = state + "/installations/executor/machines";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(machines.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto ev = EvalSymlinks(machines + "/" + n + "/skills");
    if (!ev || *ev == state || !seatbelt::Within(state, *ev) || !seatbelt::SafePath(*ev)) continue;
    auto st = base::fs::Stat(*ev);
    if (!st || !st->IsDir()) continue;
    out.push_back(*ev);
  }
  return out;
}

base::Result<Resolved> resolvePaths(const Session& s) {
  Resolved r;
  r.Home = TRY(resolveNamed(s.Home, "home"));
  r.Root = TRY(resolveNamed(s.Root, "root"));
  auto st = base::fs::Stat(r.Root);
  if (!st || !st->IsDir()) return unavailable("root is not a directory");
  r.Cwd = r.Root;
  if (!s.Dir.empty()) {
    r.Cwd = TRY(resolveNamed(s.Dir, "launch directory"));
    auto cst = base::fs::Stat(r.Cwd);
    if (!cst || !cst->IsDir()) return unavailable("launch directory is not a directory");
  }
  r.Files = TRY(resolveNamed(s.SessionFiles, "session files"));
  r.Out = TRY(resolveNamed(s.Outputs, "outputs"));
  r.Temp = TRY(resolveTemp(s.Temp));
  r.State = TRY(resolveNamed(s.StateDir, "state dir"));
  r.IPC = TRY(resolveNamed(s.IPCDir, "ipc dir"));
  for (const auto& k : s.KeychainDirs) r.Keychain.push_back(TRY(resolveNamed(k, "keychain dir")));
  r.Skills = findSkills(r.State);
  return r;
}

base::Error checkPaths(const Resolved& r) {
  using seatbelt::Overlap;
  using seatbelt::Within;
  // Managed layout: the service's own folders must be sound.
  if (!Within(r.Files, r.Out) || Within(r.Out, r.Files)) return managed("invalid outputs directory");
  if (Overlap(r.Temp, r.Files)) return managed("temporary and session files directories overlap");
  for (const std::string* area : {&r.Files, &r.Temp}) {
    if (Within(*area, r.Home)) return managed("internal directory contains the home directory");
    bool prot = Overlap(*area, r.State) ||
                std::any_of(r.Keychain.begin(), r.Keychain.end(), [&](const auto& k) { return Overlap(*area, k); }) ||
                Overlap(*area, r.IPC);
    if (prot) return managed("internal directory overlaps protected service data");
  }
  // Boundary: what the session may reach.
  std::vector<const std::string*> all = {&r.Home, &r.Root, &r.Files, &r.Out, &r.Temp, &r.State, &r.IPC};
  for (const auto& k : r.Keychain) all.push_back(&k);
  for (const auto* p : all) {
    if (!seatbelt::SafePath(*p)) return boundary("a session path cannot be used in a rule");
  }
  if (r.Root == "/" || r.Files == "/" || r.Temp == "/") return boundary("a session path is the file system root");
  if (Within(r.Root, r.Home)) return boundary("the session root contains the home directory");
  if (!Within(r.Root, r.Cwd) || !seatbelt::SafePath(r.Cwd))
    return boundary("the launch directory is outside the session root");
  if (Overlap(r.Temp, r.Root)) return boundary("temp overlaps the session root");
  if (Overlap(r.Root, r.Files)) return boundary("root overlaps the session files directory");
  std::vector<const std::string*> prot = {&r.State, &r.IPC};
  for (const auto& k : r.Keychain) prot.push_back(&k);
  for (const auto* p : prot) {
    if (Overlap(*p, r.Root)) return boundary("the session root overlaps a protected directory");
  }
  return {};
}

base::Result<std::string> resolveProgram(const std::string& first) {
  if (first.starts_with('/')) return first;
  if (first == "bash" || first == "sh" || first == "zsh") {
    for (const char* dir : {"/bin", "/usr/bin"}) {
      std::string p = fmt::format("{}/{}", dir, first);
      auto st = base::fs::Stat(p);
      if (st && st->IsRegular() && (st->Perm() & 0111)) return p;
    }
    return Refusal(base::rpc::InternalError,
                   fmt::format("The shell could not be started: {} is not installed on this computer (spawn_failed).",
                               first),
                   ReasonSpawnFailed);
  }
  return Refusal(base::rpc::InvalidParams, "The command must name its program by absolute path (spawn_failed).",
                 ReasonSpawnFailed);
}

// Every symbolic link on the written path must belong to us or to root: a
// link planted by another user in a shared folder could point the temporary
// folder at one of ours, which commands could then write and Cleanup would
// remove.
bool linksTrusted(const std::string& written) {
  std::string clean = base::fs::CleanPath(written);
  uid_t me = ::geteuid();
  for (size_t i = 1; i <= clean.size(); ++i) {
    if (i != clean.size() && clean[i] != '/') continue;
    auto st = base::fs::Lstat(clean.substr(0, i));
    if (!st) break;  // the rest does not exist yet
    if (st->IsSymlink() && st->Uid != me && st->Uid != 0) return false;
  }
  return true;
}

// Makes (or reuses) the folder name below the open folder parent: it must be
// a real folder of ours.
base::Result<base::fs::File> ownedSubdir(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return tempFailed();
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return tempFailed();
  base::fs::File f(fd, name);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return tempFailed();
  return f;
}

base::Error makeTemps(const std::string& written, const std::string& temp) {
  if (!linksTrusted(written)) return tempFailed();
  auto [dir, name] = base::fs::SplitPath(temp);
  int pfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) return tempFailed();
  base::fs::File parent(pfd, dir);
  struct stat pst {};
  if (::fstat(pfd, &pst) != 0 || (pst.st_uid != ::geteuid() && pst.st_uid != 0)) return tempFailed();
  auto top = TRY(ownedSubdir(pfd, name));
  for (auto sub : kTempSubdirs) {
    // Walk each element so that no link is followed on the way.
    base::fs::File cur;
    int at = top.fd();
    std::string_view rest = sub;
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string el(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      cur = TRY(ownedSubdir(at, el));
      at = cur.fd();
    }
  }
  return {};
}

std::string errorClass(const base::Error& err) {
  std::string reason = RefusalReason(err);
  if (reason == ReasonBoundary) return "boundary";
  if (reason == ReasonUnavailable) return "unavailable";
  return "spawn";
}

base::Error removeAt(int parent, const std::string& name);

// Empties the open folder dir.
base::Error emptyDir(int dir) {
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::LastErrno();
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return base::LastErrno();
  }
  std::vector<std::string> names;
  errno = 0;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  base::Error first;
  for (const auto& n : names) {
    auto err = removeAt(dir, n);
    if (err && !first) first = err;
  }
  return first;
}

base::Error removeAt(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? base::Error{} : base::LastErrno();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return base::LastErrno();
    return {};
  }
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A folder a command made unreadable: open it by handle, check it is
    // still the same folder, and give ourselves access through the handle.
    int h = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (h >= 0) {
      base::fs::File hf(h, name);
      struct stat hs {};
      if (::fstat(h, &hs) == 0 && hs.st_dev == st.st_dev && hs.st_ino == st.st_ino) {
        std::string proc = fmt::format("/proc/self/fd/{}", h);
        if (::chmod(proc.c_str(), 0700) == 0) {
          fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
      }
    }
  }
  if (fd < 0) return errno == ENOENT ? base::Error{} : base::LastErrno();
  base::fs::File f(fd, name);
  struct stat fs {};
  if (::fstat(fd, &fs) != 0 || fs.st_dev != st.st_dev || fs.st_ino != st.st_ino) return base::fs::ErrChanged;
  auto err = emptyDir(fd);
  if (err) return err;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return base::LastErrno();
  return {};
}

}  // namespace

base::Error RemoveTree(const std::string& path) {
  auto [dir, name] = base::fs::SplitPath(path);
  int pfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return errno == ENOENT ? base::Error{} : base::PathError("open", dir, base::LastErrno());
  base::fs::File parent(pfd, dir);
  return removeAt(pfd, name);
}

Seatbelt::Seatbelt(Options opts) : opts_(std::move(opts)) {
  if (opts_.Goos.empty()) opts_.Goos = hostOS();
  if (!opts_.Linux) opts_.Linux = &LinuxProbe::Default();
  if (!opts_.Developer) opts_.Developer = &DeveloperDir::Default();
  if (opts_.LandlockLauncher.empty()) {
    if (auto self = EvalSymlinks("/proc/self/exe")) opts_.LandlockLauncher = landlock::LauncherBeside(*self);
  }
}

const obs::Logger& Seatbelt::log() const { return opts_.Log ? *opts_.Log : discard_; }

std::set<std::string> Seatbelt::Temps(std::string_view sessionID) const {
  std::lock_guard lk(mu_);
  auto it = temps_.find(sessionID);
  return it == temps_.end() ? std::set<std::string>{} : it->second;
}

base::Result<Prepared> Seatbelt::Prepare(const base::Context& ctx, const Session& s,
                                         const std::vector<std::string>& argv, const Env& env) {
  int rules = 0;
  std::string backend;
  auto res = prepare(ctx, s, argv, env, rules, backend);
  bool network = s.Mode == ModeFull || s.Network.Open || s.Network.Enabled;
  uint16_t port = s.Network.ViaProxy() ? s.Network.ProxyPort : 0;
  if (!res) {
    log().Warn("sandbox prepare failed", {{"session_id", s.ID},
                                          {"mode", s.Mode},
                                          {"network", network},
                                          {"proxy_port", port},
                                          {"phase", "prepare"},
                                          {"error_class", errorClass(res.error())}});
    return res;
  }
  log().Info("sandbox prepared", {{"session_id", s.ID},
                                  {"mode", s.Mode},
                                  {"backend", backend},
                                  {"network", network},
                                  {"proxy_port", port},
                                  {"rule_count", rules},
                                  {"phase", "prepare"}});
  return res;
}

base::Result<Prepared> Seatbelt::prepare(const base::Context& ctx, const Session& s,
                                         const std::vector<std::string>& argv, const Env& env, int& ruleCount,
                                         std::string& backend) {
  if (ctx.Done()) return ctx.Err();
  const bool darwin = opts_.Goos == "darwin";
  if (!darwin && opts_.Goos != "linux") return ErrUnsupportedOS;
  if (argv.empty() || argv.front().empty()) return ErrEmptyArgv;
  if (!validID(s.ID)) return ErrInvalidSession;
  if (s.Mode != ModeRO && s.Mode != ModeRW && s.Mode != ModeFull) return ErrUnknownMode;
  if (s.Network.ViaProxy() && s.Network.ProxyPort == 0) return ErrNoProxyPort;
  if (!darwin && s.Network.ViaProxy() && s.Mode != ModeFull) return ErrProxyOnLinux;

  Resolved r = TRY(resolvePaths(s));
  TRY(checkPaths(r));

  std::vector<std::string> cmd = argv;
  if (s.Mode == ModeFull) {
    cmd.front() = TRY(resolveProgram(cmd.front()));
    backend = BackendNone;
  } else if (!darwin) {
    auto lc = TRY(detail::LinuxLaunch(opts_.Linux->Get(ctx), opts_.LandlockLauncher, s, r, argv));
    cmd = std::move(lc.Argv);
    backend = std::move(lc.Backend);
  } else {
    seatbelt::Params p{
        .Home = r.Home,
        .Root = r.Root,
        .Files = r.Files,
        .Out = r.Out,
        .Tmp = r.Temp,
        .State = r.State,
        .IPC = r.IPC,
        .Keychain = r.Keychain,
        .ReadOnly = s.Mode == ModeRO,
        .ReadOutside = s.ReadOutside,
        .WritePath = s.WritePath,
        .NetEnabled = s.Network.ViaProxy(),
        .ProxyPort = s.Network.ProxyPort,
        .NetOpen = s.Network.Open,
        .Exe = SafeExe(s.Exe),
        .Skills = r.Skills,
        .ScreenCapture = s.ScreenCapture,
    };
    auto prof = TRY(seatbelt::Generate(p));
    cmd = prof.Argv(argv);
    backend = BackendSeatbelt;
    ruleCount = prof.RuleCount;
  }

  TRY(makeTemps(s.Temp, r.Temp));
  {
    std::lock_guard lk(mu_);
    temps_[s.ID].insert(r.Temp);
  }

  std::string dev;
  Env base = env;
  if (darwin) {
    dev = opts_.Developer->Get(ctx);
    if (dev.empty()) {
      log().Warn("sandbox developer dir unavailable",
                 {{"session_id", s.ID}, {"phase", "prepare"}, {"error_class", "unavailable"}});
    }
    if (s.Mode != ModeFull) base = SystemPath(base, "/");
  }
  // On Linux the environment keeps the overlay's network state: the
  // Landlock companion refuses sockets itself when the network is off.
  Prepared out{
      .Dir = r.Root,
      .Mode = s.Mode,
      .Backend = backend,
      .Argv = std::move(cmd),
      .Env = OverlayEnv(base, r.Temp, s, dev),
      .Cleanup = [this, id = s.ID] { return Cleanup(base::Context::Background(), id); },
  };
  return out;
}

base::Error Seatbelt::Cleanup(const base::Context&, std::string_view sessionID) {
  std::set<std::string> dirs;
  {
    std::lock_guard lk(mu_);
    auto it = temps_.find(sessionID);
    if (it == temps_.end()) return {};
    dirs = std::move(it->second);
    temps_.erase(it);
  }
  bool failed = false;
  for (const auto& d : dirs) {
    if (RemoveTree(d)) failed = true;
  }
  if (!failed) return {};
  log().Warn("sandbox cleanup failed",
             {{"session_id", std::string(sessionID)}, {"phase", "cleanup"}, {"error_class", "unavailable"}});
  return ErrCleanup;
}

}  // namespace ostrel::sandbox
