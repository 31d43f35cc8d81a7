// The relay of one terminal attachment over the host's WebSocket: output
// out as sequence-numbered frames under a window of unacknowledged bytes;
// input, window sizes, acknowledgements and close requests in.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/pty.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/net/urlcheck.h"
#include "qev-executor-sdk/process/terminal_state.h"

namespace qevexecutor {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration DialTimeout = 15s;
constexpr base::Duration FrameWriteTimeout = 10s;
constexpr size_t MaxHostMessage = 1048576;
constexpr int64_t OutputFrameBytes = 32768;
constexpr int64_t UnackedWindow = 262144;
constexpr int CloseProtocolError = 1002;
// Input the shell has not taken yet, held per relay; input past it is refused.
constexpr size_t MaxQueuedInput = 1 << 20;
constexpr size_t InputWriteBytes = 65536;  // one write to the PTY at most

class wsHostConn final : public TerminalHostConn {
 public:
  explicit wsHostConn(std::unique_ptr<base::ws::Conn> c) : c_(std::move(c)) {}
  base::Error Close(int code, std::string_view reason) override { return c_->Close(code, reason); }
  base::Result<base::ws::Message> Read(const base::Context& ctx) override { return c_->Read(ctx); }
  base::Error Write(const base::Context& ctx, base::ws::MessageType type, std::string_view data) override {
    return c_->Write(ctx, type, data);
  }
  base::Error Ping(const base::Context& ctx) override { return c_->Ping(ctx); }

 private:
  std::unique_ptr<base::ws::Conn> c_;
};

void appendKey(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

}  // namespace

base::Error CheckTerminalHostURL(std::string_view url) {
  if (!base::HasPrefixFoldASCII(url, "wss://") && !base::HasPrefixFoldASCII(url, "ws://"))
    return base::New("url: the terminal host must be a wss address, or ws to a loopback host");
  return base::urlcheck::CheckBearerURL(url);
}

base::Result<std::unique_ptr<TerminalHostConn>> DialTerminalHost(const base::Context& ctx, const TerminalHost& host,
                                                                  const TerminalDialOptions& opts) {
  if (auto err = CheckTerminalHostURL(host.URL)) return err;
  auto [dctx, cancel] = base::WithTimeout(ctx, DialTimeout);
  base::ws::DialOptions o;
  o.Header.Add("Authorization", "Bearer " + host.Ticket);
  o.Subprotocols = {std::string(TerminalSubprotocol)};
  o.ReadLimit = MaxHostMessage;
  o.ExtraCAPEM = opts.ExtraCAPEM;
  o.CallerChecksSubprotocol = true;
  auto conn = base::ws::Conn::Dial(dctx, host.URL, std::move(o));
  cancel();
  if (!conn) return conn.error();
  if ((*conn)->Subprotocol() != TerminalSubprotocol) {
    (void)(*conn)->Close(CloseProtocolError, "qev.terminal.v1 required");
    return base::New("host did not accept qev.terminal.v1");
  }
  (*conn)->SetReadLimit(MaxHostMessage);
  return std::unique_ptr<TerminalHostConn>(std::make_unique<wsHostConn>(std::move(*conn)));
}

// ---- Frames ----

std::string encodeTerminalFrame(const TerminalFrame& f) {
  std::string out;
  out.reserve(96 + f.data.size() + f.message.size() + f.reason.size());
  out += "{\"type\":";
  json::AppendString(out, f.type);
  auto num = [&](std::string_view key, auto v) {
    appendKey(out, key);
    out += std::to_string(v);
  };
  auto flag = [&](std::string_view key, bool v) {
    appendKey(out, key);
    out += v ? "true" : "false";
  };
  auto text = [&](std::string_view key, const std::string& v) {
    appendKey(out, key);
    json::AppendString(out, v);
  };
  if (f.rows) num("rows", f.rows);
  if (f.cols) num("cols", f.cols);
  if (f.pid) num("pid", f.pid);
  if (f.writerEpoch) num("writer_epoch", *f.writerEpoch);
  if (f.canWrite) flag("can_write", *f.canWrite);
  if (f.earliestSeq) num("earliest_seq", f.earliestSeq);
  if (f.latestSeq) num("latest_seq", *f.latestSeq);
  if (f.fromSeq) num("from_seq", f.fromSeq);
  if (f.endSeq) num("end_seq", *f.endSeq);
  if (f.ackSeq) num("ack_seq", f.ackSeq);
  if (!f.data.empty()) {
    appendKey(out, "data");
    out += '"';
    out += f.data;  // base64 needs no escaping
    out += '"';
  }
  if (f.truncated) flag("truncated", true);
  if (f.exitCode) num("exit_code", *f.exitCode);
  if (!f.exitReason.empty()) text("exit_reason", f.exitReason);
  if (f.exited) flag("exited", true);
  if (!f.reason.empty()) text("reason", f.reason);
  if (!f.code.empty()) text("code", f.code);
  if (!f.message.empty()) text("message", f.message);
  out += '}';
  return out;
}

base::Result<TerminalFrame> decodeTerminalFrame(std::string_view text) {
  auto v = TRY(json::Parse(text, MaxHostMessage));
  if (!v.is_object()) return base::New("not an object");
  TerminalFrame f;
  json::Fields fs(v);
  fs.Get("type", f.type)
      .Get("rows", f.rows)
      .Get("cols", f.cols)
      .Get("pid", f.pid)
      .Get("writer_epoch", f.writerEpoch)
      .Get("can_write", f.canWrite)
      .Get("earliest_seq", f.earliestSeq)
      .Get("latest_seq", f.latestSeq)
      .Get("from_seq", f.fromSeq)
      .Get("end_seq", f.endSeq)
      .Get("ack_seq", f.ackSeq)
      .Get("data", f.data)
      .Get("truncated", f.truncated)
      .Get("exit_code", f.exitCode)
      .Get("exit_reason", f.exitReason)
      .Get("exited", f.exited)
      .Get("reason", f.reason)
      .Get("code", f.code)
      .Get("message", f.message);
  if (auto err = fs.Err()) return err;
  return f;
}

// ---- The relay ----

namespace {

struct terminalHost : std::enable_shared_from_this<terminalHost> {
  std::unique_ptr<TerminalHostConn> conn;
  std::shared_ptr<TerminalAttachment> a;
  base::Mutex wmu;  // one frame at a time on the connection
  base::Context ctx;
  base::CancelFunc stop;
  // Raised for good when the relay ends: wakes an input write that waits
  // for a shell that does not read.
  base::fs::File wake;
  base::Registration wakeReg;
  // Input the shell has not taken yet, in order (the first piece from
  // queuedFrom on), typed by inputLoop; so a shell that does not read holds
  // up neither the reading of acknowledgements and close requests nor more
  // than MaxQueuedInput bytes.
  base::Mutex inMu;
  std::deque<std::string> queued GUARDED_BY(inMu);
  size_t queuedFrom GUARDED_BY(inMu) = 0;
  size_t queuedBytes GUARDED_BY(inMu) = 0;
  base::fs::File inputQueued;  // an eventfd raised when input is queued
  std::atomic<bool> ended{false};
  base::TaskGroup* tasks = nullptr;
  base::Duration pingInterval{};
  base::Duration pongTimeout{};

  ~terminalHost() { (void)wakeReg.Stop(); }

  base::Error write(const base::Context& c, const TerminalFrame& f) {
    std::string text = encodeTerminalFrame(f);
    auto [wctx, cancel] = base::WithTimeout(c, FrameWriteTimeout);
    std::lock_guard lk(wmu);
    auto err = conn->Write(wctx, base::ws::MessageType::Text, text);
    cancel();
    return err;
  }

  void end(int code, const std::string& reason) {
    if (ended.exchange(true)) return;
    detachTerminal(a);
    // Closed before the context ends, so the host gets the code and reason.
    (void)conn->Close(code, reason);
    stop();
  }

  void errorFrame(std::string_view code, std::string message) {
    TerminalFrame f{.type = "error", .code = std::string(code), .message = std::move(message)};
    (void)write(ctx, f);
  }

  void writeLoop();
  void readLoop();
  void pingLoop();
  void inputLoop();
  base::Error typeInput(std::string_view bytes);
  void dropQueuedInput();
  void handle(const base::ws::Message& m);
};

void terminalHost::writeLoop() {
  Terminal& t = *a->t;
  for (;;) {
    std::optional<TerminalFrame> f;
    std::string bytes;
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard lk(t.mu);
      if (t.attached != a) return;
      const int64_t start = t.startSeqLocked(), end = t.endSeqLocked();
      if (a->sent < start) {
        f = TerminalFrame{.type = "gap", .earliestSeq = start, .latestSeq = end, .truncated = true};
        a->sent = a->acked = start;
      } else if (a->sent < end && a->sent - a->acked < UnackedWindow) {
        int64_t n = std::min({OutputFrameBytes, UnackedWindow - (a->sent - a->acked), end - a->sent});
        t.ring.copyTo(a->sent, static_cast<size_t>(n), bytes);
        f = TerminalFrame{.type = "output", .fromSeq = a->sent, .endSeq = a->sent + n};
        a->sent += n;
      } else if (a->sent < end) {
        // The window is full: wait for an acknowledgement.
      } else if (!t.closed.empty()) {
        f = TerminalFrame{.type = "closed", .reason = t.closed};
      } else if (t.exited) {
        f = TerminalFrame{.type = "exit", .endSeq = end, .exitCode = t.exitCode, .exitReason = t.exitReason,
                          .exited = true};
      }
      if (!f) changed = t.changedLocked();
    }
    if (f) {
      if (f->type == "output") f->data = base::Base64Encode(bytes);
      if (write(ctx, *f)) {
        end(base::ws::CloseGoingAway, "write failed");
        return;
      }
      if (f->type == "exit") {
        end(base::ws::CloseNormal, "exit");
        return;
      }
      if (f->type == "closed") {
        end(base::ws::CloseNormal, "closed");
        return;
      }
      continue;
    }
    std::optional<std::monostate> slot;
    if (!base::WaitAny(ctx, {changed->Case(slot)})) return;
  }
}

// Types what the shell takes at once; the rest waits in the queue for
// inputLoop (as does all of it while earlier input waits), unless the queue
// would pass its limit: then none of it is typed.
base::Error terminalHost::typeInput(std::string_view bytes) {
  std::shared_ptr<base::fs::File> fd;
  {
    std::lock_guard lk(a->t->mu);
    fd = a->t->master;
  }
  if (!fd) return base::New("terminal has ended");
  std::lock_guard lk(inMu);
  if (queuedBytes + bytes.size() > MaxQueuedInput) return base::New("the shell is not taking its input");
  size_t off = 0;
  while (queued.empty() && off < bytes.size()) {
    ssize_t n = ::write(fd->fd(), bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    return n < 0 ? base::Errno(errno) : base::New("short write");
  }
  if (off == bytes.size()) return {};
  queued.emplace_back(bytes.substr(off));
  queuedBytes += bytes.size() - off;
  uint64_t one = 1;
  (void)!::write(inputQueued.fd(), &one, sizeof one);
  return {};
}

void terminalHost::dropQueuedInput() {
  std::lock_guard lk(inMu);
  queued.clear();
  queuedFrom = queuedBytes = 0;
}

// Types queued input as the shell takes it, until the relay ends.
void terminalHost::inputLoop() {
  for (;;) {
    std::string chunk;
    {
      std::lock_guard lk(inMu);
      if (!queued.empty()) chunk = queued.front().substr(queuedFrom, InputWriteBytes);
    }
    if (chunk.empty()) {
      std::array<pollfd, 2> fds{{{inputQueued.fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      uint64_t n;
      (void)!::read(inputQueued.fd(), &n, sizeof n);
      continue;
    }
    std::shared_ptr<base::fs::File> fd;
    {
      std::lock_guard lk(a->t->mu);
      fd = a->t->master;
    }
    if (!fd) {
      dropQueuedInput();
      continue;
    }
    ssize_t n = ::write(fd->fd(), chunk.data(), chunk.size());
    if (n > 0) {
      std::lock_guard lk(inMu);
      // Only this loop takes from the queue: its front is still the chunk's piece.
      queuedFrom += static_cast<size_t>(n);
      queuedBytes -= static_cast<size_t>(n);
      if (queuedFrom == queued.front().size()) {
        queued.pop_front();
        queuedFrom = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The shell is not reading: wait for room or for the relay's end,
      // which also comes with the terminal's end.
      std::array<pollfd, 2> fds{{{fd->fd(), POLLOUT, 0}, {wake.fd(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      continue;
    }
    dropQueuedInput();
    errorFrame("terminal_internal_error", "terminal input failed");
  }
}

void terminalHost::handle(const base::ws::Message& m) {
  const std::string_view invalid = "terminal_invalid_frame";
  if (m.Type != base::ws::MessageType::Text) return errorFrame(invalid, "terminal frames are JSON text messages");
  auto f = decodeTerminalFrame(m.Data);
  if (!f) return errorFrame(invalid, "terminal frames are JSON text messages");
  Terminal& t = *a->t;
  if (f->type == "ack") {
    std::lock_guard lk(t.mu);
    if (a->acked < f->ackSeq && f->ackSeq <= a->sent) {
      a->acked = f->ackSeq;
      t.fireChangedLocked();
    }
    return;
  }
  if (f->type == "close") {
    // Ending waits for the child: not in the reading task.
    std::string reason = f->reason.empty() ? "closed" : f->reason;
    auto term = a->t;
    if (tasks->Go([term, reason](const base::Context&) { (void)terminateTerminal(term, reason); }))
      (void)terminateTerminal(term, reason);
    return;
  }
  if (f->type == "input") {
    if (!a->canWrite) return errorFrame("terminal_read_only", "input refused: terminal_read_only");
    if (f->writerEpoch && *f->writerEpoch != a->writerEpoch)
      return errorFrame("terminal_stale_writer", "input refused: terminal_stale_writer");
    auto bytes = base::Base64Decode(f->data);
    if (!bytes) return errorFrame(invalid, "input data is not base64");
    if (typeInput(*bytes)) return errorFrame("terminal_internal_error", "terminal input failed");
    return;
  }
  if (f->type == "resize") {
    if (f->rows == 0 || f->cols == 0) return errorFrame(invalid, "resize needs rows and cols");
    std::shared_ptr<base::fs::File> fd;
    {
      std::lock_guard lk(t.mu);
      fd = t.master;
    }
    if (!fd || base::SetWindowSize(fd->fd(), {.Rows = f->rows, .Cols = f->cols}))
      return errorFrame("terminal_internal_error", "resize failed");
    {
      std::lock_guard lk(t.mu);
      t.rows = f->rows;
      t.cols = f->cols;
      t.fireChangedLocked();
    }
    (void)write(ctx, TerminalFrame{.type = "resized", .rows = f->rows, .cols = f->cols});
    return;
  }
  errorFrame(invalid, "unsupported terminal frame type " + base::Quote(f->type));
}

void terminalHost::readLoop() {
  for (;;) {
    auto m = conn->Read(ctx);
    if (!m) {
      end(base::ws::CloseNormal, "detached");
      return;
    }
    handle(*m);
  }
}

// A host that went away without a word answers no ping: end the relay as
// a dropped connection does, so the terminal is free again.
void terminalHost::pingLoop() {
  while (ctx.Sleep(pingInterval)) {
    auto [pctx, cancel] = base::WithTimeout(ctx, pongTimeout);
    base::Error err = conn->Ping(pctx);
    cancel();
    if (ctx.Done()) return;
    if (err) {
      end(base::ws::CloseGoingAway, "host lost");
      return;
    }
  }
}

}  // namespace

base::Error serveTerminalAttachment(const base::Context& requestCtx, std::unique_ptr<TerminalHostConn> conn,
                                    const std::shared_ptr<TerminalAttachment>& a, base::TaskGroup& tasks,
                                    base::Duration pingInterval, base::Duration pongTimeout) {
  auto h = std::make_shared<terminalHost>();
  h->pingInterval = pingInterval;
  h->pongTimeout = pongTimeout;
  h->conn = std::move(conn);
  h->a = a;
  h->tasks = &tasks;
  // The relay keeps the request's values, not its end: it outlives the answer.
  auto [rctx, stop] = base::WithCancel(base::WithoutCancel(requestCtx));
  h->ctx = rctx;
  h->stop = stop;
  h->wake = base::fs::File(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
  if (!h->wake.valid()) {
    auto err = base::Errno(errno);
    (void)h->conn->Close(base::ws::CloseInternalError, "attach failed");
    return err;
  }
  h->inputQueued = base::fs::File(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
  if (!h->inputQueued.valid()) {
    auto err = base::Errno(errno);
    (void)h->conn->Close(base::ws::CloseInternalError, "attach failed");
    return err;
  }
  h->wakeReg = rctx.OnDone([fd = h->wake.fd()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  TerminalFrame attached{.type = "attached"};
  bool gap = false;
  int64_t start = 0, end = 0;
  {
    Terminal& t = *a->t;
    std::lock_guard lk(t.mu);
    start = t.startSeqLocked();
    end = t.endSeqLocked();
    attached.rows = t.rows;
    attached.cols = t.cols;
    attached.pid = t.pid;
    attached.writerEpoch = a->writerEpoch;
    attached.canWrite = a->canWrite;
    attached.earliestSeq = start;
    attached.latestSeq = end;
    if (a->sent < start) {
      a->sent = a->acked = start;
      gap = true;
    }
  }
  base::Error err = h->write(rctx, attached);
  if (!err && gap)
    err = h->write(rctx, TerminalFrame{.type = "gap", .earliestSeq = start, .latestSeq = end, .truncated = true});
  if (err) {
    h->ended = true;
    stop();
    (void)h->conn->Close(base::ws::CloseInternalError, "attach failed");
    return err;
  }
  for (auto loop : {&terminalHost::readLoop, &terminalHost::writeLoop, &terminalHost::pingLoop, &terminalHost::inputLoop}) {
    auto started = tasks.Go([h, loop](const base::Context& tctx) {
      auto reg = tctx.OnDone([h] { h->stop(); });
      ((*h).*loop)();
    });
    if (started) {
      h->end(base::ws::CloseInternalError, "attach failed");
      return started;
    }
  }
  return {};
}

}  // namespace qevexecutor
