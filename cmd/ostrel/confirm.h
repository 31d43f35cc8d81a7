// `confirm list|allow|deny`: the questions tasks wait on (the confirmation
// gate's and the approvals hub's, shown together by the service) and their
// answers. Everything goes through the running service.
//
//   TRY(cmd::RunConfirmAllow(ctx, e, "cfm_0123456789abcdef", /*always=*/true));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/ostrel/cli.h"

namespace ostrel::cmd {

// Decision words of confirm.resolve.
inline constexpr std::string_view DecisionAllow = "allow";
inline constexpr std::string_view DecisionAllowOnce = "allow_once";
inline constexpr std::string_view DecisionAllowTask = "allow_task";
inline constexpr std::string_view DecisionAllowProject = "allow_project";
inline constexpr std::string_view DecisionDeny = "deny";

// One waiting question as the service lists it; other keys are dropped.
struct ConfirmItem {
  std::string ID;
  std::string Kind;
  std::string SessionID;
  std::string FolderRef;
  std::string FolderName;
  std::string Reason;
  base::TimePoint CreatedAt = base::ZeroTime;
  base::TimePoint ExpiresAt = base::ZeroTime;
  std::string Op;
  std::string Cause;
  std::string Target;
  // A Bash write approval's scope ("file" or "workspace"), sent back with
  // the allowance: the service accepts only the scope it showed.
  std::string WriteScope;
};
base::Error DecodeJSON(const base::json::Value& v, ConfirmItem& out);
base::json::Value ToJSON(const ConfirmItem& item);

base::Error RunConfirmList(const base::Context& ctx, Env& e);
base::Error RunConfirmAllow(const base::Context& ctx, Env& e, std::string_view id, bool always);
base::Error RunConfirmDeny(const base::Context& ctx, Env& e, std::string_view id);

// Pieces of the output, each usable alone.
bool checkConfirmID(std::string_view id);
bool hubConfirmID(std::string_view id);
std::string requestText(const ConfirmItem& item);
std::string allowsText(std::string_view kind, std::string_view decision);
std::string allowPrompt(std::string_view decision, const ConfirmItem& item);
std::string confirmTable(const std::vector<ConfirmItem>& items);

}  // namespace ostrel::cmd
