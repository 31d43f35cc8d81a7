// Inside the terminal capability: one terminal, its single attachment, the
// capability's shared state and the relay. Lock order: the state's mutex,
// then a terminal's mutex; neither is held across a hook, a start, a dial
// or a socket write.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/pty.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/core/unix_process.h"
#include "qev-executor-sdk/process/process_table.h"
#include "qev-executor-sdk/process/terminals.h"

namespace qevexecutor {

struct TerminalAttachment;

struct Terminal {
  std::string id;
  TerminalOpenParams spec;
  uint64_t epoch = 1;
  int pid = 0;
  base::TimePoint createdAt{};
  std::function<void(const LogEvent&)> onLog;
  // The child; waited for by the pump only.
  std::unique_ptr<Command> cmd;
  // The pump's reading of the controller side, stopped by a wake-up of its
  // own, never by closing the descriptor under its read.
  std::shared_ptr<base::PtyReader> reader;
  // The hang-up and kill waits; the capability's clock.
  base::Clock* clock = &base::RealClock();

  mutable base::Mutex mu;
  // The controller side, shared with input writes and resizes; the pump
  // lets go of it once the child has been waited for.
  std::shared_ptr<base::fs::File> master GUARDED_BY(mu);
  uint16_t rows GUARDED_BY(mu) = 0;
  uint16_t cols GUARDED_BY(mu) = 0;
  OutputRing ring GUARDED_BY(mu);
  bool exited GUARDED_BY(mu) = false;
  std::optional<int> exitCode GUARDED_BY(mu);
  std::string exitReason GUARDED_BY(mu);
  std::string closed GUARDED_BY(mu);  // the close reason; empty while open
  uint64_t endedOrder GUARDED_BY(mu) = 0;  // rises with each ended terminal
  uint64_t writerEpoch GUARDED_BY(mu) = 0;
  std::shared_ptr<TerminalAttachment> attached GUARDED_BY(mu);

  bool liveLocked() const REQUIRES(mu) { return !exited && closed.empty(); }
  int64_t startSeqLocked() const REQUIRES(mu) { return ring.earliest(); }
  int64_t endSeqLocked() const REQUIRES(mu) { return ring.end(); }
  // The signal the next change fires; take it under the lock, wait outside.
  std::shared_ptr<Signal> changedLocked() REQUIRES(mu) {
    changedTaken_ = true;
    return changed_;
  }
  void fireChangedLocked() REQUIRES(mu) {
    if (!changedTaken_) return;  // nobody waits
    changed_->Raise();
    changed_ = std::make_shared<Signal>();
    changedTaken_ = false;
  }
  void appendOutput(std::string_view bytes);
  // The open result record.
  base::json::Value result() const;

 private:
  std::shared_ptr<Signal> changed_ GUARDED_BY(mu) = std::make_shared<Signal>();
  bool changedTaken_ GUARDED_BY(mu) = false;
};

// The one relay connection of a terminal. sent and acked are guarded by the
// terminal's mutex.
struct TerminalAttachment {
  std::shared_ptr<Terminal> t;
  uint64_t writerEpoch = 0;
  bool canWrite = false;
  int64_t sent = 0;
  int64_t acked = 0;
};

// Clears the terminal's attachment when it is still this one.
void detachTerminal(const std::shared_ptr<TerminalAttachment>& a);
// Ends the terminal: the first close reason stays; hang-up, one kill 2 s
// later, then at most 2 s more before the pump is stopped. Gives the exit
// code, none when a signal ended the child.
std::optional<int> terminateTerminal(const std::shared_ptr<Terminal>& t, const std::string& reason);

// Sends the first frames over an open connection and starts the relay's
// loops in tasks (reading, writing, pinging every pingInterval; a pong
// missing for pongTimeout ends the relay); fails with the error of a failed
// first write (the connection is then closed with 1011).
base::Error serveTerminalAttachment(const base::Context& requestCtx, std::unique_ptr<TerminalHostConn> conn,
                                    const std::shared_ptr<TerminalAttachment>& a, base::TaskGroup& tasks,
                                    base::Duration pingInterval, base::Duration pongTimeout);

// One frame of the relay, in either direction; encoded with the keys the
// table fixes: the "set" members even at zero, the others only when not zero.
struct TerminalFrame {
  std::string type;
  uint16_t rows = 0;
  uint16_t cols = 0;
  int64_t pid = 0;
  std::optional<uint64_t> writerEpoch;
  std::optional<bool> canWrite;
  int64_t earliestSeq = 0;
  std::optional<int64_t> latestSeq;
  int64_t fromSeq = 0;
  std::optional<int64_t> endSeq;
  int64_t ackSeq = 0;
  std::string data;  // encoded text, standard base64
  bool truncated = false;
  std::optional<int64_t> exitCode;
  std::string exitReason;
  bool exited = false;
  std::string reason;
  std::string code;
  std::string message;
};
std::string encodeTerminalFrame(const TerminalFrame& f);
// A host frame; fails for anything but a JSON object of the record.
base::Result<TerminalFrame> decodeTerminalFrame(std::string_view text);

}  // namespace qevexecutor
