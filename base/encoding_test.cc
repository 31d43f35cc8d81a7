#include "base/encoding.h"

#include <set>

#include <gtest/gtest.h>

namespace base {
namespace {

// The test vectors of RFC 4648 section 10.
const std::string kInputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};

TEST(Base32, KnownAnswers) {
  const std::string want[] = {"", "my", "mzxq", "mzxw6", "mzxw6yq", "mzxw6ytb", "mzxw6ytboi"};
  for (size_t i = 0; i < std::size(kInputs); ++i) {
    EXPECT_EQ(Base32Encode(kInputs[i]), want[i]);
    EXPECT_EQ(Base32Decode(want[i]).value(), kInputs[i]);
  }
  // 16 random bytes make 26 characters.
  std::string id(16, '\xa5');
  EXPECT_EQ(Base32Encode(id).size(), 26u);
  EXPECT_EQ(Base32Decode(Base32Encode(id)).value(), id);
}

TEST(Base32, StrictDecoding) {
  for (std::string bad : {"MY", "my======", "m", "mzx", "mzxw6y", "mz", "my!", "m y", "my\n"}) {
    auto r = Base32Decode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrCorruptInput)) << bad;
  }
  EXPECT_EQ(Base32Decode("my!").error().message(), "illegal base32 data at input byte 2");
}

TEST(Base64, KnownAnswers) {
  const std::string std_[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  const std::string raw[] = {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy"};
  for (size_t i = 0; i < std::size(kInputs); ++i) {
    EXPECT_EQ(Base64Encode(kInputs[i]), std_[i]);
    EXPECT_EQ(Base64Encode(kInputs[i], Base64Encoding::RawStd), raw[i]);
    EXPECT_EQ(Base64Decode(std_[i]).value(), kInputs[i]);
    EXPECT_EQ(Base64Decode(raw[i], Base64Encoding::RawURL).value(), kInputs[i]);
  }
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(Base64Encode(bytes), "+//+");
  EXPECT_EQ(Base64Encode(bytes, Base64Encoding::URL), "-__-");
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff"), Base64Encoding::URL), "-_8=");
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff"), Base64Encoding::RawURL), "-_8");
  EXPECT_EQ(Base64Decode("-_8=", Base64Encoding::URL).value(), "\xfb\xff");
  const uint8_t span[] = {0, 1, 2};
  EXPECT_EQ(Base64Encode(ByteSpan(span)), "AAEC");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string in;
    Base64Encoding enc;
  } cases[] = {
      {"-__-", Base64Encoding::Std},      // URL alphabet in std
      {"+//+", Base64Encoding::URL},      // std alphabet in URL
      {"Zg", Base64Encoding::Std},        // padding missing
      {"Zg=", Base64Encoding::Std},       // padding short
      {"Zg==", Base64Encoding::RawStd},   // padding where none belongs
      {"Zm9v====", Base64Encoding::Std},  // padding after a whole group
      {"Z===", Base64Encoding::Std},
      {"Zm=v", Base64Encoding::Std},      // padding inside
      {"Zh==", Base64Encoding::Std},      // non-zero trailing bits
      {"Zm9", Base64Encoding::RawStd},    // non-zero trailing bits, unpadded
      {"Zm9vY", Base64Encoding::RawStd},  // one character cannot end a group
      {"Zm9v\n", Base64Encoding::Std},
      {"Zm 9v", Base64Encoding::RawStd},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.enc);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_TRUE(Is(r.error(), ErrCorruptInput)) << c.in;
  }
  EXPECT_EQ(Base64Decode("Zm8", Base64Encoding::RawStd).value(), "fo");
  EXPECT_EQ(Base64Decode("Zm9v!", Base64Encoding::RawStd).error().message(), "illegal base64 data at input byte 4");
}

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  const uint8_t digest[] = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(HexEncode(ByteSpan(digest)), "deadbeef");
  EXPECT_EQ(HexDecode("DeadBEEF").value(), "\xde\xad\xbe\xef");
  EXPECT_EQ(HexDecode("").value(), "");
  for (std::string bad : {"abc", "zz", "0g", " 00", "00\n"}) {
    auto r = HexDecode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrCorruptInput)) << bad;
  }
}

TEST(Percent, Decode) {
  struct Case {
    std::string_view in;
    bool plus;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a%20b+c", false, "a b+c"}, {"a%20b+c", true, "a b c"}, {"%41%6a", true, "Aj"},
      {"%", true, std::nullopt},   {"%4", true, std::nullopt},   {"%4g", true, std::nullopt},
      {"%41", false, "A"},         {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, c.plus), c.want);
  }
}

TEST(UUID, Version5KnownAnswers) {
  struct Case {
    const UUID* ns;
    std::string name, want;
  } cases[] = {
      {&NamespaceDNS, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {&NamespaceURL, "https://example.com/a?b", "84f25f76-dfa3-540f-a951-d008abb5e593"},
      {&NamespaceOID, "", "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
  };
  for (const auto& c : cases) {
    auto u = NewUUIDv5(*c.ns, c.name);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->String(), c.want);
    EXPECT_EQ(u->Version(), 5);
  }
  EXPECT_EQ(NamespaceX500.String(), "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UUID, Version7) {
  // 2023-11-14T22:13:20.123Z is 0x018bcfe5687b ms.
  TimePoint t(std::chrono::milliseconds(1'700'000'000'123));
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto u = NewUUIDv7(t);
    ASSERT_TRUE(u.has_value());
    std::string s = u->String();
    EXPECT_EQ(s.substr(0, 14), "018bcfe5-687b-");
    EXPECT_EQ(s[14], '7');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;  // RFC variant
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 8u);  // the random part differs
  auto a = NewUUIDv7(t).value(), b = NewUUIDv7(t + std::chrono::milliseconds(1)).value();
  EXPECT_LT(a, b);  // time orders them
}

TEST(UUID, Parse) {
  auto u = UUID::Parse("2ED6657D-e927-568b-95e1-2665a8aea6a2");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  for (std::string bad : {"", "2ed6657de927568b95e12665a8aea6a2", "{2ed6657d-e927-568b-95e1-2665a8aea6a2}",
                          "2ed6657d-e927-568b-95e1-2665a8aea6ag", "2ed6657d-e927+568b-95e1-2665a8aea6a2"}) {
    auto r = UUID::Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrCorruptInput));
  }
}

}  // namespace
}  // namespace base
