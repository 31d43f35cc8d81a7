#include "native/computeruse/ComputerUseCore/point.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "native/computeruse/ComputerUseCore/command.h"

namespace cucore {
namespace {

size_t utf16Units(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    i += r.Size;
    n += r.Rune > 0xFFFF ? 2 : 1;
  }
  return n;
}

TEST(ClipText, CutsAt256UTF16Units) {
  std::string a256(256, 'a'), a300(300, 'a'), e256, e300;
  for (int i = 0; i < 300; ++i) (i < 256 ? e256 : e300) += "é";
  e300 = e256 + e300;
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"short", "OK", "OK"},
      {"256 units kept", a256, a256},
      {"300 cut", a300, a256},
      {"an emoji straddling the cut", std::string(255, 'a') + "🙂" + "b", std::string(255, 'a') + "\uFFFD"},
      {"an emoji ending at the cut", std::string(254, 'a') + "🙂" + "b", std::string(254, 'a') + "🙂"},
      {"two-byte characters count once", e300, e256},
      {"invalid UTF-8", "a\xffz", "a\uFFFDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ClipText(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(utf16Units(got), MaxPointText);
  }
}

TEST(PointRecords, WriteSortedMembers) {
  PointResult r{.Pid = 42,
                .Chain = {{.Role = "AXButton", .Texts = {"OK", "", "1/2"}, .Help = "press"},
                          {.Role = "AXWindow", .Texts = {"Doc", "", ""}}},
                .Window = PointFrame{10, 20, 300, 200.5}};
  EXPECT_EQ(JsonLine(ToJSON(r)),
            "{\"chain\":[{\"help\":\"press\",\"role\":\"AXButton\",\"texts\":[\"OK\",\"\",\"1/2\"]},"
            "{\"help\":\"\",\"role\":\"AXWindow\",\"texts\":[\"Doc\",\"\",\"\"]}],\"pid\":42,"
            "\"window\":{\"h\":200.5,\"w\":300,\"x\":10,\"y\":20}}\n");
  r.Window.reset();
  r.Chain.resize(1);
  EXPECT_EQ(JsonLine(ToJSON(r)),
            "{\"chain\":[{\"help\":\"press\",\"role\":\"AXButton\",\"texts\":[\"OK\",\"\",\"1/2\"]}],\"pid\":42}\n");
  EXPECT_EQ(JsonLine(ToJSON(PointError{-25200})), "{\"error\":-25200}\n");
}

}  // namespace
}  // namespace cucore
