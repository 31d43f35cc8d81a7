// A process's output rings, its input, and the requests that read, write,
// signal and list processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/process.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/process/process_table.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"

namespace qevexecutor {

namespace json = base::json;

// ---- Output rings ----

void OutputRing::grow(size_t need) {
  size_t cap = std::min(std::max({cap_ * 2, need, size_t{65536}}), ProcessStreamBytes);
  auto data = std::make_unique_for_overwrite<char[]>(cap);
  if (len_ > 0) {
    size_t first = std::min(len_, cap_ - head_);
    std::memcpy(data.get(), data_.get() + head_, first);
    std::memcpy(data.get() + first, data_.get(), len_ - first);
  }
  data_ = std::move(data);
  cap_ = cap;
  head_ = 0;
}

void OutputRing::append(std::string_view chunk) {
  size_t n = chunk.size();
  if (n == 0) return;
  if (n >= ProcessStreamBytes) {
    // Only the chunk's own tail survives.
    size_t skip = n - ProcessStreamBytes;
    earliest_ += static_cast<int64_t>(len_ + skip);
    if (cap_ < ProcessStreamBytes) {
      data_ = std::make_unique_for_overwrite<char[]>(ProcessStreamBytes);
      cap_ = ProcessStreamBytes;
    }
    std::memcpy(data_.get(), chunk.data() + skip, ProcessStreamBytes);
    head_ = 0;
    len_ = ProcessStreamBytes;
    return;
  }
  if (len_ + n > cap_ && cap_ < ProcessStreamBytes) grow(std::min(len_ + n, ProcessStreamBytes));
  if (len_ + n > cap_) {
    size_t over = len_ + n - cap_;
    head_ = (head_ + over) % cap_;
    len_ -= over;
    earliest_ += static_cast<int64_t>(over);
  }
  size_t tail = (head_ + len_) % cap_;
  size_t first = std::min(n, cap_ - tail);
  std::memcpy(data_.get() + tail, chunk.data(), first);
  if (n > first) std::memcpy(data_.get(), chunk.data() + first, n - first);
  len_ += n;
}

void OutputRing::copyTo(int64_t from, size_t n, std::string& out) const {
  if (n == 0) return;
  size_t idx = (head_ + static_cast<size_t>(from - earliest_)) % cap_;
  size_t first = std::min(n, cap_ - idx);
  out.append(data_.get() + idx, first);
  if (n > first) out.append(data_.get(), n - first);
}

void OutputRing::drop() {
  earliest_ += static_cast<int64_t>(len_);
  data_.reset();
  cap_ = head_ = len_ = 0;
}

// ---- Input ----

namespace {

void raiseEvent(int eventFd) {
  uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

base::fs::File newEventFd() { return base::fs::File(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd"); }

}  // namespace

ProcessInput::ProcessInput(std::shared_ptr<base::fs::File> fd) : fd_(std::move(fd)), wake_(newEventFd()) {
  if (fd_ && fd_->valid()) {
    int flags = ::fcntl(fd_->fd(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_->fd(), F_SETFL, flags | O_NONBLOCK);
  }
}

void ProcessInput::remember(const std::string& requestID) {
  if (!requestID.empty() && applied_.size() < MaxAppliedWrites) applied_.insert(requestID);
}

ProcessInput::Outcome ProcessInput::write(const base::Context& ctx, const std::string& requestID,
                                          std::string_view data) {
  std::lock_guard lk(writeMu_);
  if (!requestID.empty() && applied_.contains(requestID)) return Outcome::accepted;
  if (closed_ || !fd_ || !fd_->valid() || ctx.Done()) return Outcome::closed;
  // The request's end wakes the wait below; the callback keeps its own
  // descriptor alive, so a late call never writes into a reused number.
  auto ended = std::make_shared<base::fs::File>(newEventFd());
  auto reg = ctx.OnDone([ended] { raiseEvent(ended->fd()); });
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_->fd(), data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Outcome::closed;  // the reader is gone
    std::array<pollfd, 3> fds{{{fd_->fd(), POLLOUT, 0}, {wake_.fd(), POLLIN, 0}, {ended->fd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return Outcome::closed;
    if (fds[1].revents != 0 || fds[2].revents != 0 || ctx.Done()) return Outcome::closed;
  }
  remember(requestID);
  return Outcome::accepted;
}

ProcessInput::Outcome ProcessInput::closeByRequest(const std::string& requestID) {
  std::lock_guard lk(writeMu_);
  if (!requestID.empty() && applied_.contains(requestID)) return Outcome::accepted;
  if (closed_.exchange(true)) return Outcome::closed;
  raiseEvent(wake_.fd());
  fd_.reset();
  remember(requestID);
  return Outcome::accepted;
}

void ProcessInput::close() {
  closed_ = true;
  raiseEvent(wake_.fd());  // a write waiting for room returns at once and frees the lock
  std::lock_guard lk(writeMu_);
  fd_.reset();
}

// ---- The process record ----

std::shared_ptr<Signal> Process::changedLocked() {
  changedTaken_ = true;
  return changed_;
}

void Process::fireChangedLocked() {
  // Nobody waits on an untaken signal, so a busy pump skips the renewal.
  if (!changedTaken_) return;
  changed_->Raise();
  changed_ = std::make_shared<Signal>();
  changedTaken_ = false;
}

void Process::append(bool stderrStream, std::string_view chunk) {
  std::lock_guard lk(mu);
  stream(stderrStream).ring.append(chunk);
  fireChangedLocked();
}

void Process::endStream(bool stderrStream) {
  std::lock_guard lk(mu);
  stream(stderrStream).eof = true;
  fireChangedLocked();
}

base::Error Process::signal(int sig) {
  if (stop) {
    stop(sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    return {};
  }
  if (!cmd) return ErrProcessNotStarted;
  return signalGroup(*cmd, sig);
}

std::pair<int, std::string> Process::wait(const base::Context& ctx) {
  if (transferDone) {
    if (transferDone->Wait(ctx)) {
      // The capability is going away: the transfer is stopped and its
      // worker, which returns promptly once stopped, awaited.
      if (stop) stop("SIGKILL");
      (void)transferDone->Wait(base::Context::Background());
    }
    std::lock_guard lk(mu);
    if (!stopName.empty()) return {-1, stopName};
    return {transferFailed ? 1 : 0, ""};
  }
  base::Process* proc = cmd ? cmd->Process() : nullptr;
  if (!proc) return exitStatus(std::nullopt);
  auto st = proc->Wait(ctx);
  if (!st && ctx.Done()) {
    // The capability is going away: nothing is left running behind it.
    (void)signalGroup(proc, SIGKILL);
    st = proc->Wait(base::Context::Background());
  }
  return exitStatus(st ? std::optional<base::ExitStatus>(*st) : std::nullopt);
}

// ---- The table ----

base::Result<std::shared_ptr<Process>> ProcessTable::get(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = procs.find(id);
  if (it == procs.end()) return processNotFound();
  return it->second;
}

// ---- Write starts ----

base::Error writeStartCancelled() {
  return NewRPCError(base::rpc::executor::Refused, "The command was cancelled before it started.",
                     JSONRPCErrorData{.Reason = "local_confirmation_cancelled"});
}

namespace {

base::Error specConflict() {
  return NewRPCError(base::rpc::executor::Conflict, "conflict", JSONRPCErrorData{.Reason = "process_id_spec_mismatch"});
}

bool recoveryRequired(const base::Error& err) {
  const RPCError* rpc = base::As<RPCError>(err);
  return rpc && rpc->Data && rpc->Data->Reason == "permission_recovery_required";
}

}  // namespace

base::Result<StartBegun> ProcessTable::beginStart(const base::Context& ctx, const std::string& hash,
                                                  const ProcessStart& p) {
  std::lock_guard lk(mu);
  if (auto it = procs.find(p.ProcessID); it != procs.end()) {
    if (it->second->specHash != hash) return specConflict();
    return StartBegun{.existing = it->second};
  }
  if (auto it = writeStarts.find(p.ProcessID); it != writeStarts.end()) {
    if (it->second->specHash != hash) return specConflict();
    return StartBegun{.ws = it->second};
  }
  if (runningLocked() >= MaxRunningProcesses)
    return NewRPCError(base::rpc::executor::Busy, "process limit reached", JSONRPCErrorData{.Retryable = true});
  if (p.WriteApproval.is_null()) return StartBegun{};
  if (pendingWriteStartsLocked() >= MaxPendingWriteStarts)
    return NewRPCError(base::rpc::executor::Busy, "too many pending write approvals",
                       JSONRPCErrorData{.Retryable = true});
  auto ws = std::make_shared<WriteStart>();
  ws->specHash = hash;
  std::tie(ws->ctx, ws->cancel) = base::WithCancel(ctx);
  writeStarts[p.ProcessID] = ws;
  return StartBegun{.ws = std::move(ws), .owner = true};
}

base::Error ProcessTable::awaitWriteStart(const base::Context& ctx, WriteStart& ws) {
  if (auto err = ws.done->Wait(ctx)) return err;
  std::lock_guard lk(mu);
  return ws.err;
}

void ProcessTable::finishWriteStart(const std::string& id, const std::shared_ptr<WriteStart>& ws,
                                    const base::Error& err) {
  std::lock_guard lk(mu);
  ws->cancel();
  ws->err = err;
  ws->done->Raise();
  auto it = writeStarts.find(id);
  if (it == writeStarts.end() || it->second != ws) return;
  if (!err || recoveryRequired(err)) {
    writeStarts.erase(it);
    return;
  }
  endedWriteStarts.push_back(id);
  if (endedWriteStarts.size() > MaxEndedWriteStarts) {
    writeStarts.erase(endedWriteStarts.front());
    endedWriteStarts.pop_front();
  }
}

base::Result<std::shared_ptr<Process>> ProcessTable::readProcess(const std::string& id) {
  std::lock_guard lk(mu);
  if (auto it = procs.find(id); it != procs.end()) return it->second;
  if (auto it = writeStarts.find(id); it != writeStarts.end()) {
    if (it->second->done->Raised()) {
      if (it->second->err) return it->second->err;
    } else {
      return NewRPCError(base::rpc::executor::Refused, "Waiting for the write approval of the original command.",
                         JSONRPCErrorData{.Reason = "permission_recovery_required"});
    }
  }
  return processNotFound();
}

base::Result<std::shared_ptr<Process>> ProcessTable::cancelWriteStart(const std::string& id) {
  std::lock_guard lk(mu);
  if (auto it = procs.find(id); it != procs.end()) return it->second;
  if (auto it = writeStarts.find(id); it != writeStarts.end()) {
    it->second->cancel();
    return std::shared_ptr<Process>();
  }
  return processNotFound();
}

size_t ProcessTable::runningLocked() {
  size_t n = 0;
  for (const auto& [_, p] : procs) n += p->ended() ? 0 : 1;
  return n;
}

size_t ProcessTable::running() {
  std::lock_guard lk(mu);
  return runningLocked();
}

std::vector<std::shared_ptr<Process>> ProcessTable::all() {
  std::lock_guard lk(mu);
  std::vector<std::shared_ptr<Process>> out;
  out.reserve(procs.size());
  for (const auto& [_, p] : procs) out.push_back(p);
  return out;
}

std::vector<std::shared_ptr<Process>> ProcessTable::retainEndedLocked() {
  struct endedProcess {
    std::shared_ptr<Process> p;
    base::TimePoint endedAt;
    size_t bytes;
  };
  std::vector<endedProcess> ended;
  size_t total = 0;
  for (const auto& [_, p] : procs) {
    std::lock_guard plk(p->mu);
    if (p->state == "running") continue;
    size_t bytes = p->out.ring.size() + p->err.ring.size();
    ended.push_back({p, p->endedAt, bytes});
    total += bytes;
  }
  std::sort(ended.begin(), ended.end(), [](const endedProcess& a, const endedProcess& b) {
    return a.endedAt != b.endedAt ? a.endedAt < b.endedAt : a.p->id < b.p->id;
  });
  std::vector<std::shared_ptr<Process>> removed;
  size_t first = 0;
  if (ended.size() > MaxEndedProcesses) {
    first = ended.size() - MaxEndedProcesses;
    for (size_t i = 0; i < first; ++i) {
      procs.erase(ended[i].p->id);
      total -= ended[i].bytes;
      removed.push_back(std::move(ended[i].p));
    }
  }
  for (size_t i = first; i < ended.size() && total > MaxEndedProcessBytes; ++i) {
    std::lock_guard plk(ended[i].p->mu);
    ended[i].p->out.ring.drop();
    ended[i].p->err.ring.drop();
    total -= ended[i].bytes;
  }
  return removed;
}

// ---- Requests ----

namespace {

base::Result<json::Value> parseParams(const Request& req) {
  if (req.Params.empty()) return json::Value(nullptr);
  auto v = req.Params.Parse();
  if (!v) return invalidParams(v.error());
  return std::move(*v);
}

bool aboveLimit(int64_t value, int64_t limit) { return static_cast<uint64_t>(value) > static_cast<uint64_t>(limit); }

// State members shared by reads and snapshots.
void stateFields(Process& p, json::Value& out) REQUIRES(p.mu) {
  out["state"] = p.state;
  if (p.state != "running") out["ended_at"] = wireTime(p.endedAt);
  if (p.state == "failed" && !p.stopReason.empty()) out["reason"] = p.stopReason;
  out["exit_code"] = p.exitCode ? json::Value(*p.exitCode) : json::Value(nullptr);
  out["exit_signal"] = p.exitSignal ? json::Value(*p.exitSignal) : json::Value(nullptr);
  if (p.state != "running" && p.fileTransfer) out["file_transfer"] = ToJSON(*p.fileTransfer);
}

}  // namespace

base::json::Value snapshotLocked(Process& p, bool accepted) {
  json::Value s = json::Value::object();
  s["process_id"] = p.id;
  s["state"] = p.state;
  if (p.pid > 0) s["pid"] = p.pid;
  s["started_at"] = wireTime(p.startedAt);
  if (p.state != "running") s["ended_at"] = wireTime(p.endedAt);
  if (p.state == "failed" && !p.stopReason.empty()) s["reason"] = p.stopReason;
  s["cursors"] = {{"stdout", p.out.ring.end()}, {"stderr", p.err.ring.end()}};
  s["exit_code"] = p.exitCode ? json::Value(*p.exitCode) : json::Value(nullptr);
  s["exit_signal"] = p.exitSignal ? json::Value(*p.exitSignal) : json::Value(nullptr);
  if (!p.stderrMode.empty()) s["stderr"] = p.stderrMode;
  if (p.state != "running" && p.fileTransfer) s["file_transfer"] = ToJSON(*p.fileTransfer);
  if (accepted) s["accepted"] = true;
  return s;
}

base::json::Value snapshot(Process& p, bool accepted) {
  std::lock_guard lk(p.mu);
  return snapshotLocked(p, accepted);
}

base::Result<StreamRead> readStream(const base::Context& ctx, Process& p, bool errStream, int64_t cursor,
                                    size_t maxBytes, base::Duration wait, base::Clock& clock) {
  const auto deadline = clock.Now() + wait;
  for (;;) {
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard lk(p.mu);
      auto& s = p.stream(errStream);
      if (cursor < 0 || cursor > s.ring.end()) return NewRPCError(base::rpc::InvalidParams, "cursor is out of range");
      const bool waiting = cursor == s.ring.end() && !s.eof && clock.Now() < deadline && !ctx.Done();
      if (!waiting) {
        StreamRead r;
        r.from = r.next = cursor;
        r.earliest = s.ring.earliest();
        if (cursor < s.ring.earliest()) {
          r.gap = true;
          r.from = r.next = s.ring.earliest();
        } else {
          auto avail = static_cast<size_t>(s.ring.end() - cursor);
          size_t take = std::min(avail, maxBytes);
          r.truncated = avail > take;
          s.ring.copyTo(cursor, take, r.data);
          r.next = cursor + static_cast<int64_t>(take);
          r.eof = s.eof && r.next == s.ring.end();
        }
        r.stateFields = json::Value::object();
        stateFields(p, r.stateFields);
        r.state = p.state;
        return r;
      }
      changed = p.changedLocked();
    }
    // Woken by new output, the stream's end or the process's end; the
    // deadline or the request's end stop the wait.
    std::optional<std::monostate> got;
    (void)base::WaitAny(ctx, std::max(deadline - clock.Now(), base::Duration(1)), {changed->Case(got)}, clock);
  }
}

base::Result<base::json::Value> Processes::read(const base::Context& ctx, const Request& req) {
  auto v = TRY(parseParams(req));
  std::string id, streamName;
  int64_t cursor = 0, maxBytes = 0, waitMS = 0;
  json::Fields f(v);
  f.Get("process_id", id).Get("stream", streamName).Get("cursor", cursor).Get("max_bytes", maxBytes).Get("wait_ms", waitMS);
  if (f.Err()) return invalidParams(f.Err());
  if (maxBytes == 0) maxBytes = ProcessChunkBytes;
  if (aboveLimit(maxBytes, ProcessChunkBytes))
    return NewRPCError(base::rpc::InvalidParams, fmt::format("max_bytes must be 1-{}", ProcessChunkBytes));
  if (aboveLimit(waitMS, MaxProcessWaitMS))
    return NewRPCError(base::rpc::InvalidParams, fmt::format("wait_ms must be 0-{}", MaxProcessWaitMS));
  if (streamName != "stdout" && streamName != "stderr")
    return NewRPCError(base::rpc::InvalidParams, "stream must be stdout or stderr");
  const bool errStream = streamName == "stderr";
  auto t = table(*req.Session);
  auto p = TRY(t->readProcess(id));
  if (waitMS > 0 && !takeWaitingRead(req.Client))
    return NewRPCError(base::rpc::executor::Busy, "too many concurrent process reads",
                       JSONRPCErrorData{.Retryable = true});
  std::shared_ptr<void> waitingRead(nullptr, [this, waitMS, c = req.Client](void*) {
    if (waitMS > 0) releaseWaitingRead(c);
  });

  auto r = TRY(readStream(ctx, *p, errStream, cursor, static_cast<size_t>(maxBytes), std::chrono::milliseconds(waitMS),
                          clock()));
  json::Value out = json::Value::object();
  out["process_id"] = p->id;
  out["stream"] = streamName;
  out["data"] = r.data.empty() ? std::string() : base::Base64Encode(r.data);
  out["from_cursor"] = r.from;
  out["next_cursor"] = r.next;
  out["earliest_cursor"] = r.earliest;
  out["gap"] = r.gap;
  out["truncated"] = r.truncated;
  out["eof"] = r.eof;
  for (auto& [key, value] : r.stateFields.items()) out[key] = std::move(value);
  const std::string& state = r.state;
  if (state != "running" && !p->filesSession.empty() && opts_.SessionFiles) {
    json::Value outputs = json::Value::array();
    for (const auto& rep : opts_.SessionFiles->Flush(ctx, p->filesSession))
      outputs.push_back({{"path", rep.Path}, {"digest", rep.Digest}, {"uploaded", rep.Uploaded}});
    out["session_outputs"] = std::move(outputs);
    json::Value memory = json::Value::array();
    for (const auto& rep : opts_.SessionFiles->FlushMemory(ctx, p->filesSession)) memory.push_back(ToJSON(rep));
    out["session_memory"] = std::move(memory);
  }
  return out;
}

bool Processes::takeWaitingRead(const Client* c) {
  std::lock_guard lk(readsMu_);
  int& n = reads_[c];
  if (n >= MaxWaitingReads) return false;
  ++n;
  return true;
}

void Processes::releaseWaitingRead(const Client* c) {
  std::lock_guard lk(readsMu_);
  --reads_[c];
}

base::Result<base::json::Value> Processes::write(const base::Context& ctx, const Request& req) {
  auto v = TRY(parseParams(req));
  std::string id;
  std::optional<std::string> data;
  std::optional<bool> closeStdin;
  json::Fields f(v);
  f.Get("process_id", id).Get("data", data).Get("close_stdin", closeStdin);
  if (f.Err()) return invalidParams(f.Err());
  const bool hasData = data && !data->empty();
  const bool hasClose = closeStdin.value_or(false);
  if (hasData == hasClose)
    return NewRPCError(base::rpc::InvalidParams, "exactly one of data or close_stdin is required");
  std::string bytes;
  if (hasData) {
    auto decoded = base::Base64Decode(*data);
    if (!decoded) return NewRPCError(base::rpc::InvalidParams, "data must be base64");
    if (decoded->size() > ProcessChunkBytes)
      return NewRPCError(base::rpc::InvalidParams, fmt::format("data exceeds {} bytes", ProcessChunkBytes));
    bytes = std::move(*decoded);
  }
  auto p = TRY(table(*req.Session)->get(id));
  if (hasClose && p->pty)
    return NewRPCError(base::rpc::executor::CapabilityUnavailable,
                       "close_stdin is not supported for PTY-backed processes");
  auto res = ProcessInput::Outcome::closed;
  if (p->input) res = hasClose ? p->input->closeByRequest(req.ID) : p->input->write(ctx, req.ID, bytes);
  if (res == ProcessInput::Outcome::closed)
    return NewRPCError(base::rpc::executor::Conflict, "conflict", JSONRPCErrorData{.Reason = "stdin_closed"});
  return json::Value{{"accepted", true}};
}

base::Result<base::json::Value> Processes::signal(const base::Context&, const Request& req, bool terminating) {
  auto v = TRY(parseParams(req));
  std::string id;
  std::optional<int64_t> graceMS;
  json::Fields f(v);
  f.Get("process_id", id).Get("grace_ms", graceMS);
  if (f.Err()) return invalidParams(f.Err());
  auto t = table(*req.Session);
  auto found = t->get(id);
  if (!terminating) {
    if (!found) return found.error();
    auto p = std::move(*found);
    if (!p->ended()) {
      if (auto err = p->signal(SIGINT)) return NewRPCError(base::rpc::InternalError, "interrupt: " + err.message());
    }
    return snapshot(*p, true);
  }
  base::Duration grace = DefaultTerminateGrace;
  if (graceMS) {
    if (aboveLimit(*graceMS, MaxProcessGraceMS))
      return NewRPCError(base::rpc::InvalidParams, fmt::format("grace_ms must be 0-{}", MaxProcessGraceMS));
    grace = std::chrono::milliseconds(*graceMS);
  }
  std::shared_ptr<Process> p;
  if (found) {
    p = std::move(*found);
  } else {
    // A start waiting for its write approval is cancelled and answered
    // as killed at once; its owner then answers the cancellation.
    p = TRY(t->cancelWriteStart(id));
    if (!p)
      return json::Value{{"process_id", id},
                         {"state", "killed"},
                         {"cursors", {{"stdout", 0}, {"stderr", 0}}},
                         {"exit_code", nullptr},
                         {"exit_signal", nullptr},
                         {"accepted", true}};
  }
  terminate(*p, grace);
  return snapshot(*p, true);
}

void Processes::terminate(Process& p, base::Duration grace) {
  if (!p.ended()) {
    base::SignalThenKill([&p](int sig) { return p.signal(sig); },
                         [&p](const base::Context& ctx) { return !p.exited->Wait(ctx); },
                         {.Grace = grace, .Clock = &clock()});
  }
  // Members the command left in its group (a job sent to the background)
  // outlive the reaped leader, whether they hold its output open or not:
  // they end with the same grace. The group keeps the leader's number while
  // a member lives, so no other process can hold that number meanwhile.
  base::Process* child = p.cmd ? p.cmd->Process() : nullptr;
  if (child && child->Pid() > 0 && p.ended() && !base::GroupGone(child->Pid()).value_or(true))
    (void)base::StopGroup(base::Context::Background(), child->Pid(), {.Grace = grace});
}

void Processes::terminateAll(ProcessTable& t, base::Duration grace) {
  auto procs = t.all();
  base::TaskGroup group;
  for (const auto& p : procs) {
    if (group.Go([this, p, grace](const base::Context&) { terminate(*p, grace); })) terminate(*p, grace);
  }
  group.Wait();
}

base::Result<base::json::Value> Processes::list(const base::Context&, const Request& req) {
  struct entry {
    base::TimePoint started;
    std::string id;
    json::Value state;
  };
  std::vector<entry> entries;
  for (const auto& p : table(*req.Session)->all()) entries.push_back({p->startedAt, p->id, snapshot(*p, false)});
  // By the start time itself: its text drops trailing zeros and so does not
  // sort in time order.
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    return a.started != b.started ? a.started < b.started : a.id < b.id;
  });
  json::Value list = json::Value::array();
  for (auto& e : entries) list.push_back(std::move(e.state));
  return json::Value{{"processes", std::move(list)}};
}

base::Result<base::json::Value> Processes::syncSessionFiles(const base::Context& ctx, const Request& req) {
  auto v = TRY(parseParams(req));
  std::string agentSessionID, token;
  json::Fields f(v);
  f.Get("agent_session_id", agentSessionID).Get("download_token", token);
  if (f.Err()) return invalidParams(f.Err());
  auto err = opts_.SessionFiles->SyncSession(ctx, core_.attachedClient(req.Brain), agentSessionID, token);
  json::Value out;
  if (err) {
    core_.log(LogWarn, "session memory not synced: " + agentSessionID, err);
    out = {{"state", "failed"}, {"error", err.message()}};
  } else {
    out = {{"state", "synced"}};
  }
  // Reports waiting for the session go out either way, each once.
  json::Value memory = json::Value::array();
  for (const auto& rep : opts_.SessionFiles->MemoryReports(agentSessionID)) memory.push_back(ToJSON(rep));
  if (!memory.empty()) out["session_memory"] = std::move(memory);
  return out;
}

}  // namespace qevexecutor
