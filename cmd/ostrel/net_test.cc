#include "cmd/ostrel/net.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "cmd/ostrel/cmd_testing.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;
using cmdtest::Captured;
using cmdtest::kindOf;
using cmdtest::messageOf;

constexpr std::string_view netOffPrefix = "Network is off in this folder.";

std::string repeatText(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NetRequest, ReasonRule) {
  struct Case {
    const char* name;
    std::string reason;
    bool ok;
  };
  const Case cases[] = {
      {"500 code points, some outside ASCII", repeatText("\xC3\xA9", 250) + repeatText("a", 250), true},
      {"one character", "x", true},
      {"empty", "", false},
      {"501 code points", repeatText("\xC3\xA9", 501), false},
      {"tab", "fetch\tdeps", false},
      {"line break", "fetch\ndeps", false},
      {"DEL", "fetch\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validNetReason(c.reason), c.ok);
  }
}

TEST(NetRequest, SessionAndFolderRules) {
  struct SessionCase {
    std::string id;
    bool ok;
  };
  const SessionCase sessions[] = {
      {"sess_1.a-b", true},   {repeatText("a", 128), true}, {"", false},        {"-abc", false},
      {".abc", false},        {"_abc", false},          {repeatText("a", 129), false}, {"a b", false},
      {"a/b", false},
  };
  for (const auto& c : sessions) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(netSessionOK(c.id), c.ok);
  }

  testsupport::TempDir dir;
  const std::string real = dir.Join("net-requests");
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), dir.Join("link").c_str()), 0);
  ASSERT_TRUE(base::fs::WriteFileAtomic(dir.Join("file"), "x").ok());
  struct DirCase {
    const char* name;
    std::string dir;
    bool ok;
  };
  const DirCase dirs[] = {
      {"the folder", real, true},
      {"relative", "net-requests", false},
      {"trailing slash", real + "/", false},
      {"dot element", dir.path() + "/./net-requests", false},
      {"a link to the folder", dir.Join("link"), false},
      {"missing", dir.Join("gone"), false},
      {"a file", dir.Join("file"), false},
      {"empty", "", false},
  };
  for (const auto& c : dirs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeNetDir(c.dir), c.ok);
  }
}

TEST(NetRequest, IDsAreFreshLowerHex) {
  auto a = newNetConfirmID();
  auto b = newNetConfirmID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(netConfirmIDOK(*a)) << *a;
  EXPECT_NE(*a, *b);
  for (std::string bad : {"cfm_0123456789ABCDEF", "cfm_0123456789abcde", "xfm_0123456789abcdef"})
    EXPECT_FALSE(netConfirmIDOK(bad)) << bad;
}

// A task command's run with the given environment.
struct TaskRun : Captured {
  std::map<std::string, std::string> vars;
  NetRequestOptions opts;
  explicit TaskRun(bool json = false) : Captured(json) {
    opts.Getenv = [this](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
  base::Error Run(std::string_view reason) { return RunNetRequest(base::Context::Background(), env, reason, opts); }
};

TEST(NetRequest, RefusalsComeBeforeAnyFile) {
  testsupport::TempDir dir;
  const std::string netDir = dir.Join("net-requests");
  ASSERT_EQ(mkdir(netDir.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string reason;
    std::map<std::string, std::string> env;
    std::string kind;
    std::string messagePrefix;
  };
  const Case cases[] = {
      {"bad reason even with the network on", "a\tb", {{"OSTREL_NETWORK", "on"}}, "invalid_params",
       "the reason is not valid"},
      {"no session", "why", {{"OSTREL_NET_DIR", netDir}}, "invalid_params", std::string(netOffPrefix)},
      {"session beginning with a dash", "why", {{"OSTREL_SESSION", "-s"}, {"OSTREL_NET_DIR", netDir}},
       "invalid_params", std::string(netOffPrefix)},
      {"relative folder", "why", {{"OSTREL_SESSION", "s1"}, {"OSTREL_NET_DIR", "net-requests"}}, "invalid_params",
       std::string(netOffPrefix)},
      {"network word other than on", "why", {{"OSTREL_NETWORK", "ON"}, {"OSTREL_SESSION", "s1"}},
       "invalid_params", std::string(netOffPrefix)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRun t;
    t.vars = c.env;
    base::Error err = t.Run(c.reason);
    EXPECT_EQ(kindOf(err), c.kind);
    EXPECT_TRUE(messageOf(err).starts_with(c.messagePrefix)) << messageOf(err);
    EXPECT_EQ(ExitCode(err), 2);
    EXPECT_TRUE(testsupport::ListDir(netDir).empty());
  }
}

TEST(NetRequest, NetworkAlreadyOn) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    TaskRun t(json);
    t.vars = {{"OSTREL_NETWORK", "on"}};
    ASSERT_TRUE(t.Run("why").ok());
    const std::string line = "Network is already allowed for this task.\n";
    EXPECT_EQ(t.Out(), json ? "{\"decision\":\"allow_task\"}\n" : line);
    EXPECT_EQ(t.Err(), json ? line : "");
  }
}

TEST(NetRequest, GivesUpAtTheLimitAndLeavesTheRequest) {
  testsupport::TempDir dir;
  const std::string netDir = dir.Join("net-requests");
  ASSERT_EQ(mkdir(netDir.c_str(), 0700), 0);
  TaskRun t;
  t.vars = {{"OSTREL_SESSION", "sess_1"}, {"OSTREL_NET_DIR", netDir}};
  t.opts.Poll = 20ms;
  t.opts.Wait = 300ms;
  auto start = std::chrono::steady_clock::now();
  base::Error err = t.Run("pip install");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(kindOf(err), "network_denied");
  EXPECT_EQ(messageOf(err), "Network was not allowed.");
  EXPECT_EQ(ExitCode(err), 10);
  EXPECT_EQ(t.Out(), "Waiting for approval on this computer (up to 10 minutes).\n");
  auto names = testsupport::ListDir(netDir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with(".req")) << names[0];
}

TEST(NetRequest, ContextEndIsADenial) {
  testsupport::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(waitNetDecision(ctx, dir.path(), "cfm_0123456789abcdef", {}), "deny");
}

// The hub's side of the exchange, played by the test.
struct HubPlayer {
  std::string dir;
  // Waits for the one request, claims it and returns its id.
  std::string Claim() {
    for (int i = 0; i < 3000; ++i) {
      for (const auto& name : testsupport::ListDir(dir)) {
        if (!name.ends_with(".req")) continue;
        std::string id = name.substr(0, name.size() - 4);
        EXPECT_EQ(std::rename((dir + "/" + name).c_str(), (dir + "/" + id + ".req.busy").c_str()), 0);
        return id;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no request appeared";
    return "";
  }
  void Decide(const std::string& id, std::string_view body) {
    const std::string tmp = dir + "/" + id + ".decision.tmp";
    ASSERT_TRUE(base::fs::WriteFileAtomic(tmp, body, {.Sync = false}).ok());
    ASSERT_EQ(std::rename(tmp.c_str(), (dir + "/" + id + ".decision").c_str()), 0);
  }
};

TEST(NetRequest, ProgramWithTheTestAsHub) {
  struct Case {
    const char* name;
    std::string decision;
    bool json;
    int status;
    std::string out;
    std::string err;
  };
  const std::string waiting = "Waiting for approval on this computer (up to 10 minutes).\n";
  const Case cases[] = {
      {"allow_task", "{\"decision\":\"allow_task\"}\n", false, 0, waiting + "Network is allowed for this task.\n", ""},
      {"allow_project", "{\"decision\":\"allow_project\"}\n", false, 0,
       waiting + "Network is allowed for this folder.\n", ""},
      {"deny", "{\"decision\":\"deny\"}\n", false, 10, waiting, "error: Network was not allowed.\n"},
      {"invalid JSON", "{\"decision\":", false, 10, waiting, "error: Network was not allowed.\n"},
      {"json allow_project", "{\"decision\":\"allow_project\"}\n", true, 0, "{\"decision\":\"allow_project\"}\n",
       waiting + "Network is allowed for this folder.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    HubPlayer hub{dir.Join("net-requests")};
    ASSERT_EQ(mkdir(hub.dir.c_str(), 0700), 0);
    std::vector<std::string> args = {"ostrel", "net", "request", "--reason", "a reason \xC3\xA9"};
    if (c.json) args.push_back("--json");
    base::Result<base::RunResult> res = base::New("not run");
    std::thread child([&] {
      res = base::RunCapture(base::Context::Background(),
                             {.Path = cmdtest::ProgramPath(),
                              .Args = args,
                              .Env = {"OSTREL_SESSION=sess_1", "OSTREL_NET_DIR=" + hub.dir}});
    });
    std::string id = hub.Claim();
    if (!id.empty()) {
      const std::string busy = hub.dir + "/" + id + ".req.busy";
      struct stat st {};
      ASSERT_EQ(lstat(busy.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      auto body = base::fs::ReadFile(busy, 4096);
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(*body, "{\"reason\":\"a reason \xC3\xA9\"}\n");
      EXPECT_TRUE(netConfirmIDOK(id)) << id;
      hub.Decide(id, c.decision);
    }
    child.join();
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->Status.Code, c.status);
    EXPECT_EQ(res->Stdout.Data, c.out);
    EXPECT_EQ(res->Stderr.Data, c.err);
    // The decision was read and deleted; the claimed request stays the hub's.
    EXPECT_EQ(testsupport::ListDir(hub.dir), std::vector<std::string>{id + ".req.busy"});
  }
}

}  // namespace
}  // namespace ostrel::cmd
