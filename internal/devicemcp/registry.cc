#include "internal/devicemcp/registry.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/net/urlcheck.h"

namespace ostrel::devicemcp {

namespace {

using base::json::Value;

// Compiled once, at start.
const RE2& identifierRE() {
  static const RE2 re("[A-Za-z0-9_.:-]{1,192}");
  return re;
}
const RE2& envKeyRE() {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_]{0,127}");
  return re;
}
const RE2& headerKeyRE() {
  static const RE2 re("[A-Za-z0-9_-]{1,128}");
  return re;
}
const RE2& toolPatternRE() {
  static const RE2 re("[A-Za-z0-9_.-]{1,128}");
  return re;
}
const RE2& modelToolNameRE() {
  static const RE2 re("[A-Za-z][A-Za-z0-9_-]{0,34}");
  return re;
}
const bool devicemcpPatternsCompiled = (identifierRE(), envKeyRE(), headerKeyRE(), toolPatternRE(),
                                        modelToolNameRE(), true);

bool whole(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

constexpr std::string_view lineBreaksAndNUL("\r\n\0", 3);

constexpr std::array forbiddenHeaders = {"host",           "accept",          "cookie",
                                         "connection",     "content-type",    "content-length",
                                         "mcp-session-id", "transfer-encoding", "proxy-authorization",
                                         "mcp-protocol-version"};

constexpr std::array forbiddenEnvPrefixes = {"OSTREL", "HALVEX", "QEV",      "LD_",     "DYLD_",
                                             "GODEBUG", "GOENV", "MALLOC_", "COMPLUS_", "DOTNET_"};
constexpr std::array forbiddenEnvNames = {
    "ENV",        "TMP",        "HOME",        "PATH",         "TEMP",          "TMPDIR",           "WINDIR",
    "COMSPEC",    "PATHEXT",    "RUBYOPT",     "BASH_ENV",     "PERL5OPT",      "GCONV_PATH",       "PYTHONPATH",
    "SYSTEMROOT", "USERPROFILE", "NODE_OPTIONS", "_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS"};

bool forbiddenEnv(std::string_view name) {
  const std::string upper = base::ToUpperASCII(name);
  for (std::string_view p : forbiddenEnvPrefixes) {
    if (upper.starts_with(p)) return true;
  }
  for (std::string_view n : forbiddenEnvNames) {
    if (upper == n) return true;
  }
  return false;
}

// The host as written in an address that has no user part: between "//"
// and the first "/", without the port and the brackets.
std::string writtenHost(std::string_view url) {
  auto at = url.find("://");
  if (at == std::string_view::npos) return "";
  std::string_view auth = url.substr(at + 3);
  auth = auth.substr(0, auth.find('/'));
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return "";
    return std::string(auth.substr(1, close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

base::Error validateHTTP(const Config& c) {
  if (c.URL.size() > 4096 || hasAny(c.URL, "#?")) return ErrConfig;
  auto parts = base::urlcheck::ReadURL(c.URL);
  if (!parts) return ErrConfig;
  if (!c.URL.starts_with("http://") && !c.URL.starts_with("https://")) return ErrConfig;
  if (parts->HasUserInfo || hasAny(writtenHost(c.URL), "@")) return ErrConfig;
  // Both readings must be loopback: the one libcurl connects to and the one
  // written (so "127.1" or "LOCALHOST" stay out).
  if (!Loopback(writtenHost(c.URL)) || !Loopback(parts->Host)) return ErrConfig;
  if (!c.Command.empty() || (c.Args && !c.Args->empty()) || (c.Env && !c.Env->empty())) return ErrConfig;
  if (c.Headers) {
    for (const auto& [name, value] : *c.Headers) {
      if (!ValidHeaderKey(name) || value.size() > 8192 || hasAny(value, lineBreaksAndNUL)) return ErrConfig;
      const std::string lower = base::ToLowerASCII(name);
      for (std::string_view f : forbiddenHeaders) {
        if (lower == f) return ErrConfig;
      }
    }
  }
  return {};
}

base::Error validateStdio(const Config& c) {
  if (c.Command.empty() || c.Command.size() > 1024 || hasAny(c.Command, lineBreaksAndNUL)) return ErrConfig;
  if (!c.URL.empty() || (c.Headers && !c.Headers->empty())) return ErrConfig;
  if (c.Args) {
    for (const auto& a : *c.Args) {
      if (a.size() > 4096 || a.find('\0') != std::string::npos) return ErrConfig;
    }
  }
  if (c.Env) {
    for (const auto& [name, value] : *c.Env) {
      if (!ValidEnvKey(name) || value.size() > 8192 || value.find('\0') != std::string::npos) return ErrConfig;
      if (forbiddenEnv(name)) return ErrConfig;
    }
  }
  return {};
}

template <class T>
size_t sizeOf(const std::optional<T>& v) {
  return v ? v->size() : 0;
}

base::Error fromStringMap(const Value& v, std::optional<std::map<std::string, std::string>>& out) {
  if (!v.is_object()) return base::json::ErrWrongType;
  std::map<std::string, std::string> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return base::json::ErrWrongType;
    m[it.key()] = it.value().get<std::string>();
  }
  out = std::move(m);
  return {};
}

}  // namespace

bool ValidIdentifier(std::string_view s) { return whole(identifierRE(), s); }
bool ValidEnvKey(std::string_view s) { return whole(envKeyRE(), s); }
bool ValidHeaderKey(std::string_view s) { return whole(headerKeyRE(), s); }
bool ValidToolName(std::string_view s) { return whole(toolPatternRE(), s); }
bool ValidModelToolName(std::string_view s) { return whole(modelToolNameRE(), s); }

bool Loopback(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool Scope::Valid() const { return ValidIdentifier(User) && ValidIdentifier(Device) && ValidIdentifier(Space); }
bool Key::Valid() const { return Scope.Valid() && ValidIdentifier(Service); }

base::Error Config::Validate() const {
  if (sizeOf(Args) > 64 || sizeOf(Env) > 64 || sizeOf(Headers) > 64) return ErrConfig;
  if (Transport == "http") return validateHTTP(*this);
  if (Transport == "stdio") return validateStdio(*this);
  return ErrConfig;
}

Value ToJSON(const Config& c) {
  Value v = {{"transport", c.Transport}};
  if (!c.Command.empty()) v["command"] = c.Command;
  if (c.Args && !c.Args->empty()) v["args"] = *c.Args;
  if (c.Env && !c.Env->empty()) v["env"] = *c.Env;
  if (!c.URL.empty()) v["url"] = c.URL;
  if (c.Headers && !c.Headers->empty()) v["headers"] = *c.Headers;
  return v;
}

base::Error FromJSON(const Value& v, Config& out) {
  if (!v.is_object()) return base::Wrap(base::json::ErrWrongType, "device MCP configuration");
  Config c;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Value& x = it.value();
    if (x.is_null()) continue;
    base::Error err;
    if (k == "transport" || k == "command" || k == "url") {
      if (!x.is_string()) err = base::json::ErrWrongType;
      else (k == "transport" ? c.Transport : k == "command" ? c.Command : c.URL) = x.get<std::string>();
    } else if (k == "args") {
      std::vector<std::string> args;
      if (!x.is_array()) err = base::json::ErrWrongType;
      for (const auto& a : x.is_array() ? x : Value::array()) {
        if (!a.is_string()) err = base::json::ErrWrongType;
        else args.push_back(a.get<std::string>());
      }
      c.Args = std::move(args);
    } else if (k == "env") {
      err = fromStringMap(x, c.Env);
    } else if (k == "headers") {
      err = fromStringMap(x, c.Headers);
    }
    if (err) return base::Wrap(err, k);
  }
  out = std::move(c);
  return {};
}

Value ToJSON(const Key& k) {
  return {{"user_id", k.Scope.User}, {"device_id", k.Scope.Device}, {"space_id", k.Scope.Space}, {"service_id", k.Service}};
}

base::Error FromJSON(const Value& v, Key& out) {
  if (!v.is_object()) return base::Wrap(base::json::ErrWrongType, "device MCP key");
  Key k;
  for (auto [name, field] : {std::pair{"user_id", &k.Scope.User}, std::pair{"device_id", &k.Scope.Device},
                             std::pair{"space_id", &k.Scope.Space}, std::pair{"service_id", &k.Service}}) {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Wrap(base::json::ErrWrongType, name);
    *field = it->get<std::string>();
  }
  out = std::move(k);
  return {};
}

Value ToJSON(const Status& s) { return {{"revision", s.Revision}, {"employee_ids", Value(s.Employees)}}; }

std::string ServerName(const Key& k, std::string_view revision) {
  // Identifiers hold nothing that JSON escapes, so this is the compact array.
  std::string text = "[\"" + k.Scope.User + "\",\"" + k.Scope.Space + "\",\"" + k.Scope.Device + "\",\"" + k.Service +
                     "\",\"" + std::string(revision) + "\"]";
  auto d = base::crypto::Sha256(text);
  return "local-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

Registry::~Registry() {
  std::lock_guard lk(mu_);
  for (auto& [k, e] : entries_) {
    for (auto& [id, g] : e.Grants) g.Cancel();
  }
}

Status Registry::statusOf(const Entry& e) {
  Status s{.Revision = e.Revision};
  for (const auto& [id, g] : e.Grants) s.Employees.push_back(id);  // a std::map: ascending byte order
  return s;
}

base::Result<Status> Registry::Change(const Key& key, const std::string& revision, const std::string& employee,
                                      const Config& config) {
  if (!key.Valid() || !ValidIdentifier(revision) || !ValidIdentifier(employee)) return ErrConfig;
  if (config.Validate()) return ErrConfig;
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.Revision == revision && !(*it->second.Cfg == config)) return ErrConfig;
  if (it == entries_.end() || it->second.Revision != revision) {
    if (it == entries_.end() && entries_.size() >= MaxEntries) return ErrConfig;
    if (it != entries_.end()) {
      for (auto& [id, g] : it->second.Grants) g.Cancel();
    }
    Entry fresh{.Cfg = std::make_shared<const Config>(config), .Revision = revision};
    it = entries_.insert_or_assign(key, std::move(fresh)).first;
  }
  auto& grants = it->second.Grants;
  if (!grants.contains(employee)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    grants.emplace(employee, Grant{.Ctx = ctx, .Cancel = cancel});
  }
  return statusOf(it->second);
}

Status Registry::Revoke(const Key& key, const std::string& employee) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  auto& grants = it->second.Grants;
  for (auto g = grants.begin(); g != grants.end();) {
    if (employee.empty() || g->first == employee) {
      g->second.Cancel();
      g = grants.erase(g);
    } else {
      ++g;
    }
  }
  if (grants.empty()) {
    entries_.erase(it);
    return {};
  }
  return statusOf(it->second);
}

Status Registry::StatusOf(const Key& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  return statusOf(it->second);
}

std::vector<Connection> Registry::Allowed(const Scope& scope, const std::string& employee) const {
  std::vector<Connection> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, e] : entries_) {
      if (!(key.Scope == scope)) continue;
      auto g = e.Grants.find(employee);
      if (g == e.Grants.end()) continue;
      out.push_back({.Server = ServerName(key, e.Revision), .Config = e.Cfg, .Grant = g->second.Ctx});
    }
  }
  std::sort(out.begin(), out.end(), [](const Connection& a, const Connection& b) { return a.Server < b.Server; });
  return out;
}

std::shared_ptr<Registry> New() { return std::make_shared<Registry>(); }

}  // namespace ostrel::devicemcp

fmt::format_context::iterator fmt::formatter<ostrel::devicemcp::Config>::format(const ostrel::devicemcp::Config& c,
                                                                                fmt::format_context& ctx) const {
  std::string s = "{transport=" + c.Transport;
  if (!c.Command.empty()) s += " command=" + c.Command;
  if (c.Args) s += fmt::format(" args={}", fmt::join(*c.Args, " "));
  auto names = [](const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += (out.empty() ? "" : ",") + k;
    return out;
  };
  if (c.Env) s += " env=[" + names(*c.Env) + "]";
  if (!c.URL.empty()) s += " url=" + c.URL;
  if (c.Headers) s += " headers=[" + names(*c.Headers) + "]";
  s += "}";
  return fmt::formatter<std::string_view>::format(s, ctx);
}
