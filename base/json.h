// JSON values, the wire encoding, bounded decoding, typed member access and
// raw sub-values kept byte for byte.
//
// Value type. `Value` is nlohmann::ordered_json: objects keep insertion order,
// so a record written field by field (in to_json or by hand) encodes its keys
// in declared order, and a decoded object re-encodes in the order received.
// Maps are encoded sorted: build them from a std::map (already in key order)
// or set EncodeOptions::SortKeys, which sorts every object by key bytes.
//
// Encoding. Encode() writes the wire form: no spaces; "<", ">", "&" as
// \u003c \u003e \u0026 (unless EscapeHTML is off), U+2028/U+2029 as \u2028
// \u2029, control characters as \b \f \n \r \t or \u00XX, other UTF-8 as is,
// each invalid UTF-8 byte as \ufffd; integers as integers; floats as the
// shortest digits that read back to the same value, without a trailing ".0",
// padded with zeros up to the decimal point (2^63 as 9223372036854776000),
// in exponent form only below 1e-6 or from 1e21 on ("1e+21", "1e-7"); NaN
// and infinities are an error.
//
// Decoding. Parse() never throws: oversized input, syntax errors (with the
// offset in SyntaxErrorInfo), nesting deeper than MaxDepth and out-of-range
// numbers are errors. Validate, ScanValue and the raw-value functions refuse
// exactly what Parse refuses. Invalid UTF-8 inside strings and lone UTF-16 surrogate
// escapes decode as U+FFFD.
//
// Records. Decode a record with Fields (members matched ignoring ASCII
// letter case; when several match, the last one wins, as a decoder that
// reads the members in order and overwrites would) and call Strict() to
// refuse unknown keys:
//
//   base::Error DecodeJSON(const base::json::Value& v, Brand& b) {
//     base::json::Fields f(v);
//     f.Get("id", b.Id).Get("productName", b.ProductName).Get("trustedDesktops", b.TrustedDesktops);
//     return f.Strict();
//   }
//   Brand b;
//   TRY(base::json::Decode(TRY(base::json::Parse(text, 1 << 20)), b));
//
// A type is decodable when it is a JSON scalar, std::string, Value, RawValue,
// std::optional / std::vector / std::map<std::string, ...> of decodable
// types, has a `base::Error DecodeJSON(const Value&, T&)` found by ADL, or
// has a nlohmann from_json (its exceptions are caught and reported).
//
// Raw values. RawValue holds the exact bytes of one JSON value as received
// (an id, params, arguments). SplitObject/SplitArray cut a text into raw
// members without decoding them; Raw() puts one into a Value so that Encode
// writes its bytes compacted (after checking them; whitespace between tokens
// is dropped so that the output stays one line) and with its strings escaped
// as every other string is ("<" as \u003c, U+2028 as \u2028).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

using Value = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that decoding accepts.
inline constexpr int MaxDepth = 10000;

// Fixed errors, tested with base::Is.
inline const Error ErrSyntax = New("json: syntax error");
inline const Error ErrTooLarge = New("json: input too large");
inline const Error ErrTooDeep = New("json: exceeded max depth");
inline const Error ErrNumberRange = New("json: number out of range");
inline const Error ErrUnsupportedValue = New("json: unsupported value");
inline const Error ErrWrongType = New("json: wrong type");
inline const Error ErrUnknownField = New("json: unknown field");
inline const Error ErrMissingField = New("json: missing field");

// Where a syntax error was found (a byte offset into the text).
struct SyntaxErrorInfo : ErrorDetail {
  size_t Offset = 0;
};

// The member concerned by a wrong-type, unknown-field or missing-field error.
// Field is a path for nested records ("outer.inner", "items[2].name").
struct FieldErrorInfo : ErrorDetail {
  std::string Field;
  std::string Want;  // expected JSON type (wrong type only)
  std::string Got;   // JSON type found (wrong type only)
};

// ---- Encoding ----

struct EncodeOptions {
  // "<", ">" and "&" as \u003c \u003e \u0026.
  bool EscapeHTML = true;
  // Every object's members in byte order of their keys.
  bool SortKeys = false;
  // Text for one nesting level ("  " for two spaces); empty writes compact.
  std::string Indent;
};

Result<std::string> Encode(const Value& v, const EncodeOptions& opts = {});
// Appends the encoding of v to out. On error out keeps what it had.
Error AppendEncoded(std::string& out, const Value& v, const EncodeOptions& opts = {});
// Appends s as a JSON string literal (quotes included).
void AppendString(std::string& out, std::string_view s, bool escapeHTML = true);
// Appends a float in the wire's number form; NaN and infinities fail with
// ErrUnsupportedValue and append nothing.
Error AppendFloat(std::string& out, double f);

// ---- Decoding ----

// Decodes exactly one JSON value (surrounding whitespace allowed) from text
// of at most limit bytes.
Result<Value> Parse(std::string_view text, size_t limit);
// Success when text is exactly one well-formed JSON value.
Error Validate(std::string_view text);
// The end offset of the JSON value that starts at pos (after any whitespace).
Result<size_t> ScanValue(std::string_view text, size_t pos = 0);

// JSON type name as errors write it: "object", "array", "string", "number",
// "bool", "null".
std::string_view TypeName(const Value& v);

// ---- Raw values ----

class RawValue {
 public:
  // No value (absent); encodes as null.
  RawValue() = default;
  // Takes one JSON value; whitespace around it is dropped, the rest is kept
  // byte for byte.
  static Result<RawValue> From(std::string_view bytes);
  // The encoding of v.
  static Result<RawValue> Of(const Value& v, const EncodeOptions& opts = {});

  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  bool IsNull() const { return bytes_ == "null"; }
  // Decodes the bytes (an absent value decodes as null).
  Result<Value> Parse(size_t limit = std::numeric_limits<size_t>::max()) const;

  friend bool operator==(const RawValue&, const RawValue&) = default;

 private:
  explicit RawValue(std::string b) : bytes_(std::move(b)) {}
  std::string bytes_;
};

// A node that Encode writes as r's bytes. An absent RawValue gives null.
Value Raw(const RawValue& r);

struct RawMember {
  std::string Key;
  RawValue Value;
};
inline const Error ErrTooManyMembers = New("json: too many members");
// The top-level members of a JSON object, in order, keys decoded, values raw;
// more than maxMembers is ErrTooManyMembers (each member costs far more than
// its text).
Result<std::vector<RawMember>> SplitObject(std::string_view text,
                                           size_t maxMembers = std::numeric_limits<size_t>::max());
// The elements of a JSON array, raw.
Result<std::vector<RawValue>> SplitArray(std::string_view text);
// The last member whose key equals key ignoring ASCII letter case.
const RawValue* FindMember(const std::vector<RawMember>& members, std::string_view key);

// ---- Members and typed decoding ----

// The last member of an object whose key equals key ignoring ASCII letter
// case. nullptr when absent or when obj is not an object.
const Value* Member(const Value& obj, std::string_view key);

namespace detail {
Error wrongType(std::string_view want, const Value& got);
// Puts a member name (or "[i]") in front of the field path of a wrong-type
// error; other errors pass through.
Error prefixField(Error err, std::string_view name);
Error prefixIndex(Error err, size_t index);
Error fromJsonFailed(std::string_view what);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept HasDecodeJSON = requires(const Value& v, T& out) {
  { DecodeJSON(v, out) } -> std::same_as<Error>;
};
}  // namespace detail

// Decodes v into out. null leaves out unchanged (an optional becomes empty,
// a Value or RawValue holds null).
// A mismatch fails with ErrWrongType and a FieldErrorInfo naming the path.
template <class T>
Error Decode(const Value& v, T& out);

namespace detail {

// null empties the optional; a value decodes over a copy of what it held.
template <class T>
Error decodeOptional(const Value& v, T& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  typename T::value_type inner{};
  if (out) inner = *out;
  if (Error err = Decode(v, inner)) return err;
  out = std::move(inner);
  return {};
}

// Whole numbers only, and only those the type can hold.
template <class T>
Error decodeInteger(const Value& v, T& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return wrongType("integer in range", v);
    out = static_cast<T>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (!std::in_range<T>(n)) return wrongType("integer in range", v);
    out = static_cast<T>(n);
  } else {
    return wrongType("integer", v);
  }
  return {};
}

template <class T>
Error decodeVector(const Value& v, T& out) {
  if (!v.is_array()) return wrongType("array", v);
  T items;
  items.reserve(v.size());
  size_t i = 0;
  for (const auto& e : v) {
    typename T::value_type item{};
    if (Error err = Decode(e, item)) return prefixIndex(std::move(err), i);
    items.push_back(std::move(item));
    ++i;
  }
  out = std::move(items);
  return {};
}

template <class T>
Error decodeStringMap(const Value& v, T& out) {
  if (!v.is_object()) return wrongType("object", v);
  T m;
  for (const auto& [k, e] : v.items()) {
    typename T::mapped_type item{};
    if (Error err = Decode(e, item)) return prefixField(std::move(err), k);
    m.insert_or_assign(k, std::move(item));
  }
  out = std::move(m);
  return {};
}

}  // namespace detail

template <class T>
Error Decode(const Value& v, T& out) {
  if constexpr (detail::IsOptional<T>::value) {
    return detail::decodeOptional(v, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, RawValue>) {
    // Re-encoded: the bytes as received are only kept by SplitObject.
    auto r = RawValue::Of(v);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  } else {
    if (v.is_null()) return {};
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return detail::wrongType("bool", v);
      out = v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return detail::wrongType("string", v);
      out = v.get_ref<const std::string&>();
    } else if constexpr (std::is_integral_v<T>) {
      return detail::decodeInteger(v, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return detail::wrongType("number", v);
      out = v.get<T>();
    } else if constexpr (detail::IsVector<T>::value) {
      return detail::decodeVector(v, out);
    } else if constexpr (detail::IsStringMap<T>::value) {
      return detail::decodeStringMap(v, out);
    } else if constexpr (detail::HasDecodeJSON<T>) {
      return DecodeJSON(v, out);
    } else {
      try {
        v.get_to(out);
      } catch (const std::exception& e) {
        return detail::fromJsonFailed(e.what());
      }
    }
    return {};
  }
}

// Typed reading of a record's members, collecting the first error:
//   Fields f(v); f.Get("a", rec.A).Require("b", rec.B); TRY(f.Strict());
class Fields {
 public:
  // A value that is not an object is reported by Err() (null counts as an
  // empty record). obj must outlive the Fields.
  explicit Fields(const Value& obj);
  explicit Fields(const Value&& obj) = delete;

  // Decodes the member into out when present; absent or null leaves out
  // unchanged (an optional becomes empty on null).
  template <class T>
  Fields& Get(std::string_view key, T& out) {
    names_.emplace_back(key);
    if (err_) return *this;
    if (const Value* m = Member(*obj_, key)) {
      if (Error err = Decode(*m, out)) err_ = detail::prefixField(std::move(err), key);
    }
    return *this;
  }
  // As Get, but an absent member fails with ErrMissingField.
  template <class T>
  Fields& Require(std::string_view key, T& out) {
    if (!err_ && !Member(*obj_, key)) err_ = missing(key);
    return Get(key, out);
  }
  // Marks a key as known without reading it.
  Fields& Allow(std::string_view key) {
    names_.emplace_back(key);
    return *this;
  }
  bool Has(std::string_view key) const { return Member(*obj_, key) != nullptr; }

  // The first error so far.
  Error Err() const { return err_; }
  // The first error so far, else `json: unknown field "x"` for the first
  // member (in input order) that no Get, Require or Allow named.
  Error Strict() const;

 private:
  static Error missing(std::string_view key);
  const Value* obj_;
  std::vector<std::string> names_;
  Error err_;
};

}  // namespace base::json
