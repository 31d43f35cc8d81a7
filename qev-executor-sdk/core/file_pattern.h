// File-name patterns for the glob and grep tools: "*" any run of characters
// but "/" (a leading dot included), "?" one such character, "[...]" a class
// ("^" negates, "-" ranges), "\" escapes the next character. A malformed
// pattern is reported, never silently matched literally.
//
//   auto ok = TRY(qevexecutor::matchFilePattern("*.md", "README.md"));   // true
//   qevexecutor::matchFilePattern("[a-", "x");                           // ErrBadPattern
#pragma once

#include <string_view>

#include "base/error.h"

namespace qevexecutor {

inline const base::Error ErrBadPattern = base::New("syntax error in pattern");

// Whether name matches the whole pattern. The pattern is checked whole even
// when an early character already decides.
base::Result<bool> matchFilePattern(std::string_view pattern, std::string_view name);
// Whether the pattern is well formed.
base::Error checkFilePattern(std::string_view pattern);
// Whether the pattern holds a character with a meaning ("*?[\").
bool hasPatternMeta(std::string_view pattern);
// Whether a match of the regular expression over many lines at once (with "^"
// and "$" at line ends) can stand in for matching each line: only when the
// expression names no text boundary and does not switch the line mode.
bool bufferSearchSafe(std::string_view pattern);

}  // namespace qevexecutor
