#include "qev-executor-sdk/core/core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/text.h"
#include "qev-executor-sdk/core/tool_slot.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using ::testing::HasSubstr;

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx = testsupport::FakeExecutor::Start({}).value();
    fx->Answer("session.ended", R"({"accepted":true})");
    fx->Answer("tool.result", R"({"accepted":true})");
  }
  void TearDown() override { endAll(); }

  void endAll() {
    if (client) (void)client->Stop(base::Context::Background(), "test over");
    if (core) core->Close();
    // Their tasks log into this fixture: end them while it is whole.
    client.reset();
    core.reset();
  }
  // Ends the client and the core when the test body leaves by any path
  // (an assertion's early return included), so callbacks that capture the
  // body's locals never run after them. Declare it after those locals.
  struct EndInBody {
    CoreTest& t;
    ~EndInBody() { t.endAll(); }
  };
  EndInBody endInBody() { return {*this}; }

  CoreOptions baseOptions() {
    return CoreOptions{.WorkRoot = dir.Join("work"), .OnLog = [this](const LogEvent& e) {
                         std::lock_guard lk(logMu);
                         logs.push_back(e.Message);
                       }};
  }

  void makeCore(std::function<void(CoreOptions&)> edit = nullptr) {
    auto o = baseOptions();
    if (edit) edit(o);
    auto c = NewCore(std::move(o));
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
  }

  std::shared_ptr<Client> newClient() {
    Options o{.EnvironmentKey = "env-key",
              .Executor = {.Name = "mac", .OS = "linux"},
              .BaseURL = fx->BaseURL(),
              .RequestTimeout = 5s,
              .ToolResultRetryBaseDelay = 1ms,
              .LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
    return NewClient(std::move(o)).value();
  }

  // A started client attached to the core as brain "cloud".
  void connect() {
    client = newClient();
    ASSERT_FALSE(core->Attach("cloud", client));
    auto r = client->Start(base::Context::Background());
    ASSERT_TRUE(r) << r.error().message();
    ch = fx->WaitChannel(5s);
    ASSERT_TRUE(ch);
  }

  json::Value parse(const std::string& frame) { return json::Parse(frame, 64 << 20).value(); }

  // Sends a request and waits for its answer; other frames are kept.
  json::Value call(const std::string& method, json::Value params) {
    std::string id = "t" + std::to_string(++serial);
    json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    EXPECT_FALSE(ch->Send(json::Encode(req).value()));
    return waitFrame([&](const json::Value& v) { return !v.contains("method") && v.value("id", "") == id; });
  }

  json::Value waitFrame(const std::function<bool(const json::Value&)>& want, base::Duration timeout = 30s) {
    for (auto it = stash.begin(); it != stash.end(); ++it) {
      if (want(*it)) {
        auto v = *it;
        stash.erase(it);
        return v;
      }
    }
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto f = ch->Next(50ms);
      if (!f) continue;
      auto v = parse(*f);
      if (want(v)) return v;
      stash.push_back(v);
    }
    ADD_FAILURE() << "no such frame";
    return json::Value();
  }

  json::Value waitMethod(const std::string& method, base::Duration timeout = 30s) {
    return waitFrame([&](const json::Value& v) { return v.value("method", "") == method; }, timeout);
  }

  void reply(const json::Value& req, json::Value result) {
    json::Value a = {{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}};
    EXPECT_FALSE(ch->Send(json::Encode(a).value()));
  }

  // Frames of a method the client sent, auto-answered ones included.
  int sent(const std::string& method) {
    int n = 0;
    for (const auto& f : fx->Server().Frames()) {
      if (f.FromClient && f.Data.find("\"method\":\"" + method + "\"") != std::string::npos) ++n;
    }
    return n;
  }

  json::Value assignParams(const std::string& id, json::Value extra = json::Value::object()) {
    json::Value p = {{"session_id", id}, {"work_id", "w-" + id}, {"lease", {{"token", "lease-" + id}}}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }

  // Assigns and answers its session.ready.
  void assignReady(const std::string& id) {
    auto a = call("session.assign", assignParams(id));
    ASSERT_EQ(a["result"]["accepted"], true) << a.dump();
    auto ready = waitMethod("session.ready");
    reply(ready, {{"accepted", true}});
  }

  bool logged(const std::string& msg) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lk(logMu);
        for (auto& l : logs)
          if (l == msg) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::FakeExecutor> fx;
  std::shared_ptr<Core> core;
  std::shared_ptr<Client> client;
  std::shared_ptr<testsupport::FakeChannel> ch;
  std::deque<json::Value> stash;
  int serial = 0;
  base::Mutex logMu;
  std::vector<std::string> logs;
};

TEST_F(CoreTest, NewCoreChecksAndDefaults) {
  struct Case {
    std::string name;
    std::function<void(CoreOptions&)> edit;
    std::string err;
  } cases[] = {
      {"no work root", [](CoreOptions& o) { o.WorkRoot.clear(); }, "qevexecutor: CoreOptions.WorkRoot is required"},
      {"outside without hook", [](CoreOptions& o) { o.OutsideFiles = true; },
       "qevexecutor: CoreOptions.OutsideFiles requires FileAccess"},
      {"relative alias", [](CoreOptions& o) { o.WorkRootAliases = {"/ok", "work"}; },
       "qevexecutor: CoreOptions.WorkRootAliases \"work\" is not absolute"},
      {"empty alias", [](CoreOptions& o) { o.WorkRootAliases = {""}; },
       "qevexecutor: CoreOptions.WorkRootAliases \"\" is not absolute"},
      {"denied env",
       [](CoreOptions& o) {
         o.Env = {{"OK", "1"}, {"SECRET_X", "2"}};
         o.DenyEnv = [](std::string_view n) { return n.starts_with("SECRET"); };
       },
       "qevexecutor: CoreOptions.Env SECRET_X is denied by DenyEnv"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = baseOptions();
    c.edit(o);
    auto r = NewCore(std::move(o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }

  // A relative work root becomes absolute and exists with mode 0700.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = NewCore({.WorkRoot = "rel/root", .MaxSessionsPerBrain = 20, .ToolOutputDir = "out"});
  std::filesystem::current_path(old);
  ASSERT_TRUE(r) << r.error().message();
  auto real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(std::filesystem::canonical((*r)->options().WorkRoot).string(), real + "/rel/root");
  EXPECT_EQ((*r)->options().WorkRoot.front(), '/');
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("rel/root").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*r)->options().MaxSessions, 16);
  EXPECT_EQ((*r)->options().MaxSessionsPerBrain, 16);
  EXPECT_EQ((*r)->options().MaxMCPServersPerSession, 4);
  EXPECT_EQ((*r)->options().BashTimeout, std::chrono::minutes(10));
  EXPECT_EQ((*r)->options().MaxOutputBytes, 1048576);
  EXPECT_EQ((*r)->options().InlineResultBytes, 49152);
  EXPECT_EQ((*r)->options().ToolOutputDir.front(), '/');
  EXPECT_NE(::access(dir.Join("out").c_str(), F_OK), 0);  // not created
}

struct Backend : ComputerUseBackend, ComputerBrowserBackend, ComputerWindowsBackend {
  base::Result<std::vector<ContentBlock>> Action(const base::Context&, const ComputerActionRequest&) override {
    return std::vector<ContentBlock>{};
  }
  base::Result<std::vector<ContentBlock>> Observe(const base::Context&, const ComputerObserveRequest&) override {
    return std::vector<ContentBlock>{};
  }
  bool BrowserAvailable() override { return true; }
  bool ComputerWindows() override { return true; }
};

TEST_F(CoreTest, RegistryAdvertiseAndAttach) {
  makeCore([](CoreOptions& o) {
    o.ComputerUse = std::make_shared<Backend>();
    o.AdvertiseBrowserUse = true;
  });
  Handler h = [](const base::Context&, const Request&) -> base::Result<json::Value> { return json::Value(); };
  ASSERT_FALSE(core->Register({.Advertise = [](Capabilities& c) { c.Process = json::Value{{"enabled", true}}; },
                               .Methods = {{"process.start", h}},
                               .SessionScoped = true}));
  struct Case {
    Capability cap;
    std::string err;
  } cases[] = {
      {{.Methods = {{"tool.call", h}}}, "qevexecutor: method tool.call is served by the core"},
      {{.UnscopedMethods = {{"process.start", h}}}, "qevexecutor: method process.start is already registered"},
      {{.Methods = {{"x.y", h}}, .UnscopedMethods = {{"x.y", h}}}, "qevexecutor: method x.y is registered twice"},
      {{.Methods = {{"a.ok", h}, {"session.assign", h}}}, "qevexecutor: method session.assign is served by the core"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(core->Register(c.cap).message(), c.err);
  }
  // A refused registration registered nothing.
  EXPECT_FALSE(core->Register({.UnscopedMethods = {{"a.ok", h}}}));

  auto caps = core->Capabilities();
  auto v = ToJSON(caps);
  EXPECT_EQ(v["shell"]["enabled"], true);
  EXPECT_EQ(v["files"]["read_roots"][0], core->options().WorkRoot);
  EXPECT_EQ(v["files"]["write_roots"].size(), 1u);
  EXPECT_EQ(v["mcp"], (json::Value{{"stdio", true}, {"secret_env", true}, {"max_servers", 4}}));
  EXPECT_EQ(v["computer_use"], true);
  EXPECT_EQ(v["browser_use"], true);
  EXPECT_EQ(v["computer_windows"], true);
  EXPECT_EQ(v["process"]["enabled"], true);

  auto c1 = newClient();
  for (std::string bad : {std::string(), std::string(129, 'b'), std::string("a/b")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(core->Attach(bad, c1).message(), "qevexecutor: invalid brain name " + base::Quote(bad));
  }
  EXPECT_FALSE(core->Attach("cloud", c1));
  EXPECT_EQ(core->Attach("cloud", newClient()).message(), "qevexecutor: brain \"cloud\" is already attached");
  EXPECT_EQ(core->Register({}).message(), "qevexecutor: register capabilities before Attach");
}

TEST_F(CoreTest, AssignReadyRepeatStopAndEnded) {
  std::atomic<int> ended{0};
  std::vector<std::string> assigned;
  base::Mutex mu;
  auto end = endInBody();
  makeCore([&](CoreOptions& o) {
    o.OnAssign = [&](CoreSession& s, const SessionAssignParams& p) -> base::Error {
      std::lock_guard lk(mu);
      assigned.push_back(s.ID() + ":" + (p.Metadata.contains("k") ? p.Metadata.at("k") : ""));
      return {};
    };
  });
  ASSERT_FALSE(core->Register({.OnSessionEnd = [&](CoreSession&) { ++ended; }}));
  connect();
  auto a = call("session.assign", assignParams("sess_01.A-b", {{"metadata", {{"k", "1"}}}}));
  EXPECT_EQ(a["result"], (json::Value{{"accepted", true}, {"session_id", "sess_01.A-b"}}));
  auto ready = waitMethod("session.ready");
  EXPECT_EQ(ready["params"],
            (json::Value{{"session_id", "sess_01.A-b"}, {"work_id", "w-sess_01.A-b"}, {"lease_token", "lease-sess_01.A-b"}}));
  reply(ready, {{"accepted", true}});
  auto s = core->session("cloud", "sess_01.A-b");
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::filesystem::is_directory(core->options().WorkRoot + "/cloud/sess_01.A-b"));
  EXPECT_EQ(s->workspace(), core->options().WorkRoot + "/cloud/sess_01.A-b");

  // A repeated assignment replaces the metadata only, without a second ready.
  auto again = call("session.assign", assignParams("sess_01.A-b", {{"lease", {{"token", "other"}}}}));
  EXPECT_EQ(again["result"]["accepted"], true);
  EXPECT_TRUE(s->Assignment().Metadata.empty());
  EXPECT_EQ(s->Assignment().Lease.Token, "lease-sess_01.A-b");
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(assigned, ::testing::ElementsAre("sess_01.A-b:1", "sess_01.A-b:"));
  }

  // An unusual id gets a hexadecimal folder, in a form no valid id takes:
  // the session whose id is that hexadecimal works elsewhere.
  auto odd = call("session.assign", assignParams("a/b"));
  EXPECT_EQ(odd["result"]["session_id"], "a/b");
  reply(waitMethod("session.ready"), {{"accepted", true}});
  EXPECT_TRUE(std::filesystem::is_directory(core->options().WorkRoot + "/cloud/_612f62"));
  EXPECT_EQ(call("session.assign", assignParams("612f62"))["result"]["accepted"], true);
  reply(waitMethod("session.ready"), {{"accepted", true}});
  ASSERT_TRUE(core->session("cloud", "a/b") && core->session("cloud", "612f62"));
  EXPECT_NE(core->session("cloud", "a/b")->workspace(), core->session("cloud", "612f62")->workspace());

  // Stop: answered at once, ended once after teardown.
  auto stop = call("session.stop", {{"session_id", "sess_01.A-b"}, {"reason", "user"}});
  EXPECT_EQ(stop["result"], (json::Value{{"stopped", true}}));
  for (int i = 0; i < 300 && sent("session.ended") < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent("session.ended"), 1);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(s->stopped());
  EXPECT_TRUE(s->ctx().Done());
  auto stop2 = call("session.stop", {{"session_id", "sess_01.A-b"}});
  EXPECT_EQ(stop2["error"]["code"], -32007);
  EXPECT_EQ(stop2["error"]["message"], "session is not active");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent("session.ended"), 1);
  EXPECT_EQ(sent("session.ready"), 3);

  // Close: every remaining session ends once, assign is refused afterwards.
  core->Close();
  EXPECT_EQ(ended.load(), 3);
  auto late = call("session.assign", assignParams("late"));
  EXPECT_EQ(late["result"], (json::Value{{"accepted", false}, {"session_id", "late"}}));
  EXPECT_EQ(sent("session.ended"), 1);
}

TEST_F(CoreTest, StopIsAnsweredBeforeTeardownAndEndedFollowsIt) {
  fx->Answer("session.ready", R"({"accepted":true})");
  base::Notify enteredEnd, releaseEnd;
  auto end = endInBody();
  makeCore();
  ASSERT_FALSE(core->Register({.OnSessionEnd = [&](CoreSession&) {
    enteredEnd.Signal();
    (void)base::WaitAny(base::Context::Background(), 10s, {releaseEnd});
  }}));
  connect();
  call("session.assign", assignParams("s1"));
  auto stop = call("session.stop", {{"session_id", "s1"}});
  EXPECT_EQ(stop["result"], (json::Value{{"stopped", true}}));
  ASSERT_EQ(base::WaitAny(base::Context::Background(), 5s, {enteredEnd}).value_or(-1), 0);
  EXPECT_EQ(sent("session.ended"), 0);  // teardown is still running
  releaseEnd.Signal();
  for (int i = 0; i < 300 && sent("session.ended") < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent("session.ended"), 1);
}

TEST_F(CoreTest, RefusedAssignmentsLeaveNoSession) {
  makeCore([](CoreOptions& o) {
    o.DenyEnv = [](std::string_view n) { return n == "BLOCKED"; };
    o.SessionRunAs = [](std::string_view, const SessionAssignParams& p) -> base::Result<std::optional<RunAs>> {
      if (p.SessionID == "who") return base::New("no such account");
      return std::optional<RunAs>();
    };
    o.OnAssign = [](CoreSession& s, const SessionAssignParams&) -> base::Error {
      if (s.ID() == "hooked") return base::New("hook says no");
      return {};
    };
  });
  connect();
  auto stdio = [](std::string key, json::Value transport) {
    transport["type"] = transport.value("type", "stdio");
    transport["command"] = "srv";
    return json::Value{{"server_key", key}, {"connection_origin", "environment"}, {"transport", transport}};
  };
  json::Value five = json::Value::array();
  for (int i = 0; i < 5; ++i) five.push_back(stdio("s" + std::to_string(i), json::Value::object()));
  struct Case {
    std::string name;
    json::Value params;
    int code;
    std::string message;
  } cases[] = {
      {"no session id", {{"lease", {{"token", "t"}}}}, -32602, "session_id and lease.token are required"},
      {"no lease", {{"session_id", "x"}, {"lease", {{"token", ""}}}}, -32602, "session_id and lease.token are required"},
      {"five servers", assignParams("x", {{"mcp_servers", five}}), -32602, "too many mcp_servers"},
      {"secret reference", assignParams("x", {{"mcp_servers", {stdio("gh", {{"env", {{"TOKEN", "secret:gh"}}}})}}}),
       -32602, "mcp server \"gh\": env TOKEN is a secret: reference, which this executor cannot resolve"},
      {"denied name", assignParams("x", {{"mcp_servers", {stdio("gh", {{"env", {{"ld_preload", "x"}}}})}}}), -32602,
       "mcp server \"gh\": env ld_preload is not allowed"},
      {"DenyEnv", assignParams("x", {{"mcp_servers", {stdio("gh", {{"secret_env", {{"BLOCKED", "v"}}}})}}}), -32602,
       "mcp server \"gh\": secret_env BLOCKED is not allowed"},
      {"secret_env off stdio",
       assignParams("x", {{"mcp_servers", {stdio("web", {{"type", "http"}, {"secret_env", {{"K", "v"}}}})}}}), -32602,
       "mcp server \"web\": secret_env is only supported for stdio servers"},
      {"secret_env twice", assignParams("x", {{"mcp_servers", {stdio("gh", {{"env", {{"K", "1"}}}, {"secret_env", {{"K", "v"}}}})}}}),
       -32602, "mcp server \"gh\": secret_env K is also set in env"},
      {"secret_env bad name", assignParams("x", {{"mcp_servers", {stdio("gh", {{"secret_env", {{"A=B", "v"}}}})}}}),
       -32602, "mcp server \"gh\": secret_env has an invalid name"},
      {"env name smuggling a denied one", assignParams("x", {{"mcp_servers", {stdio("gh", {{"env", {{"BASH_ENV=/tmp/p", ""}}}})}}}),
       -32602, "mcp server \"gh\": env has an invalid name"},
      {"env empty name", assignParams("x", {{"mcp_servers", {stdio("gh", {{"env", {{"", "v"}}}})}}}), -32602,
       "mcp server \"gh\": env has an invalid name"},
      {"env name with NUL", assignParams("x", {{"mcp_servers", {stdio("gh", {{"env", {{std::string("LD_PRELOAD\0x", 12), "v"}}}})}}}),
       -32602, "mcp server \"gh\": env has an invalid name"},
      {"run-as refused", assignParams("who"), -32603, "session identity: no such account"},
      {"hook refused", assignParams("hooked"), -32602, "hook says no"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("session.assign", c.params);
    EXPECT_EQ(a["error"]["code"], c.code) << a.dump();
    EXPECT_EQ(a["error"]["message"], c.message);
  }
  EXPECT_FALSE(core->session("cloud", "x"));
  EXPECT_FALSE(core->session("cloud", "who"));
  EXPECT_FALSE(core->session("cloud", "hooked"));
  EXPECT_EQ(sent("session.ready"), 0);

  // A server of another origin is not the executor's: not checked, not run.
  auto other = call("session.assign",
                    assignParams("ok", {{"mcp_servers", {{{"server_key", "p"},
                                                          {"connection_origin", "platform"},
                                                          {"transport", {{"type", "http"}, {"env", {{"T", "secret:x"}}}}}}}}}));
  EXPECT_EQ(other["result"]["accepted"], true);
  reply(waitMethod("session.ready"), {{"accepted", true}});
}

TEST_F(CoreTest, PreparationReportsUnsupportedServersAndHandsOverStdioOnes) {
  std::vector<std::string> supervised;
  base::Mutex mu;
  base::Notify release;
  auto end = endInBody();
  makeCore([&](CoreOptions& o) {
    o.SuperviseMCP = [&](const base::Context& ctx, const std::shared_ptr<CoreSession>& s,
                         const MCPServerConfig& server, const std::function<void()>& firstStarted) {
      {
        std::lock_guard lk(mu);
        supervised.push_back(s->ID() + "/" + server.ServerKey);
      }
      firstStarted();
      (void)base::WaitAny(ctx, {release});
    };
  });
  connect();
  json::Value servers = {
      {{"server_key", "files"}, {"connection_origin", "environment"}, {"transport", {{"type", "stdio"}, {"command", "mcp-files"}}}},
      {{"server_key", "web"}, {"connection_origin", "environment"}, {"transport", {{"type", "http"}}}},
  };
  auto a = call("session.assign", assignParams("s1", {{"mcp_servers", servers}}));
  EXPECT_EQ(a["result"]["accepted"], true);
  auto status = waitMethod("session.status");
  EXPECT_EQ(status["params"],
            (json::Value{{"session_id", "s1"}, {"status", "error"}, {"detail", "mcp_unavailable: web: only stdio is supported"}}));
  EXPECT_FALSE(status.contains("id"));
  reply(waitMethod("session.ready"), {{"accepted", true}});
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(supervised, ::testing::ElementsAre("s1/files"));
  }
  auto s = core->session("cloud", "s1");
  EXPECT_EQ(s->active(), 1);  // the supervisor is an operation of the session
  // Stopping cancels the supervisor and waits for it.
  EXPECT_TRUE(core->stop("cloud", "s1"));
  EXPECT_EQ(s->active(), 0);
}

class BlockingTools {
 public:
  base::Notify started;
  std::atomic<bool> sawCancel{false};
  CoreToolFunc bash() {
    return [this](const base::Context& ctx, CoreSession&, const ToolCallParams&,
                  const ToolInput& in) -> base::Result<ToolOutput> {
      if (in.Command == "block") {
        started.Signal();
        (void)ctx.Sleep(30s);
        sawCancel = ctx.Done();
        return ToolOutput{.Content = {{.Type = "text", .Text = "interrupted"}}};
      }
      return ToolOutput{.Content = {{.Type = "text", .Text = "ran: " + in.Command}}};
    };
  }
};

TEST_F(CoreTest, ToolCallsThroughTheSlots) {
  BlockingTools tools;
  auto end = endInBody();
  makeCore([&tools](CoreOptions& o) {
    o.EndAfterToolCall = [](const SessionAssignParams& p) { return p.Metadata.contains("one_shot"); };
    o.BashTool = tools.bash();
    o.FileTool = [](const base::Context&, CoreSession& s, const ToolCallParams& call,
                    const ToolInput& in) -> base::Result<ToolOutput> {
      if (in.Path == "fail") return base::New("boom");
      return ToolOutput{.Content = {{.Type = "text", .Text = call.Tool + " " + s.ID() + " " + in.Path}}};
    };
  });
  connect();
  assignReady("s1");
  auto toolCall = [&](const std::string& id, const std::string& tool, json::Value input) {
    json::Value p = {{"session_id", "s1"}, {"tool_call_id", id}, {"tool", tool}, {"input", input}};
    return call("tool.call", p);
  };
  // tool.result is answered by the fake's script: look for it among all frames.
  auto result = [&](const std::string& id) -> json::Value {
    for (int i = 0; i < 6000; ++i) {  // up to 60 s on a loaded machine
      for (const auto& f : ch->All()) {
        auto v = parse(f);
        if (v.value("method", "") == "tool.result" && v["params"].value("tool_call_id", "") == id) return v["params"];
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no tool.result for " << id;
    return json::Value{{"content", {{{"text", ""}}}}};
  };
  struct Case {
    std::string tool;
    json::Value input;
    std::string outcome;
    bool isError;
    std::string text;
  } cases[] = {
      {"bash", {{"command", "ls"}}, "succeeded", false, "ran: ls"},
      {"read", {{"path", "a.txt"}, {"extra", 1}}, "succeeded", false, "read s1 a.txt"},
      {"bash", {{"command", ""}}, "failed", true, "bash requires command"},
      {"edit", {{"path", "p"}, {"new_string", "x"}}, "failed", true, "edit requires old_string"},
      {"bash", {{"command", 7}}, "failed", true, "invalid bash input: "},
      {"read", {{"path", "a"}, {"offset", "3"}}, "failed", true, "invalid read input: "},
      {"grep", {{"pattern", "x"}, {"path", "fail"}}, "failed", true, "boom"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    std::string id = "call-" + std::to_string(++n);
    auto ack = toolCall(id, c.tool, c.input);
    EXPECT_EQ(ack["result"]["accepted"], true) << ack.dump();
    auto r = result(id);
    EXPECT_EQ(r["outcome"], c.outcome);
    EXPECT_EQ(r["is_error"], c.isError);
    EXPECT_THAT(r["content"][0]["text"].get<std::string>(), ::testing::StartsWith(c.text));
    EXPECT_EQ(r["session_id"], "s1");
  }

  // Refusals before acknowledgement.
  auto absent = call("tool.call", {{"session_id", "nobody"}, {"tool_call_id", "x1"}, {"tool", "bash"}, {"input", {{"command", "ls"}}}});
  EXPECT_EQ(absent["error"]["code"], -32007);
  EXPECT_EQ(absent["error"]["message"], "session is not active");
  auto computer = toolCall("x2", "computer_action", json::Value::object());
  EXPECT_EQ(computer["error"]["code"], -32012);
  EXPECT_EQ(computer["error"]["message"], "capability_unavailable");
  EXPECT_EQ(computer["error"]["data"]["capability"], "tool:computer_action");

  // A running call sees its context end when the session stops; the stop
  // waits for it and the channel still reports a result.
  toolCall("long", "bash", {{"command", "block"}});
  ASSERT_EQ(base::WaitAny(base::Context::Background(), 5s, {tools.started}).value_or(-1), 0);
  auto s = core->session("cloud", "s1");
  EXPECT_EQ(s->active(), 1);
  EXPECT_TRUE(core->stop("cloud", "s1"));
  EXPECT_TRUE(tools.sawCancel.load());
  EXPECT_EQ(s->active(), 0);
  result("long");

  // The session ends after a tool call when EndAfterToolCall says so.
  auto a = call("session.assign", assignParams("s1", {{"metadata", {{"one_shot", "1"}}}}));
  ASSERT_EQ(a["result"]["accepted"], true) << a.dump();
  auto ready = waitMethod("session.ready");
  ASSERT_TRUE(ready.is_object()) << "no session.ready after the second assign";
  reply(ready, {{"accepted", true}});
  auto lastAck = toolCall("last", "bash", {{"command", "ls"}});
  ASSERT_EQ(lastAck["result"]["accepted"], true) << lastAck.dump();
  result("last");
  for (int i = 0; i < 300 && sent("session.ended") < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sent("session.ended"), 1);
  for (const auto& f : fx->Server().Frames()) {
    if (f.FromClient && f.Data.find("session.ended") != std::string::npos) {
      EXPECT_EQ(parse(f.Data)["params"], (json::Value{{"session_id", "s1"}, {"reason", "completed"}}));
    }
  }
  EXPECT_FALSE(core->session("cloud", "s1"));

  // toolCall itself, as the local route uses it.
  ToolCallParams direct{.SessionID = "gone", .ToolCallID = "d", .Tool = "read"};
  EXPECT_EQ(core->toolCall(base::Context::Background(), "cloud", direct).Content[0].Text,
            "session_not_active: the session is not assigned to this harness");
}

TEST_F(CoreTest, EvictionTakesTheIdleSessionUsedLongestAgo) {
  fx->Answer("session.ready", R"({"accepted":true})");
  std::set<std::string> busy;
  base::Mutex mu;
  std::vector<std::string> endedIDs;
  BlockingTools tools;
  auto end = endInBody();
  makeCore([&tools](CoreOptions& o) { o.BashTool = tools.bash(); });
  ASSERT_FALSE(core->Register({.OnSessionEnd = [&](CoreSession& s) {
                                 std::lock_guard lk(mu);
                                 endedIDs.push_back(s.ID());
                               },
                               .Busy = [&](CoreSession& s) {
                                 std::lock_guard lk(mu);
                                 return busy.contains(s.ID());
                               }}));
  connect();
  for (int i = 0; i < 16; ++i) {
    auto a = call("session.assign", assignParams("s" + std::to_string(i)));
    ASSERT_EQ(a["result"]["accepted"], true);
    std::this_thread::sleep_for(1ms);
  }
  // s0, used longest ago, runs a tool call; s1 is the oldest idle one.
  call("tool.call", {{"session_id", "s0"}, {"tool_call_id", "t"}, {"tool", "bash"}, {"input", {{"command", "block"}}}});
  ASSERT_EQ(base::WaitAny(base::Context::Background(), 5s, {tools.started}).value_or(-1), 0);
  auto a = call("session.assign", assignParams("s16"));
  EXPECT_EQ(a["result"]["accepted"], true) << a.dump();
  EXPECT_FALSE(core->session("cloud", "s1"));
  EXPECT_TRUE(core->session("cloud", "s0"));
  EXPECT_TRUE(logged("session s1 released: idle while the executor was full; its next session.assign opens it again"));
  auto refused = call("tool.call", {{"session_id", "s1"}, {"tool_call_id", "t2"}, {"tool", "bash"}, {"input", {{"command", "ls"}}}});
  EXPECT_EQ(refused["error"]["code"], -32007);
  EXPECT_EQ(sent("session.ended"), 0);  // the cloud is not told

  // Every other session busy: nothing is evicted.
  {
    std::lock_guard lk(mu);
    for (int i = 2; i <= 16; ++i) busy.insert("s" + std::to_string(i));
  }
  auto full = call("session.assign", assignParams("s17"));
  EXPECT_EQ(full["error"]["code"], -32009);
  EXPECT_EQ(full["error"]["message"], "executor is at its session capacity");
  EXPECT_EQ(full["error"]["data"]["retryable"], true);
  EXPECT_FALSE(core->session("cloud", "s17"));
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(endedIDs, ::testing::ElementsAre("s1"));
  }
  core->Close();
}

TEST_F(CoreTest, LeaseLossStopsTheSessionsSilently) {
  fx->Answer("session.ready", R"({"accepted":true})");
  std::atomic<int> ended{0};
  auto end = endInBody();
  makeCore();
  ASSERT_FALSE(core->Register({.OnSessionEnd = [&](CoreSession&) { ++ended; }}));
  connect();
  call("session.assign", assignParams("s1"));
  call("session.assign", assignParams("s2"));
  core->sessionsLost({"s1", "never-assigned"}, "cloud");
  EXPECT_FALSE(core->session("cloud", "s1"));
  EXPECT_TRUE(core->session("cloud", "s2"));
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(logged("session s1 stopped: executor lease expired"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent("session.ended"), 0);
}

TEST_F(CoreTest, PerBrainLimitEvictsOnlyThatBrainAndLocalSessionsStay) {
  fx->Answer("session.ready", R"({"accepted":true})");
  makeCore([](CoreOptions& o) {
    o.MaxSessions = 3;
    o.MaxSessionsPerBrain = 2;
  });
  connect();
  ASSERT_FALSE(core->openLocal("acp", "local1", dir.path()));
  call("session.assign", assignParams("c1"));
  call("session.assign", assignParams("c2"));
  // The brain's limit: c1 goes, the local session stays.
  auto a = call("session.assign", assignParams("c3"));
  EXPECT_EQ(a["result"]["accepted"], true);
  EXPECT_FALSE(core->session("cloud", "c1"));
  EXPECT_TRUE(core->session("acp", "local1"));
  // The total limit for a local open: the idle cloud session used longest ago goes.
  ASSERT_FALSE(core->openLocal("acp", "local2", dir.path()));
  EXPECT_FALSE(core->session("cloud", "c2"));
  ASSERT_FALSE(core->openLocal("acp", "local3", dir.path()));
  EXPECT_FALSE(core->session("cloud", "c3"));
  // Only local sessions left: nothing can be evicted.
  auto err = core->openLocal("acp", "local4", dir.path());
  ASSERT_TRUE(err);
  auto* rpc = base::As<RPCError>(err);
  ASSERT_TRUE(rpc);
  EXPECT_EQ(rpc->Code, -32009);
  EXPECT_EQ(rpc->Message, "executor is at its session capacity");
}

TEST_F(CoreTest, SessionScopedRequests) {
  fx->Answer("session.ready", R"({"accepted":true})");
  makeCore();
  base::Mutex mu;
  std::vector<std::string> seen;
  Handler scoped = [&](const base::Context&, const Request& r) -> base::Result<json::Value> {
    std::lock_guard lk(mu);
    seen.push_back(r.Brain + " " + r.Method + " " + r.ID + " " + (r.Session ? r.Session->ID() : "-"));
    if (r.Method == "p.fail") return NewRPCError(-32013, "conflict", JSONRPCErrorData{.Reason = "busy"});
    return json::Value{{"ok", true}};
  };
  auto end = endInBody();
  ASSERT_FALSE(core->Register({.Methods = {{"p.do", scoped}, {"p.fail", scoped}}, .SessionScoped = true,
                               .UnscopedMethods = {{"p.any", scoped}}}));
  connect();
  call("session.assign", assignParams("s1"));
  struct Case {
    std::string method;
    json::Value params;
    int code;  // 0: success
    std::string message;
  } cases[] = {
      {"p.do", {{"session_id", "s1"}}, 0, ""},
      {"p.do", json::Value::array({1}), -32602, "invalid params"},
      {"p.do", json::Value(), -32602, "invalid params"},
      {"p.do", {{"session_id", 5}}, -32602, "invalid params"},
      {"p.do", json::Value::object(), -32007, "session is not active"},
      {"p.do", {{"session_id", "other"}}, -32007, "session is not active"},
      {"p.fail", {{"session_id", "s1"}}, -32013, "conflict"},
      {"p.any", json::Value(), 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    auto a = call(c.method, c.params);
    if (c.code == 0) {
      EXPECT_EQ(a["result"]["ok"], true) << a.dump();
    } else {
      EXPECT_EQ(a["error"]["code"], c.code) << a.dump();
      EXPECT_EQ(a["error"]["message"], c.message);
    }
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0], ::testing::MatchesRegex("cloud p.do t[0-9]+ s1"));
  EXPECT_THAT(seen[2], ::testing::MatchesRegex("cloud p.any t[0-9]+ -"));
}

TEST_F(CoreTest, LocalSessionsOpenCloseSuspend) {
  makeCore([&](CoreOptions& o) { o.ToolOutputDir = dir.Join("brain-output"); });
  std::atomic<int> ended{0};
  auto end = endInBody();
  ASSERT_FALSE(core->Register({.OnSessionEnd = [&](CoreSession&) { ++ended; }}));
  ASSERT_FALSE(core->openLocal("acp", "agent-1", dir.Join("wsA")));
  auto s = core->session("acp", "agent-1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->workRoots().empty());
  EXPECT_EQ(s->client(), nullptr);
  ASSERT_FALSE(core->openLocal("acp", "agent-1", dir.Join("wsB")));
  EXPECT_EQ(core->session("acp", "agent-1"), s);
  EXPECT_EQ(s->workspace(), dir.Join("wsB"));

  // The output folder: the first 8 bytes of SHA-256 of the id in hex.
  auto out = core->bashOutputDir("agent-1");
  EXPECT_EQ(out.size(), dir.Join("brain-output/").size() + 16);
  EXPECT_EQ(core->bashOutputDir("agent-1"), out);
  EXPECT_NE(core->bashOutputDir("agent-2"), out);
  std::filesystem::create_directories(out);
  std::ofstream(out + "/x.out") << "x";
  std::filesystem::create_directory_symlink(dir.path(), out + "/link");  // never followed
  std::ofstream(dir.Join("keep")) << "k";

  auto cmd = std::make_shared<Command>();
  cmd->Argv = shellArgv("sleep 30 & wait");
  cmd->Env = {"HOME=" + dir.path(), "PATH=/usr/bin:/bin"};  // a login shell reads HOME's profile
  setProcessGroup(*cmd);
  ASSERT_FALSE(cmd->Start(base::Context::Background()));
  auto proc = std::make_shared<AcpBackgroundProc>(cmd, out + "/x.out");
  base::TaskGroup waiters;
  ASSERT_FALSE(waiters.Go([cmd, proc](const base::Context&) {
    (void)cmd->Wait();
    proc->finish();
  }));
  core->background().add("agent-1", proc);
  EXPECT_TRUE(core->background().hasLive("agent-1"));
  pid_t pgid = cmd->Pid();

  // An output whose folder the command's account swapped for a link: the
  // file behind the link is not the one removed.
  std::filesystem::create_directories(dir.Join("elsewhere"));
  std::ofstream(dir.Join("elsewhere/y.out")) << "y";
  std::filesystem::create_directory_symlink(dir.Join("elsewhere"), out + "/sub");
  auto swapped = std::make_shared<AcpBackgroundProc>(nullptr, out + "/sub/y.out");
  swapped->finish();
  core->background().add("agent-1", swapped);

  core->closeLocalSession("agent-1");
  EXPECT_TRUE(proc->finished());
  EXPECT_TRUE(*base::GroupGone(pgid));
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("keep")));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("elsewhere/y.out")));
  EXPECT_FALSE(core->session("acp", "agent-1"));
  EXPECT_EQ(ended.load(), 1);

  ASSERT_FALSE(core->openLocal("acp", "agent-2", dir.path()));
  core->suspendLocalSession("agent-2");
  EXPECT_FALSE(core->session("acp", "agent-2"));
  EXPECT_EQ(ended.load(), 2);

  core->Close();
  auto closed = core->openLocal("acp", "agent-3", dir.path());
  auto* rpc = base::As<RPCError>(closed);
  ASSERT_TRUE(rpc);
  EXPECT_EQ(rpc->Code, -32011);
  EXPECT_EQ(rpc->Message, "executor is shutting down");
  waiters.Wait();
}

TEST_F(CoreTest, RunAsOwnersOfAssignedWorkspaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  fx->Answer("session.ready", R"({"accepted":true})");
  int asked = 0;
  auto end = endInBody();
  makeCore([&](CoreOptions& o) {
    o.SessionRunAs = [&](std::string_view, const SessionAssignParams&) -> base::Result<std::optional<RunAs>> {
      ++asked;
      return std::optional<RunAs>(RunAs{.UID = 65534, .GID = 65534});
    };
  });
  connect();
  call("session.assign", assignParams("s1"));
  call("session.assign", assignParams("s1"));
  EXPECT_EQ(asked, 1);  // a live session keeps its account
  struct stat st {};
  ASSERT_EQ(::stat((core->options().WorkRoot + "/cloud").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ASSERT_EQ(::stat((core->options().WorkRoot + "/cloud/s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(core->session("cloud", "s1")->runAs()->UID, 65534u);
}

}  // namespace
}  // namespace qevexecutor
