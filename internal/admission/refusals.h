// The refusal texts of admissions and confirmations, in one table
// (records.cc). Internal to the module.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/admission/grant.h"
#include "internal/confirm/gate.h"

namespace ostrel::admission {

inline constexpr std::string_view ReasonSessionRejected = "session_rejected";
inline constexpr std::string_view ReasonWorkspaceUnavailable = "workspace_unavailable";
inline constexpr std::string_view ReasonWorkspaceBoundary = "workspace_boundary";
inline constexpr std::string_view ReasonFullAccessNotAllowed = "full_access_not_allowed";

// Cause words besides the grant's (grant.h).
inline constexpr std::string_view CausePlatformProcess = "platform_process";
inline constexpr std::string_view CauseNoAgentSession = "no_agent_session";
inline constexpr std::string_view CauseSessionRevoked = "session_revoked";
inline constexpr std::string_view CauseNoSessionContext = "no_session_context";
inline constexpr std::string_view CauseEnvMismatch = "env_mismatch";
inline constexpr std::string_view CauseGrantReused = "grant_reused";
inline constexpr std::string_view CauseFullAccessNotAllowed = "full_access_not_allowed";
inline constexpr std::string_view CauseFolderNotTrusted = "folder_not_trusted";

// The RPCError (-32001) for a cause word; folder causes name folderRef.
base::Error refuseCause(std::string_view cause, std::string_view folderRef = {});
base::Error workspaceUnavailable(std::string_view folderRef);
// sentence + " (workspace_boundary).", reason workspace_boundary.
base::Error workspaceBoundary(std::string_view sentence);
// A confirmation outcome other than allowed.
base::Error confirmRefused(confirm::Outcome outcome, std::string_view subject);
// The reason word of an RPCError in err; empty for none.
std::string reasonOf(const base::Error& err);

}  // namespace ostrel::admission
