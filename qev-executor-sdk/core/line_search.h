// The line search the grep tools share: which lines of a buffer a regular
// expression matches, each line seen alone (no line feed, no carriage return
// at its end). Whole buffers are scanned at once: a literal every match
// starts with, or else the byte range every match starts in, finds candidate
// lines, and the expression confirms each; without either, one pass of the
// expression over many lines finds them.
//
//   qevexecutor::LineSearch s(pattern);
//   if (!s.Ok()) return base::Errorf("invalid regular expression: {}", s.Error());
//   lineNo = s.Search(p, e, lineNo, [&](int64_t n, std::string_view text) { ...; return true; });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace qevexecutor {

class LineSearch {
 public:
  // Called with each matching line's number and text; false stops the search.
  using OnLine = std::function<bool(int64_t lineNo, std::string_view text)>;

  explicit LineSearch(std::string_view pattern);
  ~LineSearch();
  LineSearch(const LineSearch&) = delete;
  LineSearch& operator=(const LineSearch&) = delete;

  bool Ok() const;
  // Why the expression was refused, when !Ok().
  const std::string& Error() const;

  // Searches the lines of [p, e): complete lines, each ending in a line feed,
  // but for a last line without one at the end of a file. lineNo is the
  // number of the first; returns the number of the line after them (after the
  // stopping line, when onLine stopped the search).
  int64_t Search(const char* p, const char* e, int64_t lineNo, const OnLine& onLine) const;

  // Line feeds in [p, e).
  static int64_t CountLines(const char* p, const char* e);

 private:
  // Finds the start of the first candidate line in [p, e), or e.
  const char* candidate(const char* p, const char* e) const;
  bool matchesLine(std::string_view text) const;

  std::unique_ptr<re2::RE2> line_;  // the expression as given, for one line
  std::unique_ptr<re2::RE2> many_;  // the same over many lines, or none
  std::string prefix_;              // a literal every match starts with, or ""
  size_t rare_ = 0;                 // the offset in prefix_ of its rarest byte
  bool range_ = false;              // every match starts with a byte in [lo_, hi_]
  unsigned char lo_ = 0, hi_ = 0;
};

}  // namespace qevexecutor
