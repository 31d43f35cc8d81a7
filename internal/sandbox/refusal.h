// Refusals about a session's folders and programs travel as the executor
// channel's RPCError (code, message, reason in its data), which the caller
// passes to the cloud unchanged. Their codes are base/rpc_codes.h's.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ostrel::sandbox {

inline constexpr const char* ReasonUnavailable = "workspace_unavailable";
inline constexpr const char* ReasonBoundary = "workspace_boundary";
inline constexpr const char* ReasonSpawnFailed = "spawn_failed";

// An RPCError with code, message and data {reason}.
base::Error Refusal(int64_t code, std::string message, std::string reason);
// The reason word of an RPCError found in err's chain; "" when none.
std::string RefusalReason(const base::Error& err);

}  // namespace ostrel::sandbox
