// The local agent's file and computer tools: its input turned into the
// core's tool input, run in the core session ("acp", session id), and the
// core's result turned into the route's text, error flag and images.
#include <fmt/format.h>

#include "base/text.h"
#include "qev-executor-sdk/brain/local_route.h"
#include "qev-executor-sdk/core/file_access.h"
#include "qev-executor-sdk/core/file_tools.h"

namespace qevexecutor {

namespace {

std::string joinTexts(const std::vector<ContentBlock>& blocks) {
  std::string out;
  bool first = true;
  for (const auto& b : blocks) {
    if (b.Text.empty()) continue;
    if (!first) out += "\n";
    out += b.Text;
    first = false;
  }
  return out;
}

std::string localBaseName(const std::string& p) {
  auto at = p.rfind('/');
  return at == std::string::npos ? p : p.substr(at + 1);
}

ToolCallParams callParams(const std::string& sessionID, const std::string& callID, const std::string& tool,
                          const base::json::Value& input) {
  ToolCallParams p{.SessionID = sessionID, .ToolCallID = callID, .Tool = tool};
  auto text = base::json::Encode(input);
  if (text) {
    if (auto raw = base::json::RawValue::From(*text)) p.Input = std::move(*raw);
  }
  return p;
}

}  // namespace

std::string grepOutput(const std::string& text, const std::string& mode,
                       const std::optional<std::vector<GrepMatch>>& matches) {
  if (mode.empty() || mode == "content" || text.empty()) return text;
  std::vector<std::string> order;
  std::map<std::string, int64_t> counts;
  auto count = [&](const std::string& file) {
    if (counts[file]++ == 0) order.push_back(file);
  };
  if (matches) {
    for (const auto& m : *matches) count(m.Path);
  } else {
    size_t from = 0;
    while (from <= text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(from, end - from);
      count(line.substr(0, line.find(':')));
      from = end + 1;
    }
  }
  std::string out;
  for (const auto& file : order) {
    if (!out.empty()) out += "\n";
    out += mode == "count" ? fmt::format("{}:{}", file, counts[file]) : file;
  }
  return out;
}

ToolInput LocalToolRoute::toolInput(const std::string& tool, const std::map<std::string, base::json::Value>& input) const {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = input.find(key);
    if (it == input.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
  };
  auto number = [&](const char* key) -> int64_t {
    auto it = input.find(key);
    if (it == input.end()) return 0;
    return jsonWhole(it->second).value_or(0);
  };
  auto flag = [&](const char* key) {
    auto it = input.find(key);
    return it != input.end() && it->second.is_boolean() && it->second.get<bool>();
  };
  ToolInput in;
  in.Path = text("file_path").value_or("");
  if (auto p = text("path")) in.Path = *p;
  in.Offset = number("offset");
  in.Limit = number("limit");
  in.Content = text("content").value_or("");
  in.OldString = text("old_string").value_or("");
  in.NewString = text("new_string").value_or("");
  in.Pattern = text("pattern").value_or("");
  if (tool == "grep" && flag("case_insensitive")) in.Pattern = "(?i)" + in.Pattern;
  in.Glob = text("glob").value_or("");
  return in;
}

LocalToolRoute::ToolAnswer LocalToolRoute::runTool(const base::Context& c, const std::string& callID,
                                                   const std::string& tool,
                                                   const std::map<std::string, base::json::Value>& input) {
  if (tool != "read" && tool != "write" && tool != "edit" && tool != "glob" && tool != "grep")
    return {.text = fmt::format("tool {} is not available on this computer", base::Quote(tool)), .isError = true};
  ToolInput in = toolInput(tool, input);
  if (tool == "edit") {
    if (auto it = input.find("replace_all"); it != input.end() && it->second.is_boolean() && it->second.get<bool>())
      return replaceAll(c, callID, in);
  }
  if (tool == "read") {
    if (auto [cleaned, own] = ownOutputFile(in.Path); own) return readOutputFile(cleaned, in);
  }
  base::Context cc = c;
  auto matches = std::make_shared<std::optional<std::vector<GrepMatch>>>();
  if (tool == "grep") cc = base::WithValue(cc, GrepMatchesSlot{.matches = matches});
  auto res = core->toolCall(cc, "acp", callParams(sessionID, callID, tool, ToJSON(in)));
  ToolAnswer ans{.text = joinTexts(res.Content), .isError = res.IsError || res.Outcome != "succeeded"};
  if (tool == "grep" && !ans.isError) {
    std::string mode;
    if (auto it = input.find("output_mode"); it != input.end() && it->second.is_string())
      mode = it->second.get<std::string>();
    ans.text = grepOutput(ans.text, mode, *matches);
  }
  return ans;
}

LocalToolRoute::ToolAnswer LocalToolRoute::runComputer(const base::Context& c, const std::string& callID,
                                                       const std::string& tool,
                                                       const std::map<std::string, base::json::Value>& input) {
  base::json::Value obj = base::json::Value::object();
  for (const auto& [k, v] : input) obj[k] = v;
  auto res = core->toolCall(c, "acp", callParams(sessionID, callID, tool, obj));
  ToolAnswer ans{.isError = res.IsError || res.Outcome != "succeeded"};
  std::vector<ContentBlock> texts;
  for (const auto& b : res.Content) {
    if (b.Type == "image" && !b.Data.empty()) {
      ans.images.push_back(b);
    } else {
      texts.push_back(b);
    }
  }
  ans.text = joinTexts(texts);
  return ans;
}

LocalToolRoute::ToolAnswer LocalToolRoute::replaceAll(const base::Context& c, const std::string& callID,
                                                      const ToolInput& in) {
  auto s = core->session("acp", sessionID);
  if (!s) return {.text = "session_not_active: the session is not open", .isError = true};
  if (in.OldString.empty()) return {.text = "edit requires old_string and new_string", .isError = true};
  if (s->runAs()) return {.text = "a separate workload user is supported on linux only", .isError = true};
  auto commit = writeCommit(*core, c, *s, sessionID, callID, "edit", in);
  auto n = editFile(c, *s, commit, in, true);
  if (!n) return {.text = n.error().message(), .isError = true};
  if (*n == 0) return {.text = "old_string was not found", .isError = true};
  return {.text = fmt::format("edited {} ({} replacements)", localBaseName(in.Path), *n)};
}

}  // namespace qevexecutor
