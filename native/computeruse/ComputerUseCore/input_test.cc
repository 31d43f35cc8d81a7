#include "native/computeruse/ComputerUseCore/input.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/text.h"
#include "native/computeruse/ComputerUseCore/command.h"

namespace cucore {
namespace {

// A post in a short form: "key <code> down|up <flags hex>", "mouse <type>
// <button> <x>,<y> <flags hex>", "wheel <lines> <flags hex>", "text <units>".
std::string describe(const Post& p) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, post::Key>) {
          return fmt::format("key {} {} {:x}", x.Code, x.Down ? "down" : "up", x.Flags);
        } else if constexpr (std::is_same_v<T, post::Mouse>) {
          return fmt::format("mouse {} {} {},{} {:x}", x.Type, x.Button, x.X, x.Y, x.Flags);
        } else if constexpr (std::is_same_v<T, post::Wheel>) {
          return fmt::format("wheel {} {:x}", x.Lines, x.Flags);
        } else {
          return fmt::format("text {}", x.Units.size());
        }
      },
      p);
}

std::vector<std::string> describe(const std::vector<Post>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(describe(p));
  return out;
}

InputEvent ev(std::string_view line) {
  auto e = ParseInputEvent(line);
  EXPECT_TRUE(e) << line;
  return e ? *e : InputEvent{};
}

TEST(InputEvent, DecodesByTheMembersTypes) {
  struct Case {
    std::string line;
    std::optional<InputEvent> want;
  } cases[] = {
      {R"({"type":"key","keysym":97,"down":true,"width":3,"scale":2.5})",
       InputEvent{.Type = "key", .Keysym = 97, .Down = true}},
      {R"({"type":"pointer","x":null,"buttons":null,"w":10.5,"h":1e2})",
       InputEvent{.Type = "pointer", .W = 10.5, .H = 100}},
      {R"({"type":"pointer","buttons":255,"dy":-3})", InputEvent{.Type = "pointer", .Buttons = 255, .Dy = -3}},
      {R"({"type":"key","keysym":4294967295})", InputEvent{.Type = "key", .Keysym = 0xFFFFFFFF}},
      {R"({"type":"key","keysym":97.0})", InputEvent{.Type = "key", .Keysym = 97}},
      {R"({"type":"text","text":"a\tb"})", InputEvent{.Type = "text", .Text = "a\tb"}},
      {"{\"type\":\"text\",\"text\":\"a\xff\"}", InputEvent{.Type = "text", .Text = "a\xEF\xBF\xBD"}},
      {R"({"type":"whatever"})", InputEvent{.Type = "whatever"}},
      // Lines that do not read.
      {"", std::nullopt},
      {"{}", std::nullopt},
      {R"({"type":null})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"(["type"])", std::nullopt},
      {R"({"type":"key"} x)", std::nullopt},
      {R"({"type":"pointer","buttons":256})", std::nullopt},
      {R"({"type":"pointer","buttons":-1})", std::nullopt},
      {R"({"type":"pointer","buttons":1.5})", std::nullopt},
      {R"({"type":"key","keysym":1.5})", std::nullopt},
      {R"({"type":"key","keysym":-97})", std::nullopt},
      {R"({"type":"key","keysym":4294967296})", std::nullopt},
      {R"({"type":"key","down":1})", std::nullopt},
      {R"({"type":"pointer","x":"1"})", std::nullopt},
      {R"({"type":"text","text":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseInputEvent(c.line), c.want);
  }
}

TEST(InputEvent, RepliesAreOneOkMember) {
  EXPECT_EQ(JsonLine(ToJSON(InputReply{true})), "{\"ok\":true}\n");
  EXPECT_EQ(JsonLine(ToJSON(InputReply{false})), "{\"ok\":false}\n");
}

TEST(ValidInput, ChecksEachTypesMembers) {
  std::string text1024(1024, 'a'), text1025(1025, 'a');
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {R"({"type":"heartbeat","buttons":200})", true},
      {R"({"type":"release_all","keysym":0})", true},
      {R"({"type":"nope"})", false},
      {R"({"type":"key","keysym":1})", true},
      {R"({"type":"key","keysym":1114111})", true},  // 0x10FFFF
      {R"({"type":"key","keysym":17891327})", true},  // 0x110FFFF
      {R"({"type":"key","keysym":17891328})", false},  // 0x1110000
      {R"({"type":"key","keysym":0})", false},
      {R"({"type":"key"})", false},
      {R"({"type":"text","text":"tab\tline\nreturn\r é 🙂"})", true},
      {R"({"type":"text","text":"bell\u0007"})", false},
      {R"({"type":"text","text":"next line\u0085"})", false},
      {R"({"type":"text","text":"del\u007f"})", false},
      {R"({"type":"text","text":"nbsp\u00a0"})", true},
      {R"({"type":"text","text":""})", false},
      {R"({"type":"text"})", false},
      {R"({"type":"text","text":")" + text1024 + "\"}", true},
      {R"({"type":"text","text":")" + text1025 + "\"}", false},
      {R"({"type":"pointer","w":1000,"h":500})", true},
      {R"({"type":"pointer","x":999.9,"y":499,"w":1000,"h":500,"buttons":7,"dy":-8})", true},
      {R"({"type":"pointer","x":1000,"w":1000,"h":500})", false},
      {R"({"type":"pointer","y":500,"w":1000,"h":500})", false},
      {R"({"type":"pointer","x":-0.5,"w":1000,"h":500})", false},
      {R"({"type":"pointer","w":0,"h":500})", false},
      {R"({"type":"pointer","w":16384,"h":16384})", true},
      {R"({"type":"pointer","w":16385,"h":500})", false},
      {R"({"type":"pointer","w":1000})", false},
      {R"({"type":"pointer","w":1000,"h":500,"buttons":8})", false},
      {R"({"type":"pointer","w":1000,"h":500,"dy":9})", false},
      {R"({"type":"wheel","w":1000,"h":500,"dy":8})", true},
      {R"({"type":"wheel","w":1000,"h":500,"dy":-8.5})", false},
      {R"({"type":"wheel","w":1000,"h":500,"buttons":8})", false},
      {R"({"type":"wheel","dy":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = ParseInputEvent(c.line);
    ASSERT_TRUE(e);
    EXPECT_EQ(ValidInput(*e), c.want);
  }
  // Values no line can carry.
  EXPECT_FALSE(ValidInput({.Type = "pointer", .X = NAN, .W = 10, .H = 10}));
  EXPECT_FALSE(ValidInput({.Type = "wheel", .W = 10, .H = 10, .Dy = INFINITY}));
}

TEST(KeyCode, FollowsTheTables) {
  struct Case {
    uint32_t keysym;
    std::optional<uint16_t> want;
  } cases[] = {
      {0xFF08, 51}, {0xFF09, 48}, {0xFF0D, 36}, {0xFF1B, 53}, {0xFFFF, 117}, {0xFF50, 115}, {0xFF57, 119},
      {0xFF55, 116}, {0xFF56, 121}, {0xFF51, 123}, {0xFF52, 126}, {0xFF53, 124}, {0xFF54, 125}, {0xFFE1, 56},
      {0xFFE2, 60}, {0xFFE3, 59}, {0xFFE4, 62}, {0xFFE9, 58}, {0xFFEA, 61}, {0xFFEB, 55}, {0xFFEC, 54},
      {0x20, 49},
      {'a', 0}, {'A', 0}, {'s', 1}, {'d', 2}, {'f', 3}, {'h', 4}, {'g', 5}, {'z', 6}, {'x', 7}, {'c', 8},
      {'v', 9}, {'b', 11}, {'q', 12}, {'w', 13}, {'e', 14}, {'r', 15}, {'y', 16}, {'t', 17}, {'o', 31},
      {'u', 32}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'k', 40}, {'n', 45}, {'M', 46},
      {'1', 18}, {'2', 19}, {'3', 20}, {'4', 21}, {'6', 22}, {'5', 23}, {'=', 24}, {'9', 25}, {'7', 26},
      {'-', 27}, {'8', 28}, {'0', 29}, {']', 30}, {'[', 33}, {'\'', 39}, {';', 41}, {'\\', 42}, {',', 43},
      {'/', 44}, {'.', 47}, {'`', 50},
      {'!', 18}, {'@', 19}, {'#', 20}, {'$', 21}, {'%', 23}, {'^', 22}, {'&', 26}, {'*', 28}, {'(', 25},
      {')', 29}, {'_', 27}, {'+', 24}, {'{', 33}, {'}', 30}, {'|', 42}, {':', 41}, {'"', 39}, {'<', 43},
      {'>', 47}, {'?', 44}, {'~', 50},
      // No key: controls, DEL, keysyms beyond ASCII outside the table, Unicode keysyms.
      {0, std::nullopt}, {0x0D, std::nullopt}, {0x7F, std::nullopt}, {0xE9, std::nullopt},
      {0xFF0A, std::nullopt}, {0xFFE5, std::nullopt}, {0x1000041, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:#x}", c.keysym));
    EXPECT_EQ(KeyCode(c.keysym), c.want);
  }
  // Every code a table names types back to itself.
  for (uint16_t code = 0; code < 256; ++code) {
    if (auto ks = BaseKeysym(code)) {
      SCOPED_TRACE(code);
      EXPECT_EQ(KeyCode(*ks), code);
      EXPECT_FALSE(*ks >= 'A' && *ks <= 'Z');
    }
  }
  EXPECT_EQ(BaseKeysym(10), std::nullopt);
}

TEST(TextRuns, CutsAtTwentyUnitsWithoutSplittingPairs) {
  std::string emoji11;
  for (int i = 0; i < 11; ++i) emoji11 += "🙂";
  struct Case {
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {std::string(45, 'a'), {20, 20, 5}},
      {emoji11, {20, 2}},
      {std::string(19, 'a') + "🙂" + "b", {19, 3}},  // the pair moves whole into the next run
      {std::string(20, 'a'), {20}},
      {"é", {1}},
      {"", {}},
      {std::string(1024, 'x'), std::vector<size_t>(51, 20)},
  };
  cases[6].sizes.push_back(4);  // 1024 ASCII characters: 52 runs
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto runs = TextRuns(c.text);
    std::vector<size_t> sizes;
    std::u16string joined;
    for (const auto& r : runs) {
      sizes.push_back(r.size());
      joined += r;
      ASSERT_FALSE(r.empty());
      EXPECT_FALSE(r.back() >= 0xD800 && r.back() <= 0xDBFF);
    }
    EXPECT_EQ(sizes, c.sizes);
    std::u16string want;
    for (size_t i = 0; i < c.text.size();) {
      auto r = base::DecodeRune(c.text, i);
      i += r.Size;
      if (r.Rune > 0xFFFF) {
        want += char16_t(0xD800 + ((r.Rune - 0x10000) >> 10));
        want += char16_t(0xDC00 + ((r.Rune - 0x10000) & 0x3FF));
      } else {
        want += char16_t(r.Rune);
      }
    }
    EXPECT_EQ(joined, want);
  }
}

constexpr Rect Display{100, 50, 1440, 900};

TEST(InputState, AppliesSequencesOfEvents) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> want;  // the posts of the last line
    uint8_t buttons;                // held afterwards
  } cases[] = {
      {"no position is the display's origin", {R"({"type":"pointer","w":1000,"h":500})"}, {"mouse 5 0 100,50 0"}, 0},
      {"positions map onto the display",
       {R"({"type":"pointer","x":500,"y":250,"w":1000,"h":500})"},
       {"mouse 5 0 820,500 0"},
       0},
      {"a left drag",
       {R"({"type":"pointer","w":1000,"h":500})", R"({"type":"pointer","x":10,"w":1000,"h":500,"buttons":1})"},
       {"mouse 1 0 114.4,50 0", "mouse 6 0 114.4,50 0"},
       1},
      {"the drag ends with buttons absent",
       {R"({"type":"pointer","w":1000,"h":500,"buttons":1})", R"({"type":"pointer","x":10,"w":1000,"h":500})"},
       {"mouse 2 0 114.4,50 0", "mouse 5 0 114.4,50 0"},
       0},
      {"buttons 5 from nothing", {R"({"type":"pointer","w":1000,"h":500,"buttons":5})"},
       {"mouse 1 0 100,50 0", "mouse 3 1 100,50 0", "mouse 6 0 100,50 0"}, 5},
      {"the right drag", {R"({"type":"pointer","w":1000,"h":500,"buttons":4})"},
       {"mouse 3 1 100,50 0", "mouse 7 1 100,50 0"}, 4},
      {"the middle drag, right let go",
       {R"({"type":"pointer","w":1000,"h":500,"buttons":4})", R"({"type":"pointer","w":1000,"h":500,"buttons":2})"},
       {"mouse 25 2 100,50 0", "mouse 4 1 100,50 0", "mouse 27 2 100,50 0"},
       2},
      {"pointer events carry the held modifiers",
       {R"({"type":"key","keysym":65507,"down":true})", R"({"type":"pointer","w":1000,"h":500,"buttons":1})"},
       {"mouse 1 0 100,50 40000", "mouse 6 0 100,50 40000"},
       1},
      {"capital A without Shift", {R"({"type":"key","keysym":65,"down":true})"}, {"key 0 down 0"}, 0},
      {"capital A with Shift held",
       {R"({"type":"key","keysym":65505,"down":true})", R"({"type":"key","keysym":65,"down":true})"},
       {"key 0 down 20000"},
       0},
      {"a Shift press carries Shift", {R"({"type":"key","keysym":65505,"down":true})"}, {"key 56 down 20000"}, 0},
      {"a Shift release does not",
       {R"({"type":"key","keysym":65505,"down":true})", R"({"type":"key","keysym":65505})"},
       {"key 56 up 0"},
       0},
      {"a release of a key not held is posted", {R"({"type":"key","keysym":97,"down":false})"}, {"key 0 up 0"}, 0},
      {"Command and Option", {R"({"type":"key","keysym":65515,"down":true})", R"({"type":"key","keysym":65514,"down":true})"},
       {"key 61 down 180000"}, 0},
      {"wheel up three", {R"({"type":"wheel","w":10,"h":10,"dy":-3})"}, {"wheel 3 0"}, 0},
      {"wheel down one", {R"({"type":"wheel","w":10,"h":10,"dy":1})"}, {"wheel -1 0"}, 0},
      {"wheel half a step", {R"({"type":"wheel","w":10,"h":10,"dy":0.5})"}, {"wheel 0 0"}, 0},
      {"wheel -2.7 truncates", {R"({"type":"wheel","w":10,"h":10,"dy":-2.7})"}, {"wheel 2 0"}, 0},
      {"wheel keeps the buttons",
       {R"({"type":"pointer","w":10,"h":10,"buttons":1})", R"({"type":"wheel","x":5,"w":10,"h":10,"dy":2})"},
       {"wheel -2 0"},
       1},
      {"text of 45 characters", {R"({"type":"text","text":")" + std::string(45, 'q') + "\"}"},
       {"text 20", "text 20", "text 5"}, 0},
      {"a heartbeat posts nothing", {R"({"type":"heartbeat"})"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputState st;
    std::vector<Post> last;
    for (const auto& l : c.lines) {
      auto r = st.Apply(ev(l), Display);
      ASSERT_TRUE(r);
      last = *r;
    }
    EXPECT_EQ(describe(last), c.want);
    EXPECT_EQ(st.Buttons, c.buttons);
  }
}

TEST(InputState, RefusalsLeaveTheStateAlone) {
  InputState st;
  ASSERT_TRUE(st.Apply(ev(R"({"type":"key","keysym":65505,"down":true})"), Display));
  ASSERT_TRUE(st.Apply(ev(R"({"type":"pointer","x":1,"y":2,"w":10,"h":10,"buttons":1})"), Display));
  InputState before = st;
  struct Case {
    std::string line;
    InputError want;
  } cases[] = {
      {R"({"type":"key","keysym":16777281,"down":true})", InputError::UnsupportedKey},
      {R"({"type":"key","keysym":0,"down":true})", InputError::Invalid},
      {R"({"type":"pointer","x":10,"y":2,"w":10,"h":10})", InputError::Invalid},
      {R"({"type":"wheel","x":1,"y":2,"w":10,"h":10,"dy":9})", InputError::Invalid},
      {R"({"type":"text","text":"\u0007"})", InputError::Invalid},
      {R"({"type":"mystery"})", InputError::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = st.Apply(ev(c.line), Display);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(st.Keys, before.Keys);
    EXPECT_EQ(st.Buttons, before.Buttons);
    EXPECT_EQ(st.X, before.X);
    EXPECT_EQ(st.Y, before.Y);
  }
}

TEST(InputState, ReleaseAllLetsGoOfKeysThenButtons) {
  InputState st;
  for (auto l : {R"({"type":"key","keysym":65505,"down":true})", R"({"type":"key","keysym":97,"down":true})",
                 R"({"type":"key","keysym":65293,"down":true})",
                 R"({"type":"pointer","x":5,"y":5,"w":10,"h":10,"buttons":7})"}) {
    ASSERT_TRUE(st.Apply(ev(l), Display));
  }
  EXPECT_EQ(st.Flags(), modflag::Shift);
  EXPECT_EQ(describe(st.ReleaseAll()),
            (std::vector<std::string>{"key 0 up 20000", "key 36 up 20000", "key 56 up 0", "mouse 2 0 820,500 0",
                                      "mouse 26 2 820,500 0", "mouse 4 1 820,500 0"}));
  EXPECT_TRUE(st.Keys.empty());
  EXPECT_EQ(st.Buttons, 0);
  EXPECT_EQ(st.Flags(), 0u);
  EXPECT_TRUE(st.ReleaseAll().empty());

  // Keysyms compare unsigned: a Unicode-range keysym sorts after the modifiers.
  InputState wide;
  wide.Keys = {{0x1000041, 7}, {0xFFE3, 59}, {0x20, 49}};
  EXPECT_EQ(describe(wide.ReleaseAll()), (std::vector<std::string>{"key 49 up 40000", "key 59 up 0", "key 7 up 0"}));
}

TEST(LineCutter, CutsAtLineFeedsWithinTheLimit) {
  using L = LineCutter::Line;
  std::string at(8, 'a'), over(9, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<L> want;
  } cases[] = {
      {"lines and an unended last", {"one\ntwo\r\nthree"}, {{false, "one"}, {false, "two"}, {false, "three"}}},
      {"split across chunks", {"o", "ne\r", "\ntw", "o\n"}, {{false, "one"}, {false, "two"}}},
      {"empty lines count", {"\n\r\n"}, {{false, ""}, {false, ""}}},
      {"a carriage return inside stays", {"a\rb\n"}, {{false, "a\rb"}}},
      {"the limit is read", {at + "\n"}, {{false, at}}},
      {"the limit and a carriage return", {at + "\r\n"}, {{false, at}}},
      {"one byte over", {over + "\n", "ok\n"}, {{true, ""}, {false, "ok"}}},
      {"over, streamed", {"aaaa", "aaaa", "aaaa", "aaaa", "\nok"}, {{true, ""}, {false, "ok"}}},
      {"over and unended", {over}, {{true, ""}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineCutter cut(8);
    std::vector<L> got;
    for (const auto& ch : c.chunks) {
      cut.Feed(ch);
      while (auto l = cut.Next()) got.push_back(*l);
    }
    cut.Close();
    while (auto l = cut.Next()) got.push_back(*l);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Post, RecordsAsJSON) {
  EXPECT_EQ(JsonLine(ToJSON(Post{post::Key{36, true, 0x20000}})),
            "{\"key\":{\"code\":36,\"down\":true,\"flags\":131072}}\n");
  EXPECT_EQ(JsonLine(ToJSON(Post{post::Mouse{6, 0, 1.5, 2, 0}})),
            "{\"mouse\":{\"button\":0,\"flags\":0,\"type\":6,\"x\":1.5,\"y\":2}}\n");
  EXPECT_EQ(JsonLine(ToJSON(Post{post::Wheel{-2, 0}})), "{\"wheel\":{\"flags\":0,\"lines\":-2}}\n");
  EXPECT_EQ(JsonLine(ToJSON(Post{post::Text{u"h\xD83D\xDE42"}})), "{\"text\":{\"units\":[104,55357,56898]}}\n");
}

}  // namespace
}  // namespace cucore
