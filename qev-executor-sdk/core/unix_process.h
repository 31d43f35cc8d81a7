// The operating-system side of every child the SDK starts: the shell
// argument vector, commands in a process group of their own that are killed
// as a group when their context ends, group signals, exit statuses and
// children on a pseudo-terminal.
//
//   qevexecutor::Command cmd{.Argv = qevexecutor::shellArgv("make test"), .Dir = dir, .Env = env};
//   cmd.Stdout = cmd.Stderr = sink;          // one pipe for both
//   qevexecutor::setProcessGroup(cmd);       // SIGKILL to the group on cancel, 2 s wait delay
//   TRY(cmd.Start(ctx));
//   auto res = cmd.Wait();
//   auto [code, sig] = qevexecutor::exitStatus(res.State);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/pty.h"
#include "qev-executor-sdk/core/run_as.h"

namespace qevexecutor {

// A command's output pipes were cut at the end of its wait delay: some
// process (one that left the group, say) still held them open.
inline const base::Error ErrWaitDelay = base::New("qevexecutor: output still open after the wait delay");
// signalGroup of a command that never started.
inline const base::Error ErrProcessNotStarted = base::New("process is not started");

// Takes a command's output as it arrives, from the command's copying task.
class OutputWriter {
 public:
  virtual ~OutputWriter() = default;
  virtual base::Error Write(std::string_view data) = 0;
  // Called once, from the copying task, when the stream has ended (end of
  // file, or the pipe cut at the end of the wait delay).
  virtual void Ended() {}
};

// How a waited-for command ended.
struct CommandResult {
  std::optional<base::ExitStatus> State;  // none when the child could not be waited for
  base::Error Err;                        // a wait failure, ErrWaitDelay or an output write failure
};

// One child process to start and wait for, with its output copied to
// writers. A command is started once.
class Command {
 public:
  std::vector<std::string> Argv;  // Argv[0] is the program, looked up in PATH when bare
  std::string Dir;                // empty: this program's folder
  std::vector<std::string> Env;   // the whole environment
  std::optional<RunAs> Credential;
  base::Stdio Stdin;  // Null by default
  // Where the output goes; none is the null device. The same writer for
  // both streams means one pipe, so the order of writes is kept.
  std::shared_ptr<OutputWriter> Stdout, Stderr;
  // Run once when the context given to Start ends while the child runs.
  std::function<base::Error(Command&)> Cancel;
  // After Cancel ran or the child exited, how long Wait waits for the child
  // and for its output to reach end of file; then it kills the child, cuts
  // the pipes and returns. Zero waits without a bound.
  base::Duration WaitDelay{0};

  Command() = default;
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Starts the child in a process group of its own (a session of its own
  // for a PTY child) and the copying of its output.
  base::Error Start(const base::Context& ctx);
  // Waits for the end (see WaitDelay). Called once, by one task.
  CommandResult Wait();

  // The started child; null before Start.
  base::Process* Process() const { return proc_.get(); }
  int Pid() const { return proc_ ? proc_->Pid() : 0; }

 private:
  friend base::Result<base::fs::File> startPTY(Command& cmd, const std::optional<RunAs>& runAs,
                                               base::WindowSize window);
  struct Copier;

  std::string terminal_;  // set by startPTY
  base::Context ctx_;
  std::unique_ptr<base::Process> proc_;
  std::shared_ptr<Copier> copier_;
  bool waited_ = false;
};

// "bash", "-lc", line when a bash is on this program's PATH (looked up at
// every call), else "sh", "-lc", line. The line is one argument, unchanged.
std::vector<std::string> shellArgv(std::string_view line);

// The rule for tool commands: the child leads its own process group, the
// context's end kills the whole group (SIGKILL through signalGroup), and
// the wait delay is 2 s.
void setProcessGroup(Command& cmd);
inline constexpr base::Duration ProcessWaitDelay = std::chrono::seconds(2);

// Sends sig to the whole process group of a started child; a group that is
// gone already counts as success. Without a started child:
// ErrProcessNotStarted ("process is not started").
base::Error signalGroup(const base::Process* p, int sig);
inline base::Error signalGroup(const Command& cmd, int sig) { return signalGroup(cmd.Process(), sig); }

// The exit code and signal name of a final state: -1 and "" without one;
// the code and "" after a normal exit; -1 and signalName after a signal.
std::pair<int, std::string> exitStatus(const std::optional<base::ExitStatus>& state);
// The same from a raw waitpid status; a stopped child reads as -1, "".
std::pair<int, std::string> exitStatusFromWait(std::optional<int> waitStatus);

// "SIGHUP", "SIGINT", "SIGQUIT", "SIGKILL", "SIGPIPE", "SIGTERM", else
// "SIG" + the number.
std::string signalName(int sig);

// The window of every PTY child.
inline constexpr base::WindowSize PTYWindow{.Rows = 24, .Cols = 80};

// Starts cmd on a new pseudo-terminal of the given window (24x80 unless
// told): the child leads a new session with the terminal as its controlling
// terminal and as every standard stream the command has none of its own
// for; with runAs it runs as that account. Returns the controller side; the
// terminal side is closed here. Nothing stays open on failure.
base::Result<base::fs::File> startPTY(Command& cmd, const std::optional<RunAs>& runAs,
                                      base::WindowSize window = PTYWindow);

// A PTY's controller side is read with base::PtyReader.

}  // namespace qevexecutor
