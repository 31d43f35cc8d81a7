#include "internal/sandbox/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace ostrel::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::Contains;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::vector<std::string> overlayTail(const std::string& t, const std::string& id) {
  return {"TMPDIR=" + t,
          "XDG_CACHE_HOME=" + t + "/cache",
          "npm_config_cache=" + t + "/cache/npm",
          "PIP_CACHE_DIR=" + t + "/cache/pip",
          "GOCACHE=" + t + "/cache/go",
          "CLANG_MODULE_CACHE_PATH=" + t + "/cache/clang-modules",
          "SWIFTPM_MODULECACHE_OVERRIDE=" + t + "/cache/swiftpm-modules",
          "OSTREL_SESSION=" + id,
          "GIT_CONFIG_GLOBAL=" + t + "/gitconfig",
          "GIT_TEMPLATE_DIR=" + t + "/git-template",
          "XDG_CONFIG_HOME=" + t + "/config",
          "NPM_CONFIG_USERCONFIG=" + t + "/npmrc"};
}

TEST(OverlayEnv, TableOrderAndRemovals) {
  Session s{.ID = "s1", .Mode = "rw", .StateDir = "/state/link", .Exe = "/opt/ostrel/bin/ostrel"};
  s.Network.RequestDir = "/t/net-requests";
  Env caller = {"HOME=/h",         "https_proxy=http://evil:1", "Http_Proxy=x",      "ALL_PROXY=y",
                "NO_PROXY=.corp",  "TMPDIR=/old",               "OSTREL_NET_HINT=x", "OSTREL_NETWORK=on",
                "OSTREL_NET_DIR=x", "noequals",                 "=empty",            "PATH=/usr/bin:/bin"};
  auto out = OverlayEnv(caller, "/t", s, "");
  std::vector<std::string> want = {"HOME=/h", "NO_PROXY=.corp", "PATH=/usr/bin:/bin"};
  for (auto& e : overlayTail("/t", "s1")) want.push_back(e);
  want.push_back("QEV_HOME=/state/link");
  want.push_back("OSTREL_NETWORK=off");
  want.push_back("OSTREL_NET_HINT=" + NetHintFor("/opt/ostrel/bin/ostrel"));
  want.push_back("OSTREL_NET_DIR=/t/net-requests");
  EXPECT_THAT(out, ElementsAreArray(want));
  EXPECT_EQ(caller.size(), 12u) << "the caller's list is not changed";
}

TEST(OverlayEnv, NetworkSituations) {
  struct Case {
    const char* name;
    const char* mode;
    Network net;
    const char* network;
    bool hint;
    bool proxies;
  };
  const Case cases[] = {
      {"off", "ro", {}, "off", true, false},
      {"open", "ro", {.Open = true}, "on", false, false},
      {"proxy", "rw", {.Enabled = true, .ProxyPort = 8123}, "on", false, true},
      {"open wins", "rw", {.Enabled = true, .ProxyPort = 8123, .Open = true}, "on", false, false},
      {"full", "full", {}, "on", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s{.ID = "s1", .Mode = c.mode, .Network = c.net};
    auto out = OverlayEnv({"https_proxy=http://corp:3128"}, "/t", s, "");
    EXPECT_THAT(out, Contains(std::string("OSTREL_NETWORK=") + c.network));
    bool hasHint = std::any_of(out.begin(), out.end(), [](auto& e) { return e.starts_with("OSTREL_NET_HINT="); });
    EXPECT_EQ(hasHint, c.hint);
    EXPECT_THAT(out, Not(Contains("https_proxy=http://corp:3128")));
    if (c.proxies) {
      std::vector<std::string> tail(out.end() - 6, out.end());
      EXPECT_THAT(tail, ElementsAre("http_proxy=http://127.0.0.1:8123", "https_proxy=http://127.0.0.1:8123",
                                    "all_proxy=http://127.0.0.1:8123", "HTTP_PROXY=http://127.0.0.1:8123",
                                    "HTTPS_PROXY=http://127.0.0.1:8123", "ALL_PROXY=http://127.0.0.1:8123"));
    } else {
      EXPECT_FALSE(std::any_of(out.begin(), out.end(), [](auto& e) { return e.find("127.0.0.1") != e.npos; }));
    }
  }
}

TEST(OverlayEnv, DeveloperFolderGoesFirstInPath) {
  Session s{.ID = "s1", .Mode = "ro"};
  auto withPath = OverlayEnv({"PATH=/usr/bin:/X/usr/bin::/bin", "A=1"}, "/t", s, "/X");
  EXPECT_THAT(withPath, Not(Contains("PATH=/usr/bin:/X/usr/bin::/bin")));
  // At position 13 of the overlay, right after the twelve fixed entries.
  ASSERT_GE(withPath.size(), 14u);
  EXPECT_EQ(withPath[0], "A=1");
  EXPECT_EQ(withPath[13], "PATH=/X/usr/bin:/usr/bin::/bin");
  auto without = OverlayEnv({}, "/t", s, "/X");
  EXPECT_THAT(without, Contains("PATH=/X/usr/bin:/usr/bin:/bin:/usr/sbin:/sbin"));
}

TEST(SystemPath, ListFilesUnderARoot) {
  testsupport::TempDir root;
  ASSERT_EQ(mkdir(root.Join("etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.Join("etc/paths.d").c_str(), 0755), 0);
  writeFile(root.Join("etc/paths"), "/usr/local/bin\n/usr/bin\n/bin\n");
  writeFile(root.Join("etc/paths.d/20-b"), "# comment\n  /opt/tools/bin  \nopt/bin\n\n/usr/bin\n");
  writeFile(root.Join("etc/paths.d/10-a"), "/Library/Apple/usr/bin\n");
  ASSERT_EQ(mkdir(root.Join("etc/paths.d/30-dir").c_str(), 0755), 0);

  auto out = SystemPath({"A=1", "PATH=/first", "PATH=/usr/bin::/sbin", "B=2"}, root.path());
  EXPECT_THAT(out, ElementsAre("A=1", "PATH=/first",
                               "PATH=/usr/bin::/sbin:/usr/local/bin:/bin:/Library/Apple/usr/bin:/opt/tools/bin",
                               "B=2"));
  // No PATH in the environment: the new entry comes at the end.
  auto none = SystemPath({"A=1"}, root.path());
  EXPECT_THAT(none, ElementsAre("A=1", "PATH=/usr/local/bin:/usr/bin:/bin:/Library/Apple/usr/bin:/opt/tools/bin"));
  // A root without list files adds nothing but still writes PATH.
  testsupport::TempDir empty;
  EXPECT_THAT(SystemPath({"PATH=/x"}, empty.path()), ElementsAre("PATH=/x"));
}

TEST(NetHint, QuotingAndFallback) {
  const std::string lead =
      "Network is off in this folder. The command that asks the person at this computer for it, and waits for the "
      "answer, is: ";
  const std::string tail = " net request --reason \"why you need the network\"";
  EXPECT_EQ(NetHintFor("/opt/ostrel"), lead + "'/opt/ostrel'" + tail);
  EXPECT_EQ(NetHintFor("/opt/it's/ostrel"), lead + "'/opt/it'\\''s/ostrel'" + tail);
  EXPECT_EQ(NetHintFor("/opt/a\"b/ostrel"), lead + "ostrel" + tail);
  EXPECT_EQ(NetHintFor(""), lead + "ostrel" + tail);
}

TEST(SafeExe, AbsoluteAndRuleSafe) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(SafeExe("/usr/bin/ostrel"), "/usr/bin/ostrel");
  EXPECT_EQ(SafeExe("/usr/bin/../bin/ostrel"), "/usr/bin/ostrel");
  EXPECT_EQ(SafeExe("bin/ostrel"), std::string(cwd) + "/bin/ostrel");
  EXPECT_EQ(SafeExe(""), "");
  EXPECT_EQ(SafeExe("/a\\b"), "");
  EXPECT_EQ(SafeExe("/a\tb"), "");
}

TEST(DeveloperDir, LookedUpOnceThroughTheRunner) {
  testsupport::TempDir dev;
  ASSERT_EQ(mkdir(dev.Join("usr").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dev.Join("usr/bin").c_str(), 0755), 0);
  writeFile(dev.Join("usr/bin/git"), "");
  std::atomic<int> calls{0};
  DeveloperDir d([&](const base::Context& ctx) -> base::Result<std::string> {
    ++calls;
    EXPECT_FALSE(ctx.Done());
    return "  " + dev.path() + "\n";
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // the lookup runs without the caller's cancellation
  std::vector<std::thread> ts;
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { got[i] = d.Get(ctx); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (auto& g : got) EXPECT_EQ(g, dev.path());

  testsupport::TempDir gitDir;
  ASSERT_EQ(mkdir(gitDir.Join("usr").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(gitDir.Join("usr/bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(gitDir.Join("usr/bin/git").c_str(), 0755), 0);
  struct Case {
    const char* name;
    base::Result<std::string> out;
  };
  const Case none[] = {
      {"failed", base::New("exit status 2")},
      {"relative", std::string("Applications/Xcode.app")},
      {"no git", std::string("/nonexistent-dev-dir")},
      {"git is a folder", gitDir.path()},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(c.name);
    DeveloperDir n([&](const base::Context&) { return c.out; });
    EXPECT_EQ(n.Get(base::Context::Background()), "");
  }
}

}  // namespace
}  // namespace ostrel::sandbox
