// Turns of the Codex adapter against the fake codex: the turn loop, the turn
// events reaching the sink and the app-server's tool calls.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/signals.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/codingagents/claude_testing.h"
#include "qev-executor-sdk/codingagents/codex_app.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace codexturntest {
namespace {

namespace json = base::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using claudetest::recordsOf;
using claudetest::TestSink;
using Output = TestSink::Output;
using ::testing::ElementsAre;

const bool turnSigpipe = (base::IgnoreSigpipe(), true);

std::string agentCode(const base::Error& err) {
  const auto* ae = base::As<AgentError>(err);
  return ae ? ae->Code : "";
}

template <class F>
bool eventually(F check) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Script pieces: notification lines and app-server requests.
json::Value note(const std::string& method, json::Value params) {
  return {{"raw", json::Value{{"method", method}, {"params", std::move(params)}}.dump()}};
}
json::Value completed(const std::string& turn, const std::string& status, json::Value error = nullptr) {
  return note("turn/completed", {{"turn", {{"id", turn}, {"status", status}, {"error", std::move(error)}}}});
}
json::Value msgDelta(const std::string& item, const std::string& text, const std::string& turn = "t1") {
  return note("item/agentMessage/delta", {{"turnId", turn}, {"itemId", item}, {"delta", text}});
}
json::Value toolCall(int id, json::Value params) {
  return {{"request", {{"id", id}, {"method", "item/tool/call"}, {"params", std::move(params)}}}};
}
json::Value waitAnswer(int id) { return {{"waitFor", {{"answer", id}}}}; }
json::Value turnRule(json::Value after, json::Value result = {{"turn", {{"id", "t1"}}}}) {
  return {{"result", std::move(result)}, {"after", std::move(after)}};
}
json::Value turnError(const std::string& message, json::Value info = nullptr, const std::string& details = "") {
  return {{"message", message}, {"codexErrorInfo", std::move(info)}, {"additionalDetails", details}};
}
// A turn/interrupt the fake honours by ending t1 as interrupted.
json::Value honoured() { return {{"before", json::Value::array({completed("t1", "interrupted")})}, {"result", json::Value::object()}}; }

class CodexTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    stdfs::create_directories(dir.Join("bin"));
    program = dir.Join("bin/codex");
    stdfs::copy_file(testsupport::FakeProgram("codex"), program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    home = dir.Join("home");
    stdfs::create_directories(home);
    std::ofstream(home + "/auth.json") << "{}";
    auto c = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 4});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
    stdfs::create_directories(dir.Join("work/w"));
  }
  void TearDown() override {
    if (host) (void)host->Close();
    host.reset();
    if (core) core->Close();
    EXPECT_EQ(claudetest::liveChildren("codex"), 0);
  }
  // Starts the adapter with the script and opens one conversation.
  void open(const json::Value& script, const std::string& model = "gpt-5.5", base::Duration cancelGrace = 2s) {
    std::ofstream(dir.Join("script.json")) << script.dump();
    ACPAgentOptions o;
    o.Profile = "codex";
    o.Command = {program};
    o.StateDir = dir.Join("state");
    o.Core = core;
    o.Env = {"CODEX_FAKE_SCRIPT=" + dir.Join("script.json"), "CODEX_FAKE_RECORD=" + dir.Join("record"),
             "CODEX_HOME=" + home};
    o.Codex.Pins = claudetest::fakePins(program, "0.168.0", "0.169.0");
    o.KillGrace = 2s;
    o.CancelGrace = cancelGrace;
    o.OnLog = [mu = logMu, logs = logs](const LogEvent& e) {
      std::lock_guard lk(*mu);
      logs->push_back(e.Level + " " + e.Message);
    };
    auto h = NewACPAgent(base::Context::Background(), std::move(o));
    ASSERT_TRUE(h) << h.error().message();
    host = *h;
    adapter = dynamic_cast<CodexAdapter*>(&host->adapter());
    ASSERT_TRUE(adapter);
    auto conv = adapter->Open(base::Context::Background(),
                              BrainOpen{.SessionID = "s1", .New = "s1@0000000000000001", .Cwd = dir.Join("work/w"),
                                        .SystemPrompt = "be brief", .Model = model, .Tools = {observe}});
    ASSERT_TRUE(conv) << conv.error().message();
    session = std::dynamic_pointer_cast<CodexConv>(*conv);
  }
  std::vector<json::Value> linesOf(const std::string& method) {
    std::vector<json::Value> out;
    for (auto& r : recordsOf(dir.Join("record"), "in")) {
      auto v = json::Parse(r["in"].get<std::string>(), size_t{1} << 26);
      if (v && v->value("method", "") == method) out.push_back(*v);
    }
    return out;
  }
  // The answers the fake read, by request id.
  std::map<int, json::Value> answers() {
    std::map<int, json::Value> out;
    for (auto& r : recordsOf(dir.Join("record"), "answer")) {
      if (r["answer"]["id"].is_number_integer()) out[r["answer"]["id"].get<int>()] = r["answer"];
    }
    return out;
  }
  bool logged(const std::string& line) {
    std::lock_guard lk(*logMu);
    return std::find(logs->begin(), logs->end(), line) != logs->end();
  }
  base::Error prompt(TestSink& sink, BrainInput in = {.InputID = "i1", .Text = "hi"}, base::Duration limit = 60s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    base::Error err = session->Prompt(ctx, sink, in);
    cancel();
    return err;
  }

  testsupport::TempDir dir;
  std::string program, home;
  std::shared_ptr<Core> core;
  std::shared_ptr<BrainHost> host;
  CodexAdapter* adapter = nullptr;
  std::shared_ptr<CodexConv> session;
  std::shared_ptr<base::Mutex> logMu = std::make_shared<base::Mutex>();
  std::shared_ptr<std::vector<std::string>> logs = std::make_shared<std::vector<std::string>>();
  const BrainTool observe{.Name = "computer_observe", .Description = "look", .Parameters = {{"type", "object"}}};
};

// ---- Events and tool calls ----

TEST_F(CodexTurnTest, MessagesReasoningAndToolCallsReachTheSink) {
  json::Value after = json::Value::array({
      note("turn/started", {{"turn", {{"id", "t1"}}}}),
      note("item/started", {{"turnId", "t1"}, {"item", {{"type", "agentMessage"}, {"id", "m1"}}}}),
      note("item/started", {{"turnId", "t1"}, {"item", {{"type", "dynamicToolCall"}, {"id", "d1"}}}}),
      msgDelta("m1", "Hel"), msgDelta("m1", "lo "), msgDelta("m1", ""),
      note("item/agentMessage/delta", "not an object"), note("item/agentMessage/delta", {{"delta", 5}}),
      note("some/unknown", {{"turnId", "t1"}}), msgDelta("m1", "world"),
      note("item/completed", {{"turnId", "t1"}, {"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "Hello world"}}}}),
      note("item/reasoning/textDelta", {{"turnId", "t1"}, {"itemId", "r1"}, {"delta", "thinking hard"}}),
      note("item/completed", {{"item", {{"type", "reasoning"}, {"id", "r1"}, {"summary", json::Value::array()}, {"content", json::Value::array()}}}}),
      note("item/completed", {{"item", {{"type", "reasoning"}, {"id", "r2"}}}}),
      note("item/completed", {{"item", {{"type", "reasoning"}, {"id", "r3"}, {"summary", {"a", "b"}}, {"content", {"c"}}}}}),
      note("item/completed", {{"item", {{"type", "reasoning"}, {"id", "r4"}, {"content", {"c", "d"}}}}}),
      toolCall(100, {{"turnId", "t1"}, {"callId", "c1"}, {"tool", "bash"}, {"arguments", {{"command", "ls"}}}}),
      waitAnswer(100),
      msgDelta("m9", "other turn", "t9"),
      toolCall(101, {{"turnId", "t1"}, {"callId", "c2"}, {"tool", "computer_observe"}, {"arguments", json::Value::object()}}),
      waitAnswer(101),
      toolCall(102, {{"callId", "c3"}, {"tool", "bash"}, {"namespace", "mcp"}, {"arguments", json::Value::object()}}),
      toolCall(103, {{"callId", "c4"}, {"tool", "shell"}, {"arguments", json::Value::object()}}),
      toolCall(104, {{"callId", "c5"}, {"tool", "bash"}, {"arguments", "ls"}}),
      toolCall(105, {{"callId", "c6"}, {"tool", "bash"}, {"namespace", nullptr}}),
      waitAnswer(102), waitAnswer(103), waitAnswer(104), waitAnswer(105),
      completed("t9", "failed"),
      completed("t1", "completed"),
  });
  open({{"methods", {{"turn/start", turnRule(after)}}}});
  TestSink sink;
  auto conv = session;
  sink.decide = [conv](const base::Context&, const BrainCall& call) {
    // What follows c1 comes once the turn's id is known.
    if (call.ID == "c1") {
      EXPECT_TRUE(eventually([&] { return conv->runningTurn() == "t1"; }));
    }
    return BrainDecision{.Outcome = call.ID == "c2" ? "deny" : "allow"};
  };
  sink.run = [](const base::Context&, const BrainCall& call) {
    return RouteResult{.Outcome = "executed", .Text = "ran " + call.Name,
                       .Images = {ContentBlock{.Type = "image", .Data = "aGk=", .MimeType = "image/png"}}};
  };
  ASSERT_FALSE(prompt(sink));
  EXPECT_THAT(sink.outputs(),
              ElementsAre(Output{"delta", "message", "m1", "Hel"}, Output{"delta", "message", "m1", "lo "},
                          Output{"delta", "message", "m1", "world"}, Output{"message", "message", "m1", "Hello world"},
                          Output{"delta", "thinking", "r1", "thinking hard"},
                          Output{"message", "thinking", "r1", "thinking hard"}, Output{"message", "thinking", "r3", "a\n\nb"},
                          Output{"message", "thinking", "r4", "c\n\nd"}, Output{"result", "", "c1", "ran bash", false},
                          Output{"result", "", "c2", "The user denied this tool call.", true},
                          Output{"result", "", "c6", "ran bash", false}));
  ASSERT_EQ(sink.runs().size(), 2u);
  EXPECT_EQ(sink.runs()[0].Input.at("command"), "ls");
  auto a = answers();
  auto refusal = [](const std::string& text) {
    return json::Value{{"contentItems", json::Value::array({{{"type", "inputText"}, {"text", text}}})}, {"success", false}};
  };
  EXPECT_EQ(a[100]["result"],
            (json::Value{{"contentItems", json::Value::array({{{"type", "inputText"}, {"text", "ran bash"}},
                                                              {{"type", "inputImage"}, {"imageUrl", "data:image/png;base64,aGk="}}})},
                         {"success", true}}));
  EXPECT_EQ(a[101]["result"], refusal("The user denied this tool call."));
  EXPECT_EQ(a[102]["result"], refusal("The tool bash is not available."));
  EXPECT_EQ(a[103]["result"], refusal("The tool shell is not available."));
  EXPECT_EQ(a[104]["result"], refusal("The arguments of bash are not a JSON object."));
  EXPECT_TRUE(logged("warn codex called \"bash\", which is not a tool of this turn: refused"));
  EXPECT_TRUE(logged("warn codex called \"shell\", which is not a tool of this turn: refused"));
  // The turn's parameters: the model, its default effort, the input.
  auto starts = linesOf("turn/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["params"]["model"], "gpt-5.5");
  EXPECT_EQ(starts[0]["params"]["effort"], "medium");
  EXPECT_EQ(starts[0]["params"]["threadId"], session->thread().Thread);
  EXPECT_EQ(starts[0]["params"]["input"], (json::Value::array({{{"type", "text"}, {"text", "hi"}}})));
  // Between prompts: notifications ignored, calls refused.
  std::shared_ptr<CodexProc> proc = session->process();
  proc->dispatch(R"({"id":7,"method":"item/tool/call","params":{"tool":"bash"}})");
  ASSERT_TRUE(eventually([&] { return answers().contains(7); }));
  EXPECT_EQ(answers()[7]["result"], refusal("No turn of this session is running."));
}

TEST_F(CodexTurnTest, InputItemsModelAndEffort) {
  open({{"methods", {{"turn/start", turnRule(json::Value::array({completed("t1", "completed")}))}}}}, "default");
  TestSink sink;
  BrainInput in{.InputID = "i1", .Images = {{"image/png", "ab"}, {"image/jpeg", "c"}},
                .Skills = {InputSkillDocument{.Name = "s", .Body = "x"}}};
  ASSERT_FALSE(prompt(sink, in));
  in.Effort = "high";
  in.Skills.clear();
  ASSERT_FALSE(prompt(sink, in));
  auto starts = linesOf("turn/start");
  ASSERT_EQ(starts.size(), 2u);
  const json::Value& p = starts[0]["params"];
  EXPECT_FALSE(p.contains("model"));
  EXPECT_EQ(p["effort"], "medium");
  ASSERT_EQ(p["input"].size(), 4u);
  EXPECT_TRUE(p["input"][0]["text"].get<std::string>().starts_with("Skills explicitly selected for this input only:\n["));
  EXPECT_EQ(p["input"][1], (json::Value{{"type", "image"}, {"url", "data:image/png;base64,YWI="}}));
  EXPECT_EQ(p["input"][2], (json::Value{{"type", "image"}, {"url", "data:image/jpeg;base64,Yw=="}}));
  EXPECT_EQ(p["input"][3], (json::Value{{"type", "text"}, {"text", ""}}));
  EXPECT_EQ(starts[1]["params"]["effort"], "high");
  EXPECT_EQ(starts[1]["params"]["input"].size(), 3u);
}

// ---- How turns end ----

TEST_F(CodexTurnTest, TurnEndsErrorsAndRefusedBuiltIns) {
  const json::Value ctxLong = turnError("request failed: {\"code\": \"context_length_exceeded\"}");
  struct Case {
    std::string name;
    json::Value turnStart;  // the rule (or rules) of turn/start
    std::string code, message;  // code empty: success
    json::Value interrupt = honoured();
  };
  const std::vector<Case> cases = {
      {"completed", turnRule(json::Value::array({completed("t1", "completed")})), "", ""},
      {"interrupted", turnRule(json::Value::array({completed("t1", "interrupted")})), "agent_error",
       "agent_error: codex interrupted the turn"},
      {"failed with an error", turnRule(json::Value::array({completed("t1", "failed", turnError(" boom ", "other", "more"))})),
       "agent_error", "agent_error: codex: boom  more"},
      {"failed without an error", turnRule(json::Value::array({completed("t1", "failed")})), "agent_error",
       "agent_error: codex ended the turn failed"},
      {"401 in an object",
       turnRule(json::Value::array({completed("t1", "failed", turnError("no", {{"responseStreamFailed", {{"httpStatusCode", 401}}}}))})),
       "agent_auth_required", "agent_auth_required: codex: no"},
      {"403 in an object",
       turnRule(json::Value::array({completed("t1", "failed", turnError("no", {{"other", {{"httpStatusCode", 403}}}}))})),
       "agent_auth_required", "agent_auth_required: codex: no"},
      {"500 in an object",
       turnRule(json::Value::array({completed("t1", "failed", turnError("no", {{"other", {{"httpStatusCode", 500}}}}))})),
       "agent_error", "agent_error: codex: no"},
      {"usage limit", turnRule(json::Value::array({completed("t1", "failed", turnError("spent", "usageLimitExceeded"))})),
       "agent_auth_required", "agent_auth_required: codex: spent"},
      {"info a list", turnRule(json::Value::array({completed("t1", "failed", turnError("odd", json::Value::array({1})))})),
       "agent_error", "agent_error: codex: odd"},
      {"idle at the end",
       turnRule(json::Value::array({completed("t1", "failed", turnError("idle timeout waiting for SSE"))})),
       "model_stream_idle", "model_stream_idle: idle timeout waiting for SSE"},
      {"completed before the answer",
       {{"before", json::Value::array({completed("t1", "completed")})}, {"result", {{"turn", {{"id", "t1"}}}}}}, "", ""},
      {"id from turn/started",
       turnRule(json::Value::array({completed("t0", "failed"), note("turn/started", {{"turn", {{"id", "t2"}}}}),
                                    completed("t2", "completed")}),
                json::Value::object()),
       "", ""},
      {"other turn's end ignored",
       turnRule(json::Value::array({completed("t9", "failed"), completed("t1", "completed")})), "", ""},
      // Errors the app-server retries.
      {"one stall before text",
       turnRule(json::Value::array({note("error", {{"turnId", "t1"}, {"willRetry", true}, {"error", turnError("idle timeout waiting for SSE")}}),
                                    completed("t1", "completed")})),
       "", ""},
      {"two stalls",
       turnRule(json::Value::array({note("error", {{"willRetry", true}, {"error", turnError("idle timeout waiting for SSE", nullptr, "d1")}}),
                                    note("error", {{"willRetry", true}, {"error", turnError("idle timeout waiting for SSE", nullptr, "d2")}})})),
       "model_stream_idle", "model_stream_idle: the model stream stalled: d2"},
      {"a stall after text",
       turnRule(json::Value::array({msgDelta("m1", "x"),
                                    note("error", {{"willRetry", true}, {"error", turnError("idle timeout waiting for SSE", nullptr, "d")}})})),
       "model_stream_idle", "model_stream_idle: the model stream stalled: d"},
      {"a stall of another turn",
       turnRule(json::Value::array({msgDelta("m1", "x"), toolCall(60, {{"callId", "k"}, {"tool", "bash"}}), waitAnswer(60),
                                    note("error", {{"turnId", "t7"}, {"willRetry", true}, {"error", turnError("idle timeout waiting for SSE")}}),
                                    completed("t1", "completed")})),
       "", ""},
      {"retried 401",
       turnRule(json::Value::array({note("error", {{"willRetry", true}, {"error", turnError("nope", {{"x", {{"httpStatusCode", 401}}}})}})})),
       "agent_auth_required", "agent_auth_required: codex: nope"},
      {"retried other error",
       turnRule(json::Value::array({note("error", {{"willRetry", true}, {"error", turnError("flaky", "other")}}),
                                    completed("t1", "completed")})),
       "", ""},
      {"error without retry",
       turnRule(json::Value::array({note("error", {{"willRetry", false}, {"error", turnError("nope", "unauthorized")}}),
                                    completed("t1", "completed")})),
       "", ""},
      // The app-server's own tools.
      {"built-in item",
       turnRule(json::Value::array({note("item/started", {{"turnId", "t1"}, {"item", {{"type", "commandExecution"}, {"id", "x"}}}})})),
       "agent_protocol_error",
       "agent_protocol_error: tool_catalog_violation: codex started a built-in commandExecution, not a platform tool"},
      {"approval request",
       turnRule(json::Value::array({{{"request", {{"id", 50}, {"method", "item/commandExecution/requestApproval"}, {"params", json::Value::object()}}}},
                                    waitAnswer(50), toolCall(51, {{"callId", "late"}, {"tool", "bash"}})})),
       "agent_protocol_error",
       "agent_protocol_error: tool_catalog_violation: codex asked item/commandExecution/requestApproval, which only a "
       "built-in tool asks"},
      // The failure wins over the turn's own end.
      {"failure then completed",
       turnRule(json::Value::array({note("item/started", {{"item", {{"type", "webSearch"}}}}), completed("t1", "completed")})),
       "agent_protocol_error",
       "agent_protocol_error: tool_catalog_violation: codex started a built-in webSearch, not a platform tool",
       {{"result", json::Value::object()}}},
      // Started before its id is known: interrupted once the id arrives.
      {"built-in before the id",
       {{"before", json::Value::array({note("item/started", {{"item", {{"type", "commandExecution"}}}})})},
        {"result", {{"turn", {{"id", "t1"}}}}}},
       "agent_protocol_error",
       "agent_protocol_error: tool_catalog_violation: codex started a built-in commandExecution, not a platform tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(dir.Join("record"));
    if (host) (void)host->Close();
    host.reset();
    open({{"methods", {{"turn/start", c.turnStart}, {"turn/interrupt", c.interrupt}}}});
    TestSink sink;
    auto conv = session;
    sink.decide = [conv](const base::Context&, const BrainCall&) {
      EXPECT_TRUE(eventually([&] { return !conv->runningTurn().empty(); }));
      return BrainDecision{.Outcome = "allow"};
    };
    base::Error err = prompt(sink, {.InputID = "i1", .Text = "hi"}, 20s);
    if (c.code.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(agentCode(err), c.code);
      EXPECT_EQ(err.message(), c.message);
    }
    if (c.name == "approval request") {
      // Exactly one answer each; a call after the failure runs nothing.
      ASSERT_TRUE(eventually([&] { return answers().contains(50) && answers().contains(51); }));
      EXPECT_EQ(answers()[51]["result"]["contentItems"][0]["text"], "No turn of this session is running.");
      EXPECT_EQ(recordsOf(dir.Join("record"), "answer").size(), 2u);
      EXPECT_TRUE(sink.runs().empty());
      EXPECT_EQ(answers()[50]["error"],
                (json::Value{{"code", -32601}, {"message", "not supported by this client: item/commandExecution/requestApproval"}}));
    }
    if (c.name == "built-in before the id") {
      auto interrupts = linesOf("turn/interrupt");
      ASSERT_EQ(interrupts.size(), 1u);
      EXPECT_EQ(interrupts[0]["params"]["turnId"], "t1");
    }
  }
}

TEST_F(CodexTurnTest, CompactionOncePerRunAndContinuationsAfterCuts) {
  const json::Value tooLong =
      json::Value::array({completed("t1", "failed", turnError("bad request: \"context_length_exceeded\""))});
  const json::Value compact = turnRule(json::Value::array({completed("c1", "completed")}), {{"turn", {{"id", "c1"}}}});
  // Compacted once and run again, failing the same way: context_too_large.
  open({{"methods", {{"turn/start", turnRule(tooLong)}, {"thread/compact/start", compact}}}});
  TestSink sink;
  base::Error err = prompt(sink);
  ASSERT_TRUE(err);
  EXPECT_EQ(agentCode(err), "context_too_large");
  EXPECT_EQ(err.message(), "context_too_large: bad request: \"context_length_exceeded\"");
  EXPECT_EQ(linesOf("turn/start").size(), 2u);
  ASSERT_EQ(linesOf("thread/compact/start").size(), 1u);
  EXPECT_EQ(linesOf("thread/compact/start")[0]["params"], (json::Value{{"threadId", session->thread().Thread}}));

  // Four cuts: three continuations, then output_limit_reached. The first cut
  // text is quoted back by its last 400 characters, never inside one.
  (void)host->Close();
  host.reset();
  stdfs::remove(dir.Join("record"));
  const std::string cutText = "é" + std::string(399, 'x') + "ü";  // 401 characters
  const json::Value cut = turnError("stream ended: reason: max_output_tokens");
  json::Value rules = json::Value::array({
      turnRule(json::Value::array({msgDelta("m1", cutText), completed("t1", "incomplete", cut)})),
      turnRule(json::Value::array({completed("t1", "incomplete", cut)})),
  });
  open({{"methods", {{"turn/start", rules}}}});
  TestSink sink2;
  err = prompt(sink2);
  ASSERT_TRUE(err);
  EXPECT_EQ(agentCode(err), "output_limit_reached");
  EXPECT_EQ(err.message(), "output_limit_reached: the model reply was cut at its output limit");
  auto starts = linesOf("turn/start");
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[1]["params"]["input"][0]["text"],
            "Output token limit hit. Resume directly from where you stopped, without an apology or a recap of what you "
            "were doing; pick up mid-sentence if that is where the cut happened. Break the remaining work into smaller "
            "pieces.\nYour reply ended with:\n" +
                std::string(399, 'x') + "ü");
  EXPECT_EQ(starts[2]["params"]["input"][0]["text"].get<std::string>().substr(0, 60),
            "Output token limit hit while you were writing a tool call: t");
  EXPECT_EQ(starts[3]["params"]["input"], starts[2]["params"]["input"]);
  // The cut text was reported as a finished message.
  EXPECT_EQ(sink2.outputs("message"), (std::vector<Output>{{"message", "message", "m1", cutText}}));
}

// ---- Steering ----

TEST_F(CodexTurnTest, SteeringHeldSentDuringCallsAndRefusedInputsRunNext) {
  json::Value first = turnRule(json::Value::array({
      msgDelta("m1", "x"),
      {{"waitFile", dir.Join("go")}},
      toolCall(300, {{"callId", "c1"}, {"tool", "bash"}, {"arguments", json::Value::object()}}),
      waitAnswer(300),
      completed("t1", "completed"),
  }));
  json::Value second = turnRule(json::Value::array({
                                    toolCall(301, {{"callId", "c2"}, {"tool", "bash"}, {"arguments", json::Value::object()}}),
                                    waitAnswer(301),
                                    completed("t2", "completed"),
                                }),
                                {{"turn", {{"id", "t2"}}}});
  json::Value steerRules = json::Value::array({
      {{"result", json::Value::object()}},
      {{"error", {{"code", -32600}, {"message", "no active turn"}}}},
      {{"result", json::Value::object()}},
  });
  open({{"methods", {{"turn/start", json::Value::array({first, second})}, {"turn/steer", steerRules}}}});
  TestSink sink;
  auto conv = session;
  sink.decide = [conv](const base::Context& ctx, const BrainCall& call) {
    // During a call a steering input goes out at once, once the turn's id
    // is known: the call can be read before turn/start's answer.
    if (call.ID == "c2") {
      EXPECT_TRUE(eventually([&] { return conv->runningTurn() == "t2"; }));
      EXPECT_FALSE(conv->Steer(ctx, {.InputID = "e", .Text = "E"}));
    }
    return BrainDecision{.Outcome = "allow"};
  };
  EXPECT_TRUE(base::Is(session->Steer(base::Context::Background(), {.InputID = "z", .Text = "Z"}), ErrNotSteered));
  base::Error result;
  std::thread runner([&] { result = prompt(sink); });
  ASSERT_TRUE(sink.waitOutputs(1));  // the turn streams text: inputs are held
  for (const char* s : {"A", "B", "C"}) {
    EXPECT_FALSE(session->Steer(base::Context::Background(), {.InputID = std::string("i") + s, .Text = s}));
  }
  EXPECT_TRUE(linesOf("turn/steer").empty());
  std::ofstream(dir.Join("go")) << "";
  runner.join();
  EXPECT_FALSE(result) << result.message();
  auto steers = linesOf("turn/steer");
  ASSERT_EQ(steers.size(), 3u);
  EXPECT_EQ(steers[0]["params"], (json::Value{{"threadId", session->thread().Thread},
                                              {"expectedTurnId", "t1"},
                                              {"input", json::Value::array({{{"type", "text"}, {"text", "A"}}})},
                                              {"clientUserMessageId", "iA"}}));
  EXPECT_EQ(steers[1]["params"]["clientUserMessageId"], "iB");
  EXPECT_EQ(steers[2]["params"]["clientUserMessageId"], "e");
  EXPECT_EQ(steers[2]["params"]["expectedTurnId"], "t2");
  // B refused: B and C run as the prompt's next turn, in order.
  auto starts = linesOf("turn/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["params"]["input"],
            (json::Value::array({{{"type", "text"}, {"text", "B"}}, {{"type", "text"}, {"text", "C"}}})));
  EXPECT_TRUE(logged("debug codex refused turn/steer; the input runs as the prompt's next turn"));
  // The prompt is over: no more inputs.
  EXPECT_TRUE(base::Is(session->Steer(base::Context::Background(), {.Text = "late"}), ErrNotSteered));
}

// ---- Cancellation ----

TEST_F(CodexTurnTest, CancellationInterruptsAndKillsWhenIgnored) {
  for (bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "honoured" : "ignored");
    if (host) (void)host->Close();
    host.reset();
    stdfs::remove(dir.Join("record"));
    json::Value after = json::Value::array({msgDelta("m1", "x"), {{"waitFile", dir.Join("never")}}});
    // An honoured interrupt ends the wait as soon as the fake answers, so
    // its grace is long enough for a loaded machine.
    open({{"methods", {{"turn/start", turnRule(after)},
                       {"turn/interrupt", honour ? honoured() : json::Value{{"result", json::Value::object()}}}}}},
         "gpt-5.5", honour ? base::Duration(30s) : base::Duration(2s));
    TestSink sink;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error result;
    std::thread runner([&, ctx = ctx] { result = session->Prompt(ctx, sink, {.InputID = "i1", .Text = "hi"}); });
    ASSERT_TRUE(sink.waitOutputs(1));
    cancel();
    runner.join();
    EXPECT_TRUE(base::Is(result, base::Canceled)) << result.message();
    ASSERT_EQ(linesOf("turn/interrupt").size(), 1u);
    EXPECT_EQ(logged("warn codex did not end a canceled turn within 2s; killing it"), !honour);
    EXPECT_EQ(session->process()->ended(), !honour);
  }
}

}  // namespace
}  // namespace codexturntest
}  // namespace qevexecutor
