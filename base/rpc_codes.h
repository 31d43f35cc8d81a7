// The JSON-RPC error codes, each named once. The standard codes mean the
// same to every peer; the codes of -32000 to -32099 belong to each protocol,
// and a number can mean different things to different peers, so each
// protocol's own codes live in a namespace named after the peer that speaks
// them. Tests keep the numbers: they check the wire.
#pragma once

namespace base::rpc {

// ---- JSON-RPC 2.0, every peer ----

inline constexpr int ParseError = -32700;      // the line is not JSON
inline constexpr int InvalidRequest = -32600;  // JSON, but not a usable request
inline constexpr int MethodNotFound = -32601;
inline constexpr int InvalidParams = -32602;
inline constexpr int InternalError = -32603;

// ---- The executor channel: the cloud executor service and this computer ----
namespace executor {

// Refused by this computer's admission, confirmation or stop rules; data's
// reason says which.
inline constexpr int Refused = -32001;
// No such process or terminal.
inline constexpr int NotFound = -32002;
// A passing failure, retryable; only the cloud sends it.
inline constexpr int TemporaryFailure = -32004;
// The session is not active here.
inline constexpr int SessionNotActive = -32007;
// A limit is reached or the executor is busy; retryable.
inline constexpr int Busy = -32009;
// Not available right now, try again later: an update drains, the terminal
// host failed, the executor is shutting down.
inline constexpr int Unavailable = -32011;
// A capability this executor does not offer; data's capability names it.
inline constexpr int CapabilityUnavailable = -32012;
// Conflicts with the current state: a turn already running, a changed
// identity or spec, stdin closed, a sequence out of step.
inline constexpr int Conflict = -32013;

}  // namespace executor

// ---- The local IPC socket: the service and its local clients ----
namespace ipc {

// This caller may not do this.
inline constexpr int Forbidden = -32001;
// The computer is not paired.
inline constexpr int NotPaired = -32002;
// The object does not exist.
inline constexpr int NotFound = -32003;
// Conflicts with the current state, or busy.
inline constexpr int Conflict = -32004;
// The function or the service is not available.
inline constexpr int Unavailable = -32005;
// The outcome is unknown; the same command may be repeated.
inline constexpr int OutcomeUnknown = -32006;
// The protocol named in the hello is not supported.
inline constexpr int ProtocolUnsupported = -32010;

}  // namespace ipc

// ---- ACP: an agent program on its standard input and output ----
namespace acp {

// The agent wants its user to log in first.
inline constexpr int AuthRequired = -32000;
// The agent does not know the conversation (session) named.
inline constexpr int ResourceNotFound = -32002;

}  // namespace acp

}  // namespace base::rpc
