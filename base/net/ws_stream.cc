// The WebSocket stream over Beast, compiled once for every transport: Beast
// sees one next layer, AnyStream, which forwards to the Transport behind it.
#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/net/ws_stream.h"

namespace base::ws::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// How long Close waits for the peer's half of the closing handshake.
constexpr Duration CloseTimeout = std::chrono::seconds(5);
constexpr size_t MaxCloseReason = 123;  // a close frame's payload is at most 125 bytes
// Whole messages up to this size go out as one frame in one write.
constexpr size_t WriteBufferBytes = 64 * 1024;
constexpr size_t KeepReadBuffer = 1 << 20;  // a larger read buffer is released after its message

bool validCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The stream Beast's WebSocket runs over: a Transport, whatever its kind.
// Being the lowest layer itself, it answers Beast's teardown and close calls.
class AnyStream {
 public:
  using executor_type = net::any_io_executor;

  AnyStream(executor_type ex, std::unique_ptr<Transport> t) : ex_(std::move(ex)), t_(std::move(t)) {}

  executor_type get_executor() const noexcept { return ex_; }
  Transport& transport() { return *t_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [t = t_.get()](auto handler, const ReadBuffers& b) { t->asyncReadSome(b, IoHandler(std::move(handler))); },
        token, ReadBuffers::From(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [t = t_.get()](auto handler, const WriteBuffers& b) { t->asyncWriteSome(b, IoHandler(std::move(handler))); },
        token, WriteBuffers::From(buffers));
  }

  friend void teardown(Role role, AnyStream& s, error_code& ec) { s.t_->teardown(role, ec); }

  template <class Handler>
  friend void async_teardown(Role role, AnyStream& s, Handler&& handler) {
    s.t_->asyncTeardown(role, DoneHandler(std::forward<Handler>(handler)));
  }

  friend void beast_close_socket(AnyStream& s) {
    error_code ec;
    s.t_->close(ec);
  }

 private:
  executor_type ex_;
  std::unique_ptr<Transport> t_;
};

using WS = websocket::stream<AnyStream>;

// "a, b, c" appended to out.
void joinInto(std::string& out, const std::vector<std::string>& items) {
  for (const auto& p : items) {
    if (!out.empty()) out += ", ";
    out += p;
  }
}

struct StreamImpl final : Conn::Impl {
  StreamImpl(std::unique_ptr<net::io_context> c, std::unique_ptr<net::ssl::context> s, std::unique_ptr<Transport> t)
      : Impl(std::move(c)), sslctx(std::move(s)), ws(AnyStream(ioc->get_executor(), std::move(t))) {
    ws.write_buffer_bytes(WriteBufferBytes);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      {
        std::lock_guard lk(mu);
        ++pongs;
        lastPong.assign(payload.data(), payload.size());
      }
      cv.notify_all();
    });
  }
  ~StreamImpl() override {
    error_code ec;
    ws.next_layer().transport().close(ec);
  }

  std::unique_ptr<net::ssl::context> sslctx;  // client TLS only; outlives ws
  std::optional<tcp::resolver> resolver;
  beast::flat_buffer rbuf;  // used by the one read in flight
  WS ws;

  void abort() override {
    markBroken();
    error_code ec;
    ws.next_layer().transport().close(ec);
    if (resolver) resolver->cancel();
  }

  int socketFd() override { return ws.next_layer().transport().nativeHandle(); }

  bool writeMayProgress() override {
    Transport& t = ws.next_layer().transport();
    return t.readsMayWrite() || t.pendingWrites > 0;
  }

  bool ioPending() override {
    const Transport& t = ws.next_layer().transport();
    return t.pendingReads > 0 || t.pendingWrites > 0 || t.pendingTeardowns > 0;
  }

  // The handler of op's operation, bound to op's cancellation (see cancelStuck).
  template <class Handler>
  auto bound(OpState& op, Handler&& h) {
    return net::bind_cancellation_slot(op.cancel.slot(), std::forward<Handler>(h));
  }

  void notePeerClose() {
    const auto& r = ws.reason();
    std::lock_guard lk(mu);
    if (!peerClose && r.code != websocket::close_code::none) {
      peerClose = CloseStatus{static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size())};
    }
  }

  Result<Message> read(const Context& ctx) override {
    constexpr std::string_view what = "websocket: read";
    if (ctx.Done()) return Wrap(ctx.Err(), what);
    if (isBroken()) return closedError(what);
    Message m;
    bool text = false;
    OpState op;
    runPolled(ctx, op, POLLIN | POLLOUT, [&] {
      // One buffer for every message keeps its room, so payloads are read in
      // large chunks; the message is copied out once.
      rbuf.clear();
      ws.async_read(rbuf, bound(op, [this, &op, &text, &m](error_code ec, size_t) {
                      text = ws.got_text();
                      if (!ec) m.Data.assign(static_cast<const char*>(rbuf.data().data()), rbuf.size());
                      if (rbuf.capacity() > KeepReadBuffer) rbuf = beast::flat_buffer();
                      // A close frame may have arrived even when the teardown after it failed.
                      if (ec) notePeerClose();
                      complete(op, ec);
                    }));
    });
    if (!op.ec) {
      m.Type = text ? MessageType::Text : MessageType::Binary;
      return m;
    }
    markBroken();
    if (op.ec == websocket::error::message_too_big) return ErrMessageTooBig;
    {
      std::lock_guard lk(mu);
      if (peerClose) return peerCloseError();
    }
    if (op.ec == websocket::error::closed) return Wrap(ErrClosed, what);
    // Ended by our own Close (which tears down a failing read).
    if (op.ec == net::error::operation_aborted && !ctx.Done()) {
      std::lock_guard lk(mu);
      if (closing) return Wrap(ErrClosed, what);
    }
    return opError(ctx, op.ec, what);
  }

  Error write(const Context& ctx, MessageType type, std::span<const std::string_view> messages) override {
    constexpr std::string_view what = "websocket: write";
    std::lock_guard wl(writeMu);
    if (ctx.Done()) return Wrap(ctx.Err(), what);
    if (isBroken()) return closedError(what);
    if (messages.empty()) return Error();
    // Each completion starts the next message, so whoever drives writes them
    // all in one turn (pump runs what is ready until op is done).
    struct Chain {
      StreamImpl* s;
      OpState* op;
      std::span<const std::string_view> messages;
      size_t next = 0;
      void start() {
        const std::string_view m = messages[next++];
        s->ws.async_write(net::buffer(m.data(), m.size()), s->bound(*op, [this](error_code ec, size_t) {
          if (ec || next == messages.size()) {
            s->complete(*op, ec);
          } else {
            start();
          }
        }));
      }
    };
    OpState op;
    Chain chain{this, &op, messages};
    runPolled(ctx, op, POLLOUT, [&] {
      ws.text(type == MessageType::Text);
      chain.start();
    });
    if (!op.ec) return Error();
    return opError(ctx, op.ec, what);
  }

  Error ping(const Context& ctx, std::string_view payload) override {
    constexpr std::string_view what = "websocket: ping";
    if (payload.size() > 125) return Errorf("{}: payload longer than 125 bytes", what);
    std::lock_guard pl(pingMu);
    if (ctx.Done()) return Wrap(ctx.Err(), what);
    if (isBroken()) return closedError(what);
    uint64_t before;
    {
      std::lock_guard lk(mu);
      before = pongs;
    }
    OpState op;
    websocket::ping_data data(payload.data(), payload.size());
    runPolled(ctx, op, POLLOUT, [&] { ws.async_ping(data, bound(op, [this, &op](error_code ec) { complete(op, ec); })); });
    if (op.ec) return opError(ctx, op.ec, what);
    // The pong arrives through whichever thread is reading.
    std::weak_ptr<Impl> weak = weak_from_this();
    auto reg = ctx.OnDone([weak] {
      if (auto s = weak.lock()) {
        { std::lock_guard lk(s->mu); }
        s->cv.notify_all();
      }
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return (pongs > before && lastPong == payload) || broken || ctx.Done(); });
    if (pongs > before && lastPong == payload) return Error();
    if (ctx.Done()) return Wrap(ctx.Err(), what);
    return Wrap(ErrClosed, what);
  }

  Error close(int code, std::string_view reason) override {
    constexpr std::string_view what = "websocket: close";
    if (!validCloseCode(code)) return Errorf("{}: invalid close code {}", what, code);
    {
      std::lock_guard lk(mu);
      if (closing) return Error();
      closing = true;
      if (broken) return Error();
    }
    if (reason.size() > MaxCloseReason) reason = reason.substr(0, MaxCloseReason);
    auto [cctx, cancel] = WithTimeout(Context::Background(), CloseTimeout);
    OpState op;
    websocket::close_reason cr;
    cr.code = static_cast<std::uint16_t>(code);
    cr.reason.assign(reason.data(), reason.size());
    runPolled(cctx, op, POLLIN | POLLOUT, [&] {
      // A read that refused a frame is failing the connection: it sent its
      // own close frame and waits for the peer to hang up. No handshake is
      // started beside it; the teardown below ends it. (A read answering
      // the peer's close is left to finish, within the limit.)
      if (!ws.is_open() && ws.reason().code == websocket::close_code::none) {
        complete(op, {});
        return;
      }
      ws.async_close(cr, bound(op, [this, &op](error_code ec) {
                       notePeerClose();
                       complete(op, ec);
                     }));
    });
    const bool timedOut = cctx.Done();
    cancel();
    // Whatever the peer did, the socket is done with.
    OpState gone;
    runPolled(Context::Background(), gone, 0, [&] {
      abort();
      complete(gone, {});
    });
    if (!op.ec) return Error();
    {
      std::lock_guard lk(mu);
      if (peerClose) return Error();  // the peer closed first; our close was its answer
    }
    if (timedOut) return Wrap(NewTimeout("the peer did not answer the close"), what);
    if (op.ec == net::error::operation_aborted)
      return Errorf("{}: the connection failed during the closing handshake", what);
    return fromEC(op.ec, what);
  }

  void setReadLimit(size_t limit) override {
    OpState op;
    runPolled(Context::Background(), op, 0, [&] {
      ws.read_message_max(limit);
      complete(op, {});
    });
  }
};

}  // namespace

std::shared_ptr<Conn::Impl> newStream(std::unique_ptr<net::io_context> ioc, std::unique_ptr<net::ssl::context> sslctx,
                                      std::unique_ptr<Transport> transport) {
  return std::make_shared<StreamImpl>(std::move(ioc), std::move(sslctx), std::move(transport));
}

Error connectTCP(const Context& ctx, Conn::Impl& base, tcp::socket& sock, const DialTarget& t,
                 const std::string& what) {
  // newStream made every Conn::Impl there is.
  auto& impl = static_cast<StreamImpl&>(base);
  impl.resolver.emplace(*impl.ioc);
  tcp::resolver::results_type endpoints;
  {
    OpState op;
    impl.run(ctx, op, [&] {
      impl.resolver->async_resolve(t.host, t.port, [&](error_code ec, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        impl.complete(op, ec);
      });
    });
    if (op.ec) {
      impl.markBroken();
      if (ctx.Done()) return Wrap(ctx.Err(), what);
      return fromEC(op.ec, what);
    }
  }
  // Each address in turn, on a socket opened close-on-exec.
  Error last = Errorf("{}: the name has no address", what);
  for (const auto& entry : endpoints) {
    const tcp::endpoint ep = entry.endpoint();
    error_code ec;
    TRY(assignNewSocket(sock, ep.protocol(), what));
    OpState op;
    impl.run(ctx, op, [&] { sock.async_connect(ep, [&](error_code e) { impl.complete(op, e); }); });
    if (!op.ec) {
      sock.set_option(tcp::no_delay(true), ec);
      return Error();
    }
    sock.close(ec);
    if (ctx.Done()) {
      impl.markBroken();
      return Wrap(ctx.Err(), what);
    }
    last = fromEC(op.ec, what);
  }
  impl.markBroken();
  return last;
}

Result<std::unique_ptr<Conn>> finishDial(const Context& ctx, std::shared_ptr<Conn::Impl> base, const DialTarget& t,
                                         const DialOptions& opts, const std::string& what) {
  auto impl = std::static_pointer_cast<StreamImpl>(std::move(base));
  auto& ws = impl->ws;
  http::Headers extra = opts.Header;
  std::vector<std::string> offered = opts.Subprotocols;
  ws.set_option(websocket::stream_base::decorator([extra, offered](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    for (const auto& [k, v] : extra) req.erase(k);
    for (const auto& [k, v] : extra) req.insert(k, v);
    if (!offered.empty()) {
      std::string list;
      joinInto(list, offered);
      req.set(beast::http::field::sec_websocket_protocol, list);
    }
  }));
  ws.read_message_max(opts.ReadLimit);

  websocket::response_type res;
  OpState op;
  impl->run(ctx, op, [&] {
    ws.async_handshake(res, t.hostHeader, t.target, [&](error_code ec) { impl->complete(op, ec); });
  });
  if (op.ec) {
    impl->markBroken();
    if (ctx.Done()) return Wrap(ctx.Err(), what);
    // Only an answer that came declines the upgrade: before reading one the
    // handshake sets the status to 500, which a dropped connection leaves.
    int status = res.result_int();
    if (op.ec == websocket::error::upgrade_declined && status != 0 && status != 101) {
      auto d = std::make_shared<HandshakeError>();
      d->Status = status;
      for (const auto& f : res) d->Header.Add(std::string(f.name_string()), std::string(f.value()));
      d->Body = res.body().substr(0, 4096);
      std::string text = fmt::format("{}: handshake refused: HTTP {}", what, status);
      return WithDetail(std::move(d), std::move(text));
    }
    return fromEC(op.ec, what);
  }
  std::string selected(res[beast::http::field::sec_websocket_protocol]);
  if (!opts.CallerChecksSubprotocol && !selected.empty() &&
      std::find(offered.begin(), offered.end(), selected) == offered.end()) {
    (void)impl->close(ClosePolicyViolation, "subprotocol not offered");
    return Errorf("{}: the server selected subprotocol '{}', which was not offered", what, selected);
  }
  impl->subprotocol = std::move(selected);
  impl->target = t.target;
  return std::make_unique<Conn>(std::move(impl));
}

Result<std::unique_ptr<Conn>> acceptStream(const Context& ctx, std::unique_ptr<net::io_context> ioc,
                                           std::unique_ptr<Transport> transport, const UpgradeRequest& req,
                                           const AcceptOptions& opts) {
  constexpr std::string_view what = "websocket: accept";
  auto impl = std::make_shared<StreamImpl>(std::move(ioc), nullptr, std::move(transport));
  std::string selected = SelectSubprotocol(req, opts.Subprotocols);
  http::Headers extra = opts.Header;
  impl->ws.set_option(websocket::stream_base::decorator([selected, extra](websocket::response_type& res) {
    res.erase(beast::http::field::server);
    for (const auto& [k, v] : extra) res.insert(k, v);
    if (!selected.empty()) res.set(beast::http::field::sec_websocket_protocol, selected);
  }));
  impl->ws.read_message_max(opts.ReadLimit == 0 ? DefaultReadLimit : opts.ReadLimit);
  OpState op;
  impl->run(ctx, op, [&] { impl->ws.async_accept(req, [&](error_code ec) { impl->complete(op, ec); }); });
  if (op.ec) {
    impl->markBroken();
    if (ctx.Done()) return Wrap(ctx.Err(), what);
    return fromEC(op.ec, what);
  }
  impl->subprotocol = std::move(selected);
  impl->target = std::string(req.target());
  return std::make_unique<Conn>(std::move(impl));
}

}  // namespace base::ws::detail
