// The point probe's answer records: what lies at a screen point, up to
// three of its ancestors, its process and its window.
//
//   cucore::PointResult r{.Pid = 42, .Chain = {{.Role = "AXButton"}}};
//   out += cucore::JsonLine(cucore::ToJSON(r));  // {"chain":[...],"pid":42}\n
//   out += cucore::JsonLine(cucore::ToJSON(cucore::PointError{-25200}));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace cucore {

// Elements of the chain at most, and UTF-16 code units of one text at most.
inline constexpr size_t MaxPointChain = 4;
inline constexpr size_t MaxPointText = 256;
// The accessibility layer's generic failure: also a hit test that finds nothing.
inline constexpr int32_t AXFailureCode = -25200;

struct PointElement {
  std::string Role;
  std::array<std::string, 3> Texts;  // title, description, value
  std::string Help;
  bool operator==(const PointElement&) const = default;
};

struct PointFrame {
  double X = 0, Y = 0, W = 0, H = 0;  // top-left corner and size, global points
  bool operator==(const PointFrame&) const = default;
};

struct PointResult {
  int32_t Pid = 0;
  std::vector<PointElement> Chain;
  std::optional<PointFrame> Window;
  bool operator==(const PointResult&) const = default;
};

struct PointError {
  int32_t Error = AXFailureCode;
};

base::json::Value ToJSON(const PointResult& r);
base::json::Value ToJSON(const PointError& e);

// At most MaxPointText UTF-16 code units of text: a surrogate pair cut in
// half at the end becomes U+FFFD. Invalid UTF-8 is read as U+FFFD.
std::string ClipText(std::string_view text);

}  // namespace cucore
