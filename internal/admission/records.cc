// Kinds, the transient error, the refusal texts and the state database as
// the admission Store.
#include <string>

#include "base/rpc_codes.h"
#include "internal/admission/admitter.h"
#include "internal/admission/refusals.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/grants.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::admission {

std::string_view KindWord(Kind k) {
  switch (k) {
    case KindTransfer: return "transfer";
    case KindTurn: return "turn";
    case KindBrain: return "brain_command";
    case KindBrainFile: return "brain_file";
    case KindComputerUse: return "computer_use";
    case KindWorkspaceFile: return "workspace_file";
    default: return "command";
  }
}

bool runsCommand(Kind k) { return k == KindCommand || k == KindBrain; }

base::Error NewTransient(std::string_view what, const base::Error& cause) {
  auto d = std::make_shared<TransientError>();
  d->What = std::string(what);
  return base::WithDetail(std::move(d),
                          "admission: cannot check the session right now (" + std::string(what) +
                              "); it can be retried",
                          cause);
}

bool IsTransient(const base::Error& err) { return err && base::As<TransientError>(err) != nullptr; }

// ---- Refusals: every text in one table ----

namespace {

base::Error refusal(std::string_view reason, std::string text) {
  return qevexecutor::NewRPCError(base::rpc::executor::Refused, std::move(text),
                                  qevexecutor::JSONRPCErrorData{.Reason = std::string(reason)});
}

}  // namespace

base::Error refuseCause(std::string_view cause, std::string_view folderRef) {
  if (cause == CauseEnvMismatch)
    return refusal(ReasonSessionRejected, "This session was started for a different computer (env_mismatch).");
  if (cause == CauseGrantExpired)
    return refusal(ReasonSessionRejected,
                   "The session's authorization has expired (grant_expired). Please start the task again.");
  if (cause == CauseOwnerMismatch || cause == CauseMachineMismatch)
    return refusal(ReasonSessionRejected,
                   "This session was not authorized for this user and computer (" + std::string(cause) + ").");
  if (cause == CausePlatformProcess || cause == CauseNoAgentSession || cause == CauseSessionRevoked ||
      cause == CauseNoSessionContext || cause == CauseGrantMissing || cause == CauseGrantInvalid ||
      cause == CauseSpaceMismatch || cause == CauseGrantReused)
    return refusal(ReasonSessionRejected, "This session cannot run on this computer (" + std::string(cause) + ").");
  if (cause == CauseFullAccessNotAllowed)
    return refusal(ReasonFullAccessNotAllowed,
                   "Full access is not allowed on this computer (full_access_not_allowed). Allow it on this "
                   "computer, or choose workspace write.");
  if (cause == CauseFolderNotTrusted)
    return workspaceBoundary("This folder is not trusted yet for running commands");
  return workspaceUnavailable(folderRef);
}

base::Error workspaceUnavailable(std::string_view folderRef) {
  if (folderRef.empty())
    return refusal(ReasonWorkspaceUnavailable,
                   "The session folder is not available on this computer. Add the folder again on this computer.");
  return refusal(ReasonWorkspaceUnavailable, "The session folder (" + std::string(folderRef) +
                                                 ") is not available on this computer. Add the folder again on "
                                                 "this computer.");
}

base::Error workspaceBoundary(std::string_view sentence) {
  return refusal(ReasonWorkspaceBoundary, std::string(sentence) + " (workspace_boundary).");
}

base::Error confirmRefused(confirm::Outcome outcome, std::string_view subject) {
  switch (outcome) {
    case confirm::Outcome::Required:
      return refusal("local_confirmation_required",
                     std::string(subject) +
                         " needs confirmation on this computer (local_confirmation_required). Ask the user to "
                         "confirm on this computer, then retry the same step.");
    case confirm::Outcome::Denied:
      return refusal("local_confirmation_denied",
                     "The user denied this on this computer (local_confirmation_denied). Do not retry it "
                     "automatically.");
    case confirm::Outcome::Expired:
      return refusal("local_confirmation_expired",
                     "The confirmation on this computer timed out (local_confirmation_expired). Do not retry "
                     "automatically; ask the user whether to try again.");
    default:
      return workspaceBoundary("Too many confirmations are waiting on this computer");
  }
}

std::string reasonOf(const base::Error& err) {
  const auto* rpc = base::As<qevexecutor::RPCError>(err);
  if (!rpc) return {};
  return rpc->Data ? rpc->Data->Reason : std::string();
}

// ---- DBStore ----

base::Result<bool> DBStore::SessionRevoked(const base::Context& ctx, std::string_view sessionID) {
  return store::SessionRevoked(*db_, ctx, sessionID);
}
base::Error DBStore::BindGrantInSpace(const base::Context& ctx, std::string_view jti, std::string_view sessionID,
                                      std::string_view folderRef, std::string_view spaceID, base::TimePoint expiry) {
  return store::BindGrantInSpace(*db_, ctx, jti, sessionID, folderRef, spaceID, expiry);
}
base::Result<store::Folder> DBStore::FolderByRef(const base::Context& ctx, std::string_view ref) {
  return store::FolderByRef(*db_, ctx, ref);
}
base::Result<std::vector<store::GrantToRenew>> DBStore::GrantsToRenew(const base::Context& ctx, base::TimePoint now,
                                                                      base::TimePoint until) {
  return store::GrantsToRenew(*db_, ctx, now, until);
}
base::Result<int64_t> DBStore::PruneGrants(const base::Context& ctx, base::TimePoint before) {
  return store::PruneGrants(*db_, ctx, before);
}
base::Error DBStore::UpdateFolderLocation(const base::Context& ctx, std::string_view ref, std::string_view realPath,
                                          const std::optional<std::vector<uint8_t>>& bookmark) {
  return store::UpdateFolderLocation(*db_, ctx, ref, realPath, bookmark);
}
base::Result<store::Folder> DBStore::TaskFolderByTaskID(const base::Context& ctx, std::string_view taskID) {
  return store::TaskFolderByTaskID(*db_, ctx, taskID);
}
base::Error DBStore::PutFolder(const base::Context& ctx, const store::Folder& f) { return store::PutFolder(*db_, ctx, f); }
base::Error DBStore::DeleteFolder(const base::Context& ctx, std::string_view ref) {
  return store::DeleteFolder(*db_, ctx, ref);
}

}  // namespace ostrel::admission
