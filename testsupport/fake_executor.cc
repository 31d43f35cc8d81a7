#include "testsupport/fake_executor.h"

#include <zlib.h>

#include <algorithm>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"

namespace testsupport {

namespace json = base::json;

namespace {

constexpr std::string_view kChannelPath = "/v1/executor/ws";

// The value of key in a raw query ("" when absent); values are taken as sent
// apart from "+" and %XX.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    std::string out;
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return "";
}

std::string bearerOf(const base::http::Headers& h) {
  std::string a = h.Get("Authorization");
  return a.starts_with("Bearer ") ? a.substr(7) : std::string();
}

}  // namespace

// ---- FakeChannel ----

FakeChannel::FakeChannel(FakeServer& server, RecordedRequest upgrade, std::unique_ptr<base::ws::Conn> conn)
    : server_(server), upgrade_(std::move(upgrade)), ws_(std::make_unique<FakeWS>(server, upgrade_.Path, std::move(conn))) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

base::Error FakeChannel::Send(std::string_view frame) {
  std::lock_guard lock(writeMu_);
  if (!ws_) return base::ws::ErrClosed;
  return ws_->WriteText(base::Context::Background(), frame);
}

std::optional<std::string> FakeChannel::Next(base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(mu_);
  while (inbox_.empty()) {
    if (!cv_.WaitUntil(mu_, deadline) && inbox_.empty()) return std::nullopt;
  }
  std::string f = std::move(inbox_.front());
  inbox_.pop_front();
  return f;
}

std::optional<std::vector<std::string>> FakeChannel::TakeN(size_t n, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(mu_);
  while (inbox_.size() < n) {
    if (!cv_.WaitUntil(mu_, deadline) && inbox_.size() < n) return std::nullopt;
  }
  std::vector<std::string> out(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.end()));
  inbox_.clear();
  return out;
}

std::vector<std::string> FakeChannel::All() const {
  std::lock_guard lock(mu_);
  return all_;
}

void FakeChannel::Close(int code, std::string_view reason) {
  std::lock_guard lock(writeMu_);
  if (ws_) (void)ws_->Close(code, reason);
}

void FakeChannel::Drop() { cancel_(); }

bool FakeChannel::WaitGone(base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(mu_);
  while (!gone_) {
    if (!cv_.WaitUntil(mu_, deadline)) return gone_;
  }
  return true;
}

std::optional<base::ws::CloseStatus> FakeChannel::ClientClose() const {
  std::lock_guard lock(mu_);
  return clientClose_;
}

void FakeChannel::run(FakeExecutor& fx) {
  FakeWS* ws;
  {
    std::lock_guard wl(writeMu_);
    ws = ws_.get();  // this task is the one that releases it
  }
  for (;;) {
    auto m = ws->Read(ctx_);
    if (!m) {
      {
        // Releasing the connection closes its socket: a drop is seen at once.
        std::lock_guard wl(writeMu_);
        ws_.reset();
      }
      std::lock_guard lock(mu_);
      if (const auto* ce = base::As<base::ws::CloseError>(m.error())) {
        clientClose_ = base::ws::CloseStatus{.Code = ce->Code, .Reason = ce->Reason};
      }
      gone_ = true;
      cv_.Broadcast();
      return;
    }
    {
      std::lock_guard lock(mu_);
      all_.push_back(m->Data);
    }
    if (auto hook = fx.frameHook(); hook && hook(*this, m->Data)) continue;
    if (auto answer = fx.autoAnswer(m->Data)) {
      (void)Send(*answer);
      continue;
    }
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(m->Data));
    cv_.Broadcast();
  }
}

// ---- FakeExecutor ----

base::Result<std::unique_ptr<FakeExecutor>> FakeExecutor::Start(Options opts) {
  std::unique_ptr<FakeExecutor> fx(new FakeExecutor());
  fx->opts_ = opts;
  std::tie(fx->ctx_, fx->cancel_) = base::WithCancel(base::Context::Background());
  fx->server_ = TRY(FakeServer::Start(FakeServer::Options{
      .TLS = opts.TLS, .UnixPath = opts.UnixPath, .ListenAddr = opts.ListenAddr, .OwnerOnly = opts.OwnerOnly}));
  FakeExecutor* self = fx.get();
  auto token = [self](const RecordedRequest& r, base::httpserver::ResponseWriter& w) { self->serveToken(r, w); };
  fx->server_->Handle("POST", "/v1/environments/", token);
  fx->server_->Handle("POST", "/v1/machines/", token);
  fx->server_->Handle("POST", "/api/v1/executors/token", token);
  fx->server_->Handle("", std::string(kChannelPath),
                      [self](const RecordedRequest& r, base::httpserver::ResponseWriter& w) { self->serveChannel(r, w); });
  // Unix-socket clients ask for "/" plus the query.
  if (!opts.UnixPath.empty()) {
    fx->server_->Handle("", "/", [self](const RecordedRequest& r, base::httpserver::ResponseWriter& w) {
      if (r.Path == "/") {
        self->serveChannel(r, w);
      } else {
        (void)base::httpserver::Reply(w, 404, "no scripted answer\n");
      }
    });
  }
  fx->Answer("executor.register",
             R"({"executor_id":"exe_fake","connection_id":"conn_fake","server_time":"2026-01-01T00:00:00Z",)"
             R"("heartbeat_interval_ms":0,"lease_ttl_ms":0,"protocol":"qev.executor.v1.1"})");
  fx->Answer("executor.heartbeat", R"({"server_time":"2026-01-01T00:00:00Z","lease_ttl_ms":0,"drain":false})");
  fx->Answer("executor.token.refresh", R"({"expires_at":"2026-01-01T01:00:00Z"})");
  return fx;
}

FakeExecutor::~FakeExecutor() { Close(); }

void FakeExecutor::Close() {
  cancel_();
  std::vector<std::shared_ptr<FakeChannel>> chans;
  {
    std::lock_guard lock(mu_);
    chans = channels_;
  }
  for (auto& c : chans) c->Drop();
  if (server_) server_->Close();
}

std::string FakeExecutor::BaseURL() const { return server_->URL(); }

std::string FakeExecutor::ChannelURL() const {
  if (!opts_.UnixPath.empty()) return server_->WSURL();
  return server_->WSURL() + std::string(kChannelPath);
}

void FakeExecutor::QueueToken(TokenScript s) {
  std::lock_guard lock(mu_);
  tokenScripts_.push_back(std::move(s));
}

std::string FakeExecutor::IssueToken() {
  std::lock_guard lock(mu_);
  std::string t = fmt::format("exec-token-{}", ++serial_);
  issued_.push_back(t);
  return t;
}

std::vector<RecordedRequest> FakeExecutor::TokenRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    if (r.Method == "POST" && r.Path.ends_with("/token")) out.push_back(r);
  }
  return out;
}

void FakeExecutor::SelectSubprotocol(std::optional<std::string> p) {
  std::lock_guard lock(mu_);
  subprotocol_ = std::move(p);
}

void FakeExecutor::RefuseUpgrade(int status) {
  std::lock_guard lock(mu_);
  refuseStatus_ = status;
}

void FakeExecutor::Answer(const std::string& method, std::string json, bool isError) {
  std::lock_guard lock(mu_);
  answers_[method] = {std::move(json), isError};
}

void FakeExecutor::NoAnswer(const std::string& method) {
  std::lock_guard lock(mu_);
  answers_.erase(method);
}

std::shared_ptr<FakeChannel> FakeExecutor::WaitChannel(base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(mu_);
  while (channels_.size() <= handedOut_) {
    if (!cv_.WaitUntil(mu_, deadline) && channels_.size() <= handedOut_) return nullptr;
  }
  return channels_[handedOut_++];
}

size_t FakeExecutor::Channels() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

namespace {

// A gzip stream of n zero bytes, made piece by piece.
std::string gzipZeros(uint64_t n) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  static const std::string zeros(1 << 16, '\0');
  std::string out;
  char buf[1 << 14];
  for (;;) {
    const uInt piece = static_cast<uInt>(std::min<uint64_t>(n, zeros.size()));
    n -= piece;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = piece;
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof(buf);
      rc = deflate(&z, flush);
      out.append(buf, sizeof(buf) - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH || rc == Z_STREAM_ERROR) break;
  }
  deflateEnd(&z);
  return out;
}

// Announces `declared` bytes and writes spaces until the client leaves or
// the fake closes.
void streamDeclared(base::httpserver::ResponseWriter& w, uint64_t declared) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(declared));
  if (w.WriteHeader(200)) return;
  const std::string piece(1 << 16, ' ');
  for (uint64_t sent = 0; sent < declared; sent += piece.size()) {
    if (w.Write(std::string_view(piece).substr(0, std::min<uint64_t>(piece.size(), declared - sent)))) return;
  }
}

}  // namespace

void FakeExecutor::serveToken(const RecordedRequest& req, base::httpserver::ResponseWriter& w) {
  const std::string bearer = bearerOf(req.Header);
  const bool known = (!opts_.EnvironmentKey.empty() && bearer == opts_.EnvironmentKey) ||
                     (!bearer.empty() && opts_.AcceptKey && opts_.AcceptKey(bearer));
  if (!known) {
    (void)base::httpserver::Reply(w, 401, "invalid environment key\n");
    return;
  }
  TokenScript s;
  {
    std::lock_guard lock(mu_);
    if (!tokenScripts_.empty()) {
      s = std::move(tokenScripts_.front());
      tokenScripts_.pop_front();
    }
  }
  if (s.Delay > base::Duration::zero()) (void)ctx_.Sleep(s.Delay);
  if (s.DeclaredBytes > 0) return streamDeclared(w, s.DeclaredBytes);
  if (s.GzipBombBytes > 0) {
    w.Header().Set("Content-Encoding", "gzip");
    (void)base::httpserver::Reply(w, 200, gzipZeros(s.GzipBombBytes), "application/json");
    return;
  }
  std::string body;
  if (s.Body) {
    body = *s.Body;
  } else {
    json::Value v = json::Value::object();
    v["executor_id"] = "exe_fake";
    if (!s.OmitToken) v["token"] = IssueToken();
    v["expires_in"] = s.ExpiresIn;
    if (!s.OmitWSURL) v["ws_url"] = s.WSURL.value_or(ChannelURL());
    v["channel_scope"] = s.ChannelScope;
    body = json::Encode(v).value_or("{}");
    if (s.OversizeBytes > body.size()) {
      // Whitespace inside the object keeps the answer valid JSON of that size.
      body.insert(1, std::string(s.OversizeBytes - body.size(), ' '));
    }
  }
  (void)base::httpserver::Reply(w, s.Status, body, "application/json");
}

void FakeExecutor::serveChannel(const RecordedRequest& req, base::httpserver::ResponseWriter& w) {
  std::optional<std::string> sub;
  int refuse = 0;
  bool known = false;
  std::string token = bearerOf(req.Header);
  {
    std::lock_guard lock(mu_);
    sub = subprotocol_;
    refuse = refuseStatus_;
    for (const auto& t : issued_) known = known || (!token.empty() && t == token);
  }
  if (refuse != 0) {
    (void)base::httpserver::Reply(w, refuse, "upgrade refused\n");
    return;
  }
  if (!known) {
    (void)base::httpserver::Reply(w, 401, "unknown executor token\n");
    return;
  }
  base::ws::AcceptOptions ao;
  ao.ReadLimit = 64 << 20;
  if (sub) {
    // Selected whether or not the client offered it, so a test can script a
    // service that picks another one.
    ao.Header.Set("Sec-WebSocket-Protocol", *sub);
  }
  auto conn = w.Upgrade(ao);
  if (!conn) return;
  auto ch = std::make_shared<FakeChannel>(*server_, req, std::move(*conn));
  ch->Token = token;
  ch->Subprotocol = sub.value_or("");
  ch->Channel = queryValue(req.RawQuery, "channel");
  if (ch->Channel.empty()) ch->Channel = "control";
  ch->SessionID = queryValue(req.RawQuery, "session_id");
  ch->ServerKey = queryValue(req.RawQuery, "server_key");
  {
    std::lock_guard lock(mu_);
    channels_.push_back(ch);
  }
  cv_.Broadcast();
  ch->run(*this);
}

std::optional<std::string> FakeExecutor::autoAnswer(std::string_view frame) {
  auto v = json::Parse(frame, 64 << 20);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* method = json::Member(*v, "method");
  const json::Value* id = json::Member(*v, "id");
  if (!method || !method->is_string() || !id || id->is_null()) return std::nullopt;
  std::pair<std::string, bool> ans;
  {
    std::lock_guard lock(mu_);
    auto it = answers_.find(method->get<std::string>());
    if (it == answers_.end()) return std::nullopt;
    ans = it->second;
  }
  std::string out = R"({"jsonrpc":"2.0","id":)" + json::Encode(*id).value_or("null");
  out += ans.second ? R"(,"error":)" : R"(,"result":)";
  out += ans.first;
  out += '}';
  return out;
}

// ---- Agent protocol hook ----

void FakeExecutor::SetFrameHook(FrameHook hook) {
  std::lock_guard lock(mu_);
  frameHook_ = std::move(hook);
}

FakeExecutor::FrameHook FakeExecutor::frameHook() const {
  std::lock_guard lock(mu_);
  return frameHook_;
}

std::shared_ptr<FakeChannel> FakeExecutor::LatestControlChannel() const {
  std::lock_guard lock(mu_);
  for (auto it = channels_.rbegin(); it != channels_.rend(); ++it) {
    if ((*it)->Channel == "control") return *it;
  }
  return nullptr;
}

}  // namespace testsupport
