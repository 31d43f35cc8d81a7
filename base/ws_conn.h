// Internal to base's WebSocket files: the connection state every transport
// shares. Beast's stream templates are not needed here; ws_stream.h adds them
// for the files that instantiate a transport.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/ws.h"

namespace base::ws {

namespace net = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

// An error from Asio or Beast, keeping errno where there is one.
Error fromEC(const error_code& ec, std::string_view what);

// One pending operation; lives on the waiting caller's stack, which always
// waits for the completion (a cancelled context forces one by closing the socket).
struct OpState {
  std::atomic<bool> done{false};
  error_code ec;
};

}  // namespace detail

// The parts every kind of stream shares: the I/O context and the way callers'
// threads take turns running it. Only the thread that "drives" runs handlers,
// so all stream operations are serialised without a separate I/O thread.
struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  using OpState = detail::OpState;

  explicit Impl(std::unique_ptr<net::io_context> c) : ioc(std::move(c)), work(net::make_work_guard(*ioc)) {}
  virtual ~Impl() = default;

  virtual Result<Message> read(const Context& ctx) = 0;
  virtual Error write(const Context& ctx, MessageType type, std::string_view data) = 0;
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

  std::mutex writeMu;  // one message written at a time
  std::mutex pingMu;   // one ping in flight
  std::string subprotocol;
  std::string target;

  void complete(OpState& op, const error_code& ec) {
    op.ec = ec;
    {
      std::lock_guard lk(mu);
      op.done.store(true, std::memory_order_release);
    }
    cv.notify_all();
  }

  void markBroken() {
    {
      std::lock_guard lk(mu);
      broken = true;
    }
    cv.notify_all();
  }

  bool isBroken() {
    std::lock_guard lk(mu);
    return broken;
  }

  // Closes the socket; runs on the driving thread.
  virtual void abort() = 0;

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

  // Starts an operation on the I/O context and waits for it; an end of ctx
  // meanwhile closes the socket so that the operation finishes at once.
  template <class Initiate>
  void run(const Context& ctx, OpState& op, Initiate&& initiate) {
    std::weak_ptr<Impl> weak = weak_from_this();
    Registration reg = ctx.OnDone([weak] {
      if (auto s = weak.lock()) {
        Impl* p = s.get();
        net::post(*p->ioc, [p] { p->abort(); });
      }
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

// The transports, each in its own file so that each instantiates Beast's
// WebSocket stream once: ws_unix.cc, ws_plain.cc, ws_tls.cc.
Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, const DialTarget& t, const DialOptions& opts,
                                       const std::string& what);
Result<std::unique_ptr<Conn>> DialPlain(const Context& ctx, const DialTarget& t, const DialOptions& opts,
                                        const std::string& what);
Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, const DialTarget& t, const DialOptions& opts,
                                      const std::string& what);

}  // namespace detail

}  // namespace base::ws
