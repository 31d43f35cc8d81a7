#include "base/text.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"", RuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", RuneError, 3},  // a real U+FFFD
      {"\x80", RuneError, 1},          // stray continuation
      {"\xc1\xbf", RuneError, 1},      // overlong
      {"\xe0\x80\xaf", RuneError, 1},  // overlong
      {"\xed\xa0\x80", RuneError, 1},  // surrogate
      {"\xf4\x90\x80\x80", RuneError, 1},  // above U+10FFFF
      {"\xe2\x82", RuneError, 1},          // truncated
      {"\xff", RuneError, 1},
  };
  for (const auto& c : cases) {
    auto d = DecodeRune(c.in);
    EXPECT_EQ(d.Rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.Size, c.size) << Quote(c.in);
  }
}

TEST(Utf8, ValidateAndRepair) {
  struct Case {
    std::string in, repaired;
  } cases[] = {
      {"", ""},
      {"plain \xc3\xa9\xf0\x9f\x98\x80", "plain \xc3\xa9\xf0\x9f\x98\x80"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},  // each invalid byte becomes one U+FFFD
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.repaired) << Quote(c.in);
    EXPECT_EQ(RepairUTF8(c.in), c.repaired) << Quote(c.in);
  }
  std::string out;
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  AppendRune(out, 0x10FFFF);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd\xf4\x8f\xbf\xbf");
}

TEST(Text, EqualFoldASCII) {
  EXPECT_TRUE(EqualFoldASCII("Machine_Scoped_TOKEN", "machine_scoped_token"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));            // not letters: 0x5b vs 0x7b
  EXPECT_FALSE(EqualFoldASCII("\xc3\xa9", "\xc3\x89"));  // é vs É: ASCII only
  EXPECT_TRUE(HasPrefixFoldASCII("Registration REFUSED: x", "registration refused"));
  EXPECT_TRUE(HasPrefixFoldASCII("abc", ""));
  EXPECT_FALSE(HasPrefixFoldASCII("reg", "registration"));
  EXPECT_FALSE(HasPrefixFoldASCII("{bc", "[bc"));
}

TEST(Text, SpaceAndClassesASCII) {
  // The one idea of space: the six ASCII white-space bytes, nothing else.
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    bool space = ch == ' ' || (c >= 0x09 && c <= 0x0d);
    EXPECT_EQ(IsSpaceASCII(ch), space) << c;
    EXPECT_EQ(IsDigitASCII(ch), c >= '0' && c <= '9') << c;
    EXPECT_EQ(IsHexDigitASCII(ch), std::isxdigit(c) != 0 && c < 128) << c;
    EXPECT_EQ(IsAlnumASCII(ch), std::isalnum(c) != 0 && c < 128) << c;
  }
  struct Case {
    std::string_view in, both, left, right;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // U+00A0 is not ASCII space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpaceASCII(c.in), c.both);
    EXPECT_EQ(TrimLeftSpaceASCII(c.in), c.left);
    EXPECT_EQ(TrimRightSpaceASCII(c.in), c.right);
  }
  EXPECT_EQ(TrimBytes("//a/b//", "/"), "a/b");
  EXPECT_EQ(TrimBytes("///", "/"), "");
}

TEST(Text, LetterCaseASCII) {
  // Every byte value: only A-Z and a-z change.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(ToLowerASCII(c), upper ? static_cast<char>(b + 32) : c) << b;
    EXPECT_EQ(ToUpperASCII(c), lower ? static_cast<char>(b - 32) : c) << b;
  }
  EXPECT_EQ(ToLowerASCII("HTTPS://Ex.COM/\xc3\x89"), "https://ex.com/\xc3\x89");
  EXPECT_EQ(ToUpperASCII("abc-xyz_09\xc3\xa9"), "ABC-XYZ_09\xc3\xa9");
  EXPECT_EQ(ToLowerASCII(""), "");
}

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x04\x1b\x7f", 4), R"("\x00\x04\x1b\x7f")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80\""},
      // Spaces other than U+0020, format and private-use characters are escaped.
      {"!\xc2\xa0!\xe2\x80\x80!\xe3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},
      {"soft\xc2\xad", R"("soft\u00ad")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Text, IsPrint) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_TRUE(IsPrint(0x301));   // combining mark
  EXPECT_TRUE(IsPrint(0x1F600));  // emoji (symbol)
  EXPECT_FALSE(IsPrint(0x85));   // NEL
  EXPECT_FALSE(IsPrint(0xFEFF));  // BOM
  EXPECT_FALSE(IsPrint(0x0378));  // unassigned
  EXPECT_FALSE(IsPrint(0x110000));
}

TEST(Text, FormatDuration) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {1100ns, "1.1µs"},
      {2us, "2µs"},
      {2200us, "2.2ms"},
      {1500us, "1.5ms"},
      {750ms, "750ms"},
      {1562ms, "1.562s"},
      {3300ms, "3.3s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TimePoint at(int64_t secs, int64_t nanos = 0) { return TimePoint(seconds(secs) + nanoseconds(nanos)); }

TEST(Text, FormatRFC3339Nano) {
  struct Case {
    TimePoint t;
    int offset;
    std::string want;
  } cases[] = {
      {at(0), 0, "1970-01-01T00:00:00Z"},
      {at(1'700'000'000, 123'456'789), 0, "2023-11-14T22:13:20.123456789Z"},
      {at(1'700'000'000, 500'000'000), 0, "2023-11-14T22:13:20.5Z"},
      {at(1'700'000'000, 1'000), 0, "2023-11-14T22:13:20.000001Z"},
      {at(1'700'000'000), 5 * 3600 + 1800, "2023-11-15T03:43:20+05:30"},
      {at(1'700'000'000, 10), -8 * 3600, "2023-11-14T14:13:20.00000001-08:00"},
      {at(-1, 999'999'999), 0, "1969-12-31T23:59:59.999999999Z"},
      {at(951'782'400), 0, "2000-02-29T00:00:00Z"},
      {ZeroTime, 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.want);
}

// Sets TZ for one test and puts it back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Text, FormatRFC3339NanoLocal) {
  {
    ScopedTZ tz("XYZ-3");  // POSIX sign: three hours east of UTC
    EXPECT_EQ(LocalOffset(at(0)), 3 * 3600);
    EXPECT_EQ(FormatRFC3339NanoLocal(at(0, 250'000'000)), "1970-01-01T03:00:00.25+03:00");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatRFC3339NanoLocal(at(0)), "1970-01-01T00:00:00Z");
  }
}

TEST(Text, ParseRFC3339) {
  struct Case {
    std::string in;
    TimePoint want;
    int offset;
  } cases[] = {
      {"1970-01-01T00:00:00Z", at(0), 0},
      {"2023-11-14T22:13:20.123456789Z", at(1'700'000'000, 123'456'789), 0},
      {"2023-11-14T22:13:20.5Z", at(1'700'000'000, 500'000'000), 0},
      {"2023-11-15T03:43:20+05:30", at(1'700'000'000), 19800},
      {"2023-11-14T14:13:20.00000001-08:00", at(1'700'000'000, 10), -28800},
      {"2023-11-14T22:13:20.1234567891234Z", at(1'700'000'000, 123'456'789), 0},  // past ns: dropped
      {"2000-02-29T00:00:00+00:00", at(951'782'400), 0},
      {"0001-01-01T00:00:00Z", ZeroTime, 0},
      {"0001-01-01T01:00:00+01:00", ZeroTime, 3600},
  };
  for (const auto& c : cases) {
    int off = 12345;
    auto r = ParseRFC3339(c.in, &off);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
    EXPECT_EQ(off, c.offset) << c.in;
  }
  // Formatting and parsing agree.
  TimePoint t = at(1'234'567'890, 120'000);
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t, -3600)).value(), t);
}

TEST(Text, ParseRFC3339Errors) {
  for (std::string bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14t22:13:20z",
                          "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z",
                          "2023-11-14T23:60:00Z", "2023-11-14T23:59:60Z", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20+0530", "2023-11-14T22:13:20+24:00", "2023-11-14T22:13:20Zjunk",
                          "1500-01-01T00:00:00Z", "9999-01-01T00:00:00Z", "0001-01-01T00:00:01Z", "2O23-11-14T22:13:20Z"}) {
    auto r = ParseRFC3339(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrBadTime)) << bad;
  }
  EXPECT_EQ(ParseRFC3339("2023-02-29T00:00:00Z").error().message(),
            R"(time: cannot parse "2023-02-29T00:00:00Z" as RFC 3339: day out of range)");
}

}  // namespace
}  // namespace base
