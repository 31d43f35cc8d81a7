// Inside the process capability: the output rings, a process's input, the
// process record, a session's table of processes and the capability's own
// state. Lock order: a table's mutex, then a process's mutex; a process's
// input has its own write lock, never taken under either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/pty.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/launch.h"
#include "qev-executor-sdk/core/unix_process.h"
#include "qev-executor-sdk/process/file_transfer.h"
#include "qev-executor-sdk/process/process_capability.h"

namespace qevexecutor {

using namespace std::chrono_literals;

inline constexpr size_t MaxRunningProcesses = 64;
inline constexpr size_t ProcessStreamBytes = 1048576;
inline constexpr size_t ProcessChunkBytes = 32768;
inline constexpr size_t MaxEndedProcesses = 1024;
inline constexpr size_t MaxEndedProcessBytes = 67108864;
inline constexpr int64_t MaxProcessWaitMS = 300000;
inline constexpr int64_t MaxProcessTimeoutMS = 86400000;
inline constexpr int64_t MaxProcessGraceMS = 30000;
inline constexpr size_t MaxArgvEntries = 256;
inline constexpr size_t MaxArgvEntryBytes = 4096;
inline constexpr size_t MaxArgvBytes = 16384;
inline constexpr size_t MaxProcessIDBytes = 128;
inline constexpr int MaxWaitingReads = 4;
inline constexpr size_t MaxAppliedWrites = 1024;
inline constexpr size_t MaxPendingWriteStarts = 64;
inline constexpr size_t MaxEndedWriteStarts = 1024;
inline constexpr size_t MaxWriteReasonBytes = 500;
inline constexpr size_t MaxWritePathBytes = 4096;
inline constexpr base::Duration DefaultTerminateGrace = 5s;
// The grace of a session's end and of a passed run-time limit.
inline constexpr base::Duration EndGrace = 2s;
// How long a PTY's output is still read after its process ended.
inline constexpr base::Duration PTYDrainDelay = 2s;
inline constexpr std::string_view processTableKey = "qevexecutor.processTable";

// The last 1 MiB of one output stream, addressed by absolute offsets. An
// append costs the chunk: once full, the oldest bytes are overwritten in
// place and `earliest` moves past them. The buffer grows to its full size
// only as output arrives.
class OutputRing {
 public:
  void append(std::string_view chunk);
  int64_t earliest() const { return earliest_; }
  int64_t end() const { return earliest_ + static_cast<int64_t>(len_); }
  size_t size() const { return len_; }
  // Appends the n bytes from offset `from` (earliest <= from, from + n <= end).
  void copyTo(int64_t from, size_t n, std::string& out) const;
  // Frees the bytes; the offsets stay (earliest becomes the end).
  void drop();

 private:
  void grow(size_t need);
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t head_ = 0;  // index of the earliest byte
  size_t len_ = 0;
  int64_t earliest_ = 0;
};

struct OutputStream {
  OutputRing ring;
  bool eof = false;
};

// A process's standard input: one write at a time (its own lock, so a write
// that waits for the process to read holds no process lock), never blocking
// in the kernel, and woken when the input is closed or its request ends.
class ProcessInput {
 public:
  enum class Outcome { accepted, closed };
  // fd is made non-blocking; a PTY's input shares the controller side with
  // its pump, and the side is closed when both have let go of it.
  explicit ProcessInput(std::shared_ptr<base::fs::File> fd);
  // A repeated request id is accepted without writing again.
  Outcome write(const base::Context& ctx, const std::string& requestID, std::string_view data);
  Outcome closeByRequest(const std::string& requestID);
  // Marks the input closed at once, wakes a waiting write and lets go of
  // the descriptor.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  void remember(const std::string& requestID) REQUIRES(writeMu_);
  base::Mutex writeMu_;
  std::shared_ptr<base::fs::File> fd_ GUARDED_BY(writeMu_);
  std::set<std::string> applied_ GUARDED_BY(writeMu_);
  base::fs::File wake_;  // an eventfd, raised for good by close()
  std::atomic<bool> closed_{false};
};

// One process of a session.
struct Process {
  std::string id;
  std::string specHash;
  int pid = 0;
  base::TimePoint startedAt{};
  bool pty = false;
  std::string stderrMode;
  std::string filesSession;
  std::function<void()> onEnd;
  std::shared_ptr<ProcessInput> input;  // none when it was closed from the start
  // Raised once, by the watcher, after the end state is written.
  const std::shared_ptr<Signal> exited = std::make_shared<Signal>();

  mutable base::Mutex mu;
  std::string state GUARDED_BY(mu) = "running";
  base::TimePoint endedAt GUARDED_BY(mu){};
  std::optional<int> exitCode GUARDED_BY(mu);
  std::optional<std::string> exitSignal GUARDED_BY(mu);
  std::string stopReason GUARDED_BY(mu);
  OutputStream out GUARDED_BY(mu);
  OutputStream err GUARDED_BY(mu);

  // A file transfer has no child: its stop records the first signal name
  // and ends the transfer's context; its worker raises transferDone once
  // it has published the outcome.
  std::function<void(const std::string&)> stop;
  std::shared_ptr<Signal> transferDone;
  std::string stopName GUARDED_BY(mu);
  bool transferPublished GUARDED_BY(mu) = false;
  bool transferFailed GUARDED_BY(mu) = false;
  std::optional<FileTransferResult> fileTransfer GUARDED_BY(mu);

  bool ended() { return exited->Raised(); }
  OutputStream& stream(bool stderrStream) REQUIRES(mu) { return stderrStream ? err : out; }
  // Appends a chunk (or ends the stream) and wakes the readers.
  void append(bool stderrStream, std::string_view chunk);
  void endStream(bool stderrStream);
  // The signal the next change fires; take it under the lock, wait outside.
  std::shared_ptr<Signal> changedLocked() REQUIRES(mu);
  void fireChangedLocked() REQUIRES(mu);
  // Sends sig to the process's group (a transfer: its stop).
  base::Error signal(int sig);
  // Waits for the child (or the transfer) and reads its exit code and
  // signal name.
  std::pair<int, std::string> wait(const base::Context& ctx);

  // A PTY's reading of the controller side into the output; none for pipes.
  std::shared_ptr<base::PtyReader> reader;

  // The child and the copying of its pipes into the streams; declared last
  // so that the copying ends before the streams go.
  std::unique_ptr<Command> cmd;

 private:
  std::shared_ptr<Signal> changed_ GUARDED_BY(mu) = std::make_shared<Signal>();
  bool changedTaken_ GUARDED_BY(mu) = false;
};

// A start that waits for the person's answer to its write approval, or the
// remembered failure of one.
struct WriteStart {
  std::string specHash;
  base::Context ctx;  // a child of the first request's; the launch runs under it
  base::CancelFunc cancel;
  const std::shared_ptr<Signal> done = std::make_shared<Signal>();
  base::Error err;  // the final error, written (under the table's mutex) before done fires
};

struct ProcessStart;

// What beginStart found: a process to answer from, a write start (owned by
// this request or to replay), or nothing (an ordinary start goes on).
struct StartBegun {
  std::shared_ptr<Process> existing;
  std::shared_ptr<WriteStart> ws;
  bool owner = false;
};

// The processes of one core session.
struct ProcessTable {
  std::string sessionID;
  std::shared_ptr<Client> client;  // the session's; none for local sessions
  base::Mutex mu ACQUIRED_BEFORE(Process::mu);
  std::map<std::string, std::shared_ptr<Process>> procs GUARDED_BY(mu);
  // Pending and remembered write starts, and the remembered ones' ids,
  // oldest first.
  std::map<std::string, std::shared_ptr<WriteStart>> writeStarts GUARDED_BY(mu);
  std::deque<std::string> endedWriteStarts GUARDED_BY(mu);

  base::Result<StartBegun> beginStart(const base::Context& ctx, const std::string& hash, const ProcessStart& p);
  // Waits for the owner's outcome (or the replaying request's end).
  base::Error awaitWriteStart(const base::Context& ctx, WriteStart& ws);
  // The owner's last step on every way out.
  void finishWriteStart(const std::string& id, const std::shared_ptr<WriteStart>& ws, const base::Error& err);
  // process.read's lookup: a process, the error of an ended write start,
  // "waiting" for a pending one, or "process not found".
  base::Result<std::shared_ptr<Process>> readProcess(const std::string& id);
  // process.terminate's second lookup: a process found meanwhile, or none
  // once a write start was cancelled, or "process not found".
  base::Result<std::shared_ptr<Process>> cancelWriteStart(const std::string& id);
  size_t pendingWriteStartsLocked() REQUIRES(mu) { return writeStarts.size() - endedWriteStarts.size(); }

  // The process with the id, or -32002 "process not found".
  base::Result<std::shared_ptr<Process>> get(const std::string& id);
  // Processes that have not ended.
  size_t runningLocked() REQUIRES(mu);
  size_t running();
  std::vector<std::shared_ptr<Process>> all();
  // Forgets the oldest ended processes beyond 1024 and drops the buffers of
  // the oldest ones while more than 64 MiB are buffered. Returns the
  // forgotten ones, to be let go of outside the lock.
  std::vector<std::shared_ptr<Process>> retainEndedLocked() REQUIRES(mu);
};

// The parameters of process.start.
struct ProcessStart {
  std::string SessionID;
  std::string ProcessID;
  std::vector<std::string> Argv;
  std::string Cwd;
  std::map<std::string, std::string> Env;  // sorted by name whatever the request's order
  std::string Stdin;
  std::string Stderr;
  int64_t WaitMS = 0;
  int64_t TimeoutMS = 0;
  std::map<std::string, std::string> Metadata;
  std::string IOMode;
  base::json::Value FileTransfer;    // null when absent
  base::json::Value PackageInstall;  // null when absent
  bool GitCredentials = false;
  base::json::Value WriteApproval;  // null when absent
  std::optional<BashWriteApproval> Approval;  // its decoded form
};

// A prepared launch.
struct StartPlan {
  std::optional<PackageInstallCommand> install;
  ProcessContext pc;
  std::string dir;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string filesSession;
  std::optional<RunAs> runAs;
};

// The capability's state, shared by its handlers and hooks.
class Processes : public std::enable_shared_from_this<Processes> {
 public:
  Processes(Core& core, ProcessOptions opts);

  void advertise(Capabilities& c) const;
  std::shared_ptr<ProcessTable> table(CoreSession& s);
  bool busy(CoreSession& s);
  void sessionEnded(CoreSession& s);

  base::Result<base::json::Value> start(const base::Context& ctx, const Request& req);
  base::Result<base::json::Value> read(const base::Context& ctx, const Request& req);
  base::Result<base::json::Value> write(const base::Context& ctx, const Request& req);
  base::Result<base::json::Value> signal(const base::Context& ctx, const Request& req, bool terminate);
  base::Result<base::json::Value> list(const base::Context& ctx, const Request& req);
  base::Result<base::json::Value> syncSessionFiles(const base::Context& ctx, const Request& req);

  // Ends the process: SIGTERM, up to grace, then SIGKILL and a wait without
  // limit. Returns once it has ended.
  void terminate(Process& p, base::Duration grace);
  void terminateAll(ProcessTable& t, base::Duration grace);

  base::Clock& clock() const { return opts_.Clock ? *opts_.Clock : base::RealClock(); }
  bool hasSessionFiles() const { return opts_.SessionFiles != nullptr; }
  std::shared_ptr<qevexecutor::SessionFiles> sessionFilesManager() const { return opts_.SessionFiles; }

 private:
  bool writeApprovalSupported() const;
  // The waiting reads of one executor client: at most four at a time.
  bool takeWaitingRead(const Client* c);
  void releaseWaitingRead(const Client* c);
  base::Result<StartPlan> prepare(const base::Context& ctx, CoreSession& s, const ProcessStart& p, Client* client);
  base::Result<std::shared_ptr<Process>> create(const ProcessStart& p, StartPlan& plan);
  base::Result<std::shared_ptr<Process>> spawnPTY(const ProcessStart& p, const StartPlan& plan);
  base::Error prepareInstall(const base::Context& ctx, CoreSession& s, const ProcessStart& p, StartPlan& plan);
  base::Result<std::shared_ptr<Process>> startPackageInstall(const ProcessStart& p, StartPlan& plan);
  std::shared_ptr<Process> startTransfer(const ProcessStart& p, const StartPlan& plan);
  // Everything of a start after beginStart; for a write start, under its
  // context.
  base::Result<base::json::Value> startOwned(const base::Context& ctx, const Request& req, const ProcessStart& p,
                                             const std::string& hash, const std::shared_ptr<ProcessTable>& t,
                                             const std::shared_ptr<WriteStart>& ws);
  void watch(const std::shared_ptr<ProcessTable>& t, const std::shared_ptr<Process>& p, int64_t timeoutMS);
  // The exit code and signal of p once it ended; past waitCtx (its run-time
  // limit) it is stopped first.
  std::pair<int, std::string> waitForEnd(const std::shared_ptr<Process>& p, const base::Context& waitCtx);
  base::json::Value waitState(const std::shared_ptr<Process>& p, int64_t waitMS);

  Core& core_;
  ProcessOptions opts_;
  base::Mutex readsMu_;
  std::map<const Client*, int> reads_ GUARDED_BY(readsMu_);
  base::TaskGroup tasks_;  // watchers, PTY pumps and time-outs; declared last: joined first
};

// Starts a command (not on a PTY) in its own group, its pipes copied into
// the record's streams by the command's own tasks.
base::Result<std::shared_ptr<Process>> spawnCommand(const ProcessStart& p, const StartPlan& plan, base::Clock& clock);

// One read of a stream and the process's state at the same moment.
struct StreamRead {
  std::string data;
  int64_t from = 0;
  int64_t next = 0;
  int64_t earliest = 0;
  bool gap = false;
  bool truncated = false;
  bool eof = false;
  std::string state;
  base::json::Value stateFields;  // state, ended_at, reason, exit_code, exit_signal
};
// Reads from cursor, waiting up to `wait` (or the context's end) while the
// cursor is at the end of a stream that goes on.
base::Result<StreamRead> readStream(const base::Context& ctx, Process& p, bool errStream, int64_t cursor,
                                    size_t maxBytes, base::Duration wait, base::Clock& clock);

// ---- Records ----

// "invalid params: " + the decoder's message.
base::Error invalidParams(const base::Error& err);
base::Error processNotFound();
// RFC 3339 in UTC, trailing zeros of the fraction dropped.
std::string wireTime(base::TimePoint t);
// The process state record; `accepted` only in answers of start and signals.
base::json::Value snapshotLocked(Process& p, bool accepted) REQUIRES(p.mu);
base::json::Value snapshot(Process& p, bool accepted);
// SHA-256 (hex) of the members that make two starts the same.
std::string startSpecHash(const ProcessStart& p);
// The first failed check of a start, as -32602.
base::Error validateStart(const ProcessStart& p);
// The checks of a write approval on its raw value, as -32602.
base::Error validateWriteStart(const base::json::Value& raw, const ProcessStart& p);
// -32001 "The command was cancelled before it started."
base::Error writeStartCancelled();
base::Result<ProcessStart> decodeStart(const base::json::Value& v);

}  // namespace qevexecutor
