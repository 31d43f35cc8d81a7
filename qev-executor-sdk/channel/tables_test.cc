#include "qev-executor-sdk/channel/tables.h"

#include <gtest/gtest.h>

namespace qevexecutor {
namespace {

namespace json = base::json;

TEST(StartupTablesTest, MethodsKeyedByName) {
  const auto& methods = StartupTables().Methods;
  EXPECT_EQ(methods.size(), 52u);
  for (const auto& [key, row] : methods) EXPECT_EQ(key, row.Name);
}

TEST(StartupTablesTest, Patterns) {
  const Tables& t = StartupTables();
  struct Case {
    const RE2* re;
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {t.SafeName.get(), "a" + std::string(127, 'b'), true},
      {t.SafeName.get(), "a" + std::string(128, 'b'), false},
      {t.SafeName.get(), "_name", false},
      {t.SafeName.get(), "my.brain-1_x", true},
      {t.InputSkillHashPattern.get(), std::string(64, 'a'), true},
      {t.InputSkillHashPattern.get(), std::string(64, 'A'), false},
      {t.InputSkillHashPattern.get(), std::string(63, 'a'), false},
      {t.InputSkillIDPattern.get(), "skl_abc-1", true},
      {t.InputSkillIDPattern.get(), "skr_abc", false},
      {t.InputSkillRevisionPattern.get(), "skr_" + std::string(124, 'x'), true},
      {t.InputSkillRevisionPattern.get(), "skr_" + std::string(125, 'x'), false},
      {t.ContextIdentityPattern.get(), "user:42_x", true},
      {t.ContextIdentityPattern.get(), std::string(161, 'a'), false},
      {t.ContextOperationPattern.get(), "op:1", false},
      {t.MemorySlugPattern.get(), "notes-2", true},
      {t.MemorySlugPattern.get(), "Notes", false},
      {t.PackageNamePattern.get(), "g++", true},
      {t.PackageNamePattern.get(), "-rf", false},
      {t.SessionIDPattern.get(), "sess.1", true},
      {t.SessionIDPattern.get(), "sess 1", false},
      // Anchored at both ends: no partial match counts.
      {t.SessionIDPattern.get(), "ok\nbad line", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.re->pattern() + " " + c.text.substr(0, 20));
    EXPECT_EQ(RE2::FullMatch(c.text, *c.re), c.match);
    EXPECT_EQ(RE2::PartialMatch(c.text, *c.re), c.match);
  }
}

TEST(StartupTablesTest, SchemasSetsAndLists) {
  const Tables& t = StartupTables();
  EXPECT_EQ(t.AskUserQuestionSchema["required"], json::Value::array({"questions"}));
  const auto& q = t.AskUserQuestionSchema["properties"]["questions"];
  EXPECT_EQ(q["maxItems"], 4);
  EXPECT_EQ(q["items"]["properties"]["options"]["minItems"], 2);
  EXPECT_EQ(q["items"]["additionalProperties"], false);
  EXPECT_EQ(t.ComputerStepDescription["type"], "string");
  EXPECT_EQ(t.ComputerActionSchema["properties"]["action"]["enum"].size(), 13u);
  EXPECT_EQ(t.NativeComputerActionSchema["properties"]["action"]["enum"].size(), 11u);
  EXPECT_FALSE(t.NativeComputerActionSchema["properties"].contains("menu_path"));
  EXPECT_FALSE(t.ComputerObserveSchema.contains("required"));

  EXPECT_EQ(t.ImageTypes, (StringSet{"image/png", "image/jpeg", "image/gif", "image/webp"}));
  EXPECT_EQ(t.BaseEnv, (std::vector<std::string>{"PATH", "HOME", "USER", "LANG", "TMPDIR"}));
  EXPECT_EQ(t.CoreTools.size(), 6u);
  EXPECT_EQ(t.CUAKeyboardTools.size(), 3u);
  EXPECT_TRUE(t.EditableRoles.contains("AXSearchField"));
  EXPECT_EQ(t.CodexModelTools.dump(),
            R"({"tool_mode":null,"apply_patch_tool_type":null,"multi_agent_version":null,"experimental_supported_tools":[]})");
  // The executor core fills its own tables; the other layers' start empty
  // until their fillers are installed.
  EXPECT_TRUE(t.DeniedEnv.contains("LD_PRELOAD"));
  EXPECT_EQ(t.RequiredInput.at("bash"), std::vector<std::string>{"command"});
  EXPECT_TRUE(t.PlainTextTypes.empty());
  EXPECT_TRUE(base::Is(SetTableFillers({}), ErrTablesFilled));
}

TEST(StartupTablesTest, PinsFailClosedAndHarness) {
  const Tables& t = StartupTables();
  ASSERT_EQ(t.ClaudeCLIPins.size(), 2u);
  EXPECT_EQ(t.ClaudeCLIPins[0].Version, "2.1.318");
  EXPECT_EQ(t.CodexPins[1].Version, "0.169.0");
  for (const Pin& p : t.CodexPins) EXPECT_EQ(p.SHA256.size(), 4u);

  std::string digest(64, 'c');
  auto pins = detail::parsePins({"1.0", "2.0"}, "2.0/linux/amd64=" + digest);
  EXPECT_EQ(pins[1].SHA256.at("linux/amd64"), digest);
  // Without a configured digest, no computed digest can match.
  EXPECT_EQ(pins[0].SHA256.at("linux/amd64"), UnknownPinDigest);
  EXPECT_EQ(pins[1].SHA256.at("darwin/arm64"), UnknownPinDigest);

  HarnessKind h = detail::claudeCodeHarness(pins, "https://dl.example");
  EXPECT_EQ(h.ID, "claude-code");
  EXPECT_EQ(h.Adapter, "claude-cli");
  ASSERT_EQ(h.Releases.size(), 2u);
  EXPECT_EQ(h.Releases[1].Binary, "claude");
  const auto& art = h.Releases[1].Platforms.at("darwin/amd64");
  EXPECT_EQ(art.URL, "https://dl.example/claude-code-releases/2.0/darwin-x64/claude");
  EXPECT_EQ(h.Releases[1].Platforms.at("linux/amd64").SHA256, digest);
  EXPECT_EQ(h.OwnerEnv.size(), 5u);
  ASSERT_EQ(t.Harnesses.size(), 1u);
  EXPECT_EQ(t.Harnesses[0].Releases.size(), 2u);
}

TEST(StartupTablesTest, FillersAndToolNamePattern) {
  std::vector<std::string> order;
  TableFillers f;
  f.CUAToolActions = [&](ValueTable& m) {
    order.push_back("cua");
    for (const char* k : {"click", "double_click", "right_click", "type_text", "press_key", "hotkey", "scroll", "drag",
                          "launch_app", "bring_to_front", "invoke_menu", "get_window_state", "get_desktop_state",
                          "list_windows"})
      m[k] = json::Value::array();
  };
  f.PlainTextTypes = [&](StringSet& s) { order.push_back("plain"), s.insert("public.utf8-plain-text"); };
  f.DeniedEnv = [&](StringSet& s) { order.push_back("env"), s.insert("LD_PRELOAD"); };
  f.RequiredInput = [&](RequiredInputTable& m) { order.push_back("input"), m["bash"] = {"command"}; };
  f.ComputerSchema = [&](json::Value s, const json::Value& step) {
    s["properties"]["description"] = step;
    s["required"].push_back("description");
    return s;
  };
  int browser = 0;
  f.BrowserExtension = [&](json::Value s) { return ++browser, s; };
  auto t = detail::buildTables(f);
  EXPECT_EQ(order, (std::vector<std::string>{"cua", "plain", "env", "input"}));
  EXPECT_EQ(browser, 2);  // the two action schemas, not the observe one
  EXPECT_EQ(t->ComputerObserveSchema["required"], json::Value::array({"description"}));
  EXPECT_EQ(t->DeniedEnv, StringSet{"LD_PRELOAD"});

  struct Case {
    std::string text;
    std::string want;  // the whole match, "" for none
  };
  const Case cases[] = {
      {"then call `double_click` on it", "`double_click`"},
      {"use right_click here", "right_click"},
      {"just click.", "click"},
      {"get_desktop_state and get_window_state", "get_desktop_state"},
      {"clicked twice", ""},
      {"doubleclick", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    re2::StringPiece m;
    bool found = t->CUAToolName->Match(c.text, 0, c.text.size(), RE2::UNANCHORED, &m, 1);
    EXPECT_EQ(found ? std::string(m) : "", c.want);
  }
  // No tools: the pattern matches nothing at all.
  auto empty = detail::mustCompile("none", detail::toolNamePattern({}));
  EXPECT_FALSE(RE2::PartialMatch("click ``", *empty));
}

TEST(StartupTablesDeathTest, BadPatternOrSchemaStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(detail::mustCompile("broken", "^[a-z$"), "pattern broken does not compile: missing \\]");
  EXPECT_DEATH(detail::mustParseSchema("broken", R"({"type": )"), "schema broken does not parse");
  EXPECT_DEATH(detail::parsePins({"1.0"}, "1.0/linux/amd64=ABC"), "malformed pin setting");
}

}  // namespace
}  // namespace qevexecutor
