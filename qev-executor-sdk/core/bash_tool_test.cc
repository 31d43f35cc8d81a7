#include "qev-executor-sdk/core/bash_tool.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "qev-executor-sdk/testing/tool_call_testing.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using ::testing::HasSubstr;

class BashToolTest : public testing::CoreChannelTest {
 protected:
  void start(const std::function<void(CoreOptions&)>& edit = nullptr,
             json::Value extra = json::Value::object()) {
    // An empty home keeps the login shell from reading this machine's profile.
    const std::string home = dir.Join("home");
    ::mkdir(home.c_str(), 0700);
    makeCore([&](CoreOptions& o) {
      o.Env["HOME"] = home;
      if (edit) edit(o);
    });
    if (!core) return;
    connect();
    auto a = assign("s1", std::move(extra));
    ASSERT_EQ(a["result"]["accepted"], true) << a.dump();
  }

  static std::vector<std::string> texts(const json::Value& result) {
    std::vector<std::string> out;
    for (const auto& b : result["content"]) out.push_back(b.value("text", ""));
    return out;
  }

  // Waits for a file a command writes and reads the number in it.
  pid_t readPid(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream f(path);
      pid_t pid = 0;
      if (f >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no pid in " << path;
    return 0;
  }

  // True once the process is gone or only a zombie waiting for a reaper.
  static bool gone(pid_t pid, base::Duration within = 10s) {
    auto until = std::chrono::steady_clock::now() + within;
    do {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string all;
      if (!std::getline(stat, all)) return true;
      auto close = all.rfind(')');
      if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
};

TEST_F(BashToolTest, ResultsOfFinishedCommands) {
  start([](CoreOptions& o) { o.Env["OP"] = "operator"; });
  struct Case {
    std::string name;
    json::Value input;
    std::string outcome;
    std::vector<std::string> blocks;
  } cases[] = {
      {"non-zero exit is a success", {{"command", "echo out; echo err >&2; exit 3"}}, "succeeded",
       {"out\n", "err\n", "exit_code: 3"}},
      {"killed from inside", {{"command", "kill -9 $$"}}, "succeeded", {"exit_code: -1"}},
      {"operator value wins", {{"command", "echo $OP $MINE"}, {"env", {{"OP", "agent"}, {"MINE", "1"}}}},
       "succeeded", {"operator 1\n", "exit_code: 0"}},
      {"invalid name", {{"command", "true"}, {"env", {{"A=B", "x"}}}}, "failed", {"env key \"A=B\" is invalid"}},
      {"zero byte", {{"command", "true"}, {"env", {{"A", std::string("x\0y", 3)}}}}, "failed",
       {"env key \"A\" is invalid"}},
      {"denied in any case", {{"command", "true"}, {"env", {{"ld_preload", "x"}}}}, "failed",
       {"env ld_preload is not allowed"}},
      {"empty command", {{"command", ""}}, "failed", {"bash requires command"}},
      {"missing folder", {{"command", "true"}, {"cwd", "no/such"}}, "failed", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = toolCall("c" + std::to_string(++n), c.input);
    EXPECT_EQ(r["outcome"], c.outcome);
    EXPECT_EQ(r["is_error"], c.outcome != "succeeded");
    if (!c.blocks.empty()) {
      EXPECT_EQ(texts(r), c.blocks);
    }
  }
}

TEST_F(BashToolTest, LargeOutputIsCutToTheInlineSize) {
  start();
  auto r = toolCall("big", {{"command", "head -c 2097152 /dev/zero | tr '\\0' a"}});
  EXPECT_EQ(r["outcome"], "succeeded");
  auto blocks = texts(r);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], std::string(24576, 'a'));
  EXPECT_EQ(blocks[1], "");
  EXPECT_EQ(blocks[2], "exit_code: 0 (output truncated to fit the result; 1048588 bytes total)");
}

TEST_F(BashToolTest, TimeLimits) {
  start([](CoreOptions& o) { o.BashTimeout = 300ms; });
  auto began = std::chrono::steady_clock::now();
  auto own = toolCall("own", {{"command", "sleep 30"}, {"timeout_ms", 1}});
  EXPECT_EQ(texts(own), std::vector<std::string>{"tool timed out"});
  EXPECT_EQ(own["outcome"], "failed");
  // Without timeout_ms or deadline_ms, BashTimeout is the limit.
  auto dflt = toolCall("dflt", {{"command", "sleep 30"}});
  EXPECT_EQ(texts(dflt), std::vector<std::string>{"tool timed out"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  // A limit too large for the clock is no limit at all, not one long past.
  auto huge = toolCall("huge", {{"command", "echo fine"}, {"timeout_ms", INT64_MAX}});
  EXPECT_EQ(huge["outcome"], "succeeded") << huge.dump();
}

TEST_F(BashToolTest, CancelKillsTheWholeGroup) {
  start();
  const std::string pidFile = dir.Join("grandchild");
  json::Value p = {{"session_id", "s1"},
                   {"tool_call_id", "long"},
                   {"tool", "bash"},
                   {"input", {{"command", "bash -c 'sleep 60' & echo $! > " + pidFile + "; wait"}}}};
  ASSERT_EQ(call("tool.call", p)["result"]["accepted"], true);
  pid_t grandchild = readPid(pidFile);
  auto c = call("tool.cancel", {{"session_id", "s1"}, {"tool_call_id", "long"}});
  EXPECT_EQ(c["result"]["canceled"], true) << c.dump();
  auto r = result("long");
  EXPECT_EQ(r["outcome"], "canceled");
  EXPECT_TRUE(gone(grandchild));

  // A session stop ends a running command the same way.
  const std::string pidFile2 = dir.Join("second");
  p["tool_call_id"] = "long2";
  p["input"]["command"] = "sleep 60 & echo $! > " + pidFile2 + "; wait";
  ASSERT_EQ(call("tool.call", p)["result"]["accepted"], true);
  pid_t sleeper = readPid(pidFile2);
  EXPECT_EQ(call("session.stop", {{"session_id", "s1"}})["result"]["stopped"], true);
  auto stopped = result("long2");
  EXPECT_EQ(stopped["outcome"], "canceled");
  EXPECT_EQ(texts(stopped), std::vector<std::string>{"tool was canceled"});
  EXPECT_TRUE(gone(sleeper));
}

TEST_F(BashToolTest, BackgroundHolderOfTheOutputDoesNotHoldTheCall) {
  start();
  const std::string pidFile = dir.Join("holder");
  auto began = std::chrono::steady_clock::now();
  auto r = toolCall("bg", {{"command", "sleep 60 & echo $! > " + pidFile + "; echo done"}});
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(texts(r), (std::vector<std::string>{"done\n", "exit_code: 0"}));
  EXPECT_GE(took, 1900ms);  // the wait for the pipes
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(gone(readPid(pidFile)));  // nothing outlives the call
}

TEST_F(BashToolTest, LaunchHook) {
  const std::string hookDir = dir.Join("elsewhere");
  ASSERT_EQ(::mkdir(hookDir.c_str(), 0700), 0);
  base::Mutex mu;
  std::vector<LaunchRequest> seen;
  start(
      [&](CoreOptions& o) {
        o.Launch = [&](const base::Context&, const LaunchRequest& req) -> base::Result<LaunchSpec> {
          {
            std::lock_guard lk(mu);
            seen.push_back(req);
          }
          const std::string& line = req.Argv.back();
          if (line == "wrap") {
            std::vector<std::string> argv = {"/usr/bin/env", "WRAPPED=1", "bash", "-c", "echo $WRAPPED $HOOKED; pwd"};
            auto env = req.Env;
            env.push_back("HOOKED=yes");
            return LaunchSpec{.Dir = hookDir, .Argv = argv, .Env = env};
          }
          if (line == "keep") return LaunchSpec{};
          if (line == "relative") return LaunchSpec{.Dir = "work"};
          if (line == "readonly")
            return NewRPCError(-32010, "the workspace is read-only", JSONRPCErrorData{.Reason = "workspace_read_only"});
          return base::New("not admitted");
        };
      },
      {{"metadata", {{"agent_session_id", "agent-7"}}}});
  struct Case {
    std::string command;
    std::string cwd;
    std::string outcome;
    std::vector<std::string> blocks;
  } cases[] = {
      {"wrap", "", "succeeded", {"1 yes\n" + hookDir + "\n", "exit_code: 0"}},
      {"keep", "", "succeeded", {"exit_code: 127"}},  // "keep" is no command: the shell says so
      {"relative", "", "failed", {"spawn_failed: launch: dir \"work\" is not absolute"}},
      {"readonly", "", "failed", {"workspace_read_only: the workspace is read-only"}},
      {"plain", "", "failed", {"spawn_failed: launch: not admitted"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = toolCall("h" + std::to_string(++n), {{"command", c.command}, {"cwd", c.cwd}});
    EXPECT_EQ(r["outcome"], c.outcome);
    auto blocks = texts(r);
    if (c.command == "keep") blocks.erase(blocks.begin());  // the shell's complaint
    EXPECT_EQ(blocks, c.blocks);
  }
  std::lock_guard lk(mu);
  ASSERT_FALSE(seen.empty());
  const auto& req = seen.front();
  EXPECT_EQ(req.Tool, "bash");
  EXPECT_EQ(req.ToolCallID, "h1");
  EXPECT_EQ(req.SessionID, "s1");
  EXPECT_EQ(req.AgentSessionID, "agent-7");
  EXPECT_EQ(req.Cwd, "");
  EXPECT_EQ(req.DefaultCwd, core->session("cloud", "s1")->workspace());
  EXPECT_EQ(req.Argv, (std::vector<std::string>{"bash", "-lc", "wrap"}));
  EXPECT_TRUE(std::is_sorted(req.Env.begin(), req.Env.end()));
}

// What the core asks of the session files manager.
class MemoryFiles final : public SessionFilesView {
 public:
  bool mirrorsMemory(std::string_view id) override { return id == "agent-1"; }
  std::string MemoryDir(std::string_view id) override { return "/files/" + std::string(id) + "/memory"; }
};

TEST_F(BashToolTest, MemoryFolderOfTheAgentSession) {
  start(nullptr, {{"metadata", {{"agent_session_id", "agent-1"}}}});
  auto before = toolCall("m0", {{"command", "echo \"[$QEV_MEMORY_DIR]\""}});
  EXPECT_EQ(texts(before)[0], "[]\n");
  core->setSessionFiles(std::make_shared<MemoryFiles>());
  auto with = toolCall("m1", {{"command", "echo \"[$QEV_MEMORY_DIR]\""}, {"env", {{"QEV_MEMORY_DIR", "/mine"}}}});
  EXPECT_EQ(texts(with)[0], "[/files/agent-1/memory]\n");
  ASSERT_EQ(assign("s2", {{"metadata", {{"agent_session_id", "agent-2"}}}})["result"]["accepted"], true);
  auto other = toolCall("m2", {{"command", "echo \"[$QEV_MEMORY_DIR]\""}}, "s2");
  EXPECT_EQ(texts(other)[0], "[]\n");
}

TEST_F(BashToolTest, RunsAsTheSessionAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  // The account must reach its workspace through the test's folders.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const RunAs nobody{.UID = 65534, .GID = 65534, .Home = "/nonexistent", .User = "nobody"};
  start([&](CoreOptions& o) {
    o.SessionRunAs = [nobody](std::string_view, const SessionAssignParams&) -> base::Result<std::optional<RunAs>> {
      return std::optional<RunAs>(nobody);
    };
    o.Launch = [](const base::Context&, const LaunchRequest& req) -> base::Result<LaunchSpec> {
      return LaunchSpec{.Argv = req.Argv};  // a hook cannot change the account
    };
  });
  ASSERT_EQ(::chmod(core->options().WorkRoot.c_str(), 0711), 0);
  auto r = toolCall("id", {{"command", "echo $(id -u) $HOME $USER"}, {"env", {{"HOME", "/root"}}}});
  EXPECT_EQ(texts(r), (std::vector<std::string>{"65534 /nonexistent nobody\n", "exit_code: 0"}));
}

}  // namespace
}  // namespace qevexecutor
