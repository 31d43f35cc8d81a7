#include "base/ws.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/x509v3.h>

#include "base/ws_beast.h"

namespace base::ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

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

// An error from Asio or Beast, keeping errno where there is one.
Error fromEC(const error_code& ec, std::string_view what) {
  if (ec.category() == boost::system::system_category() && ec.value() != 0) return Wrap(Errno(ec.value()), what);
  return Errorf("{}: {}", what, ec.message());
}

// One pending operation; lives on the waiting caller's stack, which always
// waits for the completion (a cancelled context forces one by closing the socket).
struct OpState {
  std::atomic<bool> done{false};
  error_code ec;
};

}  // namespace

// The parts every kind of stream shares: the I/O context and the way callers'
// threads take turns running it. Only the thread that "drives" runs handlers,
// so all stream operations are serialised without a separate I/O thread.
struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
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
    return fromEC(ec, what);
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

namespace {

template <class WS>
struct StreamImpl final : Conn::Impl {
  // make(io_context&, ssl::context*) returns the stream.
  template <class Make>
  StreamImpl(std::unique_ptr<net::io_context> c, std::unique_ptr<net::ssl::context> s, Make&& make)
      : Impl(std::move(c)), sslctx(std::move(s)), ws(make(*ioc, sslctx.get())) {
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
    beast::get_lowest_layer(ws).close(ec);
  }

  std::unique_ptr<net::ssl::context> sslctx;  // client TLS only; outlives ws
  std::optional<tcp::resolver> resolver;
  beast::flat_buffer rbuf;  // used by the one read in flight
  WS ws;

  void abort() override {
    markBroken();
    error_code ec;
    beast::get_lowest_layer(ws).close(ec);
    if (resolver) resolver->cancel();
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
    run(ctx, op, [&] {
      // One buffer for every message keeps its room, so payloads are read in
      // large chunks; the message is copied out once.
      rbuf.clear();
      ws.async_read(rbuf, [this, &op, &text, &m](error_code ec, size_t) {
        text = ws.got_text();
        if (!ec) m.Data.assign(static_cast<const char*>(rbuf.data().data()), rbuf.size());
        if (rbuf.capacity() > KeepReadBuffer) rbuf = beast::flat_buffer();
        // A close frame may have arrived even when the teardown after it failed.
        if (ec) notePeerClose();
        complete(op, ec);
      });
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
    return opError(ctx, op.ec, what);
  }

  Error write(const Context& ctx, MessageType type, std::string_view data) override {
    constexpr std::string_view what = "websocket: write";
    std::lock_guard wl(writeMu);
    if (ctx.Done()) return Wrap(ctx.Err(), what);
    if (isBroken()) return closedError(what);
    OpState op;
    run(ctx, op, [&] {
      ws.text(type == MessageType::Text);
      ws.async_write(net::buffer(data.data(), data.size()),
                     [this, &op](error_code ec, size_t) { complete(op, ec); });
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
    run(ctx, op, [&] { ws.async_ping(data, [this, &op](error_code ec) { complete(op, ec); }); });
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
    run(cctx, op, [&] {
      ws.async_close(cr, [this, &op](error_code ec) {
        notePeerClose();
        complete(op, ec);
      });
    });
    const bool timedOut = cctx.Done();
    cancel();
    // Whatever the peer did, the socket is done with.
    OpState gone;
    run(Context::Background(), gone, [&] {
      abort();
      complete(gone, {});
    });
    if (!op.ec) return Error();
    {
      std::lock_guard lk(mu);
      if (peerClose) return Error();  // the peer closed first; our close was its answer
    }
    if (timedOut) return Wrap(NewTimeout("the peer did not answer the close"), what);
    return fromEC(op.ec, what);
  }

  void setReadLimit(size_t limit) override {
    OpState op;
    run(Context::Background(), op, [&] {
      ws.read_message_max(limit);
      complete(op, {});
    });
  }
};

// A textual address without its query, for error texts (queries may carry tokens).
std::string describeAddress(std::string_view url) {
  std::string s(url);
  if (auto q = s.find_first_of("?#"); q != std::string::npos) s.resize(q);
  return s;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

void joinInto(std::string& out, const std::vector<std::string>& items) {
  for (const auto& p : items) {
    if (!out.empty()) out += ", ";
    out += p;
  }
}

struct DialTarget {
  std::string scheme;  // ws, wss or unix
  std::string host;    // to connect to (ws, wss)
  std::string port;
  std::string hostHeader;
  std::string target;
  std::string socketPath;  // unix
};

Result<DialTarget> parseAddress(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return Errorf("websocket: invalid address {}: {}", describeAddress(url), r.error().message());
  DialTarget t;
  t.scheme = std::string(r->scheme());
  std::transform(t.scheme.begin(), t.scheme.end(), t.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string query = r->has_query() ? "?" + std::string(r->encoded_query()) : "";
  if (t.scheme == "unix") {
    t.socketPath = std::string(r->path());
    if (t.socketPath.empty()) return Errorf("websocket: address {} names no socket", describeAddress(url));
    t.hostHeader = "local";
    t.target = "/" + query;
    return t;
  }
  if (t.scheme != "ws" && t.scheme != "wss") return Wrap(ErrBadAddress, describeAddress(url));
  if (!r->has_authority() || r->encoded_host().empty())
    return Errorf("websocket: address {} has no host", describeAddress(url));
  if (r->host_type() == boost::urls::host_type::ipv6) {
    t.host = r->host_ipv6_address().to_string();
  } else {
    t.host = std::string(r->host());
  }
  t.port = r->has_port() ? std::string(r->port()) : (t.scheme == "wss" ? "443" : "80");
  t.hostHeader = std::string(r->encoded_host_and_port());
  std::string path = std::string(r->encoded_path());
  t.target = (path.empty() ? "/" : path) + query;
  return t;
}

template <class Impl>
Result<std::unique_ptr<Conn>> finishDial(const Context& ctx, std::shared_ptr<Impl> impl, const DialTarget& t,
                                         const DialOptions& opts, const std::string& what) {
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
    int status = res.result_int();
    if (status != 0 && status != 101) {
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

// Opens sock for protocol with a descriptor that is close-on-exec from the start.
template <class Socket, class Protocol>
Error assignNewSocket(Socket& sock, const Protocol& protocol, const std::string& what) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return Wrap(LastErrno(), what);
  error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return fromEC(ec, what);
  }
  return Error();
}

template <class Impl>
Error connectTCP(const Context& ctx, Impl& impl, const DialTarget& t, const std::string& what) {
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
  auto& sock = beast::get_lowest_layer(impl.ws);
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

using PlainWS = websocket::stream<tcp::socket>;
using TlsWS = websocket::stream<net::ssl::stream<tcp::socket>>;
using UnixWS = websocket::stream<net::local::stream_protocol::socket>;

}  // namespace

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view url, DialOptions opts) {
  std::string what = "websocket: dial " + describeAddress(url);
  auto t = TRY(parseAddress(url));
  if (opts.ReadLimit == 0) opts.ReadLimit = DefaultReadLimit;
  if (ctx.Done()) return Wrap(ctx.Err(), what);

  if (t.scheme == "unix") {
    auto impl = std::make_shared<StreamImpl<UnixWS>>(std::make_unique<net::io_context>(), nullptr,
                                                     [](net::io_context& ioc, net::ssl::context*) { return UnixWS(ioc); });
    OpState op;
    auto& sock = beast::get_lowest_layer(impl->ws);
    net::local::stream_protocol::endpoint ep;
    try {
      ep = net::local::stream_protocol::endpoint(t.socketPath);
    } catch (const std::exception&) {
      return Errorf("{}: socket path too long", what);
    }
    TRY(assignNewSocket(sock, net::local::stream_protocol(), what));
    impl->run(ctx, op, [&] { sock.async_connect(ep, [&](error_code ec) { impl->complete(op, ec); }); });
    if (op.ec) {
      impl->markBroken();
      if (ctx.Done()) return Wrap(ctx.Err(), what);
      return fromEC(op.ec, what);
    }
    return finishDial(ctx, std::move(impl), t, opts, what);
  }

  if (t.scheme == "ws") {
    auto impl = std::make_shared<StreamImpl<PlainWS>>(std::make_unique<net::io_context>(), nullptr,
                                                      [](net::io_context& ioc, net::ssl::context*) { return PlainWS(ioc); });
    TRY(connectTCP(ctx, *impl, t, what));
    return finishDial(ctx, std::move(impl), t, opts, what);
  }

  // wss: the system trust store plus the extra CAs, and the host name (or IP
  // address) checked against the certificate.
  auto sslctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  error_code ec;
  sslctx->set_default_verify_paths(ec);
  if (!opts.ExtraCAPEM.empty()) {
    sslctx->add_certificate_authority(net::buffer(opts.ExtraCAPEM), ec);
    if (ec) return Errorf("{}: the extra CA certificates: {}", what, ec.message());
  }
  sslctx->set_verify_mode(net::ssl::verify_peer);
  auto impl = std::make_shared<StreamImpl<TlsWS>>(
      std::make_unique<net::io_context>(), std::move(sslctx),
      [](net::io_context& ioc, net::ssl::context* sc) { return TlsWS(ioc, *sc); });
  TRY(connectTCP(ctx, *impl, t, what));
  SSL* ssl = impl->ws.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIPLiteral(t.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  }
  OpState op;
  impl->run(ctx, op, [&] {
    impl->ws.next_layer().async_handshake(net::ssl::stream_base::client,
                                          [&](error_code e) { impl->complete(op, e); });
  });
  if (op.ec) {
    impl->markBroken();
    if (ctx.Done()) return Wrap(ctx.Err(), what);
    return fromEC(op.ec, what + ": TLS handshake");
  }
  return finishDial(ctx, std::move(impl), t, opts, what);
}

namespace detail {

std::string SelectSubprotocol(const UpgradeRequest& req, const std::vector<std::string>& ours) {
  std::vector<std::string> offered;
  for (const auto& f : req) {
    if (f.name() != beast::http::field::sec_websocket_protocol) continue;
    std::string_view v(f.value().data(), f.value().size());
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) offered.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (const auto& p : ours) {
    if (std::find(offered.begin(), offered.end(), p) != offered.end()) return p;
  }
  return "";
}

template <class NextLayer>
Result<std::unique_ptr<Conn>> Accept(const Context& ctx, std::unique_ptr<net::io_context> ioc,
                                     std::unique_ptr<NextLayer> next, const UpgradeRequest& req,
                                     const AcceptOptions& opts) {
  constexpr std::string_view what = "websocket: accept";
  using WS = websocket::stream<NextLayer>;
  auto impl = std::make_shared<StreamImpl<WS>>(std::move(ioc), nullptr, [&](net::io_context&, net::ssl::context*) {
    return WS(std::move(*next));
  });
  next.reset();  // the emptied shell, while its I/O context still lives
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

template Result<std::unique_ptr<Conn>> Accept<TcpSocket>(const Context&, std::unique_ptr<net::io_context>,
                                                         std::unique_ptr<TcpSocket>, const UpgradeRequest&, const AcceptOptions&);
template Result<std::unique_ptr<Conn>> Accept<TlsStream>(const Context&, std::unique_ptr<net::io_context>,
                                                         std::unique_ptr<TlsStream>, const UpgradeRequest&, const AcceptOptions&);
template Result<std::unique_ptr<Conn>> Accept<UnixSocket>(const Context&, std::unique_ptr<net::io_context>,
                                                          std::unique_ptr<UnixSocket>, const UpgradeRequest&, const AcceptOptions&);

}  // namespace detail

Result<Message> Conn::Read(const Context& ctx) { return impl_->read(ctx); }
Error Conn::Write(const Context& ctx, MessageType type, std::string_view data) { return impl_->write(ctx, type, data); }
Error Conn::Ping(const Context& ctx, std::string_view payload) { return impl_->ping(ctx, payload); }
Error Conn::Close(int code, std::string_view reason) { return impl_->close(code, reason); }
const std::string& Conn::Subprotocol() const { return impl_->subprotocol; }
const std::string& Conn::Target() const { return impl_->target; }
void Conn::SetReadLimit(size_t limit) { impl_->setReadLimit(limit); }
std::optional<CloseStatus> Conn::PeerClose() const {
  std::lock_guard lk(impl_->mu);
  return impl_->peerClose;
}

}  // namespace base::ws
