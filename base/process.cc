#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "base/procinfo.h"

extern char** environ;

namespace base {

const Error ErrGroupAlive = New("process: group still alive after SIGKILL");

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Wakes a poll(2) when a context ends: an eventfd written from OnDone. The
// descriptor lives in shared state so a callback that is already running
// when the waiter leaves never writes to a closed (or reused) descriptor.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx) : state_(std::make_shared<State>()) {
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->fd < 0) return;
    reg_ = ctx.OnDone([s = state_] {
      std::lock_guard lk(s->mu);
      if (s->fd >= 0) {
        uint64_t one = 1;
        (void)!::write(s->fd, &one, sizeof one);
      }
    });
  }
  ~ContextWaker() {
    reg_.Stop();
    std::lock_guard lk(state_->mu);
    if (state_->fd >= 0) ::close(state_->fd);
    state_->fd = -1;
  }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

  // -1 when no eventfd could be made; callers then also poll with a short
  // time-out and check the context.
  int fd() const { return state_->fd; }

 private:
  struct State {
    std::mutex mu;
    int fd = -1;
  };
  std::shared_ptr<State> state_;
  Registration reg_;
};

// Poll time-out in milliseconds until `until` (rounded up), -1 for none, and
// at most `cap` ms when cap >= 0.
int pollTimeout(std::optional<SteadyTime> until, int cap = -1) {
  int ms = -1;
  if (until) {
    auto left = *until - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return 0;
    auto c = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    ms = c > 60'000 ? 60'000 : static_cast<int>(c);
  }
  if (cap >= 0 && (ms < 0 || ms > cap)) ms = cap;
  return ms;
}

Error validString(const std::string& s, std::string_view what) {
  if (s.find('\0') != std::string::npos) return Errorf("process: {} holds a NUL byte", what);
  return {};
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Owns the posix_spawn attribute and file-action objects.
struct SpawnPlan {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  bool attrInit = false, faInit = false;
  std::vector<int> closeAfter;  // child-side descriptors closed here once started
  ~SpawnPlan() {
    if (attrInit) posix_spawnattr_destroy(&attr);
    if (faInit) posix_spawn_file_actions_destroy(&fa);
    for (int fd : closeAfter) ::close(fd);
  }
};

// Makes sure a descriptor that must land on 0, 1 or 2 is not itself one of
// them, so the dup2 actions cannot overwrite each other's sources.
Result<int> aboveStdio(int fd, SpawnPlan& plan) {
  if (fd > 2) return fd;
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return SyscallError("fcntl F_DUPFD_CLOEXEC", LastErrno());
  plan.closeAfter.push_back(d);
  return d;
}

Error setupStream(const Stdio& s, int target, SpawnPlan& plan, fs::File& parentEnd) {
  switch (s.Mode) {
    case Stdio::Kind::Null: {
      int flags = target == 0 ? O_RDONLY : O_WRONLY;
      if (int e = posix_spawn_file_actions_addopen(&plan.fa, target, "/dev/null", flags, 0))
        return SyscallError("posix_spawn_file_actions_addopen", Errno(e));
      return {};
    }
    case Stdio::Kind::Inherit:
      return {};
    case Stdio::Kind::Fd: {
      if (s.Fd < 0) return Errorf("process: stream {} has no descriptor", target);
      int src = TRY(aboveStdio(s.Fd, plan));
      if (int e = posix_spawn_file_actions_adddup2(&plan.fa, src, target))
        return SyscallError("posix_spawn_file_actions_adddup2", Errno(e));
      return {};
    }
    case Stdio::Kind::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return SyscallError("pipe2", LastErrno());
      int mine = target == 0 ? p[1] : p[0];
      int theirs = target == 0 ? p[0] : p[1];
      parentEnd = fs::File(mine, target == 0 ? "stdin pipe" : target == 1 ? "stdout pipe" : "stderr pipe");
      plan.closeAfter.push_back(theirs);
      int src = TRY(aboveStdio(theirs, plan));
      if (int e = posix_spawn_file_actions_adddup2(&plan.fa, src, target))
        return SyscallError("posix_spawn_file_actions_adddup2", Errno(e));
      return {};
    }
  }
  return New("process: unknown stream kind");
}

ExitStatus statusFrom(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.Code = info.si_status;
  } else {
    st.Signal = info.si_status;
  }
  return st;
}

// Sleeps d, or less when ctx ends; false when it ended.
bool sleepCtx(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.Done();
  return ctx.Sleep(d);
}

Error stopGroup(const Context& ctx, pid_t pgid, const StopOptions& opts, const std::function<void()>& onPoll) {
  auto gone = [&]() -> Result<bool> {
    if (onPoll) onPoll();
    return GroupGone(pgid);
  };
  TRY(SignalGroup(pgid, SIGTERM));
  auto until = std::chrono::steady_clock::now() + opts.Grace;
  for (;;) {
    if (TRY(gone())) return {};
    auto left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero() || ctx.Done()) break;
    if (!sleepCtx(ctx, std::min<Duration>(opts.Poll, left))) break;
  }
  TRY(SignalGroup(pgid, SIGKILL));
  // The confirmation is bounded by itself: a caller whose context ended
  // still learns whether the group is gone.
  until = std::chrono::steady_clock::now() + opts.Bound;
  Context bg;
  for (;;) {
    if (TRY(gone())) return {};
    auto left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return Wrapf(ErrGroupAlive, "stop process group {}", pgid);
    (void)sleepCtx(bg, std::min<Duration>(opts.Poll, left));
  }
}

// The start of a child whose credentials change: posix_spawn cannot set
// them, so the child is forked and sets itself up with async-signal-safe
// calls only. Everything it needs (paths, vectors, descriptors) is made
// before the fork.
enum ForkStage : int { StageSetup = 1, StageTerminal, StageChdir, StageGroups, StageGID, StageUID, StageExec };

struct ForkFailure {
  int stage = 0;
  int err = 0;
};

[[noreturn]] void childFail(int pipeFd, int stage) {
  ForkFailure f{stage, errno};
  (void)!::write(pipeFd, &f, sizeof f);
  ::_exit(127);
}

// Finds a bare program name in this program's PATH the way exec does.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  std::string_view path = env && *env ? env : "/bin:/usr/bin";
  int firstErr = ENOENT;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (errno == EACCES && ::access(cand.c_str(), F_OK) == 0) firstErr = EACCES;
    start = end + 1;
  }
  return PathError("start", name, Errno(firstErr));
}

// What a forked child needs, all made before the fork: the child only reads
// it (argv and envp point into the options' strings).
struct ForkPlan {
  struct Stream {
    Stdio::Kind mode;
    int src = -1;  // above 2
  };
  std::string prog;
  int execFd = -1;  // runs this descriptor instead of prog
  std::array<Stream, 3> streams;
  bool terminal = false;
  std::vector<char*> argv, envp;
  bool cred = false;
  std::vector<gid_t> groups;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Pipes and descriptors are made here; their child ends close (through
// plan) once the child has started.
Result<ForkPlan> planFork(SpawnOptions& opts, std::array<fs::File*, 3> ends, SpawnPlan& plan) {
  ForkPlan fp;
  fp.execFd = opts.ExecFd;
  if (fp.execFd < 0) fp.prog = TRY(lookPath(opts.Path));
  const std::array<const Stdio*, 3> given = {&opts.Stdin, &opts.Stdout, &opts.Stderr};
  fp.terminal = !opts.Terminal.empty();
  for (int t = 0; t < 3; ++t) {
    const Stdio& s = *given[t];
    fp.streams[t].mode = s.Mode;
    if (s.Mode == Stdio::Kind::Fd) {
      if (s.Fd < 0) return Errorf("process: stream {} has no descriptor", t);
      fp.streams[t].src = TRY(aboveStdio(s.Fd, plan));
    } else if (s.Mode == Stdio::Kind::Pipe) {
      int pp[2];
      if (::pipe2(pp, O_CLOEXEC) != 0) return SyscallError("pipe2", LastErrno());
      int mine = t == 0 ? pp[1] : pp[0];
      int theirs = t == 0 ? pp[0] : pp[1];
      *ends[t] = fs::File(mine, t == 0 ? "stdin pipe" : t == 1 ? "stdout pipe" : "stderr pipe");
      plan.closeAfter.push_back(theirs);
      fp.streams[t].src = TRY(aboveStdio(theirs, plan));
    }
  }
  for (auto& a : opts.Args) fp.argv.push_back(a.data());
  fp.argv.push_back(nullptr);
  for (auto& v : opts.Env) fp.envp.push_back(v.data());
  fp.envp.push_back(nullptr);
  fp.cred = opts.Cred.has_value();
  if (fp.cred) {
    fp.groups.assign(opts.Cred->Groups.begin(), opts.Cred->Groups.end());
    fp.uid = opts.Cred->UID;
    fp.gid = opts.Cred->GID;
  }
  return fp;
}

// The child* functions run in the forked child, between fork and exec: they
// stay async-signal-safe (system calls on data made before the fork; no
// allocation, no locks) and report a failure through childFail on ep.

// No handler of this program may run in the child.
void childResetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
}

// The terminal takes only the streams left Null.
void childTerminal(const char* path, const ForkPlan& fp, int ep) {
  int t = ::open(path, O_RDWR);
  if (t < 0) childFail(ep, StageTerminal);
  for (int target = 0; target < 3; ++target) {
    if (fp.streams[target].mode == Stdio::Kind::Null && t != target && ::dup2(t, target) < 0)
      childFail(ep, StageTerminal);
  }
  if (t > 2) ::close(t);
}

void childStreams(const ForkPlan& fp, int ep) {
  for (int target = 0; target < 3; ++target) {
    const auto& sp = fp.streams[target];
    if (sp.mode == Stdio::Kind::Null) {
      if (fp.terminal) continue;
      int n = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (n < 0) childFail(ep, StageSetup);
      if (n != target) {
        if (::dup2(n, target) < 0) childFail(ep, StageSetup);
        ::close(n);
      }
    } else if (sp.mode != Stdio::Kind::Inherit) {
      if (::dup2(sp.src, target) < 0) childFail(ep, StageSetup);
    }
  }
}

// Everything above 2 closes at exec, the status pipe included.
void childCloseOnExec(int ep) {
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != ep) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
}

// Raw system calls: the C library's wrappers would try to change the
// credentials of every thread of the process.
void childCredentials(const ForkPlan& fp, int ep) {
  if (!fp.cred) return;
  if (::syscall(SYS_setgroups, fp.groups.size(), fp.groups.data()) != 0) childFail(ep, StageGroups);
  if (::syscall(SYS_setresgid, fp.gid, fp.gid, fp.gid) != 0) childFail(ep, StageGID);
  if (::syscall(SYS_setresuid, fp.uid, fp.uid, fp.uid) != 0) childFail(ep, StageUID);
}

[[noreturn]] void runForkedChild(const SpawnOptions& opts, const ForkPlan& fp, int ep) {
  childResetSignals();
  sigset_t none;
  sigemptyset(&none);
  if (opts.NewSession ? ::setsid() < 0 : !opts.KeepGroup && ::setpgid(0, 0) != 0) childFail(ep, StageSetup);
  if (fp.terminal) childTerminal(opts.Terminal.c_str(), fp, ep);
  childStreams(fp, ep);
  childCloseOnExec(ep);
  if (!opts.Dir.empty() && ::chdir(opts.Dir.c_str()) != 0) childFail(ep, StageChdir);
  childCredentials(fp, ep);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (fp.execFd >= 0) {
    ::syscall(SYS_execveat, fp.execFd, "", fp.argv.data(), fp.envp.data(), AT_EMPTY_PATH);
  } else {
    ::execve(fp.prog.c_str(), fp.argv.data(), fp.envp.data());
  }
  childFail(ep, StageExec);
}

// In the parent: exec closes the status pipe; otherwise the child reports
// the step that failed, and it is reaped.
Result<pid_t> awaitExec(pid_t pid, const fs::File& errRead, const SpawnOptions& opts, const ForkPlan& fp) {
  ForkFailure f;
  ssize_t n;
  while ((n = ::read(errRead.fd(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;  // exec closed the pipe: started
  int ws;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  Error cause = Errno(n == sizeof f ? f.err : EIO);
  switch (n == sizeof f ? f.stage : 0) {
    case StageTerminal: return PathError("open", opts.Terminal, cause);
    case StageChdir: return PathError("chdir", opts.Dir, cause);
    case StageGroups: return SyscallError("setgroups", cause);
    case StageGID: return SyscallError(fmt::format("setresgid {}", fp.gid), cause);
    case StageUID: return SyscallError(fmt::format("setresuid {}", fp.uid), cause);
    case StageExec: return PathError("start", opts.Path, cause);
    default: return SyscallError("spawn set-up", cause);
  }
}

Result<pid_t> spawnForked(SpawnOptions& opts, std::array<fs::File*, 3> ends) {
  SpawnPlan plan;  // only closeAfter is used
  const ForkPlan fp = TRY(planFork(opts, ends, plan));
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return SyscallError("pipe2", LastErrno());
  fs::File errRead(errPipe[0], "spawn status pipe");

  // Every signal stays blocked across the fork so no handler of this
  // program runs in the child; the child resets them before unblocking.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) runForkedChild(opts, fp, errPipe[1]);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(errPipe[1]);
  if (pid < 0) return SyscallError("fork", Errno(forkErr));
  return awaitExec(pid, errRead, opts, fp);
}

// Refuses options no start could honour, before anything is made.
Error checkSpawnOptions(const SpawnOptions& opts) {
  if (opts.Path.empty()) return New("process: no program given");
  TRY(validString(opts.Path, "the program path"));
  TRY(validString(opts.Dir, "the working folder"));
  TRY(validString(opts.Terminal, "the terminal path"));
  for (const auto& a : opts.Args) TRY(validString(a, "an argument"));
  for (size_t i = 0; i < opts.Env.size(); ++i) {
    const auto& e = opts.Env[i];
    TRY(validString(e, "an environment entry"));
    // The entry itself is not shown: values may be secrets.
    if (e.find('=') == std::string::npos || e.front() == '=')
      return Errorf("process: environment entry {} is not NAME=value", i);
  }
  if (!opts.Terminal.empty() && !opts.NewSession) return New("process: a controlling terminal needs a new session");
  if (opts.KeepGroup && opts.NewSession) return New("process: a new session cannot keep this program's group");
  return {};
}

// The attributes: default signal dispositions and an empty mask, and the
// child's own session or group unless it keeps this one.
Error planAttributes(const SpawnOptions& opts, SpawnPlan& plan) {
  if (int e = posix_spawnattr_init(&plan.attr)) return SyscallError("posix_spawnattr_init", Errno(e));
  plan.attrInit = true;
  if (int e = posix_spawn_file_actions_init(&plan.fa))
    return SyscallError("posix_spawn_file_actions_init", Errno(e));
  plan.faInit = true;

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session leader is already the leader of its own group (and may not
  // call setpgid), so the two are exclusive.
  if (opts.NewSession) flags |= POSIX_SPAWN_SETSID;
  else if (!opts.KeepGroup) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int e = posix_spawnattr_setflags(&plan.attr, flags);
  if (!e) e = posix_spawnattr_setsigmask(&plan.attr, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&plan.attr, &all);
  if (!e && !opts.NewSession && !opts.KeepGroup) e = posix_spawnattr_setpgroup(&plan.attr, 0);
  if (e) return SyscallError("posix_spawnattr", Errno(e));
  return {};
}

// The file actions: the three streams (through the terminal when there is
// one), every other descriptor closed, and the working folder.
Error planFileActions(const SpawnOptions& opts, SpawnPlan& plan, std::array<fs::File*, 3> ends) {
  const std::array<const Stdio*, 3> given = {&opts.Stdin, &opts.Stdout, &opts.Stderr};
  if (!opts.Terminal.empty()) {
    // Opened after setsid and without O_NOCTTY, the terminal becomes the
    // new session's controlling terminal; it stands in for every stream
    // left Null, and the streams given otherwise replace it afterwards.
    int e = posix_spawn_file_actions_addopen(&plan.fa, 0, opts.Terminal.c_str(), O_RDWR, 0);
    if (!e && opts.Stdout.Mode == Stdio::Kind::Null) e = posix_spawn_file_actions_adddup2(&plan.fa, 0, 1);
    if (!e && opts.Stderr.Mode == Stdio::Kind::Null) e = posix_spawn_file_actions_adddup2(&plan.fa, 0, 2);
    if (e) return SyscallError("posix_spawn_file_actions", Errno(e));
  }
  for (int t = 0; t < 3; ++t) {
    if (opts.Terminal.empty() || given[t]->Mode != Stdio::Kind::Null) TRY(setupStream(*given[t], t, plan, *ends[t]));
  }
  if (int e = posix_spawn_file_actions_addclosefrom_np(&plan.fa, 3))
    return SyscallError("posix_spawn_file_actions_addclosefrom_np", Errno(e));
  if (int e = opts.Dir.empty() ? 0 : posix_spawn_file_actions_addchdir_np(&plan.fa, opts.Dir.c_str()))
    return SyscallError("posix_spawn_file_actions_addchdir_np", Errno(e));
  return {};
}

// The error of a start that posix_spawn refused with e.
Error spawnFailure(const SpawnOptions& opts, int e) {
  // The child reports exec and set-up failures alike; name the folder
  // when it is the folder that is missing.
  if (!opts.Dir.empty() && ::access(opts.Dir.c_str(), X_OK) != 0) return PathError("chdir", opts.Dir, LastErrno());
  if (!opts.Terminal.empty() && ::access(opts.Terminal.c_str(), R_OK | W_OK) != 0)
    return PathError("open", opts.Terminal, LastErrno());
  return PathError("start", opts.Path, Errno(e));
}

}  // namespace

std::string ExitStatus::String() const {
  if (Signal == 0) return fmt::format("exit status {}", Code);
  if (const char* abbrev = ::sigabbrev_np(Signal)) return fmt::format("signal: SIG{}", abbrev);
  return fmt::format("signal: {}", Signal);
}

Result<std::unique_ptr<Process>> Process::Spawn(SpawnOptions opts) {
  TRY(checkSpawnOptions(opts));
  if (opts.Args.empty()) opts.Args.push_back(opts.Path);

  std::unique_ptr<Process> p(new Process());
  // posix_spawn can neither change credentials nor run a descriptor.
  if (opts.Cred || opts.ExecFd >= 0) {
    p->pid_ = TRY(spawnForked(opts, {&p->stdin_, &p->stdout_, &p->stderr_}));
    return finishSpawn(std::move(p));
  }
  SpawnPlan plan;
  TRY(planAttributes(opts, plan));
  TRY(planFileActions(opts, plan, {&p->stdin_, &p->stdout_, &p->stderr_}));

  std::vector<char*> argv, envp;
  for (auto& a : opts.Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : opts.Env) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  bool search = opts.Path.find('/') == std::string::npos;
  int e = search ? ::posix_spawnp(&pid, opts.Path.c_str(), &plan.fa, &plan.attr, argv.data(), envp.data())
                 : ::posix_spawn(&pid, opts.Path.c_str(), &plan.fa, &plan.attr, argv.data(), envp.data());
  if (e != 0) return spawnFailure(opts, e);
  p->pid_ = pid;
  return finishSpawn(std::move(p));
}

Result<std::unique_ptr<Process>> Process::finishSpawn(std::unique_ptr<Process> p) {
  pid_t pid = p->pid_;
  int pfd = pidfdOpen(pid);
  if (pfd < 0) {
    Error err = SyscallError("pidfd_open", LastErrno());
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    p->pid_ = 0;
    return err;
  }
  p->pidfd_ = fs::File(pfd, "pidfd");
  return p;
}

Process::~Process() {
  if (pid_ <= 0 || !pidfd_.valid()) return;
  {
    std::lock_guard lk(mu_);
    if (status_) return;
  }
  ::kill(-pid_, SIGKILL);  // the leader is not reaped, so the group is still ours
  pidfdSendSignal(pidfd_.fd(), SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.fd()), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

Result<std::optional<ExitStatus>> Process::reapLocked() {
  if (status_) return status_;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.fd()), &info, WEXITED | WNOHANG) == 0) break;
    if (errno != EINTR) return SyscallError("waitid", LastErrno());
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = statusFrom(info);
  return status_;
}

Result<std::optional<ExitStatus>> Process::TryWait() {
  std::lock_guard lk(mu_);
  return reapLocked();
}

Result<ExitStatus> Process::waitUntil(const Context& ctx, std::optional<SteadyTime> until) {
  ContextWaker waker(ctx);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (auto st = TRY(reapLocked())) return *st;
    }
    if (ctx.Done()) return ctx.Err();
    std::array<pollfd, 2> fds{{{pidfd_.fd(), POLLIN, 0}, {waker.fd(), POLLIN, 0}}};
    int timeout = pollTimeout(until, waker.fd() < 0 ? 50 : -1);
    if (until && timeout == 0) return ErrWaitTimeout;
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return SyscallError("poll", LastErrno());
  }
}

Result<ExitStatus> Process::Wait(const Context& ctx) { return waitUntil(ctx, std::nullopt); }

Result<ExitStatus> Process::Wait(const Context& ctx, Duration timeout) {
  return waitUntil(ctx, std::chrono::steady_clock::now() + timeout);
}

Error Process::Signal(int sig) {
  {
    std::lock_guard lk(mu_);
    if (status_) return {};
  }
  if (pidfdSendSignal(pidfd_.fd(), sig) == 0 || errno == ESRCH) return {};
  return SyscallError("pidfd_send_signal", LastErrno());
}

Error Process::SignalGroup(int sig) { return base::SignalGroup(pid_, sig); }

Error Process::Stop(const Context& ctx, const StopOptions& opts) {
  // Reaping the leader while polling lets the group vanish at once instead
  // of lingering as our zombie.
  TRY(stopGroup(ctx, pid_, opts, [this] { (void)TryWait(); }));
  if (TRY(TryWait())) return {};
  // The leader left its group (setpgid): end it on its own.
  TRY(Signal(SIGKILL));
  auto st = Wait(Context(), opts.Bound);
  if (!st) return Wrapf(st.error(), "stop process {}", pid_);
  return {};
}

Error SignalGroup(pid_t pgid, int sig) {
  if (pgid <= 0) return Errorf("process: invalid process group {}", pgid);
  if (::kill(-pgid, sig) == 0 || errno == ESRCH) return {};
  return SyscallError(fmt::format("kill -{} {}", sig, pgid), LastErrno());
}

Result<bool> GroupGone(pid_t pgid) {
  if (pgid <= 0) return Errorf("process: invalid process group {}", pgid);
  if (::kill(-pgid, 0) != 0) {
    if (errno == ESRCH) return true;
    if (errno != EPERM) return SyscallError(fmt::format("kill -0 {}", pgid), LastErrno());
  }
  // Something answers; it may be only zombies waiting for their parent.
  auto live = TRY(LiveGroupMembers(pgid));
  return live.empty();
}

void SignalThenKill(const std::function<Error(int sig)>& signal,
                    const std::function<bool(const Context& ctx)>& waitEnd, const SignalThenKillOptions& opts) {
  Clock& clock = opts.Clock ? *opts.Clock : RealClock();
  auto endedWithin = [&](Duration d) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d, clock);
    bool ended = waitEnd(ctx);
    cancel();
    return ended;
  };
  if (opts.Grace > Duration::zero()) {
    (void)signal(opts.First);  // a failure is not reported: SIGKILL follows
    if (endedWithin(opts.Grace)) return;
  }
  (void)signal(SIGKILL);
  if (opts.KillGrace) {
    if (endedWithin(*opts.KillGrace)) return;
    if (opts.AfterKillGrace) opts.AfterKillGrace();
  }
  (void)waitEnd(opts.Final);
}

Error StopGroup(const Context& ctx, pid_t pgid, const StopOptions& opts) {
  return stopGroup(ctx, pgid, opts, nullptr);
}

namespace {

// Reads once from fd into out, keeping at most max bytes. False at end of
// input (a terminal whose other side closed reports EIO: also the end).
Result<bool> readSome(int fd, size_t max, CapturedOutput& out) {
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      if (errno == EIO) return false;
      return SyscallError("read", LastErrno());
    }
    if (n == 0) return false;
    size_t room = max > out.Data.size() ? max - out.Data.size() : 0;
    size_t keep = std::min(room, static_cast<size_t>(n));
    out.Data.append(buf, keep);
    if (keep < static_cast<size_t>(n)) out.Truncated = true;
    return true;
  }
}

}  // namespace

Result<CapturedOutput> ReadCapped(const Context& ctx, int fd, size_t max) {
  ContextWaker waker(ctx);
  CapturedOutput out;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}}};
    int n = ::poll(fds.data(), fds.size(), waker.fd() < 0 ? 50 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyscallError("poll", LastErrno());
    }
    if (fds[0].revents & POLLNVAL) return SyscallError("poll", Errno(EBADF));
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!TRY(readSome(fd, max, out))) return out;
    }
  }
}

Result<RunResult> RunCapture(const Context& ctx, SpawnOptions opts, const CaptureOptions& cap) {
  if (ctx.Done()) return ctx.Err();
  opts.Stdout = Stdio::Pipe();
  opts.Stderr = Stdio::Pipe();
  auto p = TRY(Process::Spawn(std::move(opts)));
  ContextWaker waker(ctx);
  RunResult r;
  bool outOpen = true, errOpen = true;
  std::optional<ExitStatus> st;
  std::optional<SteadyTime> drainUntil;
  for (;;) {
    if (st && !outOpen && !errOpen) break;
    if (ctx.Done()) {
      (void)p->SignalGroup(SIGKILL);
      (void)p->Signal(SIGKILL);
      (void)p->Wait(Context());
      return ctx.Err();
    }
    std::array<pollfd, 4> fds{{
        {outOpen ? p->Stdout().fd() : -1, POLLIN, 0},
        {errOpen ? p->Stderr().fd() : -1, POLLIN, 0},
        {st ? -1 : p->PidFd(), POLLIN, 0},
        {waker.fd(), POLLIN, 0},
    }};
    int timeout = pollTimeout(drainUntil, waker.fd() < 0 ? 50 : -1);
    if (drainUntil && timeout == 0) break;  // a descendant holds the output open
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyscallError("poll", LastErrno());
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
      outOpen = TRY(readSome(p->Stdout().fd(), cap.MaxStdout, r.Stdout));
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
      errOpen = TRY(readSome(p->Stderr().fd(), cap.MaxStderr, r.Stderr));
    if (fds[2].revents & POLLIN) {
      st = TRY(p->TryWait());
      if (st) drainUntil = std::chrono::steady_clock::now() + cap.ExitDrain;
    }
  }
  r.Status = *st;
  return r;
}

}  // namespace base
