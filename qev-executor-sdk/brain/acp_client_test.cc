#include "qev-executor-sdk/brain/acp_client.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/signals.h"
#include "base/text.h"
#include "qev-executor-sdk/testing/acp_testing.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace acptest;

using namespace std::chrono_literals;
namespace json = base::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const bool acpClientSigpipe = (base::IgnoreSigpipe(), true);

struct logLine {
  std::string level, message, err;
};

// Records what the agent sends; requests are answered by a table of
// per-method functions (unknown methods: -32601).
class testHandler : public AcpHandler {
 public:
  using requestFn = std::function<base::Result<json::Value>(const base::Context&, const json::RawValue&)>;

  void onNotification(AcpProcess&, const std::string& method, const json::RawValue& params) override {
    std::lock_guard lk(mu);
    notes.push_back(method + " " + params.bytes());
  }
  base::Result<json::Value> onRequest(const base::Context& ctx, AcpProcess&, const std::string& method,
                                      const json::RawValue& params) override {
    requestFn fn;
    {
      std::lock_guard lk(mu);
      requests.push_back(method);
      auto it = handlers.find(method);
      if (it != handlers.end()) fn = it->second;
    }
    if (!fn) return std::unexpected(NewRPCError(-32601, "method not found: " + method));
    return fn(ctx, params);
  }
  std::vector<std::string> notesCopy() {
    std::lock_guard lk(mu);
    return notes;
  }

  base::Mutex mu;
  std::vector<std::string> notes GUARDED_BY(mu);
  std::vector<std::string> requests GUARDED_BY(mu);
  std::map<std::string, requestFn> handlers;
};


// Whether pid is gone or a zombie.
bool gone(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}


class ACPClientTest : public ::testing::Test {
 protected:
  AcpLaunch launch(const json::Value& script = json::Value::object()) {
    std::ofstream(dir.Join("script.json")) << script.dump();
    AcpLaunch l;
    l.env.Command = {testsupport::FakeProgram("acp_agent")};
    l.env.Env = {"ACP_AGENT_SCRIPT=" + dir.Join("script.json"), "ACP_AGENT_RECORD=" + dir.Join("record")};
    l.env.StateDir = dir.path();
    l.env.KillGrace = 2s;
    l.env.Log = [this](std::string_view level, const std::string& message, const base::Error& err) {
      std::lock_guard lk(logMu);
      logs.push_back({std::string(level), message, err ? err.message() : ""});
    };
    l.extraEnv = {"QEV_KORVI_ACP_HOME=" + dir.path()};
    return l;
  }
  std::shared_ptr<AcpProcess> start(const json::Value& script = json::Value::object()) {
    auto p = startACPProcess(base::Context::Background(), handler, launch(script));
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? *p : nullptr;
  }
  std::vector<std::string> received() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir.Join("record")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  bool logged(const std::string& level, const std::string& message) {
    std::lock_guard lk(logMu);
    for (const auto& l : logs) {
      if (l.level == level && l.message == message) return true;
    }
    return false;
  }
  std::vector<logLine> logsCopy() {
    std::lock_guard lk(logMu);
    return logs;
  }

  testsupport::TempDir dir;
  std::shared_ptr<testHandler> handler = std::make_shared<testHandler>();
  base::Mutex logMu;
  std::vector<logLine> logs;
};

TEST_F(ACPClientTest, StartsTheAgentAndMatchesAnswers) {
  auto l = launch();
  l.extraEnv.push_back("A_FIRST=extra");
  l.env.Env.push_back("A_FIRST=env");
  l.env.Env.push_back("PATH=/agent/bin");
  auto p = startACPProcess(base::Context::Background(), handler, l);
  ASSERT_TRUE(p) << p.error().message();
  auto proc = *p;
  EXPECT_EQ(proc->init().protocolVersion, 1);
  EXPECT_EQ(proc->init().agentInfo.name, "fake-acp");
  EXPECT_TRUE(proc->init().agentCapabilities.loadSession);
  EXPECT_TRUE(proc->init().agentCapabilities.promptCapabilities.image);
  EXPECT_EQ(proc->init().qev.tools, (std::vector<std::string>{"bash", "read", "write", "edit", "glob", "grep"}));
  EXPECT_EQ(proc->init().qev.reasoningEfforts, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_TRUE(proc->init().qev.steering);
  EXPECT_EQ(proc->init().qev.korvi, "7");

  // The first request is initialize with id 1 and the fixed params.
  auto lines = received();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{},"clientInfo":{"name":"qev-executor-sdk","version":"0"}}})");
  // The members the protocol's schema requires: an agent checking them
  // refuses an initialize without them.
  auto sentInit = json::Parse(lines[0], 1 << 20);
  ASSERT_TRUE(sentInit);
  EXPECT_TRUE((*sentInit)["params"]["protocolVersion"].is_number_integer());
  for (const char* member : {"name", "version"})
    EXPECT_TRUE((*sentInit)["params"]["clientInfo"][member].is_string()) << "clientInfo." << member;

  json::Value who;
  ASSERT_FALSE(proc->call(base::Context::Background(), "_fake/whoami", json::Value::object(), &who));
  EXPECT_EQ(who["cwd"], dir.path());
  EXPECT_EQ(who["pgid"], who["pid"]) << "own process group";
  EXPECT_EQ(who["pid"].get<int>(), proc->pid());
  std::vector<std::string> env;
  for (const auto& e : who["env"]) env.push_back(e.get<std::string>());
  // extraEnv first, then the service's variables, then Env; a later entry wins.
  ASSERT_GE(env.size(), 4u);
  EXPECT_EQ(env[0], "QEV_KORVI_ACP_HOME=" + dir.path());
  EXPECT_THAT(env, ::testing::Contains("A_FIRST=env"));
  EXPECT_THAT(env, ::testing::Not(::testing::Contains("A_FIRST=extra")));
  EXPECT_THAT(env, ::testing::Contains("PATH=/agent/bin"));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }), 1);

  // Concurrent calls each get their own answer.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      json::Value got;
      if (!proc->call(base::Context::Background(), "_fake/echo", json::Value{{"n", i}}, &got) && got["n"] == i) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);

  // A missing result fails to decode into a target; an error answer is an AcpError.
  auto err = proc->call(base::Context::Background(), "no/such", json::Value::object(), &who);
  ASSERT_TRUE(err);
  const auto* ae = base::As<AcpError>(err);
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Code, -32601);
  EXPECT_EQ(err.message(), "acp error -32601: method not found: no/such");
}

TEST_F(ACPClientTest, StartFailures) {
  struct tc {
    std::string name;
    json::Value script;
    std::string want;  // prefix
    std::string also;
  };
  std::vector<tc> cases = {
      {"protocol 2", {{"methods", {{"initialize", {{"protocolVersion", 2}}}}}}, "agent speaks ACP protocol 2, not 1", ""},
      {"no answer", {{"stderr", "booting\nstill booting\n"}, {"methods", {{"initialize", {{"noAnswer", true}}}}}},
       "agent initialize: ", "(stderr: booting\nstill booting\n)"},
      {"exits", {{"stderr", "fatal: no key\n"}, {"methods", {{"initialize", {{"exit", 3}}}}}},
       "agent initialize: the agent process exited (exit status 3): fatal: no key", ""},
      {"error answer", {{"methods", {{"initialize", {{"error", {{"code", -32000}, {"message", "sign in"}}}}}}}},
       "agent initialize: acp error -32000: sign in (stderr: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = launch(c.script);
    // Only the silent agent waits out the limit; the others end it themselves, so theirs is generous for a loaded box.
    l.initTimeout = c.name == "no answer" ? 3s : 30s;
    auto p = startACPProcess(base::Context::Background(), handler, l);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message(), StartsWith(c.want));
    if (!c.also.empty()) {
      EXPECT_THAT(p.error().message(), HasSubstr(c.also));
    }
    EXPECT_EQ(liveAgents(), 0) << "nothing left running";
  }
  auto l = launch();
  l.env.Command = {dir.Join("missing-agent")};
  auto p = startACPProcess(base::Context::Background(), handler, l);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), StartsWith("start agent: "));
}

TEST_F(ACPClientTest, LineClasses) {
  struct tc {
    std::string name;
    json::Value rule;
    std::string wantErr;  // empty: success
    bool nonJSONLogged = false;
  };
  std::vector<tc> cases = {
      {"blank lines are skipped", {{"before", {"", "   ", "\t"}}}, "", false},
      {"non-JSON lines are skipped", {{"before", {"not json", "[1,2]", "{\"id\":"}}}, "", true},
      {"nested 100000 deep", {{"deep", 100000}}, "", true},
      {"string id is dropped", {{"idString", true}}, "context deadline exceeded", false},
      {"unknown id is dropped", {{"idUnknown", true}}, "context deadline exceeded", false},
      {"error with data",
       {{"error", {{"code", -32001}, {"message", "boom"}, {"data", {{"x", 1}}}}}},
       "acp error -32001: boom: {\"x\":1}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(logMu);
      logs.clear();
    }
    auto proc = start({{"methods", {{"_fake/echo", c.rule}}}});
    ASSERT_TRUE(proc);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 700ms);
    json::Value got;
    base::Error err = proc->call(ctx, "_fake/echo", json::Value{{"v", 1}}, &got);
    cancel();
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(got, (json::Value{{"v", 1}}));
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.wantErr));
    }
    EXPECT_EQ(logged("warn", "acp agent wrote a non-JSON line on stdout"), c.nonJSONLogged);
    // The process still answers.
    EXPECT_FALSE(proc->call(base::Context::Background(), "_fake/whoami", json::Value::object()));
  }
}

TEST_F(ACPClientTest, LongLinesAndTheLineCap) {
  // A line longer than the read buffer is read whole.
  auto proc = start();
  ASSERT_TRUE(proc);
  std::string big(3 << 20, 'x');
  json::Value got;
  ASSERT_FALSE(proc->call(base::Context::Background(), "_fake/echo", json::Value{{"big", big}}, &got));
  EXPECT_EQ(got["big"].get<std::string>().size(), big.size());
  proc.reset();

  // A line past the cap stops the agent: its calls end with the exit error.
  auto l = launch({{"methods", {{"_fake/echo", {{"endless", true}}}}}});
  l.maxLine = 4 << 20;
  auto p = startACPProcess(base::Context::Background(), handler, l);
  ASSERT_TRUE(p) << p.error().message();
  base::Error err = (*p)->call(base::Context::Background(), "_fake/echo", json::Value::object());
  ASSERT_TRUE(err);
  // Stopping it closes its input too: a loaded agent may see the end of its
  // input and exit by itself before the signal lands.
  EXPECT_THAT(err.message(), StartsWith("the agent process exited ("));
  EXPECT_TRUE(logged("warn", "acp agent wrote a line over 4 MiB; stopping it"));
  EXPECT_TRUE((*p)->ended());
}

TEST_F(ACPClientTest, ExitMidCallAndAfterwards) {
  auto proc = start({{"stderr", "first\nlast words\n"}, {"methods", {{"_fake/echo", {{"exit", 4}}}}}});
  ASSERT_TRUE(proc);
  base::Error err = proc->call(base::Context::Background(), "_fake/echo", json::Value::object());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "the agent process exited (exit status 4): last words");
  EXPECT_TRUE(proc->ended());
  // Later calls fail at once with the same error; kill does nothing.
  EXPECT_EQ(proc->call(base::Context::Background(), "_fake/whoami", json::Value::object()).message(), err.message());
  proc->kill(1s);
  EXPECT_TRUE(eventually([&] { return logged("info", "acp agent exited"); }));
  for (const auto& l : logsCopy()) {
    if (l.message == "acp agent exited") {
      EXPECT_EQ(l.err, "exit status 4; stderr tail: first\nlast words\n");
    }
  }
}

TEST_F(ACPClientTest, StderrKeepsItsTail) {
  auto proc = start({{"stderrBytes", 20000}});
  ASSERT_TRUE(proc);
  EXPECT_TRUE(eventually([&] { return proc->stderrTail().size() == 16384; }));
  TailBuffer t(4);
  EXPECT_EQ(t.Write("abcdef"), 6u);
  EXPECT_EQ(t.String(), "cdef");
  EXPECT_EQ(t.Write("g"), 1u);
  EXPECT_EQ(t.String(), "defg");
}

TEST_F(ACPClientTest, RequestsFromTheAgent) {
  std::atomic<bool> a1Canceled{false};
  std::atomic<bool> a1Started{false};
  handler->handlers["x/slow"] = [&](const base::Context& ctx, const json::RawValue&) -> base::Result<json::Value> {
    a1Started = true;
    ctx.Sleep(30s);
    a1Canceled = true;
    return std::unexpected(NewRPCError(-32800, "canceled"));
  };
  handler->handlers["x/probe"] = [&](const base::Context&, const json::RawValue& params) -> base::Result<json::Value> {
    eventually([&] { return a1Started.load(); }, 5s);
    return json::Value{{"canceled", a1Canceled.load()}, {"params", json::Raw(params)}};
  };
  handler->handlers["x/null"] = [](const base::Context&, const json::RawValue&) -> base::Result<json::Value> {
    return json::Value();
  };
  handler->handlers["x/plain"] = [](const base::Context&, const json::RawValue&) -> base::Result<json::Value> {
    return std::unexpected(base::New("disk full"));
  };
  json::Value steps = json::Value::array();
  steps.push_back({{"request", {{"id", "a1"}, {"method", "x/slow"}, {"params", json::Value::object()}}}});
  steps.push_back({{"cancelRequest", 1}});
  steps.push_back({{"raw", R"({"jsonrpc":"2.0","method":"$/cancel_request","params":"bad"})"}});
  steps.push_back({{"request", {{"id", 7}, {"method", "x/probe"}, {"params", {{"k", "v"}}}, {"wait", true}}}});
  steps.push_back({{"cancelRequest", "a1"}});
  steps.push_back({{"request", {{"id", "n"}, {"method", "x/null"}, {"wait", true}}}});
  steps.push_back({{"request", {{"id", 8}, {"method", "x/plain"}, {"wait", true}}}});
  steps.push_back({{"request", {{"id", 9}, {"method", "x/unknown"}, {"wait", true}}}});
  steps.push_back({{"sleepMs", 50}});
  steps.push_back({{"stop", "end_turn"}});
  auto proc = start({{"prompts", {{"*", steps}}}});
  ASSERT_TRUE(proc);
  base::Error err = promptACP(base::Context::Background(), *proc,
                              {{"sessionId", "s1"}, {"prompt", {{{"type", "text"}, {"text", "go"}}}}}, 1s, 1s);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(eventually([&] { return a1Canceled.load(); }));
  auto notes = handler->notesCopy();
  std::string all;
  for (const auto& n : notes) all += n + "\n";
  // The probe ran before "a1" was cancelled by its own id: the number 1 did not cancel it.
  EXPECT_THAT(all, HasSubstr(R"(answer: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"canceled\":false,\"params\":{\"k\":\"v\"}}})"));
  EXPECT_THAT(all, HasSubstr(R"(answer: {\"jsonrpc\":\"2.0\",\"id\":\"n\",\"result\":null})"));
  EXPECT_THAT(all, HasSubstr(R"(answer: {\"jsonrpc\":\"2.0\",\"id\":8,\"error\":{\"code\":-32603,\"message\":\"disk full\"}})"));
  EXPECT_THAT(all, HasSubstr(R"(answer: {\"jsonrpc\":\"2.0\",\"id\":9,\"error\":{\"code\":-32601,\"message\":\"method not found: x/unknown\"}})"));
  // The answer to "a1" repeats its string id.
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : received()) {
      if (l == R"({"jsonrpc":"2.0","id":"a1","error":{"code":-32800,"message":"canceled"}})") return true;
    }
    return false;
  }));
}

TEST_F(ACPClientTest, RequestsInFlightAreBounded) {
  std::atomic<int> running{0};
  handler->handlers["x/block"] = [&](const base::Context& ctx, const json::RawValue&) -> base::Result<json::Value> {
    ++running;
    ctx.Sleep(60s);
    return std::unexpected(ctx.Err());
  };
  json::Value steps = json::Value::array();
  for (int i = 1; i <= 3; ++i) steps.push_back({{"request", {{"id", i}, {"method", "x/block"}}}});
  steps.push_back({{"hang", true}});
  auto l = launch({{"prompts", {{"*", steps}}}});
  l.maxRequests = 2;
  auto p = startACPProcess(base::Context::Background(), handler, l);
  ASSERT_TRUE(p) << p.error().message();
  auto proc = *p;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread prompt([&] { (void)promptACP(ctx, *proc, {{"sessionId", "s"}, {"prompt", json::Value::array()}}, 50ms, 1s); });
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : received()) {
      if (line == R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"too many requests in flight"}})")
        return true;
    }
    return false;
  }));
  // The refusal of the third can be written before the first two handlers are scheduled.
  EXPECT_TRUE(eventually([&] { return running.load() == 2; })) << running.load();
  EXPECT_EQ(proc->requestsInFlight(), 2u);
  cancel();  // the agent ignores the cancel: killed after the grace
  prompt.join();
  EXPECT_TRUE(proc->ended());
  EXPECT_TRUE(eventually([&] { return proc->requestsInFlight() == 0; }));
}

TEST_F(ACPClientTest, PromptOutcomes) {
  auto steps = [](json::Value last) {
    json::Value s = json::Value::array();
    s.push_back({{"thought", "hmm"}});
    s.push_back({{"chunk", "hello"}});
    s.push_back(std::move(last));
    return s;
  };
  json::Value prompts = {
      {"end", steps({{"stop", "end_turn"}})},
      {"max", steps({{"stop", "max_tokens"}})},
      {"maxd", steps({{"stop", "max_tokens"}, {"detail", "4096 tokens"}})},
      {"refusal", steps({{"stop", "refusal"}})},
      {"cancelled", steps({{"stop", "cancelled"}})},
      {"stopcode",
       steps({{"error", {{"code", -32603}, {"message", "quota"}, {"data", {{"qev", {{"stopCode", "quota_exceeded"}, {"detail", "monthly limit"}}}}}}}})},
      {"plainerr", steps({{"error", {{"code", -32603}, {"message", "model broke"}}}})},
      {"exit", steps({{"exit", 5}})},
  };
  struct tc {
    std::string text;
    std::string want;  // empty: success
    std::string code;  // AgentError code, when one
  };
  std::vector<tc> cases = {
      {"end", "", ""},
      {"max", "output_limit_reached: the model reply was cut at its output limit", "output_limit_reached"},
      {"maxd", "output_limit_reached: 4096 tokens", "output_limit_reached"},
      {"refusal", "agent stopped: refusal", ""},
      {"cancelled", "the agent cancelled the turn", ""},
      {"stopcode", "quota_exceeded: monthly limit", "quota_exceeded"},
      {"plainerr", "model broke", ""},
      {"exit", "the agent process exited (exit status 5): ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case has a handler of its own, and its agent ends before the
    // next one starts: a reader still running cannot push into another
    // case's notes.
    handler = std::make_shared<testHandler>();
    auto proc = start({{"prompts", prompts}});
    ASSERT_TRUE(proc);
    struct Ender {
      AcpProcess& p;
      ~Ender() { p.kill(1s); }
    } ender{*proc};
    base::Error err = promptACP(base::Context::Background(), *proc,
                                {{"sessionId", "s1"}, {"prompt", {{{"type", "text"}, {"text", c.text}}}}}, 1s, 1s);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.want);
    }
    const auto* ae = base::As<AgentError>(err);
    EXPECT_EQ(ae ? ae->Code : "", c.code);
    // Notifications arrive in order, before the answer.
    auto notes = handler->notesCopy();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_THAT(notes[0], HasSubstr("agent_thought_chunk"));
    EXPECT_THAT(notes[1], HasSubstr("\"hello\""));
  }
}

TEST_F(ACPClientTest, CanceledPromptEndingWithinTheGrace) {
  json::Value steps = json::Value::array();
  steps.push_back({{"waitCancel", true}});
  auto proc = start({{"prompts", {{"*", steps}}}});
  ASSERT_TRUE(proc);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceler([&] {
    // A cancel before the agent has the prompt would find nothing to cancel.
    (void)eventually([&] {
      for (const auto& l : received())
        if (l.find("\"session/prompt\"") != std::string::npos) return true;
      return false;
    });
    cancel();
  });
  base::Error err = promptACP(ctx, *proc, {{"sessionId", "s9"}, {"prompt", json::Value::array()}}, 10s, 1s);
  canceler.join();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
  EXPECT_FALSE(proc->ended());
  EXPECT_FALSE(proc->call(base::Context::Background(), "_fake/whoami", json::Value::object()));
  bool sent = false;
  for (const auto& l : received()) sent |= l == R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s9"}})";
  EXPECT_TRUE(sent);
}

TEST_F(ACPClientTest, SilencePastTheCancelGraceKillsTheGroup) {
  json::Value steps = json::Value::array();
  steps.push_back({{"hang", true}});
  auto proc = start({{"ignoreTerm", true},
                     {"stayAfterEOF", true},
                     {"grandchild", dir.Join("grandchild")},
                     {"prompts", {{"*", steps}}}});
  ASSERT_TRUE(proc);
  int grandchild = std::stoi(readFile(dir.Join("grandchild")));
  ASSERT_FALSE(gone(grandchild));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceler([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto began = std::chrono::steady_clock::now();
  base::Error err = promptACP(ctx, *proc, {{"sessionId", "s"}, {"prompt", json::Value::array()}}, 200ms, 200ms);
  canceler.join();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_TRUE(proc->ended());
  EXPECT_TRUE(logged("warn", "acp agent did not end a canceled turn within 200ms; killing it"));
  EXPECT_TRUE(eventually([&] { return gone(grandchild); })) << "the grandchild shares the group";
  // The reader ends although nothing closed the agent's output first.
  EXPECT_THAT(proc->call(base::Context::Background(), "_fake/whoami", json::Value::object()).message(),
              StartsWith("the agent process exited (signal: SIGKILL)"));
}

TEST_F(ACPClientTest, DroppedClientKillsAndReaps) {
  // The agent leaves at the end of its input; a child of its group that
  // ignores SIGTERM is stopped too.
  auto proc = start({{"ignoreTerm", true}, {"grandchild", dir.Join("grandchild")}});
  ASSERT_TRUE(proc);
  int pid = proc->pid();
  int grandchild = std::stoi(readFile(dir.Join("grandchild")));
  proc.reset();
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(liveAgents(), 0);
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
}

TEST_F(ACPClientTest, RunsAsTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change credentials";
  // Put the program and the state folder where uid 65534 can reach them.
  testsupport::TempDir open;
  ASSERT_EQ(::chmod(open.path().c_str(), 0755), 0);
  std::string prog = open.Join("acp_agent");
  std::filesystem::copy_file(testsupport::FakeProgram("acp_agent"), prog);
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  std::string state = open.Join("state");
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  AcpLaunch l;
  l.env.Command = {prog};
  l.env.StateDir = state;
  l.env.RunAs = RunAs{.UID = 65534, .GID = 65534, .Groups = {65534}, .Home = "/nonexistent", .User = "nobody"};
  auto p = startACPProcess(base::Context::Background(), handler, l);
  ASSERT_TRUE(p) << p.error().message();
  json::Value who;
  ASSERT_FALSE((*p)->call(base::Context::Background(), "_fake/whoami", json::Value::object(), &who));
  EXPECT_EQ(who["uid"], 65534);
  EXPECT_EQ(who["gid"], 65534);
  EXPECT_EQ(who["groups"], (json::Value{65534}));
  EXPECT_EQ(who["cwd"], state);
  std::vector<std::string> env;
  for (const auto& e : who["env"]) env.push_back(e.get<std::string>());
  EXPECT_THAT(env, ::testing::Contains("HOME=/nonexistent"));
  EXPECT_THAT(env, ::testing::Contains("USER=nobody"));
}

TEST(ACPStop, Table) {
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  struct tc {
    std::string name;
    const base::Context* ctx;
    AcpPromptResponse resp;
    base::Error err;
    std::string want;
    std::string code;
  };
  auto bg = base::Context::Background();
  base::Error other = base::New("pipe broke");
  std::vector<tc> cases = {
      {"end_turn", &bg, {.stopReason = "end_turn"}, {}, "", ""},
      {"cancelled, context live", &bg, {.stopReason = "cancelled"}, {}, "the agent cancelled the turn", ""},
      {"cancelled, context ended", &done, {.stopReason = "cancelled"}, {}, "context canceled", ""},
      {"stop code without detail",
       &bg,
       {},
       newACPError(-1, "x", *json::RawValue::From(R"({"qev":{"stopCode":"auth"}})")),
       "auth: ",
       "auth"},
      {"empty stop code", &bg, {}, newACPError(-1, "plain text", *json::RawValue::From(R"({"qev":{"stopCode":""}})")),
       "plain text", ""},
      {"other error unchanged", &bg, {.stopReason = "end_turn"}, other, "pipe broke", ""},
      {"unknown reason", &bg, {.stopReason = "weird"}, {}, "agent stopped: weird", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = acpStop(*c.ctx, c.resp, c.err);
    EXPECT_EQ(err ? err.message() : "", c.want);
    const auto* ae = base::As<AgentError>(err);
    EXPECT_EQ(ae ? ae->Code : "", c.code);
  }
  EXPECT_TRUE(base::Is(acpStop(bg, {}, other), other));
}

TEST_F(ACPClientTest, OpenErrorCodes) {
  auto proc = start();
  ASSERT_TRUE(proc);
  struct tc {
    base::Error err;
    std::string code;
  };
  std::vector<tc> cases = {
      {newACPError(-32000, "sign in"), "agent_auth_required"},
      {newACPError(-32602, "bad"), "agent_protocol_error"},
      {newACPError(-32601, "none"), "agent_protocol_error"},
      {newACPError(-32603, "oops"), "agent_error"},
      {base::New("other"), "agent_error"},
  };
  for (const auto& c : cases) {
    base::Error err = acpOpenError(*proc, "agent session", c.err);
    const auto* ae = base::As<AgentError>(err);
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->Code, c.code);
    EXPECT_EQ(err.message(), "agent session: " + c.err.message());
  }
  proc->kill(1s);
  base::Error ended = acpOpenError(*proc, "agent set_mode", newACPError(-32000, "x"));
  const auto* ae = base::As<AgentError>(ended);
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Code, "agent_unavailable");
}

TEST(ACPHelpers, PromptBlocksAndText) {
  BrainInput in;
  EXPECT_EQ(json::Value(acpPromptBlocks(in)), json::Value::parse(R"([{"type":"text","text":""}])"));
  in.Images = {{.MimeType = "image/png", .Data = "\x89PNG"}, {.MimeType = "image/gif", .Data = "GIF8"}};
  auto blocks = acpPromptBlocks(in);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], json::Value::parse(R"({"type":"image","data":"iVBORw==","mimeType":"image/png"})"));
  in.Text = "look";
  blocks = acpPromptBlocks(in);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]["text"], "look");

  EXPECT_EQ(lastLine("  one\ntwo\n\n "), "two");
  EXPECT_EQ(lastLine(" \n "), "");
  EXPECT_EQ(lastLine("only"), "only");

  EXPECT_EQ(newACPError(1, "m").message(), "acp error 1: m");
  EXPECT_EQ(newACPError(1, "m", *json::RawValue::From("null")).message(), "acp error 1: m");
  std::string data = "\"" + std::string(600, 'd') + "\"";
  EXPECT_EQ(newACPError(1, "m", *json::RawValue::From(data)).message(), "acp error 1: m: " + data.substr(0, 500));
}

TEST(ACPHelpers, UpdateDecoders) {
  struct tc {
    std::string update;
    std::optional<std::string> chunk;
    bool done;
    bool isError;
    std::vector<std::string> texts;
  };
  std::vector<tc> cases = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})", "hi", false, false, {}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})", std::nullopt, false, false, {}},
      {R"({"status":"in_progress","content":[{"content":{"type":"text","text":"a"}}]})", std::nullopt, false, false, {}},
      {R"({"status":"completed","content":[{"content":{"type":"text","text":"a"}},{"content":{"type":"image"}},{"content":{"type":"text","text":"b"}}]})",
       std::nullopt, true, false, {"a", "b"}},
      {R"({"status":"failed","content":"unreadable"})", std::nullopt, true, true, {}},
      {R"({"status":"failed","content":[{"content":{"type":"text","text":5}}]})", std::nullopt, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    AcpUpdate u;
    ASSERT_FALSE(json::Decode(json::Value::parse(c.update), u));
    EXPECT_EQ(u.chunkText(), c.chunk);
    auto r = u.toolResult();
    EXPECT_EQ(r.done, c.done);
    EXPECT_EQ(r.isError, c.isError);
    std::vector<std::string> texts;
    for (const auto& b : r.blocks) texts.push_back(b.Text);
    EXPECT_EQ(texts, c.texts);
  }
  AcpUpdate u;
  ASSERT_FALSE(json::Decode(
      json::Value::parse(
          R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run","rawInput":{"cmd":"ls"},"_meta":{"qev":{"name":"bash","permission":"allow"}},"extra":1})"),
      u));
  EXPECT_EQ(u.toolCallId, "t1");
  EXPECT_EQ(u.qevName, "bash");
  EXPECT_EQ(u.qevPermission, "allow");
  EXPECT_EQ(u.rawInput.at("cmd"), "ls");
}

}  // namespace
}  // namespace qevexecutor
