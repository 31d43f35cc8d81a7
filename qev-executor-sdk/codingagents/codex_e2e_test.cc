// Codex turns end to end: a real client on the loopback executor service,
// the executor core, the brain host built by NewACPAgent with the "codex"
// profile driving the fake codex app-server as a real process, the real turn
// sink and the local tool route running real bash in a temporary work root.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/signals.h"
#include "qev-executor-sdk/codingagents/claude_testing.h"
#include "qev-executor-sdk/codingagents/e2e_testing.h"
#include "qev-executor-sdk/codingagents/codex_app.h"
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

const bool codexE2ESigpipe = (base::IgnoreSigpipe(), true);

json::Value text(const std::string& t) { return json::Value{{"type", "text"}, {"text", t}}; }

class CodexE2ETest : public claudetest::E2EStackTest {
 protected:
  CodexE2ETest() : E2EStackTest("codex") {}
  void SetUp() override {
    E2EStackTest::SetUp();
    stdfs::create_directories(dir.Join("home"));
    std::ofstream(dir.Join("home/auth.json")) << "{}";
  }
  void startStack(const json::Value& script) {
    E2EStackTest::startStack(script, [&](ACPAgentOptions& o) {
      o.Profile = "codex";
      o.Codex.Pins = claudetest::fakePins(program, "0.168.0", "0.169.0");
      o.Env = {"CODEX_FAKE_SCRIPT=" + dir.Join("script.json"), "CODEX_FAKE_RECORD=" + dir.Join("record"),
               "CODEX_HOME=" + dir.Join("home")};
    });
  }

  // A fresh stack in an emptied directory, for the next case of a table.
  void restart() {
    TearDown();
    for (const auto& e : stdfs::directory_iterator(dir.path())) stdfs::remove_all(e.path());
    SetUp();
  }
  // The lines the fake read for one method.
  std::vector<json::Value> linesOf(const std::string& method) {
    std::vector<json::Value> out;
    for (auto& r : claudetest::recordsOf(dir.Join("record"), "in")) {
      auto v = json::Parse(r["in"].get<std::string>(), size_t{1} << 26);
      if (v && v->value("method", "") == method) out.push_back(*v);
    }
    return out;
  }
  json::Value startTurn(const std::string& turn, const std::string& words, const std::string& inputID = "in_1") {
    auto r = platform->Call("turn.start",
                            {{"session_id", "s1"}, {"turn_id", turn}, {"input_id", inputID},
                             {"input", json::Value::array({text(words)})}},
                            60s);
    EXPECT_TRUE(r && r->Result) << (r && r->Error ? r->Error->dump() : "turn.start not answered");
    return r && r->Result ? *r->Result : json::Value();
  }
  static const agenttest::RecordedEvent* find(const std::vector<agenttest::RecordedEvent>& evs, const std::string& type) {
    for (const auto& e : evs)
      if (e.Type == type) return &e;
    return nullptr;
  }
  static std::string outcomeOf(const std::vector<agenttest::RecordedEvent>& evs) {
    const auto* idle = find(evs, "session.status_idle");
    return idle ? idle->Event.value("turn_outcome", "") : "no idle event";
  }
};

json::Value note(const std::string& method, json::Value params) {
  return {{"raw", json::Value{{"method", method}, {"params", std::move(params)}}.dump()}};
}
json::Value delta(const std::string& t) {
  return note("item/agentMessage/delta", {{"turnId", "ct1"}, {"itemId", "m1"}, {"delta", t}});
}
json::Value completed(const std::string& turn, const std::string& status, json::Value error = nullptr) {
  return note("turn/completed", {{"turn", {{"id", turn}, {"status", status}, {"error", std::move(error)}}}});
}
json::Value turnRule(json::Value after, const std::string& turn = "ct1") {
  return {{"result", {{"turn", {{"id", turn}}}}}, {"after", std::move(after)}};
}
json::Value turnError(const std::string& message) {
  return {{"message", message}, {"codexErrorInfo", nullptr}, {"additionalDetails", ""}};
}
// A turn/interrupt the fake honours by ending ct1 as interrupted.
json::Value honoured() {
  return {{"before", json::Value::array({completed("ct1", "interrupted")})}, {"result", json::Value::object()}};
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

TEST_F(CodexE2ETest, StreamedMessageAndReasoningBecomeEvents) {
  json::Value after = json::Value::array({
      delta("Hel"), delta("lo "), delta("world"),
      note("item/completed", {{"turnId", "ct1"}, {"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "Hello world"}}}}),
      note("item/reasoning/textDelta", {{"turnId", "ct1"}, {"itemId", "r1"}, {"delta", "thinking hard"}}),
      note("item/completed", {{"item", {{"type", "reasoning"}, {"id", "r1"}, {"summary", json::Value::array()},
                                        {"content", json::Value::array()}}}}),
      completed("ct1", "completed"),
  });
  startStack({{"methods", {{"turn/start", turnRule(after)}}}});
  startTurn("t1", "hi");
  auto evs = turnEvents("t1");
  EXPECT_EQ(outcomeOf(evs), "completed");
  const auto* message = find(evs, "agent.message");
  const auto* thinking = find(evs, "agent.thinking");
  ASSERT_TRUE(message && thinking);
  EXPECT_EQ(message->Event["content"], (json::Value::array({text("Hello world")})));
  EXPECT_EQ(thinking->Event["content"], (json::Value::array({text("thinking hard")})));
  // Each stream's deltas carry the id of the event that completes it.
  std::vector<std::string> said, thought;
  for (const auto& d : platform->Deltas()) {
    if (d.TurnID != "t1") continue;
    if (d.Event.value("event_id", "") == message->EventID) said.push_back(d.Event.value("text", ""));
    if (d.Event.value("event_id", "") == thinking->EventID) thought.push_back(d.Event.value("text", ""));
  }
  EXPECT_EQ(said, (std::vector<std::string>{"Hel", "lo ", "world"}));
  EXPECT_EQ(thought, (std::vector<std::string>{"thinking hard"}));
}

TEST_F(CodexE2ETest, HowTurnsEnd) {
  const json::Value tooLong =
      turnRule(json::Value::array({completed("ct1", "failed", turnError("bad request: \"context_length_exceeded\""))}));
  const json::Value cut = turnError("stream ended: reason: max_output_tokens");
  struct Case {
    std::string name;
    json::Value methods;
    std::string error, message;  // the session.error; empty: none
    size_t starts, compacts, interrupts;
  };
  const std::vector<Case> cases = {
      {"context too large twice",
       {{"turn/start", tooLong},
        {"thread/compact/start", turnRule(json::Value::array({completed("cc1", "completed")}), "cc1")}},
       "context_too_large",
       "context_too_large: bad request: \"context_length_exceeded\"",
       2, 1, 0},
      {"four output-limit cuts",
       {{"turn/start", json::Value::array({turnRule(json::Value::array({delta("part"), completed("ct1", "incomplete", cut)})),
                                           turnRule(json::Value::array({completed("ct1", "incomplete", cut)}))})}},
       "output_limit_reached",
       "output_limit_reached: the model reply was cut at its output limit",
       4, 0, 0},
      {"completed before the answer",
       {{"turn/start", {{"before", json::Value::array({completed("ct1", "completed")})}, {"result", {{"turn", {{"id", "ct1"}}}}}}}},
       "", "", 1, 0, 0},
      {"built-in before the id",
       {{"turn/start", {{"before", json::Value::array({note("item/started", {{"item", {{"type", "commandExecution"}}}})})},
                        {"result", {{"turn", {{"id", "ct1"}}}}}}},
        {"turn/interrupt", honoured()}},
       "agent_protocol_error",
       "agent_protocol_error: tool_catalog_violation: codex started a built-in commandExecution, not a platform tool",
       1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startStack({{"methods", c.methods}});
    startTurn("t1", "hi");
    auto evs = turnEvents("t1");
    const auto* err = find(evs, "session.error");
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << err->Event.dump();
      EXPECT_EQ(outcomeOf(evs), "completed");
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Event["error"].value("type", ""), c.error);
      EXPECT_EQ(err->Event["error"].value("message", ""), c.message);
      EXPECT_EQ(outcomeOf(evs), "failed");
    }
    EXPECT_EQ(linesOf("turn/start").size(), c.starts);
    EXPECT_EQ(linesOf("thread/compact/start").size(), c.compacts);
    auto interrupts = linesOf("turn/interrupt");
    ASSERT_EQ(interrupts.size(), c.interrupts);
    for (const auto& i : interrupts) EXPECT_EQ(i["params"]["turnId"], "ct1");
    restart();
  }
}

TEST_F(CodexE2ETest, CancelHonouredWithinTheGraceOrTheProcessStopped) {
  for (bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "honoured" : "ignored");
    json::Value after = json::Value::array({delta("x"), {{"waitFile", dir.Join("never")}}});
    startStack({{"methods", {{"turn/start", turnRule(after)},
                             {"turn/interrupt", honour ? honoured() : json::Value{{"result", json::Value::object()}}}}}});
    startTurn("t1", "hi");
    ASSERT_TRUE(platform->WaitDeltas(1, 60s));
    auto cancel = platform->Call("turn.cancel", {{"session_id", "s1"}, {"turn_id", "t1"}}, 60s);
    ASSERT_TRUE(cancel && cancel->Result);
    EXPECT_EQ(cancel->Result->value("canceled", false), true);
    auto evs = turnEvents("t1");
    EXPECT_EQ(outcomeOf(evs), "canceled");
    EXPECT_EQ(find(evs, "session.error"), nullptr);
    ASSERT_EQ(linesOf("turn/interrupt").size(), 1u);
    // An ignored interrupt costs the app-server its process.
    EXPECT_EQ(claudetest::liveChildren("codex"), honour ? 1 : 0);
    restart();
  }
}

TEST_F(CodexE2ETest, SteeringHeldWhileTextStreamsRunsAsTheNextTurn) {
  json::Value first = turnRule(json::Value::array({delta("x"), {{"waitFile", dir.Join("go")}}, completed("ct1", "completed")}));
  json::Value second = turnRule(json::Value::array({completed("ct2", "completed")}), "ct2");
  startStack({{"methods", {{"turn/start", json::Value::array({first, second})}}}});
  startTurn("t1", "hi");
  ASSERT_TRUE(platform->WaitDeltas(1, 60s));
  auto in = platform->Call("turn.input",
                           {{"session_id", "s1"}, {"turn_id", "t1"}, {"input_id", "in_2"},
                            {"input", json::Value::array({text("more")})}},
                           60s);
  ASSERT_TRUE(in && in->Result) << (in && in->Error ? in->Error->dump() : "turn.input not answered");
  auto* adapter = dynamic_cast<CodexAdapter*>(&host->adapter());
  ASSERT_TRUE(adapter);
  auto convs = adapter->conversations();
  ASSERT_EQ(convs.size(), 1u);
  // Only text streams: the input is held, not steered into the turn.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (convs[0]->heldInputs() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(convs[0]->heldInputs(), 1u);
  std::ofstream(dir.Join("go")) << "";
  auto evs = turnEvents("t1");
  EXPECT_EQ(outcomeOf(evs), "completed");
  EXPECT_TRUE(linesOf("turn/steer").empty());
  auto starts = linesOf("turn/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["params"]["input"], (json::Value::array({text("more")})));
}

}  // namespace
}  // namespace codexe2etest
}  // namespace qevexecutor
