// Byte encodings (base32, base64, hex) and UUIDs (versions 5 and 7).
//
// Bytes travel as std::string (or, to encode, any std::span<const uint8_t>).
// Decoding is strict: anything that a canonical encoder would not have
// written (foreign characters, white space, wrong padding, non-zero trailing
// bits, impossible lengths) fails with ErrCorruptInput.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace base {

inline const Error ErrCorruptInput = New("encoding: corrupt input");

using ByteSpan = std::span<const uint8_t>;

// ---- base32: RFC 4648 alphabet in lower case, no padding ----

std::string Base32Encode(std::string_view data);
std::string Base32Encode(ByteSpan data);
Result<std::string> Base32Decode(std::string_view text);

// ---- base64 ----

enum class Base64Encoding {
  Std,     // + / with = padding
  RawStd,  // + / without padding
  URL,     // - _ with = padding
  RawURL,  // - _ without padding
};
std::string Base64Encode(std::string_view data, Base64Encoding enc = Base64Encoding::Std);
std::string Base64Encode(ByteSpan data, Base64Encoding enc = Base64Encoding::Std);
Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc = Base64Encoding::Std);

// ---- hex: lower case out, either case in ----

std::string HexEncode(std::string_view data);
std::string HexEncode(ByteSpan data);
Result<std::string> HexDecode(std::string_view text);
// The value of one hex digit (either case), -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// "%XX" escapes decoded to bytes (and "+" to a space when plusIsSpace, as in
// a query); nullopt on a broken escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

// ---- UUIDs ----

struct UUID {
  std::array<uint8_t, 16> Bytes{};

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string String() const;
  // The canonical 36-character form, either case.
  static Result<UUID> Parse(std::string_view text);
  int Version() const { return Bytes[6] >> 4; }
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// The name-space identifiers of RFC 9562.
extern const UUID NamespaceDNS;
extern const UUID NamespaceURL;
extern const UUID NamespaceOID;
extern const UUID NamespaceX500;

// Version 5: SHA-1 of name space and name.
Result<UUID> NewUUIDv5(const UUID& ns, std::string_view name);
// Version 7: Unix milliseconds of now, then random bits.
Result<UUID> NewUUIDv7(TimePoint now);
Result<UUID> NewUUIDv7();

}  // namespace base
