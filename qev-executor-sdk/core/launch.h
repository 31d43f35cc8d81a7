// Launches: how every command the SDK starts for an agent is prepared. The
// environment rule of a tool process (base names, denied names, limits,
// operator values, the run-as account), the launch hook records and the
// call through the hook, and the command runner with capped output.
// Shared by the core's bash tool and the process capability.
//
//   auto env = TRY(qevexecutor::toolEnv(core.options(), input.Env, session.runAs()));
//   auto launch = TRY(qevexecutor::launchTool(core, ctx, session, pc, callID, command, cwd, "", input.Env));
//   auto cmd = qevexecutor::toolCommand(launch.argv);   // own group, SIGKILL to it on cancel
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/process_context.h"
#include "qev-executor-sdk/core/run_as.h"
#include "qev-executor-sdk/core/unix_process.h"

namespace qevexecutor {

class Client;

// A write scope the person at the computer approved for one command.
struct BashWriteApproval {
  std::string Scope;  // "file" or "workspace"
  std::string Path;   // absolute, scope "file" only
  std::string Reason;
};

// The package installation a command performs.
struct ProcessPackageInstall {
  std::string Manager;
  std::vector<std::string> Packages;
};

// What a caller asks the launch hook to run.
struct LaunchRequest : ProcessContext {
  std::string Tool;  // "bash" for the bash tool; empty for the process capability
  std::string ToolCallID;
  std::string WritePath;
  std::optional<BashWriteApproval> WriteApproval;
  std::optional<ProcessPackageInstall> PackageInstall;
  std::vector<std::string> Argv;  // the command as it would run without the hook
  std::string Cwd;                // as asked: may be empty or relative
  std::string DefaultCwd;         // the session's default working directory
  std::vector<std::string> Env;   // "NAME=value", as the environment rule built it
};

// What the hook answers. Empty members keep what the request had.
struct LaunchSpec {
  std::string Dir;                               // absolute, or empty: the core chooses
  std::vector<std::string> Argv;                 // empty: the request's
  std::optional<std::vector<std::string>> Env;   // none: the request's
};

// ---- The environment of a tool process ----

inline constexpr size_t MaxEnvEntries = 64;
inline constexpr size_t MaxEnvBytes = 16384;

// The names copied from the service's own environment, in this order (the
// start-up tables' BaseEnv).
const std::vector<std::string>& baseEnvNames();

// Reads one variable of the service's environment; the default reads the
// process environment at the moment of the call.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> processEnv(std::string_view name);

// True when the name may not be set for a tool: its upper-case form is a
// denied name, or the options' DenyEnv refuses it as written.
bool envDenied(const CoreOptions& opts, std::string_view name);

// The whole environment of a tool process, sorted "NAME=value": the base
// names the service has, the explicit entries (checked: at most 64, 16384
// bytes, valid names, none denied), then the operator's Env over them, then
// the run-as account's HOME and USER.
base::Result<std::vector<std::string>> toolEnv(const CoreOptions& opts,
                                               const std::map<std::string, std::string>& explicitVars,
                                               const std::optional<RunAs>& runAs, const EnvLookup& lookup = processEnv);

// Sets one variable; with fold, keys equal to it ignoring case go first.
void setEnvValue(std::map<std::string, std::string>& values, const std::string& key, const std::string& value,
                 bool fold);

// The list without the entries whose names the map sets, plus the map's
// entries, sorted in byte order. An empty map leaves the list as it is.
std::vector<std::string> withEnv(std::vector<std::string> env, const std::map<std::string, std::string>& vars);

// ---- The launch hook ----

// A refused launch: holds the hook's RPCError (found with base::As), whose
// text it carries.
struct LaunchError : base::ErrorDetail {};
base::Error newLaunchError(const base::Error& rpcErr);

// Calls the hook with a copy of the request. A hook error that carries an
// RPCError is returned as it is; any other becomes RPCError -32603
// "launch: " + its text, reason "spawn_failed".
base::Result<LaunchSpec> runLaunch(const base::Context& ctx, const LaunchFunc& hook, LaunchRequest req);

// For a LaunchError anywhere in the chain: the reason of its RPCError
// ("spawn_failed" when there is none) and its message.
struct LaunchRefusal {
  std::string Code;
  std::string Detail;
};
std::optional<LaunchRefusal> launchRefusal(const base::Error& err);

// ---- Prepared commands ----

// Who a core session's commands start for.
ProcessContext sessionProcessContext(const CoreSession& s);

// A prepared command.
struct ToolLaunch {
  std::string dir;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::optional<RunAs> runAs;
};

// Prepares a shell command of a session through the core's Launch hook
// (when set): the environment rule, QEV_MEMORY_DIR when the session files
// mirror memory for the agent session, the working directory, and the
// session's run-as account, which the hook cannot change.
base::Result<ToolLaunch> launchTool(const Core& core, const base::Context& ctx, const CoreSession& s,
                                    const ProcessContext& pc, const std::string& callID, const std::string& command,
                                    const std::string& cwd, const std::string& writePath,
                                    const std::map<std::string, std::string>& explicitVars);

// A command in a process group of its own: the context's end sends SIGKILL
// to the whole group, and the wait for its output ends at most 2 s after
// it has exited or been killed.
std::unique_ptr<Command> toolCommand(const std::vector<std::string>& argv);
// Starts the command and waits for its end.
CommandResult runCommand(const base::Context& ctx, Command& cmd);

// ---- Capped output ----

// Keeps the first `limit` bytes written; the rest is dropped and reported
// as written, so the command never sees a write error.
class CappedBuffer final : public OutputWriter {
 public:
  explicit CappedBuffer(size_t limit) : limit_(limit) {}
  base::Error Write(std::string_view data) override EXCLUDES(mu_);
  // The kept bytes, then "\n[truncated]" when something was dropped.
  std::string String() const EXCLUDES(mu_);
  bool Truncated() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;  // written by the copying task, read after the wait
  std::string buf_ GUARDED_BY(mu_);
  size_t limit_;
  bool truncated_ GUARDED_BY(mu_) = false;
};

inline constexpr std::string_view TruncatedMarker = "\n[truncated]";

}  // namespace qevexecutor
