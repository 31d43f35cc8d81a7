#include "qev-executor-sdk/codingagents/claude_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/net/http.h"
#include "base/process.h"
#include "base/mutex.h"
#include "base/signals.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/codingagents/claude_harness.h"
#include "qev-executor-sdk/codingagents/claude_testing.h"
#include "qev-executor-sdk/codingagents/claude_transcript.h"
#include "qev-executor-sdk/codingagents/profiles.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using claudetest::liveClaudes;
using claudetest::openSockets;
using claudetest::readText;
using claudetest::recordsOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const bool claudeCLISigpipe = (base::IgnoreSigpipe(), true);

std::vector<std::string> strings(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

// The value of NAME in a list of "NAME=value" entries, or nullopt.
std::optional<std::string> envValue(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env) {
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::string agentCode(const base::Error& err) {
  const auto* ae = base::As<AgentError>(err);
  return ae ? ae->Code : "";
}

class ClaudeCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directories(dir.Join("bin"));
    program = dir.Join("bin/claude");
    std::filesystem::copy_file(testsupport::FakeProgram("claude"), program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    pins = claudetest::fakePins(program);
    auto c = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 4});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
    sockets = openSockets();
  }
  void TearDown() override {
    if (host) (void)host->Close();
    host.reset();
    if (core) core->Close();
    EXPECT_EQ(liveClaudes(), 0);
  }
  ACPAgentOptions opts(const json::Value& script = json::Value::object()) {
    std::ofstream(dir.Join("script.json")) << script.dump();
    ACPAgentOptions o;
    o.Profile = "claude-code";
    o.Command = {program};
    o.StateDir = dir.Join("state");
    o.Core = core;
    o.Env = {"CLAUDE_FAKE_SCRIPT=" + dir.Join("script.json"), "CLAUDE_FAKE_RECORD=" + dir.Join("record"),
             "CLAUDE_CONFIG_DIR=" + dir.Join("config")};
    o.ClaudeCLI.Pins = pins;
    o.KillGrace = 2s;
    o.CancelGrace = 2s;
    o.OnLog = [this](const LogEvent& e) {
      std::lock_guard lk(logMu);
      logs.push_back(e.Level + " " + e.Message);
    };
    return o;
  }
  // The host through NewACPAgent with the profile's slot empty.
  base::Error build(ACPAgentOptions o) {
    auto h = NewACPAgent(base::Context::Background(), std::move(o));
    if (!h) return h.error();
    host = *h;
    adapter = dynamic_cast<ClaudeCLIAdapter*>(&host->adapter());
    return {};
  }
  // The host around an adapter whose limits a test shortens.
  base::Error buildWith(ACPAgentOptions o, const std::function<void(ClaudeCLIAdapter&)>& edit) {
    auto a = std::make_shared<ClaudeCLIAdapter>(o.ClaudeCLI);
    edit(*a);
    auto h = NewBrainHost(base::Context::Background(), a, std::move(o));
    if (!h) return h.error();
    host = *h;
    adapter = a.get();
    return {};
  }
  std::vector<json::Value> records(const std::string& key) { return recordsOf(dir.Join("record"), key); }
  // Entries of the state folder whose names begin with prefix.
  std::vector<std::string> stateEntries(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& n : testsupport::ListDir(dir.Join("state"))) {
      if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
  }
  // Nothing of a failed start is left: no process, no listener, no folder.
  void expectNothingLeft() {
    EXPECT_EQ(liveClaudes(), 0);
    EXPECT_EQ(openSockets(), sockets);
    EXPECT_THAT(stateEntries("probe-"), ElementsAre());
    EXPECT_THAT(stateEntries("mcp-"), ElementsAre());
  }
  bool logged(const std::string& line) {
    std::lock_guard lk(logMu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  CliSpawn conversation(std::string id = "4c4f2b2e-0000-5000-8000-000000000001") {
    return CliSpawn{.cwd = dir.Join("work"), .token = "qev-local-" + std::string(32, 'c'), .system = "be brief",
                    .id = std::move(id), .model = "opus", .effort = "high",
                    .turnTools = {BrainTool{.Name = "ask_user_question"}}};
  }

  testsupport::TempDir dir;
  std::string program;
  std::vector<Pin> pins;
  std::shared_ptr<Core> core;
  std::shared_ptr<BrainHost> host;
  ClaudeCLIAdapter* adapter = nullptr;
  int sockets = 0;
  base::Mutex logMu;
  std::vector<std::string> logs GUARDED_BY(logMu);
};

TEST_F(ClaudeCLITest, StartThroughTheProfileListsTheModels) {
  ASSERT_FALSE(build(opts()));
  ASSERT_NE(adapter, nullptr);
  const AgentHarnessCapability& h = host->harness();
  EXPECT_EQ(h.ID, "claude-code");
  EXPECT_EQ(h.Version, "2.1.318");
  EXPECT_EQ(h.Protocol, "claude-cli/stream-json");
  EXPECT_EQ(h.AgentName, "claude");
  EXPECT_EQ(h.AgentVersion, "2.1.318");
  EXPECT_EQ(h.Streaming, "token");
  EXPECT_TRUE(h.SessionResume);
  EXPECT_FALSE(h.SessionLoad);
  EXPECT_EQ(h.PermissionRelay, "full");
  EXPECT_TRUE(h.StructuredErrors);
  EXPECT_EQ(h.ModelCredentials, "owner");
  const BrainCapabilities& c = host->capabilities();
  EXPECT_EQ(c.ModelCredentials, "owner");
  EXPECT_TRUE(c.ModelChoice && c.HostTools && c.CustomTools && c.InputSkills && c.Steering && c.HistoryRebuild);
  EXPECT_TRUE(c.ThinkingLevels.empty());
  ASSERT_EQ(host->models().size(), 3u);
  EXPECT_EQ(host->models()[0].ID, "default");
  EXPECT_EQ(host->models()[0].DisplayName, "Default (recommended)");
  EXPECT_THAT(host->models()[1].ThinkingLevels, ElementsAre("low", "medium", "high", "max"));
  EXPECT_THAT(host->models()[2].ThinkingLevels, ElementsAre());

  // The version query and the probe ran from the pinned file, and the probe
  // reached the tool server with its token; nothing of the probe is left.
  ASSERT_EQ(records("version").size(), 1u);
  auto starts = records("start");
  ASSERT_EQ(starts.size(), 1u);
  auto args = strings(starts[0]["start"]["argv"]);
  EXPECT_THAT(args, Contains("--no-session-persistence"));
  EXPECT_THAT(args, Not(Contains("--session-id")));
  EXPECT_THAT(args, Not(Contains("--model")));
  EXPECT_THAT(args, Not(Contains("--system-prompt")));
  auto env = strings(starts[0]["start"]["env"]);
  EXPECT_EQ(env.back(), "CLAUDE_CODE_EFFORT_LEVEL=unset");
  EXPECT_THAT(starts[0]["start"]["cwd"].get<std::string>(), StartsWith(dir.Join("state/probe-")));
  auto mcp = records("mcp");
  ASSERT_FALSE(mcp.empty());
  EXPECT_EQ(mcp[0]["mcp"]["status"], 200);
  EXPECT_THAT(mcp[0]["mcp"]["body"].get<std::string>(), HasSubstr(R"("protocolVersion":"2025-06-18")"));
  EXPECT_EQ(liveClaudes(), 0);
  EXPECT_THAT(stateEntries("probe-"), ElementsAre());
  EXPECT_THAT(stateEntries("mcp-"), ElementsAre());

  // After Close the adapter is closed.
  ASSERT_FALSE(host->Close());
  auto open = adapter->Open(base::Context::Background(), BrainOpen{.SessionID = "s1", .New = "s1"});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "agent unavailable: the adapter is closed");
  EXPECT_EQ(agentCode(open.error()), "agent_unavailable");
}

TEST_F(ClaudeCLITest, ProbeModels) {
  const std::string refused = "claude initialize reported no models: refused (fail-closed)";
  struct tc {
    std::string name;
    json::Value models;
    std::string err;
    std::vector<std::vector<std::string>> levels;
  } cases[] = {
      {"no models", json::Value::array(), refused, {}},
      {"not a list", "default", refused, {}},
      {"a wrong type", json::Value::array({{{"value", 5}}}), refused, {}},
      {"efforts",
       json::Value::array({{{"value", "a"}, {"supportsEffort", true}, {"supportedEffortLevels", {"max", "turbo", "low"}}},
                           {{"value", "b"}, {"supportsEffort", false}, {"supportedEffortLevels", {"low"}}}}),
       "",
       {{"max", "low"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = build(opts({{"models", c.models}}));
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.err);
      expectNothingLeft();
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(host->models().size(), c.levels.size());
    for (size_t i = 0; i < c.levels.size(); ++i) EXPECT_EQ(host->models()[i].ThinkingLevels, c.levels[i]);
    (void)host->Close();
    host.reset();
  }
}

TEST_F(ClaudeCLITest, PinChecksRefuseAndLeaveNothing) {
  const std::string platform(claudePlatformKey());
  const std::string digest = *fileSHA256(program);
  const std::string supported = "(supported: 2.1.318, 2.1.322)";
  std::filesystem::copy_file(program, dir.Join("bin/other"));
  std::vector<Pin> noPlatform = pins;
  noPlatform[1].SHA256.erase(platform);
  struct tc {
    std::string name;
    json::Value script;
    std::function<void(ACPAgentOptions&)> edit;
    std::string err;  // empty: starts
    bool versionRan = true;
  } cases[] = {
      {"version with a line feed", {{"versionOutput", "2.1.318\n"}}, nullptr, ""},
      {"version with the product name", {{"versionOutput", "2.1.318 (Claude Code)\n"}}, nullptr, ""},
      {"empty version", {{"versionOutput", ""}}, nullptr, "claude  is not a pinned release " + supported + ": refused (fail-closed)"},
      {"unpinned version", {{"version", "9.9.9"}}, nullptr,
       "claude 9.9.9 is not a pinned release " + supported + ": refused (fail-closed)"},
      {"non-zero exit", {{"versionExit", 4}}, nullptr, "claude --version: exit status 4"},
      {"another release's version", {{"version", "2.1.322"}}, nullptr,
       program + " is not the pinned claude 2.1.322 binary for " + platform + " (sha256 " + digest + ", want " +
           std::string(64, '0') + "): refused (fail-closed)"},
      {"a release without this platform", {{"version", "2.1.322"}},
       [&](ACPAgentOptions& o) { o.ClaudeCLI.Pins = noPlatform; },
       "claude 2.1.322 has no pinned digest for " + platform + ": refused (fail-closed)"},
      {"the production pins", json::Value::object(), [](ACPAgentOptions& o) { o.ClaudeCLI.Pins.clear(); },
       program + " is not a pinned claude release for " + platform + " (sha256 " + digest +
           "; supported: 2.1.318, 2.1.322): refused (fail-closed)",
       false},
      {"an executable that is not the command's program", json::Value::object(),
       [&](ACPAgentOptions& o) { o.ClaudeCLI.Executable = dir.Join("bin/other"); },
       dir.Join("bin/other") + " is not " + program + ", the program the command runs: refused (fail-closed)", false},
      {"the command's own program named as executable", json::Value::object(),
       [&](ACPAgentOptions& o) { o.ClaudeCLI.Executable = program; }, ""},
      {"platform model", json::Value::object(),
       [](ACPAgentOptions& o) {
         o.PlatformModel = true;
         o.Models = {AgentModel{.ID = "m"}};
       },
       "qevexecutor: the Claude CLI uses the node owner's own credentials; PlatformModel (harness_model) is not allowed",
       false},
      {"declared models", json::Value::object(), [](ACPAgentOptions& o) { o.Models = {AgentModel{.ID = "m"}}; },
       "qevexecutor: ACPAgentOptions.Models: the Claude CLI reports the models its owner's account may use", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.Join("record"));
    ACPAgentOptions o = opts(c.script);
    if (c.edit) c.edit(o);
    base::Error err = build(std::move(o));
    EXPECT_EQ(records("version").size(), c.versionRan ? 1u : 0u);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.message();
      (void)host->Close();
      host.reset();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_THAT(records("start"), ElementsAre());
    expectNothingLeft();
  }
}

TEST_F(ClaudeCLITest, AVersionQueryThatHangsIsStopped) {
  base::Error err = buildWith(opts({{"versionHangMs", 60000}}), [](ClaudeCLIAdapter& a) { a.limits.version = 300ms; });
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("claude --version: "));
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.message();
  expectNothingLeft();
}

TEST_F(ClaudeCLITest, InitializeFailures) {
  // Only the case that waits out the limit gets a short one; the others end
  // on the program's own exit, however loaded the machine. The grace lets
  // the fake leave on closed input by itself (the endless writer never reads
  // it, so it gets a short one).
  struct tc {
    std::string name;
    json::Value script;
    std::string err;
    base::Duration initialize = 60s;
    base::Duration grace = 5s;
  } cases[] = {
      {"no answer", {{"initialize", {{"noAnswer", true}}}},
       "claude initialize: context deadline exceeded: exit status 0: ", 1s},
      {"an exit", {{"initialize", {{"exit", 2}}}, {"before", {{{"stderr", "first\nboom\n"}}}}},
       "claude initialize: claude exited: exit status 2: boom"},
      {"an endless line", {{"before", {{{"endless", true}}}}}, "", 60s, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ACPAgentOptions o = opts(c.script);
    o.KillGrace = c.grace;
    base::Error err = buildWith(std::move(o), [&](ClaudeCLIAdapter& a) {
      a.limits.initialize = c.initialize;
      a.limits.maxLine = 1 << 20;
    });
    ASSERT_TRUE(err);
    if (!c.err.empty()) {
      EXPECT_EQ(err.message(), c.err);
    }
    EXPECT_EQ(agentCode(err), "agent_unavailable");
    expectNothingLeft();
  }
  EXPECT_TRUE(logged("warn claude wrote a line over 1 MiB; stopping it"));

  // Lines that are not JSON are dropped and the start goes on.
  ASSERT_FALSE(build(opts({{"before", {{{"raw", "this is not json"}}}}})));
  EXPECT_TRUE(logged("warn claude wrote a non-JSON line on stdout"));

  // A conversation that claude cannot find is not recreated.
  CliSpawn s = conversation("0d3c2b1a-0000-5000-8000-00000000dead");
  s.resume = true;
  auto proc = adapter->spawn(base::Context::Background(), s);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(),
            "the local conversation 0d3c2b1a-0000-5000-8000-00000000dead was not found; it is not recreated");
  EXPECT_EQ(agentCode(proc.error()), "agent_error");
  EXPECT_THAT(stateEntries("mcp-"), ElementsAre());
}

TEST_F(ClaudeCLITest, EnvironmentAndArguments) {
  // A start refused by its pins keeps the environment record, so the
  // environment and arguments can be read without running anything.
  ACPAgentOptions o = opts();
  o.ClaudeCLI.Pins.clear();
  o.Command = {program, "--flag"};
  o.Env = {"PATH=/custom/bin", "X=1", "CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=5000", "X=2"};
  auto a = std::make_shared<ClaudeCLIAdapter>(o.ClaudeCLI);
  ASSERT_TRUE(NewBrainHost(base::Context::Background(), a, o).error());
  auto env = a->processEnv();
  EXPECT_EQ(envValue(env, "PATH"), "/custom/bin");
  EXPECT_EQ(envValue(env, "CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS"), "5000");
  EXPECT_EQ(envValue(env, "X"), "2");
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("X="); }), 1);
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(envValue(env, "HOME"), std::string(home));
  }

  std::vector<std::string> fixed = {"--flag", "-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                    "--verbose", "--include-partial-messages", "--replay-user-messages",
                                    "--permission-prompt-tool", "stdio", "--permission-mode", "default", "--tools", "",
                                    "--mcp-config", "/cfg", "--strict-mcp-config", "--setting-sources", ""};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = fixed;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct tc {
    std::string name;
    CliSpawn spawn;
    std::vector<std::string> args;
  } cases[] = {
      {"probe", {.noSession = true}, with({"--no-session-persistence"})},
      {"new", {.system = "S", .id = "id1", .model = "default"}, with({"--session-id", "id1", "--system-prompt", "S"})},
      {"resumed", {.id = "id1", .model = "opus", .resume = true}, with({"--resume", "id1", "--model", "opus"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(a->args(c.spawn, "/cfg"), ElementsAreArray(c.args));
  }
}

TEST_F(ClaudeCLITest, TheTokenTravelsOnlyThroughAPrivateFile) {
  ASSERT_FALSE(build(opts()));
  CliSpawn s = conversation();
  auto proc = adapter->spawn(base::Context::Background(), s);
  ASSERT_TRUE(proc) << proc.error().message();
  int pid = (*proc)->pid();
  std::string cmdline = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::string environ = readText("/proc/" + std::to_string(pid) + "/environ");
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(s.token), std::string::npos);
  EXPECT_EQ(environ.find(s.token), std::string::npos);
  auto start = records("start").back()["start"];
  EXPECT_EQ(start["mcpConfig"], adapter->mcpConfig(s.token));
  EXPECT_EQ(start["mcpConfig"],
            R"({"mcpServers":{"qev":{"type":"http","url":")" + adapter->toolServerURL() +
                R"(/mcp","headers":{"Authorization":"Bearer )" + s.token + R"("}}}})");
  EXPECT_EQ(start["mcpMode"], "0600");
  EXPECT_EQ(start["mcpDirMode"], "0700");
  auto args = strings(start["argv"]);
  EXPECT_THAT(args, Contains("--session-id"));
  EXPECT_EQ(strings(start["env"]).back(), "CLAUDE_CODE_EFFORT_LEVEL=high");
  ASSERT_EQ(stateEntries("mcp-").size(), 1u);
  {
    std::lock_guard lk(logMu);
    for (const auto& l : logs) EXPECT_EQ(l.find(s.token), std::string::npos) << l;
  }
  // The file goes with the process.
  (*proc)->stop(2s);
  EXPECT_THAT(stateEntries("mcp-"), ElementsAre());
}

TEST_F(ClaudeCLITest, LaunchesRunTheFileWhoseDigestMatched) {
  ASSERT_FALSE(build(opts()));
  // A change of mode alone (a new change time) hashes again and runs.
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  auto proc = adapter->spawn(base::Context::Background(), conversation());
  ASSERT_TRUE(proc) << proc.error().message();
  (*proc)->stop(2s);
  // A new program renamed over the path: the next launch still runs the
  // verified file.
  std::filesystem::copy_file(testsupport::FakeProgram("proc_inspect"), dir.Join("bin/new"));
  std::filesystem::rename(dir.Join("bin/new"), program);
  proc = adapter->spawn(base::Context::Background(), conversation());
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_EQ(records("start").size(), 3u);
  (*proc)->stop(2s);
}

TEST_F(ClaudeCLITest, AFileChangedInPlaceIsRefusedUnrun) {
  ASSERT_FALSE(build(opts()));
  const size_t started = records("start").size();
  {
    std::ofstream out(program, std::ios::app | std::ios::binary);
    out << "tampered";
  }
  auto proc = adapter->spawn(base::Context::Background(), conversation());
  ASSERT_FALSE(proc);
  EXPECT_EQ(agentCode(proc.error()), "agent_unavailable");
  const std::string platform(claudePlatformKey());
  EXPECT_EQ(proc.error().message(), "start claude: " + claudeDigestRefusal(program, "2.1.318", platform,
                                                                           *fileSHA256(program),
                                                                           pins[0].SHA256.at(platform)));
  EXPECT_EQ(records("start").size(), started);
  EXPECT_EQ(liveClaudes(), 0);
  EXPECT_THAT(stateEntries("mcp-"), ElementsAre());
}

TEST_F(ClaudeCLITest, CloseStopsProcessesAndTheToolServer) {
  ACPAgentOptions o = opts({{"ignoreEOF", true}, {"ignoreTerm", true}});
  o.KillGrace = 500ms;
  ASSERT_FALSE(build(std::move(o)));
  auto conv = std::make_shared<CliConv>("qev-local-" + std::string(32, 'd'));
  adapter->registerConv(conv);
  auto proc = adapter->spawn(base::Context::Background(), conversation());
  ASSERT_TRUE(proc) << proc.error().message();
  conv->attach(*proc);
  std::string url = adapter->toolServerURL() + "/mcp";
  auto began = std::chrono::steady_clock::now();
  ASSERT_FALSE(host->Close());
  // Closed input and SIGTERM are ignored: SIGKILL after two graces.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_TRUE((*proc)->ended());
  EXPECT_THAT((*proc)->exitText(), StartsWith("signal: SIGKILL"));
  auto t = base::http::NewCurlTransport();
  ASSERT_TRUE(t);
  base::http::Request req{.Method = "POST", .URL = url};
  req.SetBody("{}");
  auto resp = (*t)->Do(base::Context::Background(), std::move(req));
  EXPECT_FALSE(resp) << "the tool server still answers";
}

TEST_F(ClaudeCLITest, ToolServerTokens) {
  ASSERT_FALSE(build(opts()));
  auto conv = std::make_shared<CliConv>("qev-local-" + std::string(32, 'e'));
  adapter->registerConv(conv);
  const std::string probe = adapter->toolServer()->probeToken();
  auto t = base::http::NewCurlTransport();
  ASSERT_TRUE(t);
  auto post = [&](std::string method, std::optional<std::string> auth, std::string body) {
    base::http::Request req{.Method = std::move(method), .URL = adapter->toolServerURL() + "/mcp"};
    if (auth) req.Header.Set("Authorization", *auth);
    if (!body.empty()) req.SetBody(std::move(body));
    auto resp = (*t)->Do(base::Context::Background(), std::move(req));
    EXPECT_TRUE(resp);
    std::string got = resp ? base::http::ReadAll(*resp->Body, 1 << 20).value_or("") : "";
    return std::make_tuple(resp ? resp->Status : 0, got, resp ? resp->Header.Get("Allow") : "");
  };
  const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"nope"})";
  const std::string notFound = R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: nope"}})";
  struct tc {
    std::string name, method;
    std::optional<std::string> auth;
    std::string body;
    int status;
    std::string answer, allow;
  } cases[] = {
      {"no token", "POST", std::nullopt, call, 401, "unauthorized"},
      {"an empty token", "POST", "Bearer ", call, 401, "unauthorized"},
      {"a wrong token", "POST", "Bearer qev-local-" + std::string(32, 'f'), call, 401, "unauthorized"},
      {"the probe's token", "POST", "Bearer " + probe, call, 200, notFound},
      {"the probe's token without Bearer", "POST", probe, call, 200, notFound},
      {"a conversation's token", "POST", "Bearer " + conv->placeholder(), call, 200, notFound},
      {"GET", "GET", "Bearer " + probe, "", 405, "method not allowed", "POST"},
      {"a notification", "POST", "Bearer " + probe, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"not JSON-RPC", "POST", "Bearer " + probe, "[1]", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body, allow] = post(c.method, c.auth, c.body);
    EXPECT_EQ(status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(body, c.answer);
    }
    EXPECT_EQ(allow, c.allow);
  }
  // A forgotten conversation's token no longer works.
  adapter->forgetConv(*conv);
  EXPECT_EQ(std::get<0>(post("POST", "Bearer " + conv->placeholder(), call)), 401);
}

// A loopback client of the tool server.
struct McpClient {
  std::string url;
  std::string auth;
  std::shared_ptr<base::http::Transport> t = *base::http::NewCurlTransport();

  struct Answer {
    int status = 0;
    std::string contentType, body;
    json::Value rpc;  // the JSON-RPC answer (of the event stream's data too)
  };
  Answer post(std::string body, std::string method = "POST") {
    base::http::Request req{.Method = std::move(method), .URL = url};
    req.Header.Set("Authorization", auth);
    if (!body.empty()) req.SetBody(std::move(body));
    auto resp = t->Do(base::Context::Background(), std::move(req));
    Answer a;
    if (!resp) return a;
    a.status = resp->Status;
    a.contentType = resp->Header.Get("Content-Type");
    a.body = base::http::ReadAll(*resp->Body, 1 << 20).value_or("");
    std::string data = a.body;
    if (a.contentType == "text/event-stream") {
      EXPECT_TRUE(data.starts_with("event: message\ndata: ")) << data;
      EXPECT_TRUE(data.ends_with("\n\n")) << data;
      data = data.substr(21);
    }
    auto v = json::Parse(data, 1 << 20);
    if (v) a.rpc = *v;
    return a;
  }
  Answer call(const std::string& name, json::Value args, std::optional<std::string> id = std::nullopt) {
    json::Value params = {{"name", name}, {"arguments", std::move(args)}};
    if (id) params["_meta"] = {{"claudecode/toolUseId", *id}};
    return post(*json::Encode(json::Value{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}}));
  }
};

std::string resultText(const json::Value& rpc) { return rpc["result"]["content"][0]["text"]; }

TEST_F(ClaudeCLITest, ToolServerMethods) {
  ASSERT_FALSE(build(opts()));
  auto conv = std::make_shared<CliConv>("qev-local-" + std::string(32, 'a'));
  conv->setTurnTools({BrainTool{.Name = "deploy", .Description = "Deploy it.",
                                .Parameters = {{"type", "object"}, {"properties", json::Value::object()}}}});
  adapter->registerConv(conv);
  McpClient probe{.url = adapter->toolServerURL() + "/mcp", .auth = "Bearer " + adapter->toolServer()->probeToken()};
  McpClient mine{.url = probe.url, .auth = conv->placeholder()};  // no "Bearer "
  auto rpc = [](std::string method, json::Value params = json::Value::object()) {
    return *json::Encode(json::Value{{"jsonrpc", "2.0"}, {"id", "x"}, {"method", method}, {"params", params}});
  };
  struct tc {
    std::string name;
    McpClient* client;
    std::string body;
    json::Value want;  // the result or error
  } cases[] = {
      {"ping", &probe, rpc("ping"), {{"result", json::Value::object()}}},
      {"an old version", &probe, rpc("initialize", {{"protocolVersion", "2024-11-05"}}),
       {{"result",
         {{"protocolVersion", "2025-06-18"},
          {"capabilities", {{"tools", json::Value::object()}}},
          {"serverInfo", {{"name", "qev-executor-sdk"}, {"version", "0"}}}}}}},
      {"a new version", &probe, rpc("initialize", {{"protocolVersion", "2025-11-25"}}),
       {{"result",
         {{"protocolVersion", "2025-11-25"},
          {"capabilities", {{"tools", json::Value::object()}}},
          {"serverInfo", {{"name", "qev-executor-sdk"}, {"version", "0"}}}}}}},
      {"an unknown method", &probe, rpc("resources/list"),
       {{"error", {{"code", -32601}, {"message", "method not found: resources/list"}}}}},
      {"a tool outside the turn", &probe, rpc("tools/call", {{"name", "deploy"}}),
       {{"error", {{"code", -32602}, {"message", "unknown tool deploy"}}}}},
      {"arguments that are no object", &mine, rpc("tools/call", {{"name", "bash"}, {"arguments", "ls"}}),
       {{"error", {{"code", -32602}, {"message", "unknown tool bash"}}}}},
      {"params that are no object", &mine, rpc("tools/call", "bash"),
       {{"error", {{"code", -32602}, {"message", "unknown tool "}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.client->post(c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    json::Value want = {{"jsonrpc", "2.0"}, {"id", "x"}};
    want.update(c.want);
    EXPECT_EQ(a.rpc, want);
  }
  // The core tools for everyone, then the conversation's own.
  auto names = [](const json::Value& rpc) {
    std::vector<std::string> out;
    for (const auto& t : rpc["result"]["tools"]) out.push_back(t["name"]);
    return out;
  };
  EXPECT_THAT(names(probe.post(rpc("tools/list")).rpc), ElementsAre("bash", "read", "write", "edit", "glob", "grep"));
  auto listed = mine.post(rpc("tools/list")).rpc;
  EXPECT_THAT(names(listed), ElementsAre("bash", "read", "write", "edit", "glob", "grep", "deploy"));
  EXPECT_EQ(listed["result"]["tools"][6]["inputSchema"], conv->turnTools()[0].Parameters);
  EXPECT_EQ(listed["result"]["tools"][0]["inputSchema"]["required"], json::Value({"command"}));
  EXPECT_EQ(listed["result"]["tools"][5]["inputSchema"]["properties"]["output_mode"]["enum"],
            json::Value({"content", "files_with_matches", "count"}));

  // Bodies that are no single JSON-RPC message, or too long.
  struct bad {
    std::string name, body;
    std::string text;
  } bads[] = {
      {"not JSON", "hello", ""},
      {"a batch", "[" + rpc("ping") + "]", ""},
      {"32 MiB and one byte", std::string(CliToolServer::MaxBodyBytes + 1, ' '), "httpserver: request body too large"},
  };
  for (auto& b : bads) {
    SCOPED_TRACE(b.name);
    auto a = probe.post(b.body);
    EXPECT_EQ(a.status, 400);
    if (!b.text.empty()) {
      EXPECT_EQ(a.body, b.text);
    }
  }
  // The probe's token and a conversation without a running prompt: stale.
  for (McpClient* c : {&probe, &mine}) {
    auto a = c->call("bash", {{"command", "ls"}}, "toolu_1");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "text/event-stream");
    EXPECT_EQ(a.rpc["result"], (json::Value{{"content", {{{"type", "text"}, {"text", "stale_turn: no turn of this session is running"}}}},
                                            {"isError", true}}));
  }
}

TEST_F(ClaudeCLITest, ToolServerCallsNeedAnAllow) {
  ASSERT_FALSE(build(opts()));
  auto conv = std::make_shared<CliConv>("qev-local-" + std::string(32, 'b'));
  adapter->registerConv(conv);
  claudetest::TestSink sink;
  auto [pctx, pcancel] = base::WithCancel(base::Context::Background());
  auto prompt = std::make_shared<CliPromptState>(pctx, sink, std::weak_ptr<CliProc>());
  conv->setRunning(prompt);
  McpClient mine{.url = adapter->toolServerURL() + "/mcp", .auth = "Bearer " + conv->placeholder()};
  const json::Value ls = {{"command", "ls"}};
  auto allowViaQuestion = [&](std::string id, json::Value input) {
    BrainCall c{.ID = std::move(id), .Name = "bash"};
    for (auto it = input.begin(); it != input.end(); ++it) c.Input[it.key()] = it.value();
    EXPECT_EQ(prompt->permission(base::Context::Background(), c).Outcome, "allow");
  };

  // Allowed through claude's question: runs without asking again, once.
  allowViaQuestion("toolu_1", ls);
  ASSERT_EQ(sink.calls().size(), 1u);
  auto a = mine.call("bash", ls, "toolu_1");
  EXPECT_EQ(resultText(a.rpc), "ran bash");
  EXPECT_EQ(a.rpc["result"]["isError"], false);
  EXPECT_EQ(sink.calls().size(), 1u);
  ASSERT_EQ(sink.runs().size(), 1u);
  EXPECT_EQ(sink.runs()[0].ID, "toolu_1");
  // The echo of the same result is not reported again.
  prompt->result("toolu_1", {ContentBlock{.Type = "text", .Text = "ran bash"}}, false);
  EXPECT_EQ(sink.outputs("result"), (std::vector<claudetest::TestSink::Output>{
                                        {.what = "result", .id = "toolu_1", .text = "ran bash"}}));

  // No recorded allow (used up, other input, other tool, no id): asked first;
  // a deny or a withdrawal never runs the tool.
  allowViaQuestion("toolu_2", ls);
  struct tc {
    std::string name, tool;
    json::Value input;
    std::optional<std::string> id;
    BrainDecision decision;
    std::string text;
    bool ran;
  } cases[] = {
      {"an id that ran already", "bash", ls, "toolu_1", {.Outcome = "allow"},
       "duplicate_call: the tool call toolu_1 ran already", false},
      {"another input", "bash", {{"command", "rm -rf /"}}, "toolu_2", {.Outcome = "deny"},
       "The user denied this tool call.", false},
      {"another tool", "read", {{"file_path", "/etc/passwd"}}, "toolu_2", {.Outcome = "canceled"},
       "The request was withdrawn before it was answered.", false},
      {"no id, allowed when asked", "bash", ls, std::nullopt, {.Outcome = "allow"}, "ran bash", true},
      {"the recorded allow, still there", "bash", ls, "toolu_2", {.Outcome = "deny"}, "ran bash", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t asked = sink.calls().size(), ran = sink.runs().size();
    sink.decide = [d = c.decision](const base::Context&, const BrainCall&) { return d; };
    auto got = mine.call(c.tool, c.input, c.id);
    EXPECT_EQ(resultText(got.rpc), c.text);
    EXPECT_EQ(got.rpc["result"]["isError"], !c.ran);
    EXPECT_EQ(sink.runs().size(), ran + (c.ran ? 1 : 0));
    const bool unasked = c.name == "the recorded allow, still there" || c.name == "an id that ran already";
    EXPECT_EQ(sink.calls().size(), asked + (unasked ? 0 : 1));
  }
  // Calls without an id are numbered across the adapter.
  EXPECT_EQ(sink.runs()[1].ID, "mcp-1");
  sink.decide = nullptr;
  (void)mine.call("bash", ls);
  EXPECT_EQ(sink.runs().back().ID, "mcp-2");

  // A call whose prompt ends while the sink works gets the sink's answer to
  // the cancelled context.
  sink.run = [](const base::Context& ctx, const BrainCall&) {
    base::Notify never;
    (void)base::WaitAny(ctx, {never});
    return RouteResult{.Outcome = "unknown", .Text = "canceled: " + ctx.Err().message(), .IsError = true};
  };
  std::thread cancelWhenRunning([&] {
    if (sink.waitRuns(5)) pcancel();
  });
  auto cut = mine.call("bash", ls);
  cancelWhenRunning.join();
  EXPECT_EQ(resultText(cut.rpc), "canceled: context canceled");
  prompt->close();
}

TEST_F(ClaudeCLITest, AReplayedCallIDIsRefused) {
  ASSERT_FALSE(build(opts()));
  auto conv = std::make_shared<CliConv>("qev-local-" + std::string(32, 'c'));
  adapter->registerConv(conv);
  claudetest::TestSink sink;
  auto prompt = std::make_shared<CliPromptState>(base::Context::Background(), sink, std::weak_ptr<CliProc>());
  conv->setRunning(prompt);
  McpClient mine{.url = adapter->toolServerURL() + "/mcp", .auth = "Bearer " + conv->placeholder()};
  const json::Value ls = {{"command", "ls"}};
  struct tc {
    std::string name;
    bool viaQuestion;  // allowed through claude's question, else when the tool server asks
  } cases[] = {{"allowed when the tool server asked", false}, {"allowed through claude's question", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "toolu_r" + std::to_string(++n);
    const size_t asked = sink.calls().size(), ran = sink.runs().size(), reported = sink.outputs("result").size();
    sink.decide = [](const base::Context&, const BrainCall&) { return BrainDecision{.Outcome = "allow"}; };
    if (c.viaQuestion) {
      BrainCall q{.ID = id, .Name = "bash"};
      q.Input["command"] = "ls";
      EXPECT_EQ(prompt->permission(base::Context::Background(), q).Outcome, "allow");
    }
    // The same call id four times: it runs once, is asked at most once and
    // its result is reported once; the replays are refused.
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      auto got = mine.call("bash", ls, id);
      EXPECT_EQ(resultText(got.rpc), i == 0 ? "ran bash" : "duplicate_call: the tool call " + id + " ran already");
      EXPECT_EQ(got.rpc["result"]["isError"], i != 0);
    }
    EXPECT_EQ(sink.runs().size(), ran + 1);
    EXPECT_EQ(sink.calls().size(), asked + 1);
    EXPECT_EQ(sink.outputs("result").size(), reported + 1);
  }
  prompt->close();
}

// ---- Conversations ----

class ClaudeConvTest : public ClaudeCLITest {
 protected:
  void SetUp() override {
    ClaudeCLITest::SetUp();
    std::filesystem::create_directories(dir.Join("work"));
  }
  BrainOpen opening(std::string ref = "", std::string fresh = "") {
    if (ref.empty() && fresh.empty()) fresh = "sess-1@00000000000000a1";
    return BrainOpen{.SessionID = "sess-1", .Ref = std::move(ref), .New = std::move(fresh), .Cwd = dir.Join("work"),
                     .SystemPrompt = "be brief", .Model = "opus"};
  }
  std::shared_ptr<CliConv> open(const BrainOpen& o) {
    auto s = adapter->Open(base::Context::Background(), o);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::dynamic_pointer_cast<CliConv>(*s) : nullptr;
  }
  std::vector<std::string> lastArgs() { return strings(records("start").back()["start"]["argv"]); }
  std::string lastEnv(const std::string& name) {
    return envValue(strings(records("start").back()["start"]["env"]), name).value_or("");
  }
  // The text of every whole message the sink got.
  static std::vector<std::string> messages(claudetest::TestSink& sink) {
    std::vector<std::string> out;
    for (const auto& o : sink.outputs("message")) out.push_back(o.text);
    return out;
  }
};

TEST_F(ClaudeConvTest, OpenPromptRelaunchAndResume) {
  ASSERT_FALSE(build(opts()));
  BrainOpen first = opening();
  first.Effort = "high";
  auto conv = open(first);
  ASSERT_TRUE(conv);
  EXPECT_TRUE(conv->Ready());
  EXPECT_EQ(conv->Ref(), "sess-1@00000000000000a1");
  EXPECT_EQ(conv->uuid(), claudeSessionUUID("sess-1@00000000000000a1"));
  EXPECT_THAT(lastArgs(), Contains("--session-id"));
  EXPECT_EQ(lastEnv("CLAUDE_CODE_EFFORT_LEVEL"), "high");

  // A whole turn: deltas under the block's id, then the message.
  claudetest::TestSink sink;
  ASSERT_FALSE(conv->Prompt(base::Context::Background(), sink, BrainInput{.Text = "hi", .Effort = "high"}));
  auto out = sink.outputs();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].what, "delta");
  EXPECT_EQ(out[2], (claudetest::TestSink::Output{.what = "message", .kind = "message", .id = out[0].id, .text = "echo: hi"}));
  EXPECT_THAT(out[0].id, ::testing::EndsWith(":0"));
  const int pid = conv->process()->pid();
  // The same effort keeps the process; another relaunches it, resuming.
  ASSERT_FALSE(conv->Prompt(base::Context::Background(), sink, BrainInput{.Text = "again", .Effort = "high"}));
  EXPECT_EQ(conv->process()->pid(), pid);
  ASSERT_FALSE(conv->Prompt(base::Context::Background(), sink, BrainInput{.Text = "more", .Effort = "low"}));
  EXPECT_NE(conv->process()->pid(), pid);
  EXPECT_THAT(lastArgs(), Contains("--resume"));
  EXPECT_EQ(lastEnv("CLAUDE_CODE_EFFORT_LEVEL"), "low");
  // Skills and images travel in the user message, before the text.
  ASSERT_FALSE(conv->Prompt(base::Context::Background(), sink,
                            BrainInput{.Text = "look",
                                       .Images = {BrainImage{.MimeType = "image/png", .Data = "\x89PNG"}},
                                       .Effort = "low",
                                       .Skills = {InputSkillDocument{.SkillID = "sk", .Name = "n", .Body = "b"}}}));
  auto in = records("in");
  auto user = *json::Parse(in.back()["in"].get<std::string>(), 1 << 20);
  EXPECT_EQ(user["type"], "user");
  EXPECT_EQ(user["parent_tool_use_id"], json::Value());
  EXPECT_EQ(user["session_id"], "");
  EXPECT_EQ(user["uuid"].get<std::string>().substr(14, 1), "4");
  const auto& blocks = user["message"]["content"];
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_THAT(blocks[0]["text"].get<std::string>(), StartsWith("Skills explicitly selected for this input only:\n[{"));
  EXPECT_EQ(blocks[1], (json::Value{{"type", "image"},
                                    {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw=="}}}}));
  EXPECT_EQ(blocks[2], (json::Value{{"type", "text"}, {"text", "look"}}));
  // Steering with no prompt running is refused.
  EXPECT_TRUE(base::Is(conv->Steer(base::Context::Background(), BrainInput{.Text = "late"}), ErrNotSteered));

  // The current conversation is reused while ready.
  BrainOpen again = opening("sess-1@00000000000000a1");
  again.Effort = "low";
  again.Current = conv;
  again.Model = "haiku";
  EXPECT_EQ(open(again), conv);
  // Suspended, it is reopened by reference and resumes its transcript.
  ASSERT_FALSE(conv->Suspend(base::Context::Background()));
  EXPECT_FALSE(conv->Ready());
  auto back = open(again);
  ASSERT_TRUE(back);
  EXPECT_NE(back, conv);
  EXPECT_THAT(lastArgs(), Contains("--resume"));
  EXPECT_THAT(lastArgs(), Contains("haiku"));
  EXPECT_GT(records("start").back()["start"]["resumedLines"].get<int>(), 0);
  ASSERT_FALSE(back->Close(base::Context::Background()));
}

TEST_F(ClaudeConvTest, OpenRefusalsAndRebuiltHistory) {
  ASSERT_FALSE(build(opts()));
  struct tc {
    std::string name;
    BrainOpen open;
    std::string err, code;
    bool lost = false;
  } cases[] = {
      {"another session's reference", opening("", "sess-2@00000000000000a1"),
       "the local conversation sess-2@00000000000000a1 is not this session's (sess-1)", "agent_error"},
      {"a lost transcript", opening("sess-1@00000000000000b2"),
       "claude conversation " + claudeSessionUUID("sess-1@00000000000000b2") + ": the local conversation is gone", "",
       true},
  };
  const size_t starts = records("start").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = adapter->Open(base::Context::Background(), c.open);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.err);
    EXPECT_EQ(agentCode(s.error()), c.code);
    EXPECT_EQ(base::Is(s.error(), ErrConversationLost), c.lost);
  }
  EXPECT_EQ(records("start").size(), starts);

  // A history is written as a transcript, then resumed.
  BrainOpen o = opening("", "sess-1@00000000000000c3");
  o.History = {{.Type = "user.message", .Payload = {{"content", "earlier"}}},
               {.Type = "agent.message", .Payload = {{"content", "answer"}}}};
  auto conv = open(o);
  ASSERT_TRUE(conv);
  EXPECT_THAT(lastArgs(), Contains("--resume"));
  EXPECT_EQ(records("start").back()["start"]["resumedLines"], 2);
  EXPECT_TRUE(adapter->holds(conv->uuid()));

  // A history that cannot be written leaves nothing registered.
  const std::string blocked = dir.Join("config/projects/" + claudeProject(dir.Join("work2")));
  std::filesystem::create_directories(dir.Join("work2"));
  std::filesystem::create_directories(dir.Join("elsewhere"));
  std::filesystem::create_symlink(dir.Join("elsewhere"), blocked);
  o.New = "sess-1@00000000000000d4";
  o.Cwd = dir.Join("work2");
  auto s = adapter->Open(base::Context::Background(), o);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("write the claude conversation of the session's history: "));
  EXPECT_EQ(agentCode(s.error()), "agent_error");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("elsewhere")));
  ASSERT_FALSE(conv->Close(base::Context::Background()));
}

TEST_F(ClaudeConvTest, ToolCallsAreAllowedOnceAndReportedOnce) {
  const json::Value ls = {{"command", "ls"}};
  ASSERT_FALSE(build(opts(
      {{"turns",
        {{"tools",
          {{{"ask", {{"tool", "mcp__qev__bash"}, {"input", ls}, {"id", "toolu_1"}}}},
           {{"tool", {{"name", "bash"}, {"input", ls}, {"id", "toolu_1"}}}},
           {{"tool", {{"name", "bash"}, {"input", {{"command", "rm -rf /"}}}, {"id", "toolu_2"}}}}}}}}})));
  auto conv = open(opening());
  ASSERT_TRUE(conv);
  claudetest::TestSink sink;
  sink.decide = [](const base::Context&, const BrainCall& c) {
    return BrainDecision{.Outcome = c.ID == "toolu_1" ? "allow" : "deny"};
  };
  base::Error perr = conv->Prompt(base::Context::Background(), sink, BrainInput{.Text = "tools"});
  ASSERT_FALSE(perr) << "[" << perr.message() << "] " << agentCode(perr);
  // Asked once for each; only the allowed call ran, and each result was
  // reported once although claude echoed both.
  auto asked = sink.calls();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].ID, "toolu_1");
  EXPECT_EQ(asked[1].ID, "toolu_2");
  ASSERT_EQ(sink.runs().size(), 1u);
  EXPECT_EQ(sink.runs()[0].ID, "toolu_1");
  EXPECT_EQ(sink.outputs("result"),
            (std::vector<claudetest::TestSink::Output>{
                {.what = "result", .id = "toolu_1", .text = "ran bash"},
                {.what = "result", .id = "toolu_2", .text = "The user denied this tool call.", .isError = true}}));
  ASSERT_FALSE(conv->Close(base::Context::Background()));
}

TEST_F(ClaudeConvTest, ASuccessBeforeTheSteeringEchoKeepsThePrompt) {
  ASSERT_FALSE(build(opts({{"echoAfterResult", true}, {"turns", {{"first", {{{"text", "one"}}, {{"waitInput", true}}}}}}})));
  auto conv = open(opening());
  ASSERT_TRUE(conv);
  claudetest::TestSink sink;
  base::Error err = base::New("not run");
  std::thread turn([&] { err = conv->Prompt(base::Context::Background(), sink, BrainInput{.Text = "first"}); });
  ASSERT_TRUE(sink.waitOutputs(3));  // "one" streamed: the turn waits for input
  ASSERT_FALSE(conv->Steer(base::Context::Background(), BrainInput{.Text = "steer"}));
  turn.join();
  EXPECT_FALSE(err) << err.message();
  // The first result came before the echo; the prompt ended with the next.
  EXPECT_THAT(messages(sink), ElementsAre("one", "echo: steer"));
  EXPECT_TRUE(base::Is(conv->Steer(base::Context::Background(), BrainInput{.Text = "late"}), ErrNotSteered));
  ASSERT_FALSE(conv->Close(base::Context::Background()));
}

TEST_F(ClaudeConvTest, CancellationKeepsOrKillsTheProcess) {
  ASSERT_FALSE(build(opts({{"turns", {{"ends", {{{"text", "t"}}, {{"untilInterrupt", true}}}},
                                      {"hangs", {{{"text", "t"}}, {{"stall", true}}}}}}})));
  struct tc {
    std::string text;
    bool kept;
  } cases[] = {{"ends", true}, {"hangs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto conv = open(opening());
    ASSERT_TRUE(conv);
    claudetest::TestSink sink;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error err;
    std::thread turn([&, ctx = ctx] { err = conv->Prompt(ctx, sink, BrainInput{.Text = c.text}); });
    if (!sink.waitOutputs(2)) {  // "t": one delta, then the message
      cancel();
      turn.join();
      FAIL() << "no output: " << err.message();
    }
    cancel();
    turn.join();
    EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
    EXPECT_EQ(conv->Ready(), c.kept);  // past the grace it would have been killed
    EXPECT_EQ(logged("warn claude did not end a canceled turn within 2s; killing it"), !c.kept);
    ASSERT_FALSE(conv->Close(base::Context::Background()));
  }
}

TEST_F(ClaudeConvTest, AClaudeThatStopsReadingCannotWedgeTheTurn) {
  // claude streams 16 MiB without reading its input while a 4 MiB image is
  // steered in: the reader keeps taking the stream, so the turn ends; and a
  // cancel of a claude that never reads again ends within the grace.
  ASSERT_FALSE(build(opts({{"turns", {{"flood", {{{"text", "go"}}, {{"flood", 16 << 20}}}},
                                      {"wedge", {{{"text", "go"}}, {{"flood", int64_t{1} << 40}}}}}}})));
  const BrainImage image{.MimeType = "image/png", .Data = std::string(4 << 20, 'i')};
  for (std::string text : {"flood", "wedge"}) {
    SCOPED_TRACE(text);
    auto conv = open(opening());
    ASSERT_TRUE(conv);
    claudetest::TestSink sink;
    sink.dropDeltaText = true;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error err, steered;
    std::thread turn([&, ctx = ctx] { err = conv->Prompt(ctx, sink, BrainInput{.Text = text}); });
    ASSERT_TRUE(sink.waitOutputs(5));  // the flood has begun
    std::thread steer([&] { steered = conv->Steer(base::Context::Background(), BrainInput{.Text = "img", .Images = {image}}); });
    if (text == "wedge") {
      ASSERT_TRUE(sink.waitOutputs(4000));  // well past what the pipes hold
      auto began = std::chrono::steady_clock::now();
      cancel();
      turn.join();
      EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
      // The cancel grace, then the kill ladder (2 s + 2 s here); the bound
      // only tells an ended cancel from one wedged on the full pipe.
      EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
      EXPECT_FALSE(conv->Ready());
    } else {
      turn.join();
      EXPECT_FALSE(err) << err.message();
      EXPECT_THAT(messages(sink).back(), ::testing::EndsWith(": img"));  // joined the turn, or one of its own
    }
    steer.join();
    if (text == "flood") {
      EXPECT_FALSE(steered) << steered.message();
    }
    ASSERT_FALSE(conv->Close(base::Context::Background()));
  }
}

TEST(ClaudeResults, Outcomes) {
  struct tc {
    std::string name;
    CliResult r;
    std::string errText;
    std::string code, message;
  } cases[] = {
      {"success", {.subtype = "success", .result = "ok"}, "", "", ""},
      {"an error flag without text", {.subtype = "error_during_execution", .isError = true}, "", "agent_error",
       "claude: error_during_execution: "},
      {"too long wins over billing", {.subtype = "success", .isError = true, .result = "Prompt is too long"},
       "billing_error", "context_too_large",
       "context_too_large: the conversation does not fit the model's context window even after compaction"},
      {"stream idle", {.subtype = "success", .isError = true, .result = "API Error: Stream idle timeout"}, "",
       "model_stream_idle", "model_stream_idle: API Error: Stream idle timeout"},
      {"max tokens", {.subtype = "success", .stopReason = "max_tokens"}, "", "output_limit_reached",
       "output_limit_reached: the model reply was cut at its output limit"},
      {"max output tokens", {.subtype = "success"}, "max_output_tokens", "output_limit_reached",
       "output_limit_reached: the model reply was cut at its output limit"},
      {"an auth word", {.subtype = "success", .isError = true, .result = "Invalid API key"}, "authentication_failed",
       "agent_auth_required", "claude: authentication_failed: Invalid API key"},
      {"another word", {.subtype = "success", .result = "x"}, "rate_limit", "agent_error", "claude: rate_limit: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = claudeResultError(c.r, {}, c.errText);
    EXPECT_EQ(agentCode(err), c.code);
    EXPECT_EQ(err.message(), c.message);
  }
  base::Error first = NewAgentError("agent_protocol_error", "first");
  EXPECT_EQ(claudeResultError({.subtype = "success"}, first, "billing_error").message(), "first");
}

TEST(ClaudeResults, TurnToolsCompareDeeply) {
  BrainTool t{.Name = "x", .Description = "d", .Parameters = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}}};
  auto with = [&](auto edit) {
    BrainTool u = t;
    edit(u);
    return std::vector<BrainTool>{u};
  };
  EXPECT_TRUE(sameTurnTools({t}, {t}));
  EXPECT_TRUE(sameTurnTools({t}, with([](BrainTool& u) { u.Platform = true; })));
  EXPECT_FALSE(sameTurnTools({t}, {t, t}));
  EXPECT_FALSE(sameTurnTools({t}, with([](BrainTool& u) { u.Parameters["properties"]["a"]["type"] = "integer"; })));
  EXPECT_FALSE(sameTurnTools({t}, with([](BrainTool& u) { u.ReadOnly = true; })));
  EXPECT_FALSE(sameTurnTools({t}, with([](BrainTool& u) { u.Permission = "ask"; })));
  EXPECT_FALSE(sameTurnTools({t}, with([](BrainTool& u) { u.Custom = true; })));
  EXPECT_FALSE(sameTurnTools({t}, with([](BrainTool& u) { u.Kind = "k"; })));
}

TEST_F(ClaudeCLITest, RunsAsTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change credentials";
  auto c = NewCore({.WorkRoot = dir.Join("work65534"),
                    .MaxSessions = 4,
                    .RunAs = RunAs{.UID = 65534, .GID = 65534, .Groups = {65534}, .Home = "/nonexistent", .User = "nobody"}});
  ASSERT_TRUE(c) << c.error().message();
  core->Close();
  core = *c;
  // What the account must reach: the record, the script and the config folder.
  std::ofstream(dir.Join("record")).close();
  ASSERT_EQ(::chmod(dir.Join("record").c_str(), 0666), 0);
  std::filesystem::create_directories(dir.Join("config"));
  ASSERT_EQ(::chmod(dir.Join("config").c_str(), 0777), 0);
  ACPAgentOptions o = opts();
  ASSERT_EQ(::chmod(dir.Join("script.json").c_str(), 0644), 0);
  ASSERT_FALSE(build(std::move(o)));
  auto version = records("version");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0]["version"]["uid"], 65534);
  auto start = records("start");
  ASSERT_EQ(start.size(), 1u);
  const json::Value& s = start[0]["start"];
  EXPECT_EQ(s["uid"], 65534);
  EXPECT_EQ(s["gid"], 65534);
  EXPECT_EQ(s["groups"], (json::Value{65534}));
  EXPECT_EQ(s["cwdOwner"], 65534);  // the probe folder is the account's
  auto env = strings(s["env"]);
  EXPECT_EQ(envValue(env, "HOME"), "/nonexistent");
  EXPECT_EQ(envValue(env, "USER"), "nobody");
  EXPECT_THAT(s["mcpConfig"].get<std::string>(), HasSubstr(adapter->toolServerURL()));

  // A history rebuilt for the account is read by claude running as it; a
  // link the account planted at a project folder is not followed.
  std::filesystem::create_directories(dir.Join("work65534/w"));
  ASSERT_EQ(::chown(dir.Join("work65534/w").c_str(), 65534, 65534), 0);
  BrainOpen rebuilt{.SessionID = "sess-9", .New = "sess-9@00000000000000e5", .Cwd = dir.Join("work65534/w"),
                    .History = {{.Type = "user.message", .Payload = {{"content", "earlier"}}},
                                {.Type = "agent.message", .Payload = {{"content", "answer"}}}}};
  auto conv = adapter->Open(base::Context::Background(), rebuilt);
  ASSERT_TRUE(conv) << conv.error().message();
  EXPECT_EQ(records("start").back()["start"]["resumedLines"], 2);
  EXPECT_EQ(records("start").back()["start"]["uid"], 65534);
  ASSERT_FALSE((*conv)->Close(base::Context::Background()));
  std::filesystem::create_directories(dir.Join("work65534/v"));
  std::filesystem::create_directories(dir.Join("elsewhere"));
  std::filesystem::create_symlink(dir.Join("elsewhere"),
                                  dir.Join("config/projects/" + claudeProject(dir.Join("work65534/v"))));
  rebuilt.New = "sess-9@00000000000000e6";
  rebuilt.Cwd = dir.Join("work65534/v");
  auto refused = adapter->Open(base::Context::Background(), rebuilt);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("write the claude conversation of the session's history: "));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("elsewhere")));

  // An account without a user name gets no USER entry at all.
  o = opts();
  o.ClaudeCLI.Pins.clear();
  auto a = std::make_shared<ClaudeCLIAdapter>(o.ClaudeCLI);
  auto bare = NewCore({.WorkRoot = dir.Join("work-bare"), .MaxSessions = 4, .RunAs = RunAs{.UID = 65534, .GID = 65534}});
  ASSERT_TRUE(bare);
  o.Core = *bare;
  o.StateDir = dir.Join("state-bare");
  ASSERT_TRUE(NewBrainHost(base::Context::Background(), a, o).error());
  env = a->processEnv();
  EXPECT_FALSE(envValue(env, "USER"));
  EXPECT_FALSE(envValue(env, "HOME"));
  (*bare)->Close();
}

TEST(ClaudePins, DigestsAndThePlatformKey) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(claudePlatformKey(), "linux/amd64");
#endif
  testsupport::TempDir dir;
  struct tc {
    std::string content, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(3 << 20, 'a'), ""},  // longer than one read
  };
  for (const auto& c : cases) {
    std::ofstream(dir.Join("f"), std::ios::trunc | std::ios::binary) << c.content;
    auto d = fileSHA256(dir.Join("f"));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->size(), 64u);
    if (!c.digest.empty()) {
      EXPECT_EQ(*d, c.digest);
    }
    auto e = ClaudeExecutable::open(dir.Join("f"));
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->digest(), *d);
    EXPECT_EQ(*(*e)->fileDigest(), *d);
  }
  EXPECT_FALSE(fileSHA256(dir.Join("missing")));
  EXPECT_FALSE(ClaudeExecutable::open(dir.path()));  // not a regular file
}

// Two variants of one program, the same size, differing in the letter they
// log; the pin names only A. Rewriting the file in place with B, both right
// after the check passed and while it runs, never runs B's bytes: every run
// is of the copy that was hashed.
TEST(ClaudePins, AnInPlaceRewriteRacingTheCheckNeverRunsOtherBytes) {
  testsupport::TempDir dir;
  const std::string a = readText(testsupport::FakeProgram("claude_variant"));
  const std::string marker = "ostrel-variant-marker:";
  const size_t at = a.find(marker + "A");
  ASSERT_NE(at, std::string::npos);
  std::string b = a;
  b[at + marker.size()] = 'B';
  ASSERT_EQ(b.size(), a.size());
  const std::string program = dir.Join("claude"), log = dir.Join("ran");
  auto put = [&](const std::string& bytes) {
    std::ofstream(dir.Join("new"), std::ios::trunc | std::ios::binary) << bytes;
    ::chmod(dir.Join("new").c_str(), 0755);
    std::filesystem::rename(dir.Join("new"), program);
  };
  put(a);
  const std::vector<Pin> pins = claudetest::fakePins(program);
  // Same bytes in the same file: open for writing may meet a run of it.
  auto rewrite = [&] {
    for (;;) {
      int fd = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 && errno == ETXTBSY) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
      ::close(fd);
      return;
    }
  };
  const ClaudePinCheck check{.command = {program}, .pins = &pins, .platform = std::string(claudePlatformKey()),
                             .env = {"VARIANT_LOG=" + log}};
  int passed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    put(a);
    const bool racing = round % 2 == 1;
    std::thread writer;
    if (racing) writer = std::thread(rewrite);
    auto pinned = checkClaudePin(base::Context::Background(), check);
    if (racing) writer.join();
    if (!pinned) continue;  // B's digest was read: refused before anything ran
    ++passed;
    if (!racing) rewrite();
    auto r = base::RunCapture(base::Context::Background(),
                              {.Path = program, .Args = {program, "--version"}, .Env = check.env,
                               .ExecFd = pinned->file->fd()});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Stdout.Data, "2.1.318 (A)\n");
    EXPECT_EQ(pinned->file->digest(), pins[0].SHA256.at(check.platform));
    EXPECT_TRUE(checkPinnedFile(*pinned->file, pinned->pin, "claude"));  // the file on disk moved
  }
  const std::string ran = readText(log);
  std::printf("200 rounds in %lld ms, %d passed the check, runs: %zu\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started).count()),
              passed, ran.size());
  EXPECT_GE(passed, 100);
  EXPECT_EQ(ran.find('B'), std::string::npos) << ran;
}

TEST(ClaudeHarness, EntryAndAdapterMaker) {
  const HarnessEntry& h = claudeCodeHarness();
  EXPECT_EQ(h.Kind.ID, "claude-code");
  EXPECT_EQ(h.Kind.DisplayName, "Claude Code");
  EXPECT_EQ(h.Kind.Adapter, "claude-cli");
  const auto& pins = StartupTables().ClaudeCLIPins;
  ASSERT_EQ(h.Kind.Releases.size(), pins.size());
  for (size_t i = 0; i < pins.size(); ++i) {
    EXPECT_EQ(h.Kind.Releases[i].Version, pins[i].Version);
    const std::string platform(claudePlatformKey());
    EXPECT_EQ(h.Kind.Releases[i].Platforms.at(platform).SHA256, pins[i].SHA256.at(platform));
  }
  EXPECT_EQ(&claudeCodeHarness(), &h);  // built once
  auto a = h.newAdapter("/opt/claude/bin/claude");
  auto* cli = dynamic_cast<ClaudeCLIAdapter*>(a.get());
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->options().Executable, "/opt/claude/bin/claude");
  EXPECT_TRUE(cli->options().Pins.empty());  // the production table
}

}  // namespace
}  // namespace qevexecutor
