// What the desktop-mode tests share: the account's server, IPC outcomes as
// one comparable text, and parameters as raw JSON.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "internal/ipc/protocol.h"

namespace ostrel::service::testing {

inline const std::string kServer = "https://api.example";

// "code kind message" of an IPC failure, "ok" for a success.
inline std::string Outcome(const base::Error& err) {
  if (!err) return "ok";
  const auto* e = base::As<ipc::Error>(err);
  if (!e) return "plain " + err.message();
  return std::to_string(e->Code) + " " + e->Data.Code + " " + e->Message;
}
inline std::string Outcome(const base::Result<base::json::Value>& r) { return r ? "ok" : Outcome(r.error()); }

inline base::json::RawValue P(const base::json::Value& v) { return base::json::RawValue::Of(v).value(); }

inline constexpr std::string_view kForbidden = "-32001 ipc_forbidden only the active desktop may control execution";
inline constexpr std::string_view kRequired = "-32001 ipc_forbidden desktop required";
inline constexpr std::string_view kConflict = "-32004 desktop_state_conflict the desktop execution state changed";
inline constexpr std::string_view kNotEnabled = "-32004 desktop_not_enabled enable this computer first";
inline constexpr std::string_view kInternal = "-32603 internal internal error";
inline constexpr std::string_view kInvalid = "-32602 invalid_params the parameters are not valid";
inline constexpr std::string_view kUpdateBusy = "-32004 update_busy tasks must finish before updating";

}  // namespace ostrel::service::testing
