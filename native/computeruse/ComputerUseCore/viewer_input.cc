#include "native/computeruse/ComputerUseCore/viewer_input.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "native/computeruse/ComputerUseCore/screen_lease.h"

namespace cucore {

namespace {

// True when no array or object in the text nests deeper than limit,
// counted on the bytes (brackets inside strings skipped), so that a deep
// payload is refused before anything is built from it.
bool nestsWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char ch : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        inString = false;
      }
      continue;
    }
    if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > limit) return false;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return true;
}

bool isViewerIdentity(std::string_view id) {
  if (!id.starts_with(ViewerPrefix) || id.size() > MaxIDBytes) return false;
  return ValidID(id);
}

// The packet's input type when it reads as {"input": {"type": "..."}}.
std::optional<std::string> packetInputType(const AnyJSON& packet) {
  auto v = base::json::Parse(packet.Value, packet.Value.size());
  if (!v) return std::nullopt;
  const base::json::Value* input = member::Find(*v, "input");
  if (!input || !input->is_object()) return std::nullopt;
  std::optional<std::string> type;
  if (!member::String(*input, "type", type)) return std::nullopt;
  return type;
}

}  // namespace

size_t CountCharacters(std::string_view text, size_t limit) {
  UErrorCode st = U_ZERO_ERROR;
  // One iterator per thread: making one costs far more than a count.
  thread_local std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
  if (!it) return limit + 1;
  st = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &st);
  if (U_FAILURE(st)) return limit + 1;
  it->setText(ut, st);
  size_t n = 0;
  if (U_SUCCESS(st)) {
    it->first();
    while (n <= limit && it->next() != icu::BreakIterator::DONE) ++n;
  } else {
    n = limit + 1;
  }
  // The iterator keeps a shallow copy that points into text; it is only read
  // again after the next setText.
  utext_close(ut);
  return n;
}

std::optional<ViewerInput> ParseViewerInput(std::string_view identity, std::optional<std::string_view> topic,
                                            std::string_view payload) {
  if (!topic || *topic != InputTopic) return std::nullopt;
  if (!identity.starts_with(ViewerPrefix)) return std::nullopt;
  if (payload.size() > MaxViewerPayload) return std::nullopt;
  // The payload's own object, then the packet's levels.
  if (!nestsWithin(payload, 1 + MaxViewerPacketDepth)) return std::nullopt;
  auto v = base::json::Parse(payload, MaxViewerPayload);
  if (!v || !v->is_object()) return std::nullopt;
  ViewerInput in;
  std::optional<std::string> id;
  if (!member::String(*v, "id", id) || !id) return std::nullopt;
  if (!member::UInt64(*v, "epoch", in.Epoch) || !member::String(*v, "lease_id", in.LeaseID) ||
      !member::Bool(*v, "heartbeat", in.Heartbeat)) {
    return std::nullopt;
  }
  if (const base::json::Value* packet = member::Find(*v, "packet")) {
    in.Packet = AnyJSONFrom(*packet);
    if (!in.Packet) return std::nullopt;
  }
  // A cluster takes at least one byte.
  if (id->size() > MaxViewerInputID && CountCharacters(*id, MaxViewerInputID) > MaxViewerInputID) {
    return std::nullopt;
  }
  in.ID = std::move(*id);
  return in;
}

std::optional<FrameSize> ViewerInput::FrameDimensions(std::optional<int32_t> width,
                                                      std::optional<int32_t> height) const {
  constexpr int32_t maxSide = 16384;
  if (width && height && *width >= 1 && *width <= maxSide && *height >= 1 && *height <= maxSide) {
    return FrameSize{*width, *height};
  }
  if (Packet) {
    auto type = packetInputType(*Packet);
    if (type && (*type == "pointer" || *type == "wheel")) return std::nullopt;
  }
  return FrameSize{0, 0};
}

ScreenInput ScreenInputFor(std::string id, std::string identity, const ViewerInput& in, FrameSize size) {
  ScreenInput out;
  out.ID = std::move(id);
  InputMessage& m = out.Message;
  m.Identity = std::move(identity);
  m.Packet = in.Packet;
  m.Epoch = in.Epoch;
  m.LeaseID = in.LeaseID;
  if (in.Heartbeat.value_or(false)) m.Event = "heartbeat";
  m.Width = size.Width;
  m.Height = size.Height;
  return out;
}

InputAck InputAckFor(std::string id, bool ok, std::optional<std::string> code) {
  if (ok) code.reset();
  return InputAck{std::move(id), ok, std::move(code)};
}

std::optional<std::string> AckPayload(const InputAck& ack) {
  base::json::Value v = base::json::Value::object();
  v["id"] = ack.ID;
  v["ok"] = ack.OK;
  if (ack.Code) v["code"] = *ack.Code;
  auto text = base::json::Encode(v);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<ViewerGrant> ViewerGrantFrom(const PipeLine& line) {
  if (line.Type != ViewerType) return std::nullopt;
  if (!ValidID(line.SessionID)) return std::nullopt;
  if (!line.Generation || *line.Generation < 1) return std::nullopt;
  if (!line.Identity) return std::nullopt;
  if (!line.Identity->empty() && !isViewerIdentity(*line.Identity)) return std::nullopt;
  return ViewerGrant{*line.SessionID, *line.Generation, *line.Identity};
}

bool Applies(const ViewerGrant& grant, const ScreenCommand& command) {
  return grant.SessionID == command.SessionID && grant.Generation == command.Generation;
}

}  // namespace cucore
