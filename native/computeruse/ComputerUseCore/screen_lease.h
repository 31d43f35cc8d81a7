// The lease every screen-live command passes before the role touches the
// media room: it validates a start, holds the one stream that may be
// published for at most 60 s past its last start or renew, and remembers
// which generations have ended so a late or replayed command cannot bring a
// stream back.
//
//   cucore::Lease lease;
//   auto step = lease.Start(cmd, std::nullopt, nowMS, uptime);   // Publish, Same or a LeaseError
//   bool ok = cucore::LiveResultOK(cmd.Type, stepKind, published);
//
// Both clocks come from the caller: nowMS is the wall clock in milliseconds
// since 1970 (expiry times are compared with it), monotonic the system
// uptime in seconds (deadlines are kept on it). A plain value without locks;
// a refused step leaves it exactly as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "native/computeruse/ComputerUseCore/pipe_lines.h"

namespace cucore {

// The furthest a start or renew may set the expiry ahead of nowMS.
inline constexpr int64_t MaxLeaseMS = 60000;
// The longest identifier, in bytes.
inline constexpr size_t MaxIDBytes = 160;
// A start's token length, in bytes.
inline constexpr size_t MinTokenBytes = 20;
inline constexpr size_t MaxTokenBytes = 16384;

// The refusals; LeaseErrorWord is the word the role logs.
enum class LeaseError { InvalidCommand, InvalidEndpoint, StaleGeneration, Busy, StaleLease };
std::string_view LeaseErrorWord(LeaseError e);

// What the caller does after a step that succeeded.
enum class LeaseActionKind {
  Publish,  // start publishing Command
  Same,     // the start repeats the active one
  None,     // nothing to do
  Stop,     // end the active stream
};
struct LeaseAction {
  LeaseActionKind Kind = LeaseActionKind::None;
  std::optional<ScreenCommand> Command;  // with Publish only

  bool operator==(const LeaseAction&) const = default;
};
using LeaseStep = std::expected<LeaseAction, LeaseError>;

// 1 to 160 bytes, each an ASCII letter, digit, "_" or "-".
bool ValidID(const std::optional<std::string>& v);
bool ValidID(std::string_view v);

// Every test but the URL's first (InvalidCommand), then the URL
// (InvalidEndpoint): a command wrong in both is an invalid command.
std::expected<void, LeaseError> ValidateStart(const ScreenCommand& c, int64_t nowMS);

class Lease {
 public:
  // machineID: when given, the start's machine_id must equal it.
  LeaseStep Start(const ScreenCommand& c, const std::optional<std::string>& machineID, int64_t nowMS,
                  double monotonic);
  // None, or StaleLease; never shortens the lease.
  LeaseStep Renew(const ScreenCommand& c, int64_t nowMS, double monotonic);
  // Stop or None, or InvalidCommand for a generation below 1. Retires the
  // generation whether or not its stream is active.
  LeaseStep Revoke(const ScreenCommand& c);
  // Ends the active stream, if any, retiring its generation.
  void End();
  // True when a stream is active and monotonic has reached its deadline.
  bool Expired(double monotonic) const;

  const std::optional<ScreenCommand>& Active() const { return active_; }
  double Deadline() const { return deadline_; }
  // Per session id, the highest generation that has ended.
  const std::map<std::string, int64_t>& Retired() const { return retired_; }

 private:
  void retire(const std::string& session, int64_t generation);

  std::optional<ScreenCommand> active_;
  double deadline_ = 0;
  std::map<std::string, int64_t> retired_;
};

// The ok of screen_live_result for a command of this type. action: what the
// lease answered, nullopt when the command was refused (by the lease or
// before it). startOK: for a start, whether publishing succeeded (Publish)
// or the result of the start it repeats (Same).
bool LiveResultOK(std::string_view commandType, std::optional<LeaseActionKind> action, bool startOK);

}  // namespace cucore
