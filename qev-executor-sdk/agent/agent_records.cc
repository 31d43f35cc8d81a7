// Wire forms of the agent protocol's records: members in declared order,
// optional members left out when empty; decoding is lenient (unknown keys
// ignored, names matched ignoring case) unless said otherwise.
#include <fmt/format.h>

#include "qev-executor-sdk/agent/agent.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

void putStr(json::Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}
void putBool(json::Value& v, const char* key, bool b) {
  if (b) v[key] = true;
}
void putStrs(json::Value& v, const char* key, const std::vector<std::string>& s) {
  if (!s.empty()) v[key] = s;
}
template <class T>
void putList(json::Value& v, const char* key, const std::vector<T>& items) {
  if (items.empty()) return;
  json::Value a = json::Value::array();
  for (const auto& it : items) a.push_back(ToJSON(it));
  v[key] = std::move(a);
}
template <class T>
json::Value listOf(const std::vector<T>& items) {
  json::Value a = json::Value::array();
  for (const auto& it : items) a.push_back(ToJSON(it));
  return a;
}
// An input schema that is absent encodes as null, as an empty object would not.
json::Value schemaOf(const json::Value& s) { return s; }

}  // namespace

// ---- Capability ----

json::Value ToJSON(const AgentModel& m) {
  json::Value v = json::Value::object();
  v["id"] = m.ID;
  putStr(v, "display_name", m.DisplayName);
  putStrs(v, "thinking_levels", m.ThinkingLevels);
  putStr(v, "default_thinking_level", m.DefaultThinkingLevel);
  return v;
}

json::Value ToJSON(const AgentHarnessCapability& h) {
  json::Value v = json::Value::object();
  v["id"] = h.ID;
  v["version"] = h.Version;
  putStr(v, "protocol", h.Protocol);
  putStr(v, "agent_name", h.AgentName);
  putStr(v, "agent_version", h.AgentVersion);
  putStr(v, "streaming", h.Streaming);
  putBool(v, "session_resume", h.SessionResume);
  putBool(v, "session_load", h.SessionLoad);
  putBool(v, "image_inputs", h.ImageInputs);
  putStr(v, "permission_relay", h.PermissionRelay);
  putBool(v, "structured_errors", h.StructuredErrors);
  putStr(v, "usage", h.Usage);
  putStr(v, "model_credentials", h.ModelCredentials);
  putList(v, "models", h.Models);
  return v;
}

json::Value ToJSON(const AgentCapability& c) {
  json::Value v = json::Value::object();
  v["enabled"] = c.Enabled;
  putList(v, "models", c.Models);
  putStrs(v, "permission_modes", c.PermissionModes);
  putStrs(v, "interaction_kinds", c.InteractionKinds);
  putBool(v, "file_inputs", c.FileInputs);
  putBool(v, "input_by_reference", c.InputByReference);
  putBool(v, "steering", c.Steering);
  putBool(v, "history_rebuild", c.HistoryRebuild);
  if (c.MaxSessions != 0) v["max_sessions"] = c.MaxSessions;
  putBool(v, "turn_resume", c.TurnResume);
  putStrs(v, "platform_credentials", c.PlatformCredentials);
  putBool(v, "custom_tools", c.CustomTools);
  putBool(v, "host_tools", c.HostTools);
  putBool(v, "mcp_tools", c.MCPTools);
  putBool(v, "platform_tools", c.PlatformTools);
  if (c.Harness) v["harness"] = ToJSON(*c.Harness);
  putList(v, "harnesses", c.Harnesses);
  putBool(v, "input_skills", c.InputSkills);
  putBool(v, "browser_existing_profile", c.BrowserExistingProfile);
  putBool(v, "working_log", c.WorkingLog);
  putBool(v, "context_maintenance", c.ContextMaintenance);
  return v;
}

base::Error DecodeJSON(const json::Value& v, AgentModel& out) {
  json::Fields f(v);
  f.Get("id", out.ID).Get("display_name", out.DisplayName).Get("thinking_levels", out.ThinkingLevels);
  f.Get("default_thinking_level", out.DefaultThinkingLevel);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, AgentHarnessCapability& out) {
  json::Fields f(v);
  f.Get("id", out.ID).Get("version", out.Version).Get("protocol", out.Protocol).Get("agent_name", out.AgentName);
  f.Get("agent_version", out.AgentVersion).Get("streaming", out.Streaming).Get("session_resume", out.SessionResume);
  f.Get("session_load", out.SessionLoad).Get("image_inputs", out.ImageInputs);
  f.Get("permission_relay", out.PermissionRelay).Get("structured_errors", out.StructuredErrors);
  f.Get("usage", out.Usage).Get("model_credentials", out.ModelCredentials).Get("models", out.Models);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, AgentCapability& out) {
  json::Fields f(v);
  f.Get("enabled", out.Enabled).Get("models", out.Models).Get("permission_modes", out.PermissionModes);
  f.Get("interaction_kinds", out.InteractionKinds).Get("file_inputs", out.FileInputs);
  f.Get("input_by_reference", out.InputByReference).Get("steering", out.Steering);
  f.Get("history_rebuild", out.HistoryRebuild).Get("max_sessions", out.MaxSessions).Get("turn_resume", out.TurnResume);
  f.Get("platform_credentials", out.PlatformCredentials).Get("custom_tools", out.CustomTools);
  f.Get("host_tools", out.HostTools).Get("mcp_tools", out.MCPTools).Get("platform_tools", out.PlatformTools);
  f.Get("harness", out.Harness).Get("harnesses", out.Harnesses).Get("input_skills", out.InputSkills);
  f.Get("browser_existing_profile", out.BrowserExistingProfile).Get("working_log", out.WorkingLog);
  f.Get("context_maintenance", out.ContextMaintenance);
  return f.Err();
}

// ---- Turn records ----

json::Value ToJSON(const AgentInputBlock& b) {
  json::Value v = json::Value::object();
  v["type"] = b.Type;
  putStr(v, "text", b.Text);
  putStr(v, "file_id", b.FileID);
  putStr(v, "name", b.Name);
  putStr(v, "mime_type", b.MimeType);
  if (b.SizeBytes != 0) v["size_bytes"] = b.SizeBytes;
  putStr(v, "input_id", b.InputID);
  putStr(v, "sha256", b.SHA256);
  return v;
}
base::Error DecodeJSON(const json::Value& v, AgentInputBlock& out) {
  json::Fields f(v);
  f.Get("type", out.Type).Get("text", out.Text).Get("file_id", out.FileID).Get("name", out.Name);
  f.Get("mime_type", out.MimeType).Get("size_bytes", out.SizeBytes).Get("input_id", out.InputID);
  f.Get("sha256", out.SHA256);
  return f.Err();
}

json::Value ToJSON(const EnvironmentInfo& e) {
  json::Value v = json::Value::object();
  putStr(v, "os", e.OS);
  putStr(v, "arch", e.Arch);
  putStr(v, "shell", e.Shell);
  putStr(v, "cwd", e.Cwd);
  putStr(v, "session_files_root", e.SessionFilesRoot);
  return v;
}
base::Error DecodeJSON(const json::Value& v, EnvironmentInfo& out) {
  json::Fields f(v);
  f.Get("os", out.OS).Get("arch", out.Arch).Get("shell", out.Shell).Get("cwd", out.Cwd);
  f.Get("session_files_root", out.SessionFilesRoot);
  return f.Err();
}

json::Value ToJSON(const HostTool& t) {
  json::Value v = json::Value::object();
  v["name"] = t.Name;
  v["description"] = t.Description;
  v["input_schema"] = schemaOf(t.InputSchema);
  v["read_only"] = t.ReadOnly;
  putStr(v, "permission", t.Permission);
  return v;
}
base::Error DecodeJSON(const json::Value& v, HostTool& out) {
  json::Fields f(v);
  f.Get("name", out.Name).Get("description", out.Description).Get("input_schema", out.InputSchema);
  f.Get("read_only", out.ReadOnly).Get("permission", out.Permission);
  return f.Err();
}

json::Value ToJSON(const MCPToolDefinition& t) {
  json::Value v = json::Value::object();
  v["name"] = t.Name;
  v["mcp_server_name"] = t.MCPServerName;
  v["tool_name"] = t.ToolName;
  putStr(v, "description", t.Description);
  v["input_schema"] = schemaOf(t.InputSchema);
  v["permission"] = t.Permission;
  return v;
}
base::Error DecodeJSON(const json::Value& v, MCPToolDefinition& out) {
  json::Fields f(v);
  f.Get("name", out.Name).Get("mcp_server_name", out.MCPServerName).Get("tool_name", out.ToolName);
  f.Get("description", out.Description).Get("input_schema", out.InputSchema).Get("permission", out.Permission);
  return f.Err();
}

json::Value ToJSON(const PlatformTool& t) {
  json::Value v = json::Value::object();
  v["name"] = t.Name;
  v["description"] = t.Description;
  v["input_schema"] = schemaOf(t.InputSchema);
  v["permission"] = t.Permission;
  return v;
}
base::Error DecodeJSON(const json::Value& v, PlatformTool& out) {
  json::Fields f(v);
  f.Get("name", out.Name).Get("description", out.Description).Get("input_schema", out.InputSchema);
  f.Get("permission", out.Permission);
  return f.Err();
}

json::Value ToJSON(const CustomToolDefinition& t) {
  json::Value v = json::Value::object();
  v["name"] = t.Name;
  v["description"] = t.Description;
  v["input_schema"] = schemaOf(t.InputSchema);
  return v;
}
base::Error DecodeJSON(const json::Value& v, CustomToolDefinition& out) {
  json::Fields f(v);
  f.Get("name", out.Name).Get("description", out.Description).Get("input_schema", out.InputSchema);
  return f.Err();
}

json::Value ToJSON(const InputSkillDocument& d) {
  return json::Value{{"skill_id", d.SkillID},
                     {"revision_id", d.RevisionID},
                     {"name", d.Name},
                     {"body", d.Body},
                     {"body_sha256", d.BodySHA256}};
}
namespace {
json::Fields& skillFields(json::Fields& f, InputSkillDocument& out) {
  return f.Get("skill_id", out.SkillID)
      .Get("revision_id", out.RevisionID)
      .Get("name", out.Name)
      .Get("body", out.Body)
      .Get("body_sha256", out.BodySHA256);
}
}  // namespace
base::Error DecodeJSON(const json::Value& v, InputSkillDocument& out) {
  json::Fields f(v);
  return skillFields(f, out).Err();
}
base::Error DecodeJSONStrict(const json::Value& v, InputSkillDocument& out) {
  json::Fields f(v);
  return skillFields(f, out).Strict();
}

json::Value ToJSON(const InputSkillVersionReceipt& r) {
  return json::Value{{"skill_id", r.SkillID}, {"revision_id", r.RevisionID}, {"body_sha256", r.BodySHA256}};
}
base::Error DecodeJSON(const json::Value& v, InputSkillVersionReceipt& out) {
  json::Fields f(v);
  f.Get("skill_id", out.SkillID).Get("revision_id", out.RevisionID).Get("body_sha256", out.BodySHA256);
  return f.Err();
}

json::Value ToJSON(const InputSkillReceipt& r) {
  return json::Value{{"input_id", r.InputID}, {"skills", listOf(r.Skills)}};
}
base::Error DecodeJSON(const json::Value& v, InputSkillReceipt& out) {
  json::Fields f(v);
  f.Get("input_id", out.InputID).Get("skills", out.Skills);
  return f.Err();
}

json::Value ToJSON(const AgentTurnConfig& c) {
  json::Value v = json::Value::object();
  putStr(v, "model", c.Model);
  putStr(v, "thinking_level", c.ThinkingLevel);
  putStr(v, "permission_mode", c.PermissionMode);
  putStr(v, "cwd", c.Cwd);
  if (!c.Environment.Empty()) v["environment_info"] = ToJSON(c.Environment);
  putStr(v, "system", c.System);
  putList(v, "host_tools", c.HostTools);
  putList(v, "mcp_tools", c.MCPTools);
  putList(v, "platform_tools", c.PlatformTools);
  putStr(v, "harness", c.Harness);
  putList(v, "input_skills", c.InputSkills);
  if (c.InputSkillReceipt_) v["input_skill_receipt"] = ToJSON(*c.InputSkillReceipt_);
  putList(v, "custom_tools", c.CustomTools);
  return v;
}
base::Error DecodeJSON(const json::Value& v, AgentTurnConfig& out) {
  json::Fields f(v);
  f.Get("model", out.Model).Get("thinking_level", out.ThinkingLevel).Get("permission_mode", out.PermissionMode);
  f.Get("cwd", out.Cwd).Get("environment_info", out.Environment).Get("system", out.System);
  f.Get("host_tools", out.HostTools).Get("mcp_tools", out.MCPTools).Get("platform_tools", out.PlatformTools);
  f.Get("harness", out.Harness).Get("input_skills", out.InputSkills);
  f.Get("input_skill_receipt", out.InputSkillReceipt_).Get("custom_tools", out.CustomTools);
  return f.Err();
}

json::Value ToJSON(const TurnStartParams& p) {
  json::Value v = json::Value::object();
  v["session_id"] = p.SessionID;
  v["turn_id"] = p.TurnID;
  v["input_id"] = p.InputID;
  v["input"] = listOf(p.Input);
  putStr(v, "executor_session_ref", p.ExecutorSessionRef);
  if (p.Config) v["config"] = ToJSON(*p.Config);
  if (p.DeadlineMS != 0) v["deadline_ms"] = p.DeadlineMS;
  if (!p.Metadata.empty()) v["metadata"] = p.Metadata;
  return v;
}
base::Error DecodeJSON(const json::Value& v, TurnStartParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("turn_id", out.TurnID).Get("input_id", out.InputID).Get("input", out.Input);
  f.Get("executor_session_ref", out.ExecutorSessionRef).Get("config", out.Config);
  f.Get("deadline_ms", out.DeadlineMS).Get("metadata", out.Metadata);
  return f.Err();
}

json::Value ToJSON(const TurnStartResult& r) {
  json::Value v = json::Value::object();
  v["accepted"] = r.Accepted;
  v["turn_id"] = r.TurnID;
  v["executor_session_ref"] = r.ExecutorSessionRef;
  v["resumed"] = r.Resumed;
  v["effective"] = ToJSON(r.Effective);
  putBool(v, "context_rebuilt", r.ContextRebuilt);
  return v;
}
base::Error DecodeJSON(const json::Value& v, TurnStartResult& out) {
  json::Fields f(v);
  f.Get("accepted", out.Accepted).Get("turn_id", out.TurnID).Get("executor_session_ref", out.ExecutorSessionRef);
  f.Get("resumed", out.Resumed).Get("effective", out.Effective).Get("context_rebuilt", out.ContextRebuilt);
  return f.Err();
}

json::Value ToJSON(const TurnInputParams& p) {
  return json::Value{
      {"session_id", p.SessionID}, {"turn_id", p.TurnID}, {"input_id", p.InputID}, {"input", listOf(p.Input)}};
}
base::Error DecodeJSON(const json::Value& v, TurnInputParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("turn_id", out.TurnID).Get("input_id", out.InputID).Get("input", out.Input);
  return f.Err();
}

json::Value ToJSON(const TurnCancelParams& p) {
  json::Value v{{"session_id", p.SessionID}, {"turn_id", p.TurnID}};
  putStr(v, "reason", p.Reason);
  return v;
}
base::Error DecodeJSON(const json::Value& v, TurnCancelParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("turn_id", out.TurnID).Get("reason", out.Reason);
  return f.Err();
}

json::Value ToJSON(const TurnCancelResult& r) { return json::Value{{"canceled", r.Canceled}}; }
base::Error DecodeJSON(const json::Value& v, TurnCancelResult& out) {
  json::Fields f(v);
  f.Get("canceled", out.Canceled);
  return f.Err();
}

// ---- Session events ----

json::Value ToJSON(const SessionEventParams& p) {
  return json::Value{{"session_id", p.SessionID},
                     {"turn_id", p.TurnID},
                     {"event_id", p.EventID},
                     {"sequence", p.Sequence},
                     {"event", json::Raw(p.Event)}};
}
base::Error DecodeJSON(const json::Value& v, SessionEventParams& out) {
  json::Fields f(v);
  json::Value event;
  f.Get("session_id", out.SessionID).Get("turn_id", out.TurnID).Get("event_id", out.EventID);
  f.Get("sequence", out.Sequence).Get("event", event);
  if (f.Err()) return f.Err();
  auto raw = json::RawValue::Of(event);
  if (!raw) return raw.error();
  out.Event = std::move(*raw);
  return {};
}

json::Value ToJSON(const SessionEventDeltaParams& p) {
  return json::Value{{"session_id", p.SessionID}, {"turn_id", p.TurnID}, {"event_id", p.EventID},
                     {"event_type", p.EventType}, {"index", p.Index},    {"text", p.Text}};
}
base::Error DecodeJSON(const json::Value& v, SessionEventDeltaParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("turn_id", out.TurnID).Get("event_id", out.EventID);
  f.Get("event_type", out.EventType).Get("index", out.Index).Get("text", out.Text);
  return f.Err();
}

json::Value SessionStatusRunningEvent() { return json::Value{{"type", "session.status_running"}}; }

json::Value SessionStatusIdleEvent(std::string_view stopReason, std::string_view outcome) {
  return json::Value{{"type", "session.status_idle"},
                     {"stop_reason", json::Value{{"type", stopReason}}},
                     {"turn_outcome", outcome}};
}

json::Value SessionErrorEvent(std::string_view errorType, std::string_view message) {
  json::Value err{{"type", errorType}};
  if (!message.empty()) err["message"] = message;
  return json::Value{{"type", "session.error"}, {"error", std::move(err)}};
}

// ---- Interactions, custom tools and session close ----

json::Value ToJSON(const InteractionQuestionOption& o) { return json::Value{{"id", o.ID}, {"label", o.Label}}; }
base::Error DecodeJSON(const json::Value& v, InteractionQuestionOption& out) {
  json::Fields f(v);
  f.Get("id", out.ID).Get("label", out.Label);
  return f.Err();
}

json::Value ToJSON(const InteractionQuestion& q) {
  json::Value v{{"prompt", q.Prompt}};
  putList(v, "options", q.Options);
  putBool(v, "multi_select", q.MultiSelect);
  putBool(v, "allow_free_text", q.AllowFreeText);
  return v;
}
base::Error DecodeJSON(const json::Value& v, InteractionQuestion& out) {
  json::Fields f(v);
  f.Get("prompt", out.Prompt).Get("options", out.Options).Get("multi_select", out.MultiSelect);
  f.Get("allow_free_text", out.AllowFreeText);
  return f.Err();
}

json::Value ToJSON(const InteractionRequestParams& p) {
  json::Value v{{"session_id", p.SessionID}, {"turn_id", p.TurnID}, {"interaction_id", p.InteractionID},
                {"kind", p.Kind}};
  putStr(v, "tool_use_id", p.ToolUseID);
  putStr(v, "tool_name", p.ToolName);
  if (p.ToolInput.is_object() && !p.ToolInput.empty()) v["tool_input"] = p.ToolInput;
  putStrs(v, "scopes", p.Scopes);
  if (p.Question) v["question"] = ToJSON(*p.Question);
  putStr(v, "expires_at", p.ExpiresAt);
  return v;
}
base::Error DecodeJSON(const json::Value& v, InteractionRequestParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("turn_id", out.TurnID).Get("interaction_id", out.InteractionID);
  f.Get("kind", out.Kind).Get("tool_use_id", out.ToolUseID).Get("tool_name", out.ToolName);
  f.Get("tool_input", out.ToolInput).Get("scopes", out.Scopes).Get("question", out.Question);
  f.Get("expires_at", out.ExpiresAt);
  if (!f.Err() && !out.ToolInput.is_null() && !out.ToolInput.is_object())
    return base::New("tool_input: not an object");
  return f.Err();
}

json::Value ToJSON(const InteractionRequestResult& r) {
  return json::Value{{"accepted", r.Accepted}, {"platform_interaction_id", r.PlatformInteractionID}};
}
base::Error DecodeJSON(const json::Value& v, InteractionRequestResult& out) {
  json::Fields f(v);
  f.Get("accepted", out.Accepted).Get("platform_interaction_id", out.PlatformInteractionID);
  return f.Err();
}

json::Value ToJSON(const InteractionResponder& r) {
  json::Value v = json::Value::object();
  putStr(v, "actor_id", r.ActorID);
  putStr(v, "surface", r.Surface);
  return v;
}
base::Error DecodeJSON(const json::Value& v, InteractionResponder& out) {
  json::Fields f(v);
  f.Get("actor_id", out.ActorID).Get("surface", out.Surface);
  return f.Err();
}

json::Value ToJSON(const InteractionResponseParams& p) {
  json::Value v{{"session_id", p.SessionID}, {"interaction_id", p.InteractionID}, {"outcome", p.Outcome}};
  putStr(v, "scope", p.Scope);
  putStr(v, "deny_message", p.DenyMessage);
  putStrs(v, "answers", p.Answers);
  if (p.Responder) v["responder"] = ToJSON(*p.Responder);
  return v;
}
base::Error DecodeJSON(const json::Value& v, InteractionResponseParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("interaction_id", out.InteractionID).Get("outcome", out.Outcome);
  f.Get("scope", out.Scope).Get("deny_message", out.DenyMessage).Get("answers", out.Answers);
  f.Get("responder", out.Responder);
  return f.Err();
}

json::Value ToJSON(const InteractionResponseResult& r) { return json::Value{{"accepted", r.Accepted}}; }
base::Error DecodeJSON(const json::Value& v, InteractionResponseResult& out) {
  json::Fields f(v);
  f.Get("accepted", out.Accepted);
  return f.Err();
}

json::Value ToJSON(const InteractionCancelParams& p) {
  return json::Value{{"session_id", p.SessionID}, {"interaction_id", p.InteractionID}, {"reason", p.Reason}};
}
base::Error DecodeJSON(const json::Value& v, InteractionCancelParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("interaction_id", out.InteractionID).Get("reason", out.Reason);
  return f.Err();
}

json::Value ToJSON(const AgentCustomToolResultParams& p) {
  json::Value v{{"session_id", p.SessionID}, {"tool_use_id", p.ToolUseID}, {"content", listOf(p.Content)}};
  putBool(v, "is_error", p.IsError);
  return v;
}
base::Error DecodeJSON(const json::Value& v, AgentCustomToolResultParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("tool_use_id", out.ToolUseID).Get("content", out.Content);
  f.Get("is_error", out.IsError);
  return f.Err();
}

json::Value ToJSON(const CustomToolResultResult& r) { return json::Value{{"accepted", r.Accepted}}; }
base::Error DecodeJSON(const json::Value& v, CustomToolResultResult& out) {
  json::Fields f(v);
  f.Get("accepted", out.Accepted);
  return f.Err();
}

json::Value ToJSON(const SessionCloseParams& p) { return json::Value{{"session_id", p.SessionID}, {"reason", p.Reason}}; }
base::Error DecodeJSON(const json::Value& v, SessionCloseParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("reason", out.Reason);
  return f.Err();
}

json::Value ToJSON(const SessionCloseResult& r) { return json::Value{{"closed", r.Closed}}; }
base::Error DecodeJSON(const json::Value& v, SessionCloseResult& out) {
  json::Fields f(v);
  f.Get("closed", out.Closed);
  return f.Err();
}

json::Value AgentCustomToolUseEvent(std::string_view name, const json::Value& input) {
  return json::Value{{"type", "agent.custom_tool_use"},
                     {"name", name},
                     {"input", input.is_object() ? input : json::Value::object()}};
}

// ---- Session history ----

json::Value ToJSON(const SessionHistoryParams& p) {
  json::Value v{{"session_id", p.SessionID}, {"turn_id", p.TurnID}};
  if (p.After != 0) v["after"] = p.After;
  if (p.Limit != 0) v["limit"] = p.Limit;
  return v;
}
base::Error DecodeJSON(const json::Value& v, SessionHistoryParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("turn_id", out.TurnID).Get("after", out.After).Get("limit", out.Limit);
  return f.Err();
}

json::Value ToJSON(const SessionHistoryEvent& e) {
  return json::Value{{"qev_sequence", e.QevSequence}, {"id", e.ID}, {"type", e.Type}, {"payload", e.Payload}};
}
// The payload is kept as sent, whatever its type: its readers treat a
// missing or mistyped member as absent.
base::Error DecodeJSON(const json::Value& v, SessionHistoryEvent& out) {
  json::Fields f(v);
  f.Get("qev_sequence", out.QevSequence).Get("id", out.ID).Get("type", out.Type).Get("payload", out.Payload);
  return f.Err();
}

json::Value ToJSON(const SessionHistoryResult& r) {
  return json::Value{{"events", listOf(r.Events)}, {"has_more", r.HasMore}};
}
base::Error DecodeJSON(const json::Value& v, SessionHistoryResult& out) {
  json::Fields f(v);
  f.Get("events", out.Events).Get("has_more", out.HasMore);
  return f.Err();
}

// ---- Compaction ----

namespace {
json::Fields& compactCancelFields(json::Fields& f, SessionCompactCancelParams& out) {
  return f.Get("session_id", out.SessionID)
      .Get("operation_id", out.OperationID)
      .Get("expected_context_version", out.ExpectedContextVersion)
      .Get("expected_last_input_id", out.ExpectedLastInputID)
      .Get("model", out.Model);
}
}  // namespace

json::Value ToJSON(const SessionCompactParams& p) {
  return json::Value{{"session_id", p.SessionID},
                     {"operation_id", p.OperationID},
                     {"expected_context_version", p.ExpectedContextVersion},
                     {"expected_last_input_id", p.ExpectedLastInputID},
                     {"model", p.Model},
                     {"deadline_ms", p.DeadlineMS},
                     {"metadata", p.Metadata.empty() ? json::Value::object() : json::Value(p.Metadata)}};
}
base::Error DecodeJSON(const json::Value& v, SessionCompactParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("operation_id", out.OperationID);
  f.Get("expected_context_version", out.ExpectedContextVersion).Get("expected_last_input_id", out.ExpectedLastInputID);
  f.Get("model", out.Model).Get("deadline_ms", out.DeadlineMS).Get("metadata", out.Metadata);
  return f.Err();
}

json::Value ToJSON(const SessionCompactResult& r) {
  return json::Value{{"session_id", r.SessionID},
                     {"operation_id", r.OperationID},
                     {"previous_context_version", r.PreviousContextVersion},
                     {"context_version", r.ContextVersion},
                     {"summary", r.Summary},
                     {"summary_sha256", r.SummarySHA256},
                     {"source_event_count", r.SourceEventCount}};
}
base::Error DecodeJSON(const json::Value& v, SessionCompactResult& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("operation_id", out.OperationID);
  f.Get("previous_context_version", out.PreviousContextVersion).Get("context_version", out.ContextVersion);
  f.Get("summary", out.Summary).Get("summary_sha256", out.SummarySHA256);
  f.Get("source_event_count", out.SourceEventCount);
  return f.Err();
}

json::Value ToJSON(const SessionCompactCancelParams& p) {
  return json::Value{{"session_id", p.SessionID},
                     {"operation_id", p.OperationID},
                     {"expected_context_version", p.ExpectedContextVersion},
                     {"expected_last_input_id", p.ExpectedLastInputID},
                     {"model", p.Model}};
}
base::Error DecodeJSON(const json::Value& v, SessionCompactCancelParams& out) {
  json::Fields f(v);
  return compactCancelFields(f, out).Err();
}

json::Value ToJSON(const SessionCompactCancelResult& r) {
  json::Value v{{"session_id", r.SessionID},
                {"operation_id", r.OperationID},
                {"canceled", r.Canceled},
                {"settled", r.Settled}};
  if (r.Receipt) v["receipt"] = ToJSON(*r.Receipt);
  return v;
}
base::Error DecodeJSON(const json::Value& v, SessionCompactCancelResult& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("operation_id", out.OperationID).Get("canceled", out.Canceled);
  f.Get("settled", out.Settled).Get("receipt", out.Receipt);
  return f.Err();
}

// ---- Errors ----

base::Error NewAgentError(std::string code, std::string message, base::Error cause) {
  auto d = std::make_shared<AgentError>();
  d->Code = std::move(code);
  d->Message = std::move(message);
  std::string text = d->Message;
  return base::WithDetail(std::move(d), std::move(text), std::move(cause));
}

base::Error NewEventRejectedError(std::string eventID, base::Error cause) {
  int64_t code = 0;
  std::string message = cause.message();
  if (const auto* rpc = base::As<RPCError>(cause)) {
    code = rpc->Code;
    message = rpc->Message;
  }
  std::string text = fmt::format(
      "event_rejected: the platform rejected event {} of this turn ({}: {}); the turn cannot go on without it",
      eventID, code, message);
  auto d = std::make_shared<EventRejectedError>();
  d->EventID = std::move(eventID);
  d->Cause = cause;
  return base::WithDetail(std::move(d), std::move(text), std::move(cause));
}

}  // namespace qevexecutor
