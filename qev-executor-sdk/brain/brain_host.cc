#include "qev-executor-sdk/brain/brain_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/core/computer_use.h"
#include "qev-executor-sdk/core/core.h"

namespace qevexecutor {

namespace json = base::json;

const char* const DefaultACPSystemPrompt =
    "You are an agent running on the user's computer through the QEV managed-agent service.\n"
    "Your tools run on this computer, in the working directory %s; use paths under it.\n"
    "Be concise. When a task is done, say what you did.";

namespace {

constexpr base::Duration refreshWindow = std::chrono::minutes(10);
constexpr base::Duration refreshTimeout = std::chrono::seconds(10);
constexpr base::Duration backoffFirst = std::chrono::seconds(5);
constexpr base::Duration backoffMax = std::chrono::seconds(60);

bool headerNameChar(char c) {
  if (base::IsAlnumASCII(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isHeaderName(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), headerNameChar); }

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string joinComma(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string formatTime(base::TimePoint t) { return base::FormatRFC3339Nano(t); }

}  // namespace

json::Value ToJSON(const BrainTool& t) {
  json::Value v = json::Value::object();
  v["name"] = t.Name;
  v["description"] = t.Description;
  v["parameters"] = t.Parameters;
  v["readOnly"] = t.ReadOnly;
  v["kind"] = t.Kind;
  if (!t.Permission.empty()) v["permission"] = t.Permission;
  return v;
}

const std::vector<std::string>& reasoningEfforts() {
  static const std::vector<std::string> efforts = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
  return efforts;
}

base::Result<std::optional<std::vector<AgentModel>>> acpCheckModels(const std::vector<AgentModel>& models) {
  std::set<std::string> ids;
  const auto& efforts = reasoningEfforts();
  for (const auto& m : models) {
    if (m.ID.empty() || !ids.insert(m.ID).second) {
      return std::unexpected(base::Errorf(
          "qevexecutor: ACPAgentOptions.Models: model ids must be set and distinct, got {}", base::Quote(m.ID)));
    }
    std::set<std::string> seen;
    for (const auto& level : m.ThinkingLevels) {
      if (std::find(efforts.begin(), efforts.end(), level) == efforts.end() || !seen.insert(level).second) {
        return std::unexpected(base::Errorf("qevexecutor: ACPAgentOptions.Models[{}].ThinkingLevels: {} must be one of {}, once",
                                            m.ID, base::Quote(level), joinComma(efforts, ", ")));
      }
    }
    if (!m.DefaultThinkingLevel.empty() && !seen.contains(m.DefaultThinkingLevel)) {
      return std::unexpected(
          base::Errorf("qevexecutor: ACPAgentOptions.Models[{}].DefaultThinkingLevel {} is not one of its ThinkingLevels",
                       m.ID, base::Quote(m.DefaultThinkingLevel)));
    }
  }
  if (models.empty()) return std::nullopt;
  return models;
}

std::optional<std::vector<AgentModel>> acpAgentModels(const std::vector<AgentModel>& models,
                                                      const std::vector<std::string>& efforts) {
  if (models.empty()) return std::nullopt;
  std::vector<AgentModel> out;
  for (const auto& m : models) {
    AgentModel c = m;
    c.ThinkingLevels.clear();
    for (const auto& level : m.ThinkingLevels) {
      if (std::find(efforts.begin(), efforts.end(), level) != efforts.end()) c.ThinkingLevels.push_back(level);
    }
    if (std::find(c.ThinkingLevels.begin(), c.ThinkingLevels.end(), c.DefaultThinkingLevel) == c.ThinkingLevels.end()) {
      c.DefaultThinkingLevel.clear();
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string acpToolsViolation(const std::vector<std::string>& want, std::vector<std::string> catalog) {
  std::sort(catalog.begin(), catalog.end());
  std::string got = joinComma(catalog, ",");
  if (got == joinComma(want, ",")) return "";
  return fmt::format("agent exposes tools [{}], not exactly the platform tools: refused (fail-closed)", got);
}

// ---- Platform model credential ----

AcpPlatformModel::AcpPlatformModel(const BrainHost* host, std::string sessionID, std::string turnID,
                                   RefreshFunc refresh, std::string base, std::string token,
                                   base::TimePoint expiresAt)
    : host_(host),
      sessionID_(std::move(sessionID)),
      turnID_(std::move(turnID)),
      refresh_(std::move(refresh)),
      base_(trimSlashes(std::move(base))),
      token_(std::move(token)),
      expiresAt_(expiresAt),
      backoff_({.Base = backoffFirst, .Max = backoffMax}),
      retryAt_(base::ZeroTime) {}

int AcpPlatformModel::failures() {
  std::lock_guard lk(mu_);
  return backoff_.Failures();
}
base::TimePoint AcpPlatformModel::retryAt() {
  std::lock_guard lk(mu_);
  return retryAt_;
}
base::TimePoint AcpPlatformModel::expiresAt() {
  std::lock_guard lk(mu_);
  return expiresAt_;
}

std::pair<std::string, std::string> AcpPlatformModel::currentLocked() {
  // The token may travel only where the executor channel's rule allows: a
  // base that breaks it is never handed out, so nothing is sent.
  if (!SecureEndpoint(base_)) return {"", ""};
  return {base_, token_};
}

std::pair<std::string, std::string> AcpPlatformModel::credential() {
  std::lock_guard lk(mu_);
  base::Clock& clock = host_->clock();
  base::TimePoint now = clock.Now();
  if (expiresAt_ == base::ZeroTime || expiresAt_ - now > refreshWindow || now < retryAt_) return currentLocked();

  base::Error err;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), refreshTimeout);
  auto res = refresh_ ? refresh_(ctx) : base::Result<ModelTokenRefreshResult>(std::unexpected(base::New("no refresh")));
  cancel();
  base::TimePoint newExpiry;
  std::string newBase;
  if (!res) {
    err = res.error();
  } else {
    auto exp = base::ParseRFC3339(res->ExpiresAt);
    newBase = trimSlashes(res->ModelBaseURL);
    if (res->ModelToken.empty() || !exp) {
      err = base::Errorf("model_token.refresh returned an unusable credential (token empty={}, expires_at {})",
                         res->ModelToken.empty(), base::Quote(res->ExpiresAt));
    } else if (!newBase.empty() && !SecureEndpoint(newBase)) {
      err = base::New(
          "model_token.refresh returned an unusable credential (the model base address is neither https nor a "
          "loopback http address)");
    } else {
      newExpiry = *exp;
    }
  }
  now = clock.Now();
  if (err) {
    retryAt_ = now + backoff_.Failed();
    host_->log(LogError,
               fmt::format("model token refresh failed for session {} turn {} (attempt {}, expires {}); forwarding "
                           "with the current token",
                           sessionID_, turnID_, backoff_.Failures(), formatTime(expiresAt_)),
               err);
    return currentLocked();
  }
  token_ = res->ModelToken;
  expiresAt_ = newExpiry;
  backoff_.Reset();
  retryAt_ = base::ZeroTime;
  if (!newBase.empty()) base_ = newBase;
  host_->log(LogInfo, fmt::format("model token refreshed for session {} turn {} (expires {})", sessionID_, turnID_,
                                  formatTime(expiresAt_)));
  return currentLocked();
}

// ---- The host ----

BrainHost::~BrainHost() = default;

void BrainHost::log(std::string_view level, const std::string& message, const base::Error& err) const {
  if (opts_.OnLog) opts_.OnLog(LogEvent{.Level = std::string(level), .Message = message, .Err = err});
}

AcpRoute BrainHost::route(const AcpRouteTurn& turn, const std::string& model) const {
  auto meta = [&](const char* key) -> std::string {
    auto it = turn.Metadata.find(key);
    return it == turn.Metadata.end() ? std::string() : it->second;
  };
  std::string baseURL = meta("model_base_url"), token = meta("model_token");
  if (!baseURL.empty() && !token.empty()) {
    base::TimePoint expires = base::ZeroTime;
    if (auto t = base::ParseRFC3339(meta("model_token_expires_at"))) expires = *t;
    AcpRoute r;
    r.platform = std::make_shared<AcpPlatformModel>(this, turn.SessionID, turn.TurnID, turn.Refresh, baseURL, token,
                                                    expires);
    return r;
  }
  return AcpRoute{.baseURL = trimSlashes(opts_.Upstream.BaseURL),
                  .model = model,
                  .header = opts_.Upstream.Header,
                  .sessionHeader = opts_.Upstream.SessionHeader};
}

AgentCapability BrainHost::Capability() const {
  AgentCapability c;
  c.Enabled = true;
  c.Models = models_;
  c.PermissionModes = {"default", "accept_edits"};
  c.InteractionKinds = {"permission"};
  c.FileInputs = harness_.ImageInputs && (static_cast<bool>(opts_.InputFiles) || opts_.PlatformTools);
  c.InputByReference = false;
  c.Steering = caps_.Steering;
  c.HistoryRebuild = caps_.HistoryRebuild;
  c.MaxSessions = opts_.MaxSessions;
  c.TurnResume = true;
  c.PlatformCredentials = {opts_.PlatformTools ? "brain_tools" : "platform_tools"};
  if (opts_.PlatformModel) c.PlatformCredentials.push_back("harness_model");
  c.CustomTools = caps_.CustomTools;
  c.HostTools = caps_.HostTools && opts_.PlatformTools;
  c.MCPTools = false;
  c.PlatformTools = !opts_.PlatformTools;
  c.Harness = harness_;
  c.Harnesses = {harness_};
  c.InputSkills = caps_.InputSkills;
  c.BrowserExistingProfile = caps_.HostTools && adapter_->localBrowserProfile() && opts_.Core &&
                             browserExistingProfileAvailable(opts_.Core->options().ComputerUse.get());
  c.WorkingLog = false;
  c.ContextMaintenance = false;
  return c;
}

base::Error BrainHost::Close() {
  base::Error err = adapter_->Close();
  if (opts_.Core) opts_.Core->background().killAll();
  return err;
}

namespace {

// Creates dir and its missing parents with mode 0700 and, with an account,
// gives dir to it without following a link.
base::Error prepareStateDir(const std::string& dir, const std::optional<RunAs>& runAs) {
  if (base::Error err = base::fs::MkdirAll(dir, 0700)) return err;
  if (!runAs) return {};
  for (;;) {
    if (::lchown(dir.c_str(), runAs->UID, runAs->GID) == 0) return {};
    if (errno == EINTR) continue;
    return base::PathError("chown", dir, base::LastErrno());
  }
}

// The forms the options must have (the required ones are checked first);
// the models are kept as checked.
base::Error checkHostOptions(ACPAgentOptions& opts) {
  if (!opts.Command[0].starts_with("/")) {
    return base::Errorf("qevexecutor: ACPAgentOptions.Command[0] must be an absolute path, got {} (no PATH lookup)",
                        base::Quote(opts.Command[0]));
  }
  if (!opts.Upstream.SessionHeader.empty() && !isHeaderName(opts.Upstream.SessionHeader)) {
    return base::Errorf("qevexecutor: ACPAgentOptions.Upstream.SessionHeader {} is not an HTTP header name",
                        base::Quote(opts.Upstream.SessionHeader));
  }
  for (const auto& [name, value] : opts.ToolPolicy) {
    if (name.empty() || (value != "allow" && value != "ask" && value != "deny")) {
      return base::Errorf(
          "qevexecutor: ACPAgentOptions.ToolPolicy[{}] = {}: the tool must be named and the value allow, ask or deny",
          base::Quote(name), base::Quote(value));
    }
  }
  auto models = acpCheckModels(opts.Models);
  if (!models) return models.error();
  opts.Models = models->value_or(std::vector<AgentModel>{});
  if (!opts.SessionFilesRoot.empty() && !opts.SessionFilesRoot.starts_with("/")) {
    return base::Errorf("qevexecutor: ACPAgentOptions.SessionFilesRoot must be an absolute path, got {}",
                        base::Quote(opts.SessionFilesRoot));
  }
  if (opts.SessionMounts) {
    for (const auto& m : *opts.SessionMounts) {
      if (m != "uploads" && m != "skills" && m != "outputs" && m != "memory") {
        return base::Errorf("qevexecutor: ACPAgentOptions.SessionMounts: {} is not uploads, skills, outputs or memory",
                            base::Quote(m));
      }
    }
  }
  return {};
}

// The defaults; the resident limit stays within the core's session limit.
base::Error fillHostDefaults(ACPAgentOptions& opts) {
  if (opts.Model.empty()) opts.Model = opts.Upstream.Model.empty() ? "default" : opts.Upstream.Model;
  if (opts.SystemPrompt.empty()) opts.SystemPrompt = DefaultACPSystemPrompt;
  if (opts.MaxSessions < 1) opts.MaxSessions = 8;
  const int64_t coreMax = opts.Core->options().MaxSessions;
  if (opts.MaxResidentSessions > coreMax) {
    return base::Errorf("qevexecutor: ACPAgentOptions.MaxResidentSessions {} exceeds the Core's MaxSessions {}",
                        opts.MaxResidentSessions, coreMax);
  }
  if (opts.MaxResidentSessions < 1) opts.MaxResidentSessions = coreMax * 75 / 100;
  opts.MaxResidentSessions = std::max(opts.MaxResidentSessions, opts.MaxSessions);
  if (opts.CancelGrace <= base::Duration::zero()) opts.CancelGrace = std::chrono::seconds(10);
  if (opts.KillGrace <= base::Duration::zero()) opts.KillGrace = std::chrono::seconds(3);
  if (opts.AllowedRoots.empty()) opts.AllowedRoots = {opts.Core->options().WorkRoot};
  return {};
}

// Turn folders are compared with the roots' real paths.
base::Error resolveAllowedRoots(std::vector<std::string>& roots) {
  for (auto& root : roots) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(root, ec);
    if (ec) return base::Wrap(base::Errno(ec.value()), fmt::format("qevexecutor: allowed root {}", base::Quote(root)));
    root = resolved.string();
  }
  return {};
}

}  // namespace

BrainEnv BrainHost::brainEnv(const std::optional<RunAs>& runAs) {
  const ACPAgentOptions& o = opts_;
  return BrainEnv{
      .Command = o.Command,
      .Env = o.Env,
      .StateDir = o.StateDir,
      .RunAs = runAs,
      .PlatformModel = o.PlatformModel,
      .Upstream = o.Upstream,
      .Models = o.Models,
      .CancelGrace = o.CancelGrace,
      .KillGrace = o.KillGrace,
      .HarnessID = o.HarnessID,
      .Log = [this](std::string_view level, const std::string& message, const base::Error& err) {
        log(level, message, err);
      },
      .ModelProxy = o.ModelProxy,
  };
}

void BrainHost::adoptCapabilities(BrainCapabilities caps) {
  caps_ = std::move(caps);
  harness_ = caps_.Harness;
  harness_.ImageInputs = caps_.ImageInputs;
  if (caps_.ModelCredentials == "owner") {
    harness_.ModelCredentials = "owner";
    harness_.Models = caps_.Models.value_or(std::vector<AgentModel>{});
  }
  if (caps_.Models) {
    models_ = *caps_.Models;
    return;
  }
  const auto& declared = opts_.Models;
  models_ = acpAgentModels(declared, caps_.ThinkingLevels).value_or(std::vector<AgentModel>{});
  bool levels =
      std::any_of(declared.begin(), declared.end(), [](const AgentModel& m) { return !m.ThinkingLevels.empty(); });
  if (!declared.empty() && caps_.ThinkingLevels.empty() && levels) {
    log(LogWarn, "the brain takes no reasoning effort; the models are declared without thinking levels");
  }
}

base::Result<std::shared_ptr<BrainHost>> NewBrainHost(const base::Context& ctx, std::shared_ptr<BrainAdapter> adapter,
                                                      ACPAgentOptions opts) {
  if (opts.Command.empty() || !opts.Core || opts.StateDir.empty()) {
    return std::unexpected(base::New("qevexecutor: ACPAgentOptions.Command, Core and StateDir are required"));
  }
  if (!adapter) return std::unexpected(base::New("qevexecutor: a brain adapter is required"));
  TRY(checkHostOptions(opts));
  TRY(fillHostDefaults(opts));
  TRY(resolveAllowedRoots(opts.AllowedRoots));
  const auto& runAs = opts.Core->options().RunAs;
  if (base::Error err = prepareStateDir(opts.StateDir, runAs)) return std::unexpected(err);

  std::shared_ptr<BrainHost> host(new BrainHost());
  host->clock_ = opts.Clock ? opts.Clock : &base::RealClock();
  host->opts_ = std::move(opts);
  host->adapter_ = std::move(adapter);
  auto caps = host->adapter_->Start(ctx, host->brainEnv(runAs));
  if (!caps) return std::unexpected(caps.error());
  host->adoptCapabilities(std::move(*caps));
  return host;
}

}  // namespace qevexecutor
