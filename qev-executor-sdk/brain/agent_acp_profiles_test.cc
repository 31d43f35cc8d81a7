#include "qev-executor-sdk/brain/agent_acp_profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qev-executor-sdk/channel/platform_route.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/tools.h"
#include "qev-executor-sdk/testing/brain_testing.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace json = base::json;
using ::testing::HasSubstr;

using braintest::StubAdapter;

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 4});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
  }
  void TearDown() override {
    if (core) core->Close();
  }
  ACPAgentOptions opts(std::string profile) {
    ACPAgentOptions o;
    o.Profile = std::move(profile);
    o.Command = {"/opt/agent/bin/agent"};
    o.StateDir = dir.Join("state");
    o.Core = core;
    o.Upstream.BaseURL = "https://models.example";
    return o;
  }
  std::shared_ptr<BrainHost> stubHost() {
    auto h = NewBrainHost(base::Context::Background(), std::make_shared<StubAdapter>("stub"), opts(""));
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : nullptr;
  }

  testsupport::TempDir dir;
  std::shared_ptr<Core> core;
};

TEST_F(ProfilesTest, PlatformToolsJoinTheListOnlyWhenTheyQualify) {
  auto host = stubHost();
  ASSERT_TRUE(host);
  const json::Value schema = {{"type", "object"}, {"properties", json::Value::object()}};
  auto tool = [&](std::string name, std::string perm = "ask", json::Value s = json::Value()) {
    return PlatformTool{.Name = std::move(name), .Description = "d", .InputSchema = s.is_null() ? schema : s,
                        .Permission = std::move(perm)};
  };
  const std::vector<BrainTool> base = {BrainTool{.Name = "mine", .Custom = true}};
  struct tc {
    std::string name;
    std::vector<PlatformTool> tools;
    bool remote;
    std::string failsOn;  // empty: accepted
  } cases[] = {
      {"both web tools", {tool("web_search"), tool("web_fetch", "allow")}, false, ""},
      {"twice", {tool("web_search"), tool("web_search")}, false, "web_search"},
      {"deny", {tool("web_fetch", "deny")}, false, "web_fetch"},
      {"schema without type", {tool("web_search", "ask", json::Value{{"properties", json::Value::object()}})}, false,
       "web_search"},
      {"another name", {tool("bash")}, false, "bash"},
      {"no description", {PlatformTool{.Name = "web_search", .InputSchema = schema, .Permission = "ask"}}, false,
       "web_search"},
      {"remote turn", {tool("web_search")}, true, "web_search"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = host->withPlatformTools(base, c.tools, c.remote);
    if (!c.failsOn.empty()) {
      ASSERT_FALSE(got);
      const auto* rpc = base::As<RPCError>(got.error());
      ASSERT_NE(rpc, nullptr);
      EXPECT_EQ(rpc->Code, -32602);
      EXPECT_EQ(rpc->Message, "invalid params: platform_tools entry " + c.failsOn +
                                  " is not web_search or web_fetch with a description, an object input_schema and "
                                  "permission allow or ask, once, for a brain whose tools run here");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    const BrainTool& search = (*got)[1];
    EXPECT_EQ(search.Name, "web_search");
    EXPECT_EQ(search.Kind, "search");
    EXPECT_TRUE(search.ReadOnly && search.Platform && !search.Custom);
    EXPECT_EQ(search.Permission, "ask");
    EXPECT_EQ(search.Parameters, schema);
    EXPECT_EQ((*got)[2].Kind, "fetch");
  }
  auto none = host->withPlatformTools(base, {}, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 1u);
  (void)host->Close();
}

TEST_F(ProfilesTest, ToolRoutesFollowTheTurnMetadata) {
  auto host = stubHost();
  ASSERT_TRUE(host);
  auto turn = [](std::map<std::string, std::string> meta) {
    return AcpToolTurn{.SessionID = "s1", .TurnID = "t1", .Metadata = std::move(meta)};
  };
  const RouteCall call{.ID = "c1", .Name = "web_search", .Input = {{"q", "x"}}};

  // The platform tools route.
  auto missing = platformToolsRoute(*host, turn({{"platform_tools_mcp_url", "https://gw.example/mcp"}}), nullptr);
  RouteResult r = missing->Call(base::Context::Background(), call);
  EXPECT_EQ(r.Outcome, "not_forwarded");
  EXPECT_EQ(r.Code, "tools_unavailable");
  EXPECT_EQ(r.Text,
            "tools_unavailable: turn.start metadata platform_tools_mcp_url and platform_tools_mcp_token are missing; "
            "the platform tools do not run on this machine");
  auto unusable = platformToolsRoute(
      *host, turn({{"platform_tools_mcp_url", "ftp://gw.example"}, {"platform_tools_mcp_token", "tok"}}), nullptr);
  r = unusable->Call(base::Context::Background(), call);
  EXPECT_THAT(r.Text, HasSubstr("tools_unavailable: turn.start metadata platform_tools_mcp_url is not usable: "));
  EXPECT_THAT(r.Text, ::testing::Not(HasSubstr("tok")));
  auto good = platformToolsRoute(
      *host, turn({{"platform_tools_mcp_url", "https://gw.example/mcp"}, {"platform_tools_mcp_token", "tok"}}),
      nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<PlatformToolRoute>(good), nullptr);

  // The remote route.
  auto local = host->remoteToolRoute(turn({{"tools_mcp_url", ""}}));
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local) << "empty values run the turn with the local tools";
  for (auto meta : {std::map<std::string, std::string>{{"tools_mcp_url", "https://hands.example/mcp"}},
                    std::map<std::string, std::string>{{"tools_mcp_token", "tok"}}}) {
    auto half = host->remoteToolRoute(turn(meta));
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().message(),
              "turn.start metadata tools_mcp_url and tools_mcp_token must come together; the turn's tools are not run "
              "on this machine");
  }
  // An address that may not carry the token is accepted here, and the built
  // route refuses to send to it.
  auto remote = host->remoteToolRoute(turn({{"tools_mcp_url", "http://hands.example/mcp"}, {"tools_mcp_token", "tok"}}));
  ASSERT_TRUE(remote) << remote.error().message();
  ASSERT_TRUE(*remote);
  int asked = 0;
  auto route = (*remote)([&](std::string_view) {
    ++asked;
    return std::string();
  });
  ASSERT_NE(route, nullptr);
  r = route->Call(base::Context::Background(), call);
  EXPECT_EQ(r.Outcome, "not_forwarded");
  EXPECT_EQ(r.Code, "tools_unavailable");
  (void)host->Close();
}

TEST(HandsDescription, NamesTheFactsThatAreKnown) {
  struct tc {
    EnvironmentInfo info;
    std::string want;
  } cases[] = {
      {{.OS = "darwin"}, "Your tools run on another computer, not on the one this agent process runs on (os darwin)."},
      {{.SessionFilesRoot = "/mnt/s"},
       "Your tools run on another computer, not on the one this agent process runs on. The session's files are "
       "mounted at /mnt/s there."},
      {{.OS = "linux", .Arch = "arm64", .Shell = "/bin/zsh", .Cwd = "/w"},
       "Your tools run on another computer, not on the one this agent process runs on (os linux, arch arm64, shell "
       "/bin/zsh)."},
      {{}, "Your tools run on another computer, not on the one this agent process runs on."},
  };
  for (const auto& c : cases) EXPECT_EQ(handsDescription(c.info), c.want);
}

}  // namespace
}  // namespace qevexecutor
