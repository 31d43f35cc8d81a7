// The platform tool route: forwards a turn's platform tool calls to the
// cloud tool gateway as MCP over streamable HTTP, with a short-lived tools
// credential that it renews through the executor channel. Every call carries
// an idempotency key derived from session, turn and call, so a call whose
// outcome is open is repeated (for up to 10 minutes) without running twice.
//
//   auto route = TRY(qevexecutor::NewPlatformToolRoute({.Endpoint = url, .Token = tok,
//       .Refresh = refresh, .TurnID = turn, .SessionID = session}));
//   qevexecutor::RouteResult r = route->Call(ctx, {.ID = "c1", .Name = "web_search", .Input = in});
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "qev-executor-sdk/channel/tool_route.h"

namespace qevexecutor {

inline constexpr base::Duration toolsTokenRefreshWindow = std::chrono::minutes(10);
inline constexpr base::Duration toolsTokenRefreshTimeout = std::chrono::seconds(10);
inline constexpr base::Duration toolsTokenRetryBase = std::chrono::seconds(5);
inline constexpr base::Duration toolsTokenRetryMax = std::chrono::seconds(60);
inline constexpr base::Duration platformRetryBase = std::chrono::seconds(1);
inline constexpr base::Duration platformRetryMax = std::chrono::seconds(15);
inline constexpr base::Duration platformRetryWindow = std::chrono::minutes(10);

using RouteLogFunc = std::function<void(std::string_view level, std::string_view message, const base::Error& err)>;

struct PlatformToolRouteOptions {
  std::string Endpoint;  // the gateway URL
  std::string Token;     // the tools credential's bearer token
  base::TimePoint ExpiresAt{};  // zero when unknown
  std::function<base::Result<ToolsTokenRefreshResult>(const base::Context&)> Refresh;  // may be absent
  RouteLogFunc OnLog;                                                             // may be absent
  std::string TurnID;
  std::string SessionID;
  std::function<std::string(std::string_view callID)> ApprovalFor;  // may be absent
  base::Duration SyncWait{0};  // passed on to the gateway when positive
  std::shared_ptr<base::http::Transport> HTTPClient;  // a new libcurl transport when null
  base::Clock* Clock = nullptr;                       // the real clock when null
};

class ToolsCredential;
class PlatformToolRoute;

// "qev-tool-" + the first 16 bytes of SHA-256(session 0 turn 0 call), in hex.
std::string platformIdempotencyKey(std::string_view sessionID, std::string_view turnID, std::string_view callID);

// Checks the options: all of Endpoint, Token, SessionID and TurnID, and an
// https endpoint (http only to a loopback host).
base::Result<std::shared_ptr<PlatformToolRoute>> NewPlatformToolRoute(PlatformToolRouteOptions opts);
// Builds without checks; a route whose endpoint is unfit for the token
// refuses to send anything.
std::shared_ptr<PlatformToolRoute> newPlatformToolRoute(PlatformToolRouteOptions opts);

class PlatformToolRoute final : public ToolRoute {
 public:
  struct Impl;
  explicit PlatformToolRoute(std::unique_ptr<Impl> impl);
  ~PlatformToolRoute() override;

  RouteResult Call(const base::Context& ctx, const RouteCall& call) override;

  // "PlatformToolRoute{<current endpoint>}": never the token.
  std::string String() const;
  // The credential's display form: always "toolsCredential".
  std::string CredentialString() const;

 private:
  std::unique_ptr<Impl> impl_;
};

std::ostream& operator<<(std::ostream& os, const PlatformToolRoute& r);

}  // namespace qevexecutor

template <>
struct fmt::formatter<qevexecutor::PlatformToolRoute> : fmt::formatter<std::string_view> {
  auto format(const qevexecutor::PlatformToolRoute& r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.String(), ctx);
  }
};
