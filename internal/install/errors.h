// The error shapes of the update and the uninstall: the RPC error records
// the command line reports with their kind words and exit statuses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rpc_codes.h"
#include "internal/ipc/protocol.h"

namespace ostrel::install::detail {

inline constexpr std::string_view KindConfigInvalid = "config_invalid";
inline constexpr std::string_view KindInternal = "internal";
inline constexpr std::string_view KindInterrupted = "interrupted";
inline constexpr std::string_view KindServiceBusy = "service_busy";
inline constexpr std::string_view KindCredentialStoreFailed = "credential_store_failed";
inline constexpr std::string_view KindTerminalRequired = "terminal_required";

// Any code and kind, not retryable.
inline base::Error CodeErr(int code, std::string_view kindWord, std::string message) {
  return ipc::NewError(code, kindWord, message, false);
}
// -32603 with the kind (status 1).
inline base::Error GeneralErr(std::string_view kindWord, std::string message) {
  return CodeErr(base::rpc::InternalError, kindWord, std::move(message));
}
// -32602 invalid_request (status 2).
inline base::Error UsageErr(std::string message) {
  return CodeErr(base::rpc::InvalidParams, "invalid_request", std::move(message));
}

}  // namespace ostrel::install::detail
