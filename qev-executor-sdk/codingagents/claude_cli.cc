#include "qev-executor-sdk/codingagents/claude_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/confined_dir.h"
#include "base/crypto.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/channel/tables.h"
#include "qev-executor-sdk/codingagents/claude_harness.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr std::string_view mcpConfigName = "mcp.json";

// A new private folder "<prefix><16 hex>" in the state folder, created
// without following a link and handed to the run-as account; its name.
base::Result<std::string> makePrivateEntry(const base::fs::ConfinedDir& state, std::string_view prefix,
                                           const std::optional<RunAs>& runAs) {
  auto hex = base::crypto::RandomHex(8);
  if (!hex) return std::unexpected(hex.error());
  std::string name = std::string(prefix) + *hex;
  if (base::Error err = state.Mkdir(name, 0700)) return std::unexpected(err);
  base::Error err = state.Chmod(name, 0700);
  if (!err && runAs) err = state.Chown(name, runAs->UID, runAs->GID);
  if (err) {
    (void)state.RemoveAll(name);
    return std::unexpected(err);
  }
  return name;
}

void removeEntry(const std::string& stateDir, const std::string& name) {
  auto state = base::fs::ConfinedDir::Open(stateDir);
  if (state) (void)state->RemoveAll(name);
}

base::Error badModels() { return base::New("claude initialize reported no models: refused (fail-closed)"); }

// The models of an initialize response: each entry's value, display name
// and, when it supports an effort, its effort levels that are the runtime's
// words, in their order.
base::Result<std::vector<AgentModel>> initModels(const json::RawValue& raw) {
  auto v = raw.Parse();
  if (!v || !v->is_object()) return std::unexpected(badModels());
  const json::Value* models = json::Member(*v, "models");
  if (!models || !models->is_array() || models->empty()) return std::unexpected(badModels());
  const auto& efforts = reasoningEfforts();
  std::vector<AgentModel> out;
  for (const auto& m : *models) {
    if (!m.is_object()) return std::unexpected(badModels());
    AgentModel am;
    bool supports = false;
    std::vector<std::string> levels;
    json::Fields f(m);
    f.Get("value", am.ID).Get("displayName", am.DisplayName).Get("supportsEffort", supports).Get(
        "supportedEffortLevels", levels);
    if (f.Err()) return std::unexpected(badModels());
    if (supports) {
      for (const auto& l : levels) {
        if (std::find(efforts.begin(), efforts.end(), l) != efforts.end()) am.ThinkingLevels.push_back(l);
      }
    }
    out.push_back(std::move(am));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& claudeCLIEnv() {
  static const std::vector<std::string> env = {"CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=90000"};
  return env;
}

// ---- The adapter ----

ClaudeCLIAdapter::ClaudeCLIAdapter(ClaudeCLIOptions opts) : opts_(std::move(opts)) {}

ClaudeCLIAdapter::~ClaudeCLIAdapter() {
  if (mcp_) mcp_->close();
}

void ClaudeCLIAdapter::log(std::string_view level, const std::string& message, const base::Error& err) const {
  if (env_.Log) env_.Log(level, message, err);
}

std::vector<std::string> ClaudeCLIAdapter::processEnv() const {
  std::vector<std::string> env;
  for (auto& e : baseAgentEnv(env_.RunAs)) putEnvEntry(env, std::move(e));
  for (const auto& e : claudeCLIEnv()) putEnvEntry(env, e);
  for (const auto& e : env_.Env) putEnvEntry(env, e);
  return env;
}

std::vector<std::string> ClaudeCLIAdapter::args(const CliSpawn& s, const std::string& mcpConfig) const {
  std::vector<std::string> a;
  if (!env_.Command.empty()) a.assign(env_.Command.begin() + 1, env_.Command.end());
  for (const char* x : {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                        "--include-partial-messages", "--replay-user-messages", "--permission-prompt-tool", "stdio",
                        "--permission-mode", "default", "--tools", ""}) {
    a.emplace_back(x);
  }
  a.insert(a.end(), {"--mcp-config", mcpConfig, "--strict-mcp-config", "--setting-sources", ""});
  if (s.noSession) {
    a.emplace_back("--no-session-persistence");
  } else if (s.resume) {
    a.insert(a.end(), {"--resume", s.id});
  } else {
    a.insert(a.end(), {"--session-id", s.id});
  }
  if (!s.system.empty()) a.insert(a.end(), {"--system-prompt", s.system});
  if (!s.model.empty() && s.model != "default") a.insert(a.end(), {"--model", s.model});
  return a;
}

std::string ClaudeCLIAdapter::mcpConfig(const std::string& token) const {
  std::string out = "{\"mcpServers\":{\"qev\":{\"type\":\"http\",\"url\":";
  json::AppendString(out, toolServerURL() + "/mcp");
  out += ",\"headers\":{\"Authorization\":";
  json::AppendString(out, "Bearer " + token);
  out += "}}}}";
  return out;
}

base::Result<std::string> ClaudeCLIAdapter::writeMCPConfig(const std::string& token) {
  // The token goes through a file only the process's account may read, never
  // on the command line, which every local user can read.
  auto state = base::fs::ConfinedDir::Open(env_.StateDir);
  if (!state) return std::unexpected(state.error());
  auto name = makePrivateEntry(*state, "mcp-", env_.RunAs);
  if (!name) return std::unexpected(name.error());
  const std::string rel = *name + "/" + std::string(mcpConfigName);
  base::Error err;
  auto file = state->OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) err = file.error();
  if (!err) err = file->Chmod(0600);
  if (!err && env_.RunAs && ::fchown(file->fd(), env_.RunAs->UID, env_.RunAs->GID) != 0) {
    err = base::PathError("chown", env_.StateDir + "/" + rel, base::LastErrno());
  }
  if (!err) err = file->WriteAll(mcpConfig(token));
  if (!err) err = file->Close();
  if (err) {
    (void)state->RemoveAll(*name);
    return std::unexpected(err);
  }
  return *name;
}

void ClaudeCLIAdapter::removeStateEntry(const std::string& name) const { removeEntry(env_.StateDir, name); }

base::Error ClaudeCLIAdapter::checkFile() {
  if (!exe_) return base::New("claude is not started");
  return checkPinnedFile(*exe_, pin_, "claude");
}

base::Result<std::shared_ptr<CliProc>> ClaudeCLIAdapter::spawn(const base::Context& ctx, const CliSpawn& s) {
  auto startFailed = [](const base::Error& err) {
    return std::unexpected(NewAgentError("agent_unavailable", "start claude: " + err.message(), err));
  };
  // The file runs only while it is still the one whose digest matched.
  if (base::Error err = checkFile()) return startFailed(err);
  auto name = writeMCPConfig(s.token);
  if (!name) return startFailed(name.error());
  std::vector<std::string> env = processEnv();
  putEnvEntry(env, "CLAUDE_CODE_EFFORT_LEVEL=" + (s.effort.empty() ? std::string("unset") : s.effort));
  std::vector<std::string> argv = {env_.Command[0]};
  for (auto& a : args(s, env_.StateDir + "/" + *name + "/" + std::string(mcpConfigName))) argv.push_back(std::move(a));
  auto proc = CliProc::start({
      .path = env_.Command[0],
      .execFd = exe_->fd(),
      .args = std::move(argv),
      .env = std::move(env),
      .dir = s.cwd,
      .runAs = env_.RunAs,
      .log = env_.Log,
      .cancelGrace = env_.CancelGrace,
      .killGrace = env_.KillGrace,
      .model = s.model,
      .effort = s.effort,
      .turnTools = s.turnTools,
      .onExit = [stateDir = env_.StateDir, name = *name] { removeEntry(stateDir, name); },
      .maxLine = limits.maxLine,
      .maxRequests = limits.maxRequests,
  });
  if (!proc) {
    removeStateEntry(*name);
    return startFailed(proc.error());
  }
  auto [ictx, cancel] = base::WithTimeout(ctx, limits.initialize);
  auto init = (*proc)->control(ictx, json::Value{{"subtype", "initialize"}});
  cancel();
  if (!init) {
    (*proc)->stop(env_.KillGrace);
    std::string text = (*proc)->exitText();
    if (text.find("No conversation found") != std::string::npos) {
      return std::unexpected(NewAgentError(
          "agent_error", "the local conversation " + s.id + " was not found; it is not recreated", init.error()));
    }
    return std::unexpected(NewAgentError(
        "agent_unavailable", "claude initialize: " + init.error().message() + ": " + text, init.error()));
  }
  (*proc)->init = std::move(*init);
  return *proc;
}

base::Result<std::vector<AgentModel>> ClaudeCLIAdapter::probe(const base::Context& ctx) {
  auto state = base::fs::ConfinedDir::Open(env_.StateDir);
  if (!state) return std::unexpected(state.error());
  auto name = makePrivateEntry(*state, "probe-", env_.RunAs);
  if (!name) return std::unexpected(name.error());
  base::Cleanup cleanup([&state = *state, &name = *name] { (void)state.RemoveAll(name); });
  auto proc = spawn(ctx, {.cwd = env_.StateDir + "/" + *name, .token = mcp_->probeToken(), .noSession = true});
  if (!proc) return std::unexpected(proc.error());
  (*proc)->stop(env_.KillGrace);
  return initModels((*proc)->init);
}

base::Result<BrainCapabilities> ClaudeCLIAdapter::Start(const base::Context& ctx, const BrainEnv& env) {
  if (env.PlatformModel) {
    return std::unexpected(base::New(
        "qevexecutor: the Claude CLI uses the node owner's own credentials; PlatformModel (harness_model) is not "
        "allowed"));
  }
  if (!env.Models.empty()) {
    return std::unexpected(
        base::New("qevexecutor: ACPAgentOptions.Models: the Claude CLI reports the models its owner's account may use"));
  }
  if (env.Command.empty()) return std::unexpected(base::New("qevexecutor: the Claude CLI needs a command"));
  env_ = env;
  const std::vector<Pin>& pins = opts_.Pins.empty() ? StartupTables().ClaudeCLIPins : opts_.Pins;
  auto pinned = checkClaudePin(ctx, {.command = env_.Command,
                                     .executable = opts_.Executable,
                                     .pins = &pins,
                                     .platform = std::string(claudePlatformKey()),
                                     .env = processEnv(),
                                     .runAs = env_.RunAs,
                                     .versionTimeout = limits.version});
  if (!pinned) return std::unexpected(pinned.error());
  pin_ = std::move(pinned->pin);
  exe_ = std::move(pinned->file);
  auto server = CliToolServer::start({
      .Lookup = [weak = weak_from_this()](std::string_view token) -> std::shared_ptr<CliConv> {
        auto self = weak.lock();
        return self ? self->convByToken(token) : nullptr;
      },
      .Log = env_.Log,
  });
  if (!server) return std::unexpected(server.error());
  mcp_ = std::move(*server);
  auto models = probe(ctx);
  if (!models) {
    mcp_->close();
    return std::unexpected(models.error());
  }
  return codingAgentCapabilities(env_.HarnessID.empty() ? "claude-code" : env_.HarnessID, pin_.Version,
                                 "claude-cli/stream-json", "claude", std::move(*models));
}

base::Error ClaudeCLIAdapter::Close() {
  std::vector<std::shared_ptr<CliConv>> convs;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [token, conv] : convs_) convs.push_back(conv);
  }
  for (auto& conv : convs) conv->shut(env_.KillGrace);
  if (mcp_) mcp_->close();
  return {};
}

bool ClaudeCLIAdapter::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

void ClaudeCLIAdapter::registerConv(std::shared_ptr<CliConv> conv) {
  std::lock_guard lk(mu_);
  convs_[conv->placeholder()] = std::move(conv);
}

void ClaudeCLIAdapter::forgetConv(const CliConv& conv) {
  std::lock_guard lk(mu_);
  auto it = convs_.find(conv.placeholder());
  if (it != convs_.end() && it->second.get() == &conv) convs_.erase(it);
}

std::shared_ptr<CliConv> ClaudeCLIAdapter::convByToken(std::string_view token) {
  std::lock_guard lk(mu_);
  std::shared_ptr<CliConv> found;
  // Every token of equal length is compared in full, so the time taken does
  // not tell how much of a guess was right.
  for (const auto& [placeholder, conv] : convs_) {
    if (placeholder.size() == token.size() && base::crypto::ConstantTimeEqual(placeholder, token)) found = conv;
  }
  return found;
}

}  // namespace qevexecutor
