#include "internal/devicemcp/connection.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/net/urlcheck.h"
#include "internal/brand/brand.h"
#include "qev-executor-sdk/core/mcp_client.h"

namespace ostrel::devicemcp {

namespace {

using base::json::Value;

// "x-api-key" -> "X-Api-Key".
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::ToUpperASCII(c) : base::ToLowerASCII(c);
    upper = c == '-';
  }
  return out;
}

// Sets the configured headers on every request (replacing any of the same
// name) and bounds each exchange.
class HeaderTransport final : public base::http::Transport {
 public:
  HeaderTransport(std::shared_ptr<base::http::Transport> base, std::map<std::string, std::string> headers)
      : base_(std::move(base)), headers_(std::move(headers)) {}

  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request req) override {
    for (const auto& [name, value] : headers_) req.Header.Set(canonicalHeader(name), value);
    // The exchange's limit ends by itself; the body is read under it too.
    auto [limited, cancel] = base::WithTimeout(ctx, ExchangeTimeout);
    (void)cancel;
    return base_->Do(limited, std::move(req));
  }
  void CloseIdleConnections() override { base_->CloseIdleConnections(); }

 private:
  std::shared_ptr<base::http::Transport> base_;
  std::map<std::string, std::string> headers_;
};

// A session and what closes it: the session first, then the launch's stop.
struct Opened {
  std::unique_ptr<qevexecutor::MCPSession> Session;
  std::function<void()> Stop;
  Opened() = default;
  Opened(Opened&& o) noexcept : Session(std::move(o.Session)), Stop(std::exchange(o.Stop, nullptr)) {}
  Opened& operator=(Opened&&) = delete;
  ~Opened() { Close(); }
  void Close() {
    if (Session) Session->Close();
    Session.reset();
    if (Stop) {
      auto stop = std::move(Stop);
      Stop = nullptr;
      stop();
    }
  }
};

base::Result<std::shared_ptr<base::http::Transport>> httpTransport(const Config& cfg) {
  auto parts = base::urlcheck::ReadURL(cfg.URL);
  if (!parts || !Loopback(parts->Host)) return ErrConfig;
  base::http::CurlOptions opts;
  opts.DisableKeepAlive = true;
  opts.ConnectTimeout = DialTimeout;
  opts.ResponseHeaderTimeout = HeaderTimeout;
  opts.MaxResponseHeaderBytes = MaxHeaderBytes;
  // Proxy unset: always direct.
  if (parts->Host == "localhost") {
    std::string port = parts->Port.empty() ? (parts->Scheme == "https" ? "443" : "80") : parts->Port;
    // IPv4 first; IPv6 only when that connection fails.
    opts.Resolve.push_back("localhost:" + port + ":127.0.0.1,::1");
  }
  opts.VetAddress = [](const base::http::Address& a) -> base::Error {
    if (a.IP == "127.0.0.1" || a.IP == "::1") return {};
    return ErrConfig;
  };
  auto base = TRY(base::http::NewCurlTransport(std::move(opts)));
  return std::shared_ptr<base::http::Transport>(
      std::make_shared<HeaderTransport>(std::move(base), cfg.Headers.value_or(std::map<std::string, std::string>{})));
}

base::Result<Opened> connect(const Config& cfg, const base::Context& ctx, const LaunchFunc& launch) {
  TRY(cfg.Validate());
  Opened o;
  std::unique_ptr<qevexecutor::MCPWire> wire;
  const qevexecutor::MCPClientLimits limits{.MaxMessageBytes = MaxEventBytes, .CloseGrace = CloseGrace};
  if (cfg.Transport == "stdio") {
    if (!launch) return ErrDenied;
    auto [argv, env] = TRY(detail::argvEnv(cfg));
    auto launched = TRY(launch(ctx, std::move(argv), std::move(env)));
    o.Stop = std::move(launched.Stop);
    auto w = qevexecutor::StartCommandWire(ctx, std::move(launched.Cmd), limits);
    if (!w) return ErrConnect;  // o's destructor stops
    wire = std::move(*w);
  } else {
    auto http = TRY(httpTransport(cfg));
    o.Stop = [http] { http->CloseIdleConnections(); };
    wire = qevexecutor::NewHTTPWire(http, cfg.URL, limits);
  }
  auto s = qevexecutor::MCPSession::Connect(ctx, std::move(wire), {.Name = brand::LocalName(), .Version = "1"});
  if (!s) return ErrConnect;
  o.Session = std::move(*s);
  return o;
}

base::Result<std::vector<Tool>> inventory(const base::Context& ctx, qevexecutor::MCPSession& s) {
  std::vector<Tool> tools;
  std::set<std::string> seen;
  size_t total = 0;
  std::string cursor;
  for (;;) {
    auto page = s.ListTools(ctx, cursor);
    if (!page) return ErrConnect;
    for (const Value& t : page->Tools) {
      if (!t.is_object() || t.empty()) return ErrConnect;
      auto name = t.find("name");
      if (name == t.end() || !name->is_string() || !ValidToolName(name->get<std::string>())) return ErrConnect;
      Tool tool{.Name = name->get<std::string>()};
      if (!seen.insert(tool.Name).second) return ErrConnect;
      if (tools.size() == MaxTools) return ErrConnect;
      if (auto d = t.find("description"); d != t.end() && !d->is_null()) {
        if (!d->is_string()) return ErrConnect;
        tool.Description = d->get<std::string>();
      }
      if (auto schema = t.find("inputSchema"); schema != t.end()) {
        auto text = base::json::Encode(*schema);
        if (!text) return ErrConnect;
        tool.InputSchema = std::move(*text);
      }
      if (tool.InputSchema.empty() || tool.InputSchema.front() != '{') return ErrConnect;
      total += tool.Name.size() + tool.Description.size() + tool.InputSchema.size();
      if (total > MaxInventoryBytes) return ErrConnect;
      tools.push_back(std::move(tool));
    }
    if (page->NextCursor.empty()) return tools;
    cursor = page->NextCursor;
  }
}

bool validArguments(std::string_view args) {
  if (args.empty() || args.size() > MaxArgumentBytes) return false;
  if (base::json::Validate(args)) return false;
  auto first = args.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && args[first] == '{';
}

bool executableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Value ToJSON(const Tool& t) {
  Value v = Value::object();
  if (!t.Server.empty()) v["server"] = t.Server;
  v["name"] = t.Name;
  if (!t.Description.empty()) v["description"] = t.Description;
  auto raw = base::json::RawValue::From(t.InputSchema);
  v["inputSchema"] = base::json::Raw(raw ? *raw : base::json::RawValue());
  return v;
}

namespace detail {

base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> argvEnv(const Config& cfg) {
  std::string program;
  if (cfg.Command.starts_with('/')) {
    program = cfg.Command;
  } else if (cfg.Command.find('/') != std::string::npos) {
    return ErrConfig;
  } else {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (program.empty()) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + cfg.Command;
      if (executableFile(candidate)) {
        // Found in a relative folder of the search path: not absolute.
        if (!candidate.starts_with('/')) return ErrConfig;
        program = candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (program.empty()) return ErrConfig;
  }
  std::vector<std::string> argv{program};
  if (cfg.Args) argv.insert(argv.end(), cfg.Args->begin(), cfg.Args->end());
  std::vector<std::string> env;
  for (const char* name : {"PATH", "LANG", "SystemRoot", "WINDIR"}) {
    const char* v = std::getenv(name);
    if (v && *v) env.push_back(std::string(name) + "=" + v);
  }
  if (cfg.Env) {
    for (const auto& [k, v] : *cfg.Env) env.push_back(k + "=" + v);
  }
  std::sort(env.begin(), env.end());
  return std::pair{std::move(argv), std::move(env)};
}

}  // namespace detail

std::string ModelName(std::string_view serverName) {
  if (ValidModelToolName(serverName) && !serverName.starts_with("mapped_")) return std::string(serverName);
  auto d = base::crypto::Sha256(serverName);
  return "mapped_" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 14));
}

Launched Command(const base::Context&, std::vector<std::string> argv, std::vector<std::string> env, std::string dir) {
  auto cmd = std::make_shared<qevexecutor::Command>();
  cmd->Argv = std::move(argv);
  cmd->Env = std::move(env);
  cmd->Dir = std::move(dir);
  cmd->Cancel = [](qevexecutor::Command& c) { return qevexecutor::signalGroup(c, SIGKILL); };
  cmd->WaitDelay = PipeWait;
  return {.Cmd = cmd, .Stop = [cmd] {
            if (cmd->Process()) (void)qevexecutor::signalGroup(*cmd, SIGKILL);
          }};
}

base::Result<std::vector<Tool>> List(const Config& cfg, const base::Context& ctx, const LaunchFunc& launch) {
  auto [opctx, cancel] = base::WithTimeout(ctx, ListTimeout);
  auto o = connect(cfg, opctx, launch);
  if (!o) {
    cancel();
    return o.error();
  }
  auto tools = inventory(opctx, *o->Session);
  o->Close();
  cancel();
  return tools;
}

base::Result<std::string> Call(const Config& cfg, const base::Context& ctx, const LaunchFunc& launch,
                               std::string_view name, std::string_view arguments, const AuthorizeFunc& authorize) {
  if (!ValidModelToolName(name) || !validArguments(arguments)) return ErrConfig;
  auto [opctx, cancel] = base::WithTimeout(ctx, CallTimeout);
  auto result = [&]() -> base::Result<std::string> {
    auto o = TRY(connect(cfg, opctx, launch));
    auto tools = TRY(inventory(opctx, *o.Session));
    auto tool = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return ModelName(t.Name) == name; });
    if (tool == tools.end()) return ErrDenied;
    if (opctx.Done()) return opctx.Err();
    if (authorize) {
      if (auto err = authorize(opctx)) return base::MaskBoth(ErrDenied, err, std::string(ErrDenied.message()));
    }
    auto r = o.Session->CallTool(opctx, tool->Name, arguments);
    if (!r) return base::MaskBoth(ErrCall, r.error(), std::string(ErrCall.message()));
    return r;
  }();
  cancel();
  return result;
}

}  // namespace ostrel::devicemcp
