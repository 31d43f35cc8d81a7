// Text helpers shared by every module: UTF-8, quoting for messages, duration
// text and RFC 3339 times. All formatting goes through fmt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// ---- UTF-8 ----

inline constexpr char32_t RuneError = 0xFFFD;
inline constexpr char32_t MaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t Rune = RuneError;
  size_t Size = 0;
};
// The rune at s[pos]. An invalid or truncated sequence, a surrogate or an
// overlong form gives {RuneError, 1}; an empty input gives {RuneError, 0}.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
// Appends r as UTF-8; an invalid rune (surrogate, above MaxRune) as U+FFFD.
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// s with each invalid byte replaced by U+FFFD.
std::string RepairUTF8(std::string_view s);
// Appends s with each invalid byte replaced by `replacement` (by default
// U+FFFD as UTF-8).
void AppendRepairedUTF8(std::string& out, std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// ---- ASCII letter case ----
// Only the letters A-Z and a-z change; every other byte (UTF-8 sequences
// included) stays as it is, whatever the locale.

constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Case-insensitive equality and prefix for ASCII letters (other bytes
// compare exactly).
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// ---- ASCII character classes and trimming ----
// Locale-free and byte-wise: a UTF-8 sequence is never a space, digit or
// letter here. "Space" is the one set every wire format of the system
// means: ' ', '\t', '\n', '\v', '\f' and '\r'.

constexpr bool IsSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool IsDigitASCII(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLowerASCII(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsUpperASCII(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAlphaASCII(char c) { return IsLowerASCII(c) || IsUpperASCII(c); }
constexpr bool IsAlnumASCII(char c) { return IsAlphaASCII(c) || IsDigitASCII(c); }
constexpr bool IsHexDigitASCII(char c) {
  return IsDigitASCII(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// s without the ASCII space at its start, end or both.
std::string_view TrimLeftSpaceASCII(std::string_view s);
std::string_view TrimRightSpaceASCII(std::string_view s);
std::string_view TrimSpaceASCII(std::string_view s);
// s without any of the bytes of `set` at its start and end.
std::string_view TrimBytes(std::string_view s, std::string_view set);

// ---- Quoting ----

// s in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \",
// \xNN for each invalid UTF-8 byte and for other ASCII controls, \uXXXX or
// \UXXXXXXXX for other non-printable runes; printable runes as they are.
// This is the form messages use for "%q".
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// ---- Durations ----

// "0s", "100ns", "2µs", "1.5ms", "1.562s", "1m0s", "2h3m4.5s", "-1.5s":
// hours, minutes and seconds with the fraction's trailing zeros dropped, or
// one smaller unit below a second.
std::string FormatDuration(Duration d);

// ---- RFC 3339 times ----

// "2006-01-02T15:04:05.999999999Z07:00": the fraction to nanoseconds with its
// trailing zeros (and the dot) dropped, "Z" for offset 0, else "+hh:mm" or
// "-hh:mm". offsetSeconds is the zone's offset east of UTC; seconds below a
// minute are not shown. ZeroTime is written "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(TimePoint tp, int offsetSeconds = 0);
// The same in the local time zone, with its offset at tp.
std::string FormatRFC3339NanoLocal(TimePoint tp);
// The zone offset (seconds east of UTC) of the local time zone at tp.
int LocalOffset(TimePoint tp);

inline const Error ErrBadTime = New("time: invalid RFC 3339 time");
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Fraction digits
// past nanoseconds are dropped. offsetSeconds, when given, receives the zone
// offset written in the text. Fails with ErrBadTime (text names the fault).
// The instant 0001-01-01T00:00:00Z reads as ZeroTime; other times outside
// the years 1678 to 2261 are refused.
Result<TimePoint> ParseRFC3339(std::string_view s, int* offsetSeconds = nullptr);

}  // namespace base
