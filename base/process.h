// Child processes: started in their own process group, watched through a
// pidfd, stopped by signalling the whole group, output captured with caps.
//
//   auto p = TRY(base::Process::Spawn({.Path = "/usr/bin/env", .Env = {"A=1"},
//                                      .Stdout = base::Stdio::Pipe()}));
//   auto out = TRY(base::ReadCapped(ctx, p->Stdout().fd(), 64 << 10));
//   auto st = TRY(p->Wait(ctx));
//
// Children get an empty signal mask and default signal dispositions (so a
// SIGPIPE ignored here, or signals blocked for the signal task, do not leak
// into them) and no descriptor but 0, 1 and 2. The program never waits on
// "any child": each Process reaps only its own pid.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/fs.h"
#include "base/sync.h"  // ErrWaitTimeout

namespace base {

// A process group that was still alive after SIGKILL and the bound.
extern const Error ErrGroupAlive;

// How a process ended.
struct ExitStatus {
  int Code = -1;   // the exit code when it exited
  int Signal = 0;  // the signal that ended it; 0 when it exited
  bool Exited() const { return Signal == 0; }
  bool Success() const { return Signal == 0 && Code == 0; }
  // "exit status 3" or "signal: SIGKILL".
  std::string String() const;
};

// What one of the child's standard streams is connected to.
struct Stdio {
  enum class Kind { Null, Inherit, Pipe, Fd };
  Kind Mode = Kind::Null;
  int Fd = -1;  // Kind::Fd: a descriptor of the caller, duplicated, never taken over

  static Stdio Null() { return {}; }  // /dev/null
  static Stdio Inherit() { return {.Mode = Kind::Inherit}; }
  static Stdio Pipe() { return {.Mode = Kind::Pipe}; }
  static Stdio FromFd(int fd) { return {.Mode = Kind::Fd, .Fd = fd}; }
};

// The account a child runs as.
struct Credential {
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::vector<uint32_t> Groups;  // the supplementary groups, exactly these
};

struct SpawnOptions {
  // The program. Without a "/" it is looked up in this program's PATH; a
  // relative path with a "/" is taken from Dir when Dir is set.
  std::string Path;
  // The argument vector including argv[0]; empty means {Path}.
  std::vector<std::string> Args;
  // The whole environment of the child as "NAME=value" entries; nothing is
  // inherited.
  std::vector<std::string> Env;
  // The child's working folder; empty keeps this program's.
  std::string Dir;
  // Leader of a new session (and so of a new group) instead of only the
  // leader of a new group.
  bool NewSession = false;
  // With NewSession: this terminal device (a Pty's TerminalPath) becomes
  // the controlling terminal, and standard input, output and error where
  // the stream below is Null (a stream given otherwise keeps its own).
  std::string Terminal;
  Stdio Stdin;
  Stdio Stdout;
  Stdio Stderr;
  // Run the child as this account: the supplementary groups, the group and
  // the user are set in the child just before exec, with system calls that
  // change only the child (this program's threads keep their credentials).
  // Needs the right to change credentials; a refusal fails the start.
  std::optional<Credential> Cred;
  // Stay in this program's process group instead of leading a new one
  // (not with NewSession). Pgid() is then not the child's pid, and the
  // group calls (SignalGroup, Stop) reach only what they would reach of a
  // group numbered as the child, so end such a child through Signal.
  bool KeepGroup = false;
  // Runs this open file (execveat with AT_EMPTY_PATH) instead of the file
  // Path names: what runs is the file that was opened and checked, whatever
  // Path names by then. Path only names it in errors. The file must be a
  // binary: a script's interpreter would find the descriptor closed. -1: none.
  int ExecFd = -1;
};

struct StopOptions {
  Duration Grace = std::chrono::seconds(5);        // after SIGTERM
  Duration Bound = std::chrono::seconds(3);        // after SIGKILL, to confirm
  Duration Poll = std::chrono::milliseconds(20);   // how often the group is checked
};

class Process {
 public:
  // Starts the child. A program that cannot be started (missing, not
  // executable, a bad working folder) fails here, as an error naming it.
  static Result<std::unique_ptr<Process>> Spawn(SpawnOptions opts);

  // A child that was never waited for has its group killed (SIGKILL) and is
  // reaped, so dropping a Process never leaves a zombie or a runaway behind.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The process group (equal to Pid).
  pid_t Pgid() const { return pid_; }
  // The pidfd watching the child: readable once it has ended.
  int PidFd() const { return pidfd_.fd(); }

  // This program's ends of the pipes asked for (invalid otherwise). Close or
  // move them out as needed; closing Stdin sends end of file.
  fs::File& Stdin() { return stdin_; }
  fs::File& Stdout() { return stdout_; }
  fs::File& Stderr() { return stderr_; }

  // Waits for the child to end and reaps it. Ends early with the context's
  // error (the child keeps running). Safe to call from several threads and
  // again after the end.
  Result<ExitStatus> Wait(const Context& ctx);
  // Like Wait, giving up with ErrWaitTimeout (base/sync.h) after timeout.
  Result<ExitStatus> Wait(const Context& ctx, Duration timeout);
  // The status when the child has ended (reaping it), else nullopt.
  Result<std::optional<ExitStatus>> TryWait();

  // Signals the child itself through its pidfd; a child that has ended
  // already is not an error.
  Error Signal(int sig);
  // Signals the child's whole process group; a group that is gone is not an
  // error.
  Error SignalGroup(int sig);
  // Stops the whole group (StopGroup) and reaps the child. Returns
  // ErrGroupAlive when some member outlived SIGKILL and the bound.
  Error Stop(const Context& ctx, const StopOptions& opts = {});

 private:
  Process() = default;
  static Result<std::unique_ptr<Process>> finishSpawn(std::unique_ptr<Process> p);
  Result<std::optional<ExitStatus>> reapLocked() REQUIRES(mu_);
  Result<ExitStatus> waitUntil(const Context& ctx, std::optional<std::chrono::steady_clock::time_point> until);

  pid_t pid_ = 0;
  fs::File pidfd_;
  fs::File stdin_, stdout_, stderr_;
  Mutex mu_;
  std::optional<ExitStatus> status_ GUARDED_BY(mu_);  // set once reaped
};

// Process groups by number, including groups this program did not start
// (left over from an earlier run).

// kill(-pgid, sig); a group that no longer exists (ESRCH) counts as done.
Error SignalGroup(pid_t pgid, int sig);
// True when no running process is left in the group. Zombies do not count:
// they run nothing and vanish once their parent reaps them.
Result<bool> GroupGone(pid_t pgid);
// SIGTERM to the group; wait up to opts.Grace, checking every opts.Poll
// whether it is gone; then SIGKILL and wait up to opts.Bound to confirm.
// The context shortens the grace (SIGKILL is sent at once when it ends); the
// confirmation after SIGKILL always runs to the bound. Succeeds as soon as
// the group is gone; ErrGroupAlive when it outlived the bound.
Error StopGroup(const Context& ctx, pid_t pgid, const StopOptions& opts = {});

// Ends a child the patient way, through the caller's own signal and wait:
// sends First and waits up to Grace for the end, then sends SIGKILL; with
// KillGrace set, waits up to that much more and then runs AfterKillGrace
// (stopping a reader that something outside the group keeps busy, say);
// then waits for the end without a bound, under Final. A Grace of zero sends
// SIGKILL at once. The bounded waits run on Clock. waitEnd waits until the
// child has ended (true) or its context ends (false).
struct SignalThenKillOptions {
  int First = SIGTERM;
  Duration Grace{};
  std::optional<Duration> KillGrace;
  std::function<void()> AfterKillGrace;
  Context Final;
  base::Clock* Clock = nullptr;  // the real clock when none
};
void SignalThenKill(const std::function<Error(int sig)>& signal,
                    const std::function<bool(const Context& ctx)>& waitEnd, const SignalThenKillOptions& opts);

// Output captured with a cap.
struct CapturedOutput {
  std::string Data;        // at most the cap
  bool Truncated = false;  // more was written and thrown away
};

// Reads fd to its end, keeping the first max bytes and draining (dropping)
// the rest, so the writer never blocks on a full pipe. Ends early with the
// context's error.
Result<CapturedOutput> ReadCapped(const Context& ctx, int fd, size_t max);

struct CaptureOptions {
  size_t MaxStdout = 1 << 20;
  size_t MaxStderr = 1 << 20;
  // After the child ends, how long to keep reading output that a
  // descendant still holds open before giving up on it.
  Duration ExitDrain = std::chrono::seconds(1);
};

struct RunResult {
  ExitStatus Status;
  CapturedOutput Stdout;
  CapturedOutput Stderr;
};

// Starts opts (standard output and error become pipes), captures both with
// their caps while the child runs, and waits for it. When the context ends
// first the group is killed and the context's error returned.
Result<RunResult> RunCapture(const Context& ctx, SpawnOptions opts, const CaptureOptions& cap = {});

}  // namespace base
