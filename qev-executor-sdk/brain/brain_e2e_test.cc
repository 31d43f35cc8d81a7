// Local agent turns end to end: a real client on the loopback executor
// service, the executor core, the brain host with the default adapter
// driving the fake agent program as a real process, the model proxy in front
// of a fake upstream, and the local tool route running real bash in a
// temporary work root.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/signals.h"
#include "qev-executor-sdk/brain/brain_korvi.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/turn_ledger.h"
#include "qev-executor-sdk/testing/acp_testing.h"
#include "qev-executor-sdk/testing/agent_testing.h"
#include "testsupport/fake_server.h"
#include "testsupport/fake_upstream.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace stdfs = std::filesystem;
using namespace agenttest;
using acptest::eventually;
using acptest::liveAgents;
using acptest::readFile;
using ::testing::HasSubstr;
using Req = FakeAgentPlatform::RecordedRequest;
using ReqAnswer = FakeAgentPlatform::RequestAnswer;

const bool sigpipeIgnored = (base::IgnoreSigpipe(), true);

json::Value text(const std::string& t) { return json::Value{{"type", "text"}, {"text", t}}; }

class BrainE2ETest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    upstream = testsupport::FakeUpstream::Start().value();
    // Every permission question is answered with `decision`; the platform
    // keeps no history of the sessions.
    platform->SetRequestScript([this](const Req& r, int) {
      ReqAnswer a;
      if (r.Method == "session.history") {
        a.Kind = ReqAnswer::Reply;
        a.Value = json::Value{{"events", json::Value::array()}, {"has_more", false}};
        return a;
      }
      if (r.Method != "interaction.request") return a;
      a.Kind = ReqAnswer::Reply;
      a.Value = json::Value{{"accepted", true}};
      a.Then.push_back({"interaction.response", json::Value{{"session_id", r.Params["session_id"]},
                                                            {"interaction_id", r.Params["interaction_id"]},
                                                            {"outcome", decision}}});
      return a;
    });
  }
  void TearDown() override {
    stopStack();
    AgentTest::TearDown();
    EXPECT_TRUE(eventually([] { return liveAgents() == 0; })) << "no agent outlives its host";
  }

  // The core, the host around the fake agent scripted with script, and a
  // client serving the host; a second call after stopStack is a restart on
  // the same work root and state folder.
  void startStack(const json::Value& script, const std::function<void(ACPAgentOptions&)>& edit = nullptr) {
    std::ofstream(dir.Join("script.json")) << script.dump();
    stdfs::create_directories(dir.Join("home"));
    auto c = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 8, .Env = {{"HOME", dir.Join("home")}}});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
    ACPAgentOptions o;
    o.Command = {testsupport::FakeProgram("acp_agent")};
    o.Env = {"ACP_AGENT_SCRIPT=" + dir.Join("script.json"), "ACP_AGENT_RECORD=" + dir.Join("record")};
    o.StateDir = stateDir();
    o.Core = core;
    o.AllowedRoots = {dir.Join("work")};
    o.Upstream.BaseURL = upstream->URL();
    o.CancelGrace = 1s;
    o.KillGrace = 1s;
    if (edit) edit(o);
    auto h = NewBrainHost(base::Context::Background(), std::make_shared<KorviAdapter>(), std::move(o));
    ASSERT_TRUE(h) << h.error().message();
    host = *h;
    start(host->Capability(), host);
  }
  void stopStack() {
    if (client) (void)client->Stop(base::Context::Background(), "restart");
    client.reset();
    if (host) (void)host->Close();
    host.reset();
    if (core) {
      core->background().killAll();
      core->Close();
    }
    core.reset();
  }

  std::string stateDir() { return dir.Join("state"); }
  std::string workspace(const std::string& session = "s1") { return core->workspace("acp", session); }

  json::Value startTurn(const std::string& turn, const json::Value& input, json::Value extra = json::Value::object(),
                        const std::string& session = "s1", const std::string& inputID = "in_1") {
    json::Value p{{"session_id", session}, {"turn_id", turn}, {"input_id", inputID}, {"input", input}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    // A resumed conversation is reopened inside turn.start: room for a slow start.
    auto r = platform->Call("turn.start", p, 60s);
    EXPECT_TRUE(r && r->Result) << (r && r->Error ? r->Error->dump() : "turn.start not answered");
    return r && r->Result ? *r->Result : json::Value::object();
  }
  void sendInput(const std::string& turn, const std::string& inputID, const std::string& words) {
    auto a = call("turn.input", json::Value{{"session_id", "s1"},
                                            {"turn_id", turn},
                                            {"input_id", inputID},
                                            {"input", json::Value::array({text(words)})}});
    EXPECT_EQ(a.code, 0) << a.message;
  }

  // The turn's acknowledged events once its idle event is in.
  std::vector<RecordedEvent> turnEvents(const std::string& turn, const std::string& session = "s1") {
    bool idle = platform->WaitAcked(
        [&](const std::vector<RecordedEvent>& evs) {
          for (const auto& e : evs)
            if (e.SessionID == session && e.TurnID == turn && e.Type == "session.status_idle") return true;
          return false;
        },
        60s);
    EXPECT_TRUE(idle) << "turn " << turn << " did not end";
    std::vector<RecordedEvent> out;
    for (auto& e : platform->Acked())
      if (e.SessionID == session && e.TurnID == turn) out.push_back(e);
    return out;
  }
  static std::vector<std::string> typesOf(const std::vector<RecordedEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.Type);
    return out;
  }
  static const RecordedEvent* find(const std::vector<RecordedEvent>& evs, const std::string& type) {
    for (const auto& e : evs)
      if (e.Type == type) return &e;
    return nullptr;
  }
  static std::string outcomeOf(const std::vector<RecordedEvent>& evs) {
    const RecordedEvent* idle = find(evs, "session.status_idle");
    return idle ? idle->Event.value("turn_outcome", "") : "no idle event";
  }
  std::string deltaText(const std::string& turn, const std::string& type = "agent.message") {
    std::string out;
    for (const auto& d : platform->Deltas())
      if (d.TurnID == turn && d.Event.value("event_type", "") == type) out += d.Event.value("text", "");
    return out;
  }

  // The params of every message with this method the agent received.
  std::vector<json::Value> sent(const std::string& method) { return acptest::recordedParams(dir.Join("record"), method); }
  std::vector<std::string> promptTexts() {
    std::vector<std::string> out;
    for (const auto& p : sent("session/prompt")) out.push_back(p["prompt"][0].value("text", ""));
    return out;
  }

  void touch(const std::string& path) { std::ofstream(path) << "go"; }

  std::unique_ptr<testsupport::FakeUpstream> upstream;
  testsupport::TempDir dir;
  std::shared_ptr<Core> core;
  std::shared_ptr<BrainHost> host;
  std::string decision = "allow";
};

json::Value bashSteps(const std::string& id, const json::Value& input) {
  return json::Value::array({
      json::Value{{"toolCall", {{"id", id}, {"name", "bash"}, {"title", "bash"}, {"input", input}}}},
      json::Value{{"permission", {{"id", id}, {"title", "bash"}, {"input", input}}}},
      json::Value{{"toolsCall", {{"id", id}, {"name", "bash"}, {"input", input}}}},
      json::Value{{"toolResult", {{"id", id}, {"fromCall", true}}}},
  });
}

TEST_F(BrainE2ETest, OneTurnRunsFromStartToIdleWithAnApprovedBashCall) {
  upstream->SetScript({.Events = {R"({"choices":[{"delta":{"content":"from the model"}}]})"}});
  json::Value cmd{{"command", "echo made | tee made.txt"}};
  json::Value steps = json::Value::array({json::Value{{"thought", "planning"}}, json::Value{{"chunk", "let me "}},
                                          json::Value{{"chunk", "look"}}});
  for (const auto& s : bashSteps("c1", cmd)) steps.push_back(s);
  steps.push_back(json::Value{{"model", {{"text", "sum up"}}}});
  steps.push_back(json::Value{{"message", {{"kind", "message"}, {"text", "all done"}}}});
  startStack(json::Value{{"prompts", {{"run it", steps}}}});

  json::Value res = startTurn("t1", json::Value::array({text("run it")}));
  EXPECT_EQ(res.value("accepted", false), true);
  EXPECT_EQ(res.value("resumed", true), false);
  EXPECT_TRUE(std::regex_match(res.value("executor_session_ref", ""), std::regex("s1@[0-9a-f]{16}")))
      << res.dump();
  EXPECT_EQ(res["effective"].value("permission_mode", ""), "default");
  EXPECT_EQ(res["effective"].value("harness", ""), "korvi");

  auto evs = turnEvents("t1");
  std::vector<std::string> types = typesOf(evs);
  EXPECT_EQ(types, (std::vector<std::string>{"session.status_running", "agent.tool_use", "agent.tool_result",
                                             "agent.message", "session.status_idle"}));
  const RecordedEvent* use = find(evs, "agent.tool_use");
  const RecordedEvent* result = find(evs, "agent.tool_result");
  const RecordedEvent* message = find(evs, "agent.message");
  const RecordedEvent* idle = find(evs, "session.status_idle");
  ASSERT_TRUE(use && result && message && idle);
  EXPECT_EQ(use->Event.value("name", ""), "bash");
  EXPECT_EQ(use->Event["input"], cmd);
  EXPECT_EQ(use->Event["evaluated_permission"].value("type", ""), "ask");
  EXPECT_EQ(result->Event.value("tool_use_id", ""), use->EventID);
  EXPECT_EQ(result->Event.value("is_error", true), false);
  EXPECT_THAT(result->Event["content"].dump(), HasSubstr("made"));
  EXPECT_EQ(message->Event["content"].dump(), json::Value::array({text("all done")}).dump());
  EXPECT_EQ(idle->Event.value("turn_outcome", ""), "completed");

  // The question went through the cloud, under the announced tool use.
  auto asked = platform->Requests("interaction.request");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Params.value("kind", ""), "permission");
  EXPECT_EQ(asked[0].Params.value("tool_name", ""), "bash");
  EXPECT_EQ(asked[0].Params.value("tool_use_id", ""), use->EventID);

  // Streamed text arrived as deltas, the model's through the proxy.
  EXPECT_THAT(deltaText("t1"), HasSubstr("let me look"));
  EXPECT_THAT(deltaText("t1"), HasSubstr("from the model"));
  EXPECT_THAT(deltaText("t1", "agent.thinking"), HasSubstr("planning"));
  EXPECT_EQ(upstream->Requests().size(), 1u);

  // The command really ran in the session's workspace.
  EXPECT_EQ(readFile(workspace() + "/made.txt"), "made\n");
}

TEST_F(BrainE2ETest, LaterInputsAreSteeredOrQueuedInArrivalOrder) {
  struct tc {
    std::string name;
    bool steering;
    std::vector<std::string> later;
    std::vector<std::string> prompts;  // what the agent was prompted with, in order
    std::vector<std::string> steered;
  } cases[] = {
      {"steering brain", true, {"second"}, {"first"}, {"second"}},
      {"brain without steering", false, {"second", "third"}, {"first", "second", "third"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh: the ledger of the last one counts t1 as done.
    stdfs::remove_all(stateDir());
    stdfs::remove(dir.Join("record"));
    stdfs::remove(dir.Join("gate"));
    json::Value script{{"prompts",
                        {{"first", json::Value::array({json::Value{{"waitFile", dir.Join("gate")}},
                                                       json::Value{{"steers", true}},
                                                       json::Value{{"chunk", "first done"}}})}}}};
    if (!c.steering) script["noSteering"] = true;
    startStack(script);
    startTurn("t1", json::Value::array({text("first")}));
    ASSERT_TRUE(eventually([&] { return sent("session/prompt").size() == 1; }));
    for (size_t i = 0; i < c.later.size(); i++) sendInput("t1", "in_" + std::to_string(i + 2), c.later[i]);
    if (c.steering) {
      ASSERT_TRUE(eventually([&] { return sent("_qev/session/steer").size() == c.steered.size(); }));
    }
    touch(dir.Join("gate"));

    auto evs = turnEvents("t1");
    EXPECT_EQ(outcomeOf(evs), "completed");
    EXPECT_EQ(promptTexts(), c.prompts);
    std::vector<std::string> steered;
    for (const auto& s : sent("_qev/session/steer")) steered.push_back(s["prompt"][0].value("text", ""));
    EXPECT_EQ(steered, c.steered);
    std::string said = deltaText("t1");
    for (const auto& s : c.steered) EXPECT_THAT(said, HasSubstr("steered: " + s));
    // Queued inputs ran as prompts of their own, after the first.
    if (!c.steering) {
      EXPECT_THAT(said, HasSubstr("first doneecho: secondecho: third"));
    }
    stopStack();
    AgentTest::TearDown();
    SetUp();
  }
}

TEST_F(BrainE2ETest, ACancelTheAgentIgnoresKillsItAfterTheGraceAndTheSessionGoesOn) {
  startStack(json::Value{{"ignoreTerm", true},
                         {"prompts",
                          {{"again", json::Value::array({json::Value{{"chunk", "back again"}}})},
                           {"*", json::Value::array({json::Value{{"chunk", "busy"}}, json::Value{{"hang", true}}})}}}});
  json::Value res = startTurn("t1", json::Value::array({text("work")}));
  ASSERT_TRUE(platform->WaitDeltas(1, 30s));
  auto cancel = call("turn.cancel", json::Value{{"session_id", "s1"}, {"turn_id", "t1"}});
  EXPECT_EQ(cancel.result.value("canceled", false), true) << cancel.message;
  auto evs = turnEvents("t1");
  EXPECT_EQ(outcomeOf(evs), "canceled");
  EXPECT_TRUE(eventually([] { return liveAgents() == 0; })) << "the agent that ignored the cancel was killed";

  // The next turn reopens the conversation by its reference in a new agent.
  json::Value again = startTurn("t2", json::Value::array({text("again")}),
                                json::Value{{"executor_session_ref", res["executor_session_ref"]}}, "s1", "in_2");
  EXPECT_EQ(again.value("executor_session_ref", ""), res.value("executor_session_ref", ""));
  auto evs2 = turnEvents("t2");
  EXPECT_EQ(outcomeOf(evs2), "completed");
  EXPECT_THAT(deltaText("t2"), HasSubstr("back again"));
}

TEST_F(BrainE2ETest, SuspensionReopensByReferenceAndCloseLeavesNothing) {
  startStack(json::Value::object());
  json::Value first = startTurn("t1", json::Value::array({text("hello")}));
  const std::string ref = first.value("executor_session_ref", "");
  turnEvents("t1");
  ASSERT_TRUE(stdfs::exists(ledgerPath(stateDir(), "s1")));

  ASSERT_FALSE(host->SuspendSession(base::Context::Background(), "s1"));
  json::Value second = startTurn("t2", json::Value::array({text("again")}), json::Value::object(), "s1", "in_2");
  EXPECT_EQ(second.value("executor_session_ref", ""), ref) << "the suspended reference is taken";
  EXPECT_EQ(second.value("resumed", false), true);
  EXPECT_FALSE(sent("session/load").empty()) << "the conversation was reopened, not made anew";
  turnEvents("t2");
  EXPECT_THAT(deltaText("t2"), HasSubstr("echo: again"));

  auto closed = call("session.close", json::Value{{"session_id", "s1"}, {"reason", "done"}});
  EXPECT_EQ(closed.result.value("closed", false), true) << closed.message;
  EXPECT_TRUE(eventually([&] { return core->session("acp", "s1") == nullptr; })) << "nothing left in the core";
  EXPECT_TRUE(eventually([&] { return !stdfs::exists(ledgerPath(stateDir(), "s1")); }));
  for (const auto& e : stdfs::directory_iterator(stdfs::path(ledgerPath(stateDir(), "s1")).parent_path()))
    ADD_FAILURE() << "left in the ledger folder: " << e.path();

  // Nothing left in the host either: the next turn starts a new conversation.
  json::Value third = startTurn("t3", json::Value::array({text("anew")}), json::Value::object(), "s1", "in_3");
  EXPECT_EQ(third.value("resumed", true), false);
  EXPECT_NE(third.value("executor_session_ref", ""), ref);
  turnEvents("t3");
}

TEST_F(BrainE2ETest, ARestartMidCallSettlesTheStartedBashCallWithoutRunningItAgain) {
  json::Value cmd{{"command", "echo run | tee -a runs.log; sleep 60"}};
  startStack(json::Value{{"prompts", {{"build", bashSteps("c1", cmd)}}}});
  json::Value res = startTurn("t1", json::Value::array({text("build")}));
  ASSERT_TRUE(eventually([&] { return readFile(workspace() + "/runs.log") == "run\n"; }, 60s));

  // What is on disk at this moment is all a killed service leaves behind.
  const std::string ledgerFile = ledgerPath(stateDir(), "s1");
  const std::string journalFile = qevexecutor::detail::ledgerJournalPath(ledgerFile);
  const std::string atCrash = readFile(ledgerFile), journalAtCrash = readFile(journalFile);
  ASSERT_THAT(atCrash + journalAtCrash, HasSubstr("started"));
  stopStack();
  AgentTest::TearDown();
  std::ofstream(ledgerFile, std::ios::trunc) << atCrash;
  std::ofstream(journalFile, std::ios::trunc) << journalAtCrash;

  SetUp();
  startStack(json::Value{{"prompts", {{"build", bashSteps("c1", cmd)}}}});
  startTurn("t1", json::Value::array({text("build")}),
            json::Value{{"executor_session_ref", res["executor_session_ref"]}});
  auto evs = turnEvents("t1");
  EXPECT_EQ(outcomeOf(evs), "completed");

  const std::string unknown =
      "outcome_unknown: the tool call was started before the executor restarted; whether it took effect is "
      "unknown, so it was not run again.";
  const std::string account =
      "[platform] The executor restarted while this turn was running. The interrupted tool calls were settled as "
      "follows:\n- bash " +
      json::Encode(cmd).value() + ": settled after the restart. Result (error):\n" + unknown +
      "\nContinue the original task from here.";
  auto prompts = sent("session/prompt");
  ASSERT_FALSE(prompts.empty());
  EXPECT_EQ(prompts.back()["prompt"][0].value("text", ""), account);
  EXPECT_EQ(prompts.back()["_meta"]["qev"].value("inputId", ""), "in_1:recovered");

  const RecordedEvent* result = find(evs, "agent.tool_result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Event.value("is_error", false), true);
  EXPECT_THAT(result->Event["content"].dump(), HasSubstr("outcome_unknown"));
  EXPECT_EQ(readFile(workspace() + "/runs.log"), "run\n") << "the started command did not run again";
}

// A 1x1 PNG.
std::string onePixelPNG() {
  return base::Base64Decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")
      .value();
}

TEST_F(BrainE2ETest, ImagesComeFromTheTurnsFilesEndpoint) {
  auto files = testsupport::FakeServer::Start().value();
  const std::string png = onePixelPNG();
  files->Handle("GET", "/files/", [&](const testsupport::RecordedRequest& r, base::httpserver::ResponseWriter& w) {
    if (r.Path == "/files/moved/content") {
      w.Header().Set("Location", "/elsewhere");
      (void)base::httpserver::Reply(w, 302, "");
      return;
    }
    (void)base::httpserver::Reply(w, 200, png, "image/png");
  });
  startStack(json::Value::object());
  json::Value meta{{"tools_mcp_url", files->URL() + "/mcp"}, {"tools_mcp_token", "files-token"}};

  struct tc {
    std::string name;
    std::string fileID, mime;
    std::string error;  // the session.error message; empty: the agent gets the image
  } cases[] = {
      {"a png", "fil_1", "image/png", ""},
      {"png bytes declared jpeg", "fil_2", "image/jpeg",
       "image \"pic\": its bytes are image/png, not the declared image/jpeg"},
      {"a redirect", "moved", "image/png", "image \"pic\": could not be downloaded: the platform answered HTTP 302"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string turn = "t" + std::to_string(++n);
    const size_t promptsBefore = sent("session/prompt").size();
    json::Value input = json::Value::array(
        {text("look"), json::Value{{"type", "file"}, {"file_id", c.fileID}, {"name", "pic"}, {"mime_type", c.mime}}});
    startTurn(turn, input, json::Value{{"metadata", meta}}, "s1", "in_" + turn);
    auto evs = turnEvents(turn);
    const RecordedEvent* err = find(evs, "session.error");
    auto prompts = sent("session/prompt");
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << err->Event.dump();
      ASSERT_EQ(prompts.size(), promptsBefore + 1);
      EXPECT_EQ(prompts.back()["prompt"],
                json::Value::array({text("look"), json::Value{{"type", "image"},
                                                              {"data", base::Base64Encode(png)},
                                                              {"mimeType", "image/png"}}}));
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Event["error"].value("message", ""), c.error);
      EXPECT_EQ(prompts.size(), promptsBefore) << "the agent got nothing";
    }
  }
  auto reqs = files->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Path, "/files/fil_1/content");
  EXPECT_EQ(reqs[0].Header.Get("Authorization"), "Bearer files-token");
}

}  // namespace
}  // namespace qevexecutor
