#include "qev-executor-sdk/core/tools.h"


#include "base/crypto.h"
#include "base/encoding.h"
#include "qev-executor-sdk/channel/tables.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

void put(json::Value& v, const char* key, const std::string& s, bool omitEmpty = true) {
  if (!omitEmpty || !s.empty()) v[key] = s;
}
void put(json::Value& v, const char* key, int64_t n) {
  if (n != 0) v[key] = n;
}
void put(json::Value& v, const char* key, const std::map<std::string, std::string>& m) {
  if (!m.empty()) v[key] = m;
}
void put(json::Value& v, const char* key, const json::RawValue& r, bool omitEmpty = true) {
  if (!omitEmpty || !r.empty()) v[key] = json::Raw(r);
}

}  // namespace

json::Value ToJSON(const BashInput& in) {
  json::Value v = json::Value::object();
  put(v, "command", in.Command, false);
  put(v, "cwd", in.Cwd);
  put(v, "timeout_ms", in.TimeoutMS);
  put(v, "env", in.Env);
  return v;
}
json::Value ToJSON(const ReadInput& in) {
  json::Value v = json::Value::object();
  put(v, "path", in.Path, false);
  put(v, "offset", in.Offset);
  put(v, "limit", in.Limit);
  return v;
}
json::Value ToJSON(const WriteInput& in) {
  json::Value v = json::Value::object();
  put(v, "path", in.Path, false);
  put(v, "content", in.Content, false);
  return v;
}
json::Value ToJSON(const EditInput& in) {
  json::Value v = json::Value::object();
  put(v, "path", in.Path, false);
  put(v, "old_string", in.OldString, false);
  put(v, "new_string", in.NewString, false);
  return v;
}
json::Value ToJSON(const GlobInput& in) {
  json::Value v = json::Value::object();
  put(v, "pattern", in.Pattern, false);
  put(v, "path", in.Path);
  return v;
}
json::Value ToJSON(const GrepInput& in) {
  json::Value v = json::Value::object();
  put(v, "pattern", in.Pattern, false);
  put(v, "path", in.Path);
  put(v, "glob", in.Glob);
  return v;
}
json::Value ToJSON(const ListFilesInput& in) {
  json::Value v = json::Value::object();
  put(v, "path", in.Path);
  return v;
}
json::Value ToJSON(const LocalMCPListInput& in) {
  json::Value v = json::Value::object();
  put(v, "turn_id", in.TurnID, false);
  put(v, "run_id", in.RunID, false);
  return v;
}
json::Value ToJSON(const LocalMCPCallInput& in) {
  json::Value v = json::Value::object();
  put(v, "turn_id", in.TurnID, false);
  put(v, "server", in.Server, false);
  put(v, "tool", in.Tool, false);
  put(v, "arguments", in.Arguments, false);
  put(v, "run_id", in.RunID, false);
  return v;
}
json::Value ToJSON(const ToolInput& in) {
  json::Value v = json::Value::object();
  put(v, "command", in.Command);
  put(v, "cwd", in.Cwd);
  put(v, "timeout_ms", in.TimeoutMS);
  put(v, "env", in.Env);
  put(v, "path", in.Path);
  put(v, "offset", in.Offset);
  put(v, "limit", in.Limit);
  put(v, "content", in.Content);
  put(v, "old_string", in.OldString);
  put(v, "new_string", in.NewString);
  put(v, "pattern", in.Pattern);
  put(v, "glob", in.Glob);
  put(v, "display", in.Display);
  put(v, "action", in.Action);
  put(v, "turn_id", in.TurnID);
  put(v, "run_id", in.RunID);
  put(v, "server", in.Server);
  put(v, "tool", in.Tool);
  put(v, "arguments", in.Arguments);
  return v;
}

base::Error DecodeJSON(const json::Value& v, BashInput& out) {
  json::Fields f(v);
  f.Get("command", out.Command).Get("cwd", out.Cwd).Get("timeout_ms", out.TimeoutMS).Get("env", out.Env);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, ReadInput& out) {
  json::Fields f(v);
  f.Get("path", out.Path).Get("offset", out.Offset).Get("limit", out.Limit);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, WriteInput& out) {
  json::Fields f(v);
  f.Get("path", out.Path).Get("content", out.Content);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, EditInput& out) {
  json::Fields f(v);
  f.Get("path", out.Path).Get("old_string", out.OldString).Get("new_string", out.NewString);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, GlobInput& out) {
  json::Fields f(v);
  f.Get("pattern", out.Pattern).Get("path", out.Path);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, GrepInput& out) {
  json::Fields f(v);
  f.Get("pattern", out.Pattern).Get("path", out.Path).Get("glob", out.Glob);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, ListFilesInput& out) {
  json::Fields f(v);
  f.Get("path", out.Path);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, LocalMCPListInput& out) {
  json::Fields f(v);
  f.Get("turn_id", out.TurnID).Get("run_id", out.RunID);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, LocalMCPCallInput& out) {
  json::Fields f(v);
  f.Get("turn_id", out.TurnID).Get("server", out.Server).Get("tool", out.Tool).Allow("arguments").Get("run_id", out.RunID);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, ToolInput& out) {
  json::Fields f(v);
  f.Get("command", out.Command)
      .Get("cwd", out.Cwd)
      .Get("timeout_ms", out.TimeoutMS)
      .Get("env", out.Env)
      .Get("path", out.Path)
      .Get("offset", out.Offset)
      .Get("limit", out.Limit)
      .Get("content", out.Content)
      .Get("old_string", out.OldString)
      .Get("new_string", out.NewString)
      .Get("pattern", out.Pattern)
      .Get("glob", out.Glob)
      .Get("display", out.Display)
      .Get("action", out.Action)
      .Get("turn_id", out.TurnID)
      .Get("run_id", out.RunID)
      .Get("server", out.Server)
      .Get("tool", out.Tool)
      .Allow("arguments");
  return f.Err();
}

namespace detail {

base::Error decodeRawInput(const json::RawValue& raw, const std::function<base::Error(const json::Value&)>& dec,
                           json::RawValue* arguments) {
  auto v = raw.Parse();
  if (!v) return v.error();
  if (!v->is_object() && !v->is_null()) {
    return base::Errorf("json: cannot decode {} into a tool input object", v->is_array() ? "array" : v->type_name());
  }
  TRY(dec(*v));
  if (arguments && v->is_object()) {
    // The bytes as received, not a re-encoding.
    auto members = TRY(json::SplitObject(raw.bytes()));
    if (const json::RawValue* a = json::FindMember(members, "arguments"); a && !a->IsNull()) *arguments = *a;
  }
  return {};
}

}  // namespace detail

std::string ToolError::Error() const {
  for (const auto& b : Content) {
    if (!b.Text.empty()) return b.Text;
  }
  return "tool error";
}

base::Error NewToolError(std::vector<ContentBlock> content) {
  auto d = std::make_shared<ToolError>();
  d->Content = std::move(content);
  std::string text = d->Error();
  return base::WithDetail(std::move(d), std::move(text));
}

namespace detail {

void fillRequiredInput(Tables& t) {
  t.RequiredInput = {
      {"bash", {"command"}},
      {"read", {"path"}},
      {"write", {"path", "content"}},
      {"edit", {"path", "old_string", "new_string"}},
      {"glob", {"pattern"}},
      {"grep", {"pattern"}},
      {"local_mcp_list", {"turn_id", "run_id"}},
      {"local_mcp_call", {"turn_id", "server", "tool", "arguments", "run_id"}},
  };
}

}  // namespace detail

std::string missingRequired(std::string_view tool, const json::RawValue& input) {
  const auto& required = StartupTables().RequiredInput;
  auto row = required.find(tool);
  if (row == required.end()) return "";
  std::vector<json::RawMember> members;
  if (!input.empty()) {
    if (auto m = json::SplitObject(input.bytes())) members = std::move(*m);
  }
  // Exact names: a member spelled otherwise does not count as present.
  auto find = [&members](const std::string& name) -> const json::RawValue* {
    const json::RawValue* found = nullptr;
    for (const auto& m : members) {
      if (m.Key == name) found = &m.Value;
    }
    return found;
  };
  for (const auto& name : row->second) {
    const json::RawValue* v = find(name);
    if (!v || v->IsNull() || (name == "command" && v->bytes() == "\"\"")) return name;
  }
  return "";
}

std::string ApprovalID(std::string_view sessionID, std::string_view turnID, std::string_view callID) {
  std::string buf;
  buf.reserve(sessionID.size() + turnID.size() + callID.size() + 2);
  buf.append(sessionID).push_back('\0');
  buf.append(turnID).push_back('\0');
  buf.append(callID);
  auto digest = base::crypto::Sha256(buf);
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return "appr_" + hex.substr(0, 24);
}

RouteResult RefusingRoute::Call(const base::Context&, const RouteCall&) {
  return RouteResult{
      .Outcome = "not_forwarded",
      .Code = "tools_unavailable",
      .Text = "tools_unavailable: " + detail,
      .IsError = true,
  };
}

}  // namespace qevexecutor
