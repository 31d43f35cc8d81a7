// The client of the platform daemon HTTP API: resources under
// "<executor origin>/api/v1/daemon", authorised with the machine daemon token
// of a machine-scoped executor. Requests are built here, non-2xx answers
// become DaemonHTTPError, and reads are repeated while the API is overloaded.
//
//   qevexecutor::DaemonAPI api({.BaseURL = origin, .EnvironmentKey = token, .HTTPClient = http});
//   Status s;
//   TRY(api.JSON(ctx, "/processes/" + qevexecutor::EscapePathSegment(id) + "/status", 65536, s));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/json.h"

namespace qevexecutor {

inline const base::Error ErrMachineTokenRequired = base::New(
    "qevexecutor: a machine-scoped executor (machine daemon token in EnvironmentKey, empty EnvironmentID) is "
    "required");

// Most of an error answer's body that is read.
inline constexpr size_t maxDaemonErrorBytes = 65536;
// Most of a JSON POST's answer that is read.
inline constexpr size_t maxDaemonPostBytes = 4096;
inline constexpr base::Duration daemonRetryBase = std::chrono::milliseconds(500);
inline constexpr base::Duration daemonRetryMax = std::chrono::seconds(5);
inline constexpr base::Duration daemonRetryBudget = std::chrono::seconds(30);

// A daemon API answer outside 200-299 (redirects included). Travels inside a
// base::Error; read it back with base::As<DaemonHTTPError>.
struct DaemonHTTPError : base::ErrorDetail {
  int StatusCode = 0;
  std::string Code;     // the error body's code, only when it also has a message
  std::string Message;  // the error body's message, else the trimmed body
  base::Duration RetryAfter{0};

  // "qevexecutor: daemon API returned <status>[: <message>]"
  std::string Error() const;
  // 529, or 503 with a positive RetryAfter: worth repeating a read.
  bool retryable() const;
  // A 4xx other than 404, 408, 409 and 429: the request will not succeed as is.
  bool permanent() const;
};
base::Error NewDaemonHTTPError(DaemonHTTPError d);

// The Retry-After header as whole seconds greater than zero; zero for an
// absent, malformed, zero, negative or date value. Huge values saturate.
base::Duration ParseRetryAfter(std::string_view value);

// Success when id may stand as one path segment: 1 to 256 bytes, not "." or
// "..", no "/", "\" or NUL. Otherwise "qevexecutor: invalid <kind> <id quoted>".
base::Error daemonPathSegment(std::string_view kind, std::string_view id);
// Percent-encodes every byte that may not stand in a URL path segment.
std::string EscapePathSegment(std::string_view segment);
// Percent-encodes a query value: letters, digits and "-._~" stay, a space
// becomes "+", every other byte %XX.
std::string EscapeQueryValue(std::string_view value);

// True when a bearer token may be sent to url: https to any host, or http to
// 127.0.0.1, ::1 or localhost only.
bool SecureEndpoint(std::string_view url);

struct DaemonOptions {
  // The executor service's origin (scheme, host and port).
  std::string BaseURL;
  // The machine daemon token.
  std::string EnvironmentKey;
  // Must be empty: the daemon API serves machine-scoped executors only.
  std::string EnvironmentID;
  // Shared with the rest of the client; a new libcurl transport when null.
  std::shared_ptr<base::http::Transport> HTTPClient;
  // Jitter of the read retry, a number in [0, 1); uniform when unset.
  std::function<double()> Random;
  // Receives the retry warnings; nothing is logged without it.
  std::function<void(std::string_view level, std::string_view message, const base::Error& err)> OnLog;
  base::Clock* Clock = nullptr;  // the real clock when null
};

struct Options;
// The daemon settings of the executor client's options.
DaemonOptions DaemonOptionsFrom(const Options& opts);

// Keeps no state between requests; safe to use from many tasks at once.
class DaemonAPI {
 public:
  explicit DaemonAPI(DaemonOptions opts);

  // Sends method to BaseURL + "/api/v1/daemon" + path. Answers 200-299 are
  // returned with their body unread; any other becomes a DaemonHTTPError.
  // Redirects are never followed.
  base::Result<base::http::Response> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                        std::unique_ptr<base::http::Reader> body, int64_t size,
                                        base::http::Headers headers);

  using Decoder = std::function<base::Error(const base::json::Value&)>;
  // One GET whose JSON answer (at most limit bytes) is handed to decode.
  base::Error JSONOnce(const base::Context& ctx, std::string_view path, size_t limit, const Decoder& decode);
  // JSONOnce repeated by RetryGET.
  base::Error JSON(const base::Context& ctx, std::string_view path, size_t limit, const Decoder& decode);
  // One POST without a body; the first JSON value of at most 4096 bytes of
  // the answer is handed to decode. Never repeated.
  base::Error PostJSON(const base::Context& ctx, std::string_view path, const Decoder& decode);

  template <class T>
  base::Error JSONOnce(const base::Context& ctx, std::string_view path, size_t limit, T& dest) {
    return JSONOnce(ctx, path, limit, decoderFor(dest));
  }
  template <class T>
  base::Error JSON(const base::Context& ctx, std::string_view path, size_t limit, T& dest) {
    return JSON(ctx, path, limit, decoderFor(dest));
  }
  template <class T>
  base::Error PostJSON(const base::Context& ctx, std::string_view path, T& dest) {
    return PostJSON(ctx, path, decoderFor(dest));
  }

  // Repeats read while it fails with a retryable DaemonHTTPError, waiting
  // Retry-After or a jittered back-off, for at most daemonRetryBudget.
  base::Error RetryGET(const base::Context& ctx, std::string_view path, const std::function<base::Error()>& read);

  const DaemonOptions& Options() const { return opts_; }

 private:
  template <class T>
  static Decoder decoderFor(T& dest) {
    return [&dest](const base::json::Value& v) { return base::json::Decode(v, dest); };
  }
  void log(std::string_view level, std::string_view message, const base::Error& err) const;

  DaemonOptions opts_;
  base::Error transportErr_;  // a failure to make the default transport
};

}  // namespace qevexecutor
