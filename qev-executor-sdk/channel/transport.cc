#include "qev-executor-sdk/channel/transport.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/net/urlcheck.h"
#include "base/net/ws.h"
#include "qev-executor-sdk/channel/daemon.h"

namespace qevexecutor {

namespace json = base::json;

json::Value ToJSON(const ExecutorTokenResponse& r) {
  json::Value v = json::Value::object();
  v["executor_id"] = r.ExecutorID;
  v["token"] = r.Token;
  v["expires_in"] = r.ExpiresIn;
  v["ws_url"] = r.WSURL;
  v["channel_scope"] = r.ChannelScope;
  return v;
}

base::Error DecodeJSON(const json::Value& v, ExecutorTokenResponse& out) {
  json::Fields f(v);
  f.Get("executor_id", out.ExecutorID)
      .Get("token", out.Token)
      .Get("expires_in", out.ExpiresIn)
      .Get("ws_url", out.WSURL)
      .Get("channel_scope", out.ChannelScope);
  return f.Err();
}

std::string CloseError::Error() const { return fmt::format("qevexecutor: connection closed: {} {}", Code, Reason); }

base::Error NewCloseError(int code, std::string reason) {
  auto d = std::make_shared<CloseError>();
  d->Code = code;
  d->Reason = std::move(reason);
  std::string text = d->Error();
  return base::WithDetail(std::move(d), std::move(text));
}

namespace {

// The Conn over one WebSocket connection.
class WSConn final : public Conn {
 public:
  explicit WSConn(std::unique_ptr<base::ws::Conn> c) : c_(std::move(c)) {}

  base::Error Close(int code, std::string_view reason) override { return c_->Close(code, reason); }

  base::Result<std::string> Read(const base::Context& ctx) override {
    auto m = c_->Read(ctx);
    if (!m) {
      if (const auto* ce = base::As<base::ws::CloseError>(m.error())) return NewCloseError(ce->Code, m.error().message());
      return m.error();
    }
    return std::move(m->Data);
  }

  std::string Subprotocol() const override { return c_->Subprotocol(); }

  void SetReadLimit(size_t limit) { c_->SetReadLimit(limit); }

  base::Error Write(const base::Context& ctx, std::string_view data) override {
    return WriteAll(ctx, std::span<const std::string_view>(&data, 1));
  }

  base::Error WriteAll(const base::Context& ctx, std::span<const std::string_view> messages) override {
    if (ctx.Done()) return ctx.Err();
    // A caller that gives up must not leave half a frame on the wire: keep
    // its deadline, drop its cancellation.
    base::Context wctx = base::WithoutCancel(ctx);
    base::CancelFunc cancel;
    if (auto dl = ctx.Deadline()) std::tie(wctx, cancel) = base::WithDeadline(wctx, *dl);
    base::Error err = c_->WriteAll(wctx, base::ws::MessageType::Text, messages);
    if (cancel) cancel();
    return err;
  }

 private:
  std::unique_ptr<base::ws::Conn> c_;
};

}  // namespace

namespace detail {

bool setReadLimit(Conn& c, size_t limit) {
  auto* ws = dynamic_cast<WSConn*>(&c);
  if (!ws) return false;
  ws->SetReadLimit(limit);
  return true;
}

base::Result<std::string> pipePath(std::string_view address) {
  std::string_view rest = address;
  for (std::string_view prefix : {std::string_view(R"(\\.\pipe\)"), std::string_view("//./pipe/"),
                                  std::string_view("/./pipe/")}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  if (rest.empty() || rest.find_first_of("\\/") != std::string_view::npos)
    return base::Errorf("qevexecutor: invalid named pipe {}", base::Quote(address));
  return std::string(R"(\\.\pipe\)") + std::string(rest);
}

base::Result<ChannelAddress> channelURL(std::string_view address, const ChannelTarget& target) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return base::Errorf("qevexecutor: invalid channel URL: {}", parsed.error().message());
  boost::urls::url u(*parsed);
  std::string scheme = base::ToLowerASCII(u.scheme());
  ChannelAddress out;
  if (scheme == "ws" || scheme == "wss") {
    u.set_scheme(scheme);
  } else if (scheme == "unix" || scheme == "npipe") {
    if (scheme == "unix") {
      out.SocketPath = std::string(u.path());
      if (out.SocketPath.empty()) return base::New("qevexecutor: invalid channel URL: unix address names no socket");
    } else {
      out.PipePath = TRY(pipePath(std::string(u.path())));
    }
    boost::urls::url local("ws://local/");
    if (u.has_query()) local.set_encoded_query(u.encoded_query());
    u = std::move(local);
  } else {
    return base::New("qevexecutor: channel URL must use ws, wss, unix or npipe");
  }
  if (target.Channel == "mcp") {
    std::vector<std::pair<std::string, std::string>> params;
    for (auto p : u.params()) {
      std::string key(p.key);
      if (key == "channel" || key == "session_id" || key == "server_key") continue;
      params.emplace_back(std::move(key), p.has_value ? std::string(p.value) : std::string());
    }
    params.emplace_back("channel", "mcp");
    params.emplace_back("session_id", target.SessionID);
    params.emplace_back("server_key", target.ServerKey);
    std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string q;
    for (const auto& [k, v] : params) {
      if (!q.empty()) q += '&';
      q += EscapeQueryValue(k);
      q += '=';
      q += EscapeQueryValue(v);
    }
    u.set_encoded_query(q);
  }
  u.normalize_scheme();
  out.URL = std::string(u.buffer());
  return out;
}

base::Result<std::unique_ptr<Conn>> dialWebSocket(const base::Context& ctx, const DialSettings& settings,
                                                  std::string_view address, std::string_view token,
                                                  std::string_view subprotocol, const ChannelTarget& target) {
  ChannelAddress a = TRY(channelURL(address, target));
  std::string dialURL = a.URL;
  if (!a.PipePath.empty()) {
    return base::Wrap(base::Wrap(ErrNamedPipeUnsupported, "websocket: dial pipe"), "qevexecutor: websocket dial");
  }
  if (!a.SocketPath.empty()) {
    // The unix form of the WebSocket layer asks for "/" plus the query over
    // the socket, with the host "local".
    boost::urls::url u(a.URL);
    dialURL = "unix://" + std::string(boost::urls::url("unix://").set_path(a.SocketPath).encoded_path());
    if (u.has_query()) dialURL += "?" + std::string(u.encoded_query());
  } else if (!token.empty()) {
    if (base::Error err = base::urlcheck::CheckBearerURL(a.URL)) return base::Wrap(err, "qevexecutor: websocket dial");
  }
  base::ws::DialOptions opts;
  if (!token.empty()) opts.Header.Set("Authorization", "Bearer " + std::string(token));
  opts.Subprotocols = {std::string(subprotocol)};
  opts.ReadLimit = MaxChannelMessage;
  opts.ExtraCAPEM = settings.ExtraCAPEM;
  opts.CallerChecksSubprotocol = true;
  auto c = base::ws::Conn::Dial(ctx, dialURL, std::move(opts));
  if (!c) return base::Wrap(c.error(), "qevexecutor: websocket dial");
  if ((*c)->Subprotocol() != subprotocol) {
    std::string selected = (*c)->Subprotocol();
    (void)(*c)->Close(base::ws::ClosePolicyViolation, std::string(subprotocol) + " required");
    return base::Errorf("qevexecutor: harness selected subprotocol {}, need {}", base::Quote(selected), subprotocol);
  }
  (*c)->SetReadLimit(MaxChannelMessage);
  return std::unique_ptr<Conn>(std::make_unique<WSConn>(std::move(*c)));
}

}  // namespace detail

Dialer WebSocketDialer(DialSettings settings) {
  return [settings = std::move(settings)](const base::Context& ctx, const ExecutorTokenResponse& token,
                                          const std::string& subprotocol,
                                          const ChannelTarget& target) -> base::Result<std::unique_ptr<Conn>> {
    return detail::dialWebSocket(ctx, settings, token.WSURL, token.Token, subprotocol, target);
  };
}

}  // namespace qevexecutor
