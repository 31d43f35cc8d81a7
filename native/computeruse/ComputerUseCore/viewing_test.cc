#include "native/computeruse/ComputerUseCore/viewing.h"

#include <gtest/gtest.h>

namespace cucore {
namespace {

TEST(ClipName, DropsControlsAndCutsAtScalars) {
  std::string longName;
  for (int i = 0; i < 80; ++i) longName += (i == 10) ? "\u202E" : (i == 20 ? "\n" : "é");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Ann", "Ann"},
      {"", ""},
      {"A\u200Fb\u2066c\u061Cd", "Abcd"},     // bidirectional controls
      {"A\tb\x7F" "c\u0085d", "Abcd"},        // category Cc
      {"A\u200Db", "A\u200Db"},               // a joiner is neither
      {"a\xFF" "b", "a\uFFFDb"},
      {longName, [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "é";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClipName(c.in), c.want);
  }
}

TEST(ViewingText, BothLanguages) {
  struct Case {
    Viewing v;
    Language lang;
    std::string status;
  } cases[] = {
      {viewing::Waiting{}, Language::English, "Ostrel is sharing the screen, waiting for a viewer"},
      {viewing::Waiting{}, Language::Chinese, "Ostrel 正在共享屏幕，等待观看设备"},
      {viewing::Watching{"Ann"}, Language::English, "“Ann” is watching this Mac"},
      {viewing::Watching{"Ann"}, Language::Chinese, "“Ann”正在看这台电脑"},
      {viewing::Controlling{"A\u202Enn"}, Language::English, "“Ann” is controlling this Mac"},
      {viewing::Controlling{"Ann"}, Language::Chinese, "“Ann”正在控制这台电脑"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto t = ViewingTextFor(c.v, c.lang);
    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.StopOnce, c.lang == Language::English ? "Stop this share" : "停止这次共享");
    EXPECT_EQ(t.TurnOff,
              c.lang == Language::English ? "Disconnect and turn off remote screen" : "断开并关闭远程画面");
  }
  EXPECT_EQ(PickLanguage({"zh-Hant"}), Language::Chinese);
  EXPECT_EQ(PickLanguage({}), Language::English);
}

}  // namespace
}  // namespace cucore
