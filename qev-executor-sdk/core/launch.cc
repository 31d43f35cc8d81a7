#include "qev-executor-sdk/core/launch.h"

#include <algorithm>
#include <cstdlib>

#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/tables.h"

namespace qevexecutor {

const std::vector<std::string>& baseEnvNames() { return StartupTables().BaseEnv; }

std::optional<std::string> processEnv(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool envDenied(const CoreOptions& opts, std::string_view name) {
  return deniedEnvName(name) || (opts.DenyEnv && opts.DenyEnv(name));
}

base::Result<std::vector<std::string>> toolEnv(const CoreOptions& opts,
                                               const std::map<std::string, std::string>& explicitVars,
                                               const std::optional<RunAs>& runAs, const EnvLookup& lookup) {
  if (explicitVars.size() > MaxEnvEntries) return base::Errorf("env exceeds {} entries", MaxEnvEntries);
  std::map<std::string, std::string> values;
  for (const auto& name : baseEnvNames()) {
    if (opts.DenyEnv && opts.DenyEnv(name)) continue;
    if (auto v = lookup(name)) setEnvValue(values, name, *v, false);
  }
  size_t total = 0;
  for (const auto& [name, value] : explicitVars) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      return base::Errorf("env key {} is invalid", base::Quote(name));
    if (envDenied(opts, name)) return base::Errorf("env {} is not allowed", name);
    setEnvValue(values, name, value, false);
    total += name.size() + value.size();
  }
  if (total > MaxEnvBytes) return base::Errorf("env exceeds {} bytes", MaxEnvBytes);
  // The operator's variables win over the agent's and over the base.
  for (const auto& [name, value] : opts.Env) setEnvValue(values, name, value, false);
  if (runAs) {
    if (runAs->Home.empty()) values.erase("HOME");
    else values["HOME"] = runAs->Home;
    if (runAs->User.empty()) values.erase("USER");
    else values["USER"] = runAs->User;
  }
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  // Byte order of the whole entries: a name with a byte below '=' sorts
  // differently from the names alone.
  std::sort(out.begin(), out.end());
  return out;
}

void setEnvValue(std::map<std::string, std::string>& values, const std::string& key, const std::string& value,
                 bool fold) {
  if (fold) {
    std::erase_if(values, [&](const auto& kv) { return kv.first != key && base::EqualFoldASCII(kv.first, key); });
  }
  values[key] = value;
}

std::vector<std::string> withEnv(std::vector<std::string> env, const std::map<std::string, std::string>& vars) {
  if (vars.empty()) return env;
  std::erase_if(env, [&](const std::string& e) { return vars.contains(e.substr(0, e.find('='))); });
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  std::sort(env.begin(), env.end());
  return env;
}

// ---- The launch hook ----

base::Error newLaunchError(const base::Error& rpcErr) {
  return base::WithDetail(std::make_shared<LaunchError>(), rpcErr.message(), rpcErr);
}

base::Result<LaunchSpec> runLaunch(const base::Context& ctx, const LaunchFunc& hook, LaunchRequest req) {
  auto spec = hook(ctx, req);
  if (spec) return std::move(*spec);
  if (const auto* rpc = base::As<RPCError>(spec.error())) return NewRPCError(rpc->Code, rpc->Message, rpc->Data);
  return NewRPCError(base::rpc::InternalError, "launch: " + spec.error().message(),
                     JSONRPCErrorData{.Reason = "spawn_failed"});
}

std::optional<LaunchRefusal> launchRefusal(const base::Error& err) {
  if (!base::As<LaunchError>(err)) return std::nullopt;
  const auto* rpc = base::As<RPCError>(err);
  if (!rpc) return LaunchRefusal{.Code = "spawn_failed", .Detail = err.message()};
  std::string code = rpc->Data && !rpc->Data->Reason.empty() ? rpc->Data->Reason : "spawn_failed";
  return LaunchRefusal{.Code = std::move(code), .Detail = rpc->Message};
}

// ---- Prepared commands ----

ProcessContext sessionProcessContext(const CoreSession& s) {
  ProcessContext pc{.SessionID = s.ID(), .Client = s.client()};
  auto params = s.Assignment();
  if (auto it = params.Metadata.find("agent_session_id"); it != params.Metadata.end()) pc.AgentSessionID = it->second;
  if (!params.Metadata.empty()) pc.Metadata = std::move(params.Metadata);
  return pc;
}

base::Result<ToolLaunch> launchTool(const Core& core, const base::Context& ctx, const CoreSession& s,
                                    const ProcessContext& pc, const std::string& callID, const std::string& command,
                                    const std::string& cwd, const std::string& writePath,
                                    const std::map<std::string, std::string>& explicitVars) {
  ToolLaunch out{.argv = shellArgv(command), .runAs = s.runAs()};
  out.env = TRY(toolEnv(core.options(), explicitVars, out.runAs));
  if (auto files = core.sessionFiles(); files && !pc.AgentSessionID.empty() && files->mirrorsMemory(pc.AgentSessionID))
    out.env = withEnv(std::move(out.env), {{"QEV_MEMORY_DIR", files->MemoryDir(pc.AgentSessionID)}});
  const auto& hook = core.options().Launch;
  if (!hook) {
    out.dir = TRY(s.ResolveCwd(cwd));
    return out;
  }
  auto defaultCwd = TRY(s.ResolveCwd(""));
  LaunchRequest req;
  static_cast<ProcessContext&>(req) = pc;
  req.Tool = "bash";
  req.ToolCallID = callID;
  req.WritePath = writePath;
  req.Argv = out.argv;
  req.Env = out.env;
  req.Cwd = cwd;
  req.DefaultCwd = std::move(defaultCwd);
  auto spec = runLaunch(ctx, hook, std::move(req));
  if (!spec) return newLaunchError(spec.error());
  if (spec->Env) out.env = std::move(*spec->Env);
  if (!spec->Dir.empty() && spec->Dir.front() != '/')
    return newLaunchError(NewRPCError(base::rpc::InternalError,
                                      fmt::format("launch: dir {} is not absolute", base::Quote(spec->Dir)),
                                      JSONRPCErrorData{.Reason = "spawn_failed"}));
  if (!spec->Dir.empty()) out.dir = spec->Dir;
  else out.dir = TRY(s.ResolveCwd(cwd));
  if (!spec->Argv.empty()) out.argv = std::move(spec->Argv);
  // The account stays the session's whatever the hook answered.
  out.runAs = s.runAs();
  return out;
}

std::unique_ptr<Command> toolCommand(const std::vector<std::string>& argv) {
  auto cmd = std::make_unique<Command>();
  cmd->Argv = argv;
  setProcessGroup(*cmd);
  return cmd;
}

CommandResult runCommand(const base::Context& ctx, Command& cmd) {
  if (auto err = cmd.Start(ctx)) return CommandResult{.Err = err};
  return cmd.Wait();
}

// ---- Capped output ----

base::Error CappedBuffer::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  size_t room = limit_ > buf_.size() ? limit_ - buf_.size() : 0;
  if (data.size() > room) truncated_ = true;
  buf_.append(data.substr(0, std::min(room, data.size())));
  return {};
}

std::string CappedBuffer::String() const {
  std::lock_guard lk(mu_);
  if (!truncated_) return buf_;
  return buf_ + std::string(TruncatedMarker);
}

bool CappedBuffer::Truncated() const {
  std::lock_guard lk(mu_);
  return truncated_;
}

}  // namespace qevexecutor
