// The executor channel's message layer: JSON-RPC 2.0 envelopes, the wire
// error object, RPCError (the typed error through which every handler picks
// its wire error), the request-id scheme and the method table.
//
//   return qevexecutor::NewRPCError(-32012, "capability_unavailable",
//                                   qevexecutor::JSONRPCErrorData{.Capability = "agent"});
//   if (auto* rpc = base::As<qevexecutor::RPCError>(err)) use(rpc->Code);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// Encoding and decoding of the wire forms.
base::json::Value ToJSON(const JSONRPCErrorData& d);
base::json::Value ToJSON(const JSONRPCError& e);
base::Error DecodeJSON(const base::json::Value& v, JSONRPCErrorData& out);
base::Error DecodeJSON(const base::json::Value& v, JSONRPCError& out);

}  // namespace qevexecutor
