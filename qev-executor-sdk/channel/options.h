// The executor client's settings, the token request's records, the fixed
// errors of the client and the pure helpers around them: the executor origin
// (with the migration of retired executor hosts), label merging and the
// token path.
//
//   auto [origin, changed] = qevexecutor::MigrateExecutorURL(cfg.QEVBaseURL);
//   auto client = TRY(qevexecutor::NewClient({.EnvironmentKey = key, .Executor = {.Name = "mac"}}));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/json.h"
#include "qev-executor-sdk/channel/keepalive.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/channel/records.h"
#include "qev-executor-sdk/channel/transport.h"

namespace qevexecutor {

inline const base::Error ErrCredentialRejected = base::New("qevexecutor: executor credential rejected");
inline const base::Error ErrReplaced = base::New("qevexecutor: executor connection was replaced (4004)");
inline const base::Error ErrRegistrationRefused = base::New("qevexecutor: executor registration refused");
inline const base::Error ErrReconnectExhausted = base::New("qevexecutor: executor reconnect attempts exhausted");
// A 200 token answer that could not be read or used (too large, cut short,
// compressed, not JSON, no token or address in it): the endpoint may answer
// well on the next try, so callers treat it as passing. The cause stays in
// the chain.
inline const base::Error ErrTokenResponseUnreadable = base::New("qevexecutor: executor token response is unreadable");

inline constexpr int MaxLabelLength = 64;
inline constexpr int MaxLabels = 32;
// The token answer is read up to this size.
inline constexpr size_t MaxTokenResponse = 1 << 20;
// The part of a failed token answer's body kept in the error.
inline constexpr size_t MaxTokenErrorBody = 4096;

// The body of the token request.
struct ExecutorTokenRequest {
  std::string EnvironmentID;  // always written
  ExecutorInfo Executor;
  std::string InstanceID;  // left out when empty
};
base::json::Value ToJSON(const ExecutorTokenRequest& r);

inline constexpr std::string_view LogDebug = "debug";
inline constexpr std::string_view LogInfo = "info";
inline constexpr std::string_view LogWarn = "warn";
inline constexpr std::string_view LogError = "error";

// One log line of the client, handed to Options.OnLog (the SDK writes no logs
// itself).
struct LogEvent {
  std::string Level;  // LogDebug, LogInfo, LogWarn or LogError
  std::string Message;
  base::Error Err;
};

struct Options {
  // Bearer credential of the token request; required unless TokenSource is set.
  std::string EnvironmentKey;
  std::string EnvironmentID;
  // Defaults to the trimmed QEV_MACHINE_ID (read through LookupEnv) when both
  // this and EnvironmentID are empty.
  std::string MachineID;
  ExecutorInfo Executor;  // Name required; Labels become the merged list
  // The capability settings; adjusted by the channel, passed through otherwise.
  qevexecutor::Capabilities Capabilities;
  std::vector<std::string> Labels;
  bool RemoteBrain = false;
  std::string Protocol;  // default "qev.executor.v1.1"
  std::string BaseURL;   // default: the build's executor origin; reduced to its origin
  std::string WSURL;     // replaces the token answer's ws_url when set
  std::function<base::Result<ExecutorTokenResponse>(const base::Context&)> TokenSource;
  Dialer Dial;  // default WebSocketDialer({})
  // Carries the token and daemon API requests (default: a libcurl transport).
  std::shared_ptr<base::http::Transport> HTTPClient;
  base::Duration RequestTimeout{0};     // default 30 s
  base::Duration HeartbeatInterval{0};  // default 15 s
  int MaxReconnectAttempts = 0;         // 0: unlimited
  base::Duration ReconnectBaseDelay{0};  // default 1 s
  base::Duration ReconnectMaxDelay{0};   // default 60 s
  std::function<double()> Random;        // in [0, 1); default uniform
  int ToolResultRetryAttempts = 0;                 // default 5
  base::Duration ToolResultRetryBaseDelay{0};      // default 250 ms
  // Given a tool result that could not be reported, with the error.
  std::function<void(const ToolResultParams&, const base::Error&)> OnToolResultLost;
  std::function<void(const LogEvent&)> OnLog;
  // Timers, back-offs, time limits and the lease run on it (default: the real clock).
  base::Clock* Clock = nullptr;
  // The two clocks the suspend check compares (default: the system's).
  SuspendClocks* Suspend = nullptr;
  // Optional parts of each heartbeat.
  std::function<std::optional<ExecutorLoad>()> HeartbeatLoad;
  std::function<std::optional<SessionFilesStats>()> HeartbeatSessionFiles;
  // Reads an environment variable (default: the process environment).
  std::function<std::optional<std::string>(std::string_view)> LookupEnv;
};

// The executor origin of addr and whether it differs from addr without its
// trailing slashes.
std::pair<std::string, bool> MigrateExecutorURL(std::string_view addr);

namespace detail {
std::string executorOrigin(std::string_view addr);
base::Result<std::vector<std::string>> mergeExecutorLabels(std::initializer_list<const std::vector<std::string>*> lists);
std::string tokenPath(std::string_view environmentID, std::string_view machineID);
// Validates opts and fills the defaults (NewClient's checks, in order).
base::Result<Options> prepareOptions(Options opts);
// "403 Forbidden".
std::string statusLine(int status);
}  // namespace detail

}  // namespace qevexecutor
