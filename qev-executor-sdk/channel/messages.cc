#include "qev-executor-sdk/channel/messages.h"

#include <memory>

#include <fmt/format.h>

#include "base/rpc_codes.h"
#include "qev-executor-sdk/channel/tables.h"

namespace qevexecutor {

namespace json = base::json;

bool JSONRPCErrorData::Empty() const {
  return !Retryable && Detail.empty() && Capability.empty() && Reason.empty() && TerminalCode.empty() &&
         ExpectedSequence == 0;
}

std::string RPCError::Error() const { return fmt::format("qevexecutor: json-rpc error {}: {}", Code, Message); }

base::Error NewRPCError(int64_t code, std::string message, std::optional<JSONRPCErrorData> data) {
  auto d = std::make_shared<RPCError>();
  d->Code = code;
  d->Message = std::move(message);
  d->Data = std::move(data);
  std::string text = d->Error();
  return base::WithDetail(std::move(d), std::move(text));
}

json::Value ToJSON(const JSONRPCErrorData& d) {
  json::Value v = json::Value::object();
  if (d.Retryable) v["retryable"] = true;
  if (!d.Detail.empty()) v["detail"] = d.Detail;
  if (!d.Capability.empty()) v["capability"] = d.Capability;
  if (!d.Reason.empty()) v["reason"] = d.Reason;
  if (!d.TerminalCode.empty()) v["terminal_code"] = d.TerminalCode;
  if (d.ExpectedSequence != 0) v["expected_sequence"] = d.ExpectedSequence;
  return v;
}

json::Value ToJSON(const JSONRPCError& e) {
  json::Value v = json::Value::object();
  v["code"] = e.Code;
  v["message"] = e.Message;
  if (e.Data) v["data"] = ToJSON(*e.Data);
  return v;
}

base::Error DecodeJSON(const json::Value& v, JSONRPCErrorData& out) {
  json::Fields f(v);
  f.Get("retryable", out.Retryable)
      .Get("detail", out.Detail)
      .Get("capability", out.Capability)
      .Get("reason", out.Reason)
      .Get("terminal_code", out.TerminalCode)
      .Get("expected_sequence", out.ExpectedSequence);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, JSONRPCError& out) {
  json::Fields f(v);
  f.Get("code", out.Code).Get("message", out.Message).Get("data", out.Data);
  return f.Err();
}

// ---- Envelopes ----

namespace {

constexpr std::string_view kHead = R"({"jsonrpc":"2.0",)";

base::Error appendRaw(std::string& out, const json::RawValue& raw) {
  if (raw.empty()) {
    out += "null";
    return {};
  }
  out += raw.bytes();
  return {};
}

}  // namespace

base::Result<std::string> EncodeRequest(std::string_view id, std::string_view method, const json::Value& params) {
  std::string out(kHead);
  out += R"("id":)";
  json::AppendString(out, id);
  out += R"(,"method":)";
  json::AppendString(out, method);
  out += R"(,"params":)";
  TRY(json::AppendEncoded(out, params));
  out += '}';
  return out;
}

std::string EncodeRequestEncoded(std::string_view id, std::string_view method, std::string_view params) {
  std::string out(kHead);
  out.reserve(kHead.size() + id.size() + method.size() + params.size() + 32);
  out += R"("id":)";
  json::AppendString(out, id);
  out += R"(,"method":)";
  json::AppendString(out, method);
  out += R"(,"params":)";
  out += params;
  out += '}';
  return out;
}

base::Result<std::string> EncodeNotification(std::string_view method, const json::Value& params) {
  std::string out(kHead);
  out += R"("method":)";
  json::AppendString(out, method);
  out += R"(,"params":)";
  TRY(json::AppendEncoded(out, params));
  out += '}';
  return out;
}

base::Result<std::string> EncodeResult(const json::RawValue& id, const json::Value& result) {
  std::string out(kHead);
  out += R"("id":)";
  TRY(appendRaw(out, id));
  out += R"(,"result":)";
  TRY(json::AppendEncoded(out, result));
  out += '}';
  return out;
}

base::Result<std::string> EncodeErrorAnswer(const json::RawValue& id, const JSONRPCError& error) {
  std::string out(kHead);
  out += R"("id":)";
  TRY(appendRaw(out, id));
  out += R"(,"error":)";
  TRY(json::AppendEncoded(out, ToJSON(error)));
  out += '}';
  return out;
}

base::Result<RPCInbound> DecodeInbound(std::string_view frame) {
  auto members = TRY(json::SplitObject(frame));
  RPCInbound in;
  auto str = [&](std::string_view key, std::string& out) -> base::Error {
    const json::RawValue* m = json::FindMember(members, key);
    if (!m || m->IsNull()) return {};
    auto v = TRY(m->Parse());
    if (!v.is_string()) return base::Wrapf(json::ErrWrongType, "field {}: want string, got {}", key, json::TypeName(v));
    out = v.get<std::string>();
    return {};
  };
  TRY(str("jsonrpc", in.JSONRPC));
  if (const json::RawValue* id = json::FindMember(members, "id"); id && !id->IsNull()) {
    if (id->bytes().front() != '"') return base::Wrap(json::ErrWrongType, "field id: want string");
    in.ID = *id;
  }
  TRY(str("method", in.Method));
  if (const json::RawValue* p = json::FindMember(members, "params")) in.Params = *p;
  if (const json::RawValue* r = json::FindMember(members, "result")) in.Result = *r;
  if (const json::RawValue* e = json::FindMember(members, "error"); e && !e->IsNull()) {
    auto v = TRY(e->Parse());
    JSONRPCError err;
    if (base::Error derr = DecodeJSON(v, err)) return base::Wrap(derr, "field error");
    in.Error = std::move(err);
  }
  return in;
}

FrameKind Classify(const RPCInbound& in) {
  if (!in.Method.empty()) return in.ID ? FrameKind::Request : FrameKind::Notification;
  if (in.ID) return FrameKind::Answer;
  return FrameKind::Neither;
}

std::string RequestID(uint64_t n) { return fmt::format("req_{}", n); }

// ---- Method table ----

const std::map<std::string, MethodSpec, std::less<>>& Methods() { return StartupTables().Methods; }

JSONRPCError FallbackAnswer(std::string_view method) {
  const auto& table = Methods();
  if (auto it = table.find(method); it != table.end()) {
    const MethodSpec& spec = it->second;
    if (!spec.Capability.empty() && spec.Direction != ExecutorToHarness) {
      return {.Code = base::rpc::executor::CapabilityUnavailable,
              .Message = "capability_unavailable",
              .Data = JSONRPCErrorData{.Capability = spec.Capability}};
    }
  }
  return {.Code = base::rpc::MethodNotFound, .Message = fmt::format("unknown method {}", method)};
}

JSONRPCError HandlerErrorAnswer(const base::Error& err) {
  if (const RPCError* rpc = base::As<RPCError>(err)) return {.Code = rpc->Code, .Message = rpc->Message, .Data = rpc->Data};
  return {.Code = base::rpc::InternalError, .Message = err.message()};
}

// ---- Shared records ----

json::Value ToJSON(const Ack& a) { return json::Value{{"accepted", a.Accepted}}; }
base::Error DecodeJSON(const json::Value& v, Ack& out) {
  json::Fields f(v);
  f.Get("accepted", out.Accepted);
  return f.Err();
}

json::Value ToJSON(const ContentBlock& b) {
  json::Value v = json::Value::object();
  v["type"] = b.Type;
  if (!b.Text.empty()) v["text"] = b.Text;
  if (!b.Data.empty()) v["data"] = b.Data;
  if (!b.MimeType.empty()) v["mime_type"] = b.MimeType;
  if (!b.URL.empty()) v["url"] = b.URL;
  if (!b.ArtifactID.empty()) v["artifact_id"] = b.ArtifactID;
  return v;
}
base::Error DecodeJSON(const json::Value& v, ContentBlock& out) {
  json::Fields f(v);
  f.Get("type", out.Type)
      .Get("text", out.Text)
      .Get("data", out.Data)
      .Get("mime_type", out.MimeType)
      .Get("url", out.URL)
      .Get("artifact_id", out.ArtifactID);
  return f.Err();
}

json::Value ToJSON(const ModelTokenRefreshParams& p) {
  json::Value v = json::Value::object();
  v["session_id"] = p.SessionID;
  v["turn_id"] = p.TurnID;
  return v;
}
json::Value ToJSON(const ToolsTokenRefreshParams& p) {
  json::Value v = json::Value::object();
  v["session_id"] = p.SessionID;
  v["turn_id"] = p.TurnID;
  return v;
}
json::Value ToJSON(const SessionEndedParams& p) {
  json::Value v = json::Value::object();
  v["session_id"] = p.SessionID;
  v["reason"] = p.Reason;
  return v;
}
base::Error DecodeJSON(const json::Value& v, ModelTokenRefreshResult& out) {
  json::Fields f(v);
  f.Get("model_token", out.ModelToken).Get("model_base_url", out.ModelBaseURL).Get("expires_at", out.ExpiresAt);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, ToolsTokenRefreshResult& out) {
  json::Fields f(v);
  f.Get("tools_mcp_token", out.ToolsMCPToken).Get("tools_mcp_url", out.ToolsMCPURL).Get("expires_at", out.ExpiresAt);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, SessionEndedParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("reason", out.Reason);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, ModelTokenRefreshParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("turn_id", out.TurnID);
  return f.Err();
}
base::Error DecodeJSON(const json::Value& v, ToolsTokenRefreshParams& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("turn_id", out.TurnID);
  return f.Err();
}

}  // namespace qevexecutor
