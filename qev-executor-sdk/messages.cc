#include "qev-executor-sdk/messages.h"

#include <memory>

#include <fmt/format.h>

namespace qevexecutor {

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

base::json::Value ToJSON(const JSONRPCErrorData& d) {
  base::json::Value v = base::json::Value::object();
  if (d.Retryable) v["retryable"] = true;
  if (!d.Detail.empty()) v["detail"] = d.Detail;
  if (!d.Capability.empty()) v["capability"] = d.Capability;
  if (!d.Reason.empty()) v["reason"] = d.Reason;
  if (!d.TerminalCode.empty()) v["terminal_code"] = d.TerminalCode;
  if (d.ExpectedSequence != 0) v["expected_sequence"] = d.ExpectedSequence;
  return v;
}

base::json::Value ToJSON(const JSONRPCError& e) {
  base::json::Value v = base::json::Value::object();
  v["code"] = e.Code;
  v["message"] = e.Message;
  if (e.Data) v["data"] = ToJSON(*e.Data);
  return v;
}

base::Error DecodeJSON(const base::json::Value& v, JSONRPCErrorData& out) {
  base::json::Fields f(v);
  f.Get("retryable", out.Retryable)
      .Get("detail", out.Detail)
      .Get("capability", out.Capability)
      .Get("reason", out.Reason)
      .Get("terminal_code", out.TerminalCode)
      .Get("expected_sequence", out.ExpectedSequence);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, JSONRPCError& out) {
  base::json::Fields f(v);
  f.Get("code", out.Code).Get("message", out.Message).Get("data", out.Data);
  return f.Err();
}

}  // namespace qevexecutor
