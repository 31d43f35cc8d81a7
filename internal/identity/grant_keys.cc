#include "internal/identity/grant_keys.h"

#include <fcntl.h>

#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "internal/identity/pairing.h"
#include "internal/obs/redact.h"

namespace ostrel::identity {

namespace json = base::json;
namespace http = base::http;
using base::crypto::EcP256PublicKey;

namespace {

struct JWK {
  std::string Kty, Crv, Kid, Alg, Use, X, Y;
};

base::Error decodeJWK(const json::Value& v, JWK& k) {
  if (!v.is_object() && !v.is_null()) return json::ErrWrongType;
  json::Fields f(v);
  f.Get("kty", k.Kty).Get("crv", k.Crv).Get("kid", k.Kid).Get("alg", k.Alg).Get("use", k.Use).Get("x", k.X).Get("y",
                                                                                                               k.Y);
  return f.Err();
}

// The key of a usable entry: EC on P-256, meant for ES256 signatures, with
// 32-byte coordinates of a point on the curve.
std::optional<EcP256PublicKey> publicKey(const JWK& k) {
  if (k.Kty != "EC" || k.Crv != "P-256") return std::nullopt;
  if (!k.Alg.empty() && k.Alg != "ES256") return std::nullopt;
  if (!k.Use.empty() && k.Use != "sig") return std::nullopt;
  auto x = base::Base64Decode(k.X, base::Base64Encoding::RawURL);
  auto y = base::Base64Decode(k.Y, base::Base64Encoding::RawURL);
  if (!x || !y || x->size() != 32 || y->size() != 32) return std::nullopt;
  auto key = EcP256PublicKey::FromCoordinates(base::crypto::AsBytes(*x), base::crypto::AsBytes(*y));
  if (!key) return std::nullopt;
  return *key;
}

bool isZero(base::TimePoint t) { return t == base::TimePoint{}; }

}  // namespace

base::Result<GrantKeyMap> ParseJWKS(std::string_view body) {
  auto doc = json::Parse(body, grantKeysMaxBody);
  if (!doc || !(doc->is_object() || doc->is_null())) return ErrJWKSNotJSON;
  GrantKeyMap keys;
  const json::Value* list = json::Member(*doc, "keys");
  if (!list || list->is_null()) return keys;
  if (!list->is_array()) return ErrJWKSNotJSON;

  std::set<std::string, std::less<>> duplicated;
  for (const json::Value& entry : *list) {
    JWK k;
    if (decodeJWK(entry, k) || k.Kid.empty()) continue;
    if (keys.contains(k.Kid)) {
      duplicated.insert(k.Kid);
      continue;
    }
    auto key = publicKey(k);
    if (!key) continue;
    if (keys.size() >= grantKeysMaxKeys) break;
    keys.emplace(k.Kid, *key);
  }
  for (const auto& kid : duplicated) keys.erase(kid);
  return keys;
}

namespace detail {

base::Result<FetchedJWKS> FetchJWKS(const base::Context& ctx, http::Transport& transport, const std::string& url) {
  http::Request req;
  req.Method = "GET";
  req.URL = url;
  req.Header.Set("Accept", "application/json");
  req.Timeout = grantKeysTimeout;
  req.FollowRedirects = false;
  auto resp = transport.Do(ctx, std::move(req));
  if (!resp) {
    if (base::Is(ctx.Err(), base::DeadlineExceeded) || base::Is(resp.error(), base::DeadlineExceeded) ||
        base::Is(resp.error(), http::ErrTimeout)) {
      return base::DeadlineExceeded;
    }
    return ErrJWKSRequest;
  }
  if (resp->Status != 200) {
    auto d = std::make_shared<JWKSStatusError>();
    d->Status = resp->Status;
    return base::WithDetail(std::move(d), fmt::format("identity: jwks status {}", resp->Status));
  }
  // The response body is closed when resp goes out of scope, on every path.
  auto body = http::ReadAll(*resp->Body, grantKeysMaxBody);
  if (!body) {
    if (base::Is(body.error(), http::ErrBodyTooLarge)) return ErrJWKSTooLarge;
    return ErrJWKSRead;
  }
  auto keys = TRY(ParseJWKS(*body));
  return FetchedJWKS{std::move(keys), std::move(*body)};
}

}  // namespace detail

struct GrantKeys::Impl {
  std::string url;
  std::shared_ptr<http::Transport> transport;
  std::string cacheFile;
  base::Clock* clock = nullptr;
  obs::Logger discard;
  obs::Logger* log = nullptr;

  base::Mutex mu;  // never held across I/O
  GrantKeyMap keys GUARDED_BY(mu);
  base::TimePoint refreshedAt GUARDED_BY(mu) = {};
  base::TimePoint lastAttempt GUARDED_BY(mu) = {};
  bool attempted GUARDED_BY(mu) = false;
  bool lastAttemptOK GUARDED_BY(mu) = false;
  // Closed when the running fetch ends, which wakes every waiter at once.
  std::shared_ptr<base::Chan<int>> inflight GUARDED_BY(mu);

  bool staleLocked(base::TimePoint now) const REQUIRES(mu) {
    if (isZero(refreshedAt)) return true;
    auto age = now - refreshedAt;
    return age > grantKeysMaxAge || age < -grantKeysFutureSkew;
  }

  base::Error refresh(const base::Context& ctx, bool force) EXCLUDES(mu) {
    std::shared_ptr<base::Chan<int>> running, done;
    base::TimePoint now;
    {
      std::lock_guard lk(mu);
      running = inflight;
      if (!running) {
        now = clock->Now();
        if (!force && attempted && now - lastAttempt >= base::Duration::zero() &&
            now - lastAttempt < grantKeysUnknownGap) {
          return {};
        }
        done = std::make_shared<base::Chan<int>>();
        inflight = done;
        lastAttempt = now;
        attempted = true;
      }
    }
    if (running) {
      auto r = running->Recv(ctx);
      if (!r && base::Is(r.error(), base::ErrClosed)) return {};
      return ctx.Err() ? ctx.Err() : r.error();
    }

    // The fetch serves every waiter: the caller giving up must not end it.
    auto [fctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), grantKeysTimeout, *clock);
    auto got = detail::FetchJWKS(fctx, *transport, url);
    cancel();
    const base::TimePoint end = clock->Now();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();

    base::TimePoint refreshed{};
    size_t count = 0;
    {
      std::lock_guard lk(mu);
      if (got) {
        count = got->Keys.size();
        keys = std::move(got->Keys);
        refreshedAt = refreshed = end;
        lastAttemptOK = true;
      } else {
        lastAttemptOK = false;
      }
      inflight.reset();
    }
    done->Close();

    if (!got) {
      log->Warn("grant keys refresh failed", {{"event", "grant_keys_refresh"},
                                              {"result", "error"},
                                              {"cause", std::string(obs::ErrKind(got.error()))},
                                              {"ms", ms}});
      return got.error();
    }
    saveCache(got->Body, refreshed);
    log->Info("grant keys refreshed",
              {{"event", "grant_keys_refresh"}, {"result", "ok"}, {"keys", count}, {"ms", ms}});
    return {};
  }

  void loadCache() {
    if (cacheFile.empty()) return;
    auto info = base::fs::Lstat(cacheFile);
    if (!info || !info->IsRegular() || (info->Perm() & 077) != 0 ||
        info->Size > static_cast<int64_t>(grantKeysCacheMax)) {
      return;
    }
    // Non-blocking: a special file swapped in after the check must not hang us.
    auto f = base::fs::OpenNoFollow(cacheFile, O_RDONLY | O_NONBLOCK);
    if (!f) return;
    auto again = f->Stat();
    if (!again || !again->SameFile(*info) || !again->IsRegular() || (again->Perm() & 077) != 0) return;
    auto text = f->ReadAll(grantKeysCacheMax);
    if (!text) return;

    auto members = json::SplitObject(*text);
    if (!members) return;
    const json::RawValue* at = json::FindMember(*members, "refreshed_at");
    const json::RawValue* doc = json::FindMember(*members, "jwks");
    if (!at || !doc) return;
    auto atValue = at->Parse();
    int64_t secs = 0;
    if (!atValue || json::Decode(*atValue, secs) || secs <= 0) return;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch());
    if (secs > (now + std::chrono::duration_cast<std::chrono::seconds>(grantKeysFutureSkew)).count()) return;
    if (doc->bytes().size() > grantKeysMaxBody) return;
    auto parsed = ParseJWKS(doc->bytes());
    if (!parsed) return;

    std::lock_guard lk(mu);
    keys = std::move(*parsed);
    refreshedAt = base::TimePoint(std::chrono::seconds(secs));
  }

  void saveCache(const std::string& body, base::TimePoint refreshed) {
    if (cacheFile.empty()) return;
    auto raw = json::RawValue::From(body);
    if (!raw) return;
    json::Value v = json::Value::object();
    v["refreshed_at"] = std::chrono::duration_cast<std::chrono::seconds>(refreshed.time_since_epoch()).count();
    v["jwks"] = json::Raw(*raw);
    auto text = json::Encode(v);
    if (!text) return;
    base::Error err = base::fs::WriteFileAtomic(
        cacheFile, *text, {.TempPrefix = ".grant-jwks-", .Mode = 0600, .Sync = false});
    if (!err) return;
    // A failed close has already removed the temporary file; it is not worth a line.
    if (auto* p = base::As<base::PathErrorInfo>(err); p && p->Op == "close") return;
    log->Warn("grant keys cache write failed",
              {{"event", "grant_keys_cache"}, {"cause", std::string(obs::ErrKind(err))}});
  }
};

GrantKeys::GrantKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GrantKeys::~GrantKeys() = default;

base::Result<std::shared_ptr<GrantKeys>> GrantKeys::New(GrantKeysOptions opts) {
  if (CheckBaseURL(opts.URL)) return ErrGrantKeysURL;
  auto impl = std::make_unique<Impl>();
  impl->url = std::move(opts.URL);
  impl->transport = std::move(opts.HTTP);
  if (!impl->transport) impl->transport = TRY(http::NewCurlTransport({}));
  impl->cacheFile = std::move(opts.CacheFile);
  impl->clock = opts.Clock ? opts.Clock : &base::RealClock();
  impl->log = opts.Log ? opts.Log : &impl->discard;
  impl->loadCache();
  return std::shared_ptr<GrantKeys>(new GrantKeys(std::move(impl)));
}

base::Result<EcP256PublicKey> GrantKeys::Key(const base::Context& ctx, std::string_view kid) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (!m.staleLocked(m.clock->Now())) {
      if (auto it = m.keys.find(kid); it != m.keys.end()) return it->second;
    }
  }
  (void)m.refresh(ctx, false);
  if (ctx.Done()) return ErrKeysUnavailable;
  std::lock_guard lk(m.mu);
  if (m.staleLocked(m.clock->Now())) return ErrKeysUnavailable;
  if (auto it = m.keys.find(kid); it != m.keys.end()) return it->second;
  return m.lastAttemptOK ? ErrUnknownKey : ErrKeysUnavailable;
}

void GrantKeys::Run(const base::Context& ctx) {
  Impl& m = *impl_;
  bool old;
  {
    std::lock_guard lk(m.mu);
    old = isZero(m.refreshedAt) || m.clock->Now() - m.refreshedAt > grantKeysRefreshEach;
  }
  if (old) (void)m.refresh(ctx, true);
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  while (!ctx.Done()) {
    auto wait = std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double, std::nano>(grantKeysRefreshEach) * (0.9 + 0.2 * unit(rng)));
    base::Timer timer(wait, *m.clock);
    if (timer.Wait(ctx)) return;
    (void)m.refresh(ctx, true);
  }
}

}  // namespace ostrel::identity
