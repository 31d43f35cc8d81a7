// The build stamp and the ordering of version texts.
#pragma once

#include <string_view>

namespace ostrel::version {

// "0.0.0-dev" or three dot-separated decimal numbers.
extern const std::string_view Version;
// The source revision of the build.
extern const std::string_view Commit;
// The build date, YYYY-MM-DD.
extern const std::string_view Date;

inline constexpr std::string_view DevVersion = "0.0.0-dev";

// True for "0.0.0-dev" or exactly three decimal numbers without leading zeros
// that fit 64 bits unsigned.
bool Valid(std::string_view text);

struct Order {
  int Cmp = 0;              // -1: a is lower, 0: equal, 1: a is higher
  bool Comparable = false;  // false (with Cmp 0) when either cannot be parsed
  bool operator==(const Order&) const = default;
};
// Orders two version texts, leniently: a leading "v", build information after
// "+", missing parts as 0, pre-release fields after "-".
Order Compare(std::string_view a, std::string_view b);

}  // namespace ostrel::version
