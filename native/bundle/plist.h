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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace bundle {

inline const base::Error ErrPlistMalformed = base::New("bundle: malformed property list");
// The failures of PlistStrings: broken XML, and a root that holds no dictionary.
inline const base::Error ErrXMLSyntax = base::New("XML syntax error");
inline const base::Error ErrPlistNotDict = base::New("bundle: property list holds no dictionary");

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
// The top-level string members of an XML property list, read leniently as
// an app's Info.plist is: members of other kinds, nested ones included, are
// passed over; a string after a non-string member loses its key; an empty
// key is dropped and a repeated key keeps its last value. The root element
// may have any name; what it holds first must be a dictionary
// (ErrPlistNotDict). XML that does not nest or decode wraps ErrXMLSyntax.
base::Result<std::map<std::string, std::string>> PlistStrings(std::string_view xml);
// The top-level string members of a parsed dictionary, empty keys dropped.
std::map<std::string, std::string> TopLevelStrings(const PlistValue& dict);
// Reads the file (links followed, at most MaxPlistSize bytes) and parses it.
base::Result<PlistValue> ReadPlistFile(const std::string& path);

}  // namespace bundle
