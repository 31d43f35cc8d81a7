// The input lane's records and rules: one event line from the service, the
// keys and buttons the lane holds, and the system events one line turns
// into.
//
//   cucore::InputState st;
//   auto ev = cucore::ParseInputEvent(R"({"type":"key","keysym":97,"down":true})");
//   auto posts = st.Apply(*ev, display);  // [key{code 0, down, flags 0}], or an InputError
//   auto ups = st.ReleaseAll();           // everything still held, let go
//
// Pure functions: nothing here reads or writes anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "native/computeruse/ComputerUseCore/placement.h"

namespace cucore {

// Silence after which the lane lets go of what it holds.
inline constexpr std::chrono::seconds IdleRelease{5};
// The longest line the lane reads, in bytes (line feed and the carriage
// return before it not counted).
inline constexpr size_t MaxInputLine = 16384;
// The longest text one event may type, in bytes of UTF-8.
inline constexpr size_t MaxTextBytes = 1024;
// UTF-16 code units one text event carries at most.
inline constexpr size_t TextUnitsPerEvent = 20;

// One line from the service. Absent and null members are the same.
struct InputEvent {
  std::string Type;
  std::optional<double> X, Y, W, H;
  std::optional<uint8_t> Buttons;
  std::optional<uint32_t> Keysym;
  std::optional<bool> Down;
  std::optional<double> Dy;
  std::optional<std::string> Text;
  bool operator==(const InputEvent&) const = default;
};

// nullopt when a member does not fit its type or `type` is missing;
// unknown members are ignored. Integer members take integral numbers only.
std::optional<InputEvent> InputEventFrom(const base::json::Value& v);
// One line (without its line feed); invalid UTF-8 is read as U+FFFD.
std::optional<InputEvent> ParseInputEvent(std::string_view line);

struct InputReply {
  bool Ok = false;
};
base::json::Value ToJSON(const InputReply& r);

// Mouse event types and the modifier flags of the posted events.
namespace mouse {
inline constexpr uint32_t LeftDown = 1, LeftUp = 2, RightDown = 3, RightUp = 4, Moved = 5, LeftDragged = 6,
                          RightDragged = 7, OtherDown = 25, OtherUp = 26, OtherDragged = 27;
}
namespace modflag {
inline constexpr uint64_t Shift = 0x20000, Control = 0x40000, Option = 0x80000, Command = 0x100000;
}

// One system event to post.
namespace post {
struct Key {
  uint16_t Code = 0;
  bool Down = false;
  uint64_t Flags = 0;
  bool operator==(const Key&) const = default;
};
struct Mouse {
  uint32_t Type = 0;
  uint32_t Button = 0;
  double X = 0, Y = 0;
  uint64_t Flags = 0;
  bool operator==(const Mouse&) const = default;
};
struct Wheel {
  int32_t Lines = 0;
  uint64_t Flags = 0;
  bool operator==(const Wheel&) const = default;
};
struct Text {
  std::u16string Units;
  bool operator==(const Text&) const = default;
};
}  // namespace post
using Post = std::variant<post::Key, post::Mouse, post::Wheel, post::Text>;

// A post as one JSON object ({"key":{"code":0,"down":true,"flags":0}}…),
// for records of what was posted.
base::json::Value ToJSON(const Post& p);

enum class InputError { Invalid, UnsupportedKey };

bool ValidInput(const InputEvent& e);

// The Mac key code of an X keysym; nullopt when it has none.
std::optional<uint16_t> KeyCode(uint32_t keysym);
// The keysym a key code types without modifiers (the inverse of KeyCode's
// tables: letters lower case); nullopt for a code no table names.
std::optional<uint32_t> BaseKeysym(uint16_t code);

// The text cut into runs of 1 to TextUnitsPerEvent UTF-16 code units, never
// splitting a surrogate pair. Invalid UTF-8 is read as U+FFFD.
std::vector<std::u16string> TextRuns(std::string_view text);

// What the lane holds down.
class InputState {
 public:
  std::map<uint32_t, uint16_t> Keys;  // keysym -> the code it was pressed with
  uint8_t Buttons = 0;                // 1 left, 2 middle, 4 right
  double X = 0, Y = 0;                // last pointer position, global coordinates

  // The modifier flags of the held keys.
  uint64_t Flags() const;
  // The posts of one event; the state changes only on success. display:
  // the main display's origin and size in global coordinates.
  std::expected<std::vector<Post>, InputError> Apply(const InputEvent& e, const Rect& display);
  // Releases every key (ascending keysym) and then every button; empty when
  // nothing is held.
  std::vector<Post> ReleaseAll();
};

// Cuts a byte stream into lines at line feeds, dropping a carriage return
// before one. A line longer than its limit is dropped as it streams in
// (memory stays bounded) and comes out once, marked TooLong.
class LineCutter {
 public:
  explicit LineCutter(size_t limit) : limit_(limit) {}
  struct Line {
    bool TooLong = false;
    std::string Text;  // the bytes as read; empty when TooLong
    bool operator==(const Line&) const = default;
  };
  void Feed(std::string_view bytes);
  // The next complete line, in order.
  std::optional<Line> Next();
  // At end of input: a last line without a line feed becomes a line too.
  void Close();

 private:
  void endLine();
  size_t limit_;
  std::string cur_;
  bool tooLong_ = false;
  bool started_ = false;  // bytes of an unfinished line were seen
  std::deque<Line> ready_;
};

}  // namespace cucore
