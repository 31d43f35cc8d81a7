#include "qev-executor-sdk/channel/records.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace qevexecutor {

namespace json = base::json;

namespace {

void putRaw(json::Value& v, const char* key, const json::Value& member) {
  if (!member.is_null()) v[key] = member;
}

// Typed reading of the members of one incoming params object, cut without
// decoding so that raw members keep the bytes received. The last member whose
// name matches ignoring ASCII case wins, as in json::Fields.
class rawFields {
 public:
  explicit rawFields(const json::RawValue& raw) {
    if (raw.empty()) {
      err_ = base::New("params are missing");
      return;
    }
    auto m = json::SplitObject(raw.bytes());
    if (!m) {
      err_ = m.error();
      return;
    }
    members_ = std::move(*m);
  }
  template <class T>
  rawFields& Get(std::string_view key, T& out) {
    if (err_) return *this;
    const json::RawValue* m = json::FindMember(members_, key);
    if (!m) return *this;
    if constexpr (std::is_same_v<T, json::RawValue>) {
      out = *m;
    } else {
      auto v = m->Parse();
      if (!v) {
        err_ = v.error();
      } else if (base::Error err = json::Decode(*v, out)) {
        err_ = base::Wrapf(err, "field {}", key);
      }
    }
    return *this;
  }
  base::Error Err() const { return err_; }

 private:
  std::vector<json::RawMember> members_;
  base::Error err_;
};

}  // namespace

base::Duration CloudMillis(int64_t ms) {
  if (ms <= 0) return base::Duration::zero();
  constexpr int64_t maxMS = std::chrono::duration_cast<std::chrono::milliseconds>(MaxCloudDuration).count();
  if (ms >= maxMS) return MaxCloudDuration;
  return std::chrono::duration_cast<base::Duration>(std::chrono::milliseconds(ms));
}

// ---- Capabilities ----

json::Value ToJSON(const Capabilities& c) {
  json::Value v = json::Value::object();
  if (c.Shell) v["shell"] = json::Value{{"enabled", c.Shell->Enabled}};
  if (c.Files) {
    json::Value f = json::Value::object();
    f["enabled"] = c.Files->Enabled;
    if (!c.Files->ReadRoots.empty()) f["read_roots"] = c.Files->ReadRoots;
    if (!c.Files->WriteRoots.empty()) f["write_roots"] = c.Files->WriteRoots;
    v["files"] = std::move(f);
  }
  putRaw(v, "mcp", c.MCP);
  putRaw(v, "chrome", c.Chrome);
  if (c.ComputerUse) v["computer_use"] = true;
  if (c.ComputerWindows) v["computer_windows"] = true;
  if (c.BrowserUse) v["browser_use"] = true;
  if (c.LocalMCP) v["local_mcp"] = true;
  putRaw(v, "display", c.Display);
  putRaw(v, "process", c.Process);
  putRaw(v, "artifacts", c.Artifacts);
  putRaw(v, "terminal", c.Terminal);
  putRaw(v, "skills", c.Skills);
  putRaw(v, "workspace", c.Workspace);
  putRaw(v, "agent", c.Agent);
  putRaw(v, "session_files", c.SessionFiles);
  putRaw(v, "remote_brain", c.RemoteBrain);
  putRaw(v, "egress", c.Egress);
  putRaw(v, "workspace_read_recovery", c.WorkspaceReadRecovery);
  if (c.MaxControlFrameBytes != 0) v["max_control_frame_bytes"] = c.MaxControlFrameBytes;
  return v;
}

base::Error DecodeJSON(const json::Value& v, ShellCapability& out) {
  json::Fields f(v);
  f.Get("enabled", out.Enabled);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, FilesCapability& out) {
  json::Fields f(v);
  f.Get("enabled", out.Enabled).Get("read_roots", out.ReadRoots).Get("write_roots", out.WriteRoots);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, Capabilities& out) {
  json::Fields f(v);
  if (const json::Value* s = json::Member(v, "shell"); s && !s->is_null()) {
    ShellCapability sc;
    if (base::Error err = DecodeJSON(*s, sc)) return base::Wrap(err, "field shell");
    out.Shell = sc;
  }
  if (const json::Value* s = json::Member(v, "files"); s && !s->is_null()) {
    FilesCapability fc;
    if (base::Error err = DecodeJSON(*s, fc)) return base::Wrap(err, "field files");
    out.Files = std::move(fc);
  }
  f.Get("mcp", out.MCP)
      .Get("chrome", out.Chrome)
      .Get("computer_use", out.ComputerUse)
      .Get("computer_windows", out.ComputerWindows)
      .Get("browser_use", out.BrowserUse)
      .Get("local_mcp", out.LocalMCP)
      .Get("display", out.Display)
      .Get("process", out.Process)
      .Get("artifacts", out.Artifacts)
      .Get("terminal", out.Terminal)
      .Get("skills", out.Skills)
      .Get("workspace", out.Workspace)
      .Get("agent", out.Agent)
      .Get("session_files", out.SessionFiles)
      .Get("remote_brain", out.RemoteBrain)
      .Get("egress", out.Egress)
      .Get("workspace_read_recovery", out.WorkspaceReadRecovery)
      .Get("max_control_frame_bytes", out.MaxControlFrameBytes);
  return f.Err();
}

// ---- Registration ----

json::Value ToJSON(const ExecutorResume& r) {
  json::Value v = json::Value::object();
  if (!r.ExecutorID.empty()) v["executor_id"] = r.ExecutorID;
  if (!r.LastConnectionID.empty()) v["last_connection_id"] = r.LastConnectionID;
  if (!r.ActiveSessions.empty()) v["active_sessions"] = r.ActiveSessions;
  return v;
}

json::Value ToJSON(const ExecutorRegisterParams& p) {
  json::Value v = json::Value::object();
  v["protocol"] = p.Protocol;
  v["environment_id"] = p.EnvironmentID;
  v["executor"] = ToJSON(p.Executor);
  v["capabilities"] = ToJSON(p.Caps);
  if (p.Resume) v["resume"] = ToJSON(*p.Resume);
  return v;
}

json::Value ToJSON(const Limits& l) {
  return json::Value{{"max_inflight_requests", l.MaxInflightRequests},
                     {"max_concurrent_process_reads", l.MaxConcurrentProcessReads},
                     {"max_process_read_bytes", l.MaxProcessReadBytes},
                     {"max_process_write_bytes", l.MaxProcessWriteBytes},
                     {"max_processes_per_session", l.MaxProcessesPerSession},
                     {"max_artifact_bytes", l.MaxArtifactBytes}};
}

base::Error DecodeJSON(const json::Value& v, Limits& out) {
  json::Fields f(v);
  f.Get("max_inflight_requests", out.MaxInflightRequests)
      .Get("max_concurrent_process_reads", out.MaxConcurrentProcessReads)
      .Get("max_process_read_bytes", out.MaxProcessReadBytes)
      .Get("max_process_write_bytes", out.MaxProcessWriteBytes)
      .Get("max_processes_per_session", out.MaxProcessesPerSession)
      .Get("max_artifact_bytes", out.MaxArtifactBytes);
  return f.Err();
}

json::Value ToJSON(const ExecutorRegisterResult& r) {
  json::Value v = json::Value::object();
  v["executor_id"] = r.ExecutorID;
  v["connection_id"] = r.ConnectionID;
  v["server_time"] = r.ServerTime;
  v["heartbeat_interval_ms"] = r.HeartbeatIntervalMS;
  v["lease_ttl_ms"] = r.LeaseTTLMS;
  v["max_control_frame_bytes"] = r.MaxControlFrameBytes;
  v["max_mcp_frame_bytes"] = r.MaxMCPFrameBytes;
  v["drain"] = r.Drain;
  if (!r.Protocol.empty()) v["protocol"] = r.Protocol;
  if (r.Limits) v["limits"] = ToJSON(*r.Limits);
  return v;
}

base::Error DecodeJSON(const json::Value& v, ExecutorRegisterResult& out) {
  json::Fields f(v);
  f.Get("executor_id", out.ExecutorID)
      .Get("connection_id", out.ConnectionID)
      .Get("server_time", out.ServerTime)
      .Get("heartbeat_interval_ms", out.HeartbeatIntervalMS)
      .Get("lease_ttl_ms", out.LeaseTTLMS)
      .Get("max_control_frame_bytes", out.MaxControlFrameBytes)
      .Get("max_mcp_frame_bytes", out.MaxMCPFrameBytes)
      .Get("drain", out.Drain)
      .Get("protocol", out.Protocol)
      .Get("limits", out.Limits);
  return f.Err();
}

json::Value ToJSON(const ExecutorCloseParams& p) { return json::Value{{"reason", p.Reason}}; }

// ---- Tool calls ----

json::Value ToJSON(const ToolCallParams& p) {
  json::Value v = json::Value::object();
  v["session_id"] = p.SessionID;
  v["tool_call_id"] = p.ToolCallID;
  v["tool"] = p.Tool;
  v["input"] = json::Raw(p.Input);
  if (p.DeadlineMS != 0) v["deadline_ms"] = p.DeadlineMS;
  if (p.Permission) v["permission"] = json::Value{{"mode", p.Permission->Mode}};
  if (p.ImageLimits) {
    json::Value l = json::Value::object();
    l["max_long_edge"] = p.ImageLimits->MaxLongEdge;
    if (p.ImageLimits->MaxPixels != 0) l["max_pixels"] = p.ImageLimits->MaxPixels;
    if (p.ImageLimits->MaxVisualTokens != 0) l["max_visual_tokens"] = p.ImageLimits->MaxVisualTokens;
    v["image_limits"] = std::move(l);
  }
  return v;
}

base::Error DecodeJSON(const json::Value& v, ToolPermission& out) {
  json::Fields f(v);
  f.Get("mode", out.Mode);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, ImageLimits& out) {
  json::Fields f(v);
  f.Get("max_long_edge", out.MaxLongEdge).Get("max_pixels", out.MaxPixels).Get("max_visual_tokens", out.MaxVisualTokens);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, Lease& out) {
  json::Fields f(v);
  f.Get("token", out.Token).Get("fencing_token", out.FencingToken);
  return f.Err();
}

json::Value ToJSON(const ArtifactRef& a) {
  json::Value v = json::Value::object();
  v["artifact_id"] = a.ArtifactID;
  if (!a.Name.empty()) v["name"] = a.Name;
  v["mime_type"] = a.MimeType;
  v["size_bytes"] = a.SizeBytes;
  v["digest"] = a.Digest;
  if (!a.CreatedAt.empty()) v["created_at"] = a.CreatedAt;
  return v;
}

base::Error DecodeJSON(const json::Value& v, ArtifactRef& out) {
  json::Fields f(v);
  f.Get("artifact_id", out.ArtifactID)
      .Get("name", out.Name)
      .Get("mime_type", out.MimeType)
      .Get("size_bytes", out.SizeBytes)
      .Get("digest", out.Digest)
      .Get("created_at", out.CreatedAt);
  return f.Err();
}

json::Value ToJSON(const ToolResultParams& p) {
  json::Value v = json::Value::object();
  v["session_id"] = p.SessionID;
  v["tool_call_id"] = p.ToolCallID;
  v["outcome"] = p.Outcome;
  v["is_error"] = p.IsError;
  if (p.Content.empty()) {
    v["content"] = nullptr;
  } else {
    json::Value blocks = json::Value::array();
    for (const ContentBlock& b : p.Content) blocks.push_back(ToJSON(b));
    v["content"] = std::move(blocks);
  }
  if (p.DurationMS != 0) v["duration_ms"] = p.DurationMS;
  if (!p.Artifacts.empty()) {
    json::Value arts = json::Value::array();
    for (const ArtifactRef& a : p.Artifacts) arts.push_back(ToJSON(a));
    v["artifacts"] = std::move(arts);
  }
  return v;
}

base::Result<std::string> EncodeJSON(const ToolResultParams& p) {
  std::string out = R"({"session_id":)";
  json::AppendString(out, p.SessionID);
  out += R"(,"tool_call_id":)";
  json::AppendString(out, p.ToolCallID);
  out += R"(,"outcome":)";
  json::AppendString(out, p.Outcome);
  out += p.IsError ? R"(,"is_error":true,"content":)" : R"(,"is_error":false,"content":)";
  if (p.Content.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < p.Content.size(); i++) {
      if (i > 0) out += ',';
      TRY(json::AppendEncoded(out, ToJSON(p.Content[i])));
    }
    out += ']';
  }
  if (p.DurationMS != 0) out += R"(,"duration_ms":)" + std::to_string(p.DurationMS);
  if (!p.Artifacts.empty()) {
    out += R"(,"artifacts":[)";
    for (size_t i = 0; i < p.Artifacts.size(); i++) {
      if (i > 0) out += ',';
      TRY(json::AppendEncoded(out, ToJSON(p.Artifacts[i])));
    }
    out += ']';
  }
  out += '}';
  return out;
}

base::Error DecodeJSON(const json::Value& v, ToolResultParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID)
      .Get("tool_call_id", out.ToolCallID)
      .Get("outcome", out.Outcome)
      .Get("is_error", out.IsError)
      .Get("content", out.Content)
      .Get("duration_ms", out.DurationMS)
      .Get("artifacts", out.Artifacts);
  return f.Err();
}

ToolResultParams FailedToolResult(const ToolCallParams& call, std::string message) {
  return ToolResultParams{.SessionID = call.SessionID,
                          .ToolCallID = call.ToolCallID,
                          .Outcome = "failed",
                          .IsError = true,
                          .Content = {ContentBlock{.Type = "text", .Text = std::move(message)}}};
}

json::Value ToJSON(const ToolCancelParams& p) {
  json::Value v = json::Value::object();
  v["session_id"] = p.SessionID;
  v["tool_call_id"] = p.ToolCallID;
  if (!p.Reason.empty()) v["reason"] = p.Reason;
  return v;
}
json::Value ToJSON(const ToolCancelResult& r) { return json::Value{{"canceled", r.Canceled}}; }
json::Value ToJSON(const ToolProgressParams& p) {
  json::Value v = json::Value::object();
  v["session_id"] = p.SessionID;
  v["tool_call_id"] = p.ToolCallID;
  v["message"] = p.Message;
  return v;
}

// ---- Sessions and drain ----

json::Value ToJSON(const MCPServerConfig& c) {
  json::Value t = c.Transport.Rest.is_object() ? c.Transport.Rest : json::Value::object();
  t["type"] = c.Transport.Type;
  t["command"] = c.Transport.Command;
  t["args"] = c.Transport.Args;
  t["cwd"] = c.Transport.Cwd;
  t["env"] = c.Transport.Env;
  t["secret_env"] = c.Transport.SecretEnv;
  t["command_sha256"] = c.Transport.CommandSHA256;
  json::Value v = json::Value::object();
  v["server_key"] = c.ServerKey;
  v["connection_origin"] = c.ConnectionOrigin;
  v["transport"] = std::move(t);
  return v;
}

base::Error DecodeJSON(const json::Value& v, MCPServerConfig& out) {
  json::Fields f(v);
  f.Get("server_key", out.ServerKey).Get("connection_origin", out.ConnectionOrigin);
  if (base::Error err = f.Err()) return err;
  const json::Value* t = json::Member(v, "transport");
  if (!t || t->is_null()) return {};
  json::Fields tf(*t);
  tf.Get("type", out.Transport.Type)
      .Get("command", out.Transport.Command)
      .Get("args", out.Transport.Args)
      .Get("cwd", out.Transport.Cwd)
      .Get("env", out.Transport.Env)
      .Get("secret_env", out.Transport.SecretEnv)
      .Get("command_sha256", out.Transport.CommandSHA256);
  if (base::Error err = tf.Err()) return base::Wrap(err, "field transport");
  out.Transport.Rest = json::Value::object();
  for (const auto& [k, e] : t->items()) {
    if (k != "type" && k != "command" && k != "args" && k != "cwd" && k != "env" && k != "secret_env" &&
        k != "command_sha256")
      out.Transport.Rest[k] = e;
  }
  return {};
}

json::Value ToJSON(const SessionAssignParams& p) {
  json::Value v = json::Value::object();
  v["session_id"] = p.SessionID;
  v["work_id"] = p.WorkID;
  if (!p.AgentID.empty()) v["agent_id"] = p.AgentID;
  v["environment_id"] = p.EnvironmentID;
  if (p.DeadlineMS != 0) v["deadline_ms"] = p.DeadlineMS;
  v["lease"] = json::Value{{"token", p.Lease.Token}, {"fencing_token", p.Lease.FencingToken}};
  if (!p.Resources.empty()) {
    json::Value r = json::Value::array();
    for (const auto& raw : p.Resources) r.push_back(json::Raw(raw));
    v["resources"] = std::move(r);
  }
  if (!p.MCPServers.empty()) {
    json::Value s = json::Value::array();
    for (const auto& c : p.MCPServers) s.push_back(ToJSON(c));
    v["mcp_servers"] = std::move(s);
  }
  if (!p.Metadata.empty()) v["metadata"] = p.Metadata;
  return v;
}
json::Value ToJSON(const SessionAssignResult& r) {
  json::Value v = json::Value::object();
  v["accepted"] = r.Accepted;
  v["session_id"] = r.SessionID;
  return v;
}
json::Value ToJSON(const SessionStopParams& p) {
  json::Value v = json::Value::object();
  v["session_id"] = p.SessionID;
  v["reason"] = p.Reason;
  if (p.DeadlineMS != 0) v["deadline_ms"] = p.DeadlineMS;
  return v;
}
json::Value ToJSON(const SessionStopResult& r) { return json::Value{{"stopped", r.Stopped}}; }
json::Value ToJSON(const ExecutorDrainParams& p) {
  json::Value v = json::Value::object();
  v["reason"] = p.Reason;
  if (p.DeadlineMS != 0) v["deadline_ms"] = p.DeadlineMS;
  return v;
}
json::Value ToJSON(const ExecutorDrainResult& r) {
  json::Value v = json::Value::object();
  v["accepted"] = r.Accepted;
  v["active_sessions"] = json::Value::array();
  for (const auto& s : r.ActiveSessions) v["active_sessions"].push_back(s);
  return v;
}
base::Error DecodeJSON(const json::Value& v, SessionAssignResult& out) {
  json::Fields f(v);
  f.Get("accepted", out.Accepted).Get("session_id", out.SessionID);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, SessionStopResult& out) {
  json::Fields f(v);
  f.Get("stopped", out.Stopped);
  return f.Err();
}

// ---- Screen control ----

json::Value ToJSON(const DesktopControlCommand& c) {
  json::Value v = json::Value::object();
  v["session_id"] = c.SessionID;
  v["action"] = c.Action;
  v["machine_id"] = c.MachineID;
  v["epoch"] = c.Epoch;
  v["lease_id"] = c.LeaseID;
  if (!c.Identity.empty()) v["identity"] = c.Identity;
  if (!c.InputKey.empty()) v["input_key"] = c.InputKey;
  if (c.ExpiresAtMS != 0) v["expires_at_ms"] = c.ExpiresAtMS;
  if (c.TTLMS != 0) v["ttl_ms"] = c.TTLMS;
  return v;
}

base::Error DecodeJSON(const json::Value& v, DesktopControlCommand& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID)
      .Get("action", out.Action)
      .Get("machine_id", out.MachineID)
      .Get("epoch", out.Epoch)
      .Get("lease_id", out.LeaseID)
      .Get("identity", out.Identity)
      .Get("input_key", out.InputKey)
      .Get("expires_at_ms", out.ExpiresAtMS)
      .Get("ttl_ms", out.TTLMS);
  return f.Err();
}

// ---- Incoming params ----

base::Error DecodeParams(const json::RawValue& raw, ToolCallParams& out) {
  rawFields f(raw);
  f.Get("session_id", out.SessionID)
      .Get("tool_call_id", out.ToolCallID)
      .Get("tool", out.Tool)
      .Get("input", out.Input)
      .Get("deadline_ms", out.DeadlineMS)
      .Get("permission", out.Permission)
      .Get("image_limits", out.ImageLimits);
  return f.Err();
}

base::Error DecodeParams(const json::RawValue& raw, ToolCancelParams& out) {
  rawFields f(raw);
  f.Get("session_id", out.SessionID).Get("tool_call_id", out.ToolCallID).Get("reason", out.Reason);
  return f.Err();
}

base::Error DecodeParams(const json::RawValue& raw, SessionAssignParams& out) {
  rawFields f(raw);
  f.Get("session_id", out.SessionID)
      .Get("work_id", out.WorkID)
      .Get("agent_id", out.AgentID)
      .Get("environment_id", out.EnvironmentID)
      .Get("deadline_ms", out.DeadlineMS)
      .Get("lease", out.Lease)
      .Get("resources", out.Resources)
      .Get("mcp_servers", out.MCPServers)
      .Get("metadata", out.Metadata);
  return f.Err();
}

base::Error DecodeParams(const json::RawValue& raw, SessionStopParams& out) {
  rawFields f(raw);
  f.Get("session_id", out.SessionID).Get("reason", out.Reason).Get("deadline_ms", out.DeadlineMS);
  return f.Err();
}

base::Error DecodeParams(const json::RawValue& raw, ExecutorDrainParams& out) {
  rawFields f(raw);
  f.Get("reason", out.Reason).Get("deadline_ms", out.DeadlineMS);
  return f.Err();
}

}  // namespace qevexecutor
