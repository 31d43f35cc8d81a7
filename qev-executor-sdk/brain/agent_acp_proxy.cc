#include "qev-executor-sdk/brain/agent_acp_proxy.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/options.h"

namespace qevexecutor {

namespace json = base::json;
namespace hs = base::httpserver;

namespace {

// A relay hands on whatever has arrived, up to this much per write: a
// larger chunk never waits for more, it only saves writes on a fast stream.
constexpr size_t relayChunk = 256 << 10;
constexpr size_t maxConns = 64;
// A request's top-level members: a chat request has a few dozen, and each
// one split out costs many times its text.
constexpr size_t maxBodyMembers = 1024;
// Request bodies held at once over all connections; a body of unknown
// length counts as the largest allowed.
constexpr size_t maxBodiesInFlight = 64 << 20;
constexpr base::Duration readHeaderTimeout = std::chrono::seconds(10);
constexpr base::Duration readBodyTimeout = std::chrono::seconds(30);

void refuse(hs::ResponseWriter& w, int status, std::string_view message) {
  (void)hs::Reply(w, status, std::string(message) + "\n");
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// A header value that could end the header or begin another one.
bool unsafeHeaderValue(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool httpURL(std::string_view u) { return u.starts_with("http://") || u.starts_with("https://"); }

// The body with its top-level members in key order and "model" replaced;
// every other value keeps its bytes, so numbers keep their digits.
base::Result<std::string> pinModel(const std::vector<json::RawMember>& members, const std::string& model) {
  std::map<std::string, std::string> sorted;
  for (const auto& m : members) sorted[m.Key] = m.Value.bytes();  // the last of equal keys wins, as decoders do
  std::string enc;
  json::AppendString(enc, model);
  sorted["model"] = enc;
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

}  // namespace

bool acpHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    if (base::IsAlnumASCII(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::vector<std::string> acpExtraTools(const json::RawValue& tools, const std::set<std::string>& allowed) {
  static const std::vector<std::string> unreadable = {"<unreadable tools>"};
  auto v = tools.Parse();
  if (!v) return unreadable;
  if (v->is_null()) return {};
  if (!v->is_array()) return unreadable;
  std::vector<std::string> extra;
  for (const auto& entry : *v) {
    std::string name;
    if (!entry.is_null()) {
      if (!entry.is_object()) return unreadable;
      std::string own, fn;
      if (const json::Value* n = json::Member(entry, "name"); n && !n->is_null()) {
        if (!n->is_string()) return unreadable;
        own = n->get<std::string>();
      }
      if (const json::Value* f = json::Member(entry, "function"); f && !f->is_null()) {
        if (!f->is_object()) return unreadable;
        if (const json::Value* n = json::Member(*f, "name"); n && !n->is_null()) {
          if (!n->is_string()) return unreadable;
          fn = n->get<std::string>();
        }
      }
      name = fn.empty() ? own : fn;
    }
    if (!allowed.contains(name)) extra.push_back(name);
  }
  return extra;
}

struct AcpModelProxy::Impl {
  AcpModelProxyOptions opts;
  std::shared_ptr<base::http::Transport> client;
  mutable std::atomic<size_t> bodyBytes{0};  // request bodies held, as reserved

  void log(std::string_view level, const std::string& message, const base::Error& err = {}) const {
    if (opts.Log) opts.Log(level, message, err);
  }

  void serve(hs::Request& req, hs::ResponseWriter& w) const;

 private:
  // The steps of serve; a step that refuses answers the request itself and
  // returns nothing.
  // One route, and a placeholder key of a running turn, before any of the
  // body is read.
  std::optional<AcpProxyLookup> admit(hs::Request& req, hs::ResponseWriter& w) const;
  // The whole body: a JSON object asking for no tool beyond the turn's, with
  // the turn's model.
  std::optional<std::string> allowedBody(hs::Request& req, hs::ResponseWriter& w, const AcpProxyLookup& found) const;
  // Where to and with which credential; only the named headers leave this
  // computer.
  std::optional<base::http::Request> upstreamRequest(const hs::Request& req, hs::ResponseWriter& w,
                                                     const AcpProxyLookup& found, std::string body) const;
  // The call ends with the agent's request; the answer is relayed as it
  // comes.
  void relay(const hs::Request& req, hs::ResponseWriter& w, base::http::Request up) const;
};

std::optional<AcpProxyLookup> AcpModelProxy::Impl::admit(hs::Request& req, hs::ResponseWriter& w) const {
  if (req.Method != "POST" || req.Path != "/v1/chat/completions") {
    refuse(w, 404, "not found");
    return std::nullopt;
  }
  std::string key = req.Header.Get("Authorization");
  if (key.starts_with("Bearer ")) key.erase(0, 7);
  AcpProxyLookup found = opts.Lookup ? opts.Lookup(key) : AcpProxyLookup{};
  key.assign(key.size(), '\0');
  if (!found.known || !found.running || !found.route) {
    std::string reason = found.known ? "no running turn in session " + found.sessionID : "unknown key";
    log(LogWarn, "acp model proxy refused a request: " + reason);
    refuse(w, 403, "forbidden: " + reason);
    return std::nullopt;
  }
  return found;
}

std::optional<std::string> AcpModelProxy::Impl::allowedBody(hs::Request& req, hs::ResponseWriter& w,
                                                            const AcpProxyLookup& found) const {
  auto body = req.ReadBody(acpProxyMaxBody);
  if (!body) {
    refuse(w, 413, "request too large or unreadable");
    return std::nullopt;
  }
  if (json::Validate(*body)) {
    refuse(w, 400, "invalid JSON");
    return std::nullopt;
  }
  auto members = json::SplitObject(*body, maxBodyMembers);
  if (!members) {
    if (base::Is(members.error(), json::ErrTooManyMembers)) {
      refuse(w, 413, "request too large or unreadable");
    } else {
      refuse(w, 400, "invalid JSON");
    }
    return std::nullopt;
  }
  // Every member named "tools" in any letter case is checked: decoders
  // differ in which one they read.
  std::vector<std::string> extra;
  for (const auto& m : *members) {
    if (!base::EqualFoldASCII(m.Key, "tools")) continue;
    for (auto& name : acpExtraTools(m.Value, found.tools)) extra.push_back(std::move(name));
  }
  if (!extra.empty()) {
    log(LogWarn, fmt::format("acp model proxy refused tools [{}] in session {}", joined(extra, " "), found.sessionID));
    refuse(w, 403, "forbidden: tool catalog not allowed: " + joined(extra, ","));
    return std::nullopt;
  }
  const AcpRoute& route = *found.route;
  if (route.model.empty()) return std::move(*body);
  auto pinned = pinModel(*members, route.model);
  if (!pinned) {
    refuse(w, 400, "invalid JSON");
    return std::nullopt;
  }
  return std::move(*pinned);
}

std::optional<base::http::Request> AcpModelProxy::Impl::upstreamRequest(const hs::Request& req,
                                                                        hs::ResponseWriter& w,
                                                                        const AcpProxyLookup& found,
                                                                        std::string body) const {
  const AcpRoute& route = *found.route;
  std::string base;
  base::http::Headers credential;
  if (route.platform) {
    auto [b, token] = route.platform->credential();
    base = b;
    if (!token.empty()) credential.Set("Authorization", "Bearer " + token);
    token.assign(token.size(), '\0');
  } else {
    base = route.baseURL;
    if (route.header) route.header(req.Ctx, credential);
  }

  base::http::Request up;
  up.Method = "POST";
  up.URL = base + "/chat/completions";
  up.Header.Set("Content-Type", "application/json");
  if (auto accept = req.Header.Find("Accept")) up.Header.Set("Accept", *accept);
  bool bad = base.empty() || !httpURL(base);
  if (!route.sessionHeader.empty()) {
    // A line break in the session id would add headers of its own.
    if (unsafeHeaderValue(found.sessionID)) bad = true;
    up.Header.Set(route.sessionHeader, found.sessionID);
  }
  for (const auto& [k, v] : credential) {
    if (!acpHeaderName(k) || unsafeHeaderValue(v)) bad = true;
    up.Header.Add(k, v);
  }
  if (bad || !client) {
    refuse(w, 502, "bad upstream");
    return std::nullopt;
  }
  up.SetBody(std::move(body));
  return up;
}

void AcpModelProxy::Impl::relay(const hs::Request& req, hs::ResponseWriter& w, base::http::Request up) const {
  // Its own end, so a client that stops taking the answer stops the upstream read.
  auto [upCtx, stopUp] = base::WithCancel(req.Ctx);
  auto resp = client->Do(upCtx, std::move(up));
  if (!resp) {
    log(LogWarn, "acp model proxy: upstream unreachable", resp.error());
    return refuse(w, 502, "upstream unreachable");
  }
  if (auto ct = resp->Header.Find("Content-Type")) w.Header().Set("Content-Type", *ct);
  if (auto ra = resp->Header.Find("Retry-After")) w.Header().Set("Retry-After", *ra);
  if (w.WriteHeader(resp->Status)) return;
  auto end = base::http::Relay(
      *resp->Body, relayChunk, [&w](std::string_view piece) { return w.Write(piece); }, stopUp);
  if (end.ReadErr) {
    // A cut, short or malformed upstream answer must not end cleanly at
    // the agent, which would take it as complete.
    if (!req.Ctx.Done()) log(LogWarn, "acp model proxy: upstream answer broke off", end.ReadErr);
    w.Abort();
  }
  resp->Body.reset();
}

void AcpModelProxy::Impl::serve(hs::Request& req, hs::ResponseWriter& w) const {
  auto found = admit(req, w);
  if (!found) return;
  // The body's share of what all bodies may hold at once, until the answer
  // ends.
  size_t share = acpProxyMaxBody;
  if (auto cl = req.Header.Find("Content-Length")) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (ec == std::errc() && p == cl->data() + cl->size() && n < share) share = n;
  }
  size_t held = bodyBytes.load();
  do {
    if (held + share > maxBodiesInFlight) return refuse(w, 413, "request too large or unreadable");
  } while (!bodyBytes.compare_exchange_weak(held, held + share));
  base::Cleanup release([this, share] { bodyBytes -= share; });
  auto body = allowedBody(req, w, *found);
  if (!body) return;
  auto up = upstreamRequest(req, w, *found, std::move(*body));
  if (!up) return;
  relay(req, w, std::move(*up));
}

AcpModelProxy::~AcpModelProxy() { close(); }

void AcpModelProxy::close() {
  if (server_) server_->Close();
}

base::Result<std::unique_ptr<AcpModelProxy>> startACPModelProxy(AcpModelProxyOptions opts) {
  auto impl = std::make_shared<AcpModelProxy::Impl>();
  impl->client = opts.Transport;
  if (!impl->client) {
    // No timeout of its own: an upstream call ends with the agent's request.
    auto t = base::http::NewCurlTransport({.ReceiveBufferBytes = 256 << 10, .Proxy = opts.Proxy});
    if (!t) return std::unexpected(t.error());
    impl->client = *t;
  }
  impl->opts = std::move(opts);
  std::unique_ptr<AcpModelProxy> p(new AcpModelProxy());
  p->impl_ = impl;
  auto server = hs::NewServer({
      .Addr = "127.0.0.1:0",
      .Routes = {{"", "/", [impl](hs::Request& req, hs::ResponseWriter& w) { impl->serve(req, w); }}},
      .ReadHeaderTimeout = readHeaderTimeout,
      .MaxBodyBytes = acpProxyMaxBody,
      .MaxConns = maxConns,
      .ReadBodyTimeout = readBodyTimeout,
      .EndOnPeerClose = true,
  });
  if (!server) return std::unexpected(server.error());
  p->server_ = std::move(*server);
  p->url_ = "http://" + p->server_->Addr();
  return p;
}

}  // namespace qevexecutor
