// The built-in tools' vocabulary: the typed input record of each tool, the
// union input the core decodes, what a slot handler returns, the error that
// carries a failed result's content, the required-members table, the
// approval identifier and the route that refuses every call.
//
//   if (auto m = qevexecutor::missingRequired("bash", input); !m.empty()) ...   // "command"
//   qevexecutor::BashInput in;
//   TRY(qevexecutor::decodeToolInput("bash", input, in));   // "invalid bash input: ..."
//   return base::Error(qevexecutor::NewToolError({{.Type = "text", .Text = "no such file"}}));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/channel/records.h"
#include "qev-executor-sdk/channel/tool_route.h"

namespace qevexecutor {

// ---- Typed inputs of the nine slots ----

struct BashInput {
  std::string Command;
  std::string Cwd;
  int64_t TimeoutMS = 0;
  std::map<std::string, std::string> Env;
};
struct ReadInput {
  std::string Path;
  int64_t Offset = 0;
  int64_t Limit = 0;
};
struct WriteInput {
  std::string Path;
  std::string Content;
};
struct EditInput {
  std::string Path;
  std::string OldString;
  std::string NewString;
};
struct GlobInput {
  std::string Pattern;
  std::string Path;
};
struct GrepInput {
  std::string Pattern;
  std::string Path;
  std::string Glob;
};
struct ListFilesInput {
  std::string Path;
};
struct LocalMCPListInput {
  std::string TurnID;
  std::string RunID;
};
struct LocalMCPCallInput {
  std::string TurnID;
  std::string Server;
  std::string Tool;
  base::json::RawValue Arguments;  // kept as received
  std::string RunID;
};

// The union of every built-in tool's members, decoded once by the core's
// tool dispatch and handed to the tools.
struct ToolInput {
  std::string Command;
  std::string Cwd;
  int64_t TimeoutMS = 0;
  std::map<std::string, std::string> Env;
  std::string Path;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string Content;
  std::string OldString;
  std::string NewString;
  std::string Pattern;
  std::string Glob;
  std::string Display;
  std::string Action;
  std::string TurnID;
  std::string RunID;
  std::string Server;
  std::string Tool;
  base::json::RawValue Arguments;
};

// Members in declared order; the "omitted when empty" ones left out.
base::json::Value ToJSON(const BashInput& in);
base::json::Value ToJSON(const ReadInput& in);
base::json::Value ToJSON(const WriteInput& in);
base::json::Value ToJSON(const EditInput& in);
base::json::Value ToJSON(const GlobInput& in);
base::json::Value ToJSON(const GrepInput& in);
base::json::Value ToJSON(const ListFilesInput& in);
base::json::Value ToJSON(const LocalMCPListInput& in);
base::json::Value ToJSON(const LocalMCPCallInput& in);
base::json::Value ToJSON(const ToolInput& in);
// Members are matched ignoring letter case; unknown members are ignored; a
// member of the wrong JSON type fails.
base::Error DecodeJSON(const base::json::Value& v, BashInput& out);
base::Error DecodeJSON(const base::json::Value& v, ReadInput& out);
base::Error DecodeJSON(const base::json::Value& v, WriteInput& out);
base::Error DecodeJSON(const base::json::Value& v, EditInput& out);
base::Error DecodeJSON(const base::json::Value& v, GlobInput& out);
base::Error DecodeJSON(const base::json::Value& v, GrepInput& out);
base::Error DecodeJSON(const base::json::Value& v, ListFilesInput& out);
base::Error DecodeJSON(const base::json::Value& v, LocalMCPListInput& out);
base::Error DecodeJSON(const base::json::Value& v, LocalMCPCallInput& out);
base::Error DecodeJSON(const base::json::Value& v, ToolInput& out);

namespace detail {
// Decodes raw input text into a record: not JSON, not an object, or a member
// of the wrong type fails with the decoder's text. A raw `arguments` member
// keeps its bytes.
base::Error decodeRawInput(const base::json::RawValue& raw, const std::function<base::Error(const base::json::Value&)>& dec,
                           base::json::RawValue* arguments);
}  // namespace detail

// A tool's raw input decoded into its record T; an empty input leaves T zero.
// Fails with "invalid <tool> input: <decoder error>".
template <class T>
base::Error decodeToolInput(std::string_view tool, const base::json::RawValue& raw, T& out) {
  if (raw.empty()) return {};
  base::json::RawValue* args = nullptr;
  if constexpr (requires { out.Arguments; }) args = &out.Arguments;
  auto err = detail::decodeRawInput(raw, [&out](const base::json::Value& v) { return DecodeJSON(v, out); }, args);
  if (err) return base::Wrap(err, fmt::format("invalid {} input", tool));
  return {};
}

// ---- Results ----

// What a slot handler returns. An empty Outcome stands for "succeeded".
// One match of grep: the file as shown and the line number.
struct GrepMatch {
  std::string Path;
  int64_t Line = 0;
};

struct ToolOutput {
  std::vector<ContentBlock> Content;
  bool IsError = false;
  std::vector<ArtifactRef> Artifacts;  // carried unchanged
  std::string Outcome;
  std::vector<GrepMatch> Matches;  // grep's matches beside the text; never sent
};

// An error carrying the content of a failed tool result. Its text is the
// first non-empty text of its blocks, or "tool error".
struct ToolError : base::ErrorDetail {
  std::vector<ContentBlock> Content;
  std::string Error() const;
};
base::Error NewToolError(std::vector<ContentBlock> content);

// ---- Required members ----

// The first required member of the tool that the raw input lacks (absent,
// null, or for "command" the empty text), or empty text. An input that is
// not a JSON object counts as an object without members.
std::string missingRequired(std::string_view tool, const base::json::RawValue& input);

// ---- Approvals and the refusing route ----

// "appr_" + the first 24 hexadecimal digits of SHA-256(session 0 turn 0 call).
std::string ApprovalID(std::string_view sessionID, std::string_view turnID, std::string_view callID);

// A route that runs nothing and refuses every call: "not_forwarded",
// "tools_unavailable", "tools_unavailable: " + detail.
class RefusingRoute final : public ToolRoute {
 public:
  explicit RefusingRoute(std::string detail) : detail(std::move(detail)) {}
  RouteResult Call(const base::Context& ctx, const RouteCall& call) override;
  std::string detail;
};

}  // namespace qevexecutor
