#include "base/encoding.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/text.h"

namespace base {

namespace {

std::string_view asText(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Error corrupt(std::string_view what, size_t at) {
  return Mask(ErrCorruptInput, fmt::format("illegal {} data at input byte {}", what, at));
}

// Maps a character to its value in an alphabet, -1 outside it.
struct Reverse {
  int8_t v[256];
  constexpr explicit Reverse(std::string_view alphabet) : v{} {
    for (auto& x : v) x = -1;
    for (size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  int operator()(char c) const { return v[static_cast<unsigned char>(c)]; }
};

constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr Reverse kBase32Rev(kBase32);
constexpr std::string_view kBase64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr Reverse kBase64StdRev(kBase64Std);
constexpr Reverse kBase64URLRev(kBase64URL);
constexpr std::string_view kHexDigits = "0123456789abcdef";

}  // namespace

// ---- base32 ----

std::string Base32Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(buf >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32[(buf << (5 - bits)) & 31]);
  return out;
}

std::string Base32Encode(ByteSpan data) { return Base32Encode(asText(data)); }

Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = kBase32Rev(text[i]);
    if (v < 0) return corrupt("base32", i);
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  // A last group of 1, 3 or 6 characters cannot come from whole bytes.
  size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return corrupt("base32", text.size() - rem);
  if (bits > 0 && (buf & ((1u << bits) - 1)) != 0) return corrupt("base32", text.size() - 1);
  return out;
}

// ---- base64 ----

std::string Base64Encode(std::string_view data, Base64Encoding enc) {
  std::string_view alphabet = (enc == Base64Encoding::URL || enc == Base64Encoding::RawURL) ? kBase64URL : kBase64Std;
  bool pad = enc == Base64Encoding::Std || enc == Base64Encoding::URL;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out.append({alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]});
  }
  size_t left = data.size() - i;
  if (left == 1) {
    uint32_t v = p[i] << 16;
    out.append({alphabet[v >> 18], alphabet[(v >> 12) & 63]});
    if (pad) out.append("==");
  } else if (left == 2) {
    uint32_t v = p[i] << 16 | p[i + 1] << 8;
    out.append({alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63]});
    if (pad) out.push_back('=');
  }
  return out;
}

std::string Base64Encode(ByteSpan data, Base64Encoding enc) { return Base64Encode(asText(data), enc); }

Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc) {
  const Reverse& rev = (enc == Base64Encoding::URL || enc == Base64Encoding::RawURL) ? kBase64URLRev : kBase64StdRev;
  bool pad = enc == Base64Encoding::Std || enc == Base64Encoding::URL;
  std::string_view body = text;
  if (pad) {
    if (text.size() % 4 != 0) return corrupt("base64", text.size() / 4 * 4);
    size_t n = 0;
    while (n < 2 && n < body.size() && body[body.size() - 1 - n] == '=') ++n;
    body.remove_suffix(n);
    // Padding only completes a group: 2 characters take "==", 3 take "=".
    if (n > 0 && body.size() % 4 != 4 - n) return corrupt("base64", body.size());
  }
  if (body.size() % 4 == 1) return corrupt("base64", body.size() - 1);
  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    int v = rev(body[i]);
    if (v < 0) return corrupt("base64", i);
    buf = (buf << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (buf & ((1u << bits) - 1)) != 0) return corrupt("base64", body.size() - 1);
  return out;
}

// ---- hex ----

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) out.append({kHexDigits[c >> 4], kHexDigits[c & 15]});
  return out;
}

std::string HexEncode(ByteSpan data) { return HexEncode(asText(data)); }

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0) return Mask(ErrCorruptInput, fmt::format("invalid hex byte at input byte {}", i));
    if (lo < 0) return Mask(ErrCorruptInput, fmt::format("invalid hex byte at input byte {}", i + 1));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) return Mask(ErrCorruptInput, "hex data of odd length");
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plusIsSpace && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- UUIDs ----

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.append({kHexDigits[Bytes[i] >> 4], kHexDigits[Bytes[i] & 15]});
  }
  return out;
}

Result<UUID> UUID::Parse(std::string_view text) {
  auto bad = [&] { return Mask(ErrCorruptInput, fmt::format("invalid UUID {}", Quote(text))); };
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return bad();
  std::string digits;
  digits.reserve(32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    digits.push_back(text[i]);
  }
  auto raw = HexDecode(digits);
  if (!raw) return bad();
  UUID u;
  std::copy(raw->begin(), raw->end(), u.Bytes.begin());
  return u;
}

namespace {
constexpr UUID namespaceOf(uint8_t first) {
  // 6ba7b81X-9dad-11d1-80b4-00c04fd430c8
  return UUID{{0x6b, 0xa7, 0xb8, first, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
}
}  // namespace

const UUID NamespaceDNS = namespaceOf(0x10);
const UUID NamespaceURL = namespaceOf(0x11);
const UUID NamespaceOID = namespaceOf(0x12);
const UUID NamespaceX500 = namespaceOf(0x14);

Result<UUID> NewUUIDv5(const UUID& ns, std::string_view name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ns.Bytes.data(), ns.Bytes.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 ||
      len < 16) {
    return New("uuid: SHA-1 unavailable");
  }
  UUID u;
  std::copy(md, md + 16, u.Bytes.begin());
  u.Bytes[6] = (u.Bytes[6] & 0x0F) | 0x50;
  u.Bytes[8] = (u.Bytes[8] & 0x3F) | 0x80;
  return u;
}

Result<UUID> NewUUIDv7(TimePoint now) {
  UUID u;
  if (RAND_bytes(u.Bytes.data() + 6, 10) != 1) return New("uuid: random source failed");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  auto t = static_cast<uint64_t>(ms < 0 ? 0 : ms);
  for (int i = 5; i >= 0; --i) {
    u.Bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(t & 0xFF);
    t >>= 8;
  }
  u.Bytes[6] = (u.Bytes[6] & 0x0F) | 0x70;
  u.Bytes[8] = (u.Bytes[8] & 0x3F) | 0x80;
  return u;
}

Result<UUID> NewUUIDv7() { return NewUUIDv7(std::chrono::system_clock::now()); }

}  // namespace base
