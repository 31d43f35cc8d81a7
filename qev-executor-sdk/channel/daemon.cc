#include "qev-executor-sdk/channel/daemon.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "base/backoff.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/net/urlcheck.h"
#include "qev-executor-sdk/channel/options.h"

namespace qevexecutor {

namespace {

constexpr std::string_view daemonPrefix = "/api/v1/daemon";

using base::http::LimitedReader;

double defaultRandom() {
  struct Source {
    base::Mutex mu;
    std::mt19937_64 gen GUARDED_BY(mu){std::random_device{}()};
  };
  static Source s;
  std::lock_guard lk(s.mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(s.gen);
}

}  // namespace

std::string DaemonHTTPError::Error() const {
  if (Message.empty()) return fmt::format("qevexecutor: daemon API returned {}", StatusCode);
  return fmt::format("qevexecutor: daemon API returned {}: {}", StatusCode, Message);
}

bool DaemonHTTPError::retryable() const {
  return StatusCode == 529 || (StatusCode == 503 && RetryAfter > base::Duration::zero());
}

bool DaemonHTTPError::permanent() const {
  if (StatusCode < 400 || StatusCode > 499) return false;
  return StatusCode != 404 && StatusCode != 408 && StatusCode != 409 && StatusCode != 429;
}

base::Error NewDaemonHTTPError(DaemonHTTPError d) {
  std::string text = d.Error();
  return base::WithDetail(std::make_shared<const DaemonHTTPError>(std::move(d)), std::move(text));
}

base::Duration ParseRetryAfter(std::string_view value) {
  std::string_view v = base::TrimSpaceASCII(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return base::Duration::zero();
  // Seconds beyond what a Duration holds saturate instead of wrapping into a
  // negative wait.
  constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  int64_t secs = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return base::Duration::zero();
    if (secs < maxSeconds) secs = std::min<int64_t>(maxSeconds, secs * 10 + (c - '0'));
  }
  if (secs <= 0) return base::Duration::zero();
  return std::chrono::seconds(secs);
}

base::Error daemonPathSegment(std::string_view kind, std::string_view id) {
  bool ok = !id.empty() && id.size() <= 256 && id != "." && id != ".." &&
            id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (ok) return {};
  return base::New(fmt::format("qevexecutor: invalid {} {}", kind, base::Quote(id)));
}

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    // RFC 3986 pchar without the percent sign: unreserved, sub-delims, ":" and "@".
    bool keep = base::IsAlnumASCII(static_cast<char>(c)) ||
                std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string EscapeQueryValue(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (base::IsAlnumASCII(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool SecureEndpoint(std::string_view url) {
  auto u = base::urlcheck::ReadURL(url);
  if (!u || (u->Scheme != "https" && u->Scheme != "http")) return false;
  return !base::urlcheck::CheckBearerURL(url);
}

DaemonOptions DaemonOptionsFrom(const Options& opts) {
  DaemonOptions d{.BaseURL = opts.BaseURL,
                  .EnvironmentKey = opts.EnvironmentKey,
                  .EnvironmentID = opts.EnvironmentID,
                  .HTTPClient = opts.HTTPClient,
                  .Random = opts.Random,
                  .Clock = opts.Clock};
  if (opts.OnLog) {
    d.OnLog = [onLog = opts.OnLog](std::string_view level, std::string_view message, const base::Error& err) {
      onLog(LogEvent{.Level = std::string(level), .Message = std::string(message), .Err = err});
    };
  }
  return d;
}

DaemonAPI::DaemonAPI(DaemonOptions opts) : opts_(std::move(opts)) {
  if (!opts_.HTTPClient) {
    auto t = base::http::NewCurlTransport();
    if (t) {
      opts_.HTTPClient = *t;
    } else {
      transportErr_ = t.error();
    }
  }
  if (!opts_.Random) opts_.Random = defaultRandom;
  if (!opts_.Clock) opts_.Clock = &base::RealClock();
}

void DaemonAPI::log(std::string_view level, std::string_view message, const base::Error& err) const {
  if (opts_.OnLog) opts_.OnLog(level, message, err);
}

base::Result<base::http::Response> DaemonAPI::Do(const base::Context& ctx, std::string_view method,
                                                 std::string_view path, std::unique_ptr<base::http::Reader> body,
                                                 int64_t size, base::http::Headers headers) {
  if (!opts_.EnvironmentID.empty() || base::TrimSpaceASCII(opts_.EnvironmentKey).empty())
    return ErrMachineTokenRequired;
  if (transportErr_) return transportErr_;
  // The machine daemon token goes only where it cannot be read on the way.
  if (!SecureEndpoint(opts_.BaseURL)) {
    return base::New("qevexecutor: the daemon API base URL must be https (or http to a loopback host)");
  }
  base::http::Request req;
  req.Method = std::string(method);
  std::string base = opts_.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.URL = base + std::string(daemonPrefix) + std::string(path);
  req.Header = std::move(headers);
  req.Body = std::move(body);
  req.BodyLength = size;
  req.Header.Set("Authorization", "Bearer " + opts_.EnvironmentKey);
  if (method == "POST") req.Header.Set("Content-Type", "application/octet-stream");
  req.FollowRedirects = false;

  auto resp = opts_.HTTPClient->Do(ctx, std::move(req));
  if (!resp) return resp.error();
  if (resp->Status >= 200 && resp->Status <= 299) return resp;

  DaemonHTTPError d;
  d.StatusCode = resp->Status;
  LimitedReader lr(*resp->Body, maxDaemonErrorBytes);
  auto text = base::http::ReadAll(lr);
  std::string bodyText = text ? std::move(*text) : std::string();
  resp->Body.reset();
  d.RetryAfter = ParseRetryAfter(resp->Header.Get("Retry-After"));
  bool fromJSON = false;
  if (auto v = base::json::Parse(bodyText, maxDaemonErrorBytes); v && v->is_object()) {
    std::string code, message;
    base::json::Fields f(*v);
    f.Get("code", code).Get("message", message);
    if (!f.Err() && !message.empty()) {
      d.Code = std::move(code);
      d.Message = std::move(message);
      fromJSON = true;
    }
  }
  if (!fromJSON) d.Message = std::string(base::TrimSpaceASCII(bodyText));
  return NewDaemonHTTPError(std::move(d));
}

base::Error DaemonAPI::JSONOnce(const base::Context& ctx, std::string_view path, size_t limit,
                                const Decoder& decode) {
  auto resp = TRY(Do(ctx, "GET", path, nullptr, 0, base::http::Headers{{"Accept", "application/json"}}));
  LimitedReader lr(*resp.Body, limit + 1);
  auto data = base::http::ReadAll(lr);
  resp.Body.reset();
  if (!data) return base::Wrapf(data.error(), "qevexecutor: read {}", path);
  if (data->size() > limit) return base::New(fmt::format("qevexecutor: {} response is too large", path));
  auto v = base::json::Parse(*data, limit);
  if (!v) return base::Wrapf(v.error(), "qevexecutor: decode {}", path);
  if (base::Error err = decode(*v)) return base::Wrapf(err, "qevexecutor: decode {}", path);
  return {};
}

base::Error DaemonAPI::JSON(const base::Context& ctx, std::string_view path, size_t limit, const Decoder& decode) {
  return RetryGET(ctx, path, [&] { return JSONOnce(ctx, path, limit, decode); });
}

base::Error DaemonAPI::PostJSON(const base::Context& ctx, std::string_view path, const Decoder& decode) {
  auto resp = TRY(Do(ctx, "POST", path, nullptr, 0, base::http::Headers{{"Accept", "application/json"}}));
  LimitedReader lr(*resp.Body, maxDaemonPostBytes);
  auto data = base::http::ReadAll(lr);
  resp.Body.reset();
  if (!data) return base::Wrapf(data.error(), "qevexecutor: decode {}", path);
  // The first value counts; what follows it is not read. An answer cut at the
  // limit fails as a truncated document.
  auto end = base::json::ScanValue(*data);
  if (!end) return base::Wrapf(end.error(), "qevexecutor: decode {}", path);
  auto v = base::json::Parse(std::string_view(*data).substr(0, *end), maxDaemonPostBytes);
  if (!v) return base::Wrapf(v.error(), "qevexecutor: decode {}", path);
  if (base::Error err = decode(*v)) return base::Wrapf(err, "qevexecutor: decode {}", path);
  return {};
}

base::Error DaemonAPI::RetryGET(const base::Context& ctx, std::string_view path,
                                const std::function<base::Error()>& read) {
  base::Clock& clock = *opts_.Clock;
  const base::TimePoint start = clock.Now();
  // Counts only the waits the server left to us: a Retry-After does not
  // move it on.
  base::Backoff backoff({.Base = daemonRetryBase,
                         .Max = daemonRetryMax,
                         .Jitter = base::BackoffJitter::UpperHalf,
                         .Random = opts_.Random,
                         .Clock = &clock});
  for (int attempt = 1;; ++attempt) {
    base::Error err = read();
    const DaemonHTTPError* d = base::As<DaemonHTTPError>(err);
    if (!err || !d || !d->retryable()) return err;

    base::Duration wait = d->RetryAfter;
    if (wait <= base::Duration::zero()) wait = backoff.Failed();
    base::Duration elapsed = clock.Now() - start;
    // Written as a difference so that a saturated wait cannot overflow.
    if (wait > daemonRetryBudget - elapsed) {
      auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
      return base::Wrapf(err, "qevexecutor: {} is still unavailable after {} attempts over {}", path, attempt,
                         base::FormatDuration(rounded));
    }
    log("warn",
        fmt::format("daemon GET {} answered {} (attempt {}), retrying in {}", path, d->StatusCode, attempt,
                    base::FormatDuration(wait)),
        err);
    if (!ctx.Sleep(wait, clock)) return ctx.Err();
  }
}

}  // namespace qevexecutor
