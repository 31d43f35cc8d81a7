// The runner's log records: the operation record every step writes
// (message "executor"), the bridge that turns the executor library's log
// events into "sdk" records without their texts, the kind words of client
// errors, and the sanitising of short texts from the cloud.
//
//   logOp(log, "register", "ok", reg.ExecutorID, "", 0, reg.LeaseTTLMS, reg.HeartbeatIntervalMS);
//   clientOpts.OnLog = sdkLog(log);
//
// Records carry classification words, identifiers, numbers and sanitised
// short texts; no message of the channel, of an error or of the cloud.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/obs/log.h"
#include "qev-executor-sdk/channel/options.h"

namespace ostrel::executor {

// Writes one operation record: message "executor", attributes event
// "executor", op, result, exit_code, lease_ttl_ms, heartbeat_ms, err_kind,
// executor_id, in that order.
void logOp(const obs::Logger& log, std::string_view op, std::string_view result, std::string_view executorID,
           std::string_view kind, int exitCode, int64_t leaseTTLMS, int64_t heartbeatMS);

// The message kind of a library log event ("registered", "reconnecting",
// ..., "other").
std::string_view sdkMessageKind(std::string_view message);
// The receiver of the executor library's log events: one record "sdk" with
// event "sdk", sdk_level and kind each. A lost or failed connection also
// names the service's address (host and port, when given) and the reason
// as a kind word, so a disconnect says where and why.
std::function<void(const qevexecutor::LogEvent&)> sdkLog(const obs::Logger& log, std::string address = {});
// The host and port of an address ("wss://h:443/x" → "h:443"): no user
// information, path or query.
std::string hostPort(std::string_view url);

// "registration_refused", "reconnect_exhausted", "close_4003", or the
// error's kind word.
std::string clientErrKind(const base::Error& err);

// The printable ASCII characters of text, in order, at most maxReasonLen.
std::string safeReason(std::string_view text);

}  // namespace ostrel::executor
