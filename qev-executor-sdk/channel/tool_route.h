// The tool-route interface of the agent runtime: a route takes one tool call
// and always answers with a result whose outcome says honestly whether the
// tool ran ("executed"), certainly did not run ("not_forwarded") or may have
// run ("unknown"). The platform tool route implements it; the agent runtime
// holds routes through it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "qev-executor-sdk/channel/messages.h"

namespace qevexecutor {

struct RouteCall {
  std::string ID;  // the call's identity, used for idempotency
  std::string ToolUseID;
  std::string Name;
  std::map<std::string, base::json::Value> Input;
  std::string ApprovalID;  // the approval already granted, empty when none
};

struct RouteBackground {
  int64_t PID = 0;
  std::string OutputFile;
  friend bool operator==(const RouteBackground&, const RouteBackground&) = default;
};

struct RouteResult {
  std::string Outcome;  // "executed", "not_forwarded" or "unknown"
  std::string Code;     // empty on plain success
  std::string Text;
  bool IsError = false;
  bool Replayed = false;  // a stored answer of a repeated call
  std::optional<RouteBackground> Background;
  std::vector<ContentBlock> Images;
};

class ToolRoute {
 public:
  virtual ~ToolRoute() = default;
  virtual RouteResult Call(const base::Context& ctx, const RouteCall& call) = 0;
};

// The browser method and mode a "computer_action" input asks for: both empty
// unless its action is "browser"; the method is kept only when it is a JSON
// string. Member names match without regard to letter case.
std::pair<std::string, std::string> BrowserRouteInput(const std::map<std::string, base::json::Value>& input);

}  // namespace qevexecutor
