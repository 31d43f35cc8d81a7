// The product's grant-signing public keys: fetched as a JSON Web Key Set,
// kept in memory (at most 16 P-256 keys), cached in an owner-only file,
// refreshed about hourly, and looked up by key id.
//
//   auto keys = TRY(identity::GrantKeys::New({.URL = api + "/v1/session-grants/jwks",
//                                             .CacheFile = dataDir + "/grant-jwks.json", .Log = &log}));
//   group.Go([&](const base::Context& c) { keys->Run(c); });
//   auto pub = keys->Key(ctx, kid);   // ErrUnknownKey or ErrKeysUnavailable
//
// Many tasks call Key at once; a known id costs one map look-up under the
// mutex. Fetches are single-flight, bounded by their own 5 s deadline and not
// by the caller that started them, and unforced ones run at most every 30 s.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/net/http.h"
#include "internal/obs/log.h"

namespace ostrel::identity {

inline const base::Error ErrUnknownKey = base::New("identity: unknown grant key id");
inline const base::Error ErrKeysUnavailable = base::New("identity: grant keys unavailable");
inline const base::Error ErrGrantKeysURL = base::New("identity: grant keys url must be https");
inline const base::Error ErrJWKSRequest = base::New("identity: jwks request failed");
inline const base::Error ErrJWKSRead = base::New("identity: jwks read failed");
inline const base::Error ErrJWKSTooLarge = base::New("identity: jwks too large");
inline const base::Error ErrJWKSNotJSON = base::New("identity: jwks is not valid json");
// A status other than 200 is "identity: jwks status <code>" with this detail.
struct JWKSStatusError : base::ErrorDetail {
  int Status = 0;
};

inline constexpr std::string_view JWKSPath = "/v1/session-grants/jwks";
inline constexpr std::string_view GrantKeysCacheName = "grant-jwks.json";

inline constexpr base::Duration grantKeysTimeout = std::chrono::seconds(5);
inline constexpr size_t grantKeysMaxBody = 65536;
inline constexpr size_t grantKeysMaxKeys = 16;
inline constexpr base::Duration grantKeysMaxAge = std::chrono::hours(24);
inline constexpr base::Duration grantKeysRefreshEach = std::chrono::hours(1);
inline constexpr base::Duration grantKeysUnknownGap = std::chrono::seconds(30);
inline constexpr size_t grantKeysCacheMax = 131072;
// How far ahead of the clock a set may be dated before it counts as stale.
inline constexpr base::Duration grantKeysFutureSkew = std::chrono::seconds(60);

using GrantKeyMap = std::map<std::string, base::crypto::EcP256PublicKey, std::less<>>;

// The usable keys of a JWKS document (P-256 only, strict unpadded base64url,
// the point on the curve; key ids that appear twice dropped; the first 16
// usable keys kept); ErrJWKSNotJSON when it is no JSON object with a "keys"
// array.
base::Result<GrantKeyMap> ParseJWKS(std::string_view body);

namespace detail {
struct FetchedJWKS {
  GrantKeyMap Keys;
  std::string Body;  // as received
};
// One GET of the JWKS address through transport, with redirects off: the
// keys and the body, or the fetch's error (a deadline of ctx is returned as
// base::DeadlineExceeded itself).
base::Result<FetchedJWKS> FetchJWKS(const base::Context& ctx, base::http::Transport& transport,
                                    const std::string& url);
}  // namespace detail

struct GrantKeysOptions {
  // The JWKS address; must pass CheckBaseURL.
  std::string URL;
  // The transport to send through; none makes a libcurl transport. Every
  // request has redirects off and the 5 s limit.
  std::shared_ptr<base::http::Transport> HTTP;
  // The cache file; empty turns the cache off.
  std::string CacheFile;
  base::Clock* Clock = nullptr;  // nullptr: the real clock
  obs::Logger* Log = nullptr;    // nullptr: discard
};

class GrantKeys {
 public:
  // Validates the options and loads the cache; sends no request.
  static base::Result<std::shared_ptr<GrantKeys>> New(GrantKeysOptions opts);
  ~GrantKeys();
  GrantKeys(const GrantKeys&) = delete;
  GrantKeys& operator=(const GrantKeys&) = delete;

  // The public key of kid. ErrUnknownKey: the set is current and lacks the
  // id; ErrKeysUnavailable: the keys cannot be had now.
  base::Result<base::crypto::EcP256PublicKey> Key(const base::Context& ctx, std::string_view kid);
  // Refreshes at start when the set is older than an hour, then every 54 to
  // 66 minutes, until ctx ends.
  void Run(const base::Context& ctx);

 private:
  struct Impl;
  explicit GrantKeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline base::Result<std::shared_ptr<GrantKeys>> NewGrantKeys(GrantKeysOptions opts) {
  return GrantKeys::New(std::move(opts));
}

}  // namespace ostrel::identity
