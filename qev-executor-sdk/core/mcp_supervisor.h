// Stdio MCP servers of a session: the server program is found, optionally
// verified by digest, started in its own group with an environment of its
// own, and relayed line by line to a session "mcp" channel of the cloud.
// An ended attempt is retried after a growing, jittered delay for as long
// as the session lives; five failures in a row are reported once.
//
//   auto supervise = qevexecutor::mcpSupervisor(*core);   // CoreOptions.SuperviseMCP unless one is given
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/backoff.h"
#include "base/context.h"
#include "base/error.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/launch.h"

namespace qevexecutor {

inline constexpr base::Duration MCPRetryBase = std::chrono::milliseconds(200);
inline constexpr base::Duration MCPRetryMax = std::chrono::seconds(30);
// A channel open this long before its attempt ended restarts the count.
inline constexpr base::Duration MCPStableAfter = std::chrono::seconds(1);
inline constexpr size_t MCPMaxLine = 8 << 20;
inline constexpr size_t MCPStderrBytes = 8192;
inline constexpr int MCPReportAfter = 5;

// The wait before attempt failures+1: half of 200 ms x 2^(n-1) (capped at
// 30 s) plus a random share of the other half. rand01 gives a whole number
// from 0 to its argument inclusive; the default draws it at random.
base::Duration mcpRetryDelay(int failures, const std::function<int64_t(int64_t)>& rand01 = nullptr);
// The same rule as a back-off (rand01 as above; Wait's clock).
base::BackoffOptions mcpRetryBackoff(std::function<int64_t(int64_t)> rand01, base::Clock* clock = nullptr);

// The program a command names: an absolute path to an executable file, or
// a bare name found in the absolute entries of searchPath.
base::Result<std::string> resolveMCPCommand(std::string_view command, std::string_view searchPath);

// The file's SHA-256 against want (64 hexadecimal digits, any case, with
// an optional lower-case "sha256:" prefix).
base::Error verifySHA256(const std::string& path, std::string_view want);

// The environment of a server program: LOGNAME, PATH, SHELL, TERM and USER
// of the service (no exported shell function, nothing DenyEnv refuses), the
// run-as account's USER and LOGNAME, then env and secret_env over them.
std::map<std::string, std::string> mcpServerEnv(const CoreOptions& opts, const MCPTransport& t,
                                                const std::optional<RunAs>& runAs,
                                                const EnvLookup& lookup = processEnv);

// One attempt: from finding the program to the end of the relay. Always
// returns an error: the one that ended it.
base::Error runMCPOnce(const Core& core, CoreSession& s, const MCPServerConfig& server,
                       const std::function<void()>& opened);

// Runs one server until the session's context ends.
void superviseMCP(const Core& core, const std::shared_ptr<CoreSession>& s, const MCPServerConfig& server,
                  const std::function<void()>& firstDone);
McpSupervisorFunc mcpSupervisor(const Core& core);

}  // namespace qevexecutor
