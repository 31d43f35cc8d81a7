// The pass-through JSON value that carries a viewer's input packet from the
// media room to the host untouched in meaning, and the exact-key member
// readers every helper line record uses.
//
//   auto any = cucore::AnyJSONFrom(payload["packet"]);   // compact bytes
//   line["packet"] = *cucore::ToJSON(*any);              // written in place, not as a string
//
// JSONValue reads numbers in a fixed order (signed, then unsigned, then
// double), so 18446744073709551615 stays that integer and 5 stays 5, never
// 5.0. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace cucore {

// Deepest nesting of arrays and objects a JSONValue is read to; reading and
// writing recurse, so this bounds the stack they use.
inline constexpr int MaxJSONValueDepth = 64;

struct JSONValue;
using JSONArray = std::vector<JSONValue>;
using JSONObject = std::map<std::string, JSONValue>;

struct JSONValue {
  // The cases in the order a reading tries them; std::monostate is null.
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, JSONArray, JSONObject> V;

  bool operator==(const JSONValue&) const = default;
};

// The value as a JSONValue: null, bool, a whole number that fits int64, one
// that fits uint64, any other number, string, array, object, in that order.
// nullopt for anything else or nesting deeper than MaxJSONValueDepth.
std::optional<JSONValue> JSONValueFrom(const base::json::Value& v);
// The same JSON kinds, integers as integers.
base::json::Value ToJSON(const JSONValue& v);

// One JSON value as its compact bytes. Never a JSON string on the wire: it is
// read from, and written as, the value itself.
struct AnyJSON {
  std::string Value;

  bool operator==(const AnyJSON&) const = default;
};

// Reads a JSONValue at v and writes it compactly into Value.
std::optional<AnyJSON> AnyJSONFrom(const base::json::Value& v);
// Value read back as a JSONValue, to be placed inside an enclosing value so
// that it takes that writer's options (sorted members in pipe lines).
// nullopt when Value is not one readable JSON value.
std::optional<base::json::Value> ToJSON(const AnyJSON& a);

// Member readers: keys match exactly (base::json::Member and Fields also
// match ignoring case, which these lines do not allow), null reads as
// absent, and each returns false only when the member is present with
// another JSON type (or, for integers, a number that is fractional or out of
// range).
namespace member {
bool String(const base::json::Value& obj, std::string_view key, std::optional<std::string>& out);
bool Bool(const base::json::Value& obj, std::string_view key, std::optional<bool>& out);
bool Int64(const base::json::Value& obj, std::string_view key, std::optional<int64_t>& out);
bool UInt64(const base::json::Value& obj, std::string_view key, std::optional<uint64_t>& out);
// The member itself when present and not null.
const base::json::Value* Find(const base::json::Value& obj, std::string_view key);
}  // namespace member

}  // namespace cucore
