#include "qev-executor-sdk/core/file_pattern.h"

namespace qevexecutor {

namespace {

// Matches one class body starting after "[" at p[i]; sets i past "]".
// Returns whether c is in the class, or ErrBadPattern.
base::Result<bool> matchClass(std::string_view p, size_t& i, char c) {
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  for (;;) {
    if (i >= p.size()) return std::unexpected(ErrBadPattern);
    if (p[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    auto single = [&](char& out) -> base::Error {
      if (i >= p.size() || p[i] == '-' || p[i] == ']') return ErrBadPattern;
      if (p[i] == '\\') {
        ++i;
        if (i >= p.size()) return ErrBadPattern;
      }
      out = p[i++];
      return {};
    };
    char lo = 0, hi = 0;
    TRY(single(lo));
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      TRY(single(hi));
      if (hi < lo) return std::unexpected(ErrBadPattern);
    }
    if (static_cast<unsigned char>(lo) <= static_cast<unsigned char>(c) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
      matched = true;
  }
  return matched != negate;
}

// Matches name against p from the given positions, backtracking over "*".
base::Result<bool> matchAt(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (ni < n.size() || pi < p.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        starP = pi;
        starN = ni;
        continue;
      }
      if (ni < n.size()) {
        bool ok = false;
        size_t next = pi;
        if (pc == '?') {
          ok = n[ni] != '/';
          next = pi + 1;
        } else if (pc == '[') {
          next = pi + 1;
          ok = TRY(matchClass(p, next, n[ni])) && n[ni] != '/';
        } else if (pc == '\\') {
          if (pi + 1 >= p.size()) return std::unexpected(ErrBadPattern);
          ok = p[pi + 1] == n[ni];
          next = pi + 2;
        } else {
          ok = pc == n[ni];
          next = pi + 1;
        }
        if (ok) {
          pi = next;
          ++ni;
          continue;
        }
      }
    }
    // Mismatch: let the last "*" take one more character, never a "/".
    if (starP != std::string_view::npos && starN < n.size() && n[starN] != '/') {
      ++starN;
      pi = starP;
      ni = starN;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

base::Error checkFilePattern(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return ErrBadPattern;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      auto r = matchClass(p, i, '\0');
      if (!r) return r.error();
    } else {
      ++i;
    }
  }
  return {};
}

base::Result<bool> matchFilePattern(std::string_view pattern, std::string_view name) {
  TRY(checkFilePattern(pattern));
  return matchAt(pattern, name);
}

bool bufferSearchSafe(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
  for (size_t i = pattern.find("(?"); i != std::string_view::npos; i = pattern.find("(?", i + 2)) {
    for (size_t j = i + 2; j < pattern.size() && pattern[j] != ')' && pattern[j] != ':'; ++j)
      if (pattern[j] == 'm') return false;
  }
  return true;
}

bool hasPatternMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace qevexecutor
