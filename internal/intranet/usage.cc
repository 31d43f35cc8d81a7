#include "internal/intranet/usage.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace ostrel::intranet {

namespace {

constexpr std::string_view UsageKey = "\"usage\"";

#if defined(__SSE2__)
// Bytes 0..15 of the mask: whether 'u' and 'g' stand where UsageKey has
// them for a key starting at p + i.
inline __m128i keyPairs(const char* p, __m128i u, __m128i g) {
  return _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), u),
                       _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)), g));
}

const char* firstKeyOf(const char* p, uint64_t mask) {
  for (; mask != 0; mask &= mask - 1) {
    const char* at = p + __builtin_ctzll(mask);
    if (std::memcmp(at, UsageKey.data(), UsageKey.size()) == 0) return at;
  }
  return nullptr;
}
#endif

// The first UsageKey in [p, e), or nullptr. Every relayed byte passes
// through here, so many places are tried at once by their 'u' and 'g', a
// pair that ordinary text and JSON seldom hold at that distance.
const char* findUsageKey(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i u = _mm_set1_epi8('u'), g = _mm_set1_epi8('g');
  // A step tries 64 (then 16) places and may compare the key at the last,
  // 6 bytes further on.
  for (; e - p >= 64 + 6; p += 64) {
    __m128i a = keyPairs(p, u, g), b = keyPairs(p + 16, u, g), c = keyPairs(p + 32, u, g),
            d = keyPairs(p + 48, u, g);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    uint64_t mask = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                    static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                    static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                    static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
    if (const char* at = firstKeyOf(p, mask)) return at;
  }
  for (; e - p >= 16 + 6; p += 16) {
    if (const char* at = firstKeyOf(p, static_cast<unsigned>(_mm_movemask_epi8(keyPairs(p, u, g))))) return at;
  }
#endif
  return static_cast<const char*>(::memmem(p, static_cast<size_t>(e - p), UsageKey.data(), UsageKey.size()));
}

// An optional integer member: absent or null is 0; anything that is not a
// whole number a signed 64-bit integer can hold fails.
bool count(const base::json::Value& obj, std::string_view key, int64_t& out) {
  out = 0;
  const base::json::Value* v = base::json::Member(obj, key);
  if (!v || v->is_null()) return true;
  return !base::json::Decode(*v, out);
}

}  // namespace

UsageTap::UsageTap(std::string_view contentType)
    : sse_(base::ToLowerASCII(contentType).find("text/event-stream") != std::string::npos) {}

void UsageTap::Write(std::string_view p) {
  if (!sse_) {
    if (big_) return;
    if (body_.size() + p.size() > MaxJSONBody) {
      big_ = true;
      std::string().swap(body_);
      return;
    }
    body_.append(p);
    return;
  }
  // The line a previous chunk left unfinished ends at the first newline.
  if (!carry_.empty() || carryDropped_) {
    const void* nl = std::memchr(p.data(), '\n', p.size());
    if (!nl) return keep(p);
    size_t n = static_cast<const char*>(nl) - p.data();
    if (carryDropped_) {
      // The rest of a line that outgrew the limit: dropped with it.
      carryDropped_ = false;
    } else {
      carry_.append(p.substr(0, n));
      line(carry_);
      carry_.clear();
    }
    p.remove_prefix(n + 1);
  }
  // Only a line holding the key can carry usage, and almost none does: one
  // search for the key over the chunk skips every other whole line.
  for (;;) {
    const char* hit = findUsageKey(p.data(), p.data() + p.size());
    if (!hit) break;
    size_t at = hit - p.data();
    const void* before = ::memrchr(p.data(), '\n', at);
    size_t start = before ? static_cast<const char*>(before) - p.data() + 1 : 0;
    const void* after = std::memchr(p.data() + at, '\n', p.size() - at);
    if (!after) {
      p.remove_prefix(start);  // unfinished: kept below
      break;
    }
    size_t end = static_cast<const char*>(after) - p.data();
    line(p.substr(start, end - start));
    p.remove_prefix(end + 1);
  }
  // The unfinished last line, which may yet hold the key.
  if (const void* last = ::memrchr(p.data(), '\n', p.size()))
    p.remove_prefix(static_cast<const char*>(last) - p.data() + 1);
  keep(p);
}

void UsageTap::keep(std::string_view p) {
  if (p.empty() || carryDropped_) return;
  if (carry_.size() + p.size() > MaxSSELine) {
    std::string().swap(carry_);
    carryDropped_ = true;
    return;
  }
  carry_.append(p);
}

std::optional<Usage> UsageTap::Finish() {
  if (sse_) {
    if (!carry_.empty() && !carryDropped_) line(carry_);
    carry_.clear();
  } else if (!big_ && !body_.empty()) {
    read(body_);
  }
  if (!found_ || usage_.zero()) return std::nullopt;
  return usage_;
}

void UsageTap::line(std::string_view l) {
  l = base::TrimSpaceASCII(l);
  if (!l.starts_with("data:")) return;
  read(base::TrimSpaceASCII(l.substr(5)));
}

void UsageTap::read(std::string_view candidate) {
  if (!findUsageKey(candidate.data(), candidate.data() + candidate.size())) return;
  auto doc = base::json::Parse(candidate, candidate.size());
  if (!doc || !doc->is_object()) return;
  const base::json::Value* u = base::json::Member(*doc, "usage");
  if (!u || u->is_null() || !u->is_object()) return;
  int64_t prompt, completion, input, output, cached = 0;
  if (!count(*u, "prompt_tokens", prompt) || !count(*u, "completion_tokens", completion) ||
      !count(*u, "input_tokens", input) || !count(*u, "output_tokens", output))
    return;
  if (const base::json::Value* d = base::json::Member(*u, "prompt_tokens_details"); d && !d->is_null()) {
    if (!d->is_object() || !count(*d, "cached_tokens", cached)) return;
  }
  Usage got{.Input = prompt, .Output = completion, .CacheRead = cached};
  if (prompt == 0 && completion == 0) {
    got.Input = input;
    got.Output = output;
  }
  if (!got.zero() || !found_) {
    usage_ = got;
    found_ = true;
  }
}

base::Result<std::string> newReportID() {
  base::UUID id;
  TRY(base::crypto::RandomFill(id.Bytes));
  id.Bytes[6] = static_cast<uint8_t>((id.Bytes[6] & 0x0f) | 0x40);  // version 4
  id.Bytes[8] = static_cast<uint8_t>((id.Bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id.String();
}

}  // namespace ostrel::intranet
