#include "qev-executor-sdk/codingagents/claude_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qev-executor-sdk/codingagents/claude_testing.h"

namespace qevexecutor {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using Output = claudetest::TestSink::Output;
using ::testing::ElementsAre;

std::string line(const json::Value& v) { return *json::Encode(v); }

std::string stream(json::Value event, bool abandoned = false) {
  json::Value v = {{"type", "stream_event"}, {"event", std::move(event)}, {"parent_tool_use_id", nullptr}};
  if (abandoned) v["abandoned_blocks"] = json::Value::array();
  return line(v);
}
std::string start(std::string id) { return stream({{"type", "message_start"}, {"message", {{"id", id}}}}); }
std::string blockStart(int i, std::string kind) {
  return stream({{"type", "content_block_start"}, {"index", i}, {"content_block", {{"type", kind}}}});
}
std::string textDelta(int i, std::string t) {
  return stream({{"type", "content_block_delta"}, {"index", i}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
}
std::string thinkingDelta(int i, std::string t) {
  return stream(
      {{"type", "content_block_delta"}, {"index", i}, {"delta", {{"type", "thinking_delta"}, {"thinking", t}}}});
}
std::string blockStop(int i) { return stream({{"type", "content_block_stop"}, {"index", i}}); }
std::string stop(bool abandoned = false) { return stream({{"type", "message_stop"}}, abandoned); }
std::string stopReason(std::string r) {
  return stream({{"type", "message_delta"}, {"delta", {{"stop_reason", r}}}});
}
std::string assistant(json::Value message, std::string error = "") {
  json::Value v = {{"type", "assistant"}, {"message", std::move(message)}, {"parent_tool_use_id", nullptr}};
  if (!error.empty()) v["error"] = error;
  return line(v);
}
std::string init(std::vector<std::string> tools, std::string mode = "default") {
  return line({{"type", "system"}, {"subtype", "init"}, {"tools", tools}, {"permissionMode", mode}});
}
std::string retry(json::Value status, std::string error) {
  return line({{"type", "system"}, {"subtype", "api_retry"}, {"error_status", status}, {"error", error}});
}
std::string toolResult(std::string id, json::Value content, bool isError = false) {
  return line({{"type", "user"},
               {"uuid", "u-echo"},
               {"message",
                {{"role", "user"},
                 {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", isError}, {"content", content}}}}}}});
}

const std::vector<std::string> coreNames = {"mcp__qev__bash", "mcp__qev__edit", "mcp__qev__glob",
                                            "mcp__qev__grep", "mcp__qev__read", "mcp__qev__write"};

// The router with a prompt on a record without a process: interrupts fail
// to write and say so in the log, which the test counts.
struct Rig {
  claudetest::TestSink sink;
  base::Mutex mu;
  std::vector<std::string> logs GUARDED_BY(mu);
  std::shared_ptr<CliProc> proc;
  std::shared_ptr<CliPromptState> prompt;

  explicit Rig(CliPromptOptions opts = {}) {
    proc = CliProc::detached({.log = [this](std::string_view level, const std::string& m, const base::Error&) {
      std::lock_guard lk(mu);
      logs.push_back(std::string(level) + " " + m);
    }});
    prompt = std::make_shared<CliPromptState>(base::Context::Background(), sink, proc, opts);
    (void)proc->subscribe(prompt);
  }
  ~Rig() { prompt->close(); }
  void feed(const std::vector<std::string>& lines) {
    for (const auto& l : lines) proc->dispatch(l);
  }
  std::string failure() {
    base::Error err = prompt->failure();
    const auto* ae = base::As<AgentError>(err);
    return ae ? ae->Code + " | " + err.message() : err.message();
  }
};

TEST(ClaudeTurnEvents, StreamsMessagesAndFailures) {
  const std::string helloID = "m1:0";
  struct tc {
    std::string name;
    std::vector<std::string> lines;
    std::vector<Output> out;
    std::string failure;  // "code | text", or empty
  } cases[] = {
      {"a streamed text",
       {start("m1"), blockStart(0, "text"), textDelta(0, "Hel"), textDelta(0, "lo"), blockStop(0), stopReason("end_turn"),
        stop(), assistant({{"id", "m1"}, {"content", {{{"type", "text"}, {"text", "Hello"}}}}})},
       {{.what = "delta", .kind = "message", .id = helloID, .text = "Hel"},
        {.what = "delta", .kind = "message", .id = helloID, .text = "lo"},
        {.what = "message", .kind = "message", .id = helloID, .text = "Hello"}}},
      {"a blank text block and a thinking block",
       {start("m2"), blockStart(0, "text"), textDelta(0, " \n"), blockStop(0), blockStart(1, "thinking"),
        thinkingDelta(1, "hm"), blockStop(1), blockStart(2, "thinking"), blockStop(2), stop()},
       {{.what = "delta", .kind = "message", .id = "m2:0", .text = " \n"},
        {.what = "delta", .kind = "thinking", .id = "m2:1", .text = "hm"},
        {.what = "message", .kind = "thinking", .id = "m2:1", .text = "hm"},
        {.what = "message", .kind = "thinking", .id = "m2:2", .text = ""}}},
      {"an abandoned stream with nothing streamed: the whole message",
       {start("m3"), blockStart(0, "text"), stop(true),
        assistant({{"id", "m3"},
                   {"content",
                    {{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", "two"}}, {{"type", "tool_use"}}}}})},
       {{.what = "message", .kind = "message", .id = "m3:unstreamed:0", .text = "one"},
        {.what = "message", .kind = "message", .id = "m3:unstreamed:1", .text = "two"}}},
      {"an abandoned stream after deltas",
       {start("m4"), blockStart(0, "text"), textDelta(0, "par"), stop(true)},
       {{.what = "delta", .kind = "message", .id = "m4:0", .text = "par"}},
       "model_stream_idle | model_stream_idle: the model stream stalled after it sent content"},
      {"cut while writing a tool call",
       {start("m5"), blockStart(0, "tool_use"), stopReason("max_tokens")},
       {},
       "output_limit_reached | output_limit_reached: the model reply was cut at its output limit while writing a tool "
       "call"},
      {"cut without a tool call", {start("m6"), blockStart(0, "text"), stopReason("max_tokens")}, {}, ""},
      {"the tools claude offers",
       {init(coreNames)},
       {},
       ""},
      {"a tool listed twice",
       {init({"mcp__qev__bash", "mcp__qev__bash", "mcp__qev__edit", "mcp__qev__glob", "mcp__qev__grep", "mcp__qev__read",
              "mcp__qev__write"})},
       {},
       "agent_protocol_error | agent_protocol_error: tool_catalog_violation: claude offers the tools "
       "[mcp__qev__bash,mcp__qev__bash,mcp__qev__edit,mcp__qev__glob,mcp__qev__grep,mcp__qev__read,mcp__qev__write], "
       "not exactly [mcp__qev__bash,mcp__qev__edit,mcp__qev__glob,mcp__qev__grep,mcp__qev__read,mcp__qev__write]"},
      {"a built-in tool",
       {init({"Bash", "mcp__qev__edit", "mcp__qev__glob", "mcp__qev__grep", "mcp__qev__read", "mcp__qev__write"})},
       {},
       "agent_protocol_error | agent_protocol_error: tool_catalog_violation: claude offers the tools "
       "[Bash,mcp__qev__edit,mcp__qev__glob,mcp__qev__grep,mcp__qev__read,mcp__qev__write], not exactly "
       "[mcp__qev__bash,mcp__qev__edit,mcp__qev__glob,mcp__qev__grep,mcp__qev__read,mcp__qev__write]"},
      {"another mode",
       {init(coreNames, "bypass\"Permissions")},
       {},
       "agent_protocol_error | agent_protocol_error: mode_not_default: claude started the turn in the permission mode "
       "\"bypass\\\"Permissions\""},
      {"retry 401", {retry(401, "authentication_error")}, {},
       "agent_auth_required | agent_auth_required: the model API refused the owner's credentials (401 "
       "authentication_error)"},
      {"retry 413", {retry(413, "request_too_large")}, {},
       "context_too_large | context_too_large: the request is too large for the model (413 request_too_large)"},
      {"retry 400", {retry(400, "invalid_request_error")}, {},
       "agent_error | agent_error: the model API refused the request (400 invalid_request_error)"},
      {"retry 429", {retry(429, "rate_limit_error")}, {}, ""},
      {"retry 529", {retry(529, "overloaded_error")}, {}, ""},
      {"retry 408", {retry(408, "timeout")}, {}, ""},
      {"retry without a status", {retry(nullptr, "x")}, {}, ""},
      {"tool results, once each",
       {toolResult("t1", "plain"), toolResult("t1", "again"),
        toolResult("t2", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"type", "text"}, {"text", "b"}}}, true),
        toolResult("t3", 42)},
       {{.what = "result", .id = "t1", .text = "plain"},
        {.what = "result", .id = "t2", .text = "ab", .isError = true},
        {.what = "result", .id = "t3", .text = ""}}},
      {"lines that decode to nothing",
       {stream("not an object"), stream({{"type", "content_block_delta"}, {"index", "x"}}), R"({"type":"stream_event","event":{)",
        line({{"type", "user"}, {"message", {{"content", "a plain text"}}}}),
        assistant("no object"), textDelta(9, "no block"),
        line({{"type", "assistant"},
              {"parent_tool_use_id", "toolu_sub"},
              {"message", {{"id", "s"}, {"content", {{{"type", "text"}, {"text", "sub"}}}}}}})},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.feed(c.lines);
    EXPECT_EQ(rig.sink.outputs(), c.out);
    EXPECT_EQ(rig.failure(), c.failure);
  }
}

TEST(ClaudeTurnEvents, TheFirstFailureWinsAndInterruptsOnce) {
  Rig rig;
  rig.feed({retry(401, "a"), retry(413, "b"), init({"x"})});
  rig.prompt->fail(NewAgentError("agent_error", "later"));
  EXPECT_EQ(rig.failure(),
            "agent_auth_required | agent_auth_required: the model API refused the owner's credentials (401 a)");
  rig.prompt->close();
  rig.proc.reset();  // joins the interrupt task
  std::lock_guard lk(rig.mu);
  EXPECT_EQ(std::count_if(rig.logs.begin(), rig.logs.end(),
                          [](const std::string& l) { return l.starts_with("debug claude interrupt"); }),
            1);
}

TEST(ClaudeTurnEvents, AnErrorWordKeepsTheStreamedMessage) {
  Rig rig;
  rig.feed({start("m"), blockStart(0, "text"), stop(true),
            assistant({{"id", "m"}, {"content", {{{"type", "text"}, {"text", "x"}}}}}, "rate_limit"),
            assistant({{"id", "m"}, {"content", {{{"type", "text"}, {"text", "y"}}}}})});
  // The fallback is used up by the first assistant line, which carries an
  // error word: nothing is emitted, and the word is kept.
  EXPECT_TRUE(rig.sink.outputs().empty());
  EXPECT_EQ(rig.prompt->errText(), "rate_limit");
}

TEST(ClaudeTurnEvents, StreamIdleDuration) {
  struct tc {
    std::vector<std::string> env;
    base::Duration want;
  } cases[] = {
      {claudeCLIEnv(), 81s},
      {{"CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=90000", "CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=5000"}, 4500ms},
      {{"CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=19"}, 9ms},  // divided first, then multiplied
      {{"CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=abc"}, 0ms},
      {{"CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=-5000"}, 0ms},
      {{"CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=5s"}, 0ms},
      {{}, 0ms},
  };
  for (const auto& c : cases) EXPECT_EQ(claudeStreamIdle(c.env), c.want);
}

TEST(ClaudeTurnEvents, TheWatchdogFiresAfterStreamedContentStalls) {
  base::FakeClock clock;
  Rig rig({.idle = claudeStreamIdle({"CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=5000"}), .clock = &clock});
  // Nothing streamed yet: no watchdog.
  rig.feed({start("m"), blockStart(0, "text")});
  EXPECT_EQ(clock.Pending(), 0u);
  rig.feed({textDelta(0, "a")});
  clock.Advance(4499ms);
  rig.feed({textDelta(0, "b")});  // restarts it
  clock.Advance(4499ms);
  EXPECT_EQ(rig.failure(), "");
  clock.Advance(1ms);
  EXPECT_EQ(rig.failure(), "model_stream_idle | model_stream_idle: the model stream stalled after it sent content");

  // A message that stopped in time stops it; an ended prompt ignores it.
  Rig done({.idle = 4500ms, .clock = &clock});
  done.feed({start("m"), blockStart(0, "text"), textDelta(0, "a"), stop()});
  clock.Advance(10s);
  EXPECT_EQ(done.failure(), "");
  done.feed({start("n"), blockStart(0, "text"), textDelta(0, "a")});
  done.prompt->end();
  clock.Advance(10s);
  EXPECT_EQ(done.failure(), "");
}

}  // namespace
}  // namespace qevexecutor
