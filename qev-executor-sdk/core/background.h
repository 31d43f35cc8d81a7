// The background commands of local agent sessions: commands that outlived
// their turn's foreground window, listed per agent session so that closing a
// session, suspending it or shutting the core down can end them.
//
//   auto proc = std::make_shared<qevexecutor::AcpBackgroundProc>(cmd, outputPath);
//   core.background().add(sessionID, proc);   // the waiter task calls proc->finish()
//   core.background().killSession(sessionID);  // killed, reaped, output removed
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/core/unix_process.h"

namespace qevexecutor {

// One background command: its process group (through the started command),
// the one-time signal raised once it has been waited for and its output
// file closed, and the output file.
class AcpBackgroundProc {
 public:
  AcpBackgroundProc(std::shared_ptr<Command> cmd, std::string output)
      : cmd_(std::move(cmd)), output_(std::move(output)) {}

  const std::string& output() const { return output_; }
  int pid() const { return cmd_ ? cmd_->Pid() : 0; }
  // Raised by the command's waiter, once.
  void finish() { done_.Close(); }
  bool finished();
  // The done signal, for a WaitAny.
  base::Chan<int>& done() { return done_; }
  // Blocks until finish.
  void waitDone();
  // SIGKILL to the command's group unless it has finished; never waits, and
  // a failed signal is ignored.
  void kill();

 private:
  std::shared_ptr<Command> cmd_;
  std::string output_;
  base::Chan<int> done_{0};
};

class AcpBackground {
 public:
  // Drops the session's finished commands from the list (their output files
  // stay) and appends proc.
  void add(const std::string& sessionID, std::shared_ptr<AcpBackgroundProc> proc);
  // Whether a background command of the session has not finished.
  bool hasLive(const std::string& sessionID);
  // Takes the session's list out of the table, then kills each command,
  // waits until it has finished and removes its output file.
  void killSession(const std::string& sessionID);
  // killSession for every session in the table, one after the other.
  void killAll();

 private:
  base::Mutex mu_;  // never held while killing or waiting
  std::map<std::string, std::vector<std::shared_ptr<AcpBackgroundProc>>> procs_ GUARDED_BY(mu_);
};

}  // namespace qevexecutor
