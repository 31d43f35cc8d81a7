// Viewer input from the media room, the message built from it for the host,
// the acknowledgement sent back to the viewer, and the viewer grant the host
// sends on a screen_viewer line.
//
//   auto in = cucore::ParseViewerInput(identity, topic, payload);    // nullopt: drop, no answer
//   auto size = in->FrameDimensions(width, height);                 // nullopt: ack "geometry_pending"
//   write(cucore::ScreenInputLine(cucore::ScreenInputFor("i1", identity, *in, *size)));
//
// Pure functions; ParseViewerInput runs on the media-room client's threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/computeruse/ComputerUseCore/json_value.h"
#include "native/computeruse/ComputerUseCore/pipe_lines.h"

namespace cucore {

inline constexpr std::string_view InputTopic = "qev.input.v1";
inline constexpr std::string_view InputAckTopic = "qev.input.ack.v1";
// Largest accepted payload, in bytes.
inline constexpr size_t MaxViewerPayload = 16384;
// Longest accepted input id, in user-perceived characters.
inline constexpr size_t MaxViewerInputID = 40;
// Deepest nesting of a packet's arrays and objects. A signed input record
// needs a handful; the limit keeps a payload of nested brackets from
// exhausting a client thread's stack when the packet is read and written.
inline constexpr int MaxViewerPacketDepth = MaxJSONValueDepth;
// Every viewer's media-room identity begins so.
inline constexpr std::string_view ViewerPrefix = "viewer_";
// The code sent for a pointer or wheel input before the frame size is known.
inline constexpr std::string_view GeometryPendingCode = "geometry_pending";

struct FrameSize {
  int32_t Width = 0;
  int32_t Height = 0;

  bool operator==(const FrameSize&) const = default;
};

// One input message's payload.
struct ViewerInput {
  std::string ID;
  std::optional<AnyJSON> Packet;
  std::optional<uint64_t> Epoch;
  std::optional<std::string> LeaseID;
  std::optional<bool> Heartbeat;

  // The size to send with the input: the published frame's when both sides
  // are 1 to 16,384; otherwise nullopt for a pointer or wheel packet (its
  // position cannot be mapped yet) and 0 x 0 for anything else.
  std::optional<FrameSize> FrameDimensions(std::optional<int32_t> width, std::optional<int32_t> height) const;

  bool operator==(const ViewerInput&) const = default;
};

// nullopt when the message is to be dropped: another topic, a sender that is
// not a viewer, more than MaxViewerPayload bytes, a packet nested deeper than
// MaxViewerPacketDepth, not a readable ViewerInput, or an id over
// MaxViewerInputID characters.
std::optional<ViewerInput> ParseViewerInput(std::string_view identity, std::optional<std::string_view> topic,
                                            std::string_view payload);

// The number of grapheme clusters in UTF-8 text, counting stops once past
// limit (the result is then limit + 1).
size_t CountCharacters(std::string_view text, size_t limit);

// The screen_input line's record: packet, epoch and lease_id copied when
// present, event "heartbeat" only for a heartbeat, the size always.
ScreenInput ScreenInputFor(std::string id, std::string identity, const ViewerInput& in, FrameSize size);

// The acknowledgement for one input.
struct InputAck {
  std::string ID;
  bool OK = false;
  std::optional<std::string> Code;

  bool operator==(const InputAck&) const = default;
};
// The acknowledgement of a host answer: the code goes only with ok false.
InputAck InputAckFor(std::string id, bool ok, std::optional<std::string> code);
// Compact JSON (id, ok, code when present); nullopt when it cannot be encoded.
std::optional<std::string> AckPayload(const InputAck& ack);

// Which viewer may watch one stream; an empty Identity withdraws the viewer.
struct ViewerGrant {
  std::string SessionID;
  int64_t Generation = 0;
  std::string Identity;

  bool operator==(const ViewerGrant&) const = default;
};
// nullopt unless the line is a screen_viewer with a valid session id, a
// generation of 1 or more and an identity that is empty or a viewer's.
std::optional<ViewerGrant> ViewerGrantFrom(const PipeLine& line);
// The grant is for the stream this command names.
bool Applies(const ViewerGrant& grant, const ScreenCommand& command);

}  // namespace cucore
