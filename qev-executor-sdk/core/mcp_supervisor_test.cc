#include "qev-executor-sdk/core/mcp_supervisor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/signals.h"
#include "qev-executor-sdk/testing/tool_call_testing.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The service ignores SIGPIPE at start; so must this program, where a stuck
// server's closed pipe would otherwise end the whole test process.
const bool mcpSupervisorSigpipe = (base::IgnoreSigpipe(), true);

void supervisorWriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(MCPProgramTest, ResolveCommand) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("bin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join("other").c_str(), 0755), 0);
  supervisorWriteFile(dir.Join("bin/server"), "#!/bin/sh\n", 0755);
  supervisorWriteFile(dir.Join("other/server"), "#!/bin/sh\n", 0755);
  supervisorWriteFile(dir.Join("bin/plain"), "data", 0644);
  const std::string bin = dir.Join("bin"), other = dir.Join("other");
  struct Case {
    std::string command;
    std::string path;
    std::string want;  // the program, or the error's start
  } cases[] = {
      {dir.Join("bin/server"), "", dir.Join("bin/server")},
      {"server", other + ":" + bin, other + "/server"},
      {"server", "bin:" + bin, bin + "/server"},
      {"server", "::" + bin + "/", bin + "/server"},
      {"bin/server", bin, "mcp command \"bin/server\": use an absolute path or a bare command name"},
      {"bin\\server", bin, "mcp command \"bin\\\\server\": use an absolute path or a bare command name"},
      {"server", "bin:./other:", "mcp command \"server\" not found on the server PATH"},
      {"server", "", "mcp command \"server\" not found on the server PATH"},
      {"", bin, "mcp command \"\" not found on the server PATH"},
      {"plain", bin, "mcp command \"plain\" not found on the server PATH"},
      {dir.Join("bin/plain"), "", "exec " + dir.Join("bin/plain")},
      {bin, "", "exec " + bin},
      {dir.Join("bin/missing"), "", "stat " + dir.Join("bin/missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " in " + c.path);
    auto r = resolveMCPCommand(c.command, c.path);
    if (r) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_THAT(r.error().message(), StartsWith(c.want));
    }
  }
}

TEST(MCPProgramTest, VerifyDigest) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("server");
  supervisorWriteFile(path, "program bytes", 0755);
  auto d = base::crypto::Sha256(std::string_view("program bytes"));
  const std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  std::string upperHex = hex;
  for (char& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verifySHA256(path, hex));
  EXPECT_FALSE(verifySHA256(path, "sha256:" + upperHex));
  for (const std::string& bad : {"SHA256:" + hex, hex.substr(1), std::string(64, '0'), std::string("sha256:")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(verifySHA256(path, bad).message(), "mcp command " + path + " sha256 mismatch");
  }
  EXPECT_THAT(verifySHA256(dir.Join("missing"), hex).message(), StartsWith("open "));
}

TEST(MCPProgramTest, RetryDelays) {
  auto low = [](int64_t) { return int64_t{0}; };
  auto high = [](int64_t half) { return half; };
  struct Case {
    int failures;
    base::Duration full;
  } cases[] = {{1, 200ms}, {2, 400ms}, {4, 1600ms}, {8, 25600ms}, {9, 30s}, {30, 30s}, {31, 30s}, {1000, 30s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(mcpRetryDelay(c.failures, low), c.full / 2);
    EXPECT_EQ(mcpRetryDelay(c.failures, high), c.full);
    auto any = mcpRetryDelay(c.failures);
    EXPECT_GE(any, c.full / 2);
    EXPECT_LE(any, c.full);
  }
}

TEST(MCPProgramTest, ServerEnvironment) {
  const std::map<std::string, std::string> service = {
      {"LOGNAME", "root"}, {"PATH", "/bin"}, {"SHELL", "/bin/sh"}, {"TERM", "() { :; }"}, {"USER", "root"},
      {"HOME", "/root"},   {"LANG", "C"}};
  auto lookup = [&](std::string_view n) -> std::optional<std::string> {
    auto it = service.find(std::string(n));
    return it == service.end() ? std::nullopt : std::optional(it->second);
  };
  MCPTransport t{.Env = {{"A", "env"}, {"PATH", "/opt/bin"}}, .SecretEnv = {{"B", "secret"}}};
  CoreOptions opts{.DenyEnv = [](std::string_view n) { return n == "SHELL"; }};
  using Env = std::map<std::string, std::string>;
  EXPECT_EQ(mcpServerEnv(opts, t, std::nullopt, lookup),
            (Env{{"A", "env"}, {"B", "secret"}, {"LOGNAME", "root"}, {"PATH", "/opt/bin"}, {"USER", "root"}}));
  EXPECT_EQ(mcpServerEnv(opts, {}, RunAs{.Home = "/h", .User = "agent"}, lookup),
            (Env{{"LOGNAME", "agent"}, {"PATH", "/bin"}, {"USER", "agent"}}));
  EXPECT_EQ(mcpServerEnv(opts, {}, RunAs{.UID = 5}, lookup), (Env{{"PATH", "/bin"}}));
}

// A core with a fake clock whose sessions run the fake stdio server.
class MCPSupervisionTest : public testing::CoreChannelTest {
 protected:
  void start() {
    makeCore([this](CoreOptions& o) { o.Clock = &clock; });
    if (!core) return;
    connect();
  }

  json::Value server(const std::string& key, std::vector<std::string> args, json::Value extra = json::Value::object()) {
    json::Value transport = {{"type", "stdio"}, {"command", testsupport::FakeProgram("mcp_stdio")}, {"args", args}};
    for (auto& [k, v] : extra.items()) transport[k] = v;
    return {{"server_key", key}, {"connection_origin", "environment"}, {"transport", transport}};
  }

  void assignWith(const std::string& id, json::Value servers) {
    auto a = assign(id, {{"mcp_servers", servers}});
    ASSERT_EQ(a["result"]["accepted"], true) << a.dump();
  }

  // The next mcp channel the client opened.
  std::shared_ptr<testsupport::FakeChannel> mcpChannel() {
    auto c = fx->WaitChannel(15s);
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_EQ(c->Channel, "mcp");
    }
    return c;
  }

  // The delay the warn line of the occurrence-th failure n names.
  base::Duration waitFailure(const std::string& key, int n, int occurrence = 1) {
    const std::string head = fmt::format("mcp server {} ended (failure {}, retrying in ", key, n);
    auto until = std::chrono::steady_clock::now() + 20s;
    std::optional<LogEvent> line;
    while (!line && std::chrono::steady_clock::now() < until) {
      int seen = 0;
      for (const auto& e : logLines()) {
        if (e.Message.starts_with(head) && ++seen == occurrence) line = e;
      }
      if (!line) std::this_thread::sleep_for(5ms);
    }
    if (!line) {
      ADD_FAILURE() << "no failure " << n;
      return 0ms;
    }
    EXPECT_EQ(line->Level, LogWarn);
    auto text = line->Message.substr(head.size());
    double v = std::stod(text);
    bool ms = text.find("ms") != std::string::npos;
    return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(ms ? v : v * 1000));
  }

  int failureLines(int n) {
    int count = 0;
    for (const auto& e : logLines()) count += e.Message.find(fmt::format("(failure {},", n)) != std::string::npos;
    return count;
  }

  base::FakeClock clock;
};

TEST_F(MCPSupervisionTest, RelaysMessagesBothWays) {
  start();
  // A relative cwd is a folder inside the workspace.
  const std::string ws = core->workspace("cloud", "s1");
  std::filesystem::create_directories(ws + "/tools");
  assignWith("s1", {server("files", {"env", "blank"},
                          {{"cwd", "tools"}, {"env", {{"PLAIN", "1"}}}, {"secret_env", {{"MCP_SECRET", "hunter2"}}}})});
  auto mc = mcpChannel();
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->SessionID, "s1");
  EXPECT_EQ(mc->ServerKey, "files");
  auto first = parse(mc->Next(10s).value_or("{}"));
  std::vector<std::string> env = first["env"];
  EXPECT_THAT(env, ::testing::Contains("PLAIN=1"));
  EXPECT_THAT(env, ::testing::Contains("MCP_SECRET=hunter2"));
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    EXPECT_THAT((std::vector<std::string>{"LOGNAME", "PATH", "SHELL", "TERM", "USER", "PLAIN", "MCP_SECRET"}),
                ::testing::Contains(name));
  }
  EXPECT_EQ(first["cwd"], ws + "/tools");
  EXPECT_EQ(mc->Next(10s), R"({"hello":1})");  // blank lines skipped, blanks trimmed
  waitFrame([](const json::Value& v) { return v.value("method", "") == "session.ready"; });
  ASSERT_FALSE(mc->Send("{\"id\":1}\r\n"));
  EXPECT_EQ(mc->Next(10s), R"({"reply":{"id":1}})");
  ASSERT_FALSE(mc->Send("not json"));
  EXPECT_EQ(mc->Next(10s), R"({"reply":not json})");

  EXPECT_EQ(call("session.stop", {{"session_id", "s1"}})["result"]["stopped"], true);
  ASSERT_TRUE(mc->WaitGone(10s));
  auto closed = mc->ClientClose();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Code, 1000);
  EXPECT_EQ(closed->Reason, "mcp channel closed");
  waitFrame([](const json::Value& v) { return v.value("method", "") == "session.ended"; });
  for (const auto& e : logLines()) {
    EXPECT_THAT(e.Message, ::testing::Not(HasSubstr("hunter2")));
    EXPECT_THAT(e.Err.message(), ::testing::Not(HasSubstr("hunter2")));
  }
}

TEST_F(MCPSupervisionTest, RetriesAfterGrowingDelaysAndReportsTheFifthFailureOnce) {
  start();
  assignWith("s1", {server("flaky", {"exit"})});
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    auto delay = waitFailure("flaky", n);
    auto full = MCPRetryBase * (1 << (n - 1));
    EXPECT_GE(delay, full / 2 - 1ms);
    EXPECT_LE(delay, full + 1ms);
    // The reported failure count waits for the fifth.
    if (n == 5) waitFrame([](const json::Value& v) { return v.value("method", "") == "session.status"; });
    EXPECT_EQ(sent("session.status"), n >= 5 ? 1 : 0);
    if (n == 5) {
      auto status = waitFrame([](const json::Value& v) { return v.value("method", "") == "session.status"; });
      EXPECT_EQ(status["params"], (json::Value{{"session_id", "s1"}, {"status", "error"}, {"detail", "mcp_unavailable: flaky"}}));
    }
    EXPECT_EQ(failureLines(n + 1), 0);  // no attempt before its delay
    clock.Advance(delay + 1ms);
  }
  EXPECT_EQ(sent("session.status"), 1);
  auto warn = waitLog("(failure 1,");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Err.message(), "mcp server exited: <nil>");
}

TEST_F(MCPSupervisionTest, AChannelOpenForOneSecondRestartsTheCount) {
  start();
  assignWith("s1", {server("steady", {})});
  // open 1 s, short, open 1 s: failure 1, 2, then 1 again.
  const bool longOpen[] = {true, false, true};
  const int want[] = {1, 2, 1};
  const int occurrence[] = {1, 1, 2};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto mc = mcpChannel();
    ASSERT_TRUE(mc);
    // A round trip: the relay runs, so the opening time is recorded.
    ASSERT_FALSE(mc->Send("{}"));
    EXPECT_EQ(mc->Next(10s), R"({"reply":{}})");
    if (longOpen[i]) clock.Advance(1s);
    mc->Close(4000, "platform closed it");
    auto delay = waitFailure("steady", want[i], occurrence[i]);
    EXPECT_LE(delay, MCPRetryBase * (1 << (want[i] - 1)) + 1ms);
    clock.Advance(delay + 1ms);
  }
  EXPECT_EQ(failureLines(1), 2);
  auto line = waitLog("(failure 2,");
  ASSERT_TRUE(line);
  EXPECT_THAT(line->Err.message(), StartsWith("mcp channel: "));
}

TEST_F(MCPSupervisionTest, StopDuringTheWaitEndsAtOnce) {
  start();
  assignWith("s1", {server("gone", {"exit"})});
  waitFailure("gone", 1);
  EXPECT_EQ(call("session.stop", {{"session_id", "s1"}})["result"]["stopped"], true);
  waitFrame([](const json::Value& v) { return v.value("method", "") == "session.ended"; });
  EXPECT_EQ(clock.Pending(), 0u);  // the wait's timer went with it
  clock.Advance(1min);
  EXPECT_EQ(failureLines(2), 0);
  EXPECT_FALSE(core->session("cloud", "s1"));
}

TEST_F(MCPSupervisionTest, AttemptErrors) {
  start();
  const std::string program = testsupport::FakeProgram("mcp_stdio");
  struct Case {
    std::string key;
    json::Value transport;
    std::string err;
  } cases[] = {
      {"slash", {{"command", "bin/server"}}, "mcp command \"bin/server\": use an absolute path or a bare command name"},
      {"relpath", {{"command", "mcp_stdio"}, {"env", {{"PATH", "bin:./testbin"}}}},
       "mcp command \"mcp_stdio\" not found on the server PATH"},
      {"digest", {{"command", program}, {"command_sha256", std::string(64, 'a')}},
       "mcp command " + program + " sha256 mismatch"},
      {"long", {{"command", program}, {"args", {"long"}}}, "mcp server exited: line too long"},
  };
  json::Value servers = json::Value::array();
  for (const auto& c : cases) {
    json::Value t = {{"type", "stdio"}};
    for (auto& [k, v] : c.transport.items()) t[k] = v;
    servers.push_back({{"server_key", c.key}, {"connection_origin", "environment"}, {"transport", t}});
  }
  assignWith("s1", servers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto line = waitLog("mcp server " + c.key + " ended (failure 1,", 20s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Err.message(), c.err);
  }
}

TEST_F(MCPSupervisionTest, StandardErrorIsLoggedWithoutSecrets) {
  start();
  assignWith("s1", {server("noisy", {"stderr", "exit"}, {{"secret_env", {{"MCP_SECRET", "hunter2"}}}})});
  // Its first 8192 bytes at debug level, secrets hidden.
  auto noisy = waitLog("mcp server noisy stderr: ", 20s);
  ASSERT_TRUE(noisy);
  EXPECT_EQ(noisy->Level, LogDebug);
  EXPECT_THAT(noisy->Message, StartsWith("mcp server noisy stderr: oops: [redacted]\neee"));
  EXPECT_THAT(noisy->Message, ::testing::EndsWith("e\n[truncated]"));
  EXPECT_THAT(noisy->Message, ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(MCPSupervisionTest, StuckProgramsEndWithTheirSession) {
  start();
  assignWith("s1", {server("deaf", {"deaf"}), server("holder", {"child"})});
  std::map<std::string, std::shared_ptr<testsupport::FakeChannel>> channels;
  for (int i = 0; i < 2; ++i) {
    auto mc = mcpChannel();
    ASSERT_TRUE(mc);
    channels[mc->ServerKey] = mc;
  }
  ASSERT_EQ(channels.size(), 2u);
  auto deaf = channels["deaf"];
  EXPECT_EQ(deaf->Next(10s), R"({"deaf":true})");
  // More than a pipe holds: the relay blocks on the program's input.
  const std::string big = "{\"pad\":\"" + std::string(256 << 10, 'p') + "\"}";
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(deaf->Send(big));
  // The holder exited at once, leaving a child on its output: the relay
  // waits for the end of that output, which the child keeps open.
  auto childLine = parse(channels["holder"]->Next(10s).value_or("{}"));
  pid_t child = childLine.value("child", 0);
  ASSERT_GT(child, 0);

  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call("session.stop", {{"session_id", "s1"}})["result"]["stopped"], true);
  waitFrame([](const json::Value& v) { return v.value("method", "") == "session.ended"; });
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  for (auto& [key, mc] : channels) EXPECT_TRUE(mc->WaitGone(10s)) << key;
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string st;
    gone = !std::getline(stat, st) || st.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(failureLines(1), 0);  // a session's end is no failure
}

}  // namespace
}  // namespace qevexecutor
