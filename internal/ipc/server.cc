#include "internal/ipc/server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/rpc_codes.h"
#include "base/sync.h"
#include "internal/obs/redact.h"

namespace ostrel::ipc {

namespace json = base::json;
namespace unixsock = base::unixsock;

struct Server::Conn {
  struct PendingEvent {
    uint64_t seq;
    std::shared_ptr<const std::string> line;
  };

  std::unique_ptr<unixsock::Conn> sock;
  Peer peer;
  base::Context ctx;
  base::CancelFunc cancel;
  // Answers waiting for the socket.
  base::Chan<std::string> out{16};
  // Held while lines go onto the socket: by the writer task, or by the task
  // that made an answer and writes it itself. Whoever holds it writes the
  // lines in out too (writeQueued, then writeLeftOver once it let go), so an
  // answer queued because the lock was taken goes out with no task woken.
  base::Mutex writeMu ACQUIRED_BEFORE(evMu);
  base::Notify notify;
  base::Notify quit;
  base::Semaphore sem{MaxInflight};
  // Emptied by serveConn before the last reference to the connection goes.
  base::TaskGroup handlers;

  // The connection's tasks take turns: the one that reads a call runs it
  // itself, keeping the reading, so a quick call costs no hand-over at all.
  // A call still running after a while (the server's watch task looks every
  // handOverTick) has the reading offered to the others on its behalf. Idle
  // tasks wait on the connection's epoll set, where the socket (and, when a
  // whole line is already read, turnFd) is armed one-shot: the kernel wakes
  // exactly one of them once the next line comes. When the call is done and
  // no task has taken the offer, its task takes the reading back and reads on.
  // At most MaxInflight calls run (sem); the reader waits for a slot before
  // it runs the call, and reads nothing meanwhile.
  int epFd = -1;
  int turnFd = -1;  // eventfd: the reading, with a whole line already read
  // Taken by close(), which runs under the server's lock or a write lock.
  base::Mutex quitMu ACQUIRED_AFTER(Server::mu_, writeMu);
  int quitFd = -1;  // eventfd: the connection ended; wakes every idle task
  std::atomic<bool> sockAdded{false};
  base::Mutex poolMu ACQUIRED_AFTER(Server::mu_);
  int tasks GUARDED_BY(poolMu) = 0;  // tasks started
  int busy GUARDED_BY(poolMu) = 0;   // tasks reading or running a call
  bool offered GUARDED_BY(poolMu) = false;         // the reading waits for a taker
  bool offeredOnTurnFd GUARDED_BY(poolMu) = false;  // armed there, not on the socket
  // The holder of the reading runs a call it read (the call numbered runs).
  bool running GUARDED_BY(poolMu) = false;
  uint64_t runs GUARDED_BY(poolMu) = 0;       // calls run by holders of the reading so far
  uint64_t runsSeen GUARDED_BY(poolMu) = 0;   // runs at the watch task's last look
  uint64_t handedRun GUARDED_BY(poolMu) = 0;  // the last call whose reading the watch task offered
  // The reading ended (drain: with an answer that closes the connection).
  base::Notify readDone;
  std::atomic<bool> drain{false};
  // The hello was answered; touched only by the task that reads.
  bool open = false;
  // A hello was read (its answer may still be on the way), for the
  // admission at the cap, which reads it from another task.
  std::atomic<bool> helloDone{false};
  // Admission order (under the server's lock): the oldest goes first.
  uint64_t admittedAs = 0;

  base::Mutex evMu ACQUIRED_AFTER(Server::mu_);
  std::set<std::string, std::less<>> subs GUARDED_BY(evMu);
  std::map<std::string, PendingEvent, std::less<>> pending GUARDED_BY(evMu);

  ~Conn() { closePoller(); }

  // One line onto the socket, within timeout. A failed write closes the
  // connection: false, logged unless the connection had ended.
  bool writeLine(std::string_view line, base::Duration timeout, const obs::Logger& log) REQUIRES(writeMu) {
    sock->SetWriteDeadline(base::RealClock().Now() + timeout);
    // Not the connection's context: closing the connection shuts the socket
    // down, which ends a waiting write all the same, and a write needs no
    // watch on the context shared by every task of the connection.
    base::Error err = sock->Write(base::Context::Background(), line);
    if (!err) return true;
    bool ended = ctx.Done();
    close();
    if (!ended) log.Warn("ipc write failed", {{"ipc.conn", "closing"}, {"ipc.reject_reason", "write_failed"}});
    return false;
  }

  // Writes the queued lines; false when a write failed. After a failure the
  // connection is closed: later writes fail at once and the lines are
  // dropped, as the queue's are when it ends.
  bool writeQueued(base::Duration timeout, const obs::Logger& log) REQUIRES(writeMu) {
    bool ok = true;
    for (auto l = out.TryRecv(); l; l = out.TryRecv()) ok = writeLine(*l, timeout, log) && ok;
    return ok;
  }

  // Once no task waits on them: the descriptors go back before the
  // connection is logged as closed.
  void closePoller() {
    std::lock_guard lk(quitMu);
    for (int* fd : {&epFd, &turnFd, &quitFd}) {
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
    }
  }

  // The epoll set idle tasks wait on. The socket joins it at the first
  // hand-over: added earlier, a hang-up would wake an idle task while the
  // first task still reads.
  base::Error openPoller() {
    epFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epFd < 0) return base::SyscallError("epoll_create1", base::LastErrno());
    turnFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (turnFd < 0) return base::SyscallError("eventfd", base::LastErrno());
    quitFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (quitFd < 0) return base::SyscallError("eventfd", base::LastErrno());
    epoll_event ev{};
    ev.events = EPOLLONESHOT;  // disarmed until the reading is handed on
    ev.data.u32 = kTurn;
    if (::epoll_ctl(epFd, EPOLL_CTL_ADD, turnFd, &ev) != 0) return base::SyscallError("epoll_ctl", base::LastErrno());
    ev.events = EPOLLIN;  // level-triggered: every idle task sees it
    ev.data.u32 = kQuit;
    if (::epoll_ctl(epFd, EPOLL_CTL_ADD, quitFd, &ev) != 0) return base::SyscallError("epoll_ctl", base::LastErrno());
    return {};
  }

  // Ends the connection: its context (so handlers and waits stop), its
  // socket and the idle tasks' wait.
  void close() {
    cancel();
    sock->Close();
    // Under quitMu: a Close of the server may come after the descriptor went.
    std::lock_guard lk(quitMu);
    if (quitFd >= 0) {
      uint64_t one = 1;
      (void)!::write(quitFd, &one, sizeof one);
    }
  }

  // Offers the reading to an idle task of the connection; true when a new
  // task must be started to take it. The holder of the reading is running a
  // call meanwhile: it touches the socket's read buffer and these epoll
  // entries again only once it has seen the offer under poolMu.
  bool offerReading(obs::Logger& log) REQUIRES(poolMu) {
    const bool buffered = sock->HasBufferedLine();
    const bool idle = busy < tasks;
    if (!idle) ++tasks;
    offered = true;
    offeredOnTurnFd = buffered;
    epoll_event ev{};
    int op = EPOLL_CTL_MOD;
    int fd;
    if (buffered) {
      // The socket may stay quiet: the line is already here.
      uint64_t one = 1;
      (void)!::write(turnFd, &one, sizeof one);
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.u32 = kTurn;
      fd = turnFd;
    } else {
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      ev.data.u32 = kSock;
      fd = sock->FD();
      if (!sockAdded.exchange(true)) op = EPOLL_CTL_ADD;
    }
    // Not armed: nobody takes the offer and the holder takes the reading back.
    if (::epoll_ctl(epFd, op, fd, &ev) != 0) log.Warn("ipc reading hand-over failed", {{"err_kind", "epoll_ctl"}});
    return !idle;
  }

  static constexpr uint32_t kSock = 1;
  static constexpr uint32_t kTurn = 2;
  static constexpr uint32_t kQuit = 3;
};

namespace {

// The cause of an opening failure as the error text shows it: the system
// error alone, never a path.
base::Error causeOf(const base::Error& err) {
  int n = base::ErrnoOf(err);
  return n ? base::Errno(n) : base::New("failed");
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

// How often the watch task looks at the running calls: a call seen running
// at two looks in a row hands the reading on, 1 to 2 ticks after it began.
constexpr base::Duration handOverTick = std::chrono::milliseconds(1);

// A wall clock set back meanwhile reads as no time rather than less than none.
int64_t msSince(base::TimePoint t0) {
  return std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(base::RealClock().Now() - t0).count());
}

base::Error protocolError(int code, std::string_view kindWord, std::string_view message) {
  return NewError(code, kindWord, message, false);
}

base::Error openSocket(const ServerOptions& opts) {
  const std::string& path = opts.SocketPath;
  if (path.size() > MaxSocketPath) return ErrSocketPathTooLong;

  auto [dir, name] = base::fs::SplitPath(path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Wrap(base::Errno(errno), "ipc: socket directory");
  if (S_ISLNK(st.st_mode)) return ErrSocketDirSymlink;
  if (!S_ISDIR(st.st_mode)) return ErrSocketDirNotDir;
  uid_t euid = opts.EffectiveUID ? opts.EffectiveUID() : ::geteuid();
  if (st.st_uid != euid) return ErrSocketDirOwner;
  if ((st.st_mode & 07777) != 0700) return ErrSocketDirMode;

  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Wrap(base::Errno(errno), "ipc: stat socket");
  } else {
    if (!S_ISSOCK(st.st_mode)) return ErrSocketNotSocket;
    // Only a socket that nobody answers is stale.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
    auto probe = unixsock::Conn::Dial(ctx, path);
    cancel();
    if (probe) {
      auto held = std::make_shared<SocketServedError>();
      held->Path = path;
      held->PID = (*probe)->Peer().PID;
      (*probe)->Close();
      return base::WithDetail(std::move(held), ErrAlreadyRunning.message(), ErrAlreadyRunning);
    }
    if (base::ErrnoOf(probe.error()) != ECONNREFUSED) return base::Wrap(causeOf(probe.error()), "ipc: probe socket");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Wrap(base::Errno(errno), "ipc: remove stale socket");
    }
  }
  return {};
}

}  // namespace

Server::Server(ServerOptions opts) : opts_(std::move(opts)), log_(opts_.Log ? *opts_.Log : obs::Discard()) {
  std::tie(root_, cancelRoot_) = base::WithCancel(base::Context::Background());
}

base::Result<std::unique_ptr<Server>> Server::New(ServerOptions opts) {
  if (!opts.Identify) return ErrIdentifyRequired;
  if (opts.HelloTimeout <= base::Duration::zero()) opts.HelloTimeout = DefaultHello;
  if (opts.WriteTimeout <= base::Duration::zero()) opts.WriteTimeout = DefaultWrite;
  if (opts.HandlerTimeout <= base::Duration::zero()) opts.HandlerTimeout = DefaultHandler;
  TRY(openSocket(opts));
  auto listener = unixsock::Listener::Listen(opts.SocketPath);
  if (!listener) return base::Wrap(causeOf(listener.error()), "ipc: listen");
  if (::chmod(opts.SocketPath.c_str(), 0600) != 0) {
    base::Error err = base::Wrap(base::Errno(errno), "ipc: chmod socket");
    (*listener)->Close();
    return err;
  }
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  s->listener_ = std::move(*listener);
  return s;
}

Server::~Server() {
  Close();
  connTasks_.Wait();
}

void Server::Handle(const std::string& method, Group group, Handler handler) {
  if (method.starts_with("rpc.")) fatal("ipc: method name uses the reserved rpc. prefix: " + method);
  std::lock_guard lk(mu_);
  if (methods_.contains(method)) fatal("ipc: duplicate method: " + method);
  methods_.emplace(method, MethodEntry{group, std::move(handler)});
}

void Server::DeclareEvent(const std::string& event, Group group) {
  std::lock_guard lk(mu_);
  if (events_.contains(event)) fatal("ipc: duplicate event: " + event);
  events_.emplace(event, group);
}

void Server::Publish(std::string_view event, const json::Value& snapshot) {
  auto params = json::RawValue::Of(snapshot);
  if (!params) {
    log_.Error("ipc publish marshal failed", {{"ipc.event", std::string(event)}});
    return;
  }
  std::lock_guard lk(mu_);
  if (closed_) return;
  uint64_t seq = seq_.fetch_add(1) + 1;
  // One encoding, shared by every subscriber.
  auto line = std::make_shared<const std::string>(EncodeEvent(event, seq, *params));
  for (const auto& c : conns_) {
    std::lock_guard ek(c->evMu);
    if (!c->subs.contains(event)) continue;
    c->pending.insert_or_assign(std::string(event), Conn::PendingEvent{seq, line});
    c->notify.Signal();
  }
}

namespace {

// The peer closed both its ends: whatever it sent, no answer can reach it.
bool departed(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

}  // namespace

// Kept whole: the accept loop and the shutdown after it share the watcher tasks and the accept error.
base::Error Server::Serve(const base::Context& ctx) {
  base::TaskGroup watch;
  TRY(watch.Go([this](const base::Context& wctx) { watchLoop(wctx); }));
  // The watcher closes the server when the caller's context ends.
  base::Notify served;
  base::TaskGroup watcher;
  TRY(watcher.Go([&](const base::Context&) {
    auto r = base::WaitAny(ctx, {served});
    if (!r) Close();
  }));
  base::Error acceptErr;
  // 5 ms doubled per failure in a row, at most 1 s, on the real clock.
  base::Backoff backoff({.Base = std::chrono::milliseconds(5), .Max = std::chrono::seconds(1)});
  for (;;) {
    auto sock = listener_->Accept(root_);
    if (!sock) {
      // Out of descriptors or memory for a moment: the listener is still
      // good, and closing it would cut every local program off the service.
      // Wait a little and go on (a Close meanwhile ends the wait).
      if (base::unixsock::Listener::TransientFailure(sock.error())) {
        log_.Warn("ipc accept failed", {{"err_kind", std::string(obs::ErrKind(sock.error()))}});
        (void)backoff.Wait(root_);
        continue;
      }
      acceptErr = sock.error();
      break;
    }
    backoff.Reset();
    // A peer that hung up before it was accepted needs no task, even when it
    // left a hello behind: after a burst of such connections the next client
    // is not queued behind their tasks. (One that only ended its writing
    // still reads its answers and is served.)
    if (departed((*sock)->FD())) {
      (*sock)->Close();
      continue;
    }
    // The connection's poller takes descriptors too: short of them, the
    // accepted connection waits like the ones not yet accepted.
    auto c = std::make_shared<Conn>();
    c->sock = std::move(*sock);
    for (;;) {
      base::Error err = c->openPoller();
      if (!err) break;
      c->closePoller();
      if (!base::unixsock::Listener::TransientFailure(err) || root_.Done()) {
        c->sock->Close();
        log_.Warn("ipc connection refused", {{"ipc.conn", "refused"}, {"ipc.reject_reason", "no_resources"},
                                             {"err_kind", std::string(obs::ErrKind(err))}});
        c.reset();
        break;
      }
      log_.Warn("ipc accept failed", {{"err_kind", std::string(obs::ErrKind(err))}});
      (void)backoff.Wait(root_);
    }
    backoff.Reset();
    if (c) admit(std::move(c));
  }
  bool wasClosed;
  {
    std::lock_guard lk(mu_);
    wasClosed = closed_;
  }
  Close();
  connTasks_.Wait();
  watch.Cancel();
  watch.Wait();
  served.Signal();
  watcher.Wait();
  if (wasClosed) return {};
  return base::Wrap(acceptErr, "ipc: accept");
}

void Server::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    conns.assign(conns_.begin(), conns_.end());
  }
  // Removes the socket file too, as long as it is still ours.
  listener_->Close();
  cancelRoot_();
  for (const auto& c : conns) c->close();
}

void Server::admit(std::shared_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  if (closed_) {
    c->sock->Close();
    return;
  }
  if (conns_.size() >= static_cast<size_t>(MaxConns)) reapHungUp();
  if (conns_.size() >= static_cast<size_t>(MaxConns)) (void)evictOldestBeforeHello();
  if (conns_.size() >= static_cast<size_t>(MaxConns)) {
    c->sock->Close();
    log_.Warn("ipc connection refused",
                   {{"ipc.conn", "refused"}, {"ipc.reject_reason", "too_many_connections"}});
    return;
  }
  std::tie(c->ctx, c->cancel) = base::WithCancel(root_);
  c->admittedAs = ++admitted_;
  conns_.insert(c);
  if (connTasks_.Go([this, c](const base::Context&) { serveConn(c); })) {
    conns_.erase(c);
    c->close();
  }
}

// Connections whose peer has closed its end keep their slot until their
// task looks again; at the cap they are closed and give it up at once. A
// peer that only ended its writing may still wait for answers: it stays.
void Server::reapHungUp() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    pollfd p{.fd = (*it)->sock->FD(), .events = 0, .revents = 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0) {
      (*it)->close();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

// At the cap, silent peers must not keep out a client that says hello at
// once: the connection admitted first among those still without a hello
// gives its slot up. Connections past their hello are never taken.
bool Server::evictOldestBeforeHello() {
  auto oldest = conns_.end();
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if ((*it)->helloDone.load()) continue;
    if (oldest == conns_.end() || (*it)->admittedAs < (*oldest)->admittedAs) oldest = it;
  }
  if (oldest == conns_.end()) return false;
  (*oldest)->close();
  conns_.erase(oldest);
  log_.Warn("ipc connection evicted", {{"ipc.conn", "closing"}, {"ipc.reject_reason", "no_hello_at_cap"}});
  return true;
}

void Server::serveConn(const std::shared_ptr<Conn>& c) {
  auto leave = [&] {
    std::lock_guard lk(mu_);
    conns_.erase(c);
  };
  base::Result<Peer> peer = base::New("ipc: identify failed");
  try {
    peer = opts_.Identify(*c->sock);
  } catch (...) {
    peer = base::New("ipc: identify failed");
  }
  if (!peer) {
    c->close();
    const auto* rej = base::As<RejectError>(peer.error());
    log_.Warn("ipc connection rejected",
                   {{"ipc.conn", "rejected"}, {"ipc.reject_reason", rej ? rej->Reason : "identify_failed"}});
    leave();
    return;
  }
  c->peer = std::move(*peer);
  c->peer.Connection = c->ctx;
  log_.Info("ipc connection opened", {{"ipc.conn", "open"},
                                           {"ipc.class", ClassWord(c->peer.Class)},
                                           {"ipc.peer_pid", c->peer.PID},
                                           {"peer_same_exe", c->peer.SameExe}});

  base::TaskGroup writer;
  if (writer.Go([this, c](const base::Context&) { writeLoop(c); })) {
    c->close();
    leave();
    return;
  }
  // This task reads first. Once it has handed the reading on and run the
  // call it read, it only waits for the reading to end.
  {
    std::lock_guard lk(c->poolMu);
    c->tasks = c->busy = 1;
  }
  readTurn(c);
  {
    std::lock_guard lk(c->poolMu);
    --c->tasks;
    --c->busy;
  }
  if (base::WaitAny(c->ctx, {c->readDone}) && c->drain.load()) {
    // An answer that closes the connection: write what is queued first.
    c->quit.Signal();
    writer.Wait();
  }
  c->close();
  writer.Wait();
  c->handlers.Wait();
  c->closePoller();
  log_.Info("ipc connection closed", {{"ipc.conn", "closed"},
                                           {"ipc.class", ClassWord(c->peer.Class)},
                                           {"ipc.peer_pid", c->peer.PID},
                                           {"peer_same_exe", c->peer.SameExe}});
  leave();
}

// Reads and answers lines until a call is read, which this task then runs
// after handing the reading on, or until the connection ends.
void Server::readTurn(const std::shared_ptr<Conn>& c) {
  if (!c->open) c->sock->SetReadDeadline(base::RealClock().Now() + opts_.HelloTimeout);
  for (;;) {
    auto line = c->sock->ReadLine(c->ctx, MaxLineBytes);
    if (!line) {
      if (base::Is(line.error(), unixsock::ErrLineTooLong)) {
        queue(*c, EncodeError({}, *base::As<Error>(
                                      protocolError(base::rpc::InvalidRequest, kind::LineTooLong, "line too long"))));
        return endReading(c, true);
      }
      if (!c->open && base::Is(line.error(), unixsock::ErrDeadline)) {
        log_.Warn("ipc hello timeout", {{"ipc.conn", "closing"}, {"ipc.reject_reason", "hello_timeout"}});
      }
      return endReading(c, false);
    }
    if (IsBlank(*line)) continue;
    auto t0 = base::RealClock().Now();
    ParsedLine p = ParseLine(*line);
    if (!c->open) {
      if (p.Err || p.Req.Method != MethodHello) {
        json::RawValue id = p.Readable ? p.Req.ID : json::RawValue();
        queue(*c, EncodeFailure(id, protocolError(base::rpc::InvalidRequest, kind::HelloRequired,
                                                  "rpc.hello must be the first message")));
        return endReading(c, true);
      }
      // Before the answer can leave: a client that has read it is never
      // taken for a silent one.
      c->helloDone.store(true);
      if (hello(c, p.Req, t0)) return endReading(c, true);
      c->open = true;
      c->sock->SetReadDeadline(std::nullopt);
      continue;
    }
    if (p.Err) {
      queue(*c, EncodeFailure({}, p.Err));
      continue;
    }
    switch (dispatch(c, std::move(p.Req), t0)) {
      case Dispatched::Answered: continue;
      case Dispatched::Ran: return;
      case Dispatched::Ended: return endReading(c, false);
    }
  }
}

void Server::endReading(const std::shared_ptr<Conn>& c, bool drain) {
  c->drain.store(drain);
  c->readDone.Signal();
}

// One look of the watch task at every connection: a call seen running at the
// last look too offers its reading on. True while any call runs.
bool Server::watchTick() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  bool any = false;
  for (const auto& c : conns) {
    std::lock_guard lk(c->poolMu);
    if (!c->running) continue;
    any = true;
    if (c->runsSeen != c->runs) {
      c->runsSeen = c->runs;
      continue;
    }
    // The call's task no longer holds the reading, whoever takes it.
    c->running = false;
    c->handedRun = c->runs;
    // Started under poolMu: the call's task cannot end before the new task
    // counts among the connection's tasks, which the connection's end waits
    // for.
    if (c->offerReading(log_) && c->handlers.Go([this, c](const base::Context&) { work(c); })) {
      --c->tasks;  // the offer stays untaken; the call's task takes the reading back
    }
  }
  return any;
}

bool Server::anyRunning() {
  std::lock_guard lk(mu_);
  for (const auto& c : conns_) {
    std::lock_guard pk(c->poolMu);
    if (c->running) return true;
  }
  return false;
}

// The watch task: asleep while no call runs, so an idle service is never
// woken; ticks while calls run.
void Server::watchLoop(const base::Context& ctx) {
  uint64_t started = 0;
  while (base::WaitAny(ctx, {watchWake_})) {
    for (;;) {
      // A plain sleep: a tick costs one wake-up, and closing waits at most
      // one tick.
      std::this_thread::sleep_for(handOverTick);
      if (ctx.Done()) return;
      // Calls that keep coming keep the task ticking, so that they need not
      // wake it one after another.
      const uint64_t now = runsStarted_.load(std::memory_order_relaxed);
      if (watchTick() || std::exchange(started, now) != now) continue;
      // Going to sleep: a call starting from now on wakes the task, and one
      // that started before the flag was up is seen here.
      watchIdle_.store(true);
      if (!anyRunning() || !watchIdle_.exchange(false)) break;
    }
  }
}

// Takes the reading back when no task took the offer; true when it did.
bool Server::takeBackReading(const std::shared_ptr<Conn>& c) {
  bool onTurnFd;
  {
    std::lock_guard lk(c->poolMu);
    if (!c->offered) return false;
    c->offered = false;
    onTurnFd = c->offeredOnTurnFd;
  }
  // Disarmed, so that no idle task wakes for it; one already woken finds the
  // offer gone and waits again.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u32 = onTurnFd ? Conn::kTurn : Conn::kSock;
  (void)::epoll_ctl(c->epFd, EPOLL_CTL_MOD, onTurnFd ? c->turnFd : c->sock->FD(), &ev);
  if (onTurnFd) {
    uint64_t v;
    (void)!::read(c->turnFd, &v, sizeof v);
  }
  return true;
}

base::Error Server::hello(const std::shared_ptr<Conn>& c, const Request& req, base::TimePoint t0) {
  HelloParams params;
  if (!req.Params.empty()) {
    auto v = req.Params.Parse();
    base::Error err = v ? DecodeJSON(*v, params) : v.error();
    if (!err && !v->is_object() && !v->is_null()) err = json::ErrWrongType;
    if (err) {
      base::Error e = protocolError(base::rpc::InvalidRequest, kind::InvalidRequest, "bad hello params");
      finish(*c, MethodHello, req, e, t0);
      return e;
    }
  }
  if (params.Protocol != ProtocolName) {
    base::Error e =
        protocolError(base::rpc::ipc::ProtocolUnsupported, kind::ProtocolUnsupported, "unsupported protocol");
    finish(*c, MethodHello, req, e, t0);
    return e;
  }
  HelloResult r;
  r.Protocol = std::string(ProtocolName);
  r.Version = opts_.Version;
  r.Class = std::string(ClassWord(c->peer.Class));
  {
    std::lock_guard lk(mu_);
    for (const auto& [name, m] : methods_) {
      if (c->peer.May(m.group)) r.Methods.push_back(name);
    }
    for (const auto& [name, g] : events_) {
      if (c->peer.May(g)) r.Events.push_back(name);
    }
  }
  finish(*c, MethodHello, req, ToJSON(r), t0);
  return {};
}

void Server::subscribe(const std::shared_ptr<Conn>& c, const Request& req, bool add, base::TimePoint t0) {
  std::string_view method = add ? MethodSubscribe : MethodUnsubscribe;
  EventsParams params;
  bool ok = !req.Params.empty();
  if (ok) {
    auto v = req.Params.Parse();
    ok = v && (v->is_object() || v->is_null()) && !DecodeJSON(*v, params);
  }
  if (!ok) {
    finish(*c, method, req,
           protocolError(base::rpc::InvalidParams, kind::InvalidRequest, "params must be {events:[...]}"), t0);
    return;
  }
  std::vector<std::string> names = params.Events.value_or(std::vector<std::string>{});
  {
    std::lock_guard lk(mu_);
    for (const auto& n : names) {
      auto it = events_.find(n);
      if (it == events_.end() || !c->peer.May(it->second)) {
        finish(*c, method, req, protocolError(base::rpc::InvalidParams, kind::UnknownEvent, "unknown event"), t0);
        return;
      }
    }
  }
  {
    std::lock_guard ek(c->evMu);
    for (const auto& n : names) {
      if (add) {
        c->subs.insert(n);
      } else {
        c->subs.erase(n);
        c->pending.erase(n);
      }
    }
  }
  finish(*c, method, req, ToJSON(params), t0);
}

// Answered: the request was answered here, or its call ran here and no task
// took the reading meanwhile; reading goes on. Ran: the call ran on this task
// long enough to offer the reading, and another task took it. Ended: the
// connection ended while the request waited for a slot.
Server::Dispatched Server::dispatch(const std::shared_ptr<Conn>& c, Request req, base::TimePoint t0) {
  if (req.Method == MethodHello) {
    (void)hello(c, req, t0);
    return Dispatched::Answered;
  }
  if (req.Method == MethodSubscribe || req.Method == MethodUnsubscribe) {
    subscribe(c, req, req.Method == MethodSubscribe, t0);
    return Dispatched::Answered;
  }
  MethodEntry entry;
  bool found;
  {
    std::lock_guard lk(mu_);
    auto it = methods_.find(req.Method);
    found = it != methods_.end();
    if (found) entry = it->second;
  }
  if (!found) {
    finish(*c, "unknown", req, protocolError(base::rpc::MethodNotFound, kind::MethodNotFound, "method not found"), t0);
    return Dispatched::Answered;
  }
  if (!c->peer.May(entry.group)) {
    finish(*c, req.Method, req,
           protocolError(base::rpc::ipc::Forbidden, kind::Forbidden, "this client may not call the method"), t0);
    return Dispatched::Answered;
  }
  if (!entry.handler) {
    finish(*c, req.Method, req, protocolError(base::rpc::ipc::Unavailable, kind::NotAvailable, "not available yet"),
           t0);
    return Dispatched::Answered;
  }
  // All slots busy: the reader waits here and reads nothing more meanwhile.
  if (c->sem.Acquire(c->ctx)) return Dispatched::Ended;
  bool wake;
  uint64_t run;
  {
    // Looked at under poolMu: the watch task raises the flag before it looks
    // at running, so either it sees this call or this call wakes it.
    std::lock_guard lk(c->poolMu);
    c->running = true;
    run = ++c->runs;
    runsStarted_.fetch_add(1, std::memory_order_relaxed);
    wake = watchIdle_.load() && watchIdle_.exchange(false);
  }
  if (wake) watchWake_.Signal();
  runHandler(c, entry.handler, req, t0);
  c->sem.Release();
  bool handed;
  {
    std::lock_guard lk(c->poolMu);
    // Runs are numbered in order and only the holder of the reading starts
    // one: a later run handed on means this one was handed on first.
    handed = c->handedRun >= run;
    if (!handed) c->running = false;
  }
  if (!handed) return Dispatched::Answered;
  return takeBackReading(c) ? Dispatched::Answered : Dispatched::Ran;
}

// A task of the connection: waits, idle, to be handed the reading, then
// reads and runs the call it read.
void Server::work(const std::shared_ptr<Conn>& c) {
  for (;;) {
    epoll_event ev{};
    int n = ::epoll_wait(c->epFd, &ev, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ev.data.u32 == Conn::kQuit || c->ctx.Done()) break;
    bool mine;
    {
      std::lock_guard lk(c->poolMu);
      mine = std::exchange(c->offered, false);
      if (mine) ++c->busy;
    }
    // Taken back by the task that offered it: wait for the next offer.
    if (!mine) continue;
    if (ev.data.u32 == Conn::kTurn) {
      uint64_t v;
      (void)!::read(c->turnFd, &v, sizeof v);
    }
    readTurn(c);
    {
      std::lock_guard lk(c->poolMu);
      --c->busy;
    }
  }
  std::lock_guard lk(c->poolMu);
  --c->tasks;
}

void Server::runHandler(const std::shared_ptr<Conn>& c, const Handler& h, const Request& req,
                        base::TimePoint t0) {
  auto [hctx, cancel] = base::WithTimeout(c->ctx, opts_.HandlerTimeout);
  base::Result<json::Value> r;
  try {
    r = h(hctx, c->peer, req.Params);
  } catch (...) {
    // A crashing handler is answered like any other unexpected failure and
    // the service goes on.
    r = base::New("handler panic");
  }
  if (!r && !base::As<Error>(r.error())) {
    if (base::Is(r.error(), base::DeadlineExceeded) || hctx.Done()) {
      r = NewError(base::rpc::InternalError, kind::Internal, "request timed out", true);
    } else {
      r = protocolError(base::rpc::InternalError, kind::Internal, "internal error");
    }
  }
  finish(*c, req.Method, req, std::move(r), t0);
  cancel();
}

void Server::finish(Conn& c, std::string_view logMethod, const Request& req, base::Result<json::Value> outcome,
                    base::TimePoint t0) {
  std::string line;
  if (outcome) {
    auto encoded = EncodeResult(req.ID, *outcome);
    if (encoded) {
      line = std::move(*encoded);
    } else {
      outcome = protocolError(base::rpc::InternalError, kind::Internal, "internal error");
    }
  }
  if (!outcome) line = EncodeFailure(req.ID, outcome.error());

  if (log_.Enabled(obs::Level::Info)) {
    std::vector<obs::Attr> attrs{{"ipc.method", std::string(logMethod)},
                                 {"ipc.class", ClassWord(c.peer.Class)},
                                 {"ipc.peer_pid", c.peer.PID},
                                 {"ipc.ms", msSince(t0)}};
    if (c.peer.Task) attrs.push_back({"ipc.task", true});
    if (!outcome) {
      const auto* e = base::As<Error>(outcome.error());
      attrs.push_back({"ipc.code", e ? e->Data.Code : std::string(kind::Internal)});
    }
    log_.Log(obs::Level::Info, "ipc request", std::move(attrs));
  }
  if (req.HasID()) queue(c, std::move(line));
}

void Server::queue(Conn& c, std::string line) {
  // Nobody writing: the answer goes out from this task, after the ones
  // queued before it.
  if (c.writeMu.try_lock()) {
    {
      std::lock_guard wk(c.writeMu, std::adopt_lock);
      if (c.writeQueued(opts_.WriteTimeout, log_)) (void)c.writeLine(line, opts_.WriteTimeout, log_);
    }
    writeLeftOver(c);
    return;
  }
  // Otherwise it waits its turn in the queue: while 16 answers are queued,
  // this task waits; when the connection ends first, the answer is dropped.
  if (c.out.Send(c.ctx, std::move(line))) return;
  // The holder of the lock looks at the queue after letting the lock go; if
  // it let go before the line was queued, the lock is free for this task.
  writeLeftOver(c);
}

void Server::writeLeftOver(Conn& c) {
  // Lines queued by tasks that found the lock taken while this one wrote.
  for (;;) {
    if (c.out.Len() == 0 || !c.writeMu.try_lock()) return;
    std::lock_guard wk(c.writeMu, std::adopt_lock);
    (void)c.writeQueued(opts_.WriteTimeout, log_);
  }
}

// The writer task writes events; queued answers are written by whoever holds
// the write lock, this task included.
void Server::writeLoop(const std::shared_ptr<Conn>& c) {
  for (;;) {
    auto r = base::WaitAny(c->ctx, {c->quit, c->notify});
    if (!r) return;
    if (*r == 0) {
      // Closing after an error answer: write what is queued, then stop.
      std::lock_guard wk(c->writeMu);
      for (auto l = c->out.TryRecv(); l; l = c->out.TryRecv()) {
        if (!c->writeLine(*l, opts_.WriteTimeout, log_)) return;
      }
      return;
    }
    bool ok = true;
    {
      // Taken once the socket is ours, so that events published while an
      // answer was being written coalesce.
      std::lock_guard wk(c->writeMu);
      std::vector<Conn::PendingEvent> frames;
      {
        std::lock_guard ek(c->evMu);
        for (auto& [name, ev] : c->pending) frames.push_back(std::move(ev));
        c->pending.clear();
      }
      std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
      for (const auto& f : frames) {
        if (!(ok = c->writeLine(*f.line, opts_.WriteTimeout, log_))) break;
      }
      if (ok) ok = c->writeQueued(opts_.WriteTimeout, log_);
    }
    writeLeftOver(*c);
    if (!ok) return;
  }
}

}  // namespace ostrel::ipc
