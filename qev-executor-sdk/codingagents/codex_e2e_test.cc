// Codex turns end to end: a real client on the loopback executor service,
// the executor core, the brain host built by NewACPAgent with the "codex"
// profile driving the fake codex app-server as a real process, the real turn
// sink and the local tool route running real bash in a temporary work root.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/signals.h"
#include "qev-executor-sdk/codingagents/claude_testing.h"
#include "qev-executor-sdk/codingagents/profiles.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/testing/acp_testing.h"
#include "qev-executor-sdk/testing/agent_testing.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace codexe2etest {
namespace {

namespace stdfs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Req = agenttest::FakeAgentPlatform::RecordedRequest;
using ReqAnswer = agenttest::FakeAgentPlatform::RequestAnswer;

const bool codexE2ESigpipe = (base::IgnoreSigpipe(), true);

json::Value text(const std::string& t) { return json::Value{{"type", "text"}, {"text", t}}; }

class CodexE2ETest : public agenttest::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Questions about a command that mentions "sneaky" are denied.
    platform->SetRequestScript([](const Req& r, int) {
      ReqAnswer a;
      if (r.Method == "session.history") {
        a.Kind = ReqAnswer::Reply;
        a.Value = json::Value{{"events", json::Value::array()}, {"has_more", false}};
        return a;
      }
      if (r.Method != "interaction.request") return a;
      const bool sneaky = r.Params.dump().find("sneaky") != std::string::npos;
      a.Kind = ReqAnswer::Reply;
      a.Value = json::Value{{"accepted", true}};
      a.Then.push_back({"interaction.response", json::Value{{"session_id", r.Params["session_id"]},
                                                            {"interaction_id", r.Params["interaction_id"]},
                                                            {"outcome", sneaky ? "deny" : "allow"}}});
      return a;
    });
    stdfs::create_directories(dir.Join("bin"));
    program = dir.Join("bin/codex");
    stdfs::copy_file(testsupport::FakeProgram("codex"), program);
    stdfs::create_directories(dir.Join("home"));
    std::ofstream(dir.Join("home/auth.json")) << "{}";
    stdfs::permissions(program, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                    stdfs::perms::others_read | stdfs::perms::others_exec);
  }
  void TearDown() override {
    if (client) (void)client->Stop(base::Context::Background(), "done");
    client.reset();
    if (host) (void)host->Close();
    host.reset();
    if (core) {
      core->background().killAll();
      core->Close();
    }
    AgentTest::TearDown();
    EXPECT_EQ(claudetest::liveChildren("codex"), 0);
  }
  void startStack(const json::Value& script) {
    std::ofstream(dir.Join("script.json")) << script.dump();
    auto c = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 8});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
    ACPAgentOptions o;
    o.Profile = "codex";
    o.Codex.Pins = claudetest::fakePins(program, "0.168.0", "0.169.0");
    o.Command = {program};
    o.Env = {"CODEX_FAKE_SCRIPT=" + dir.Join("script.json"), "CODEX_FAKE_RECORD=" + dir.Join("record"),
             "CODEX_HOME=" + dir.Join("home")};
    o.StateDir = dir.Join("state");
    o.Core = core;
    o.AllowedRoots = {dir.Join("work")};
    o.CancelGrace = 2s;
    o.KillGrace = 2s;
    auto h = NewACPAgent(base::Context::Background(), std::move(o));
    ASSERT_TRUE(h) << h.error().message();
    host = *h;
    start(host->Capability(), host);
  }
  std::vector<agenttest::RecordedEvent> turnEvents(const std::string& turn) {
    bool idle = platform->WaitAcked(
        [&](const std::vector<agenttest::RecordedEvent>& evs) {
          for (const auto& e : evs)
            if (e.TurnID == turn && e.Type == "session.status_idle") return true;
          return false;
        },
        60s);
    EXPECT_TRUE(idle) << "turn " << turn << " did not end";
    std::vector<agenttest::RecordedEvent> out;
    for (auto& e : platform->Acked())
      if (e.TurnID == turn) out.push_back(e);
    return out;
  }

  testsupport::TempDir dir;
  std::string program;
  std::shared_ptr<Core> core;
  std::shared_ptr<BrainHost> host;
};

json::Value note(const std::string& method, json::Value params) {
  return {{"raw", json::Value{{"method", method}, {"params", std::move(params)}}.dump()}};
}
json::Value delta(const std::string& t) {
  return note("item/agentMessage/delta", {{"turnId", "ct1"}, {"itemId", "m1"}, {"delta", t}});
}
json::Value toolCallStep(int id, const std::string& callID, const std::string& command) {
  return {{"request",
           {{"id", id},
            {"method", "item/tool/call"},
            {"params", {{"turnId", "ct1"}, {"callId", callID}, {"tool", "bash"}, {"arguments", {{"command", command}}}}}}}};
}

TEST_F(CodexE2ETest, StreamedTextAnAllowedCallAndADeniedOne) {
  json::Value after = json::Value::array({
      delta("let "), delta("me "), delta("look"),
      note("item/completed", {{"turnId", "ct1"}, {"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "let me look"}}}}),
      toolCallStep(100, "call_1", "echo made > made.txt"),
      {{"waitFor", {{"answer", 100}}}},
      toolCallStep(101, "call_2", "echo sneaky > sneaky.txt"),
      {{"waitFor", {{"answer", 101}}}},
      note("turn/completed", {{"turn", {{"id", "ct1"}, {"status", "completed"}}}}),
  });
  startStack({{"methods", {{"turn/start", {{"result", {{"turn", {{"id", "ct1"}}}}}, {"after", after}}}}}});
  auto r = platform->Call("turn.start",
                          {{"session_id", "s1"}, {"turn_id", "t1"}, {"input_id", "in_1"},
                           {"input", json::Value::array({text("run it")})}},
                          60s);
  ASSERT_TRUE(r && r->Result) << (r && r->Error ? r->Error->dump() : "turn.start not answered");
  EXPECT_EQ((*r->Result)["effective"].value("harness", ""), "codex");
  auto evs = turnEvents("t1");
  std::vector<const agenttest::RecordedEvent*> results;
  const agenttest::RecordedEvent* idle = nullptr;
  for (const auto& e : evs) {
    if (e.Type == "agent.tool_result") results.push_back(&e);
    if (e.Type == "session.status_idle") idle = &e;
  }
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Event.value("turn_outcome", ""), "completed");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->Event.value("is_error", true), false);
  EXPECT_EQ(results[1]->Event.value("is_error", false), true);
  // The allowed command ran in the session's workspace; the denied one never ran.
  EXPECT_EQ(acptest::readFile(core->workspace("acp", "s1") + "/made.txt"), "made\n");
  EXPECT_FALSE(stdfs::exists(core->workspace("acp", "s1") + "/sneaky.txt"));
  // The app-server got one answer per call: success, then the refusal.
  std::map<int, json::Value> answers;
  for (auto& a : claudetest::recordsOf(dir.Join("record"), "answer")) answers[a["answer"]["id"].get<int>()] = a["answer"];
  EXPECT_EQ(answers[100]["result"]["success"], true);
  EXPECT_EQ(answers[101]["result"]["success"], false);
  std::string deltas;
  for (const auto& d : platform->Deltas())
    if (d.TurnID == "t1") deltas += d.Event.value("text", "");
  EXPECT_EQ(deltas, "let me look");
}

}  // namespace
}  // namespace codexe2etest
}  // namespace qevexecutor
