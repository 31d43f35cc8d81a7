#include "internal/ostrelapi/client.h"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "base/encoding.h"
#include "internal/identity/pairing.h"
#include "internal/ostrelapi/wire.h"

namespace ostrel::ostrelapi {
namespace crypto = base::crypto;

namespace {

// ^[A-Za-z0-9_-]{1,160}$, ASCII only.
bool safeSegment(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    bool tchar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

std::string hex(crypto::ByteView b) { return base::HexEncode(b); }

}  // namespace

base::Error MakeAPIError(int status, std::string code, bool retryable) {
  auto d = std::make_shared<APIError>();
  d->Status = status;
  d->Code = std::move(code);
  d->Retryable = retryable;
  std::string text = fmt::format("backend answered {} {}", status, d->Code);
  return base::WithDetail(std::move(d), std::move(text));
}

base::Error MakeTransportError(bool timeout) {
  auto d = std::make_shared<TransportError>();
  d->Timeout = timeout;
  return base::WithDetail(std::move(d), timeout ? "backend request timed out" : "backend is unreachable");
}

base::Error ParseAPIError(int status, std::string_view body) {
  std::string code;
  bool retryable = false;
  if (auto v = base::json::Parse(body, MaxResponseBytes); v && v->is_object()) {
    if (const auto* e = base::json::Member(*v, "error"); e && e->is_object()) {
      std::string c;
      bool r = false;
      base::json::Fields f(*e);
      f.Get("code", c).Get("retryable", r);
      if (!f.Err()) {
        code = std::move(c);
        retryable = r;
      }
    }
  }
  if (code.empty()) code = "unknown";
  return MakeAPIError(status, std::move(code), retryable);
}

bool IsUnknownOutcome(const base::Error& err) {
  if (!err) return false;
  if (base::As<TransportError>(err)) return true;
  if (const auto* a = base::As<APIError>(err)) return a->Status >= 500;
  return false;
}

base::Result<std::string> Segment(std::string_view id) {
  if (!safeSegment(id)) return ErrBadID;
  return std::string(id);
}

std::string B64Pub(crypto::ByteView key) {
  if (key.size() != crypto::Ed25519SeedSize + crypto::Ed25519PublicKeySize) return "";
  return base::Base64Encode(key.subspan(crypto::Ed25519SeedSize), base::Base64Encoding::Std);
}

base::Error SignProof(std::string_view prefix, base::http::Headers& header, std::string_view method,
                      std::string_view path, crypto::ByteView key, std::string_view body, base::TimePoint now) {
  if (key.size() != crypto::Ed25519SeedSize + crypto::Ed25519PublicKeySize) return ErrBadKey;
  std::array<uint8_t, 16> raw{};
  if (crypto::RandomFill(raw)) return ErrRandom;
  std::string nonce = hex(raw);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Times before the epoch have no unsigned form; they never occur on a real clock.
  if (secs < 0) secs = 0;
  std::string stamp = std::to_string(secs);
  auto digest = crypto::Sha256(body);
  std::string msg;
  msg.reserve(method.size() + path.size() + 64 + stamp.size() + nonce.size() + 8);
  msg.append(method).append("|").append(path).append("||").append(hex(digest)).append("|").append(stamp).append("|").append(nonce);
  auto sig = crypto::Ed25519Sign(key.first(crypto::Ed25519SeedSize), crypto::AsBytes(msg));
  if (!sig) return ErrBadKey;
  std::string p(prefix);
  header.Set(p + "Public-Key", B64Pub(key));
  header.Set(p + "Signature", base::Base64Encode(crypto::ByteView(*sig), base::Base64Encoding::Std));
  header.Set(p + "Timestamp", std::move(stamp));
  header.Set(p + "Nonce", std::move(nonce));
  return {};
}

base::Error SignDevice(base::http::Request& req, std::string_view body, crypto::ByteView key, base::TimePoint now) {
  if (req.URL.find('?') != std::string::npos) return ErrQuery;
  auto path = RequestPath(req.URL);
  if (!path) return path.error();
  return SignProof("X-Host-", req.Header, req.Method, *path, key, body, now);
}

base::Result<std::string> RequestPath(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return ErrBadRequest;
  return std::string(u->encoded_path());
}

base::Result<std::unique_ptr<Client>> Client::New(Options opts) {
  if (!opts.Transport) return base::New("ostrelapi: no transport");
  std::unique_ptr<Client> c(new Client());
  c->base_ = std::move(opts.BaseURL);
  while (!c->base_.empty() && c->base_.back() == '/') c->base_.pop_back();
  c->hc_ = std::move(opts.Transport);
  c->timeout_ = opts.Timeout;
  c->clock_ = opts.Clock ? opts.Clock : &base::RealClock();
  return c;
}

Signer Client::DeviceSigner(crypto::ByteView key) const {
  return [this, key](base::http::Request& req, std::string_view body) {
    return SignDevice(req, body, key, clock_->Now());
  };
}

base::Error Client::Do(const base::Context& ctx, std::string* out, Call call) const {
  if (identity::CheckBaseURL(base_)) return ErrBaseURL;

  base::http::Request req;
  req.URL = base_ + call.Path;
  if (!validMethod(call.Method) || !boost::urls::parse_uri(req.URL)) return ErrBadRequest;
  req.Method = call.Method;
  req.Timeout = timeout_;
  // A followed redirect would carry the signed headers and the body to an
  // address no check saw: a 3xx comes back as an APIError.
  req.FollowRedirects = false;
  for (const auto& [k, v] : call.Header) req.Header.Set(k, v);
  if (call.Body) req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", "application/json");
  std::string_view body = call.Body ? std::string_view(*call.Body) : std::string_view();
  if (call.Sign) {
    if (auto err = call.Sign(req, body)) return err;
  }
  if (call.Body) req.SetBody(std::move(*call.Body));

  auto resp = hc_->Do(ctx, std::move(req));
  if (!resp) {
    if (ctx.Done()) return ctx.Err();
    return MakeTransportError(base::IsTimeout(resp.error()));
  }

  std::string data;
  data.resize(MaxResponseBytes);
  size_t got = 0;
  while (got < MaxResponseBytes) {
    auto n = resp->Body->Read(std::span<char>(data.data() + got, MaxResponseBytes - got));
    if (!n) return MakeTransportError(false);
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  resp->Body.reset();

  if (resp->Status < 200 || resp->Status > 299) return ParseAPIError(resp->Status, data);
  if (out) *out = std::move(data);
  return {};
}

}  // namespace ostrel::ostrelapi
