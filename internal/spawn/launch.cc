#include "internal/spawn/launch.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "base/mutex.h"
#include "internal/obs/log.h"
#include "internal/sandbox/bwrap/bwrap.h"
#include "internal/sandbox/bwrap/seccomp.h"
#include "internal/sandbox/landlock/isolate.h"
#include "internal/sandbox/landlock/landlock.h"
#include "internal/spawn/helper.h"
#include "internal/spawn/ov_exec.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ostrel::spawn {

namespace {

base::Mutex authMu;
std::string authMode GUARDED_BY(authMu);
int64_t desktopPrivacyPID GUARDED_BY(authMu);

bool isBwrap(std::string_view p) {
  for (const auto& b : sandbox::bwrap::Paths)
    if (p == b) return true;
  return false;
}

bool validMode(std::string_view m) { return m == "ro" || m == "rw" || m == "full"; }

base::Mutex startMu;
std::string startPath GUARDED_BY(startMu);

std::string workingDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// What a shell's exec found for a bare name: the first executable regular
// file on PATH.
std::string onPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) return "";
    path.remove_prefix(colon + 1);
  }
}

base::Result<std::string> launcherSelfExe() {
  {
    std::lock_guard lock(startMu);
    if (!startPath.empty()) return startPath;
  }
  // Not recorded (a test program): this process's file as the kernel names it.
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty() || !p.is_absolute()) return std::unexpected(base::New("spawn: cannot find the current executable"));
  return p.lexically_normal().string();
}

std::string lookup(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const auto& kv : env)  // the last entry wins, as getenv sees it after putenv
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=')
      value = kv.substr(name.size() + 1);
  return value;
}

// NULL-terminated views onto strings that outlive them.
std::vector<char*> cArray(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void logFailure(const base::Error& err) {
  const char* session = std::getenv("OSTREL_SESSION");
  obs::Logger log = obs::New(obs::Stderr(), obs::Level::Error);
  // The error's text may carry a path of the task; only its class is logged.
  log.Error("internal spawn failed", {{"session_id", std::string(session != nullptr ? session : "")},
                                      {"phase", std::string("spawn")},
                                      {"error_class", std::string(detail::ErrorClass(err))}});
}

}  // namespace

std::vector<std::string> Launchers() {
#if defined(__APPLE__)
  return {"/usr/bin/sandbox-exec"};
#else
  std::vector<std::string> out(sandbox::bwrap::Paths.begin(), sandbox::bwrap::Paths.end());
  // The Landlock companion beside this executable, as the driver names it.
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) {
    std::string ll = sandbox::landlock::LauncherBeside(self.string());
    if (!ll.empty()) out.push_back(std::move(ll));
  }
  return out;
#endif
}

bool Sandboxed(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  bool listed = false;
  for (const auto& l : Launchers())
    if (argv[0] == l) listed = true;
  if (!listed) return false;
  if (!isBwrap(argv[0])) return true;
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--") break;
    if (argv[i] == "--seccomp" && (argv[i + 1] == "@seccomp" || argv[i + 1] == "@seccomp-net")) return true;
  }
  return false;
}

void RecordStartPath(std::string_view argv0) {
  std::string p(argv0);
  if (!p.empty() && p.find('/') == std::string::npos) p = onPath(p);
  if (!p.empty() && p.front() != '/') {
    std::string cwd = workingDir();
    p = cwd.empty() ? std::string() : cwd + "/" + p;
  }
  if (p.empty()) return;  // Wrap falls back to the kernel's name
  std::lock_guard lock(startMu);
  startPath = base::fs::CleanPath(p);
}

base::Result<std::vector<std::string>> Wrap(std::string_view mode, const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(base::New("spawn: empty argv"));
  if (mode == "ro" || mode == "rw") {
    if (!Sandboxed(argv)) return std::unexpected(ErrTarget);
  } else if (mode == "full") {
    if (argv[0][0] != '/') return std::unexpected(ErrAbsoluteTarget);
  } else {
    return std::unexpected(ErrUsage);
  }
  std::string self = TRY(launcherSelfExe());
  std::vector<std::string> out{self, "--internal-spawn", "--mode", std::string(mode), "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void AuthorizeDesktopPrivacy(std::string_view mode, int64_t pid) {
  std::lock_guard lock(authMu);
  desktopPrivacyPID = 0;
  if (validMode(mode)) {
    authMode = std::string(mode);
    desktopPrivacyPID = pid;
  } else {
    authMode.clear();
  }
}

std::string Authorized() {
  std::lock_guard lock(authMu);
  return authMode;
}

base::Result<pid_t> ResponsiblePID(pid_t pid) {
  pid_t r = ov_responsible(pid);
  if (r < 0) return std::unexpected(base::New("spawn: responsible pid not available"));
  return r;
}

bool DesktopResponsible(pid_t pid) {
  auto r = ResponsiblePID(getpid());
  return r && *r == pid;
}

base::Error ExecWith(const std::string& path, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, bool allowWeak, std::string_view symbol) {
  if (path.empty() || argv.empty()) return ErrUsage;
  std::string cpath = path;
  std::string csym(symbol);
  std::vector<std::string> av = argv;
  std::vector<std::string> ev = env;
  std::vector<char*> cav = cArray(av);
  std::vector<char*> cev = cArray(ev);
  int rc = ov_exec_disclaimed(cpath.c_str(), cav.data(), cev.data(), allowWeak ? 1 : 0, csym.c_str());
  if (rc == OV_DISCLAIM) return ErrDisclaim;
  if (rc == OV_NO_SYMBOL) return ErrNoDisclaim;
  return ErrSpawn;
}

namespace detail {

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string_view ErrorClass(const base::Error& err) {
  if (base::Is(err, ErrNoDisclaim) || base::Is(err, ErrDisclaim)) return "disclaim";
  return "spawn";
}

base::Error RunTaskRole(const std::vector<std::string>& args, const std::vector<std::string>& env, LaunchFn launch) {
  if (args.size() < 6 || args[2] != "--mode" || args[4] != "--" || !validMode(args[3]) || args[5].empty())
    return ErrUsage;
  const std::string& mode = args[3];
  std::vector<std::string> cmd(args.begin() + 5, args.end());
  if (mode == "ro" || mode == "rw") {
    if (!Sandboxed(cmd)) return ErrTarget;
  } else {
    if (Authorized() != "full") return ErrTarget;
    if (cmd[0][0] != '/') return ErrAbsoluteTarget;
  }
  if (lookup(env, "OSTREL_SESSION").empty()) return ErrNoSession;
  return launch(cmd, env);
}

base::Error ExecTaskLaunch(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int64_t privacyPID = 0;
  {
    std::lock_guard lock(authMu);
    privacyPID = desktopPrivacyPID;
  }
  std::vector<std::string> cmd = argv;
  // Whatever the caller left open stays behind.
  sandbox::landlock::CloseInherited();
  if (Sandboxed(cmd)) {
    if (base::Error err = sandbox::landlock::NewSessionKeyring()) return err;
    // Abstract sockets are not files: with the network shared, bubblewrap's
    // namespaces leave the host's reachable. The scope holds across them.
    // no_new_privs would strip a set-user-ID bubblewrap of what it needs, so
    // such a one goes without (as do kernels before 6.12).
    struct stat st {};
    if (::stat(cmd[0].c_str(), &st) == 0 && (st.st_mode & S_ISUID) == 0) {
      base::Error err = sandbox::landlock::ScopeAbstractSockets();
      if (err && !base::Is(err, sandbox::landlock::ErrUnavailable)) return err;
    }
  }
  // A bubblewrap vector names its filter by a word; the filter itself is
  // made here, as late as possible, so the descriptor lives only in the exec.
  if (isBwrap(cmd[0])) {
    if (base::Error err = sandbox::bwrap::ResolveFilters(cmd)) return err;
    if (base::Error err = sandbox::bwrap::SealOptions(cmd)) return err;
  }
  if (privacyPID <= 0) return ExecWith(cmd[0], cmd, env, true, DisclaimSymbol);
  if (!DesktopResponsible(static_cast<pid_t>(privacyPID)))
    return base::New("spawn: this command is not attributed to the active Ostrel app");
  std::vector<std::string> ev = env;
  std::vector<char*> cav = cArray(cmd);
  std::vector<char*> cev = cArray(ev);
  execve(cmd[0].c_str(), cav.data(), cev.data());
  return base::Errno(errno);
}

}  // namespace detail

base::Error Dispatch(const std::vector<std::string>& args) {
  base::Error err;
  if (args.size() >= 2 && args[1] == "--internal-helper") {
    err = RunHelperRole(args);
  } else if (args.size() >= 2 && args[1] == "--internal-spawn") {
    err = detail::RunTaskRole(args, detail::CurrentEnv(), &detail::ExecTaskLaunch);
  } else {
    return {};
  }
  logFailure(err);
  return err;
}

}  // namespace ostrel::spawn
