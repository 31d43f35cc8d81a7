#include "internal/intranet/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <set>

#include "base/mutex.h"
#include "base/task_group.h"
#include "base/text.h"

namespace ostrel::intranet {

namespace {

struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // v4 uses the first four bytes
};

// Parses a numeric address; a zone is accepted for IPv6 only and ignored.
std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  bool zoned = false;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    if (pct + 1 == s.size()) return std::nullopt;  // an empty zone
    s.resize(pct);
    zoned = true;
  }
  IP ip;
  if (!zoned && inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b.data(), mapped, 12) == 0) {
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    std::fill(ip.b.begin() + 4, ip.b.end(), 0);
    ip.v4 = true;
  }
  return ip;
}

bool inPrefix(const IP& ip, const IP& net, int bits) {
  if (ip.v4 != net.v4) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.b.data(), net.b.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.b[full] & mask) == (net.b[full] & mask);
}

struct Prefix {
  IP net;
  int bits;
};

Prefix prefix(const char* addr, int bits) { return Prefix{*parseIP(addr), bits}; }

// Fixed texts that always parse; made on first use.
struct Tables {
  std::vector<IP> metadata;
  Prefix cgnat;
  std::vector<Prefix> refusedFirst;  // unspecified and multicast
  std::vector<Prefix> allowed;       // private, loopback, link-local
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    for (const char* m : {"169.254.169.254", "169.254.170.2", "100.100.100.200", "192.0.0.192", "168.63.129.16",
                          "fd00:ec2::254"})
      t.metadata.push_back(*parseIP(m));
    t.cgnat = prefix("100.64.0.0", 10);
    t.refusedFirst = {prefix("0.0.0.0", 32), prefix("::", 128), prefix("224.0.0.0", 4), prefix("ff00::", 8)};
    t.allowed = {prefix("10.0.0.0", 8),     prefix("172.16.0.0", 12), prefix("192.168.0.0", 16),
                 prefix("fc00::", 7),       prefix("127.0.0.0", 8),   prefix("::1", 128),
                 prefix("169.254.0.0", 16), prefix("fe80::", 10)};
    return t;
  }();
  return t;
}

base::Result<std::vector<std::string>> systemLookup(const base::Context&, std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("intranet: lookup {}: {}", h, gai_strerror(rc));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (seen.insert(text).second) out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

struct LookupSlot {
  base::Mutex mu;
  LookupFunc fn GUARDED_BY(mu) = systemLookup;
};

LookupSlot& lookupSlot() {
  static LookupSlot s;
  return s;
}

LookupFunc currentLookup() {
  LookupSlot& s = lookupSlot();
  std::lock_guard lk(s.mu);
  return s.fn;
}

// The system resolver cannot be interrupted: the lookup runs as a task of
// its own and the caller stops waiting when its context ends (the 5 s and
// 27 s limits of the probe and the check bound resolution too). A lookup
// still running then is left behind, and its late answer with it.
base::Result<std::vector<std::string>> lookupWithin(const base::Context& ctx, std::string_view host) {
  struct Answer {
    base::Mutex mu;
    base::Result<std::vector<std::string>> addrs GUARDED_BY(mu) = std::vector<std::string>{};
  };
  auto answer = std::make_shared<Answer>();
  LookupFunc fn = currentLookup();
  base::TaskGroup lookup(ctx);
  if (lookup.Go([answer, fn, h = std::string(host)](const base::Context& c) {
        auto got = fn(c, h);
        std::lock_guard lk(answer->mu);
        answer->addrs = std::move(got);
      }))
    return base::New("intranet: no thread for name resolution");
  if (!lookup.Wait(ctx)) return ctx.Err();
  std::lock_guard lk(answer->mu);
  return std::move(answer->addrs);
}

// Characters a host name may hold (a registered name or an IPv4 literal).
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Never follows a redirect, whatever the request asks.
class noRedirectTransport final : public base::http::Transport {
 public:
  explicit noRedirectTransport(std::shared_ptr<base::http::Transport> inner) : inner_(std::move(inner)) {}
  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request req) override {
    req.FollowRedirects = false;
    return inner_->Do(ctx, std::move(req));
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<base::http::Transport> inner_;
};

}  // namespace

bool AddrAllowed(std::string_view text) {
  auto ip = parseIP(text);
  if (!ip) return false;
  const Tables& t = tables();
  for (const auto& p : t.refusedFirst)
    if (inPrefix(*ip, p.net, p.bits)) return false;
  for (const auto& m : t.metadata)
    if (m.v4 == ip->v4 && m.b == ip->b) return false;
  for (const auto& p : t.allowed)
    if (inPrefix(*ip, p.net, p.bits)) return true;
  return inPrefix(*ip, t.cgnat.net, t.cgnat.bits);
}

LookupFunc SetLookup(LookupFunc fn) {
  LookupSlot& s = lookupSlot();
  std::lock_guard lk(s.mu);
  LookupFunc old = std::move(s.fn);
  s.fn = fn ? std::move(fn) : LookupFunc(systemLookup);
  return old;
}

base::Error CheckHost(const base::Context& ctx, std::string_view host) {
  if (parseIP(host)) return AddrAllowed(host) ? base::Error() : ErrPublic;
  auto addrs = lookupWithin(ctx, host);
  if (!addrs) return addrs.error();
  if (addrs->empty()) return ErrNoAddress;
  for (const auto& a : *addrs)
    if (!AddrAllowed(a)) return ErrPublic;
  return base::Error();
}

std::optional<ParsedURL> parseURL(std::string_view raw) {
  for (unsigned char c : raw)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  auto sep = raw.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = raw.substr(0, sep);
  ParsedURL u;
  if (base::EqualFoldASCII(scheme, "http")) {
    u.Scheme = "http";
  } else if (base::EqualFoldASCII(scheme, "https")) {
    u.Scheme = "https";
  } else {
    return std::nullopt;
  }
  std::string_view rest = raw.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;  // query or fragment
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.Path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user information
  std::string_view portText;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
    // The zone is written "%25" + zone inside the brackets.
    std::string host(inside);
    if (auto pct = host.find('%'); pct != std::string::npos) {
      if (host.compare(pct, 3, "%25") != 0 || pct + 3 == host.size()) return std::nullopt;
      host.erase(pct + 1, 2);
    }
    if (!parseIP(host) || host.find(':') == std::string::npos) return std::nullopt;
    u.Hostname = std::move(host);
  } else {
    auto colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    for (char c : host)
      if (!hostChar(c)) return std::nullopt;
    u.Hostname = std::string(host);
  }
  for (char c : portText)
    if (c < '0' || c > '9') return std::nullopt;
  u.Port = std::string(portText);
  if (u.Hostname.empty()) return std::nullopt;
  return u;
}

std::string checkURL(const base::Context& ctx, std::string_view raw) {
  auto u = parseURL(raw);
  if (!u) return std::string(CodeInvalidURL);
  base::Error err = CheckHost(ctx, u->Hostname);
  if (!err) return "";
  return base::Is(err, ErrPublic) ? std::string(CodeAddressPublic) : std::string(CodeUnreachable);
}

std::string codeOf(const base::Error& err) {
  return base::Is(err, ErrPublic) ? std::string(CodeAddressPublic) : std::string(CodeUnreachable);
}

void setBearer(base::http::Request& req, std::string_view key) {
  key = base::TrimSpaceASCII(key);
  if (key.empty()) return;
  req.Header.Set("Authorization", "Bearer " + std::string(key));
}

base::Result<std::shared_ptr<base::http::Transport>> newClient(ClientOptions opts) {
  base::http::CurlOptions co;
  co.ConnectTimeout = std::chrono::seconds(5);
  co.MaxIdlePerHost = 4;
  co.IdleConnTimeout = std::chrono::seconds(60);
  co.ExpectContinueTimeout = std::chrono::seconds(1);
  co.Resolve = std::move(opts.Resolve);
  co.ReceiveBufferBytes = opts.ReceiveBufferBytes;
  // No Proxy hook: every request goes direct. No Accept-Encoding is sent, so
  // nothing compressed is asked for or unpacked.
  co.VetAddress = [](const base::http::Address& a) -> base::Error {
    return AddrAllowed(a.IP) ? base::Error() : ErrPublic;
  };
  auto t = base::http::NewCurlTransport(std::move(co));
  if (!t) return t.error();
  return std::shared_ptr<base::http::Transport>(std::make_shared<noRedirectTransport>(std::move(*t)));
}

base::Result<std::shared_ptr<base::http::Transport>> Shared() {
  static const base::Result<std::shared_ptr<base::http::Transport>> shared = newClient();
  return shared;
}

}  // namespace ostrel::intranet
