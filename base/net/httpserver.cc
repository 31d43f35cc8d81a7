#include "base/net/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include "base/cleanup.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/net/ws_beast.h"

namespace base::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using RequestParser = bhttp::request_parser<bhttp::string_body>;

namespace {

bool containsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    item = TrimBytes(item, " \t");
    if (EqualFoldASCII(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

Error fromEC(const error_code& ec, std::string_view what) {
  if (ec.category() == boost::system::system_category() && ec.value() != 0) return Wrap(Errno(ec.value()), what);
  return Errorf("{}: {}", what, ec.message());
}

// The socket of one connection, as far as other threads may touch it: the
// header timer and Close shut it down; the owner releases it before the
// descriptor is closed or handed to a WebSocket connection.
struct ConnGuard {
  explicit ConnGuard(int fd) : fd(fd) {}

  const int fd;
  base::Mutex mu;
  bool open GUARDED_BY(mu) = true;
  bool idle GUARDED_BY(mu) = true;  // waiting for a request, not inside a handler
  bool evicted GUARDED_BY(mu) = false;  // closed to make room for a newcomer
  uint64_t idleSince GUARDED_BY(mu) = 0;  // order of becoming idle (smaller: longer idle)

  void Shutdown() {
    std::lock_guard lk(mu);
    if (open && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Release() {
    std::lock_guard lk(mu);
    open = false;
  }
  // False when the connection was closed to make room.
  bool SetIdle(bool v, uint64_t stamp) {
    std::lock_guard lk(mu);
    idle = v;
    if (v) idleSince = stamp;
    return !evicted;
  }
};

template <class Stream>
class Writer;

}  // namespace

bool Request::IsWebSocketUpgrade() const {
  return containsToken(Header.Get("Upgrade"), "websocket") && containsToken(Header.Get("Connection"), "upgrade");
}

Result<std::string> Request::ReadBody(size_t max) {
  if (!bodyReader_) return std::string();
  return bodyReader_(max);
}

Error Reply(ResponseWriter& w, int status, std::string_view body, std::string_view contentType) {
  if (!contentType.empty()) w.Header().Set("Content-Type", std::string(contentType));
  w.Header().Set("Content-Length", std::to_string(body.size()));
  TRY(w.WriteHeader(status));
  if (body.empty()) return Error();
  return w.Write(body);
}

struct Server::State {
  Options opts;
  bool tls = false;
  bool isUnix = false;
  std::string unixPath;
  dev_t unixDev = 0;
  ino_t unixIno = 0;
  std::unique_ptr<net::ssl::context> sslctx;
  int listenFd = -1;
  std::string addr;
  uint16_t port = 0;

  Context ctx;
  CancelFunc cancel;

  base::Mutex mu ACQUIRED_BEFORE(ConnGuard::mu);
  // Waits on mu itself (held by a lock_guard), so the analysis sees it held.
  std::condition_variable_any cv;
  bool closed GUARDED_BY(mu) = false;
  bool dropped GUARDED_BY(mu) = false;  // Close gave up waiting: answers are cut off
  int busy GUARDED_BY(mu) = 0;          // handlers running
  uint64_t nextId GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::shared_ptr<ConnGuard>> conns GUARDED_BY(mu);
  size_t evicting GUARDED_BY(mu) = 0;  // conns closed to make room, not yet gone
  std::atomic<uint64_t> idleClock{0};
  TaskGroup acceptTask;
  TaskGroup connTasks;  // one per connection

  void acceptLoop(const std::shared_ptr<State>& self);
  void serveConnection(const std::shared_ptr<State>& self, int fd, const std::shared_ptr<ConnGuard>& guard,
                       const std::string& remote, int family);
  template <class Stream>
  void serve(std::unique_ptr<net::io_context>& ioc, std::unique_ptr<Stream>& owned,
             const std::shared_ptr<ConnGuard>& guard, const std::string& remote);
  void dispatch(Request& req, ResponseWriter& w);

 private:
  // Waits until a connection may be accepted; false once the server closed.
  bool waitForRoom() EXCLUDES(mu);
  // Closes the connection idle longest that has no complete request header;
  // false when there is none.
  bool evictOldestIdle() REQUIRES(mu);
  // Removes a connection that ended.
  void forget(uint64_t id) EXCLUDES(mu);
  // What follows an answer on its connection.
  enum class Next { Again, Close, LingerClose };
  // One request from its parsed header to the end of its answer.
  template <class Stream>
  Next answerRequest(std::unique_ptr<net::io_context>& ioc, std::unique_ptr<Stream>& owned,
                     const std::shared_ptr<ConnGuard>& guard, const std::string& remote, beast::flat_buffer& buffer,
                     RequestParser& parser);
  bool isClosed() EXCLUDES(mu);
  bool isDropped() EXCLUDES(mu);
  // Counts a running handler; false once the server closed.
  bool enterHandler() EXCLUDES(mu);
  void leaveHandler() EXCLUDES(mu);
};

namespace {

template <class Stream>
class Writer final : public ResponseWriter {
 public:
  Writer(std::unique_ptr<Stream>& owned, bool head) : owned_(&owned), stream_(owned.get()), head_(head) {}

  http::Headers& Header() override { return header_; }
  bool HeaderWritten() const override { return headerWritten_; }

  Error WriteHeader(int status) override {
    if (headerWritten_) return ErrHeaderWritten;
    if (status < 100 || status > 999) return Errorf("httpserver: invalid status {}", status);
    headerWritten_ = true;
    noBody_ = head_ || status < 200 || status == 204 || status == 304;
    if (auto cl = header_.Find("Content-Length")) {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec != std::errc() || p != cl->data() + cl->size() || n < 0) {
        failed = true;
        return Errorf("httpserver: invalid Content-Length '{}'", *cl);
      }
      length_ = n;
      header_.Del("Transfer-Encoding");
    } else if (!noBody_) {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    }
    if (closeAfter) header_.Set("Connection", "close");
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                   std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
    for (const auto& [k, v] : header_) {
      if (k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      head.append(k).append(": ").append(v).append("\r\n");
    }
    head.append("\r\n");
    return send({net::buffer(head)});
  }

  Error Write(std::string_view data) override {
    if (aborted || upgraded) return New("httpserver: the answer was ended");
    if (!headerWritten_) TRY(WriteHeader(200));
    if (noBody_ || data.empty()) return Error();
    if (chunked_) {
      char size[24];
      auto r = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
      r.ptr[0] = '\r';
      r.ptr[1] = '\n';
      return send({net::buffer(size, r.ptr + 2 - size), net::buffer(data.data(), data.size()), net::buffer("\r\n", 2)});
    }
    if (length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > length_) {
      failed = true;
      return New("httpserver: write beyond Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    return send({net::buffer(data.data(), data.size())});
  }

  void Abort() override {
    aborted = true;
    if (guard) guard->Shutdown();
  }

  Result<std::unique_ptr<ws::Conn>> Upgrade(const ws::AcceptOptions& opts) override {
    if (headerWritten_ || upgraded) return ErrHeaderWritten;
    if (!request || !upgradeReq || !request->IsWebSocketUpgrade()) return ErrNotUpgrade;
    headerWritten_ = true;
    upgraded = true;
    guard->Release();  // the descriptor now belongs to the WebSocket connection
    stream_ = nullptr;
    return ws::detail::Accept(request->Ctx, std::move(*ioc), std::move(*owned_), *upgradeReq, opts);
  }

  // Ends the answer after the handler returned; false when the connection
  // cannot carry another request.
  bool Finish() {
    if (upgraded || aborted || failed) return false;
    if (!headerWritten_) {
      if (!header_.Has("Content-Length") && !head_) header_.Set("Content-Length", "0");
      if (WriteHeader(200)) return false;
    }
    if (chunked_ && send({net::buffer("0\r\n\r\n", 5)})) return false;
    if (length_ >= 0 && !noBody_ && written_ < length_) return false;
    return !closeAfter;
  }

  bool aborted = false;
  bool upgraded = false;
  bool failed = false;
  bool closeAfter = false;
  ConnGuard* guard = nullptr;
  Request* request = nullptr;
  const ws::detail::UpgradeRequest* upgradeReq = nullptr;
  std::unique_ptr<net::io_context>* ioc = nullptr;

 private:
  Error send(std::initializer_list<net::const_buffer> bufs) {
    if (!stream_) return New("httpserver: the connection was handed over");
    error_code ec;
    net::write(*stream_, bufs, ec);
    if (ec) {
      failed = true;
      return fromEC(ec, "httpserver: write");
    }
    return Error();
  }

  std::unique_ptr<Stream>* owned_;
  Stream* stream_;
  bool head_;
  http::Headers header_;
  bool headerWritten_ = false;
  bool noBody_ = false;
  bool chunked_ = false;
  int64_t length_ = -1;
  int64_t written_ = 0;
};

const Route* findRoute(const std::vector<Route>& routes, std::string_view path, std::string_view method,
                       bool& pathMatched) {
  const Route* best = nullptr;
  size_t bestLen = 0;
  pathMatched = false;
  for (const auto& r : routes) {
    bool match = r.Path == path || (!r.Path.empty() && r.Path.back() == '/' && path.starts_with(r.Path));
    if (!match) continue;
    pathMatched = true;
    if (!r.Method.empty() && r.Method != method) continue;
    if (!best || r.Path.size() > bestLen) {
      best = &r;
      bestLen = r.Path.size();
    }
  }
  return best;
}

}  // namespace

void Server::State::dispatch(Request& req, ResponseWriter& w) {
  bool pathMatched = false;
  const Route* route = findRoute(opts.Routes, req.Path, req.Method, pathMatched);
  if (!route) {
    (void)Reply(w, pathMatched ? 405 : 404, pathMatched ? "method not allowed\n" : "not found\n");
    return;
  }
  try {
    route->Handle(req, w);
  } catch (const std::exception&) {
    // A crashing handler is an internal error, and the server goes on.
    if (!w.HeaderWritten()) {
      (void)Reply(w, 500, "internal error\n");
    } else {
      w.Abort();
    }
  }
}

namespace {
constexpr uint64_t kDiscardBodyLimit = 256 << 10;

// Ends a request's context when the client closes or half-closes the
// connection while its handler runs: a task polls the socket for the
// peer's hang-up (never reading from it) until stopped through an eventfd.
class PeerWatch {
 public:
  PeerWatch() = default;
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;
  ~PeerWatch() { Stop(); }

  Context Start(const Context& parent, int fd) {
    auto [ctx, cancel] = WithCancel(parent);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) return ctx;  // no watch: the request ends with the server only
    int stopFd = stopFd_;
    if (task_.Go([fd, stopFd, cancel](const Context&) {
          pollfd pfds[2] = {{.fd = fd, .events = POLLRDHUP, .revents = 0},
                            {.fd = stopFd, .events = POLLIN, .revents = 0}};
          for (;;) {
            int n = ::poll(pfds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || pfds[1].revents != 0) return;
            if (pfds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
              cancel();
              return;
            }
          }
        })) {
      ::close(stopFd_);
      stopFd_ = -1;
    }
    cancel_ = cancel;
    return ctx;
  }

  void Stop() {
    if (stopFd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    task_.Wait();
    ::close(stopFd_);
    stopFd_ = -1;
    if (cancel_) cancel_();
  }

 private:
  int stopFd_ = -1;
  CancelFunc cancel_;
  TaskGroup task_;
};

// A connection closed with request bytes still unread is reset by the kernel,
// and the reset can reach the peer before it has read the answer. Half-close
// and drain briefly first, so the answer arrives whole.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  size_t total = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (total < (size_t{1} << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
}
// Bounds one phase of a connection (TLS handshake, request header, body):
// when the limit passes first, the socket is shut down, which ends the read
// blocked on it. No limit when it is zero.
class PhaseLimit {
 public:
  PhaseLimit(Duration limit, const std::shared_ptr<ConnGuard>& guard) {
    if (limit <= Duration::zero()) return;
    id_ = RealClock().Schedule(limit, [guard, fired = fired_] {
      fired->store(true);
      guard->Shutdown();
    });
  }
  PhaseLimit(const PhaseLimit&) = delete;
  PhaseLimit& operator=(const PhaseLimit&) = delete;
  ~PhaseLimit() { Stop(); }

  void Stop() {
    if (id_) RealClock().Cancel(id_);
    id_ = 0;
  }
  bool Fired() const { return fired_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t id_ = 0;
};

// The TLS handshake, bounded like a request header.
template <class Stream>
bool tlsHandshake(Stream& stream, const Options& opts, const std::shared_ptr<ConnGuard>& guard) {
  PhaseLimit limit(opts.ReadHeaderTimeout, guard);
  error_code ec;
  stream.handshake(net::ssl::stream_base::server, ec);
  limit.Stop();
  return !ec && !limit.Fired();
}

// False when the connection ends; a header over the limit or a malformed one
// is answered here first.
template <class Stream>
bool readRequestHeader(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, const Options& opts,
                       const std::shared_ptr<ConnGuard>& guard) {
  PhaseLimit limit(opts.ReadHeaderTimeout, guard);
  error_code ec;
  bool tooLong = false;
  try {
    bhttp::read_header(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    // The parser throws on one name or value over its own limit (64 KiB),
    // however far under the header-block limit.
    tooLong = true;
  }
  limit.Stop();
  if (limit.Fired()) return false;
  if (tooLong || ec == bhttp::error::header_limit) {
    static constexpr std::string_view tooLarge =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    net::write(stream, net::buffer(tooLarge.data(), tooLarge.size()), ec);
    return false;
  }
  if (ec) {
    if (ec != bhttp::error::end_of_stream && ec != net::error::eof && buffer.size() > 0) {
      static constexpr std::string_view bad =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      net::write(stream, net::buffer(bad.data(), bad.size()), ec);
    }
    return false;
  }
  return true;
}

Request requestFrom(const RequestParser::value_type& msg, const std::string& remote) {
  Request req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  auto q = req.Target.find('?');
  req.Path = req.Target.substr(0, q);
  if (q != std::string::npos) req.RawQuery = req.Target.substr(q + 1);
  if (auto scheme = req.Path.find("://"); !req.Path.starts_with('/') && scheme != std::string::npos) {
    // Absolute form, as a proxy is asked.
    auto slash = req.Path.find('/', scheme + 3);
    req.Path = slash == std::string::npos ? "/" : req.Path.substr(slash);
  }
  for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
  req.RemoteAddr = remote;
  return req;
}

// The handler's Request::ReadBody: once, up to max (the server's limit when
// 0), answering "Expect: 100-continue" first.
template <class Stream>
Result<std::string> readRequestBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                    const Options& opts, const std::shared_ptr<ConnGuard>& guard, Request& req,
                                    Writer<Stream>& w, bool& bodyTaken, size_t max) {
  if (w.upgraded) return ErrHeaderWritten;
  if (bodyTaken) return New("httpserver: the body was already read");
  bodyTaken = true;
  if (max == 0) max = opts.MaxBodyBytes;
  auto& msg = parser.get();
  if (parser.is_done()) return std::move(msg.body());
  if (auto cl = parser.content_length(); cl && *cl > max) {
    w.closeAfter = true;
    return ErrBodyTooLarge;
  }
  if (containsToken(req.Header.Get("Expect"), "100-continue") && !w.HeaderWritten()) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code wec;
    net::write(stream, net::buffer(cont.data(), cont.size()), wec);
  }
  parser.body_limit(max);
  error_code rec;
  PhaseLimit limit(opts.ReadBodyTimeout, guard);
  bhttp::read(stream, buffer, parser, rec);
  limit.Stop();
  if (rec || limit.Fired()) {
    w.closeAfter = true;
    if (limit.Fired()) return New("httpserver: reading the body timed out");
    if (rec == bhttp::error::body_limit) return ErrBodyTooLarge;
    if (req.Ctx.Done()) return Wrap(req.Ctx.Err(), "httpserver: reading the body");
    return fromEC(rec, "httpserver: reading the body");
  }
  return std::move(msg.body());
}

// A small unread body with a known length is read and dropped after the
// answer, so the connection stays usable (the answer may already have
// promised that); any other unread body ends the connection. True when a
// body is left unread.
template <class Stream>
bool closeOnUnreadBody(RequestParser& parser, const Request& req, Writer<Stream>& w, bool bodyTaken) {
  if (w.upgraded || parser.is_done()) return false;
  auto cl = parser.content_length();
  bool discardable = !bodyTaken && cl && *cl <= kDiscardBodyLimit &&
                     !containsToken(req.Header.Get("Expect"), "100-continue");
  if (!discardable) w.closeAfter = true;
  return true;
}

// False when the connection cannot carry another request.
template <class Stream>
bool discardBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, const Options& opts,
                 const std::shared_ptr<ConnGuard>& guard) {
  parser.body_limit(kDiscardBodyLimit);
  error_code rec;
  PhaseLimit limit(opts.ReadBodyTimeout, guard);
  bhttp::read(stream, buffer, parser, rec);
  limit.Stop();
  return !rec && !limit.Fired();
}
}  // namespace

bool Server::State::isClosed() {
  std::lock_guard lk(mu);
  return closed;
}

bool Server::State::isDropped() {
  std::lock_guard lk(mu);
  return dropped;
}

bool Server::State::enterHandler() {
  std::lock_guard lk(mu);
  if (closed) return false;
  ++busy;
  return true;
}

void Server::State::leaveHandler() {
  {
    std::lock_guard lk(mu);
    --busy;
  }
  cv.notify_all();
}

template <class Stream>
Server::State::Next Server::State::answerRequest(std::unique_ptr<net::io_context>& ioc,
                                                 std::unique_ptr<Stream>& owned,
                                                 const std::shared_ptr<ConnGuard>& guard, const std::string& remote,
                                                 beast::flat_buffer& buffer, RequestParser& parser) {
  Stream& stream = *owned;  // gone once a handler upgrades the connection
  auto& msg = parser.get();
  Request req = requestFrom(msg, remote);
  req.Ctx = ctx;
  std::optional<PeerWatch> watch;
  if (opts.EndOnPeerClose) req.Ctx = watch.emplace().Start(ctx, beast::get_lowest_layer(stream).native_handle());

  Writer<Stream> w(owned, req.Method == "HEAD");
  w.guard = guard.get();
  w.request = &req;
  w.upgradeReq = &msg;
  w.ioc = &ioc;
  w.closeAfter = !msg.keep_alive();
  bool bodyTaken = false;
  req.bodyReader_ = [&](size_t max) {
    return readRequestBody(stream, buffer, parser, opts, guard, req, w, bodyTaken, max);
  };

  dispatch(req, w);
  if (watch) watch->Stop();
  bool unread = closeOnUnreadBody(parser, req, w, bodyTaken);
  bool dropping = isDropped();
  bool again = !dropping && w.Finish();
  if (again && unread) again = discardBody(stream, buffer, parser, opts, guard);
  if (again) return Next::Again;
  if (!dropping && w.closeAfter && !w.upgraded && !w.aborted && !w.failed) return Next::LingerClose;
  return Next::Close;
}

template <class Stream>
void Server::State::serve(std::unique_ptr<net::io_context>& ioc, std::unique_ptr<Stream>& owned,
                          const std::shared_ptr<ConnGuard>& guard, const std::string& remote) {
  Stream& stream = *owned;
  // Released before the descriptor closes (the parameters die after locals).
  Cleanup releaseOnExit([&g = *guard] { g.Release(); });
  auto& lowest = beast::get_lowest_layer(stream);
  if constexpr (!std::is_same_v<Stream, std::remove_reference_t<decltype(lowest)>>) {
    if (!tlsHandshake(stream, opts, guard)) return;
  }

  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.MaxHeaderBytes, UINT32_MAX)));
    parser.body_limit(boost::none);  // the handler decides through ReadBody
    if (!guard->SetIdle(true, ++idleClock)) return;
    if (isClosed()) return;
    if (!readRequestHeader(stream, buffer, parser, opts, guard)) return;
    if (!guard->SetIdle(false, 0)) return;
    if (!enterHandler()) return;
    Next next;
    {
      // Left even when the answer throws, so that Close never waits on it.
      Cleanup leave([this] { leaveHandler(); });
      next = answerRequest(ioc, owned, guard, remote, buffer, parser);
    }
    if (next == Next::Again) continue;
    if (next == Next::LingerClose) lingerClose(lowest.native_handle());
    return;
  }
}

namespace {
std::atomic<int> failIOContexts{0};

std::unique_ptr<net::io_context> newIOContext() {
  for (int n = failIOContexts.load(); n > 0;) {
    if (failIOContexts.compare_exchange_weak(n, n - 1))
      throw std::system_error(EMFILE, std::generic_category(), "epoll_create1");
  }
  return std::make_unique<net::io_context>();
}

// The peer of a TCP connection as "ip:port" ("[ip]:port" for IPv6), with
// the connection's Nagle delay turned off; "" for a Unix socket.
std::string tcpPeer(int fd, const sockaddr_storage& sa) {
  std::string remote;
  if (sa.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa);
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
    remote = fmt::format("{}:{}", ip, ntohs(sin->sin_port));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  } else if (sa.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    char ip[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip);
    remote = fmt::format("[{}]:{}", ip, ntohs(sin6->sin6_port));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return remote;
}
}  // namespace

void detail::FailIOContextsForTesting(int n) { failIOContexts.store(n); }

bool Server::State::evictOldestIdle() {
  // Closing more while many are still going would let threads pile up.
  if (evicting >= opts.MaxConns) return false;
  ConnGuard* oldest = nullptr;
  uint64_t since = 0;
  for (auto& [id, g] : conns) {
    std::lock_guard gl(g->mu);
    if (!g->idle || !g->open || g->evicted) continue;
    if (!oldest || g->idleSince < since) {
      oldest = g.get();
      since = g->idleSince;
    }
  }
  if (!oldest) return false;
  std::lock_guard gl(oldest->mu);
  oldest->evicted = true;
  if (oldest->fd >= 0) ::shutdown(oldest->fd, SHUT_RDWR);
  ++evicting;
  return true;
}

void Server::State::forget(uint64_t id) {
  {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it != conns.end()) {
      std::lock_guard gl(it->second->mu);
      if (it->second->evicted) --evicting;
      conns.erase(it);
    }
  }
  cv.notify_all();
}

bool Server::State::waitForRoom() {
  if (opts.MaxConns == 0) return !isClosed();
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (closed) return false;
      if (conns.size() - evicting < opts.MaxConns) return true;
    }
    // At the limit: a client waiting to be accepted takes the place of a
    // connection that has not sent a whole request header (an idle or a
    // slow one cannot keep a working client out); with none, it waits in
    // the listen queue until a connection ends.
    pollfd pfd{.fd = listenFd, .events = POLLIN, .revents = 0};
    int n = ::poll(&pfd, 1, 50);
    std::lock_guard lk(mu);
    if (closed) return false;
    if (conns.size() - evicting < opts.MaxConns) return true;
    if (n <= 0) continue;
    if (evictOldestIdle()) return true;
    cv.wait_for(mu, std::chrono::milliseconds(50));
  }
}

// One accepted connection on a socket object of its kind, until it ends.
// The descriptor is closed on every way out: by its socket object once it
// has one, else here after the guard lets go of it.
void Server::State::serveConnection(const std::shared_ptr<State>& self, int fd,
                                    const std::shared_ptr<ConnGuard>& guard, const std::string& remote,
                                    int family) {
  error_code ec;
  bool assigned = false;
  // Whatever one connection throws ends that connection alone, never the
  // process: its socket closes as the stack unwinds. Making the I/O
  // context throws when descriptors run out.
  try {
    // The I/O context outlives every socket object made on it; a
    // WebSocket upgrade takes both away together.
    auto ioc = newIOContext();
    if (isUnix) {
      auto sock = std::make_unique<ws::detail::UnixSocket>(*ioc);
      sock->assign(net::local::stream_protocol(), fd, ec);
      assigned = !ec;
      if (assigned) self->serve(ioc, sock, guard, remote);
    } else {
      auto sock = std::make_unique<tcp::socket>(*ioc);
      sock->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      assigned = !ec;
      if (assigned && tls) {
        auto tlsStream = std::make_unique<ws::detail::TlsStream>(std::move(*sock), *sslctx);
        sock.reset();
        self->serve(ioc, tlsStream, guard, remote);
      } else if (assigned) {
        self->serve(ioc, sock, guard, remote);
      }
    }
  } catch (const std::exception&) {
  }
  guard->Release();
  if (!assigned) ::close(fd);  // otherwise its socket object closed it
}

void Server::State::acceptLoop(const std::shared_ptr<State>& self) {
  for (;;) {
    if (!waitForRoom()) return;
    sockaddr_storage sa{};
    socklen_t salen = sizeof sa;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &salen, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      std::lock_guard lk(mu);
      if (closed) return;
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or the like: try again shortly rather than spin
      // (Close wakes the wait).
      cv.wait_for(mu, std::chrono::milliseconds(50));
      continue;
    }
    std::string remote = tcpPeer(fd, sa);
    auto guard = std::make_shared<ConnGuard>(fd);
    uint64_t id;
    {
      std::lock_guard lk(mu);
      if (closed) {
        ::close(fd);
        return;
      }
      id = nextId++;
      conns.emplace(id, guard);
    }
    auto connThread = [self, fd, guard, id, remote, family = sa.ss_family](const Context&) {
      self->serveConnection(self, fd, guard, remote, family);
      self->forget(id);
    };
    if (connTasks.Go(std::move(connThread))) {
      // No thread to be had: drop this connection, keep serving.
      guard->Release();
      ::close(fd);
      forget(id);
    }
  }
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() { Close(); }

std::string Server::Addr() const { return state_->addr; }
uint16_t Server::Port() const { return state_->port; }
std::string Server::URL() const {
  if (state_->isUnix) return "unix://" + state_->unixPath;
  return (state_->tls ? "https://" : "http://") + state_->addr;
}

void Server::Close(Duration grace) {
  auto& st = *state_;
  {
    std::lock_guard lk(st.mu);
    if (st.closed) return;
    st.closed = true;
  }
  st.cv.notify_all();
  ::shutdown(st.listenFd, SHUT_RDWR);
  st.acceptTask.Wait();
  ::close(st.listenFd);
  if (st.isUnix) {
    // Remove the socket file only while it is still ours.
    struct stat sb {};
    if (::lstat(st.unixPath.c_str(), &sb) == 0 && sb.st_dev == st.unixDev && sb.st_ino == st.unixIno)
      ::unlink(st.unixPath.c_str());
  }

  std::map<uint64_t, std::shared_ptr<ConnGuard>> conns;
  {
    std::lock_guard lk(st.mu);
    for (auto& [id, g] : st.conns) {
      std::lock_guard gl(g->mu);
      if (g->idle && g->open && g->fd >= 0) ::shutdown(g->fd, SHUT_RDWR);
    }
    auto until = std::chrono::steady_clock::now() + grace;
    while (grace > Duration::zero() && st.busy != 0 && st.cv.wait_until(st.mu, until) != std::cv_status::timeout) {
    }
    conns = st.conns;
    st.dropped = true;
  }
  // Sockets first, so that no answer completes after its context ended.
  for (auto& [id, g] : conns) g->Shutdown();
  st.cancel();
  // A handler that ignores its context is left behind after a short wait.
  (void)st.connTasks.WaitFor(std::chrono::seconds(1));
}

namespace {

// Fills the defaults and refuses what cannot be served.
Error checkServerOptions(Options& opts) {
  if (opts.MaxHeaderBytes == 0) opts.MaxHeaderBytes = 1 << 20;
  if (opts.MaxBodyBytes == 0) opts.MaxBodyBytes = 32 << 20;
  if (opts.ReadHeaderTimeout < Duration::zero()) return New("httpserver: negative header time-out");
  if (opts.ReadBodyTimeout < Duration::zero()) return New("httpserver: negative body time-out");
  for (const auto& r : opts.Routes) {
    if (!r.Handle) return Errorf("httpserver: route {} has no handler", r.Path);
    if (r.Path.empty() || r.Path.front() != '/') return Errorf("httpserver: route path '{}' must begin with /", r.Path);
  }
  return {};
}

// TLS when a certificate or key is given.
Error loadTLS(Server::State& st, const Options& opts) {
  if (opts.TLSCertPEM.empty() && opts.TLSKeyPEM.empty()) return {};
  st.tls = true;
  st.sslctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  error_code ec;
  st.sslctx->use_certificate_chain(net::buffer(opts.TLSCertPEM), ec);
  if (!ec) st.sslctx->use_private_key(net::buffer(opts.TLSKeyPEM), net::ssl::context::pem, ec);
  if (ec) return Errorf("httpserver: TLS certificate or key: {}", ec.message());
  return {};
}

// The socket file's identity is kept so that Close removes it only while it
// is still ours.
Result<int> bindUnix(Server::State& st, std::string path) {
  if (st.tls) return New("httpserver: TLS is served over TCP only");
  st.isUnix = true;
  st.unixPath = std::move(path);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (st.unixPath.empty() || st.unixPath.size() >= sizeof sun.sun_path)
    return Errorf("httpserver: unix socket path of {} bytes (at most {})", st.unixPath.size(), sizeof sun.sun_path - 1);
  std::memcpy(sun.sun_path, st.unixPath.data(), st.unixPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SyscallError("socket", LastErrno());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    Error e = PathError("listen", st.unixPath, LastErrno());
    ::close(fd);
    return e;
  }
  struct stat sb {};
  if (::lstat(st.unixPath.c_str(), &sb) == 0) {
    st.unixDev = sb.st_dev;
    st.unixIno = sb.st_ino;
  }
  st.addr = st.unixPath;
  return fd;
}

struct TCPAddress {
  std::string host;  // numeric
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// "host:port" with a numeric host ("[v6]" bracketed; empty or "localhost"
// is 127.0.0.1).
Result<TCPAddress> parseTCPAddress(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("httpserver: address '{}' has no port", addr);
  TCPAddress out;
  out.host = addr.substr(0, colon);
  std::string& host = out.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  unsigned port = 0;
  auto portText = std::string_view(addr).substr(colon + 1);
  auto [p, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (pec != std::errc() || p != portText.data() + portText.size() || port > 65535)
    return Errorf("httpserver: invalid port in '{}'", addr);
  if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&out.ss)->sin_addr) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6*>(&out.ss)->sin6_addr) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
  } else {
    return Errorf("httpserver: '{}' is not a numeric address", host);
  }
  return out;
}

// Records the port the system chose for port 0.
Result<int> bindTCP(Server::State& st, const std::string& addr) {
  TCPAddress a = TRY(parseTCPAddress(addr));
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SyscallError("socket", LastErrno());
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) {
    Error e = Wrapf(LastErrno(), "httpserver: listen {}", addr);
    ::close(fd);
    return e;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  st.port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  st.addr =
      bound.ss_family == AF_INET6 ? fmt::format("[{}]:{}", a.host, st.port) : fmt::format("{}:{}", a.host, st.port);
  return fd;
}

}  // namespace

Result<std::unique_ptr<Server>> NewServer(Options opts) {
  auto st = std::make_shared<Server::State>();
  TRY(checkServerOptions(opts));
  TRY(loadTLS(*st, opts));
  int fd = -1;
  if (opts.Addr.starts_with("unix:")) {
    fd = TRY(bindUnix(*st, opts.Addr.substr(5)));
  } else {
    fd = TRY(bindTCP(*st, opts.Addr));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error e = SyscallError("listen", LastErrno());
    ::close(fd);
    if (st->isUnix) ::unlink(st->unixPath.c_str());
    return e;
  }
  st->listenFd = fd;
  st->opts = std::move(opts);
  std::tie(st->ctx, st->cancel) = WithCancel(Context::Background());
  if (Error err = st->acceptTask.Go([st](const Context&) { st->acceptLoop(st); })) {
    ::close(fd);
    if (st->isUnix) ::unlink(st->unixPath.c_str());
    return err;
  }
  return std::make_unique<Server>(st);
}

}  // namespace base::httpserver
