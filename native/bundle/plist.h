// Property lists as app bundles carry them (Contents/Info.plist), read from
// their XML form or their binary form ("bplist00"), into one value tree.
//
//   auto info = TRY(bundle::ParsePlist(bytes));
//   std::string id = info.StringAt("CFBundleIdentifier").value_or("");
//
// The reader is our own and small: it reads what a property list may hold
// (dictionaries, arrays, strings, integers, reals, booleans, dates, data)
// and refuses anything else, deeper than MaxDepth or larger than MaxNodes,
// so a hostile file costs bounded time and memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace bundle {

inline const base::Error ErrPlistMalformed = base::New("bundle: malformed property list");

inline constexpr int MaxDepth = 64;
inline constexpr size_t MaxNodes = 100000;
inline constexpr size_t MaxPlistSize = 1 << 20;  // what ReadPlistFile reads at most

struct PlistMember;

struct PlistValue {
  enum class Kind { String, Integer, Real, Bool, Date, Data, Array, Dict };
  Kind Type = Kind::String;
  std::string Text;     // String (UTF-8) and Data (raw bytes)
  int64_t Int = 0;      // Integer
  double Real = 0;      // Real; Date as seconds since 2001-01-01 00:00:00 UTC
  bool Bool = false;    // Bool
  std::vector<PlistValue> Items;                          // Array
  std::vector<PlistMember> Members;  // Dict, in file order

  // The member named key of a dictionary (the last one when a file repeats
  // it); null for other kinds or no such member.
  const PlistValue* Find(std::string_view key) const;
  // The string member named key; nullopt when absent or not a string.
  std::optional<std::string> StringAt(std::string_view key) const;
};

// A named member, not a std::pair: a pair of an incomplete type inside its
// own vector does not compile with every standard library.
struct PlistMember {
  std::string Key;
  PlistValue Value;
};

// Reads a property list in XML or binary form. Failures wrap ErrPlistMalformed.
base::Result<PlistValue> ParsePlist(std::string_view bytes);
// Reads the file (links followed, at most MaxPlistSize bytes) and parses it.
base::Result<PlistValue> ReadPlistFile(const std::string& path);

}  // namespace bundle
