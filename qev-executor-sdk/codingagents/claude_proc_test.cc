#include "qev-executor-sdk/codingagents/claude_proc.h"

#include <chrono>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/signals.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/codingagents/claude_testing.h"
#include "qev-executor-sdk/testing/acp_testing.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using acptest::eventually;
using claudetest::recordsOf;
using claudetest::TestPrompt;
using claudetest::TestSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The program ignores SIGPIPE (a write to an ended claude fails with EPIPE).
const bool claudeProcSigpipe = (base::IgnoreSigpipe(), true);

struct logLine {
  std::string level, message, err;
};

class CliProcTest : public ::testing::Test {
 protected:
  // A launch of the fake as the adapter would start it, outside an adapter.
  CodingAgentLaunch launch(const json::Value& script = json::Value::object()) {
    std::ofstream(dir.Join("script.json")) << script.dump();
    std::ofstream(dir.Join("mcp.json"))
        << R"({"mcpServers":{"qev":{"type":"http","url":"http://127.0.0.1:9/mcp","headers":{"Authorization":"Bearer qev-local-00112233445566778899aabbccddeeff"}}}})";
    CodingAgentLaunch l;
    l.path = testsupport::FakeProgram("claude");
    l.args = {l.path, "-p", "--input-format", "stream-json", "--output-format", "stream-json",
              "--mcp-config", dir.Join("mcp.json"), "--no-session-persistence"};
    l.env = {"CLAUDE_FAKE_SCRIPT=" + dir.Join("script.json"), "CLAUDE_FAKE_RECORD=" + dir.Join("record"),
             "HOME=" + dir.path()};
    l.dir = dir.path();
    l.killGrace = 2s;
    l.cancelGrace = 2s;
    l.turnTools = {BrainTool{.Name = "ask_user_question"}};
    l.log = [this](std::string_view level, const std::string& message, const base::Error& err) {
      std::lock_guard lk(logMu);
      logs.push_back({std::string(level), message, err ? err.message() : ""});
    };
    return l;
  }
  std::shared_ptr<CliProc> start(const json::Value& script = json::Value::object()) {
    auto p = CliProc::start(launch(script));
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }
  bool logged(const std::string& level, const std::string& message) {
    std::lock_guard lk(logMu);
    for (const auto& l : logs) {
      if (l.level == level && l.message == message) return true;
    }
    return false;
  }
  // The request ids of the control requests the fake read, in order.
  std::vector<std::string> controlIDs() {
    std::vector<std::string> ids;
    for (const auto& r : recordsOf(dir.Join("record"), "in")) {
      auto v = json::Parse(r["in"].get<std::string>(), 1 << 26);
      if (v && v->value("type", "") == "control_request") ids.push_back((*v)["request_id"].get<std::string>());
    }
    return ids;
  }
  // Writes a prompt with this text and waits for its result.
  CliResult turn(CliProc& proc, const std::shared_ptr<CliPrompt>& prompt, const std::string& text) {
    auto results = proc.subscribe(prompt);
    json::Value user = {{"type", "user"},
                        {"message", {{"role", "user"}, {"content", json::Value::array({{{"type", "text"}, {"text", text}}})}}},
                        {"parent_tool_use_id", nullptr},
                        {"session_id", ""},
                        {"uuid", "u-" + text}};
    EXPECT_FALSE(proc.write(user));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto r = results->Recv(ctx);
    cancel();
    EXPECT_TRUE(r) << text;
    return r ? *r : CliResult{};
  }

  testsupport::TempDir dir;
  base::Mutex logMu;
  std::vector<logLine> logs GUARDED_BY(logMu);
};

TEST_F(CliProcTest, ControlRequestsAreNumberedAndMatchedOutOfOrder) {
  // The fake holds its initialize answer; the interrupt sent after it is
  // answered first and completes only its own request.
  auto proc = start({{"initialize", {{"delayMs", 500}}}, {"interrupt", {{"error", "busy"}}}});
  ASSERT_TRUE(proc);
  auto first = std::async(std::launch::async, [&] {
    return proc->control(base::Context::Background(), json::Value{{"subtype", "initialize"}});
  });
  ASSERT_TRUE(eventually([&] { return controlIDs().size() == 1; }));  // the first is out
  auto second = proc->control(base::Context::Background(), json::Value{{"subtype", "interrupt"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "control interrupt: busy");
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  auto init = first.get();
  ASSERT_TRUE(init) << init.error().message();
  auto v = init->Parse();
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["models"].is_array());
  EXPECT_THAT(controlIDs(), ElementsAre("qev_1", "qev_2"));
  EXPECT_EQ(proc->waitingControls(), 0u);

  // interrupt returns at once and sends the request from a task of its own.
  proc->interrupt();
  EXPECT_TRUE(eventually([&] { return controlIDs().size() == 3; }));
  EXPECT_TRUE(eventually([&] { return proc->waitingControls() == 0; }));
}

TEST_F(CliProcTest, ControlEndsWithItsContextOrTheProcess) {
  auto proc = start({{"initialize", {{"noAnswer", true}}}, {"interrupt", {{"exit", 3}}}});
  ASSERT_TRUE(proc);
  // A context that ends first: its error, and the waiter is gone.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto r = proc->control(ctx, json::Value{{"subtype", "initialize"}});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().message();
  EXPECT_EQ(proc->waitingControls(), 0u);

  // The process ends while a request waits: "claude exited", never a hang.
  proc = start({{"initialize", {{"exit", 3}}}});
  ASSERT_TRUE(proc);
  r = proc->control(base::Context::Background(), json::Value{{"subtype", "initialize"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrClaudeExited));
  EXPECT_EQ(r.error().message(), "claude exited");
  EXPECT_EQ(proc->waitingControls(), 0u);
  EXPECT_TRUE(proc->ended());
  EXPECT_EQ(proc->exitText(), "exit status 3: ");
  // Later: the write fails, and nothing waits.
  EXPECT_FALSE(proc->control(base::Context::Background(), json::Value{{"subtype", "interrupt"}}));
  EXPECT_EQ(proc->waitingControls(), 0u);
}

TEST_F(CliProcTest, DispatchRoutesEachLineInOrder) {
  TestSink sink;
  auto launchRecord = launch();
  auto proc = CliProc::detached(std::move(launchRecord));
  auto prompt = std::make_shared<TestPrompt>(sink);
  std::string longText(3000, 'y');
  struct tc {
    std::string name, line;
    std::vector<std::pair<std::string, std::string>> seen;
  } cases[] = {
      {"blank-free garbage", "not json", {}},
      {"a JSON array", "[1,2]", {}},
      {"a wrong type", R"({"type":5})", {}},
      {"user", R"({"type":"user","uuid":"u1","message":{"role":"user","content":"hi"}})", {{"user", "u1"}}},
      {"init", R"({"type":"system","subtype":"init","tools":["b","a"],"permissionMode":"default"})",
       {{"init", "default b,a"}}},
      {"retry", R"({"type":"system","subtype":"api_retry","error_status":529})",
       {{"retry", R"({"type":"system","subtype":"api_retry","error_status":529})"}}},
      {"other system", R"({"type":"system","subtype":"status"})", {}},
      {"assistant", R"({"type":"assistant","message":{"id":"m"},"parent_tool_use_id":null})",
       {{"assistant", R"({"id":"m"})"}}},
      {"sub-agent", R"({"type":"assistant","message":{"id":"s"},"parent_tool_use_id":"toolu_1"})", {}},
      {"stream", R"({"type":"stream_event","event":{"type":"message_stop"}})",
       {{"stream", R"({"type":"message_stop"})"}}},
      {"unknown type", R"({"type":"keep_alive"})", {}},
      {"answer for nobody", R"({"type":"control_response","response":{"subtype":"success","request_id":"qev_9"}})",
       {}},
      {"cancel for nobody", R"({"type":"control_cancel_request","request_id":"x"})", {}},
  };
  (void)proc->subscribe(prompt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = prompt->seen().size();
    proc->dispatch(c.line);
    auto seen = prompt->seen();
    std::vector<std::pair<std::string, std::string>> added(seen.begin() + before, seen.end());
    EXPECT_EQ(added, c.seen);
  }
  EXPECT_TRUE(logged("warn", "claude wrote a non-JSON line on stdout"));
  EXPECT_TRUE(logged("debug", "claude stdout: not json"));

  // The debug copy holds the first 2,000 characters (not bytes).
  std::string wide;
  for (int i = 0; i < 2500; ++i) wide += "\xc3\xa9";  // é
  proc->dispatch(R"({"type":"keep_alive","x":")" + wide + "\"}");
  std::string want = "claude stdout: " + (R"({"type":"keep_alive","x":")" + wide).substr(0, 26 + 2 * (2000 - 26));
  EXPECT_TRUE(logged("debug", want));

  // A recorded failure lets only results through; results are offered
  // without waiting and dropped when the queue is full.
  auto results = proc->subscribe(prompt);
  prompt->failure = true;
  size_t before = prompt->seen().size();
  proc->dispatch(R"({"type":"user","uuid":"late"})");
  proc->dispatch(R"({"type":"result","subtype":"success","is_error":false,"stop_reason":"end_turn","result":"one"})");
  proc->dispatch(R"({"type":"result","subtype":"error_max_turns","is_error":true,"result":"two"})");
  EXPECT_EQ(prompt->seen().size(), before);
  auto r = results->TryRecv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, "one");
  EXPECT_EQ(r->stopReason, "end_turn");
  EXPECT_FALSE(r->isError);
  EXPECT_FALSE(results->TryRecv());

  // Without a prompt, turn lines and results go nowhere.
  proc->unsubscribe();
  EXPECT_EQ(proc->current(), nullptr);
  proc->dispatch(R"({"type":"result","subtype":"success"})");
  EXPECT_FALSE(results->TryRecv());
}

TEST_F(CliProcTest, PermissionQuestionsGoToTheSink) {
  auto input = json::Parse(R"({"command":"ls -l","n":1.50})", 1024);
  ASSERT_TRUE(input);
  auto ask = [&](std::string tool, bool cancel = false) {
    json::Value a = {{"tool", tool}, {"input", *input}, {"id", "toolu_7"}};
    if (cancel) a["cancel"] = true;
    return json::Value::array({{{"ask", a}}});
  };
  json::Value script = {{"turns",
                         {{"allow", ask("mcp__qev__bash")},
                          {"deny", ask("mcp__qev__ask_user_question")},
                          {"builtin", ask("Bash")},
                          {"withdrawn", ask("mcp__qev__read", true)},
                          {"unsupported", json::Value::array({{{"control", {{"subtype", "set_model"}, {"model", "x"}}}}})},
                          {"no turn", ask("mcp__qev__bash")},
                          {"raw", json::Value::array({{{"raw", R"({"type":"control_request","request_id":"raw_1",)"
                                                                R"("request":{"subtype":"can_use_tool","tool_name":)"
                                                                R"("mcp__qev__bash","input":{"n":1.50},"tool_use_id":"t"}})"}}})}}}};
  auto proc = start(script);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->control(base::Context::Background(), json::Value{{"subtype", "initialize"}}));
  TestSink sink;
  sink.decide = [](const base::Context& ctx, const BrainCall& call) {
    if (call.Name == "bash") return BrainDecision{.Outcome = "allow"};
    if (call.Name == "read") {
      // Held until claude withdraws the question.
      (void)ctx.Sleep(60s);
      return BrainDecision{.Outcome = "canceled"};
    }
    return BrainDecision{.Outcome = "deny"};
  };
  auto prompt = std::make_shared<TestPrompt>(sink);
  struct tc {
    std::string name;
    json::Value answer;
  } cases[] = {
      {"allow", {{"behavior", "allow"}, {"updatedInput", {{"command", "ls -l"}, {"n", 1.5}}}, {"toolUseID", "toolu_7"}}},
      {"deny", {{"behavior", "deny"}, {"message", "The user denied this tool call."}, {"toolUseID", "toolu_7"}}},
      {"builtin", {{"behavior", "deny"}, {"message", "The tool Bash is not available."}, {"toolUseID", "toolu_7"}}},
      {"withdrawn",
       {{"behavior", "deny"}, {"message", "The request was withdrawn before it was answered."}, {"toolUseID", "toolu_7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = turn(*proc, prompt, c.name);
    auto got = json::Parse(r.result.substr(std::string("permission: ").size()), 1 << 20);
    ASSERT_TRUE(got) << r.result;
    EXPECT_EQ((*got)["subtype"], "success");
    EXPECT_EQ((*got)["response"], c.answer);
  }
  // The input goes back as it came (the number keeps its digits).
  (void)turn(*proc, prompt, "raw");
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : recordsOf(dir.Join("record"), "in")) {
      if (r["in"].get<std::string>().find(R"("updatedInput":{"n":1.50})") != std::string::npos) return true;
    }
    return false;
  }));
  auto calls = sink.calls();
  ASSERT_EQ(calls.size(), 4u);  // the built-in tool never reached the sink
  EXPECT_EQ(calls[0].Name, "bash");
  EXPECT_EQ(calls[0].ID, "toolu_7");
  EXPECT_EQ(calls[0].Input.at("command"), "ls -l");
  EXPECT_EQ(calls[1].Name, "ask_user_question");
  EXPECT_EQ(calls[2].Name, "read");
  EXPECT_TRUE(logged("warn", "claude asked to use \"Bash\", which is not a platform tool: refused"));
  EXPECT_TRUE(eventually([&] { return proc->pendingPermissions() == 0; }));

  // A control request of another subtype gets the error answer.
  CliResult r = turn(*proc, prompt, "unsupported");
  auto got = json::Parse(r.result.substr(std::string("control: ").size()), 1 << 20);
  ASSERT_TRUE(got) << r.result;
  EXPECT_EQ(*got, (json::Value{{"subtype", "error"}, {"request_id", "req_5"},
                               {"error", "unsupported control request set_model"}}));

  // A prompt that recorded a failure answers without asking.
  prompt->failure = true;
  r = turn(*proc, prompt, "no turn");
  EXPECT_THAT(r.result, HasSubstr("No turn of this session is running."));
  EXPECT_EQ(sink.calls().size(), 4u);
}

TEST_F(CliProcTest, RequestsInFlightAreBounded) {
  json::Value ask = {{"tool", "mcp__qev__bash"}, {"id", "toolu_1"}};
  auto l = launch({{"turns", {{"*", json::Value{{{"asks", {ask, ask, ask}}}}}}}});
  l.maxRequests = 2;
  auto p = CliProc::start(std::move(l));
  ASSERT_TRUE(p) << p.error().message();
  auto proc = *p;
  TestSink sink;
  base::Notify release;
  sink.decide = [&release](const base::Context& ctx, const BrainCall&) {
    (void)release.Wait(ctx);
    return BrainDecision{.Outcome = "allow"};
  };
  auto prompt = std::make_shared<TestPrompt>(sink);
  auto result = std::async(std::launch::async, [&] { return turn(*proc, prompt, "three"); });
  ASSERT_TRUE(sink.waitCalls(2));
  // The third is answered at once, while two wait for the person.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : recordsOf(dir.Join("record"), "in")) {
      if (r["in"].get<std::string>().find("too many requests in flight") != std::string::npos) return true;
    }
    return false;
  }));
  release.Signal();
  release.Signal();
  CliResult r = result.get();
  EXPECT_THAT(r.result, HasSubstr(R"({"subtype":"error","request_id":"req_3","error":"too many requests in flight"})"));
  EXPECT_EQ(sink.calls().size(), 2u);
}

TEST_F(CliProcTest, AnOverlongLineStopsTheProcess) {
  auto l = launch({{"before", json::Value{{{"endless", true}}}}});
  l.maxLine = 1 << 20;
  l.killGrace = 200ms;  // it never reads its closed input
  auto p = CliProc::start(std::move(l));
  ASSERT_TRUE(p) << p.error().message();
  auto ended = (*p)->done().Recv(base::Context::Background());
  ASSERT_TRUE(!ended && base::Is(ended.error(), base::ErrClosed));
  EXPECT_TRUE(logged("warn", "claude wrote a line over 1 MiB; stopping it"));
  EXPECT_TRUE((*p)->ended());
}

TEST_F(CliProcTest, AWriteWaitsWhileClaudeFillsItsOutput) {
  // claude writes 1 MiB before it reads anything; a 2 MiB line from here
  // (far more than a pipe holds) waits for room meanwhile, and both sides
  // get through.
  auto proc = start({{"floodOnFirstLine", 1 << 20}});
  ASSERT_TRUE(proc);
  std::string big(2 << 20, 'b');
  ASSERT_FALSE(proc->write(json::Value{{"type", "padding"}, {"data", big}}));
  ASSERT_TRUE(proc->control(base::Context::Background(), json::Value{{"subtype", "initialize"}}));
  auto in = recordsOf(dir.Join("record"), "in");
  ASSERT_GE(in.size(), 2u);
  EXPECT_GT(in[0]["in"].get<std::string>().size(), size_t{2} << 20);
}

TEST_F(CliProcTest, StopClimbsTheLadder) {
  struct tc {
    std::string name;
    json::Value script;
    std::string status;
    int graces;  // at least this many graces pass
  } cases[] = {
      {"leaves at the end of its input", json::Value::object(), "exit status 0", 0},
      {"ignores its closed input", {{"ignoreEOF", true}}, "signal: SIGTERM", 1},
      {"ignores SIGTERM too", {{"ignoreEOF", true}, {"ignoreTerm", true}, {"before", {{{"stderr", "one\nlast\n"}}}}},
       "signal: SIGKILL", 2},
  };
  const auto grace = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = start(c.script);
    ASSERT_TRUE(proc);
    ASSERT_TRUE(proc->control(base::Context::Background(), json::Value{{"subtype", "initialize"}}));
    auto began = std::chrono::steady_clock::now();
    proc->stop(grace);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(proc->ended());
    EXPECT_THAT(proc->exitText(), StartsWith(c.status + ": "));
    EXPECT_GE(took, c.graces * grace);
    if (c.graces == 2) {
      EXPECT_EQ(proc->exitText(), "signal: SIGKILL: last");
    }
    proc->stop(grace);  // again: nothing happens
  }
  EXPECT_EQ(claudetest::liveClaudes(), 0);
}

}  // namespace
}  // namespace qevexecutor
