// A device MCP configuration becomes a live MCP session only for one
// operation: List starts (stdio) or reaches (http) the server, reads its
// tools and closes; Call does the same and calls one tool. How a stdio
// server's process is started is the caller's launch function; Command is
// the common way to build it.
//
//   auto tools = TRY(devicemcp::List(cfg, ctx, launch));
//   auto result = TRY(devicemcp::Call(cfg, ctx, launch, devicemcp::ModelName(name), args, authorize));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "internal/devicemcp/registry.h"
#include "qev-executor-sdk/core/unix_process.h"

namespace ostrel::devicemcp {

struct Tool {
  std::string Server;       // "server", left out when empty
  std::string Name;         // "name"
  std::string Description;  // "description", left out when empty
  std::string InputSchema;  // "inputSchema", JSON object text written unchanged
};
base::json::Value ToJSON(const Tool& t);

// A prepared, not yet started command and the function that ends whatever
// it started and releases whatever the launch prepared.
struct Launched {
  std::shared_ptr<qevexecutor::Command> Cmd;
  std::function<void()> Stop;
};
// Takes the operation's context, the argument vector and the environment
// ("name=value").
using LaunchFunc = std::function<base::Result<Launched>(const base::Context& ctx, std::vector<std::string> argv,
                                                        std::vector<std::string> env)>;
// Nothing lets the call go ahead; an error refuses it.
using AuthorizeFunc = std::function<base::Error(const base::Context& ctx)>;

inline constexpr size_t MaxTools = 128;
inline constexpr size_t MaxInventoryBytes = 131072;
inline constexpr size_t MaxArgumentBytes = 131072;
inline constexpr size_t MaxEventBytes = size_t{1} << 20;
inline constexpr base::Duration ListTimeout = std::chrono::seconds(20);
inline constexpr base::Duration CallTimeout = std::chrono::seconds(30);
inline constexpr base::Duration ExchangeTimeout = std::chrono::seconds(20);
inline constexpr base::Duration HeaderTimeout = std::chrono::seconds(10);
inline constexpr size_t MaxHeaderBytes = 32768;
inline constexpr base::Duration DialTimeout = std::chrono::seconds(5);
inline constexpr base::Duration CloseGrace = std::chrono::milliseconds(250);
inline constexpr base::Duration PipeWait = std::chrono::seconds(1);

// The server's tools in its order (Server left empty).
base::Result<std::vector<Tool>> List(const Config& cfg, const base::Context& ctx, const LaunchFunc& launch);
// Calls the tool the model knows as name with arguments (JSON object text);
// returns the MCP tool-call result's text unchanged.
base::Result<std::string> Call(const Config& cfg, const base::Context& ctx, const LaunchFunc& launch,
                               std::string_view name, std::string_view arguments, const AuthorizeFunc& authorize);

// The name a server's tool is shown to the model under.
std::string ModelName(std::string_view serverName);

// A server process: argv[0] with the rest as arguments, in a group of its
// own killed with SIGKILL when the start context ends, waits after that
// bounded by 1 s. The stop function kills the group once started.
Launched Command(const base::Context& ctx, std::vector<std::string> argv, std::vector<std::string> env,
                 std::string dir);

namespace detail {
// The argument vector and environment of a stdio server (PATH of this
// process for a bare name).
base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> argvEnv(const Config& cfg);
}  // namespace detail

}  // namespace ostrel::devicemcp
