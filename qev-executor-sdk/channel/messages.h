// The executor channel's message layer: JSON-RPC 2.0 envelopes, the wire
// error object, RPCError (the typed error through which every handler picks
// its wire error), the request-id scheme, the method table and the records
// shared by the named calls.
//
//   return qevexecutor::NewRPCError(base::rpc::executor::CapabilityUnavailable, "capability_unavailable",
//                                   qevexecutor::JSONRPCErrorData{.Capability = "agent"});
//   if (auto* rpc = base::As<qevexecutor::RPCError>(err)) use(rpc->Code);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qevexecutor {

// Fixed errors, recognised by identity through any wrapping.
inline const base::Error ErrNotConnected = base::New("qevexecutor: executor channel is not connected");
inline const base::Error ErrClientStopped = base::New("qevexecutor: client stopped");

// The "data" member of a wire error. Every member is left out when it is
// false, empty or zero.
struct JSONRPCErrorData {
  bool Retryable = false;
  std::string Detail;
  std::string Capability;
  std::string Reason;
  std::string TerminalCode;
  int64_t ExpectedSequence = 0;

  bool Empty() const;
  friend bool operator==(const JSONRPCErrorData&, const JSONRPCErrorData&) = default;
};

// The wire error object.
struct JSONRPCError {
  int64_t Code = 0;
  std::string Message;
  std::optional<JSONRPCErrorData> Data;
};

// The error value that crosses the channel in both directions. Travels inside
// a base::Error; read it back with base::As<RPCError>.
struct RPCError : base::ErrorDetail {
  int64_t Code = 0;
  std::string Message;
  std::optional<JSONRPCErrorData> Data;

  // "qevexecutor: json-rpc error <code>: <message>"
  std::string Error() const;
};

// A base::Error carrying an RPCError.
base::Error NewRPCError(int64_t code, std::string message, std::optional<JSONRPCErrorData> data = {});

base::json::Value ToJSON(const JSONRPCErrorData& d);
base::json::Value ToJSON(const JSONRPCError& e);
base::Error DecodeJSON(const base::json::Value& v, JSONRPCErrorData& out);
base::Error DecodeJSON(const base::json::Value& v, JSONRPCError& out);

// ---- Envelopes ----

// Outgoing frames, members in wire order; a params or result that is absent
// is written as null.
base::Result<std::string> EncodeRequest(std::string_view id, std::string_view method, const base::json::Value& params);
// The same with params already encoded (one JSON value's text).
std::string EncodeRequestEncoded(std::string_view id, std::string_view method, std::string_view params);
base::Result<std::string> EncodeNotification(std::string_view method, const base::json::Value& params);
base::Result<std::string> EncodeResult(const base::json::RawValue& id, const base::json::Value& result);
base::Result<std::string> EncodeErrorAnswer(const base::json::RawValue& id, const JSONRPCError& error);

// One incoming frame, whatever its kind. Id, params and result keep the bytes
// received.
struct RPCInbound {
  std::string JSONRPC;
  std::optional<base::json::RawValue> ID;  // absent or null: none
  std::string Method;
  base::json::RawValue Params;
  base::json::RawValue Result;  // empty when the member is absent
  std::optional<JSONRPCError> Error;
};
// Decodes a frame; an id that is present and neither a string nor null makes
// the frame undecodable.
base::Result<RPCInbound> DecodeInbound(std::string_view frame);

enum class FrameKind { Request, Notification, Answer, Neither };
FrameKind Classify(const RPCInbound& in);

// The id "req_<n>" of the n-th request of a client.
std::string RequestID(uint64_t n);

// ---- Method table ----

inline constexpr std::string_view HarnessToExecutor = "harness-to-executor";
inline constexpr std::string_view ExecutorToHarness = "executor-to-harness";
inline constexpr std::string_view Bidirectional = "bidirectional";
inline constexpr std::string_view ProtocolV1 = "qev.executor.v1";
inline constexpr std::string_view ProtocolV1_1 = "qev.executor.v1.1";

struct MethodSpec {
  std::string Name;
  std::string Direction;  // HarnessToExecutor, ExecutorToHarness or Bidirectional
  bool Notification = false;
  std::string Since;
  std::string Capability;    // empty for the core protocol
  std::string IdempotentBy;  // parameters joined with "+", or empty
};

// The 52 protocol methods by name; filled once at start-up, read-only after.
const std::map<std::string, MethodSpec, std::less<>>& Methods();

// The answer this client gives by itself to a request that nothing serves:
// -32012 "capability_unavailable" with the method's capability when the table
// lists it with one and the cloud may call it; else -32601 "unknown method ...".
JSONRPCError FallbackAnswer(std::string_view method);
// The answer for a handler's failure: its RPCError unchanged, or -32603 with
// the error's text and no data.
JSONRPCError HandlerErrorAnswer(const base::Error& err);

// ---- Typed method descriptors ----

template <class Params, class Result>
struct CallMethod {
  std::string_view Name;
};
template <class Params>
struct NotificationMethod {
  std::string_view Name;
};

// ---- Shared records ----

struct Ack {
  bool Accepted = false;
};
base::json::Value ToJSON(const Ack& a);
base::Error DecodeJSON(const base::json::Value& v, Ack& out);

// One block of a tool result.
struct ContentBlock {
  std::string Type;  // always written
  std::string Text;
  std::string Data;
  std::string MimeType;
  std::string URL;
  std::string ArtifactID;
};
base::json::Value ToJSON(const ContentBlock& b);
base::Error DecodeJSON(const base::json::Value& v, ContentBlock& out);

struct ModelTokenRefreshParams {
  std::string SessionID;
  std::string TurnID;
};
struct ModelTokenRefreshResult {
  std::string ModelToken;
  std::string ModelBaseURL;
  std::string ExpiresAt;
};
struct ToolsTokenRefreshParams {
  std::string SessionID;
  std::string TurnID;
};
struct ToolsTokenRefreshResult {
  std::string ToolsMCPToken;
  std::string ToolsMCPURL;
  std::string ExpiresAt;
};
struct SessionEndedParams {
  std::string SessionID;
  std::string Reason;
};
base::json::Value ToJSON(const ModelTokenRefreshParams& p);
base::json::Value ToJSON(const ToolsTokenRefreshParams& p);
base::json::Value ToJSON(const SessionEndedParams& p);
base::Error DecodeJSON(const base::json::Value& v, ModelTokenRefreshResult& out);
base::Error DecodeJSON(const base::json::Value& v, ToolsTokenRefreshResult& out);
base::Error DecodeJSON(const base::json::Value& v, SessionEndedParams& out);
base::Error DecodeJSON(const base::json::Value& v, ModelTokenRefreshParams& out);
base::Error DecodeJSON(const base::json::Value& v, ToolsTokenRefreshParams& out);

// The outgoing calls and notifications, each bound to its records. Methods
// whose records belong to later layers carry raw JSON until those land.
struct CallsTable {
  CallMethod<base::json::Value, Ack> SessionReady{"session.ready"};
  CallMethod<base::json::Value, Ack> SessionEvent{"session.event"};
  CallMethod<SessionEndedParams, Ack> SessionEnded{"session.ended"};
  CallMethod<base::json::Value, Ack> ToolResult{"tool.result"};
  CallMethod<base::json::Value, base::json::Value> SessionHistory{"session.history"};
  CallMethod<base::json::Value, base::json::Value> InteractionRequest{"interaction.request"};
  CallMethod<base::json::Value, base::json::Value> InteractionCancel{"interaction.cancel"};
  CallMethod<ModelTokenRefreshParams, ModelTokenRefreshResult> ModelTokenRefresh{"model_token.refresh"};
  CallMethod<ToolsTokenRefreshParams, ToolsTokenRefreshResult> ToolsTokenRefresh{"tools_token.refresh"};
  CallMethod<base::json::Value, base::json::Value> WorkingLogRead{"working_log.read"};
  CallMethod<base::json::Value, base::json::Value> WorkingLogAppend{"working_log.append"};
};
struct NotificationsTable {
  NotificationMethod<base::json::Value> ExecutorCapabilitiesUpdate{"executor.capabilities.update"};
  NotificationMethod<base::json::Value> SessionStatus{"session.status"};
  NotificationMethod<base::json::Value> ToolProgress{"tool.progress"};
  NotificationMethod<base::json::Value> ProcessStatus{"process.status"};
  NotificationMethod<base::json::Value> SessionEventDelta{"session.event_delta"};
};
inline constexpr CallsTable Calls{};
inline constexpr NotificationsTable Notifications{};

}  // namespace qevexecutor
