// The launch step: every command this computer runs for an agent is
// admitted, recorded "starting", prepared by the service, wrapped into the
// program's spawn role and kept pending until the child reports on the pid
// socket. The step never starts a process itself.
#include "internal/executor/launch.h"

#include <re2/re2.h>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/rpc_codes.h"
#include "internal/executor/patterns.h"
#include "internal/executor/runner.h"
#include "internal/executor/screen_commands.h"
#include "internal/executor/turns.h"
#include "internal/obs/redact.h"
#include "internal/spawn/launch.h"
#include "qev-executor-sdk/core/file_access.h"
#include "internal/store/processes.h"

namespace ostrel::executor {

namespace {

constexpr base::Duration dropStartingTimeout = std::chrono::seconds(5);

base::Error cannotRunProcesses() {
  return qevexecutor::NewRPCError(base::rpc::executor::Refused, "this build cannot run processes",
                                  qevexecutor::JSONRPCErrorData{.Reason = "session_rejected"});
}

const base::Error errNoRegistry = base::New("executor: process registry is not configured");

}  // namespace

// ---- Launch info ----

base::Context WithLaunchInfo(const base::Context& ctx, LaunchInfo info) { return base::WithValue(ctx, std::move(info)); }

std::optional<LaunchInfo> LaunchFrom(const base::Context& ctx) {
  const auto* v = ctx.Value<LaunchInfo>();
  if (!v) return std::nullopt;
  return *v;
}

// ---- Helpers ----

std::string pidSockPath(std::string_view runDir) { return std::string(runDir) + "/pid.sock"; }

std::string toolDir(std::string_view cwd, std::string_view dflt) {
  std::string dir;
  if (cwd.empty()) {
    dir = dflt;
  } else if (cwd.front() == '/') {
    dir = cwd;
  } else {
    if (dflt.empty()) return "";
    dir = std::string(dflt) + "/" + std::string(cwd);
  }
  if (dir.empty() || dir.front() != '/') return "";
  return base::fs::CleanPath(dir);
}

base::Result<std::string> toolProcessID() {
  auto hex = base::crypto::RandomHex(8);
  if (!hex) return base::New("executor: process id failed");
  return "brain_" + *hex;
}

base::Result<std::string> terminalProcessID() {
  auto hex = base::crypto::RandomHex(8);
  if (!hex) return base::New("executor: process id failed");
  return "terminal_" + *hex;
}

std::vector<std::string> withProcessEnv(const std::vector<std::string>& env, std::string_view processID,
                                        std::string_view sock) {
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  for (const auto& e : env) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (name == "OSTREL_PROCESS" || name == "OSTREL_PID_SOCK") continue;
    out.push_back(e);
  }
  out.push_back("OSTREL_PROCESS=" + std::string(processID));
  out.push_back("OSTREL_PID_SOCK=" + std::string(sock));
  return out;
}

std::string refusalKind(const base::Error& err) {
  const auto* rpc = base::As<qevexecutor::RPCError>(err);
  if (rpc && rpc->Data && !rpc->Data->Reason.empty()) return rpc->Data->Reason;
  return std::string(obs::ErrKind(err));
}

bool admittedFull(const AdmittedPtr& admitted) {
  const auto* u = dynamic_cast<const Unsandboxable*>(admitted.get());
  return u && u->Unsandboxed();
}

// ---- Runner ----

base::Result<qevexecutor::LaunchSpec> Runner::launch(const base::Context& ctx, const qevexecutor::LaunchRequest& req) {
  // A repeated screen capture asking for the permission: its refusals say
  // what is missing, so the cloud may repeat it.
  auto recovery = screenRecoveryLaunch(opts_, req);
  if (stopping_.load()) return recovery ? permissionRecoveryRequired() : ErrShuttingDown;
  if (!req.Tool.empty()) return launchTool(ctx, req);
  if (!opts_.Admit || !opts_.Prepare || req.ProcessID.empty() || req.AgentSessionID.empty())
    return cannotRunProcesses();
  if (opts_.RunDir.empty() || !opts_.Store) return errNoRegistry;
  const qevexecutor::ProcessContext& pc = req;
  auto admittedOr = opts_.Admit->Admit(ctx, AdmitCommand, pc);
  if (!admittedOr) {
    if (recovery && desktopStateChanged(admittedOr.error())) return permissionRecoveryRequired();
    return admittedOr.error();
  }
  if (recovery && stopping_.load()) return permissionRecoveryRequired();
  AdmittedPtr admitted = *admittedOr;
  LaunchInfo info{.Admitted = admitted,
                  .Cwd = req.Cwd,
                  .WriteApproval = req.WriteApproval,
                  .ProcessContext = pc,
                  .Recovery = recovery};
  return start(ctx, req.ProcessID, req.AgentSessionID, std::move(info), req.Argv, req.Env, admittedFull(admitted));
}

base::Result<qevexecutor::LaunchSpec> Runner::launchTool(const base::Context& ctx,
                                                         const qevexecutor::LaunchRequest& req) {
  auto spec = toolSpec(ctx, req);
  if (!spec) logOp(log_, "brain_command", "refused", "", refusalKind(spec.error()), 0, 0, 0);
  return spec;
}

base::Result<qevexecutor::LaunchSpec> Runner::toolSpec(const base::Context& ctx, const qevexecutor::LaunchRequest& req) {
  TRY(Check(opts_.Turns.get(), req.AgentSessionID));
  if (req.Tool != "bash" || opts_.NoCommands || !opts_.AdmitTool || !opts_.Prepare || req.AgentSessionID.empty())
    return cannotRunProcesses();
  if (opts_.RunDir.empty() || !opts_.Store) return errNoRegistry;
  std::string dir = toolDir(req.Cwd, req.DefaultCwd);
  if (dir.empty()) {
    return qevexecutor::NewRPCError(base::rpc::executor::Refused,
                                    "The command directory is not usable (workspace_boundary).",
                                    qevexecutor::JSONRPCErrorData{.Reason = "workspace_boundary"});
  }
  std::string id = TRY(toolProcessID());
  qevexecutor::ProcessContext pc = req;
  pc.ProcessID = id;
  auto admitted = TRY(opts_.AdmitTool(ctx, pc, dir));
  LaunchInfo info{.Admitted = admitted, .Cwd = dir, .Tool = "bash", .WritePath = req.WritePath};
  return start(ctx, id, req.AgentSessionID, std::move(info), req.Argv, req.Env, admittedFull(admitted));
}

base::Result<qevexecutor::LaunchSpec> Runner::start(const base::Context& ctx, const std::string& id,
                                                    const std::string& session, LaunchInfo info,
                                                    const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& env, bool mayFull) {
  CaptureGrant grant = TRY(captureGate(ctx, info, session, argv));
  info.ScreenCapture = grant.capture;
  const bool recovery = info.Recovery != nullptr;
  info.Recovery.reset();
  // Every refusal after the gate gives the consent back; once tracked, the
  // token travels with the pending entry to the pid socket.
  base::Cleanup giveBack([reg = grant.capture ? opts_.ScreenCommands.get() : nullptr, &session, &token = grant.token] {
    if (reg) reg->take(session, token);
  });

  // A launch that carries a write approval, or a recovery, may run only once.
  const bool reserve = info.WriteApproval.has_value() || recovery;
  // Stamped on the runner's clock: the drain measures the report window on it.
  store::Process row{.ProcessID = id, .AgentSessionID = session, .SessionMark = session,
                     .State = std::string(store::ProcessStarting), .CreatedAt = clock().Now()};
  if (base::Error err = reserve ? store::ReserveProcess(*opts_.Store, ctx, row)
                                : store::InsertProcess(*opts_.Store, ctx, row)) {
    if (base::Is(err, store::ErrSessionRevoked)) return errStopped();
    if (recovery && base::Is(err, store::ErrConflict)) {
      return qevexecutor::NewRPCError(base::rpc::executor::Conflict,
                                      "The process has already been recorded and cannot start again.",
                                      qevexecutor::JSONRPCErrorData{.Reason = "permission_recovery_already_started"});
    }
    if (reserve && base::Is(err, store::ErrConflict)) {
      return qevexecutor::NewRPCError(base::rpc::executor::Conflict,
                                      "The command has already been recorded and cannot start again.",
                                      qevexecutor::JSONRPCErrorData{.Reason = "write_approval_already_started"});
    }
    return base::New("executor: process was not recorded");
  }

  const bool approval = info.WriteApproval.has_value();
  const bool tool = !info.Tool.empty();
  auto prepared = opts_.Prepare(WithLaunchInfo(ctx, std::move(info)), argv, env);
  if (!prepared) {
    dropStarting(id);
    if (base::As<qevexecutor::RPCError>(prepared.error())) return prepared.error();
    return base::New("executor: prepare failed");
  }
  // A write approval may have waited for a person meanwhile.
  if (approval && (ctx.Done() || stopping_.load())) {
    dropStarting(id);
    return errStopped();
  }
  if (prepared->Mode == "full" && !mayFull) {
    dropStarting(id);
    return base::New("executor: full access was not admitted");
  }
  auto wrapped = spawn::Wrap(prepared->Mode, prepared->Argv);
  if (!wrapped) {
    dropStarting(id);
    return wrapped.error();
  }
  if (tool) {
    if (base::Error err = Check(opts_.Turns.get(), session)) {
      dropStarting(id);
      return err;
    }
  }
  giveBack.Cancel();
  track(id, PendingProc{.session = session,
                        .mode = prepared->Mode,
                        .desktopPID = grant.desktopPID,
                        .privacyTurn = grant.token});
  return qevexecutor::LaunchSpec{.Dir = prepared->Dir,
                                 .Argv = std::move(*wrapped),
                                 .Env = withProcessEnv(prepared->Env, id, pidSockPath(opts_.RunDir))};
}

base::Result<qevexecutor::LaunchSpec> Runner::launchTerminal(const base::Context& ctx,
                                                             const qevexecutor::TerminalLaunchRequest& req) {
  if (stopping_.load()) return ErrShuttingDown;
  std::string session = "terminal-" + req.TerminalID;
  if (!re2::RE2::FullMatch(session, terminalSessionRE()))
    return qevexecutor::NewRPCError(base::rpc::InvalidParams, "terminal_id is not usable on this computer");
  if (opts_.RunDir.empty() || !opts_.Store || !opts_.Prepare) return errNoRegistry;
  if (opts_.AdmitTerminal) TRY(opts_.AdmitTerminal(ctx));
  std::string id = TRY(terminalProcessID());
  const bool full = opts_.FullAccessAllowed && opts_.FullAccessAllowed();
  LaunchInfo info{.Admitted = std::make_shared<TerminalAdmitted>(session, full), .Cwd = req.Dir};
  auto spec = start(ctx, id, session, std::move(info), req.Argv, req.Env, full);
  if (!spec) logOp(log_, "terminal", "refused", "", refusalKind(spec.error()), 0, 0, 0);
  return spec;
}

void Runner::track(const std::string& id, PendingProc p) {
  std::lock_guard lk(pendingMu_);
  pending_.insert_or_assign(id, std::move(p));
}

std::optional<PendingProc> Runner::pendingProc(const std::string& id) {
  std::lock_guard lk(pendingMu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

void Runner::untrack(const std::string& id) {
  std::lock_guard lk(pendingMu_);
  pending_.erase(id);
}

void Runner::dropStarting(const std::string& id) {
  // Its own deadline: the launch's context may be the reason it is dropped.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), dropStartingTimeout);
  (void)store::DeleteStartingProcess(*opts_.Store, ctx, id);
  cancel();
}

base::Error Runner::fileAccess(const base::Context& ctx, const qevexecutor::FileAccessRequest& req) {
  if (!opts_.AdmitFile) {
    return qevexecutor::NewRPCError(base::rpc::executor::Refused,
                                    "File tools are not available on this computer (session_rejected).",
                                    qevexecutor::JSONRPCErrorData{.Reason = "session_rejected"});
  }
  TRY(Check(opts_.Turns.get(), req.AgentSessionID));
  return opts_.AdmitFile(ctx, req);
}

}  // namespace ostrel::executor
