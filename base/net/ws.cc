// The transport-neutral half of WebSocket connections: addresses, the choice
// of transport and the calls that go through Conn::Impl. The stream is in
// ws_stream.cc, the transports in ws_unix.cc, ws_plain.cc and ws_tls.cc.
#include "base/net/ws.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include "base/text.h"
#include "base/net/urlcheck.h"
#include "base/net/ws_beast.h"
#include "base/net/ws_conn.h"

namespace base::ws {

namespace detail {

// Every failure of the socket, the TLS layer or the WebSocket exchange below
// it is a network failure (http::ErrNetwork); a system error keeps its errno.
Error fromEC(const error_code& ec, std::string_view what) {
  if (ec.category() == boost::system::system_category() && ec.value() != 0) {
    Error sys = Errno(ec.value());
    return Wrap(ErrorBuilder{.message = sys.message(),
                             .cause = http::ErrNetwork,
                             .errnum = ec.value(),
                             .timeout = sys.timeoutLink()}
                    .Build(),
                what);
  }
  return ErrorBuilder{.message = fmt::format("{}: {}", what, ec.message()), .cause = http::ErrNetwork}.Build();
}

int threadWakeFd() {
  struct Holder {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Holder() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Holder holder;
  return holder.fd;
}

void drainWakeFd(int fd) {
  eventfd_t n;
  (void)::eventfd_read(fd, &n);
}

void signalWakeFd(int fd) {
  if (fd >= 0) (void)::eventfd_write(fd, 1);
}

short readyNow(int fd, short events) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  // A failed or hung-up socket counts as ready for everything asked.
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return events;
  return static_cast<short>(p.revents & events);
}

Woken sleepOn(int fd, short events, int wakeFd, int timeoutMs) {
  pollfd p[2];
  nfds_t n = 0;
  int wakeAt = -1, sockAt = -1;
  if (wakeFd >= 0) {
    wakeAt = static_cast<int>(n);
    p[n++] = pollfd{.fd = wakeFd, .events = POLLIN, .revents = 0};
  }
  if (fd >= 0 && events != 0) {
    sockAt = static_cast<int>(n);
    p[n++] = pollfd{.fd = fd, .events = events, .revents = 0};
  }
  Woken w;
  // An interruption only means looking again.
  if (::poll(p, n, timeoutMs) <= 0) return w;
  if (wakeAt >= 0) w.signalled = p[wakeAt].revents != 0;
  if (sockAt >= 0) {
    const short r = p[sockAt].revents;
    w.socket = (r & (POLLERR | POLLHUP | POLLNVAL)) ? events : static_cast<short>(r & events);
  }
  return w;
}

std::string SelectSubprotocol(const UpgradeRequest& req, const std::vector<std::string>& ours) {
  std::vector<std::string> offered;
  for (const auto& f : req) {
    if (f.name() != boost::beast::http::field::sec_websocket_protocol) continue;
    std::string_view v(f.value().data(), f.value().size());
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      item = TrimBytes(item, " \t");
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

}  // namespace detail

namespace {

using detail::DialTarget;

// A textual address without its query, for error texts (queries may carry tokens).
std::string describeAddress(std::string_view url) {
  std::string s(url);
  if (auto q = s.find_first_of("?#"); q != std::string::npos) s.resize(q);
  return s;
}

Result<DialTarget> parseAddress(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return Errorf("websocket: invalid address {}: {}", describeAddress(url), r.error().message());
  DialTarget t;
  t.scheme = std::string(r->scheme());
  t.scheme = ToLowerASCII(t.scheme);
  std::string query = r->has_query() ? "?" + std::string(r->encoded_query()) : "";
  if (t.scheme == "unix") {
    t.socketPath = std::string(r->path());
    if (t.socketPath.empty()) return Errorf("websocket: address {} names no socket", describeAddress(url));
    t.hostHeader = "local";
    t.target = "/" + query;
    return t;
  }
  if (t.scheme != "ws" && t.scheme != "wss") return Wrap(ErrBadAddress, describeAddress(url));
  // The host as the bearer check read it (urlcheck::ReadURL), so the check
  // and the connection never disagree on where the bytes go.
  auto parts = urlcheck::ReadURL(url);
  if (!parts) return Errorf("websocket: address {} has no usable host", describeAddress(url));
  t.host = parts->Host;
  t.port = !parts->Port.empty() ? parts->Port : (t.scheme == "wss" ? "443" : "80");
  t.hostHeader = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (!parts->Port.empty()) t.hostHeader += ":" + parts->Port;
  t.target = parts->Target;
  return t;
}

}  // namespace

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view url, DialOptions opts) {
  std::string what = "websocket: dial " + describeAddress(url);
  auto t = TRY(parseAddress(url));
  if (opts.ReadLimit == 0) opts.ReadLimit = DefaultReadLimit;
  if (ctx.Done()) return Wrap(ctx.Err(), what);
  if (t.scheme == "unix") return detail::DialUnix(ctx, t, opts, what);
  if (t.scheme == "ws") return detail::DialPlain(ctx, t, opts, what);
  return detail::DialTLS(ctx, t, opts, what);
}

Result<Message> Conn::Read(const Context& ctx) { return impl_->read(ctx); }
Error Conn::Write(const Context& ctx, MessageType type, std::string_view data) {
  return impl_->write(ctx, type, std::span<const std::string_view>(&data, 1));
}
Error Conn::WriteAll(const Context& ctx, MessageType type, std::span<const std::string_view> messages) {
  return impl_->write(ctx, type, messages);
}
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
