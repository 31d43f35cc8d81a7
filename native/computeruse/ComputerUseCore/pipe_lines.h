// The screen pipe's line records: what the host writes to the screen role
// (PipeLine with its ScreenCommand) and the seven lines the role writes back.
//
//   auto line = cucore::ReadPipeLine(text);                  // nullopt: skip it
//   out += cucore::JsonLine(cucore::ToJSON(cucore::PipeResult{"7", false}));
//
// Every line is one JSON object of at most MaxPipeLine bytes before its line
// feed. Reading is strict about the members it knows (a wrong type makes the
// whole line unreadable), treats null as absent and ignores the rest. Pure
// functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "native/computeruse/ComputerUseCore/json_value.h"

namespace cucore {

// The longest line, in bytes before its line feed, in either direction.
inline constexpr size_t MaxPipeLine = 65535;

// The host's line types.
inline constexpr std::string_view LiveCommandType = "screen_live_command";
inline constexpr std::string_view InputResultType = "screen_input_result";
inline constexpr std::string_view ViewerType = "screen_viewer";

// The command types of a screen_live_command's command.
inline constexpr std::string_view LiveStartType = "screen_live_start";
inline constexpr std::string_view LiveRenewType = "screen_live_renew";
inline constexpr std::string_view LiveStopType = "screen_live_stop";

// One screen-live command. type, session_id and generation are required;
// ttl_ms, width and height that the host also sends are ignored.
struct ScreenCommand {
  std::string Type;
  std::optional<std::string> RequestID;
  std::string SessionID;
  std::optional<std::string> MachineID;
  int64_t Generation = 0;
  std::optional<std::string> Room;
  std::optional<std::string> URL;
  std::optional<std::string> Token;
  std::optional<std::string> PublisherIdentity;
  std::optional<int64_t> ExpiresAtMS;  // wall clock, milliseconds since 1970

  bool operator==(const ScreenCommand&) const = default;
};
std::optional<ScreenCommand> ScreenCommandFrom(const base::json::Value& v);
base::json::Value ToJSON(const ScreenCommand& c);

// Any line from the host; which members matter depends on Type.
struct PipeLine {
  std::string Type;
  std::optional<std::string> ID;
  std::optional<ScreenCommand> Command;
  std::optional<bool> OK;
  std::optional<std::string> Code;
  std::optional<std::string> SessionID;
  std::optional<int64_t> Generation;
  std::optional<std::string> Identity;
  std::optional<std::string> ViewerName;

  bool operator==(const PipeLine&) const = default;
};
// nullopt when the line is not a JSON object with a string type, or a member
// it knows has the wrong type.
std::optional<PipeLine> PipeLineFrom(const base::json::Value& v);
std::optional<PipeLine> ReadPipeLine(std::string_view line);

// The lines the role writes. Each ToJSON gives exactly the record's members;
// write it with JsonLine.

// The answer to one command: ok true means carried out.
struct PipeResult {
  std::string ID;
  bool OK = false;

  bool operator==(const PipeResult&) const = default;
};
base::json::Value ToJSON(const PipeResult& r);

// A stream of the role ended; the role never writes published true.
struct StateLine {
  std::string SessionID;
  int64_t Generation = 0;
  std::string Reason;
};
base::json::Value ToJSON(const StateLine& s);

// A participant other than the role joined or left the room.
struct PeerLine {
  std::string Identity;
  bool Joined = false;
};
base::json::Value ToJSON(const PeerLine& p);

enum class TimingStep { RoomConnected, TrackPublished, FirstFrame, ViewerSubscribed };
std::string_view TimingStepWord(TimingStep s);

// A milestone of one stream.
struct TimingLine {
  TimingStep Step = TimingStep::RoomConnected;
  std::string SessionID;
  int64_t Generation = 0;
};
base::json::Value ToJSON(const TimingLine& t);

// The desktop input message of one viewer input.
struct InputMessage {
  std::string Identity;
  std::optional<AnyJSON> Packet;
  std::optional<uint64_t> Epoch;
  std::optional<std::string> LeaseID;
  std::optional<std::string> Event;  // the event's type; only "heartbeat" is written
  int32_t Width = 0;
  int32_t Height = 0;

  bool operator==(const InputMessage&) const = default;
};

// One viewer input for the host to verify and apply.
struct ScreenInput {
  std::string ID;
  InputMessage Message;
};
// nullopt when the packet is not one readable JSON value.
std::optional<base::json::Value> ToJSON(const ScreenInput& in);
// The whole line; "{}\n" when it cannot be written, as JsonLine does.
std::string ScreenInputLine(const ScreenInput& in);

// The host did not answer one input within the role's wait.
struct InputTimeoutLine {
  int64_t WaitedMS = 0;
  int64_t Pending = 0;
};
base::json::Value ToJSON(const InputTimeoutLine& t);

// The person at the computer turned remote screen off.
struct OffLine {};
base::json::Value ToJSON(const OffLine&);

}  // namespace cucore
