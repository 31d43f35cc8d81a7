#include "internal/brand/brand.h"

#include <gtest/gtest.h>

namespace ostrel::brand {
namespace {

TEST(Brand, EmbeddedRecords) {
  auto o = Load("ostrel");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(*o, (Brand{"ostrel", "Ostrel", "Ostrel", "ai.ostrel", {{"ai.ostrel.desktop", "Q3ZT7WM2KD"}}}));
  EXPECT_EQ(o->BundleID(), "ai.ostrel.local");
  EXPECT_EQ(o->KeychainService(), "ai.ostrel.local");
  EXPECT_EQ(o->LaunchdLabel(), "ai.ostrel.local");
  EXPECT_EQ(o->CLIIdentifier(), "ai.ostrel.local.cli");
  EXPECT_EQ(o->ComputerUseBundleID(), "ai.ostrel.computer-use");
  EXPECT_EQ(o->ComputerUseApp(), "Ostrel Computer Use.app");
  EXPECT_EQ(o->ComputerUseName(), "Ostrel Computer Use");
  EXPECT_EQ(o->LocalName(), "Ostrel Local");

  auto k = Load("kelvane");
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(*k, (Brand{"kelvane", "MarvoAI", "KelvaneAI", "ai.kelvane", {{"ai.kelvane.desktop", "Q3ZT7WM2KD"}}}));
}

TEST(Brand, EmbeddedFilesAreWrittenAsShipped) {
  const auto& files = Embedded();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("ostrel.json"),
            "{\n"
            "  \"id\": \"ostrel\",\n"
            "  \"productName\": \"Ostrel\",\n"
            "  \"dirName\": \"Ostrel\",\n"
            "  \"idPrefix\": \"ai.ostrel\",\n"
            "  \"trustedDesktops\": [\n"
            "    {\"identifier\": \"ai.ostrel.desktop\", \"team\": \"Q3ZT7WM2KD\"}\n"
            "  ]\n"
            "}\n");
}

TEST(Brand, CurrentBrandAccessors) {
  auto want = Load(ID);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(ProductName(), want->ProductName);
  EXPECT_EQ(DirName(), want->DirName);
  EXPECT_EQ(BundleID(), want->IDPrefix + ".local");
  EXPECT_EQ(ComputerUseApp(), want->DirName + " Computer Use.app");
  auto list = TrustedDesktops();
  list.clear();
  list.push_back({"x", "y"});
  EXPECT_EQ(TrustedDesktops(), want->TrustedDesktops) << "the list is a copy";
}

std::string record(std::string_view id, std::string_view product, std::string_view dir, std::string_view prefix,
                   std::string_view desktops, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","productName":"{}","dirName":"{}","idPrefix":"{}","trustedDesktops":{}{}}})", id,
                     product, dir, prefix, desktops, extra);
}

TEST(Brand, LoadFailures) {
  const std::string good = R"([{"identifier":"a.b","team":"ABCDE12345"}])";
  struct Case {
    const char* name;
    std::string id;
    std::string file;  // content of <id>.json; empty: no such file
    std::string want;
  } cases[] = {
      {"capital id", "Ostrel", "", "brand: \"Ostrel\" is not a brand id"},
      {"one letter", "o", "", "brand: \"o\" is not a brand id"},
      {"unknown", "zz", "", "brand: this build knows no brand \"zz\""},
      {"extra key", "b1", record("b1", "P", "Dd", "a.b", good, R"(,"x":1)"), "brand: b1.json: json: unknown field \"x\""},
      {"extra entry key", "b1", record("b1", "P", "Dd", "a.b", R"([{"identifier":"a","team":"ABCDE12345","y":2}])"),
       "brand: b1.json: json: unknown field \"y\""},
      {"id mismatch", "b1", record("b2", "P", "Dd", "a.b", good), "brand: b1.json: id is \"b2\", want \"b1\""},
      {"trailing space", "b1", record("b1", "P ", "Dd", "a.b", good),
       "brand: b1.json: productName \"P \" is not allowed"},
      {"ampersand", "b1", record("b1", "P&Q", "Dd", "a.b", good), "brand: b1.json: productName \"P&Q\" is not allowed"},
      {"empty product", "b1", record("b1", "", "Dd", "a.b", good), "brand: b1.json: productName \"\" is not allowed"},
      {"dir name", "b1", record("b1", "P", "D-d", "a.b", good), "brand: b1.json: dirName \"D-d\" must be letters and digits"},
      {"one label", "b1", record("b1", "P", "Dd", "ab", good), "brand: b1.json: idPrefix \"ab\" is not a reverse-DNS prefix"},
      {"upper label", "b1", record("b1", "P", "Dd", "a.B", good),
       "brand: b1.json: idPrefix \"a.B\" is not a reverse-DNS prefix"},
      {"no desktops", "b1", record("b1", "P", "Dd", "a.b", "[]"), "brand: b1.json: trustedDesktops is empty"},
      {"short team", "b1",
       record("b1", "P", "Dd", "a.b", R"([{"identifier":"ok","team":"ABCDE12345"},{"identifier":"d.e","team":"ABCDE1234"}])"),
       "brand: b1.json: trustedDesktops entry {Identifier:d.e Team:ABCDE1234} needs an identifier and a 10-character "
       "Team ID"},
  };
  for (const auto& c : cases) {
    FileSet files;
    if (!c.file.empty()) files[c.id + ".json"] = c.file;
    auto r = LoadFrom(files, c.id);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  FileSet bad{{"b1.json", "[1]"}};
  EXPECT_FALSE(LoadFrom(bad, "b1").has_value()) << "not an object";
}

}  // namespace
}  // namespace ostrel::brand
