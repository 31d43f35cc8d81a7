// One agent program that speaks a line protocol on its standard streams, as
// the brain adapters run them: started in a process group of its own (as the
// run-as account when there is one, from an open file when one is given),
// its output read line by line on a task of its own, the last bytes of its
// standard error kept, reaped through its pidfd, written to one whole line at
// a time without ever blocking a stop, the program's own requests run on a
// bounded set of worker tasks, and stopped by one of two ladders. The
// protocols (the Agent Client Protocol client, the coding-agent adapters)
// sit on top of it.
//
//   TRY(qevexecutor::AgentProcess::start({.path = "/opt/agent", .args = {"/opt/agent"},
//                                         .onLine = [this](std::string_view l) { handle(l); }}, proc_));
//   TRY(proc_->writeLine(R"({"type":"ping"})"));
//   proc_->stop(std::chrono::seconds(3));
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/core/run_as.h"

namespace qevexecutor {

inline const base::Error ErrTooManyRequests = base::New("too many requests in flight");
inline const base::Error ErrAgentStopping = base::New("the agent is stopping");

// Keeps the last max bytes written to it.
class TailBuffer {
 public:
  explicit TailBuffer(size_t max) : max_(max) {}
  size_t Write(std::string_view data);
  std::string String();

 private:
  const size_t max_;
  base::Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);
};

// The last line of the text trimmed of white space; empty for blank text.
std::string lastLine(std::string_view text);

// Adds "NAME=value" to env, dropping every earlier entry of that name, so a
// later entry wins.
void putEnvEntry(std::vector<std::string>& env, std::string entry);
// PATH, HOME, USER, LANG and TMPDIR as this program has them, in that order;
// with an account, HOME and USER are the account's instead (each left out
// when empty).
std::vector<std::string> baseAgentEnv(const std::optional<RunAs>& runAs);

struct AgentProcessOptions {
  std::string path;  // the program; named in errors
  // Runs this open file instead of the one path names (base::SpawnOptions::ExecFd).
  int execFd = -1;
  std::vector<std::string> args;  // the argument vector including argv[0]
  std::vector<std::string> env;   // the whole environment
  std::string dir;                // the working folder
  std::optional<RunAs> runAs;
  size_t stderrMax = 16384;
  size_t maxLine = size_t{64} << 20;  // longest line kept
  size_t maxRequests = 64;            // requests run at once (at most 64)
  base::Duration dropGrace = std::chrono::seconds(3);  // the kill grace when dropped
  BrainLogFunc log;                                    // may be empty
  // On the reading task: one line without its line feed, in order. The last
  // line is handed over even without a line feed.
  std::function<void(std::string_view line)> onLine;
  // On the reading task when a line passes maxLine; reading stops there and
  // the hook stops the program.
  std::function<void(size_t maxLine)> onLongLine;
  // On the waiting task once the exit is recorded, before done() closes.
  std::function<void()> onExit;
};

// The hooks are called on the process's own tasks, which its destructor
// joins: they may reach whatever outlives the AgentProcess (its owner, when
// the owner destroys it first).
class AgentProcess {
 public:
  // Starts the program and puts it into slot before its tasks begin, so the
  // hooks may reach it through slot; on failure slot is left empty.
  static base::Error start(AgentProcessOptions opts, std::unique_ptr<AgentProcess>& slot);
  // Kills the program with dropGrace, reaps it and joins every task.
  ~AgentProcess();
  // The same, keeping the record: an owner whose hooks reach it through a
  // pointer calls this before letting the pointer go, so no task runs while
  // it changes. Later writes fail; later calls of close do nothing more.
  void close();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Writes line and a line feed, whole, under the write lock; waiting for
  // the lock and for room in a full pipe ends with the process's end or a
  // stop (ErrAgentStopping).
  base::Error writeLine(std::string line);
  // The same, giving up the wait for the lock or for room when ctx ends (its
  // error); a line
  // cut short then closes standard input, since nothing after it could be
  // framed.
  base::Error writeLine(std::string line, const base::Context& ctx);
  // Closes standard input (the program sees its end).
  void closeInput();
  // Closes standard input and sends SIGTERM to the group at once, SIGKILL
  // after grace; returns once the program is reaped.
  void kill(base::Duration grace);
  // Closes standard input and waits up to grace; then SIGTERM to the group
  // and up to grace again; then SIGKILL and waits without limit.
  void stop(base::Duration grace);
  // Both ladders end with SIGKILL to the group once the leader is reaped, so
  // nothing that ignored the stop is left running.

  // Runs job on a worker task; ErrTooManyRequests when maxRequests run.
  base::Error runRequest(std::function<void()> job);
  size_t requestsInFlight() const { return requests_.load(); }

  bool ended();
  // Closed once the program is reaped and onExit has run.
  base::Chan<int>& done() { return done_; }
  // The wait result's text ("exit status 3", "signal: SIGKILL"); empty
  // before the end.
  std::string exitStatus();
  std::string stderrTail() { return stderr_.String(); }
  int pid() const { return pid_; }

 private:
  explicit AgentProcess(AgentProcessOptions opts);
  // Both writeLines: wakeFd (-1 for none) raised means ctx ended.
  base::Error writeAll(std::string line, const base::Context* ctx, int wakeFd);

  void readLoop();
  void stderrLoop();
  void waitLoop();
  void requestWorker();
  void log(std::string_view level, const std::string& message, const base::Error& err = {}) const;
  // Wakes a blocked write and closes the input.
  void beginStop();
  bool waitDone(base::Duration grace);
  // SIGTERM to the group, up to grace for the end, then SIGKILL and the end.
  void signalThenKill(base::Duration grace);

  AgentProcessOptions opts_;
  std::unique_ptr<base::Process> child_;
  int pid_ = 0;
  int stdinFd_ = -1, stdoutFd_ = -1, stderrFd_ = -1;
  // Raised once the child is reaped (wakes the readers) and once a stop
  // begins (wakes a blocked write); eventfds.
  int reapedFd_ = -1, stoppingFd_ = -1;

  // The turn to write, taken before wmu_ for a whole line: a writer waits
  // for it no longer than its context (or the process's life).
  base::Semaphore writeTurn_{1};
  base::Mutex wmu_;  // the write lock; held for a whole line
  bool stdinClosed_ GUARDED_BY(wmu_) = false;
  TailBuffer stderr_;

  base::Mutex mu_;
  std::string exitStatus_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  base::Chan<int> done_{0};
  base::Notify stderrDrained_;

  std::atomic<size_t> requests_{0};
  // Requests run on worker tasks that wait for the next one until the
  // program is reaped, so a busy program does not pay a new thread per
  // request. idle_ counts waiting workers less the jobs queued for them.
  base::Chan<std::function<void()>> jobs_{64};
  base::Mutex workersMu_;
  size_t idle_ GUARDED_BY(workersMu_) = 0;
  base::Context procCtx_;  // ends once the program is reaped
  base::CancelFunc procCancel_;
  base::TaskGroup tasks_;  // reader, waiter, stderr copier, workers; joined first
};

}  // namespace qevexecutor
