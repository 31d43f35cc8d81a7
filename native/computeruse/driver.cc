#include "native/computeruse/driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/mutex.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/task_group.h"
#include "internal/spawn/codesign.h"
#include "native/computeruse/parent_check.h"
#include "native/computeruse/relay.h"

extern char** environ;

namespace cuhelper {

namespace codesign = ostrel::spawn::codesign;

struct ParentWatch::State {
  Options Opts;
  std::function<void()> Fn;
  pid_t Parent = 0;
  base::Mutex Mu;
  bool Cancelled GUARDED_BY(Mu) = false;
  uint64_t Timer GUARDED_BY(Mu) = 0;
};

namespace {

pid_t parentPIDNow(const std::function<pid_t()>& hook) { return hook ? hook() : ::getppid(); }

void watchTick(const std::shared_ptr<ParentWatch::State>& s) {
  {
    std::lock_guard lk(s->Mu);
    if (s->Cancelled) return;
  }
  pid_t now = parentPIDNow(s->Opts.ParentPID);
  bool fire = now != s->Parent || now == 1;
  if (!fire && s->Opts.StdinHangUp) {
    struct pollfd p = {s->Opts.Stdin, POLLIN | POLLHUP, 0};
    fire = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  if (fire) s->Fn();
  std::lock_guard lk(s->Mu);
  if (!s->Cancelled) s->Timer = s->Opts.Clock->Schedule(s->Opts.Tick, [s] { watchTick(s); });
}

void sayDriver(const Env& env, std::string_view text) { WriteAll(env.Stderr, std::string(ProgramName) + ": " + std::string(text) + "\n"); }

bool laneIsPipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

int defaultWaitNoReap(int pidfd, siginfo_t* info) {
  return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), info, WEXITED | WNOWAIT);
}

// Where stop signals go: to the driver once it runs (held until then), or
// into the relay's stop.
struct Forwarder {
  base::Mutex Mu;
  int Pidfd GUARDED_BY(Mu) = -1;
  bool Exited GUARDED_BY(Mu) = false;
  std::vector<int> Pending GUARDED_BY(Mu);
  bool RelayMode = false;
  std::shared_ptr<BrowserDriverRelay> Relay GUARDED_BY(Mu);

  void signalLocked(int sig) REQUIRES(Mu) {
    if (Pidfd >= 0 && !Exited) ::syscall(SYS_pidfd_send_signal, Pidfd, sig, nullptr, 0);
  }
  void Signal(int sig) {
    std::lock_guard lk(Mu);
    if (Pidfd < 0) Pending.push_back(sig);
    else signalLocked(sig);
  }
  void Stop() {
    std::lock_guard lk(Mu);
    if (Relay) Relay->Stop();
    else Pending.push_back(SIGTERM);
  }
  void Event(int sig) { RelayMode ? Stop() : Signal(sig); }
  void Started(int pidfd, std::shared_ptr<BrowserDriverRelay> relay) {
    std::lock_guard lk(Mu);
    Pidfd = pidfd;
    Relay = std::move(relay);
    if (!Pending.empty() && Relay) Relay->Stop();
    for (int sig : Pending) {
      if (!Relay) signalLocked(sig);
    }
    Pending.clear();
  }
  void MarkExited() {
    std::lock_guard lk(Mu);
    Exited = true;
    if (Relay) Relay->MarkExited();
  }
};

// Keeps a driver's handle for the rest of the program without ever
// destroying it: destroying it would kill the driver, which is left to end
// by its SIGTERM instead.
void leaveBehind(std::unique_ptr<base::Process> p) {
  static base::Mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<base::Process>>();
  std::lock_guard lk(mu);
  kept->push_back(std::move(p));
}

std::string spawnErrnoText(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e != 0 ? std::strerror(e) : err.message();
}

}  // namespace

std::unique_ptr<ParentWatch> ParentWatch::Start(Options opts, std::function<void()> fn) {
  if (opts.Clock == nullptr) opts.Clock = &base::RealClock();
  auto s = std::make_shared<State>();
  s->Opts = std::move(opts);
  s->Fn = std::move(fn);
  s->Parent = parentPIDNow(s->Opts.ParentPID);
  {
    std::lock_guard lk(s->Mu);
    s->Timer = s->Opts.Clock->Schedule(s->Opts.Tick, [s] { watchTick(s); });
  }
  return std::unique_ptr<ParentWatch>(new ParentWatch(std::move(s)));
}

void ParentWatch::Cancel() {
  std::lock_guard lk(state_->Mu);
  state_->Cancelled = true;
  state_->Opts.Clock->Cancel(state_->Timer);
}

namespace {

// The driver opened once beneath the bundle and checked against the helper's
// signature; it runs from this same descriptor, so nothing checks the file
// at exec. nullopt, after saying why, when it cannot be opened or does not
// match.
std::optional<base::fs::File> openSignedDriver(const Env& env) {
  int root = ::open(env.BundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int exe = root < 0 ? -1 : codesign::OpenBeneath(root, DriverPath, O_RDONLY);
  int openErr = errno;
  if (root >= 0) ::close(root);
  if (exe < 0) {
    sayDriver(env, "start cua-driver: " + std::string(std::strerror(openErr)));
    return std::nullopt;
  }
  base::fs::File exeFile(exe, "cua-driver");
  codesign::SignedManifest manifest;
  bool signedOK =
      codesign::CheckManifest(env.BundlePath, "identifier \"" + env.HostBundleID + "\"", false, manifest) == 0;
  auto want = manifest.FileDigests.find(DriverPath);
  auto got = FileDigest(exe);
  if (!signedOK || want == manifest.FileDigests.end() || !got || *got != want->second) {
    sayDriver(env, "start cua-driver: the program does not match the helper's code signature");
    return std::nullopt;
  }
  return exeFile;
}

// Starts the driver from exe with this process's environment, in this
// process group. In relay mode the lane stays with the relay: the driver's
// input is empty and its output goes to standard error.
base::Result<std::unique_ptr<base::Process>> spawnDriver(const std::vector<std::string>& args, bool relay,
                                                         const Env& env, int exe) {
  const std::string program = env.BundlePath + "/" + std::string(DriverPath);
  std::vector<std::string> envVars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) envVars.emplace_back(*e);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::Process::Spawn({
      .Path = program,
      .Args = std::move(argv),
      .Env = std::move(envVars),
      .Stdin = relay ? base::Stdio::Null() : base::Stdio::FromFd(env.Stdin),
      .Stdout = base::Stdio::FromFd(relay ? env.Stderr : env.Stdout),
      .Stderr = base::Stdio::FromFd(env.Stderr),
      .KeepGroup = true,
      .ExecFd = exe,
  });
}

std::shared_ptr<BrowserDriverRelay> newRelayLane(const base::Process& proc, const std::string& socket,
                                                 const Env& env) {
  return BrowserDriverRelay::New({.DriverPidfd = proc.PidFd(),
                                  .DriverPID = proc.Pid(),
                                  .SocketPath = socket,
                                  .In = env.Stdin,
                                  .Out = env.Stdout,
                                  .Clock = env.Clock,
                                  .ForceStopAfter = env.Driver.ForceStopAfter,
                                  .SocketTimeout = env.Driver.SocketTimeout});
}

// Runs the relay's lane as a task, authorized only when the parent is the
// signed Local.
void runRelay(base::TaskGroup& loop, const std::shared_ptr<BrowserDriverRelay>& lane, const Env& env) {
  const bool authorized = BrowserRelayParentIsLocal({.BundlePath = env.BundlePath,
                                                     .BundleID = env.HostBundleID,
                                                     .CLIIdentifier = env.LocalCLIIdentifier,
                                                     .ParentPID = env.Driver.ParentPID});
  (void)loop.Go([lane, authorized](const base::Context&) { lane->Run(authorized); });
}

// Waits for the driver's end on its pidfd without reaping, marks it exited
// before the reap frees its pid, then reaps it. nullopt with the errno when
// the wait or the reap failed.
std::optional<base::ExitStatus> waitForDriver(base::Process& proc, Forwarder& fwd, const Env& env, int& waitErr) {
  auto waitNoReap = env.Driver.WaitNoReap ? env.Driver.WaitNoReap : defaultWaitNoReap;
  siginfo_t info{};
  int rc;
  while ((rc = waitNoReap(proc.PidFd(), &info)) < 0 && errno == EINTR) {
  }
  std::optional<base::ExitStatus> status;
  waitErr = errno;
  if (rc == 0) {
    fwd.MarkExited();
    auto st = proc.Wait(base::Context::Background());
    if (st) status = *st;
    else waitErr = base::ErrnoOf(st.error());
    fwd.MarkExited();
  }
  return status;
}

}  // namespace

int32_t RunDriver(const std::vector<std::string>& args, const std::optional<std::string>& relaySocket, Env& env) {
  if (env.Clock == nullptr) env.Clock = &base::RealClock();
  if (env.BundlePath.empty()) {
    sayDriver(env, "no Resources directory");
    return cucore::ExitFailed;
  }
  const bool relay = relaySocket.has_value();
  // The lane is the helper's standard input and output; the driver must
  // never reach either.
  if (relay && (!laneIsPipe(env.Stdin) || !laneIsPipe(env.Stdout))) {
    sayDriver(env, "cannot configure the browser relay pipes");
    return cucore::ExitFailed;
  }
  std::optional<base::fs::File> exeFile = openSignedDriver(env);
  if (!exeFile) return cucore::ExitFailed;

  // Subscribed before the start: a stop signal that comes while the driver
  // starts is held for it rather than taking its default action.
  auto fwd = std::make_shared<Forwarder>();
  fwd->RelayMode = relay;
  auto sub = base::SubscribeSignals({SIGTERM, SIGINT, SIGHUP}, [fwd](int sig) { fwd->Event(sig); });
  if (!sub) {
    sayDriver(env, "start cua-driver: " + sub.error().message());
    return cucore::ExitFailed;
  }
  auto proc = spawnDriver(args, relay, env, exeFile->fd());
  (void)exeFile->Close();
  if (!proc) {
    sayDriver(env, "start cua-driver: " + spawnErrnoText(proc.error()));
    return cucore::ExitFailed;
  }

  std::shared_ptr<BrowserDriverRelay> lane = relay ? newRelayLane(**proc, *relaySocket, env) : nullptr;
  fwd->Started((*proc)->PidFd(), lane);
  auto watch = ParentWatch::Start({.StdinHangUp = relay,
                                   .Stdin = env.Stdin,
                                   .Tick = env.Driver.ParentTick,
                                   .Clock = env.Clock,
                                   .ParentPID = env.Driver.ParentPID},
                                  [fwd, relay] { relay ? fwd->Stop() : fwd->Signal(SIGTERM); });
  base::TaskGroup loop;
  if (relay) runRelay(loop, lane, env);

  int waitErr = 0;
  std::optional<base::ExitStatus> status = waitForDriver(**proc, *fwd, env, waitErr);
  watch->Cancel();
  // The loop is left behind, not waited for: the helper exits with the driver.
  (void)loop.WaitFor(base::Duration::zero());
  if (!status) {
    // Not reported as success: the driver would run on unsupervised.
    fwd->Signal(SIGTERM);
    sayDriver(env, "wait for cua-driver: " + std::string(std::strerror(waitErr != 0 ? waitErr : EIO)));
    leaveBehind(std::move(*proc));
    return cucore::ExitFailed;
  }
  return status->Signal != 0 ? 128 + status->Signal : status->Code;
}

}  // namespace cuhelper
