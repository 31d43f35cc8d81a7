// The device MCP tools through the executor channel, with a real registry,
// the real launch path (the runner's start step, this test program as the
// task launcher, the pid socket and the reaper) and scripted stdio servers.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/devicemcp/connection.h"
#include "internal/devicemcp/registry.h"
#include "internal/executor/executor_testing.h"
#include "internal/executor/runner.h"
#include "internal/executor/turns.h"
#include "internal/sandbox/driver.h"
#include "internal/sandbox/sandbox_testing.h"
#include "internal/store/processes.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

struct MCPAdmitted final : Admitted, Unsandboxable {
  bool Unsandboxed() const override { return true; }
};
// An admission that may not run unsandboxed: its servers go through the
// sandbox driver.
struct MCPConfined final : Admitted {};

// What the service hooks of the test do, shared with them.
struct MCPWorld {
  devicemcp::Scope scope{.User = "user-1", .Device = "dev-1", .Space = "space-1"};
  std::string employee = "emp-1";
  std::string dir;
  std::atomic<int> admits{0};
  std::atomic<int> principalCalls{0};
  std::atomic<bool> principalFails{false};
};

std::string mcpReadAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The groups a scripted server recorded ("pid <pid> pgid <pgid>").
std::vector<pid_t> mcpGroups(const std::string& record) {
  std::vector<pid_t> out;
  std::ifstream f(record);
  for (std::string line; std::getline(f, line);) {
    if (auto at = line.find(" pgid "); line.starts_with("pid ") && at != std::string::npos)
      out.push_back(std::stoi(line.substr(at + 6)));
  }
  return out;
}

class DeviceMCPTest : public testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    world = std::make_shared<MCPWorld>();
    world->dir = tmp->Join("mcp-dir");
    ASSERT_EQ(::mkdir(world->dir.c_str(), 0700), 0);
    registry = devicemcp::New();
    turns = NewTurns();
    fx->Answer("tool.result", R"({"accepted":true})");
    fx->Answer("session.ready", R"({"accepted":true})");
  }
  void TearDown() override {
    if (cancel) cancel();
    if (run.valid()) {
      EXPECT_FALSE(run.get());
    }
    runner.reset();
    ch.reset();
  }

  // sandboxed: the admission is confined and Prepare wraps the server in the
  // real sandbox driver with the session's folder (world->dir) writable.
  void Start(bool sandboxed = false) {
    Options o = Opts();
    o.Turns = turns;
    o.StopRevokedSession = [](const base::Context&, const std::string&) { return base::Error(); };
    o.DeviceMCP = registry;
    o.FullAccessAllowed = [] { return true; };
    o.MCPPrincipal = [w = world](const base::Context&, const std::string&, const std::string&,
                                 const std::string& runID) -> base::Result<MCPPrincipalInfo> {
      ++w->principalCalls;
      if (w->principalFails || runID != "run-1") return devicemcp::ErrDenied;
      return MCPPrincipalInfo{.Scope = w->scope, .Employee = w->employee, .Dir = w->dir};
    };
    o.AdmitTool = [w = world, sandboxed](const base::Context&, const qevexecutor::ProcessContext&,
                                         const std::string&) -> base::Result<AdmittedPtr> {
      ++w->admits;
      if (sandboxed) return AdmittedPtr(std::make_shared<MCPConfined>());
      return AdmittedPtr(std::make_shared<MCPAdmitted>());
    };
    if (sandboxed) {
      auto driver = std::make_shared<sandbox::Seatbelt>(sandbox::Options{.Goos = "linux"});
      o.Prepare = [driver, layout = layout](const base::Context& ctx, const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env) -> base::Result<Prepared> {
        auto info = LaunchFrom(ctx);
        if (!info || info->Tool != "local_mcp" || !dynamic_cast<const MCPConfined*>(info->Admitted.get()))
          return base::New("not a confined device MCP launch");
        sandbox::Session s = layout;
        s.Root = info->Cwd;
        s.Mode = "rw";
        auto p = TRY(driver->Prepare(ctx, s, argv, env));
        std::vector<std::string> e = p.Env;
        e.push_back("OSTREL_SESSION=s-1");
        return Prepared{.Dir = p.Dir, .Argv = p.Argv, .Env = std::move(e), .Mode = p.Mode};
      };
    } else {
      o.Prepare = [](const base::Context& ctx, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env) -> base::Result<Prepared> {
        auto info = LaunchFrom(ctx);
        if (!info || info->Tool != "local_mcp") return base::New("not a device MCP launch");
        std::vector<std::string> e = env;
        e.push_back("OSTREL_SESSION=s-1");
        return Prepared{.Dir = info->Cwd, .Argv = argv, .Env = std::move(e), .Mode = "full"};
      };
    }
    auto r = Build(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    runner = std::move(*r);
    auto [c, stop] = base::WithCancel(base::Context::Background());
    cancel = stop;
    run = RunPass(*runner, c);
    ASSERT_TRUE(states->WaitFor("registered"));
    ch = fx->WaitChannel(5s);
    ASSERT_TRUE(ch);
    Assign("s-1");
  }

  // A stdio server of the registry under service id, scripted; returns its
  // server name and the file it records to.
  std::pair<std::string, std::string> Grant(const std::string& service, json script,
                                            const std::string& space = "space-1") {
    // A sandboxed server may write only inside the session's folder.
    const std::string record =
        recordDir.empty() ? tmp->Join("record-" + service) : recordDir + "/record-" + service;
    script["record"] = record;
    const std::string path = ScriptPath(service);
    std::ofstream(path) << script.dump();
    devicemcp::Key key{.Scope = world->scope, .Service = service};
    key.Scope.Space = space;
    devicemcp::Config cfg{.Transport = "stdio",
                          .Command = ServerProgram(),
                          .Args = std::vector<std::string>{"@" + path}};
    EXPECT_TRUE(registry->Change(key, "rev-1", world->employee, cfg));
    return {devicemcp::ServerName(key, "rev-1"), record};
  }

  json Call(const std::string& method, json params) {
    std::string id = "q" + std::to_string(++serial);
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    EXPECT_FALSE(ch->Send(req.dump()));
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      for (const auto& f : ch->All()) {
        json v = json::parse(f, nullptr, false);
        if (v.is_object() && !v.contains("method") && v.value("id", "") == id) return v;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no answer to " << method;
    return json::object();
  }
  void Assign(const std::string& id) {
    auto a = Call("session.assign", {{"session_id", id}, {"work_id", "w"}, {"lease", {{"token", "l"}}}});
    ASSERT_EQ(a["result"]["accepted"], true) << a.dump();
  }
  // Sends the tool call; returns its tool.result params.
  json Tool(const std::string& callID, const std::string& tool, json input, const std::string& session = "s-1") {
    auto ack = Call("tool.call", {{"session_id", session}, {"tool_call_id", callID}, {"tool", tool}, {"input", input}});
    EXPECT_FALSE(ack.contains("error")) << ack.dump();
    return Result(callID);
  }
  // Sends the tool call without waiting for its result.
  void Send(const std::string& callID, const std::string& tool, json input) {
    auto ack = Call("tool.call", {{"session_id", "s-1"}, {"tool_call_id", callID}, {"tool", tool}, {"input", input}});
    EXPECT_FALSE(ack.contains("error")) << ack.dump();
  }
  json Result(const std::string& callID) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      for (const auto& f : ch->All()) {
        json v = json::parse(f, nullptr, false);
        if (v.is_object() && v.value("method", "") == "tool.result" && v["params"].value("tool_call_id", "") == callID)
          return v["params"];
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no tool.result for " << callID;
    return json::object();
  }
  static std::string Text(const json& result) {
    if (!result.contains("content") || result["content"].size() != 1) return "<" + result.dump() + ">";
    return result["content"][0].value("text", "");
  }
  // Waits until the server has read a line holding want.
  static bool WaitRecorded(const std::string& record, const std::string& want) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (mcpReadAll(record).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // No process row left live, and every group the servers recorded gone.
  void ExpectNothingLeft(const std::vector<std::string>& records) {
    auto live = store::ListLiveProcesses(*db, base::Context::Background());
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->empty()) << live->size() << " live rows, first " << (live->empty() ? "" : (*live)[0].State);
    for (const auto& r : records) {
      for (pid_t g : mcpGroups(r)) EXPECT_EQ(::kill(-g, 0), -1) << "group " << g << " of " << r;
    }
  }

  static json ListInput() { return {{"turn_id", "t-1"}, {"run_id", "run-1"}}; }
  static json CallInput(const std::string& server, const std::string& tool, json args = {{"q", 1}},
                        const std::string& turn = "t-1", const std::string& runID = "run-1") {
    return {{"turn_id", turn}, {"server", server}, {"tool", tool}, {"arguments", args}, {"run_id", runID}};
  }

  // The fake server program: a copy inside the session's folder when
  // sandboxed, as the build tree may lie in the temporary folder it hides.
  std::string ServerProgram() const {
    if (recordDir.empty()) return testsupport::FakeProgram("mcp_server");
    const std::string copy = recordDir + "/mcp_server";
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file(testsupport::FakeProgram("mcp_server"), copy);
    return copy;
  }
  // The script of a server: inside the session's folder when sandboxed, as
  // the sandbox hides the machine's temporary folder.
  std::string ScriptPath(const std::string& service) const {
    return recordDir.empty() ? tmp->Join("script-" + service) : recordDir + "/script-" + service;
  }
  // Lays out a sandbox session under the test's folder with world->dir as
  // its root; false where bubblewrap cannot run here.
  bool LayOutSandbox() {
    if (sandbox::LinuxBackend(base::Context::Background()) != sandbox::BackendBwrap) return false;
    const std::string base = tmp->Join("sb");
    std::filesystem::create_directories(base);
    layout = sandbox::testing::LayOut(base, "s-1");
    world->dir = layout.Root;
    recordDir = layout.Root;
    return true;
  }
  // The modes of the servers' "process_start" records, and how many of
  // them ended.
  std::pair<std::vector<std::string>, size_t> Processes() {
    std::vector<std::string> modes;
    size_t ended = 0;
    for (const auto& rec : cap->Records()) {
      if (rec.value("event", "") == "process_start") modes.push_back(rec.value("mode", ""));
      ended += rec.value("event", "") == "process_end";
    }
    return {modes, ended};
  }

  std::shared_ptr<MCPWorld> world;
  sandbox::Session layout;
  std::string recordDir;
  std::shared_ptr<devicemcp::Registry> registry;
  std::shared_ptr<Turns> turns;
  std::unique_ptr<Runner> runner;
  base::CancelFunc cancel;
  std::future<base::Error> run;
  std::shared_ptr<testsupport::FakeChannel> ch;
  int serial = 0;
};

const std::string deniedText = "device MCP access is unavailable";
const std::string connectText = "device MCP connection failed";
const std::string callText = "device MCP tool result unavailable; the call may have already executed";

TEST_F(DeviceMCPTest, ListAndCall) {
  Start();
  // Nothing granted yet: an empty list, no error.
  auto r = Tool("c0", "local_mcp_list", ListInput());
  EXPECT_EQ(Text(r), R"({"tools":[]})");
  EXPECT_EQ(r.value("is_error", true), false);

  json echo = {{"name", "echo"}, {"description", "Echoes"}, {"inputSchema", {{"type", "object"}}}};
  json dotted = {{"name", "a.b"}, {"inputSchema", {{"type", "object"}}}};
  auto [a, recA] = Grant("svc-a", {{"pages", {json::array({echo, dotted})}}});
  auto [b, recB] = Grant("svc-b", {{"pages", {json::array({echo})}}, {"resultTextBytes", 300000}});
  auto [bad, recBad] = Grant("svc-bad", {{"hang", "initialize"}, {"pages", json::array()}});
  // The same server granted in another space is not this session's.
  auto [other, recOther] = Grant("svc-other", {{"pages", {json::array({echo})}}}, "space-2");
  // A server that never answers its handshake fails alone (after the limit
  // of its list); here it exits at once instead.
  std::ofstream(tmp->Join("script-svc-bad")) << "not a script";

  r = Tool("c1", "local_mcp_list", ListInput());
  EXPECT_EQ(r.value("is_error", true), false) << r.dump();
  auto listed = json::parse(Text(r), nullptr, false);
  ASSERT_TRUE(listed.is_object()) << Text(r);
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& t : listed["tools"]) names.emplace_back(t["server"], t["name"]);
  auto [first, second] = std::minmax(a, b);
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& s : {first, second}) {
    if (s == a) {
      want.emplace_back(a, "echo");
      want.emplace_back(a, devicemcp::ModelName("a.b"));
    } else {
      want.emplace_back(b, "echo");
    }
  }
  EXPECT_EQ(names, want);
  EXPECT_EQ(listed["tools"][0]["inputSchema"], json({{"type", "object"}}));
  EXPECT_EQ(mcpReadAll(recOther), "");
  ExpectNothingLeft({recA, recB});

  // A call goes to the server it names only, by the server's own name.
  r = Tool("c2", "local_mcp_call", CallInput(a, devicemcp::ModelName("a.b")));
  EXPECT_EQ(r.value("is_error", true), false) << r.dump();
  EXPECT_THAT(Text(r), HasSubstr(R"(a.b {\"q\":1})"));
  EXPECT_THAT(mcpReadAll(recA), HasSubstr("tools/call"));
  EXPECT_THAT(mcpReadAll(recB), ::testing::Not(HasSubstr("tools/call")));
  ExpectNothingLeft({recA, recB});

  struct Case {
    const char* name;
    json input;
    std::string text;
    std::string outcome;
  } cases[] = {
      {"a result over 262144 bytes", CallInput(b, "echo"), callText, "failed"},
      {"a server of another space", CallInput(other, "echo"), deniedText, "succeeded"},
      {"a tool the server does not list", CallInput(a, "nothing"), deniedText, "succeeded"},
      {"a turn other than the running one", CallInput(a, "echo", {{"q", 1}}, "t-9"), deniedText,
       "succeeded"},
      {"arguments that are an array", CallInput(a, "echo", json::array({1})), deniedText, "succeeded"},
      {"the failing server", CallInput(bad, "echo"), connectText, "succeeded"},
      {"a run the principal refuses", CallInput(a, "echo", {{"q", 1}}, "t-1", "run-2"), deniedText, "succeeded"},
  };
  // From here the session runs turn t-1.
  auto turn = Begin(turns.get(), base::Context::Background(), "s-1", "t-1");
  ASSERT_TRUE(turn) << turn.error().message();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = Tool("k" + std::to_string(++n), "local_mcp_call", c.input);
    EXPECT_EQ(Text(r), c.text);
    EXPECT_EQ(r.value("outcome", ""), c.outcome);
    EXPECT_EQ(r.value("is_error", false), true);
    ExpectNothingLeft({recA, recB});
  }
  turn->End();
  // Missing members are the slot's failures.
  r = Tool("m1", "local_mcp_list", {{"turn_id", "t-1"}});
  EXPECT_EQ(Text(r), "local_mcp_list requires run_id");
  EXPECT_EQ(r.value("outcome", ""), "failed");
}

// The servers wrapped by the real sandbox driver: a list over two servers
// with one failing, and a call reaching only the server it names. Their
// process ids are the sandbox's own, so what is left is judged by the rows
// and the runner's records, not by the groups the servers saw.
TEST_F(DeviceMCPTest, ListAndCallThroughTheSandbox) {
  if (!LayOutSandbox()) GTEST_SKIP() << "bubblewrap cannot start commands in new namespaces here";
  Start(/*sandboxed=*/true);
  json echo = {{"name", "echo"}, {"inputSchema", {{"type", "object"}}}};
  auto [a, recA] = Grant("svc-a", {{"pages", {json::array({echo})}}});
  auto [bad, recBad] = Grant("svc-bad", {{"pages", {json::array({echo})}}});
  std::ofstream(ScriptPath("svc-bad")) << "not a script";

  auto r = Tool("s1", "local_mcp_list", ListInput());
  EXPECT_EQ(r.value("is_error", true), false) << r.dump();
  auto listed = json::parse(Text(r), nullptr, false);
  ASSERT_TRUE(listed.is_object()) << Text(r);
  ASSERT_EQ(listed["tools"].size(), 1u) << Text(r);
  EXPECT_EQ(listed["tools"][0]["server"], a);
  EXPECT_EQ(listed["tools"][0]["name"], "echo");
  // The server wrote its record inside the session's folder, the one
  // place the sandbox lets it write.
  EXPECT_THAT(mcpReadAll(recA), HasSubstr("tools/list"));
  ExpectNothingLeft({});

  auto turn = Begin(turns.get(), base::Context::Background(), "s-1", "t-1");
  ASSERT_TRUE(turn) << turn.error().message();
  r = Tool("s2", "local_mcp_call", CallInput(a, "echo"));
  EXPECT_EQ(r.value("is_error", true), false) << r.dump();
  EXPECT_THAT(Text(r), HasSubstr(R"(echo {\"q\":1})"));
  EXPECT_THAT(mcpReadAll(recA), HasSubstr("tools/call"));
  EXPECT_EQ(mcpReadAll(recBad), "");
  turn->End();
  ExpectNothingLeft({});

  // Every server ran in the sandbox ("rw", never "full"), and each one
  // that started was reaped.
  auto [modes, ended] = Processes();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       ended < modes.size() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    std::tie(modes, ended) = Processes();
  }
  EXPECT_GE(modes.size(), 2u);
  EXPECT_THAT(modes, ::testing::Each(std::string("rw")));
  EXPECT_EQ(ended, modes.size());
  EXPECT_EQ(world->admits, 3);
}

TEST_F(DeviceMCPTest, RevokedDuringListAndCall) {
  Start();
  json echo = {{"name", "echo"}, {"inputSchema", {{"type", "object"}}}};
  auto [slow, recSlow] = Grant("svc-slow", {{"pages", {json::array({echo})}}, {"hang", "tools/list"}});
  auto [fast, recFast] = Grant("svc-fast", {{"pages", {json::array({echo})}}});
  devicemcp::Key slowKey{.Scope = world->scope, .Service = "svc-slow"};

  // Revoked while its server is being listed: its tools are left out.
  Send("l1", "local_mcp_list", ListInput());
  ASSERT_TRUE(WaitRecorded(recSlow, "tools/list"));
  (void)registry->Revoke(slowKey, world->employee);
  auto r = Result("l1");
  EXPECT_EQ(r.value("is_error", true), false) << r.dump();
  auto listed = json::parse(Text(r), nullptr, false);
  ASSERT_TRUE(listed.is_object()) << Text(r);
  ASSERT_EQ(listed["tools"].size(), 1u);
  EXPECT_EQ(listed["tools"][0]["server"], fast);
  ExpectNothingLeft({recSlow, recFast});

  // Revoked while the tool runs: the call may have run.
  auto [hung, recHung] = Grant("svc-hung", {{"pages", {json::array({echo})}}, {"hang", "tools/call"}});
  Send("l2", "local_mcp_call", CallInput(hung, "echo"));
  ASSERT_TRUE(WaitRecorded(recHung, "tools/call"));
  (void)registry->Revoke({.Scope = world->scope, .Service = "svc-hung"}, "");
  r = Result("l2");
  EXPECT_EQ(Text(r), callText);
  EXPECT_EQ(r.value("outcome", ""), "failed");
  EXPECT_EQ(r.value("is_error", false), true);
  ExpectNothingLeft({recHung, recFast});
}

TEST_F(DeviceMCPTest, StoppingRunnerRefusesBeforeAnyProcess) {
  Start();
  json echo = {{"name", "echo"}, {"inputSchema", {{"type", "object"}}}};
  auto [a, recA] = Grant("svc-a", {{"pages", {json::array({echo})}}});
  detail::RunnerTestAccess::SetStopping(*runner);
  for (const auto& [tool, input] : {std::pair{"local_mcp_list", ListInput()}, std::pair{"local_mcp_call", CallInput(a, "echo")}}) {
    auto r = Tool(std::string("x-") + tool, tool, input);
    EXPECT_EQ(Text(r), deniedText);
  }
  EXPECT_EQ(world->admits, 0);
  EXPECT_EQ(world->principalCalls, 0);
  EXPECT_EQ(mcpReadAll(recA), "");
}

}  // namespace
}  // namespace ostrel::executor
