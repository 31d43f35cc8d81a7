// Opening a turn: the checks against what this host offers, the working
// directory, model and tools, the turn ledger, the conversation reference
// and the open plan; and the shared open of a session's conversation.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/brain/agent_acp_profiles.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/brain/computer_tools.h"
#include "qev-executor-sdk/brain/turn_sink.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/mounts.h"
#include "qev-executor-sdk/core/turn_ledger.h"

namespace qevexecutor {

namespace {

using namespace std::chrono_literals;

// An open runs under this limit whoever waits for it.
constexpr base::Duration openLimit = 120s;

constexpr std::string_view profileUnavailable =
    "Your signed-in Chrome is available only to an admitted agent on this computer.";
constexpr std::string_view cwdForbidden = "forbidden: cwd is outside the executor's allowed roots";

base::Error profileRefusal() {
  return NewRPCError(base::rpc::executor::CapabilityUnavailable, std::string(profileUnavailable),
                     JSONRPCErrorData{.Capability = "browser_existing_profile",
                                      .Reason = "browser_existing_profile_unavailable"});
}

bool inside(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with("/");
  return path.starts_with(root + "/");
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

}  // namespace

std::string newConversationRef(const std::string& sessionID) {
  auto hex = base::crypto::RandomHex(8);
  if (!hex) {
    // Without the system's random source nothing else works either; a time
    // based suffix still keeps references apart.
    auto t = base::RealClock().Now().time_since_epoch().count();
    return sessionID + "@" + fmt::format("{:016x}", static_cast<uint64_t>(t));
  }
  return sessionID + "@" + *hex;
}

std::shared_ptr<AcpSession> BrainHost::session(const std::string& id) {
  std::lock_guard lk(mu_);
  auto& rec = sessions_[id];
  if (!rec) {
    rec = std::make_shared<AcpSession>();
    rec->id = id;
  }
  return rec;
}

std::shared_ptr<AcpSession> BrainHost::findSession(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::string BrainHost::suspendedRef(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  auto it = suspended_.find(sessionID);
  return it == suspended_.end() ? "" : it->second;
}

bool BrainHost::busy(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionID);
  return it != sessions_.end() && (it->second->turn || it->second->opening);
}

base::Result<std::string> BrainHost::turnCwd(const std::string& sessionID, const std::string& requested) const {
  if (!requested.empty()) {
    // A relative folder would be read against the service's own working
    // folder, which no turn names on purpose.
    if (!requested.starts_with("/"))
      return std::unexpected(NewRPCError(base::rpc::executor::Refused, std::string(cwdForbidden)));
    std::error_code ec;
    auto resolved = std::filesystem::canonical(std::filesystem::path(requested).lexically_normal(), ec);
    if (ec) return std::unexpected(NewRPCError(base::rpc::executor::Refused, std::string(cwdForbidden)));
    std::string dir = resolved.string();
    for (const auto& root : opts_.AllowedRoots) {
      if (inside(dir, root)) return dir;
    }
    return std::unexpected(NewRPCError(base::rpc::executor::Refused, std::string(cwdForbidden)));
  }
  Core& core = *opts_.Core;
  std::string folder = core.workspace("acp", sessionID);
  auto runAs = core.sessionRunAs(CoreKey{"acp", sessionID}, "acp", SessionAssignParams{.SessionID = sessionID});
  if (!runAs) return std::unexpected(runAs.error());
  if (base::Error err = core.createWorkspace(folder, *runAs)) return std::unexpected(err);
  std::error_code ec;
  auto resolved = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(base::PathError("realpath", folder, base::Errno(ec.value())));
  return resolved.string();
}

base::Result<std::pair<std::string, std::string>> BrainHost::turnModel(const AgentTurnConfig& config) const {
  if (!caps_.ModelChoice) return std::pair<std::string, std::string>{};
  if (models_.empty()) return std::pair<std::string, std::string>{opts_.Model, ""};
  std::string name = config.Model.empty() ? opts_.Model : config.Model;
  for (const auto& m : models_) {
    if (m.ID != name) continue;
    if (m.ThinkingLevels.empty()) return std::pair<std::string, std::string>{name, ""};
    if (config.ThinkingLevel.empty()) return std::pair<std::string, std::string>{name, m.DefaultThinkingLevel};
    if (std::find(m.ThinkingLevels.begin(), m.ThinkingLevels.end(), config.ThinkingLevel) != m.ThinkingLevels.end())
      return std::pair<std::string, std::string>{name, config.ThinkingLevel};
    return std::unexpected(NewRPCError(
        base::rpc::InvalidParams, "invalid params: thinking_level " + config.ThinkingLevel + " is not one the model " +
                                      name + " takes (" + join(m.ThinkingLevels, ", ") + ")"));
  }
  if (!config.Model.empty())
    return std::unexpected(NewRPCError(base::rpc::InvalidParams,
                                       "invalid params: model " + name + " is not one of this executor's models"));
  return std::pair<std::string, std::string>{name, ""};
}

base::Result<bool> BrainHost::readHistory(const base::Context& ctx, const std::shared_ptr<AcpSession>& rec,
                                          const TurnStartParams& params) {
  if (!caps_.HistoryRebuild) return false;
  auto events = ReadSessionHistory(ctx, params.SessionID, params.TurnID);
  if (!events)
    return std::unexpected(
        NewRPCError(base::rpc::InternalError, "session history not read: " + events.error().message()));
  bool rebuilt = !events->empty();
  std::lock_guard lk(mu_);
  rec->plan.history = std::move(*events);
  return rebuilt;
}

std::string BrainHost::systemPrompt(const std::string& cwd, const std::string& system,
                                    const std::optional<EnvironmentInfo>& hands) const {
  std::string out = opts_.SystemPrompt;
  for (size_t at = out.find("%s"); at != std::string::npos; at = out.find("%s", at + cwd.size())) {
    out.replace(at, 2, cwd);
  }
  if (hands) out += "\n\n" + handsDescription(*hands);
  if (!system.empty()) out += "\n\n" + system;
  return out;
}

std::string BrainHost::sessionFilesNote(const std::string& sessionID, bool remote) const {
  if (remote || opts_.SessionFilesRoot.empty()) return "";
  auto mounts = sessionMountsFor(opts_.SessionFilesRoot, sessionID, opts_.SessionMounts);
  if (!mounts) {
    log(LogWarn, "session files are not reachable for session " + sessionID, mounts.error());
    return "";
  }
  std::string uploads, skills, outputs;
  for (const auto& m : *mounts) {
    if (m.name == "uploads") uploads = m.dir;
    if (m.name == "skills") skills = m.dir;
    if (m.name == "outputs") outputs = m.dir;
  }
  std::vector<std::string> parts;
  if (!uploads.empty() && !skills.empty()) {
    parts.push_back(fmt::format("the files the user gave this session are in {} and its skills in {}, both read-only.",
                                uploads, skills));
  } else if (!uploads.empty()) {
    parts.push_back(fmt::format("the files the user gave this session are in {}, read-only.", uploads));
  } else if (!skills.empty()) {
    parts.push_back(fmt::format(
        "this session's skills are in {} (one directory per skill, each with a SKILL.md), read-only.", skills));
  }
  if (!outputs.empty()) {
    parts.push_back(fmt::format("Write the deliverables you want the user to get into {} (write and edit work there "
                                "and nowhere outside the working directory).",
                                outputs));
  }
  if (parts.empty()) return "";
  return "Session files (absolute paths; use the read, glob and grep tools): " + join(parts, " ");
}

base::Error BrainHost::openSession(const base::Context& ctx, const std::shared_ptr<AcpSession>& rec) {
  std::shared_ptr<AcpOpening> op;
  bool start = false;
  AcpOpenPlan plan;
  std::shared_ptr<BrainSession> current;
  {
    std::lock_guard lk(mu_);
    if (!rec->opening) {
      rec->opening = std::make_shared<AcpOpening>();
      start = true;
      plan = rec->plan;
      current = rec->brain;
    }
    op = rec->opening;
  }
  auto finish = [this, rec, op](const base::Result<std::shared_ptr<BrainSession>>& res, const std::string& mode) {
    {
      std::lock_guard lk(mu_);
      if (res) {
        rec->brain = *res;
        rec->mode = mode;
      }
      op->err = res ? base::Error() : res.error();
      if (rec->opening == op) rec->opening = nullptr;
    }
    op->done.Close();
  };
  if (start) {
    base::Error goErr = opens_.Go([this, rec, plan = std::move(plan), current, finish](const base::Context& group) {
      auto [octx, cancel] = base::WithTimeout(group, openLimit);
      BrainOpen req{
          .SessionID = rec->id,
          .Ref = plan.params.ExecutorSessionRef,
          .New = plan.newRef,
          .Current = current,
          .Cwd = plan.cwd,
          .SystemPrompt = systemPrompt(plan.promptCwd, plan.system, plan.hands),
          .Mode = plan.mode,
          .Model = plan.model,
          .Effort = plan.effort,
          .Metadata = plan.params.Metadata,
          .Tools = plan.tools,
          .History = plan.history,
      };
      auto res = adapter_->Open(octx, req);
      cancel();
      finish(res, plan.mode);
    });
    if (goErr) finish(std::unexpected(goErr), "");
  }
  // Nothing is ever sent on done: it only closes. Any other end of the wait
  // is the caller's context; the open goes on for later callers.
  auto r = op->done.Recv(ctx);
  if (!r && !base::Is(r.error(), base::ErrClosed)) return r.error();
  std::lock_guard lk(mu_);
  return op->err;
}

// What a turn's open settled on, step by step.
struct BrainHost::TurnOpen {
  AgentTurnConfig config;
  std::string mode;
  bool remote = false;  // the turn's tools run on another computer
  bool profileAvailable = false;
  bool requireProfile = false;  // browser_mode asks for the signed-in profile
  std::string cwd, promptCwd;
  std::string model, effort;
  std::vector<BrainTool> tools;
  std::optional<InputSkillReceipt> receipt;
  std::string note;  // the session files note, or ""
  std::string system;
  std::string ref, newRef;  // newRef: the reference of a conversation to create
  bool resumed = false, live = false, rebuilt = false;
};

base::Result<BrainHost::TurnOpen> BrainHost::checkTurnOffer(const TurnStartParams& params) const {
  TurnOpen t;
  t.config = params.Config.value_or(AgentTurnConfig{});
  const AgentTurnConfig& config = t.config;
  if (!config.Harness.empty() && config.Harness != harness_.ID) {
    return std::unexpected(NewRPCError(base::rpc::executor::CapabilityUnavailable,
                                       "capability_unavailable: harness " + config.Harness + " is not hosted here",
                                       JSONRPCErrorData{.Capability = "harness:" + config.Harness}));
  }
  t.mode = config.PermissionMode.empty() ? "default" : config.PermissionMode;
  if (t.mode != "default" && t.mode != "accept_edits")
    return std::unexpected(NewRPCError(base::rpc::InvalidParams, "unknown permission_mode " + t.mode));

  t.remote = !acpMetaValue(params.Metadata, "tools_mcp_url").empty() ||
             !acpMetaValue(params.Metadata, "tools_mcp_token").empty();
  t.profileAvailable = localBrowserProfileAvailable();
  if (auto it = params.Metadata.find("browser_mode"); it != params.Metadata.end()) {
    if (it->second != "existing_profile")
      return std::unexpected(NewRPCError(base::rpc::InvalidParams, "unsupported turn.start metadata.browser_mode"));
    if (t.remote || !t.profileAvailable) return std::unexpected(profileRefusal());
    t.requireProfile = true;
  }
  return t;
}

base::Error BrainHost::resolveTurnSetup(const TurnStartParams& params, TurnOpen& t) const {
  const std::string& sid = params.SessionID;
  if (!t.remote) {
    t.cwd = TRY(turnCwd(sid, t.config.Cwd));
    t.promptCwd = t.cwd;
  } else {
    t.promptCwd = !t.config.Cwd.empty() ? t.config.Cwd : t.config.Environment.Cwd;
    t.cwd = TRY(turnCwd(sid, ""));
  }
  std::tie(t.model, t.effort) = TRY(turnModel(t.config));
  t.tools = TRY(turnTools(t.remote, t.config));
  t.receipt = TRY(inputSkillReceipt(params.InputID, t.config.InputSkills));
  return {};
}

base::Error BrainHost::beginTurnState(const TurnStartParams& params, TurnOpen& t) const {
  auto ledgerRes = ledger(params.SessionID);
  if (!ledgerRes) return NewRPCError(base::rpc::InternalError, "turn state: " + ledgerRes.error().message());
  auto uses = (*ledgerRes)->begin(params.TurnID, t.requireProfile);
  if (!uses) {
    if (base::As<RPCError>(uses.error())) return uses.error();
    return NewRPCError(base::rpc::InternalError, "turn state: " + uses.error().message());
  }
  if (*uses) {
    if (t.remote || !t.profileAvailable) return profileRefusal();
    t.tools = existingBrowserTurnTools(std::move(t.tools));
  }
  return {};
}

void BrainHost::planConversation(AcpSession& rec, const TurnStartParams& params, TurnOpen& t) {
  std::lock_guard lk(mu_);
  std::string requested = params.ExecutorSessionRef;
  if (auto it = suspended_.find(params.SessionID); it != suspended_.end()) {
    if (requested.empty()) requested = it->second;
    suspended_.erase(it);
  }
  t.live = rec.brain && rec.brain->Ready();
  if (t.live) {
    t.ref = rec.brain->Ref();
    t.resumed = true;
  } else if (!requested.empty()) {
    t.ref = requested;
    t.resumed = true;
  } else if (rec.brain) {
    t.ref = rec.brain->Ref();
  } else {
    t.ref = newConversationRef(params.SessionID);
    t.newRef = t.ref;
  }
  AcpOpenPlan plan{
      .newRef = t.newRef,
      .params = params,
      .cwd = t.cwd,
      .promptCwd = t.promptCwd,
      .model = t.model,
      .effort = t.effort,
      .mode = t.mode,
      .system = t.system,
      .hands = t.config.Environment.Empty() ? std::nullopt : std::optional<EnvironmentInfo>(t.config.Environment),
      .tools = t.tools,
      .skills = t.config.InputSkills,
      .history = {},
  };
  plan.params.ExecutorSessionRef = t.newRef.empty() ? t.ref : "";
  rec.plan = std::move(plan);
}

base::Error BrainHost::openLocalSession(AcpSession& rec, const std::string& sessionID, const TurnOpen& t) {
  if (base::Error err = opts_.Core->openLocal("acp", sessionID, t.cwd)) return err;
  if (!t.note.empty()) {
    if (base::Error err = opts_.Core->setLocalMounts(sessionID, opts_.SessionFilesRoot, opts_.SessionMounts))
      return NewRPCError(base::rpc::InternalError, "session files: " + err.message());
  }
  std::lock_guard lk(mu_);
  rec.cwd = t.cwd;
  return {};
}

base::Error BrainHost::resumeConversation(const base::Context& ctx, const std::shared_ptr<AcpSession>& rec,
                                          const TurnStartParams& params, TurnOpen& t) {
  base::Error err = openSession(ctx, rec);
  // Any other failure shows again, and is reported, when the turn runs.
  if (!base::Is(err, ErrConversationLost)) return {};
  const std::string& sid = params.SessionID;
  log(LogWarn, "local conversation " + t.ref + " of session " + sid + " is gone; starting a new one");
  t.ref = newConversationRef(sid);
  {
    std::lock_guard lk(mu_);
    rec->plan.params.ExecutorSessionRef.clear();
    rec->plan.newRef = t.ref;
  }
  t.rebuilt = TRY(readHistory(ctx, rec, params));
  (void)openSession(ctx, rec);
  t.resumed = false;
  return {};
}

TurnStartResult BrainHost::openedTurn(const TurnStartParams& params, const TurnOpen& t) const {
  TurnStartResult out;
  out.Accepted = true;
  out.TurnID = params.TurnID;
  out.ExecutorSessionRef = t.ref;
  out.Resumed = t.resumed;
  out.Effective.Model = t.model;
  out.Effective.ThinkingLevel = t.effort;
  out.Effective.PermissionMode = t.mode;
  out.Effective.Cwd = t.promptCwd;
  out.Effective.Harness = harness_.ID;
  out.Effective.InputSkillReceipt_ = t.receipt;
  out.ContextRebuilt = t.rebuilt;
  return out;
}

base::Result<TurnStartResult> BrainHost::OpenTurn(const base::Context& ctx, const TurnStartParams& params) {
  TurnOpen t = TRY(checkTurnOffer(params));
  TRY(resolveTurnSetup(params, t));
  TRY(beginTurnState(params, t));
  t.note = sessionFilesNote(params.SessionID, t.remote);
  t.system = t.note.empty() ? t.config.System : std::string(base::TrimSpaceASCII(t.config.System + "\n\n" + t.note));

  auto rec = session(params.SessionID);
  planConversation(*rec, params, t);
  if (!t.newRef.empty()) t.rebuilt = TRY(readHistory(ctx, rec, params));
  TRY(openLocalSession(*rec, params.SessionID, t));
  if (t.resumed && !t.live) TRY(resumeConversation(ctx, rec, params, t));
  return openedTurn(params, t);
}

}  // namespace qevexecutor
