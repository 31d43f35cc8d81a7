#include "qev-executor-sdk/core/line_search.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace qevexecutor {
namespace {

// "n:text" for each line that the expression matches alone, checked one line
// at a time: what every faster way of searching must find.
std::string eachLine(const std::string& pattern, std::string_view text) {
  RE2 re(pattern);
  std::string out;
  int64_t n = 1;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (RE2::PartialMatch(line, re)) out += std::to_string(n) + ":" + std::string(line) + "\n";
    ++n;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// The same through LineSearch, the text handed over in pieces of whole lines
// of about `piece` bytes, as the tools' read buffers do.
std::string searched(const LineSearch& s, std::string_view text, size_t piece, int64_t* lines) {
  std::string out;
  int64_t n = 1;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* e = p + std::min<size_t>(piece, end - p);
    while (e < end && e[-1] != '\n') ++e;
    n = s.Search(p, e, n, [&](int64_t at, std::string_view line) {
      out += std::to_string(at) + ":" + std::string(line) + "\n";
      return true;
    });
    p = e;
  }
  *lines = n - 1;
  return out;
}

std::string words(int lines, const char* extra, int every) {
  static const char* w[] = {"alpha", "river", "stone", "cloud", "maple", "ember", "quiet", "north"};
  std::string out;
  for (int i = 0; i < lines; ++i) {
    for (int k = 0; k < 9; ++k) out += std::string(w[(i * 7 + k * 3) % 8]) + " ";
    if (every && i % every == every - 1) out += extra;
    out += "\n";
  }
  return out;
}

TEST(LineSearchTest, FindsTheLinesEachLineAloneMatches) {
  // Texts that reach each way of searching: candidates by a literal, by a
  // byte range, a range that finds so many wrong lines that it gives way,
  // carriage returns, empty lines, a last line without a line feed.
  const std::vector<std::string> texts = {
      words(400, "2026-12-17T10:00 Zebra-quokka", 37),
      words(400, "", 0) + "\n\nlast 1999-01-02T",
      "a\r\nb\r\nab\r\n\r\nend\r\n",
      "ab\nb\nxb b\n",
      "\xc3\xa9t\xc3\xa9\nstone\n\n",
  };
  const std::vector<std::string> patterns = {
      "zebra-quokka",
      "Zebra-quokka",
      "(?i)zebra-QUOKKA",
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T",
      "\\d+",
      "[A-Z][a-z]+",
      "[a-z]+7",
      "stone|river",
      "st(o|a)ne",
      "\\bb\\b",
      "^b",
      "b$",
      "^$",
      "x*",
      "\\Aab",
      "(?m)^b$",
      "(?s)a.*b",
      "a\\sb",
      "a[^x]b",
      "[^a-z ]",
      "\xc3\xa9",
      "T$",
      "end",
  };
  for (const auto& text : texts) {
    for (const auto& pattern : patterns) {
      SCOPED_TRACE("pattern " + pattern + " in text of " + std::to_string(text.size()) + " bytes");
      LineSearch s(pattern);
      ASSERT_TRUE(s.Ok()) << s.Error();
      const std::string want = eachLine(pattern, text);
      int64_t lines = 0;
      const int64_t wantLines = LineSearch::CountLines(text.data(), text.data() + text.size()) +
                                (!text.empty() && text.back() != '\n' ? 1 : 0);
      for (size_t piece : {size_t{1}, size_t{100}, text.size()}) {
        EXPECT_EQ(searched(s, text, piece, &lines), want) << "pieces of " << piece;
        EXPECT_EQ(lines, wantLines) << "pieces of " << piece;
      }
    }
  }
}

TEST(LineSearchTest, StopsWhenToldAndRefusesBadExpressions) {
  LineSearch s("o");
  const std::string text = "one\ntwo\nthree\nfour\n";
  std::vector<int64_t> seen;
  int64_t next = s.Search(text.data(), text.data() + text.size(), 1, [&](int64_t n, std::string_view) {
    seen.push_back(n);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(next, 3);

  LineSearch bad("(unclosed");
  EXPECT_FALSE(bad.Ok());
  EXPECT_NE(bad.Error().find("missing )"), std::string::npos);
}

}  // namespace
}  // namespace qevexecutor
