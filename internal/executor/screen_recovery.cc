// The launch's screen-capture steps: the consent gate of the start step, the
// recognition of a permission-recovery launch and its operation digest, and
// the pid socket's last check that the consent still holds.
#include "base/crypto.h"
#include "base/json.h"
#include "base/rpc_codes.h"
#include "internal/executor/runner.h"
#include "internal/executor/screen_commands.h"
#include "internal/ipc/protocol.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {

namespace {

base::Error screenRecordingRequired() {
  return qevexecutor::NewRPCError(base::rpc::executor::Refused,
                                  "Ostrel needs approval to capture the screen on this Mac.",
                                  qevexecutor::JSONRPCErrorData{.Reason = "screen_recording_required"});
}

const base::Error errDesktopChanged = base::New("executor: the Desktop changed before screen capture");

base::json::Value stringsOrNull(const std::vector<std::string>& v) {
  // A command without arguments or environment is recorded as null.
  if (v.empty()) return nullptr;
  return v;
}

}  // namespace

std::shared_ptr<const ScreenRecoveryLaunch> screenRecoveryLaunch(const Options& o,
                                                                 const qevexecutor::LaunchRequest& req) {
  if (!req.Tool.empty() || req.PackageInstall || req.ProcessID.empty() || req.AgentSessionID.empty()) return nullptr;
  if (!o.ScreenCommands || !o.DesktopPrivacyOwner) return nullptr;
  if (!req.Metadata) return nullptr;
  auto it = req.Metadata->find("permission_recovery");
  if (it == req.Metadata->end() || it->second != "1") return nullptr;
  auto args = screenCaptureArgs(req.Argv);
  if (!args) return nullptr;
  return std::make_shared<const ScreenRecoveryLaunch>(ScreenRecoveryLaunch{.request = req, .captureArgs = *args});
}

ScreenRecoveryRequest screenRecoverySpec(const qevexecutor::LaunchRequest& req, int64_t desktopPID) {
  base::json::Value rec = base::json::Value::object();
  rec["ExecutorSession"] = req.SessionID;
  rec["Cwd"] = req.Cwd;
  rec["DefaultCwd"] = req.DefaultCwd;
  std::string toolCall;
  if (req.Metadata) {
    if (auto it = req.Metadata->find("tool_call_id"); it != req.Metadata->end()) toolCall = it->second;
  }
  rec["ToolCallID"] = toolCall;
  rec["Argv"] = stringsOrNull(req.Argv);
  rec["Env"] = stringsOrNull(req.Env);
  if (req.WriteApproval) {
    base::json::Value a = base::json::Value::object();
    a["scope"] = req.WriteApproval->Scope;
    if (!req.WriteApproval->Path.empty()) a["path"] = req.WriteApproval->Path;
    a["reason"] = req.WriteApproval->Reason;
    rec["WriteApproval"] = std::move(a);
  }
  // Compared only within one service run: any deterministic encoding serves.
  std::string text = base::json::Encode(rec).value_or(std::string());
  return ScreenRecoveryRequest{.processID = req.ProcessID, .spec = base::crypto::Sha256(text), .desktopPID = desktopPID};
}

base::Error screenRecoveryUnavailable(const Options& o, bool stopping) {
  if (!stopping && !(o.DesktopTransition && o.DesktopTransition())) {
    return qevexecutor::NewRPCError(
        base::rpc::executor::Refused,
        "Ostrel could not verify the app that owns screen recording. Quit Ostrel, open the Ostrel app directly, "
        "and retry the task.",
        qevexecutor::JSONRPCErrorData{.Reason = "permission_recovery_desktop_unavailable"});
  }
  return permissionRecoveryRequired();
}

bool desktopStateChanged(const base::Error& err) {
  const auto* e = base::As<ipc::Error>(err);
  return e && e->Code == base::rpc::ipc::Conflict && e->Data.Code == "desktop_state_conflict" && e->Data.Retryable;
}

// ---- Runner ----

base::Result<CaptureGrant> Runner::captureGate(const base::Context& ctx, const LaunchInfo& info,
                                               const std::string& session, const std::vector<std::string>& argv) {
  // Only commands, and only with the registry and the owner hook (desktop mode).
  if (!info.Tool.empty() || !opts_.ScreenCommands || !opts_.DesktopPrivacyOwner) return CaptureGrant{};
  ScreenCommands& reg = *opts_.ScreenCommands;
  int64_t desktopPID = opts_.DesktopPrivacyOwner();
  std::optional<std::vector<std::string>> args;
  if (info.Recovery) {
    args = info.Recovery->captureArgs;
  } else if (desktopPID > 0) {
    args = screenCaptureArgs(argv);
  }
  if (!args) return CaptureGrant{};
  ScreenCaptureTarget target = screenCaptureTarget(*args);
  std::string token;
  if (info.Recovery) {
    if (desktopPID == 0) return screenRecoveryUnavailable(opts_, stopping_.load());
    token = TRY(reg.recover(session, screenRecoverySpec(info.Recovery->request, desktopPID), target));
  } else {
    token = reg.Wait(ctx, session, target);
    if (token.empty()) return screenRecordingRequired();
    desktopPID = opts_.DesktopPrivacyOwner();
  }
  int64_t owner = opts_.DesktopPrivacyOwner();
  if (desktopPID == 0 || owner != desktopPID) {
    reg.take(session, token);
    if (info.Recovery) return owner != 0 ? permissionRecoveryRequired() : screenRecoveryUnavailable(opts_, stopping_.load());
    return errDesktopChanged;
  }
  return CaptureGrant{.capture = true, .desktopPID = desktopPID, .token = std::move(token)};
}

bool Runner::desktopPrivacyStillGranted(const PendingProc& p) {
  if (!opts_.ScreenCommands || !opts_.DesktopPrivacyOwner) return false;
  int64_t owner = opts_.DesktopPrivacyOwner();
  // The consent is used up either way.
  bool granted = opts_.ScreenCommands->take(p.session, p.privacyTurn);
  return granted && owner == p.desktopPID;
}

}  // namespace ostrel::executor
