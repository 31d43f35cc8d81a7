// The executor hooks of one pass: the options record, the prepare step that
// turns every admitted command into a sandboxed one, and the small hooks
// around it (connection state, idle sessions, the local agent's folders).
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/fs.h"
#include "base/rpc_codes.h"
#include "internal/executor/launch.h"
#include "internal/keychain/bridge.h"
#include "internal/obs/redact.h"
#include "internal/service/account/tables.h"
#include "internal/service/wiring.h"
#include "internal/store/folders.h"
#include "internal/store/network_allowances.h"
#include "internal/store/settings.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::service {

namespace {

base::Error refused(std::string message, std::string reason) {
  return qevexecutor::NewRPCError(base::rpc::executor::Refused, std::move(message),
                                  qevexecutor::JSONRPCErrorData{.Reason = std::move(reason)});
}

// The reference and name a task view or an announcement may show: a
// well-formed reference, and its folder's name when that is fit to show.
std::pair<std::string, std::string> shownFolder(store::DB& db, const base::Context& ctx, const std::string& ref) {
  if (!Matches(Pattern::FolderRef, ref)) return {};
  auto f = store::FolderByRef(db, ctx, ref);
  if (!f || !usableFolderName(f->Name)) return {ref, ""};
  return {ref, f->Name};
}

std::string_view baseMode(const admission::Session& s) {
  if (s.FullAccess) return sandbox::ModeFull;
  return s.Writable ? sandbox::ModeRW : sandbox::ModeRO;
}

// The keychain folders commands are kept from: on Linux the credential
// store's own folder, which admission keeps apart like the keychains. With
// the secrets in files nothing makes that folder, so it is kept apart only
// where it is.
std::vector<std::string> keychainDirs(const std::string& home, bool fileCredentials) {
  if (hostPlatform() == "darwin") return {home + "/Library/Keychains"};
  std::string kc = keychain::DefaultKeychainDir();
  if (kc.empty()) return {};
  if (auto st = base::fs::Stat(kc); fileCredentials && (!st || !st->IsDir())) return {};
  return {kc};
}

}  // namespace

base::Result<executor::Prepared> Wiring::prepare(const base::Context& ctx, const std::vector<std::string>& argvIn,
                                                 const std::vector<std::string>& env) {
  const WorkspaceHooks& hk = o_.Workspace;
  // The launch record and its admission.
  auto info = executor::LaunchFrom(ctx).value_or(executor::LaunchInfo{});
  if (const auto* t = dynamic_cast<const executor::TerminalAdmitted*>(info.Admitted.get())) {
    if (!hk.prepareTerminal) return refused("the terminal folder is not available", "workspace_unavailable");
    return hk.prepareTerminal(ctx, t->Session, t->Full, info.Cwd, argvIn, env);
  }
  const auto* admitted = dynamic_cast<const AdmittedSession*>(info.Admitted.get());
  if (!admitted) return refused("this process has no admitted session", "session_rejected");
  const admission::Session& s = admitted->S;
  const std::string& id = s.AgentSessionID;
  // The launch folder inside the admitted root.
  std::string dir = TRY(admit_->LaunchDir(s, info.Cwd));
  auto [uploads, outputs] = files_->Dirs(id);
  const std::string_view sessionMode = baseMode(s);
  // The mode and the one extra writable path.
  std::string mode(sessionMode);
  std::string writePath;
  if (info.WriteApproval) {
    // Asking the person is the workspace features' work; without it nothing
    // may widen what the command writes.
    if (!hk.approveBashWrite) return refused("write approvals are not available", "workspace_unavailable");
    auto g = TRY(hk.approveBashWrite(ctx, s, dir, argvIn, info));
    mode = std::move(g.Mode);
    writePath = std::move(g.WritePath);
  } else if (hk.commandWritePath) {
    writePath = TRY(hk.commandWritePath(ctx, s, dir, info.WritePath, argvIn));
  }
  // The shared folder must be the service user's own.
  auto temp = sessionTemp(id, ::geteuid());
  if (!temp) {
    log_.Warn("session temp directory", {{"event", "prepare"}, {"err_kind", obs::ErrKind(temp.error())}});
    return refused("the session temp directory is not available", "workspace_unavailable");
  }
  // Whose network allowances count.
  NetworkSource source;
  if (!info.Tool.empty()) {
    if (brainSessionDirs(uploads, outputs))
      return refused("the session files directory is not available", "workspace_unavailable");
    source = [db = db_, id, ref = s.Folder.Ref](const base::Context& c) -> base::Result<bool> {
      if (TRY(store::NetworkOpen(*db, c, id))) return true;
      auto all = TRY(store::ListNetworkAllowances(*db, c));
      return !ref.empty() && std::any_of(all.begin(), all.end(), [&](const auto& a) { return a.FolderRef == ref; });
    };
  } else {
    source = [db = db_, id](const base::Context& c) { return store::NetworkOpen(*db, c, id); };
  }
  std::vector<std::string> argv = mode == sandbox::ModeFull ? argvIn : noLoginShell(argvIn);
  // A grant may open the network by default only under a live lease.
  const bool defaultOpen = desktop() && leaseAllows(o_.Desktop.get()) && s.Grant.NetworkOpen;
  // Without the network step the network stays closed.
  NetworkPlan net{.Argv = argv};
  if (hk.applyNetwork) net = hk.applyNetwork(ctx, source, mode, id, defaultOpen, *temp, argv, log_);
  std::vector<std::string> cmdEnv = withEnv(env, "PWD", dir);
  sandbox::Session req{
      .ID = id,
      .Home = home_,
      .Root = s.Folder.Root,
      .Dir = dir,
      .SessionFiles = files_->Root() + "/" + id,
      .Outputs = files_->Root() + "/" + id + "/outputs",
      .Temp = *temp,
      .Mode = mode,
      .Network = net.Network,
      .StateDir = o_.DataDir,
      .IPCDir = base::fs::SplitPath(o_.SocketPath).first,
      .KeychainDirs = keychainDirs(home_, o_.FileCredentials),
      .ReadOutside = true,
      .WritePath = writePath,
      .Exe = net.Exe,
      .ScreenCapture = info.ScreenCapture,
  };
  auto p = TRY(box_->Prepare(ctx, req, net.Argv, cmdEnv));
  recordSession(ctx, s, sessionMode, net.Network.Open || mode == sandbox::ModeFull);
  if (mode == sandbox::ModeFull) noteUnsandboxed(s);
  if (hk.captureBaseline) hk.captureBaseline(ctx, s);
  // The driver's folders go at the session's idle or clean-up.
  return executor::Prepared{.Dir = dir, .Argv = std::move(p.Argv), .Env = std::move(p.Env), .Mode = p.Mode};
}

void Wiring::recordSession(const base::Context& ctx, const admission::Session& s, std::string_view mode,
                           bool network) {
  if (!o_.Workspace.noteSession || !Matches(Pattern::NetSession, s.AgentSessionID)) return;
  auto [ref, name] = shownFolder(*db_, ctx, s.Folder.Ref);
  o_.Workspace.noteSession(s.AgentSessionID, ref, name, mode, network);
}

void Wiring::noteUnsandboxed(const admission::Session& s) {
  if (!s.FullAccess || !Matches(Pattern::NetSession, s.AgentSessionID)) return;
  {
    std::lock_guard lk(unsandboxedMu_);
    if (!unsandboxed_.insert(s.AgentSessionID).second) return;
  }
  auto [ref, name] = shownFolder(*db_, base::Context::Background(), s.Folder.Ref);
  log_.Info("session unsandboxed", {{"event", "session.unsandboxed"}, {"session_id", s.AgentSessionID}, {"folder_ref", ref}});
  if (srv_) {
    srv_->Publish("session.unsandboxed",
                  base::json::Value{{"session_id", s.AgentSessionID}, {"folder_ref", ref}, {"folder_name", name}});
  }
}

void Wiring::onConnState(std::string_view s) {
  // The screen host's stream end and helper pre-start come with remote
  // screen.
  if (s == executor::StateRegistered) flags_->registered.store(true);
  state_->setConnection(s);
}

void Wiring::sessionIdle(const std::string& id) {
  if (auto err = box_->Cleanup(base::Context::Background(), id))
    log_.Warn("session temp not removed", {{"err_kind", obs::ErrKind(err)}});
}

void Wiring::modelChanged() {
  auto st = brainPrecheck(base::Context::Background());
  if (st.State == "missing_model" || state_->brainStatus().State == "missing_model") state_->setBrain(st);
  // The reconnector applies the new model by a reconnect.
  if (rc_) rc_->wake();
}

std::vector<std::string> Wiring::activeFolderPaths() {
  std::vector<std::string> out;
  auto folders = store::ListFolders(*db_, base::Context::Background());
  if (!folders) return out;
  for (const auto& f : *folders)
    if (f.State == store::FolderActive && !f.Path.empty() && f.Scope != store::ScopeTask) out.push_back(f.Path);
  return out;
}

std::vector<std::string> Wiring::brainFolders() {
  std::vector<std::string> out;
  for (const auto* r : {&o_.TaskRoot, &o_.OrgRoot})
    if (!r->empty()) out.push_back(*r);
  auto active = activeFolderPaths();
  out.insert(out.end(), active.begin(), active.end());
  return out;
}

bool Wiring::machineScoped(bool configured) {
  // The viewer hub's switch and the screen host's offer join this with
  // remote screen.
  return configured;
}

void Wiring::setDesktopOptions(executor::Options& eo) {
  if (desktop()) {
    // The desktop app's pid while it is the responsible process comes with
    // the task shell privacy test; until then none.
    eo.DesktopPrivacyOwner = [] { return int64_t{0}; };
    eo.DesktopTransition = [lease = o_.Desktop] { return !lease->allowed(); };
    eo.ScreenCommands = screens_;
  }
  // Device MCP only in desktop mode with the registry and the admitter.
  if (desktop() && mcp_ && admit_) {
    eo.DeviceMCP = mcp_;
    eo.MCPPrincipal = o_.Workspace.mcpPrincipal;
    eo.MCPProgram = o_.Workspace.stageTaskMCPProgram;
  }
}

void Wiring::setBrainOptions(executor::Options& eo) {
  // The brain settings, recorded by the reconnector as this pass's.
  const BrainSettings bc = rc_ ? rc_->building() : BrainSettings{o_.LocalBrain, o_.BrainRuntimeDir, o_.BrainMaxTurns};
  eo.Brain.Enabled = bc.enabled;
  eo.Brain.RuntimeDir = bc.runtimeDir;
  eo.Brain.MaxTurns = bc.maxTurns;
  if (rc_) {
    eo.Brain.OnApplied = [rc = rc_](const executor::BrainApplied& a) { rc->setApplied(a); };
    eo.Brain.OnTurn = [rc = rc_](bool active) { rc->turn(active); };
    eo.Brain.OnStaleRoot = [rc = rc_] { rc->staleRoot(); };
  }
  eo.Brain.Model = model_;
  eo.Brain.AllowedRoots = brainFolders();
  eo.Brain.OnStatus = [state = state_](const brain::Status& s) { state->setBrain(s); };
  eo.Brain.Router = routerView_;
}

executor::Options Wiring::executorOptions() {
  const WorkspaceHooks& hk = o_.Workspace;
  executor::Options eo;
  // Folders, endpoints, store, secrets and the hooks.
  eo.DataDir = o_.DataDir;
  eo.WorkRoot = o_.WorkRoot;
  eo.SessionFilesRoot = o_.SessionFilesRoot;
  eo.RunDir = o_.RunDir;
  eo.BaseURL = o_.BaseURL;
  eo.ExecutorWSURL = o_.ExecutorWSURL;
  eo.Version = o_.Version;
  eo.Store = db_;
  eo.Secrets = secrets_;
  eo.Admit = std::make_shared<AdmitAdapter>(xferAdmit_.get(), sess_.get(), drain_, o_.Desktop);
  // The hooks hold the graph, which outlives every pass.
  eo.Prepare = [this](const base::Context& ctx, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env) { return prepare(ctx, argv, env); };
  eo.AdmitTool = hk.admitTool;
  eo.AdmitFile = hk.admitFile;
  eo.ReadWorkspaceFile = hk.readWorkspaceFile;
  eo.WriteWorkspaceFile = hk.writeWorkspaceFile;
  eo.EditWorkspaceFile = hk.editWorkspaceFile;
  eo.SearchWorkspaceFiles = hk.searchWorkspaceFiles;
  eo.AdmitTurn = hk.admitTurn;
  eo.Files = files_;
  eo.Transfer = xfer_;
  eo.Turns = turns_;
  eo.Log = &log_;
  eo.OnState = [this](std::string_view s) { onConnState(s); };
  eo.OnSessionIdle = [this](const std::string& id) { sessionIdle(id); };
  eo.WrapTransport = [sess = sess_](std::shared_ptr<base::http::Transport> t) {
    return sess ? files::WrapTransport(std::move(t), sess) : t;
  };
  eo.FullAccessAllowed = fullAccessReader(db_, log_);
  eo.AdmitTerminal = hk.admitTerminal;
  // The approvals hub (absent here) gates read recovery and write
  // approvals.
  eo.WorkspaceReadRecovery = false;
  eo.BashWriteApproval = false;
  eo.StopRevokedSession = hk.stopSessions;
  setDesktopOptions(eo);
  if (auto rec = local_->Record()) eo.MachineID = rec->MachineID;
  // The viewer grants' refresh comes with remote screen.
  eo.MachineScopedToken = machineScoped(o_.MachineScopedToken);
  setBrainOptions(eo);
  // The computer-use backend and the screen declaration come with
  // computer use and remote screen.
  eo.Clock = o_.Clock;
  eo.Grace = o_.Times.RunnerGrace;
  eo.StopTimeout = o_.Times.RunnerStopTimeout;
  return eo;
}

}  // namespace ostrel::service
