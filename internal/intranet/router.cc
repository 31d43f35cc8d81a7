#include "internal/intranet/router.h"

#include <map>
#include <optional>
#include <set>
#include <charconv>
#include <cstring>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/httpserver.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/net/urlcheck.h"
#include "internal/intranet/address.h"
#include "internal/intranet/usage.h"
#include "internal/obs/redact.h"

namespace ostrel::intranet {

namespace http = base::http;
namespace hs = base::httpserver;
namespace json = base::json;

namespace {

constexpr std::string_view ChatPath = "/v1/chat/completions";
constexpr size_t MaxRequestBody = 32 << 20;
// A request's top-level members: a chat request has a few dozen, and each
// one split out costs many times its text.
constexpr size_t MaxRequestMembers = 1024;
// Request bodies held at once over all connections; a body of unknown
// length counts as the largest allowed.
constexpr size_t MaxBodiesInFlight = 64 << 20;
// A relay hands on whatever has arrived, up to this much per write: a
// larger chunk never waits for more, it only saves writes on a fast stream.
constexpr size_t RelayChunk = 256 << 10;
// What one receive from the model's server may take (libcurl's default is
// 16 KiB, one wake-up per 16 KiB of a long answer).
constexpr size_t ReceiveBuffer = 256 << 10;
constexpr size_t PeekLimit = 8192;
constexpr base::Duration HeaderReadLimit = std::chrono::seconds(10);
// Connections served at once: each takes a thread and a few descriptors, so
// a flood must not exhaust either (the service dies with them).
constexpr size_t MaxConns = 64;
constexpr base::Duration BodyReadLimit = std::chrono::seconds(30);
constexpr base::Duration CloseWait = std::chrono::seconds(3);
constexpr base::Duration ReportAttemptLimit = std::chrono::seconds(10);
constexpr base::Duration ReportRetryWait = std::chrono::seconds(2);

struct ErrorAnswer {
  int Status;
  std::string_view Code;
  std::string_view Message;
};

constexpr ErrorAnswer ErrUnauthorized{401, "unauthorized", "the model router needs its token"};
constexpr ErrorAnswer ErrTooLarge{413, "request_too_large", "the request is too large or unreadable"};
constexpr ErrorAnswer ErrInvalid{400, "invalid_request", "the request has no model"};
constexpr ErrorAnswer ErrDeviceUnavailable{
    502, "device_model_unavailable",
    "this model is on an intranet service this computer does not have; sync again or pick another model"};
constexpr ErrorAnswer ErrNoCredential{503, "model_credential_unavailable", "this computer has no model credential"};
constexpr ErrorAnswer ErrBadUpstream{502, "bad_upstream", "the model address is not valid"};
const base::Error ErrGatewayAddress = base::New("intranet: the model gateway address is not valid");
constexpr ErrorAnswer ErrUpstreamUnreachable{502, "upstream_unreachable", "the model gateway did not answer"};
constexpr ErrorAnswer ErrRouterClosed{503, "router_closed", "the model router is stopping"};
constexpr ErrorAnswer ErrAddressPublic{502, "intranet_address_public", "the intranet model service has a public address"};
constexpr ErrorAnswer ErrDeviceUnreachable{502, "device_model_unreachable",
                                           "this computer cannot reach the intranet model service"};

void answerError(hs::ResponseWriter& w, const ErrorAnswer& e) {
  std::string body = "{\"error\":{\"code\":";
  json::AppendString(body, e.Code);
  body += ",\"message\":";
  json::AppendString(body, e.Message);
  body += ",\"type\":";
  json::AppendString(body, e.Code);
  body += "}}\n";
  (void)hs::Reply(w, e.Status, body, "application/json");
}

// What of a caller's text (a model name, a session id) may reach the log:
// valid UTF-8, control characters as "?", at most 256 bytes.
std::string loggedText(std::string_view s) {
  constexpr size_t most = 256;
  std::string out = base::RepairUTF8(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (out.size() > most) {
    size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Whether a gateway address can carry a request at all.
bool buildable(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = url.substr(0, sep);
  if (!base::EqualFoldASCII(scheme, "http") && !base::EqualFoldASCII(scheme, "https")) return false;
  auto rest = url.substr(sep + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') return false;
  // The gateway key is a bearer credential: plain http only to loopback.
  return !base::urlcheck::CheckBearerURL(url);
}

// What a request's body will take: its Content-Length, or the most allowed.
size_t expectedBodySize(const hs::Request& req) {
  auto cl = req.Header.Find("Content-Length");
  if (!cl) return MaxRequestBody;
  size_t n = 0;
  auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
  if (ec != std::errc() || p != cl->data() + cl->size() || n > MaxRequestBody) return MaxRequestBody;
  return n;
}

using Members = std::map<std::string, json::RawValue>;

// A JSON object's members, raw; a repeated name keeps its last value.
base::Result<Members> splitObject(std::string_view text) {
  auto list = json::SplitObject(text, MaxRequestMembers);
  if (!list) return list.error();
  Members m;
  for (auto& mem : *list) m[std::move(mem.Key)] = std::move(mem.Value);
  return m;
}

// Members in name order, each value's bytes as received without insignificant white space.
base::Result<std::string> encodeMembers(const Members& m) {
  json::Value obj = json::Value::object();
  for (const auto& [k, v] : m) obj[k] = json::Raw(v);
  return json::Encode(obj);
}

bool isTrue(const Members& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  auto v = it->second.Parse();
  return v && v->is_boolean() && v->get<bool>();
}

bool hasIncludeUsage(const Members& m) {
  auto it = m.find("stream_options");
  if (it == m.end()) return false;
  auto v = it->second.Parse();
  return v && v->is_object() && v->contains("include_usage");
}

base::Result<std::string> withIncludeUsage(Members m) {
  Members opts;
  if (auto it = m.find("stream_options"); it != m.end()) {
    if (auto v = it->second.Parse(); v && v->is_object()) {
      auto split = splitObject(it->second.bytes());
      if (split) opts = std::move(*split);
    }
  }
  opts["include_usage"] = TRY(json::RawValue::From("true"));
  m["stream_options"] = TRY(json::RawValue::From(TRY(encodeMembers(opts))));
  return encodeMembers(m);
}

// The peeked bytes, then the rest of the body.
class PrefixReader final : public http::Reader {
 public:
  PrefixReader(std::string prefix, std::unique_ptr<http::Reader> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (off_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::memcpy(buf.data(), prefix_.data() + off_, n);
      off_ += n;
      return n;
    }
    return rest_->Read(buf);
  }

 private:
  std::string prefix_;
  size_t off_ = 0;
  std::unique_ptr<http::Reader> rest_;
};

// Reads up to max bytes (fewer only at the end or on an error).
std::string readBodyUpTo(http::Reader& r, size_t max) {
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    auto n = r.Read(std::span<char>(buf, std::min(sizeof buf, max - out.size())));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

bool is2xx(int status) { return status >= 200 && status < 300; }

}  // namespace

// ---- printed forms ----

std::string Route::String() const { return "intranet route source_id=" + SourceID; }
obs::Value Route::LogValue() const { return std::vector<obs::Attr>{{"source_id", SourceID}}; }
std::string Gateway::String() const { return "model gateway [redacted]"; }
obs::Value Gateway::LogValue() const { return std::string("[redacted]"); }
std::ostream& operator<<(std::ostream& os, const Route& r) { return os << r.String(); }
std::ostream& operator<<(std::ostream& os, const Gateway& g) { return os << g.String(); }

// ---- the router ----

struct Router::State : std::enable_shared_from_this<Router::State> {
  RouterOptions o;
  obs::Logger log;
  std::string token;
  std::string url;
  std::unique_ptr<hs::Server> server;
  std::shared_ptr<http::Transport> device;
  std::shared_ptr<http::Transport> gateway;
  base::Clock* clock = nullptr;
  base::Context ctx;
  base::CancelFunc cancel;
  base::TaskGroup reports;

  base::Mutex mu;
  base::CondVar idle;
  bool closed GUARDED_BY(mu) = false;
  int inFlight GUARDED_BY(mu) = 0;  // device requests and usage reports
  size_t bodyBytes GUARDED_BY(mu) = 0;  // request bodies held, as reserved
  std::once_flag closeOnce;

  // A share of the bytes all request bodies may hold at once, for one
  // request's life; not held when the rest is taken.
  class BodyBudget {
   public:
    BodyBudget(State& s, size_t n) : s_(s) {
      std::lock_guard lk(s_.mu);
      if (s_.bodyBytes + n > MaxBodiesInFlight) return;
      s_.bodyBytes += n;
      n_ = n;
      held_ = true;
    }
    ~BodyBudget() {
      if (!held_) return;
      std::lock_guard lk(s_.mu);
      s_.bodyBytes -= n_;
    }
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;
    bool Held() const { return held_; }

   private:
    State& s_;
    size_t n_ = 0;
    bool held_ = false;
  };

  base::Mutex noUsageMu;
  std::set<std::string> noUsage GUARDED_BY(noUsageMu);

  bool enter() EXCLUDES(mu) {
    std::lock_guard lk(mu);
    if (closed) return false;
    ++inFlight;
    return true;
  }
  void leave() EXCLUDES(mu) {
    {
      std::lock_guard lk(mu);
      --inFlight;
    }
    idle.Broadcast();
  }

  void warn(std::string_view msg, std::vector<obs::Attr> attrs) {
    for (auto& a : attrs) {
      if ((a.Key == "model" || a.Key == "session_id") && a.Val.kind() == obs::Value::Kind::String)
        a.Val = loggedText(a.Val.str());
    }
    attrs.insert(attrs.begin(), obs::Attr{"event", "model_router"});
    log.Log(obs::Level::Warn, msg, std::move(attrs));
  }

  void serveHTTP(hs::Request& req, hs::ResponseWriter& w);
  bool authorized(const hs::Request& req) const;
  void servePlatform(hs::Request& req, hs::ResponseWriter& w, const std::string& body, const std::string& model,
                     const std::string& session);
  void serveDevice(hs::Request& req, hs::ResponseWriter& w, Members members, const Route& route,
                   const std::string& model, const std::string& session);
  base::Result<http::Response> postDevice(const base::Context& ctx, const Route& route, const hs::Request& in,
                                          std::string body);
  void logRefused(http::Response& resp, const std::string& model, const std::string& session);
  // stopReading ends the upstream call's context: a caller that stops
  // taking the answer stops the read that waits for more.
  base::Error relay(hs::ResponseWriter& w, http::Response& resp, UsageTap* tap, const base::CancelFunc& stopReading);
  void reportAsync(const std::string& model, const std::string& session, Usage u);
  void report(const std::string& model, const std::string& session, Usage u);
  std::pair<int, base::Error> postUsage(const std::string& body, const std::string& session);
  void close();
};

bool Router::State::authorized(const hs::Request& req) const {
  std::string auth = req.Header.Get("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (!std::string_view(auth).starts_with(prefix)) return false;
  return base::crypto::ConstantTimeEqual(std::string_view(auth).substr(prefix.size()), token);
}

void Router::State::serveHTTP(hs::Request& req, hs::ResponseWriter& w) {
  if (req.Method != "POST" || req.Path != ChatPath) {
    (void)hs::Reply(w, 404, "not found\n");
    return;
  }
  if (!authorized(req)) return answerError(w, ErrUnauthorized);
  BodyBudget budget(*this, expectedBodySize(req));
  if (!budget.Held()) return answerError(w, ErrTooLarge);
  auto body = req.ReadBody(MaxRequestBody);
  if (!body) return answerError(w, ErrTooLarge);
  auto members = splitObject(*body);
  if (!members) return answerError(w, base::Is(members.error(), json::ErrTooManyMembers) ? ErrTooLarge : ErrInvalid);
  std::string model;
  if (auto it = members->find("model"); it != members->end()) {
    auto v = it->second.Parse();
    if (!v || !(v->is_string() || v->is_null())) return answerError(w, ErrInvalid);
    if (v->is_string()) model = v->get<std::string>();
  }
  if (model.empty()) return answerError(w, ErrInvalid);
  std::string session = o.SessionHeader.empty() ? "" : req.Header.Get(o.SessionHeader);

  auto [route, kind] = o.Lookup(model, session);
  switch (kind) {
    case Kind::Device:
      return serveDevice(req, w, std::move(*members), route, model, session);
    case Kind::DeviceMissing:
      warn("device model has no source", {{"model", model}});
      return answerError(w, ErrDeviceUnavailable);
    default:
      return servePlatform(req, w, *body, model, session);
  }
}

void Router::State::servePlatform(hs::Request& req, hs::ResponseWriter& w, const std::string& body,
                                  const std::string& model, const std::string& session) {
  auto gw = o.Gateway(req.Ctx);
  if (!gw) return answerError(w, ErrNoCredential);
  http::Request out;
  out.Method = "POST";
  out.URL = trimSlashes(gw->BaseURL) + "/chat/completions";
  if (!buildable(out.URL)) return answerError(w, ErrBadUpstream);
  out.Header.Set("Content-Type", "application/json");
  if (auto accept = req.Header.Find("Accept")) out.Header.Set("Accept", *accept);
  if (!o.SessionHeader.empty() && !session.empty()) out.Header.Set(o.SessionHeader, session);
  out.Header.Set("Authorization", "Bearer " + gw->Key);
  out.SetBody(body);
  auto [upCtx, stopUp] = base::WithCancel(req.Ctx);
  auto resp = gateway->Do(upCtx, std::move(out));
  if (!resp) {
    warn("gateway unreachable", {{"err_kind", obs::ErrKind(resp.error())}});
    return answerError(w, ErrUpstreamUnreachable);
  }
  if (resp->Status == 402 || resp->Status == 403) logRefused(*resp, model, session);
  if (relay(w, *resp, nullptr, stopUp)) w.Abort();
}

void Router::State::logRefused(http::Response& resp, const std::string& model, const std::string& session) {
  std::string head = readBodyUpTo(*resp.Body, PeekLimit);
  std::string code = "other";
  if (auto v = json::Parse(head, PeekLimit); v && v->is_object()) {
    if (const auto* e = json::Member(*v, "error"); e && e->is_object()) {
      if (const auto* c = json::Member(*e, "code"); c && c->is_string()) {
        const auto& s = c->get_ref<const std::string&>();
        if (s == "insufficient_credits" || s == "session_ended") code = s;
      }
    }
  }
  resp.Body = std::make_unique<PrefixReader>(std::move(head), std::move(resp.Body));
  warn("model request refused", {{"status", resp.Status}, {"code", code}, {"model", model}, {"session_id", session}});
}

base::Result<http::Response> Router::State::postDevice(const base::Context& ctx, const Route& route,
                                                      const hs::Request& in, std::string body) {
  http::Request out;
  out.Method = "POST";
  out.URL = route.RequestURL;
  out.Header.Set("Content-Type", "application/json");
  if (auto accept = in.Header.Find("Accept")) out.Header.Set("Accept", *accept);
  setBearer(out, route.Key);
  out.SetBody(std::move(body));
  return device->Do(ctx, std::move(out));
}

void Router::State::serveDevice(hs::Request& req, hs::ResponseWriter& w, Members members, const Route& route,
                                const std::string& model, const std::string& session) {
  if (!enter()) return answerError(w, ErrRouterClosed);
  base::Cleanup leaveOnExit([this] { leave(); });

  std::string upstreamModel;
  json::AppendString(upstreamModel, route.UpstreamModel);
  auto upstreamRaw = json::RawValue::From(upstreamModel);
  if (!upstreamRaw) return answerError(w, ErrDeviceUnreachable);
  members["model"] = std::move(*upstreamRaw);

  bool askUsage = isTrue(members, "stream") && !hasIncludeUsage(members);
  if (askUsage) {
    std::lock_guard lk(noUsageMu);
    askUsage = !noUsage.contains(route.SourceID);
  }
  auto plain = encodeMembers(members);
  base::Result<std::string> first = askUsage ? withIncludeUsage(members) : plain;

  base::Error sendErr = !plain ? plain.error() : (!first ? first.error() : base::Error());
  std::optional<http::Response> resp;
  auto [upCtx, stopUp] = base::WithCancel(req.Ctx);
  if (!sendErr) {
    auto r = postDevice(upCtx, route, req, *first);
    if (r && askUsage && (r->Status == 400 || r->Status == 422)) {
      (void)readBodyUpTo(*r->Body, PeekLimit);
      r->Body.reset();  // closes the first answer
      r = postDevice(upCtx, route, req, *plain);
      if (r && is2xx(r->Status)) {
        std::lock_guard lk(noUsageMu);
        noUsage.insert(route.SourceID);
      }
    }
    if (r) {
      resp = std::move(*r);
    } else {
      sendErr = r.error();
    }
  }
  if (sendErr) {
    const ErrorAnswer& e = base::Is(sendErr, ErrPublic) ? ErrAddressPublic : ErrDeviceUnreachable;
    warn("intranet source unreachable",
         {{"source_id", route.SourceID}, {"code", e.Code}, {"err_kind", obs::ErrKind(sendErr)}});
    return answerError(w, e);
  }

  UsageTap tap(resp->Header.Get("Content-Type"));
  if (relay(w, *resp, &tap, stopUp)) {
    warn("intranet source broke off an answer", {{"source_id", route.SourceID}});
    w.Abort();
    return;
  }
  if (is2xx(resp->Status)) {
    if (auto u = tap.Finish()) reportAsync(model, session, *u);
  }
}

base::Error Router::State::relay(hs::ResponseWriter& w, http::Response& resp, UsageTap* tap,
                                 const base::CancelFunc& stopReading) {
  for (const char* name : {"Content-Type", "Retry-After"}) {
    if (auto v = resp.Header.Find(name)) w.Header().Set(name, *v);
  }
  if (w.WriteHeader(resp.Status)) return base::Error();  // the caller went away
  // With the tap, one thread reads, writes and taps each piece in turn: the
  // overlapping relay's hand-overs between its two threads cost more here
  // than the overlap wins.
  if (tap) {
    std::string buf(RelayChunk, '\0');
    for (;;) {
      auto n = resp.Body->Read(buf);
      if (!n) return n.error();
      if (*n == 0) return base::Error();
      std::string_view piece(buf.data(), *n);
      if (w.Write(piece)) {
        stopReading();
        return base::Error();  // the caller went away
      }
      tap->Write(piece);
    }
  }
  auto end = http::Relay(
      *resp.Body, RelayChunk,
      [&](std::string_view piece) { return w.Write(piece); },
      stopReading);
  return end.ReadErr;  // a write failure means the caller went away
}

void Router::State::reportAsync(const std::string& model, const std::string& session, Usage u) {
  {
    std::lock_guard lk(mu);
    ++inFlight;
  }
  auto self = shared_from_this();
  base::Error err = reports.Go([self, model, session, u](const base::Context&) {
    self->report(model, session, u);
    self->leave();
  });
  if (err) leave();
}

void Router::State::report(const std::string& model, const std::string& session, Usage u) {
  auto id = newReportID();
  if (!id) {
    warn("device usage not reported", {{"model", model}, {"status", 0}, {"err_kind", obs::ErrKind(id.error())}});
    return;
  }
  std::string body = "{\"cache_read_tokens\":" + std::to_string(u.CacheRead) +
                     ",\"input_tokens\":" + std::to_string(u.Input) + ",\"model_id\":";
  json::AppendString(body, model);
  body += ",\"output_tokens\":" + std::to_string(u.Output) + ",\"report_id\":";
  json::AppendString(body, *id);
  body += "}";
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !ctx.Sleep(ReportRetryWait, *clock)) return;
    auto [status, err] = postUsage(body, session);
    if (!err && is2xx(status)) return;
    warn("device usage not reported",
         {{"model", model}, {"status", status}, {"err_kind", err ? obs::ErrKind(err) : obs::KindOther}});
    if (!err && status >= 400 && status < 500) return;
    if (base::Is(err, ErrGatewayAddress)) return;  // the same address next time
  }
}

std::pair<int, base::Error> Router::State::postUsage(const std::string& body, const std::string& session) {
  auto [actx, acancel] = base::WithTimeout(ctx, ReportAttemptLimit, *clock);
  base::Cleanup cancelOnExit([&acancel] { acancel(); });
  auto gw = o.Gateway(actx);
  if (!gw) return {0, gw.error()};
  http::Request out;
  out.Method = "POST";
  out.URL = trimSlashes(gw->BaseURL) + "/device-usage";
  if (!buildable(out.URL)) return {0, ErrGatewayAddress};
  out.Header.Set("Content-Type", "application/json");
  out.Header.Set("Authorization", "Bearer " + gw->Key);
  if (!o.SessionHeader.empty() && !session.empty()) out.Header.Set(o.SessionHeader, session);
  out.SetBody(body);
  auto resp = gateway->Do(actx, std::move(out));
  if (!resp) return {0, resp.error()};
  (void)readBodyUpTo(*resp->Body, PeekLimit);
  return {resp->Status, base::Error()};
}

void Router::State::close() {
  std::call_once(closeOnce, [&] {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    if (server) server->Close();
    {
      std::lock_guard lk(mu);
      // Steady time: the deadline is the condition variable's own.
      auto until = std::chrono::steady_clock::now() + CloseWait;
      while (inFlight != 0 && idle.WaitUntil(mu, until)) {
      }
    }
    cancel();
    // Everything left was cancelled and ends at once; none may outlive the router.
    {
      std::lock_guard lk(mu);
      while (inFlight != 0) idle.Wait(mu);
    }
    reports.Wait();
  });
}

Router::Router(std::shared_ptr<State> s) : s_(std::move(s)) {}
Router::~Router() { Close(); }
std::string Router::URL() const { return s_->url; }
void Router::Header(const base::Context&, http::Headers& h) const { h.Set("Authorization", "Bearer " + s_->token); }
void Router::Close() { s_->close(); }

base::Result<std::unique_ptr<Router>> NewRouter(RouterOptions o) {
  if (!o.Lookup || !o.Gateway) return base::New("intranet: router needs a lookup and a gateway");
  auto raw = base::crypto::RandomBytes(32);
  if (!raw) return raw.error();
  auto s = std::make_shared<Router::State>();
  s->token = base::HexEncode(base::ByteSpan(raw->data(), raw->size()));
  s->device = TRY(newClient({.ReceiveBufferBytes = ReceiveBuffer}));
  if (o.GatewayTransport) {
    s->gateway = o.GatewayTransport;
  } else {
    s->gateway = TRY(http::NewCurlTransport({.ReceiveBufferBytes = ReceiveBuffer}));
  }
  s->log = o.Log ? *o.Log : obs::Discard();
  s->clock = o.Clock ? o.Clock : &base::RealClock();
  std::tie(s->ctx, s->cancel) = base::WithCancel(base::Context::Background());
  s->o = std::move(o);

  std::weak_ptr<Router::State> weak = s;
  hs::Options so;
  so.Addr = "127.0.0.1:0";
  so.ReadHeaderTimeout = HeaderReadLimit;
  so.MaxBodyBytes = MaxRequestBody;
  so.MaxConns = MaxConns;
  so.ReadBodyTimeout = s->o.BodyReadLimit > base::Duration::zero() ? s->o.BodyReadLimit : BodyReadLimit;
  // A forward ends with its caller: the upstream call runs under req.Ctx.
  so.EndOnPeerClose = true;
  so.Routes.push_back(hs::Route{"", "/", [weak](hs::Request& req, hs::ResponseWriter& w) {
                                  auto st = weak.lock();
                                  if (!st) return w.Abort();
                                  st->serveHTTP(req, w);
                                }});
  auto server = hs::NewServer(std::move(so));
  if (!server) {
    s->cancel();
    return server.error();
  }
  s->server = std::move(*server);
  s->url = "http://" + s->server->Addr() + "/v1";
  return std::make_unique<Router>(std::move(s));
}

}  // namespace ostrel::intranet
