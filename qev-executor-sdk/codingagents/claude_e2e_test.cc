// Claude Code turns end to end: a real client on the loopback executor
// service, the executor core, the brain host built by NewACPAgent with the
// "claude-code" profile driving the fake claude as a real process, the
// adapter's tool server, the real turn sink and the local tool route running
// real bash in a temporary work root.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/signals.h"
#include "qev-executor-sdk/codingagents/claude_testing.h"
#include "qev-executor-sdk/codingagents/e2e_testing.h"
#include "qev-executor-sdk/codingagents/profiles.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/testing/acp_testing.h"
#include "qev-executor-sdk/testing/agent_testing.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace stdfs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const bool claudeE2ESigpipe = (base::IgnoreSigpipe(), true);

json::Value text(const std::string& t) { return json::Value{{"type", "text"}, {"text", t}}; }

class ClaudeE2ETest : public claudetest::E2EStackTest {
 protected:
  ClaudeE2ETest() : E2EStackTest("claude") {}
  void startStack(const json::Value& script) {
    E2EStackTest::startStack(script, [&](ACPAgentOptions& o) {
      o.Profile = "claude-code";
      o.ClaudeCLI.Pins = claudetest::fakePins(program);
      o.Env = {"CLAUDE_FAKE_SCRIPT=" + dir.Join("script.json"), "CLAUDE_FAKE_RECORD=" + dir.Join("record"),
               "CLAUDE_CONFIG_DIR=" + dir.Join("config")};
    });
  }
};

TEST_F(ClaudeE2ETest, AnAllowedCallRunsOnceAndAnUnaskedOneIsAskedFirst) {
  const json::Value made = {{"command", "echo made > made.txt"}};
  const json::Value sneaky = {{"command", "echo sneaky > sneaky.txt"}};
  startStack({{"turns",
               {{"run it",
                 {{{"text", "let me look"}},
                  {{"ask", {{"tool", "mcp__qev__bash"}, {"input", made}, {"id", "toolu_1"}}}},
                  {{"tool", {{"name", "bash"}, {"input", made}, {"id", "toolu_1"}}}},
                  {{"tool", {{"name", "bash"}, {"input", sneaky}, {"id", "toolu_2"}}}},
                  {{"text", "all done"}}}}}}});
  auto r = platform->Call("turn.start",
                          {{"session_id", "s1"}, {"turn_id", "t1"}, {"input_id", "in_1"},
                           {"input", json::Value::array({text("run it")})}},
                          60s);
  ASSERT_TRUE(r && r->Result) << (r && r->Error ? r->Error->dump() : "turn.start not answered");
  EXPECT_EQ((*r->Result)["effective"].value("harness", ""), "claude-code");
  auto evs = turnEvents("t1");
  std::vector<const agenttest::RecordedEvent*> uses, results;
  const agenttest::RecordedEvent* idle = nullptr;
  for (const auto& e : evs) {
    if (e.Type == "agent.tool_use") uses.push_back(&e);
    if (e.Type == "agent.tool_result") results.push_back(&e);
    if (e.Type == "session.status_idle") idle = &e;
  }
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Event.value("turn_outcome", ""), "completed");
  // Each call announced once and its result reported once, though claude
  // echoed both results.
  ASSERT_EQ(uses.size(), 2u);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->Event.value("tool_use_id", ""), uses[0]->EventID);
  EXPECT_EQ(results[0]->Event.value("is_error", true), false);
  EXPECT_EQ(results[1]->Event.value("is_error", false), true);
  // The allowed command ran in the session's workspace; the call claude made
  // without asking was put to the person, denied and never run.
  EXPECT_EQ(acptest::readFile(core->workspace("acp", "s1") + "/made.txt"), "made\n");
  EXPECT_FALSE(stdfs::exists(core->workspace("acp", "s1") + "/sneaky.txt"));
  auto asked = platform->Requests("interaction.request");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_THAT(asked[1].Params.dump(), HasSubstr("sneaky"));
  // Streamed text arrived as deltas.
  std::string deltas;
  for (const auto& d : platform->Deltas())
    if (d.TurnID == "t1") deltas += d.Event.value("text", "");
  EXPECT_THAT(deltas, HasSubstr("let me look"));
}

}  // namespace
}  // namespace qevexecutor
