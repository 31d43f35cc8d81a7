#include "internal/ipc/protocol.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <system_error>
#include <utility>

namespace ostrel::ipc {

namespace json = base::json;

base::Error MakeError(Error e) {
  std::string text = fmt::format("ipc error {} {}: {}", e.Code, e.Data.Code, e.Message);
  return base::WithDetail(std::make_shared<const Error>(std::move(e)), std::move(text));
}

base::Error NewError(int code, std::string_view dataCode, std::string_view message, bool retryable) {
  Error e;
  e.Code = code;
  e.Message = std::string(message);
  e.Data.Code = std::string(dataCode);
  e.Data.Retryable = retryable;
  return MakeError(std::move(e));
}

namespace {

Error protoError(int code, std::string_view kindWord, std::string_view message) {
  Error e;
  e.Code = code;
  e.Message = std::string(message);
  e.Data.Code = std::string(kindWord);
  return e;
}

ParsedLine failed(ParsedLine p, int code, std::string_view kindWord, std::string_view message) {
  p.Err = MakeError(protoError(code, kindWord, message));
  return p;
}

// A member that must be a JSON string when present; null leaves it empty.
base::Error stringMember(const json::RawValue* raw, std::string& out) {
  if (!raw || raw->IsNull()) return {};
  const std::string& b = raw->bytes();
  if (b.empty() || b[0] != '"') return json::ErrWrongType;
  // The bytes were checked as one JSON string when the line was split: with
  // no escape in it, the text is what lies between the quotes.
  if (b.find('\\') == std::string::npos) {
    out.assign(b, 1, b.size() - 2);
    return {};
  }
  auto v = TRY(raw->Parse());
  out = v.get<std::string>();
  return {};
}

void appendID(std::string& out, const json::RawValue& id) {
  // Only ids that passed the checks are echoed; their bytes are one JSON
  // string or number, so they cannot break the line.
  if (id.empty() || !UsableID(id)) {
    out += "null";
  } else {
    out += id.bytes();
  }
}

void appendErrorObject(std::string& out, const Error& e) {
  out += "{\"code\":";
  out += std::to_string(e.Code);
  out += ",\"message\":";
  json::AppendString(out, e.Message);
  out += ",\"data\":{\"code\":";
  json::AppendString(out, e.Data.Code);
  out += ",\"retryable\":";
  out += e.Data.Retryable ? "true" : "false";
  if (!e.Data.Ref.empty()) {
    out += ",\"ref\":";
    json::AppendString(out, e.Data.Ref);
  }
  out += "}}";
}

}  // namespace

bool IsBlank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

bool UsableID(const json::RawValue& id) {
  if (id.empty()) return false;
  char c = id.bytes()[0];
  return c == '"' || c == '-' || (c >= '0' && c <= '9');
}

ParsedLine ParseLine(std::string_view line) {
  ParsedLine p;
  if (!line.empty() && line[0] == '[') {
    return failed(std::move(p), base::rpc::InvalidRequest, kind::InvalidRequest, "batch requests are not supported");
  }
  std::string jsonrpc;
  if (json::Validate(line)) return failed(std::move(p), base::rpc::ParseError, kind::ParseError, "invalid JSON");
  auto members = json::SplitObject(line);
  if (!members) {
    // The bare value null reads as an empty request; any other value that is
    // not an object cannot be read as one.
    auto raw = json::RawValue::From(line);
    if (!raw || !raw->IsNull()) return failed(std::move(p), base::rpc::ParseError, kind::ParseError, "invalid JSON");
  } else {
    if (stringMember(json::FindMember(*members, "jsonrpc"), jsonrpc) ||
        stringMember(json::FindMember(*members, "method"), p.Req.Method)) {
      return failed(std::move(p), base::rpc::ParseError, kind::ParseError, "invalid JSON");
    }
    if (const auto* id = json::FindMember(*members, "id")) p.Req.ID = *id;
    if (const auto* params = json::FindMember(*members, "params")) p.Req.Params = *params;
  }
  p.Readable = true;
  if (jsonrpc != "2.0" || p.Req.Method.empty()) {
    return failed(std::move(p), base::rpc::InvalidRequest, kind::InvalidRequest, "not a JSON-RPC 2.0 request");
  }
  if (p.Req.HasID() && !UsableID(p.Req.ID)) {
    return failed(std::move(p), base::rpc::InvalidRequest, kind::InvalidRequest, "id must be a string or a number");
  }
  return p;
}

base::Result<std::string> EncodeResult(const json::RawValue& id, const json::Value& result) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  appendID(out, id);
  out += ",\"result\":";
  TRY(json::AppendEncoded(out, result));
  out += "}\n";
  return out;
}

std::string EncodeError(const json::RawValue& id, const Error& e) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  appendID(out, id);
  out += ",\"error\":";
  appendErrorObject(out, e);
  out += "}\n";
  return out;
}

std::string EncodeFailure(const json::RawValue& id, const base::Error& err) {
  if (const auto* e = base::As<Error>(err)) return EncodeError(id, *e);
  return EncodeError(id, protoError(base::rpc::InternalError, kind::Internal, "internal error"));
}

std::string EncodeRequest(uint64_t id, std::string_view method, const json::RawValue& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += std::to_string(id);
  out += ",\"method\":";
  json::AppendString(out, method);
  if (!params.empty()) {
    out += ",\"params\":";
    out += params.bytes();
  }
  out += "}\n";
  return out;
}

std::string EncodeEvent(std::string_view event, uint64_t seq, const json::RawValue& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":\"rpc.event\",\"params\":{\"event\":";
  json::AppendString(out, event);
  out += ",\"seq\":";
  out += std::to_string(seq);
  out += ",\"params\":";
  out += params.empty() ? std::string("null") : params.bytes();
  out += "}}\n";
  return out;
}

// ---- Hello and subscription records ----

json::Value ToJSON(const HelloParams& p) {
  json::Value v = json::Value::object();
  v["protocol"] = p.Protocol;
  v["client"] = p.Client;
  v["version"] = p.Version;
  return v;
}

json::Value ToJSON(const HelloResult& r) {
  json::Value v = json::Value::object();
  v["protocol"] = r.Protocol;
  v["version"] = r.Version;
  v["class"] = r.Class;
  v["methods"] = json::Value::array();
  for (const auto& m : r.Methods) v["methods"].push_back(m);
  v["events"] = json::Value::array();
  for (const auto& e : r.Events) v["events"].push_back(e);
  json::Value limits = json::Value::object();
  limits["max_line_bytes"] = r.Limits.MaxLineBytes;
  limits["max_inflight"] = r.Limits.MaxInflight;
  v["limits"] = std::move(limits);
  return v;
}

base::Error DecodeJSON(const json::Value& v, HelloParams& p) {
  json::Fields f(v);
  f.Get("protocol", p.Protocol).Get("client", p.Client).Get("version", p.Version);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, HelloLimits& l) {
  json::Fields f(v);
  f.Get("max_line_bytes", l.MaxLineBytes).Get("max_inflight", l.MaxInflight);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, HelloResult& r) {
  json::Fields f(v);
  f.Get("protocol", r.Protocol)
      .Get("version", r.Version)
      .Get("class", r.Class)
      .Get("methods", r.Methods)
      .Get("events", r.Events)
      .Get("limits", r.Limits);
  return f.Err();
}

json::Value ToJSON(const EventsParams& p) {
  json::Value v = json::Value::object();
  if (p.Events) {
    v["events"] = json::Value::array();
    for (const auto& e : *p.Events) v["events"].push_back(e);
  } else {
    v["events"] = nullptr;
  }
  return v;
}

base::Error DecodeJSON(const json::Value& v, EventsParams& p) {
  json::Fields f(v);
  f.Get("events", p.Events);
  return f.Err();
}

// ---- What the client reads ----

namespace {

// An id of ours: a JSON number that is a whole number from 0 to 2^64-1.
base::Result<uint64_t> unsignedID(const json::RawValue* raw) {
  if (!raw || raw->empty()) return json::ErrWrongType;
  const std::string& b = raw->bytes();
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), n);
  if (ec != std::errc() || ptr != b.data() + b.size()) return json::ErrWrongType;
  return n;
}

}  // namespace

base::Result<Incoming> DecodeIncoming(std::string_view line) {
  auto members = TRY(json::SplitObject(line));
  std::string method;
  TRY(stringMember(json::FindMember(members, "method"), method));
  Incoming in;
  if (method == MethodEvent) {
    in.IsEvent = true;
    const json::RawValue* params = json::FindMember(members, "params");
    if (!params) return json::ErrWrongType;
    auto frame = TRY(json::SplitObject(params->bytes()));
    TRY(stringMember(json::FindMember(frame, "event"), in.Event));
    in.Seq = TRY(unsignedID(json::FindMember(frame, "seq")));
    if (const auto* p = json::FindMember(frame, "params")) in.EventParams = *p;
    return in;
  }
  in.ID = TRY(unsignedID(json::FindMember(members, "id")));
  const json::RawValue* err = json::FindMember(members, "error");
  if (err && !err->IsNull()) {
    auto v = TRY(err->Parse());
    Error e;
    json::Fields f(v);
    json::Value data;
    f.Get("code", e.Code).Get("message", e.Message).Get("data", data);
    TRY(f.Err());
    if (!v.is_object()) return json::ErrWrongType;
    json::Fields d(data);
    d.Get("code", e.Data.Code).Get("retryable", e.Data.Retryable).Get("ref", e.Data.Ref);
    TRY(d.Err());
    in.Err = std::move(e);
    return in;
  }
  if (const auto* res = json::FindMember(members, "result")) in.Result = *res;
  return in;
}

}  // namespace ostrel::ipc
