// Internal to base's WebSocket files: the connection state every transport
// shares. Beast's stream templates are not needed here; ws_stream.cc adds
// them.
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/net/ws.h"

namespace base::ws {

namespace net = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

// An error from Asio or Beast, keeping errno where there is one.
Error fromEC(const error_code& ec, std::string_view what);

// One pending operation; lives on the waiting caller's stack, which always
// waits for the completion (a cancelled context forces one by closing the
// socket; an operation stuck inside Beast is cancelled, see cancelStuck).
struct OpState {
  std::atomic<bool> done{false};
  error_code ec;
  // While its caller sleeps outside the I/O context: the caller's wake-up
  // descriptor, written when the operation completes (guarded by Impl::mu).
  int wakeFd = -1;
  // Bound to the operation's handler: emitted (by whoever drives) only when
  // the operation is stuck, which ends it at once (see cancelStuck).
  net::cancellation_signal cancel;
};

// The calling thread's wake-up descriptor (a non-blocking eventfd), made on
// first use and closed when the thread ends; -1 when none could be made.
int threadWakeFd();
// Empties a wake-up descriptor.
void drainWakeFd(int fd);
// Wakes the caller sleeping on fd.
void signalWakeFd(int fd);
// Which of events the descriptor is ready for now, without waiting.
short readyNow(int fd, short events);
// What ended a sleep: the readiness the socket showed of what was watched
// (a failed or hung-up socket counts as ready for all of it) and whether the
// wake-up descriptor was signalled.
struct Woken {
  short socket = 0;
  bool signalled = false;
};
// Sleeps until fd is ready for one of events (none: fd is not watched) or
// wakeFd is signalled, at most timeoutMs (-1: no limit).
Woken sleepOn(int fd, short events, int wakeFd, int timeoutMs);

}  // namespace detail

// The parts every kind of stream shares: the I/O context and the way callers'
// threads take turns running it. Only the thread that holds the "drive" runs
// handlers, so all stream operations are serialised without an I/O thread.
//
// Reads, writes, pings and closes (runPolled) hold the drive only while they
// start an operation and run what is ready without blocking; they wait for
// the socket outside the I/O context, each on its own thread. So a write
// beside a pending read starts and completes on the writer's thread, never
// handed to the reader's. Whoever drives completes every ready operation and
// wakes its caller. The set-up steps (resolve, connect, handshakes) run alone
// and block in the I/O context (run).
struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  using OpState = detail::OpState;

  explicit Impl(std::unique_ptr<net::io_context> c) : ioc(std::move(c)), work(net::make_work_guard(*ioc)) {}
  virtual ~Impl() = default;

  virtual Result<Message> read(const Context& ctx) = 0;
  // The messages in order, as one operation (Conn::WriteAll).
  virtual Error write(const Context& ctx, MessageType type, std::span<const std::string_view> messages) = 0;
  virtual Error ping(const Context& ctx, std::string_view payload) = 0;
  virtual Error close(int code, std::string_view reason) = 0;
  virtual void setReadLimit(size_t limit) = 0;

  std::unique_ptr<net::io_context> ioc;
  net::executor_work_guard<net::io_context::executor_type> work;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool driving = false;
  bool broken = false;   // the socket was torn down or failed
  bool closing = false;  // Close was called
  std::optional<CloseStatus> peerClose;
  uint64_t pongs = 0;
  std::string lastPong;
  // Callers sleeping outside the I/O context, and the socket readiness each
  // has stopped watching: because it led nowhere, or writability while no
  // write waited on the socket (see pump).
  struct Sleeper {
    OpState* op;
    short dropped;
    bool idleWrites;
  };
  std::vector<Sleeper> sleepers;
  // Operations started by runPolled and not yet returned to their callers;
  // while cancelling is set none of them leaves (cancelStuck uses them).
  std::vector<OpState*> inFlight;
  bool cancelling = false;
  // Teardowns posted by an ended context and not yet run.
  int abortsQueued = 0;

  std::mutex writeMu;  // one message written at a time
  std::mutex pingMu;   // one ping in flight
  std::string subprotocol;
  std::string target;

  void complete(OpState& op, const error_code& ec) {
    op.ec = ec;
    {
      std::lock_guard lk(mu);
      op.done.store(true, std::memory_order_release);
      // Under mu: the caller cannot leave (and its thread end) meanwhile.
      if (op.wakeFd >= 0) detail::signalWakeFd(op.wakeFd);
    }
    cv.notify_all();
  }

  // Needs mu.
  void wakeSleepers() {
    for (const auto& s : sleepers) detail::signalWakeFd(s.op->wakeFd);
  }

  void markBroken() {
    {
      std::lock_guard lk(mu);
      broken = true;
      wakeSleepers();
    }
    cv.notify_all();
  }

  bool isBroken() {
    std::lock_guard lk(mu);
    return broken;
  }

  // Closes the socket; runs on the driving thread.
  virtual void abort() = 0;
  // The socket's descriptor (-1 once closed); read by the driving thread.
  virtual int socketFd() = 0;
  // Whether the socket turning writable could move an operation on: a write
  // waits on it, or the transport may write while it reads (TLS). Read by
  // the driving thread.
  virtual bool writeMayProgress() = 0;
  // Whether a read, write or teardown is under way on the socket. Read by
  // the driving thread.
  virtual bool ioPending() = 0;

  // Posts the socket's teardown and makes sure someone runs it soon.
  void requestAbort() {
    {
      std::lock_guard lk(mu);
      ++abortsQueued;
    }
    net::post(*ioc, [p = this] {
      {
        std::lock_guard lk(p->mu);
        --p->abortsQueued;
      }
      p->abort();
    });
    {
      std::lock_guard lk(mu);
      wakeSleepers();
    }
    cv.notify_all();
  }

  void wait(OpState& op) {
    std::unique_lock lk(mu);
    for (;;) {
      if (op.done.load(std::memory_order_acquire)) return;
      if (!driving) break;
      cv.wait(lk);
    }
    driving = true;
    lk.unlock();
    drive(op);
  }

  // Starts an operation on the I/O context and waits for it, blocking in the
  // I/O context; an end of ctx meanwhile closes the socket so that the
  // operation finishes at once. For the set-up steps.
  template <class Initiate>
  void run(const Context& ctx, OpState& op, Initiate&& initiate) {
    std::weak_ptr<Impl> weak = weak_from_this();
    Registration reg = ctx.OnDone([weak] {
      if (auto s = weak.lock()) s->requestAbort();
    });
    std::unique_lock lk(mu);
    if (!driving) {
      // Nobody runs the I/O context: start the operation right here, which
      // saves a round through the queue.
      driving = true;
      lk.unlock();
      initiate();
      drive(op);
    } else {
      lk.unlock();
      net::post(*ioc, std::forward<Initiate>(initiate));
      wait(op);
    }
    reg.Stop();
  }

  // Runs handlers until op is done, then hands the I/O context on. Needs
  // driving set by this thread.
  void drive(OpState& op) {
    while (!op.done.load(std::memory_order_acquire)) ioc->run_one();
    {
      std::lock_guard lk(mu);
      driving = false;
    }
    cv.notify_all();
  }

  // Like run, but the caller sleeps outside the I/O context until the socket
  // is ready for events (POLLIN, POLLOUT) or someone wakes it, so others may
  // drive meanwhile.
  template <class Initiate>
  void runPolled(const Context& ctx, OpState& op, short events, Initiate&& initiate) {
    std::weak_ptr<Impl> weak = weak_from_this();
    Registration reg = ctx.OnDone([weak] {
      if (auto s = weak.lock()) s->requestAbort();
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !driving; });
      driving = true;
      inFlight.push_back(&op);
    }
    initiate();
    pump(op, events);
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !cancelling; });
      std::erase(inFlight, &op);
    }
    reg.Stop();
  }

  // Needs the drive; returns without it once op is done.
  void pump(OpState& op, short events) {
    const int wakeFd = detail::threadWakeFd();
    // Readiness that a run did not turn into progress is not what op waits
    // for (it waits on another operation or on Beast's own state): watching
    // it would spin. It is watched again once something moved.
    short dropped = 0;
    short seen = 0;  // what the last sleep saw ready
    for (;;) {
      bool drained = false;
      size_t ran = runReady(op, drained);
      if (drained && !ioPending()) ran += cancelStuck();
      if (ran > 0) {
        wakeNarrowedSleepers();
        dropped = 0;
      } else {
        dropped |= seen;
      }
      // Writability moves nothing while no write waits on the socket; a
      // write started later by whoever drives wakes this caller to watch it.
      const bool idleWrites = (events & POLLOUT) != 0 && !writeMayProgress();
      const int fd = socketFd();
      {
        std::unique_lock lk(mu);
        if (op.done.load(std::memory_order_acquire)) {
          driving = false;
          lk.unlock();
          cv.notify_all();
          return;
        }
        // An ended context's teardown waits in the queue: run it rather than
        // sleep (its wake-up may have come before this caller slept).
        if (abortsQueued > 0) continue;
        op.wakeFd = wakeFd;
        sleepers.push_back({&op, dropped, idleWrites});
        driving = false;
      }
      cv.notify_all();
      short watch = fd >= 0 ? static_cast<short>(events & ~dropped) : 0;
      if (idleWrites) watch = static_cast<short>(watch & ~POLLOUT);
      // Without a descriptor to watch (or one to be woken by), look again soon.
      const int timeoutMs = (watch == 0 || wakeFd < 0) ? 10 : -1;
      const detail::Woken woken = detail::sleepOn(fd, watch, wakeFd, timeoutMs);
      seen = woken.socket;
      std::unique_lock lk(mu);
      std::erase_if(sleepers, [&](const Sleeper& s) { return s.op == &op; });
      op.wakeFd = -1;
      if (woken.signalled) detail::drainWakeFd(wakeFd);
      cv.wait(lk, [&] { return !driving || op.done.load(std::memory_order_acquire); });
      if (op.done.load(std::memory_order_acquire)) return;
      driving = true;
    }
  }

  // Runs ready handlers until op is done, then, while others sleep, the rest
  // of what is ready: their completions may already sit in the queue, where
  // their socket's readiness no longer shows them. Stopping at op's end saves
  // a look at the socket that would find nothing. drained: nothing is left
  // ready. Needs the drive.
  size_t runReady(OpState& op, bool& drained) {
    size_t ran = 0;
    while (!op.done.load(std::memory_order_acquire)) {
      const size_t n = ioc->poll_one();
      if (n == 0) {
        drained = true;
        return ran;
      }
      ran += n;
    }
    bool others;
    {
      std::lock_guard lk(mu);
      others = !sleepers.empty();
    }
    if (others) {
      ran += ioc->poll();
      drained = true;
    }
    return ran;
  }

  // Called with nothing ready and nothing under way on the socket (closed or
  // not): an operation still unfinished is parked inside Beast behind another
  // parked one (a read failing the connection waits for the write lock that
  // a closing handshake holds while that waits for the read lock), and no
  // event will ever move it. The connection is done with: it is torn down
  // and every such operation fails now. Returns the handlers run. Needs the
  // drive.
  size_t cancelStuck() {
    std::vector<OpState*> stuck;
    {
      std::lock_guard lk(mu);
      for (OpState* o : inFlight)
        if (!o->done.load(std::memory_order_acquire)) stuck.push_back(o);
      if (stuck.empty()) return 0;
      // Their callers stay (and their OpStates live) until this is over.
      cancelling = true;
    }
    abort();
    size_t ran = 0;
    for (OpState* o : stuck) {
      if (o->done.load(std::memory_order_acquire)) continue;
      o->cancel.emit(net::cancellation_type::terminal);
      if (o->done.load(std::memory_order_acquire)) ++ran;
    }
    ran += ioc->poll();
    {
      std::lock_guard lk(mu);
      cancelling = false;
    }
    cv.notify_all();
    return ran;
  }

  // Progress by one caller may leave another's operation waiting for what
  // that one stopped watching: wake those to look again. A sleeper that only
  // stopped watching writability needs waking only when the socket is full,
  // or, when it stopped because no write waited, once one does.
  void wakeNarrowedSleepers() {
    bool full = false;
    bool checked = false;
    bool writesChecked = false;
    bool writes = false;
    std::lock_guard lk(mu);
    for (const auto& s : sleepers) {
      if (s.idleWrites) {
        if (!writesChecked) {
          writes = writeMayProgress();
          writesChecked = true;
        }
        if (writes) {
          detail::signalWakeFd(s.op->wakeFd);
          continue;
        }
      }
      if (s.dropped == 0) continue;
      if ((s.dropped & ~POLLOUT) == 0) {
        if (!checked) {
          const int fd = socketFd();
          full = fd >= 0 && detail::readyNow(fd, POLLOUT) == 0;
          checked = true;
        }
        if (!full) continue;
      }
      detail::signalWakeFd(s.op->wakeFd);
    }
  }
  Error opError(const Context& ctx, const error_code& ec, std::string_view what) {
    markBroken();
    if (ctx.Done()) return Wrap(ctx.Err(), what);
    return detail::fromEC(ec, what);
  }

  Error closedError(std::string_view what) {
    std::lock_guard lk(mu);
    if (peerClose) return peerCloseError();
    return Wrap(ErrClosed, what);
  }

  // Needs mu.
  Error peerCloseError() const {
    auto d = std::make_shared<CloseError>();
    d->Code = peerClose->Code;
    d->Reason = peerClose->Reason;
    std::string text = fmt::format("websocket: closed by peer: {} {}", d->Code, d->Reason);
    return WithDetail(std::move(d), std::move(text), ErrClosed);
  }
};

namespace detail {

// A dial address taken apart.
struct DialTarget {
  std::string scheme;  // ws, wss or unix
  std::string host;    // to connect to (ws, wss)
  std::string port;
  std::string hostHeader;
  std::string target;
  std::string socketPath;  // unix
};

// The transports, each in its own file: ws_unix.cc, ws_plain.cc, ws_tls.cc.
Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, const DialTarget& t, const DialOptions& opts,
                                       const std::string& what);
Result<std::unique_ptr<Conn>> DialPlain(const Context& ctx, const DialTarget& t, const DialOptions& opts,
                                        const std::string& what);
Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, const DialTarget& t, const DialOptions& opts,
                                      const std::string& what);

}  // namespace detail

}  // namespace base::ws
