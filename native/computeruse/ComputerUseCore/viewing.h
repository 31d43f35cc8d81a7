// What the status-bar item says while the screen is shared: who is watching
// or controlling, in the person's language, with viewer names cleaned of
// control and direction-changing characters.
//
//   auto text = cucore::ViewingTextFor(cucore::viewing::Watching{"Ann"}, cucore::Language::English);
//   std::string shown = cucore::ClipName(viewerName);
//
// Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "native/computeruse/ComputerUseCore/guide_text.h"

namespace cucore {

// A viewer counts as controlling for this long after its last accepted input.
inline constexpr double ControlRecent = 3.0;
// Unicode scalars kept of a viewer's name.
inline constexpr size_t MaxViewerName = 64;

namespace viewing {
struct Waiting {
  bool operator==(const Waiting&) const = default;
};
struct Watching {
  std::string Name;
  bool operator==(const Watching&) const = default;
};
struct Controlling {
  std::string Name;
  bool operator==(const Controlling&) const = default;
};
}  // namespace viewing
using Viewing = std::variant<viewing::Waiting, viewing::Watching, viewing::Controlling>;

struct ViewingText {
  std::string Status, StopOnce, TurnOff;
  bool operator==(const ViewingText&) const = default;
};
ViewingText ViewingTextFor(const Viewing& v, Language lang);

// Drops control characters and bidirectional controls, then keeps the first
// MaxViewerName scalars. Bytes that are not UTF-8 count as U+FFFD.
std::string ClipName(std::string_view name);

}  // namespace cucore
