// Wire records of the control channel's own methods: registration, the five
// requests the client serves itself (tool.call, tool.cancel, session.assign,
// session.stop, executor.drain), tool results and progress, and the
// capability record this computer advertises.
//
//   ToolCallParams p;
//   TRY(DecodeParams(rawParams, p));
//   auto result = FailedToolResult(p, "no handler registered for tool bash");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "qev-executor-sdk/channel/messages.h"

namespace qevexecutor {

// The executor's description, sent with the token request and the registration.
struct ExecutorInfo {
  std::string Name;
  std::string OS;
  std::string Arch;
  std::string Version;
  std::vector<std::string> Labels;  // left out when empty
};
base::json::Value ToJSON(const ExecutorInfo& e);
base::Error DecodeJSON(const base::json::Value& v, ExecutorInfo& out);

// ---- Capabilities ----

struct ShellCapability {
  bool Enabled = false;
};
struct FilesCapability {
  bool Enabled = false;
  std::vector<std::string> ReadRoots;   // left out when empty
  std::vector<std::string> WriteRoots;  // left out when empty
};

// The capability record of executor.register. The members the channel
// adjusts from its tool handlers are typed; the others are raw JSON that the
// channel passes through unchanged (a null member is left out).
struct Capabilities {
  std::optional<ShellCapability> Shell;  // "shell"
  std::optional<FilesCapability> Files;  // "files"
  base::json::Value MCP;                 // "mcp"
  base::json::Value Chrome;              // "chrome"
  bool ComputerUse = false;              // "computer_use", left out when false
  bool ComputerWindows = false;          // "computer_windows", left out when false
  bool BrowserUse = false;               // "browser_use", left out when false
  bool LocalMCP = false;                 // "local_mcp", left out when false
  base::json::Value Display;             // "display"
  base::json::Value Process;             // "process"
  base::json::Value Artifacts;           // "artifacts"
  base::json::Value Terminal;            // "terminal"
  base::json::Value Skills;              // "skills"
  base::json::Value Workspace;           // "workspace"
  base::json::Value Agent;               // "agent"
  base::json::Value SessionFiles;        // "session_files"
  base::json::Value RemoteBrain;         // "remote_brain"
  base::json::Value Egress;              // "egress"
  base::json::Value WorkspaceReadRecovery;  // "workspace_read_recovery"
  int64_t MaxControlFrameBytes = 0;         // "max_control_frame_bytes", left out when 0
};
base::json::Value ToJSON(const Capabilities& c);
base::Error DecodeJSON(const base::json::Value& v, ShellCapability& out);
base::Error DecodeJSON(const base::json::Value& v, FilesCapability& out);
base::Error DecodeJSON(const base::json::Value& v, Capabilities& out);

// ---- Registration ----

struct ExecutorResume {
  std::string ExecutorID;                   // each left out when empty
  std::string LastConnectionID;
  std::vector<std::string> ActiveSessions;
};
struct ExecutorRegisterParams {
  std::string Protocol;
  std::string EnvironmentID;  // always written
  ExecutorInfo Executor;
  Capabilities Caps;                      // "capabilities"
  std::optional<ExecutorResume> Resume;   // left out when absent
};
base::json::Value ToJSON(const ExecutorResume& r);
base::json::Value ToJSON(const ExecutorRegisterParams& p);

struct Limits {
  int64_t MaxInflightRequests = 0;
  int64_t MaxConcurrentProcessReads = 0;
  int64_t MaxProcessReadBytes = 0;
  int64_t MaxProcessWriteBytes = 0;
  int64_t MaxProcessesPerSession = 0;
  int64_t MaxArtifactBytes = 0;
};
struct ExecutorRegisterResult {
  std::string ExecutorID;
  std::string ConnectionID;
  std::string ServerTime;
  int64_t HeartbeatIntervalMS = 0;
  int64_t LeaseTTLMS = 0;
  int64_t MaxControlFrameBytes = 0;
  int64_t MaxMCPFrameBytes = 0;
  bool Drain = false;
  std::string Protocol;           // left out when empty
  std::optional<qevexecutor::Limits> Limits;  // left out when absent
};
base::json::Value ToJSON(const Limits& l);
base::Error DecodeJSON(const base::json::Value& v, Limits& out);
base::json::Value ToJSON(const ExecutorRegisterResult& r);
base::Error DecodeJSON(const base::json::Value& v, ExecutorRegisterResult& out);

struct ExecutorCloseParams {
  std::string Reason;
};
base::json::Value ToJSON(const ExecutorCloseParams& p);

// ---- Tool calls ----

struct ToolPermission {
  std::string Mode;
};
struct ImageLimits {
  int64_t MaxLongEdge = 0;
  int64_t MaxPixels = 0;        // left out when 0
  int64_t MaxVisualTokens = 0;  // left out when 0
};
struct ToolCallParams {
  std::string SessionID;
  std::string ToolCallID;
  std::string Tool;
  base::json::RawValue Input;  // the bytes received
  int64_t DeadlineMS = 0;      // left out when 0
  std::optional<ToolPermission> Permission;
  std::optional<qevexecutor::ImageLimits> ImageLimits;
};
base::json::Value ToJSON(const ToolCallParams& p);
base::Error DecodeJSON(const base::json::Value& v, ToolPermission& out);
base::Error DecodeJSON(const base::json::Value& v, ImageLimits& out);

struct ArtifactRef {
  std::string ArtifactID;
  std::string Name;  // left out when empty
  std::string MimeType;
  int64_t SizeBytes = 0;
  std::string Digest;
  std::string CreatedAt;  // left out when empty
};
struct ToolResultParams {
  std::string SessionID;
  std::string ToolCallID;
  std::string Outcome;
  bool IsError = false;               // always written
  std::vector<ContentBlock> Content;  // always written; null when empty
  int64_t DurationMS = 0;             // left out when 0
  std::vector<ArtifactRef> Artifacts;  // left out when empty
};
base::json::Value ToJSON(const ArtifactRef& a);
base::Error DecodeJSON(const base::json::Value& v, ArtifactRef& out);
base::json::Value ToJSON(const ToolResultParams& p);
// The encoding of ToJSON(p), written without building the value (the result
// of every tool call goes out this way).
base::Result<std::string> EncodeJSON(const ToolResultParams& p);
base::Error DecodeJSON(const base::json::Value& v, ToolResultParams& out);

// The failed result of a call: outcome "failed", is_error, one text block.
ToolResultParams FailedToolResult(const ToolCallParams& call, std::string message);

struct ToolCancelParams {
  std::string SessionID;
  std::string ToolCallID;
  std::string Reason;  // left out when empty
};
struct ToolCancelResult {
  bool Canceled = false;
};
struct ToolProgressParams {
  std::string SessionID;
  std::string ToolCallID;
  std::string Message;
};
base::json::Value ToJSON(const ToolCancelParams& p);
base::json::Value ToJSON(const ToolCancelResult& r);
base::json::Value ToJSON(const ToolProgressParams& p);

// ---- Sessions and drain ----

struct Lease {
  std::string Token;
  int64_t FencingToken = 0;
};
struct MCPTransport {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::string Cwd;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> SecretEnv;
  std::string CommandSHA256;
  base::json::Value Rest = base::json::Value::object();  // other members (timeout_ms, url, ...), passed through
};
struct MCPServerConfig {
  std::string ServerKey;
  std::string ConnectionOrigin;
  MCPTransport Transport;
};
struct SessionAssignParams {
  std::string SessionID;
  std::string WorkID;
  std::string AgentID;  // left out when empty
  std::string EnvironmentID;
  int64_t DeadlineMS = 0;  // left out when 0
  qevexecutor::Lease Lease;
  std::vector<base::json::RawValue> Resources;  // left out when empty
  std::vector<MCPServerConfig> MCPServers;      // left out when empty
  std::map<std::string, std::string> Metadata;  // left out when empty
};
struct SessionAssignResult {
  bool Accepted = false;
  std::string SessionID;
};
struct SessionStopParams {
  std::string SessionID;
  std::string Reason;
  int64_t DeadlineMS = 0;  // left out when 0
};
struct SessionStopResult {
  bool Stopped = false;
};
struct ExecutorDrainParams {
  std::string Reason;
  int64_t DeadlineMS = 0;  // left out when 0
};
struct ExecutorDrainResult {
  bool Accepted = false;
  std::vector<std::string> ActiveSessions;  // always written
};

// ---- Screen control ----

// One screen.control command: the params of the request by which the cloud
// grants, renews, releases or hands back a remote person's control of this
// desktop. Decoding is lenient, as the typed request adapter decodes every
// params record: unknown members ignored, names matched ignoring letter
// case (the last match wins), a member of the wrong type an error.
struct DesktopControlCommand {
  std::string SessionID;
  std::string Action;  // "grant", "renew", "release" or "handback"
  std::string MachineID;
  uint64_t Epoch = 0;
  std::string LeaseID;
  std::string Identity;   // left out when empty
  std::string InputKey;   // left out when empty; unpadded URL-safe base64
  int64_t ExpiresAtMS = 0;  // left out when 0; the cloud's clock
  int64_t TTLMS = 0;        // left out when 0

  friend bool operator==(const DesktopControlCommand&, const DesktopControlCommand&) = default;
};
base::json::Value ToJSON(const DesktopControlCommand& c);
base::Error DecodeJSON(const base::json::Value& v, DesktopControlCommand& out);

base::Error DecodeJSON(const base::json::Value& v, Lease& out);
base::json::Value ToJSON(const MCPServerConfig& c);
base::Error DecodeJSON(const base::json::Value& v, MCPServerConfig& out);
base::json::Value ToJSON(const SessionAssignParams& p);
base::json::Value ToJSON(const SessionAssignResult& r);
base::json::Value ToJSON(const SessionStopParams& p);
base::json::Value ToJSON(const SessionStopResult& r);
base::json::Value ToJSON(const ExecutorDrainParams& p);
base::json::Value ToJSON(const ExecutorDrainResult& r);
base::Error DecodeJSON(const base::json::Value& v, SessionAssignResult& out);
base::Error DecodeJSON(const base::json::Value& v, SessionStopResult& out);

// Decoders of the incoming params (raw bytes of one JSON object; absent,
// null or any other value fails). Unknown members are ignored.
base::Error DecodeParams(const base::json::RawValue& raw, ToolCallParams& out);
base::Error DecodeParams(const base::json::RawValue& raw, ToolCancelParams& out);
base::Error DecodeParams(const base::json::RawValue& raw, SessionAssignParams& out);
base::Error DecodeParams(const base::json::RawValue& raw, SessionStopParams& out);
base::Error DecodeParams(const base::json::RawValue& raw, ExecutorDrainParams& out);

// A whole-millisecond count from the cloud as a duration: 0 or less is 0, and
// a count too large for the clock saturates at MaxCloudDuration instead of
// wrapping.
inline constexpr base::Duration MaxCloudDuration = std::chrono::hours(24 * 365 * 100);
base::Duration CloudMillis(int64_t ms);

}  // namespace qevexecutor
