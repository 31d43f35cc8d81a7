// The local IPC protocol "ostrel.ipc.v1": one JSON-RPC 2.0 object per line
// on the service socket, opened by rpc.hello. This header holds the limits,
// the kind words (the error codes are base/rpc_codes.h's: the standard ones
// and base::rpc::ipc), the error value that handlers return and the client
// hands back, and the wire records with their encoders and decoders. The
// server (server.h), the peer classification (peer.h) and the client
// (client.h) build on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/rpc_codes.h"

namespace ostrel::ipc {

inline constexpr std::string_view ProtocolName = "ostrel.ipc.v1";
// The longest line either side reads, not counting its line feed.
inline constexpr size_t MaxLineBytes = 1048576;
// Requests of one connection that run at the same time.
inline constexpr int MaxInflight = 8;
// Connections served at the same time.
inline constexpr int MaxConns = 32;
// The longest socket path that can be served.
inline constexpr size_t MaxSocketPath = 103;

// Kind words that the IPC layer itself writes in an error's data.
namespace kind {
inline constexpr std::string_view LineTooLong = "line_too_long";
inline constexpr std::string_view HelloRequired = "hello_required";
inline constexpr std::string_view InvalidRequest = "invalid_request";
inline constexpr std::string_view ProtocolUnsupported = "protocol_unsupported";
inline constexpr std::string_view ParseError = "parse_error";
inline constexpr std::string_view MethodNotFound = "method_not_found";
inline constexpr std::string_view Forbidden = "ipc_forbidden";
inline constexpr std::string_view NotAvailable = "not_available";
inline constexpr std::string_view UnknownEvent = "unknown_event";
inline constexpr std::string_view Internal = "internal";
// Made by the client; never on the wire.
inline constexpr std::string_view ServiceNotRunning = "service_not_running";
inline constexpr std::string_view ServerUntrusted = "ipc_server_untrusted";
}  // namespace kind

// The reserved methods.
inline constexpr std::string_view MethodHello = "rpc.hello";
inline constexpr std::string_view MethodSubscribe = "rpc.subscribe";
inline constexpr std::string_view MethodUnsubscribe = "rpc.unsubscribe";
inline constexpr std::string_view MethodEvent = "rpc.event";

struct ErrorData {
  std::string Code;  // the kind word programs test instead of the message
  bool Retryable = false;
  std::string Ref;  // the object concerned; left out of the wire when empty
};

// The error value of the protocol. It travels inside a base::Error; read it
// with base::As<ipc::Error>(err). Its text is "ipc error <code> <kind>: <message>".
struct Error : base::ErrorDetail {
  int Code = 0;
  std::string Message;
  ErrorData Data;
};

// Builds an error with an empty Ref.
base::Error NewError(int code, std::string_view dataCode, std::string_view message, bool retryable);
// Wraps a filled record (a Ref, say) as a failure.
base::Error MakeError(Error e);

// ---- Wire records ----

// One request as read from a line. ID and Params are empty when absent.
struct Request {
  base::json::RawValue ID;
  std::string Method;
  base::json::RawValue Params;
  bool HasID() const { return !ID.empty(); }
};

// The outcome of reading one non-blank line as a request.
struct ParsedLine {
  Request Req;
  // The line decoded as a request object (its id may still be unusable).
  bool Readable = false;
  // The protocol error that answers the line (an ipc::Error inside); empty
  // for a good request.
  base::Error Err;
};

// True when the line holds only white space.
bool IsBlank(std::string_view line);
// Runs the line checks in their order: batch, JSON object, version and
// method, id.
ParsedLine ParseLine(std::string_view line);
// True when an id's JSON text may be written back (a string or a number).
bool UsableID(const base::json::RawValue& id);

// Response lines, line feed included. A null or absent id is written as
// null. EncodeResult fails when the result cannot be encoded.
base::Result<std::string> EncodeResult(const base::json::RawValue& id, const base::json::Value& result);
std::string EncodeError(const base::json::RawValue& id, const Error& e);
// The error line for a failure: its ipc::Error, or -32603 internal.
std::string EncodeFailure(const base::json::RawValue& id, const base::Error& err);

// A request line with a numeric id, line feed included. params may be empty
// (then the line has no params member).
std::string EncodeRequest(uint64_t id, std::string_view method, const base::json::RawValue& params);
// An rpc.event notification line, line feed included.
std::string EncodeEvent(std::string_view event, uint64_t seq, const base::json::RawValue& params);

// The hello records.
struct HelloParams {
  std::string Protocol;
  std::string Client;
  std::string Version;
};
struct HelloLimits {
  uint64_t MaxLineBytes = ipc::MaxLineBytes;
  uint64_t MaxInflight = ipc::MaxInflight;
};
struct HelloResult {
  std::string Protocol;
  std::string Version;
  std::string Class;
  std::vector<std::string> Methods;
  std::vector<std::string> Events;
  HelloLimits Limits;
};
base::json::Value ToJSON(const HelloParams& p);
base::json::Value ToJSON(const HelloResult& r);
base::Error DecodeJSON(const base::json::Value& v, HelloParams& p);
base::Error DecodeJSON(const base::json::Value& v, HelloLimits& l);
base::Error DecodeJSON(const base::json::Value& v, HelloResult& r);

// rpc.subscribe and rpc.unsubscribe parameters and result. Events is empty
// (and written as null) when the member was missing or null.
struct EventsParams {
  std::optional<std::vector<std::string>> Events;
};
base::json::Value ToJSON(const EventsParams& p);
base::Error DecodeJSON(const base::json::Value& v, EventsParams& p);

// One line as the client reads it: an answer or an event notification.
struct Incoming {
  // rpc.event: the frame.
  bool IsEvent = false;
  std::string Event;
  uint64_t Seq = 0;
  base::json::RawValue EventParams;
  // An answer: its numeric id and either a result or an error.
  uint64_t ID = 0;
  base::json::RawValue Result;
  std::optional<Error> Err;
};
// Decodes a line the client read. Fails for lines it skips: not an object,
// an event frame that cannot be decoded, an answer whose id is not an
// unsigned integer.
base::Result<Incoming> DecodeIncoming(std::string_view line);

}  // namespace ostrel::ipc
