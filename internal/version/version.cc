#include "internal/version/version.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "version_stamp.h"

namespace ostrel::version {

const std::string_view Version = OSTREL_STAMP_VERSION;
const std::string_view Commit = OSTREL_STAMP_COMMIT;
const std::string_view Date = OSTREL_STAMP_DATE;

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal digits only, value at most max.
std::optional<uint64_t> parseDecimal(std::string_view s, uint64_t max) {
  if (!allDigits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

struct Parsed {
  int64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre;
};

std::optional<Parsed> parse(std::string_view s) {
  s = base::TrimSpaceASCII(s);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Parsed p;
  std::string_view core = s;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    p.pre = split(pre, '.');
  }
  auto parts = split(core, '.');
  if (parts.size() > 3) return std::nullopt;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto v = parseDecimal(parts[i], static_cast<uint64_t>(INT64_MAX));
    if (!v) return std::nullopt;
    p.core[i] = static_cast<int64_t>(*v);
  }
  return p;
}

// A pre-release field read as a decimal integer with an optional sign.
std::optional<int64_t> fieldNumber(std::string_view f) {
  if (f.empty()) return std::nullopt;
  std::string s(f);
  if (s[0] == '+' || s[0] == '-') {
    if (s.size() == 1) return std::nullopt;
    if (!allDigits(std::string_view(s).substr(1))) return std::nullopt;
  } else if (!allDigits(s)) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

int sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

bool Valid(std::string_view text) {
  if (text == DevVersion) return true;
  auto parts = split(text, '.');
  if (parts.size() != 3) return false;
  for (auto p : parts) {
    if (p.size() > 1 && p[0] == '0') return false;
    if (!parseDecimal(p, UINT64_MAX)) return false;
  }
  return true;
}

Order Compare(std::string_view a, std::string_view b) {
  auto pa = parse(a);
  auto pb = parse(b);
  if (!pa || !pb) return {0, false};
  for (int i = 0; i < 3; ++i) {
    if (int c = sign(pa->core[i], pb->core[i])) return {c, true};
  }
  if (pa->pre.empty() && pb->pre.empty()) return {0, true};
  if (pa->pre.empty()) return {1, true};
  if (pb->pre.empty()) return {-1, true};
  const size_t n = std::min(pa->pre.size(), pb->pre.size());
  for (size_t i = 0; i < n; ++i) {
    auto fa = pa->pre[i];
    auto fb = pb->pre[i];
    auto na = fieldNumber(fa);
    auto nb = fieldNumber(fb);
    if (na && nb) {
      if (int c = sign(*na, *nb)) return {c, true};
      continue;
    }
    if (na) return {-1, true};
    if (nb) return {1, true};
    if (int c = fa.compare(fb)) return {c < 0 ? -1 : 1, true};
  }
  return {sign(pa->pre.size(), pb->pre.size()), true};
}

}  // namespace ostrel::version
