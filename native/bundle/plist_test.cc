#include "native/bundle/plist.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace bundle {
namespace {

using Kind = PlistValue::Kind;

constexpr std::string_view InfoXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- the helper's own identity -->
  <key>CFBundleIdentifier</key>
  <string>ai.x.computer-use</string>
  <key>OstrelLocalCLIIdentifier</key><string>ai.x.cli</string>
  <key>Escaped</key><string>a &amp; b &lt;c&gt; &#x2019;&#65;<![CDATA[<raw>]]></string>
  <key>Empty</key><string/>
  <key>n</key><integer>-5</integer>
  <key>big</key><integer>1099511627776</integer>
  <key>pi</key><real>1.5</real>
  <key>ok</key><true/>
  <key>no</key><false/>
  <key>data</key><data>
    AAE=
  </data>
  <key>when</key><date>2001-01-02T00:00:00Z</date>
  <key>list</key><array><integer>1</integer><string>a</string><array/></array>
  <key>nested</key><dict><key>k</key><string>v</string></dict>
</dict>
</plist>
)";

// The same kind of dictionary in binary form (written by another tool).
constexpr std::string_view InfoBinaryHex =
    "62706c6973743030dc0102030405060708090a0b0c0d0e0f101112161718191a1b5f1012434642756e646c654964656e7469666965725f10"
    "0f434642756e646c6556657273696f6e5f10184f737472656c4c6f63616c434c494964656e746966696572536269675464617461546c6973"
    "74516e526e6f526f6b527069547768656e527a685f101161692e782e636f6d70757465722d75736553312e305861692e782e636c69130000"
    "010000000000420001a313141510015161a013fffffffffffffffb0809233ff80000000000003340f5180000000000668f8552a9529f80fd"
    "d83dde000821364863676c717376797c8184989ca5aeb1b5b7b9bac3c4c5ced70000000000000101000000000000001c0000000000000000"
    "00000000000000e4";

void expectCommon(const PlistValue& v) {
  ASSERT_EQ(v.Type, Kind::Dict);
  EXPECT_EQ(v.StringAt("CFBundleIdentifier"), "ai.x.computer-use");
  EXPECT_EQ(v.StringAt("OstrelLocalCLIIdentifier"), "ai.x.cli");
  EXPECT_EQ(v.Find("n")->Int, -5);
  EXPECT_EQ(v.Find("big")->Int, int64_t(1) << 40);
  EXPECT_EQ(v.Find("pi")->Type, Kind::Real);
  EXPECT_EQ(v.Find("pi")->Real, 1.5);
  EXPECT_TRUE(v.Find("ok")->Bool);
  EXPECT_EQ(v.Find("no")->Type, Kind::Bool);
  EXPECT_FALSE(v.Find("no")->Bool);
  EXPECT_EQ(v.Find("data")->Type, Kind::Data);
  EXPECT_EQ(v.Find("data")->Text, std::string("\x00\x01", 2));
  EXPECT_EQ(v.Find("when")->Type, Kind::Date);
  EXPECT_EQ(v.Find("when")->Real, 86400);
  const PlistValue* list = v.Find("list");
  ASSERT_EQ(list->Type, Kind::Array);
  ASSERT_EQ(list->Items.size(), 3u);
  EXPECT_EQ(list->Items[1].Text, "a");
  EXPECT_EQ(list->Items[2].Type, Kind::Array);
  EXPECT_EQ(v.StringAt("n"), std::nullopt);  // not a string
  EXPECT_EQ(v.StringAt("missing"), std::nullopt);
}

TEST(Plist, ReadsTheXMLForm) {
  auto v = ParsePlist(InfoXML);
  ASSERT_TRUE(v) << v.error().message();
  expectCommon(*v);
  EXPECT_EQ(v->StringAt("Escaped"), "a & b <c> \xE2\x80\x99" "A<raw>");
  EXPECT_EQ(v->StringAt("Empty"), "");
  EXPECT_EQ(v->Find("nested")->StringAt("k"), "v");
}

TEST(Plist, ReadsTheBinaryForm) {
  auto bytes = base::HexDecode(InfoBinaryHex);
  ASSERT_TRUE(bytes);
  auto v = ParsePlist(*bytes);
  ASSERT_TRUE(v) << v.error().message();
  expectCommon(*v);
  EXPECT_EQ(v->StringAt("zh"), "辅助功能😀");  // UTF-16 with a surrogate pair
}

TEST(Plist, RefusesMalformedInput) {
  auto binary = *base::HexDecode(InfoBinaryHex);
  std::string badRef = binary;
  badRef[badRef.size() - 9] = char(0x7F);  // top object beyond the table
  std::string shortTable = binary;
  shortTable[shortTable.size() - 24] = char(0x7F);  // more objects than the table holds
  std::string truncated = binary.substr(0, 40);
  std::string deep = "<plist>";
  for (int i = 0; i < 100; ++i) deep += "<array>";
  for (int i = 0; i < 100; ++i) deep += "</array>";
  deep += "</plist>";
  // A binary array that holds itself: depth, not a loop, ends it.
  std::string cyclic = "bplist00";
  cyclic += "\xA1\x00";  // object 0: array of one, ref 0
  size_t table = cyclic.size();
  cyclic += char(8);
  cyclic += std::string(6, '\0') + char(1) + char(1) + std::string(7, '\0') + char(1) + std::string(8, '\0') +
            std::string(7, '\0') + char(table);

  struct Case {
    std::string name, in;
  } cases[] = {
      {"empty", ""},
      {"not xml", "hello"},
      {"no plist root", "<dict></dict>"},
      {"unclosed dict", "<plist><dict><key>a</key><string>b</string></plist>"},
      {"value without key", "<plist><dict><string>b</string></dict></plist>"},
      {"unknown element", "<plist><thing/></plist>"},
      {"bad integer", "<plist><integer>12x</integer></plist>"},
      {"integer out of range", "<plist><integer>-99999999999999999999</integer></plist>"},
      {"bad entity", "<plist><string>&bogus;</string></plist>"},
      {"nul reference", "<plist><string>&#0;</string></plist>"},
      {"invalid UTF-8", "<plist><string>\xFF</string></plist>"},
      {"bad base64", "<plist><data>!!</data></plist>"},
      {"text after end", "<plist><true/></plist>junk"},
      {"too deep xml", deep},
      {"binary bad top", badRef},
      {"binary short table", shortTable},
      {"binary truncated", truncated},
      {"binary cycle", cyclic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ParsePlist(c.in);
    ASSERT_FALSE(v);
    EXPECT_TRUE(base::Is(v.error(), ErrPlistMalformed)) << v.error().message();
  }
}

TEST(PlistStrings, KeepsTopLevelStringsOnly) {
  auto m = PlistStrings(R"(<?xml version="1.0"?><!-- c --><plist version="1.0"><dict>
    <key>A</key><string>a &amp; &lt;b&gt; &#x41;<![CDATA[<raw>]]></string>
    <key>N</key><integer>3</integer><string>lost: the key was cleared</string>
    <key>T</key><true/>
    <key>Nested</key><dict><key>Inner</key><string>x</string></dict>
    <key>L</key><array><string>y</string></array>
    <key>A</key><string>second</string>
    <key></key><string>no key</string>
    <key>E</key><string/>
  </dict></plist>)");
  ASSERT_TRUE(m) << m.error().message();
  std::map<std::string, std::string> want = {{"A", "second"}, {"E", ""}};
  EXPECT_EQ(*m, want);
  auto first = PlistStrings("<plist><dict><key>A</key><string>a &amp; &lt;b&gt; &#x41;<![CDATA[<raw>]]></string></dict></plist>");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("A"), "a & <b> A<raw>");
}

TEST(PlistStrings, RefusesWhatIsNotABundleList) {
  struct Case {
    std::string name, xml;
    bool notBundle;  // else an XML syntax error
  };
  const std::vector<Case> cases = {
      {"no dict", "<plist><array><string>x</string></array></plist>", true},
      {"string at top", "<plist><string>x</string></plist>", true},
      {"dict then array", "<plist><dict/><array/></plist>", true},
      {"unclosed", "<plist><dict><key>A</key><string>x</string>", false},
      {"mismatched", "<plist><dict></plist></dict>", false},
      {"bad entity", "<plist><dict><key>A</key><string>&bogus;</string></dict></plist>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = PlistStrings(c.xml);
    ASSERT_FALSE(m);
    EXPECT_EQ(base::Is(m.error(), ErrPlistNotDict), c.notBundle) << m.error().message();
    EXPECT_EQ(base::Is(m.error(), ErrXMLSyntax), !c.notBundle) << m.error().message();
  }
}

}  // namespace
}  // namespace bundle
