// Display helpers for texts that come from the service or a task before they
// reach the terminal.
//
//   say(e, "{}\t{}", Clean(item.ID), Dash(Clean(item.Folder)));
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace ostrel::cmd {

// Control characters (below U+0020, U+007F to U+009F), line and paragraph
// separators and the direction overrides and isolates (U+2028 to U+202E,
// U+2066 to U+2069) become "?"; each byte that is not valid UTF-8 becomes
// U+FFFD.
std::string Clean(std::string_view s);
// "-" for an empty text.
std::string Dash(std::string_view s);
// RFC 3339 in UTC with whole seconds; empty for the zero time.
std::string Stamp(base::TimePoint t);

}  // namespace ostrel::cmd
