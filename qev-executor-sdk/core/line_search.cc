#include "qev-executor-sdk/core/line_search.h"

#include <string.h>

#include <algorithm>

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qev-executor-sdk/core/file_pattern.h"

namespace qevexecutor {

namespace {

// Whether the expression may hold a zero-width assertion ("^", "$", "\b",
// "\B", "\A", "\z") or quoted text that hides what it holds. The range of
// matching strings is computed as at the start of a text, which an assertion
// can make narrower than a match in the middle of a line.
bool mayAssert(std::string_view p) {
  bool inClass = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && std::string_view("bBAzQ").find(p[i + 1]) != std::string_view::npos) return true;
      ++i;
    } else if (inClass) {
      if (c == ']') inClass = false;
    } else if (c == '[') {
      inClass = true;
      // A "]" first in the class (after a "^") is a member, not its end.
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
    } else if (c == '^' || c == '$') {
      return true;
    }
  }
  return false;
}

// How often a byte is seen in source and prose, most common first; a byte
// not listed counts as rarest.
int commonness(unsigned char b) {
  static constexpr std::string_view order =
      " etaoinsrhldcumfpgwybvkxjqz_.,;:()=/\"'-{}ETAOINSRHLDCUMFPGWYBVKXJQZ0123456789";
  size_t at = order.find(static_cast<char>(b));
  return at == std::string_view::npos ? 0 : static_cast<int>(order.size() - at);
}

// The first byte of [p, e) within [lo, lo + width], or e.
const char* findInRange(const char* p, const char* e, unsigned char lo, unsigned char width) {
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(static_cast<char>(lo));
  const __m128i span = _mm_set1_epi8(static_cast<char>(width));
  for (; e - p >= 16; p += 16) {
    __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), low);
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, span), v));
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p < e; ++p)
    if (static_cast<unsigned char>(static_cast<unsigned char>(*p) - lo) <= width) return p;
  return e;
}

// After this many candidate lines that the expression refuses, a prefilter
// that keeps finding fewer than one real line in this many bytes gives way
// to the many-line pass for the rest of the buffer.
constexpr int64_t missesBeforeCheck = 32;
constexpr int64_t bytesPerMiss = 2048;

}  // namespace

LineSearch::LineSearch(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  line_ = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!line_->ok()) return;
  if (bufferSearchSafe(pattern)) {
    many_ = std::make_unique<RE2>("(?m)(?:" + std::string(pattern) + ")", opts);
    if (!many_->ok()) many_.reset();
  }
  if (mayAssert(pattern)) return;
  // Every string s the expression matches has min <= s <= max (an empty max
  // has no upper bound), so all of them start with the common prefix of the
  // two, and their first byte lies between the first bytes of the two.
  std::string min, max;
  if (!line_->PossibleMatchRange(&min, &max, 16) || min.empty()) return;
  size_t n = 0;
  while (n < min.size() && n < max.size() && min[n] == max[n]) ++n;
  if (n > 0) {
    prefix_ = min.substr(0, n);
    for (size_t i = 1; i < n; ++i)
      if (commonness(static_cast<unsigned char>(prefix_[i])) < commonness(static_cast<unsigned char>(prefix_[rare_])))
        rare_ = i;
    return;
  }
  range_ = true;
  lo_ = static_cast<unsigned char>(min[0]);
  hi_ = max.empty() ? 0xff : static_cast<unsigned char>(max[0]);
  // A range that takes in most text would only slow the search down.
  if (lo_ <= ' ' && hi_ >= 'z') range_ = false;
}

LineSearch::~LineSearch() = default;

bool LineSearch::Ok() const { return line_->ok(); }

const std::string& LineSearch::Error() const { return line_->error(); }

int64_t LineSearch::CountLines(const char* p, const char* e) {
  int64_t n = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  for (; e - p >= 64; p += 64) {
    __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), nl);
    __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), nl);
    __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), nl);
    __m128i d = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), nl);
    uint64_t m = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                 static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                 static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                 static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
    n += __builtin_popcountll(m);
  }
#endif
  for (; p < e; ++p) n += *p == '\n';
  return n;
}

const char* LineSearch::candidate(const char* p, const char* e) const {
  const char* at = e;
  if (!prefix_.empty()) {
    const char want = prefix_[rare_];
    const size_t n = prefix_.size();
    for (const char* q = p + rare_; q < e;) {
      q = static_cast<const char*>(memchr(q, want, e - q));
      if (!q) break;
      const char* s = q - rare_;
      if (static_cast<size_t>(e - s) >= n && memcmp(s, prefix_.data(), n) == 0) {
        at = s;
        break;
      }
      ++q;
    }
  } else {
    at = findInRange(p, e, lo_, static_cast<unsigned char>(hi_ - lo_));
  }
  if (at == e) return e;
  const void* nl = memrchr(p, '\n', at - p);
  return nl ? static_cast<const char*>(nl) + 1 : p;
}

bool LineSearch::matchesLine(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *line_);
}

int64_t LineSearch::Search(const char* p, const char* e, int64_t lineNo, const OnLine& onLine) const {
  const char* const start = p;
  // The rest of [p, e) holds no line that matches.
  auto rest = [&](const char* from) { return lineNo + CountLines(from, e) + (from < e && e[-1] != '\n' ? 1 : 0); };
  bool filter = !prefix_.empty() || range_;
  // A carriage return ending a line is not seen by the expression, but the
  // many-line pass would see it.
  const bool manyOK = many_ && memchr(p, '\r', e - p) == nullptr;
  int64_t misses = 0;
  while (p < e) {
    const char* ls = p;
    if (filter) {
      ls = candidate(p, e);
      if (ls == e) return rest(p);
    } else if (manyOK) {
      re2::StringPiece all(p, e - p);
      re2::StringPiece m;
      if (!many_->Match(all, 0, all.size(), RE2::UNANCHORED, &m, 1)) return rest(p);
      // The line where the match starts decides alone.
      ls = m.data();
      while (ls > p && ls[-1] != '\n') --ls;
      if (ls >= e) return rest(p);  // an empty match after the last line feed
    }
    lineNo += CountLines(p, ls);
    p = ls;
    const char* nl = static_cast<const char*>(memchr(p, '\n', e - p));
    std::string_view text(p, (nl ? nl : e) - p);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (matchesLine(text)) {
      if (!onLine(lineNo, text)) return lineNo + 1;
    } else if (filter && ++misses >= missesBeforeCheck && p - start < misses * bytesPerMiss) {
      filter = false;
    }
    ++lineNo;
    p = nl ? nl + 1 : e;
  }
  return lineNo;
}

}  // namespace qevexecutor
