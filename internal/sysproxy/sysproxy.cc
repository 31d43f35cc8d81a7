#include "internal/sysproxy/sysproxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "base/mutex.h"
#include "base/process.h"
#include "base/text.h"
#include "internal/config/config.h"
#include "internal/obs/log.h"

namespace ostrel::sysproxy {
namespace {

constexpr std::string_view loopback[] = {"localhost", "127.0.0.1", "::1"};
constexpr std::string_view kSep = " : ";

base::Mutex mu;
std::optional<Decision> applied GUARDED_BY(mu);

std::string firstSet(const EnvReader& env, std::string_view a, std::string_view b) {
  std::string v = env(a);
  if (!v.empty()) return v;
  return env(b);
}

std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::string_view platformOf(const Options& opts) {
  return opts.Platform.empty() ? config::HostPlatform() : std::string_view(opts.Platform);
}

SettingsReader systemReader(const Options& opts) {
  return [opts](const base::Context& ctx) { return readSystem(ctx, opts); };
}

// The parts of a proxy address that shown and EnvironmentProxy need.
struct ProxyURL {
  std::string Scheme;  // lower case
  std::string Host;    // as written, brackets of an IPv6 literal kept
  std::string Port;
};

bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

std::optional<ProxyURL> parseProxyURL(std::string_view raw) {
  auto sep = raw.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = raw.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); i++)
    if (!schemeChar(scheme[i], i == 0)) return std::nullopt;
  std::string_view rest = raw.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  ProxyURL u{base::ToLowerASCII(scheme), "", ""};
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}')
      return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  u.Host = std::string(host);
  u.Port = std::string(port);
  return u;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or nothing.
std::optional<std::array<unsigned char, 16>> parseIP(std::string_view text) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isIPv4(const std::array<unsigned char, 16>& ip) {
  static constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(mapped.begin(), mapped.end(), ip.begin());
}

bool inNetwork(const std::array<unsigned char, 16>& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net) return false;
  char* end = nullptr;
  std::string bitsText(cidr.substr(slash + 1));
  long bits = std::strtol(bitsText.c_str(), &end, 10);
  if (bitsText.empty() || *end != '\0' || bits < 0) return false;
  if (isIPv4(*net)) {
    if (bits > 32) return false;
    bits += 96;
  } else if (bits > 128) {
    return false;
  }
  for (long i = 0; i < bits; i++) {
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((ip[i / 8] & mask) != ((*net)[i / 8] & mask)) return false;
  }
  return true;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = parseIP(host);
  if (!ip) return false;
  if (isIPv4(*ip)) return (*ip)[12] == 127;
  static constexpr std::array<unsigned char, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *ip == one;
}

// Whether one bypass entry (lower case, trimmed) covers host (lower case,
// without brackets).
bool bypassMatches(std::string_view entry, std::string_view host) {
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) {
    auto ip = parseIP(host);
    return ip && inNetwork(*ip, entry);
  }
  if (auto e = parseIP(entry)) {
    auto ip = parseIP(host);
    return ip && *ip == *e;
  }
  if (entry.starts_with("*.")) entry.remove_prefix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                           host[host.size() - entry.size() - 1] == '.');
}

}  // namespace

std::string hostPort(std::string_view host, std::string_view port) {
  if (port.empty() || port.size() > 5) return "";
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return "";
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return "";
  if (host.empty()) return "";
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == '"' ||
        c == '\'')
      return "";
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string noProxy(const std::vector<std::string>& exceptions) {
  std::vector<std::string> list(std::begin(loopback), std::end(loopback));
  std::set<std::string> present(list.begin(), list.end());
  for (const std::string& raw : exceptions) {
    std::string e(base::TrimSpaceASCII(raw));
    if (e.empty() || e.find_first_of(", <>") != std::string::npos) continue;
    if (std::any_of(e.begin(), e.end(), [](unsigned char c) { return c < 32 || c == 127; })) continue;
    if (e.starts_with("*.")) e = "." + e.substr(2);
    if (e.find('*') != std::string::npos) continue;
    if (auto slash = e.find('/'); slash != std::string::npos) {
      std::string net = e.substr(0, slash);
      if (net.find(':') == std::string::npos) {
        while (std::count(net.begin(), net.end(), '.') < 3) net += ".0";
        e = net + e.substr(slash);
      }
    }
    if (!present.insert(e).second) continue;
    list.push_back(std::move(e));
  }
  std::string out;
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out += ",";
    out += list[i];
  }
  return out;
}

std::string shown(std::string_view raw) {
  std::string v(base::TrimSpaceASCII(raw));
  if (v.empty()) return "";
  if (v.find("://") == std::string::npos) v = "http://" + v;
  auto u = parseProxyURL(v);
  if (!u || u->Host.empty()) return "(set)";
  std::string hostWithPort = u->Host + (u->Port.empty() ? "" : ":" + u->Port);
  if (u->Scheme.starts_with("socks")) return u->Scheme + "://" + hostWithPort;
  return hostWithPort;
}

base::Result<Settings> Parse(std::string_view output) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    auto nl = output.find('\n', start);
    lines.push_back(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!base::TrimSpaceASCII(lines[0]).starts_with("<dictionary>")) return std::unexpected(ErrNotDictionary);
  std::vector<std::string> open;
  std::map<std::string, std::string, std::less<>> top;
  Settings s;
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = base::TrimSpaceASCII(lines[i]);
    if (line == "}") {
      if (!open.empty()) open.pop_back();
      continue;
    }
    auto sep = line.find(kSep);
    if (sep == std::string_view::npos) continue;
    std::string name(base::TrimSpaceASCII(line.substr(0, sep)));
    std::string_view value = base::TrimSpaceASCII(line.substr(sep + kSep.size()));
    if (value.ends_with('{')) {
      open.push_back(std::move(name));
      continue;
    }
    if (open.empty()) {
      top[name] = std::string(value);
    } else if (open.size() == 1 && open[0] == "ExceptionsList") {
      s.Exceptions.emplace_back(value);
    }
  }
  auto get = [&](const std::string& key) -> std::string {
    auto it = top.find(key);
    return it == top.end() ? "" : it->second;
  };
  auto proxy = [&](const std::string& p) -> std::string {
    if (get(p + "Enable") != "1") return "";
    return hostPort(get(p + "Proxy"), get(p + "Port"));
  };
  s.HTTP = proxy("HTTP");
  s.HTTPS = proxy("HTTPS");
  s.SOCKS = proxy("SOCKS");
  s.PAC = get("ProxyAutoConfigEnable") == "1" || get("ProxyAutoDiscoveryEnable") == "1";
  return s;
}

Decision Decide(const base::Context& ctx, std::string_view platform, const EnvReader& env,
                const SettingsReader& readSettings) {
  Decision d;
  bool any = false;
  for (std::string_view name : proxyVars)
    if (!env(name).empty()) any = true;
  if (any) {
    d.Source = SourceEnvironment;
    d.HTTPS = shown(firstSet(env, "HTTPS_PROXY", "https_proxy"));
    d.HTTP = shown(firstSet(env, "HTTP_PROXY", "http_proxy"));
    return d;
  }
  d.Source = SourceDirect;
  if (platform != config::PlatformDarwin) {
    d.Reason = ReasonNone;
    return d;
  }
  auto out = readSettings(ctx);
  base::Result<Settings> parsed = out ? Parse(*out) : base::Result<Settings>(std::unexpected(out.error()));
  if (!parsed) {
    d.Reason = ReasonUnreadable;
    return d;
  }
  const Settings& s = *parsed;
  if (s.HTTP.empty() && s.HTTPS.empty() && s.SOCKS.empty()) {
    d.Reason = s.PAC ? ReasonPAC : ReasonNone;
    return d;
  }
  d.Source = SourceSystem;
  d.PACIgnored = s.PAC;
  auto pick = [&](const std::string& fixed, const char* var, std::string& shownOut) {
    if (!fixed.empty()) {
      d.Vars[var] = "http://" + fixed;
      shownOut = fixed;
    } else if (!s.SOCKS.empty()) {
      d.Vars[var] = "socks5://" + s.SOCKS;
      shownOut = d.Vars[var];
    }
  };
  pick(s.HTTPS, "HTTPS_PROXY", d.HTTPS);
  pick(s.HTTP, "HTTP_PROXY", d.HTTP);
  if (!s.SOCKS.empty()) d.Vars["ALL_PROXY"] = "socks5://" + s.SOCKS;
  if (env("NO_PROXY").empty() && env("no_proxy").empty()) d.Vars["NO_PROXY"] = noProxy(s.Exceptions);
  return d;
}

std::string Routes(const Decision& d) {
  std::string out = d.HTTPS.empty() ? "HTTPS directly" : "HTTPS through " + d.HTTPS;
  out += ", ";
  out += d.HTTP.empty() ? "HTTP directly" : "HTTP through " + d.HTTP;
  return out;
}

base::Result<std::string> readSystem(const base::Context& ctx, const Options& opts) {
  auto [rctx, cancel] = base::WithTimeout(ctx, opts.ReadTimeout);
  base::SpawnOptions so;
  so.Path = opts.SettingsProgram;
  so.Args = {opts.SettingsProgram, "--proxy"};
  so.Env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  auto res = base::RunCapture(rctx, std::move(so), {.MaxStdout = 1 << 20, .MaxStderr = 64 << 10});
  cancel();
  if (!res) return std::unexpected(base::Wrap(res.error(), "sysproxy: read system settings"));
  if (!res->Status.Success())
    return std::unexpected(base::New("sysproxy: settings program failed: " + res->Status.String()));
  return std::move(res->Stdout.Data);
}

void logDecision(const obs::Logger& log, const Decision& d) {
  if (d.Source == SourceDirect) {
    if (d.Reason == ReasonPAC) {
      log.Warn(
          "the system uses automatic proxy configuration (PAC), which this service does not support; connecting "
          "directly",
          {{"event", "proxy"}, {"source", d.Source}, {"reason", d.Reason}});
    } else if (d.Reason == ReasonUnreadable) {
      log.Warn("the system proxy settings could not be read; connecting directly",
               {{"event", "proxy"}, {"source", d.Source}, {"reason", d.Reason}});
    } else {
      log.Info("no proxy is set; connecting directly", {{"event", "proxy"}, {"source", d.Source}, {"reason", d.Reason}});
    }
    return;
  }
  log.Info("proxy in use", {{"event", "proxy"},
                            {"source", d.Source},
                            {"https", d.HTTPS},
                            {"http", d.HTTP},
                            {"pac_ignored", d.PACIgnored}});
}

Decision Apply(const base::Context& ctx, const Options& opts) {
  Decision d = Decide(ctx, platformOf(opts), processEnv, systemReader(opts));
  for (const auto& [name, value] : d.Vars) (void)::setenv(name.c_str(), value.c_str(), 1);
  {
    std::lock_guard lock(mu);
    applied = d;
  }
  if (opts.Log) logDecision(*opts.Log, d);
  return d;
}

Decision Current(const base::Context& ctx, const Options& opts) {
  {
    std::lock_guard lock(mu);
    if (applied) return *applied;
  }
  return Decide(ctx, platformOf(opts), processEnv, systemReader(opts));
}

Decision Background(const base::Context& ctx, const Options& opts) {
  return Decide(ctx, platformOf(opts), [](std::string_view) { return std::string(); }, systemReader(opts));
}

std::function<base::Result<std::string>(const base::http::Request&)> EnvironmentProxy(EnvReader env) {
  struct State {
    std::once_flag once;
    EnvReader env;
    std::string https, http;
    std::vector<std::string> bypass;
  };
  auto st = std::make_shared<State>();
  st->env = env ? std::move(env) : EnvReader(processEnv);
  return [st](const base::http::Request& req) -> base::Result<std::string> {
    std::call_once(st->once, [&] {
      auto withScheme = [](std::string v) {
        v = std::string(base::TrimSpaceASCII(v));
        if (!v.empty() && v.find("://") == std::string::npos) v = "http://" + v;
        return v;
      };
      st->https = withScheme(firstSet(st->env, "HTTPS_PROXY", "https_proxy"));
      st->http = withScheme(firstSet(st->env, "HTTP_PROXY", "http_proxy"));
      std::string np = firstSet(st->env, "NO_PROXY", "no_proxy");
      for (size_t start = 0; start <= np.size();) {
        auto comma = np.find(',', start);
        std::string entry = base::ToLowerASCII(base::TrimSpaceASCII(std::string_view(np).substr(start, comma == std::string::npos ? np.npos : comma - start)));
        if (!entry.empty()) st->bypass.push_back(std::move(entry));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    });
    auto u = parseProxyURL(req.URL);
    if (!u) return std::string();
    const std::string& proxy = u->Scheme == "https" ? st->https : u->Scheme == "http" ? st->http : std::string();
    if (proxy.empty()) return std::string();
    std::string host = base::ToLowerASCII(u->Host);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (isLoopbackHost(host)) return std::string();
    for (const std::string& e : st->bypass) {
      std::string entry = e;
      // A port on a bypass entry limits it to that port.
      if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon &&
                                         entry.find('/') == std::string::npos) {
        if (entry.substr(colon + 1) != u->Port) continue;
        entry.resize(colon);
      }
      if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
      if (bypassMatches(entry, host)) return std::string();
    }
    return proxy;
  };
}

}  // namespace ostrel::sysproxy
