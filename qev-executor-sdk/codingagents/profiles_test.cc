#include "qev-executor-sdk/codingagents/profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/testing/brain_testing.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using ::testing::HasSubstr;

using braintest::StubAdapter;

class NewACPAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 4});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
  }
  void TearDown() override {
    SetCodingAgentFactories({});
    if (core) core->Close();
  }
  ACPAgentOptions opts(std::string profile) {
    ACPAgentOptions o;
    o.Profile = std::move(profile);
    o.Command = {dir.Join("no-such-agent")};
    o.StateDir = dir.Join("state");
    o.Core = core;
    o.Upstream.BaseURL = "https://models.example";
    return o;
  }

  testsupport::TempDir dir;
  std::shared_ptr<Core> core;
};

TEST_F(NewACPAgentTest, PicksTheAdapterByExactProfile) {
  SetCodingAgentFactories({
      .CodexAppServer = [] { return std::make_shared<StubAdapter>("codex-stub"); },
      .ClaudeCLI = [](const ClaudeCLIOptions& o) { return std::make_shared<StubAdapter>("claude-stub" + o.Executable); },
  });
  struct tc {
    std::string profile, harness, err;
  } cases[] = {
      {"codex", "codex-stub", ""},
      {"claude-code", "claude-stub/x", ""},
      {"Korvi", "", "qevexecutor: unknown ACPAgentOptions.Profile \"Korvi\""},
      {"gpt", "", "qevexecutor: unknown ACPAgentOptions.Profile \"gpt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    ACPAgentOptions o = opts(c.profile);
    o.ClaudeCLI.Executable = "/x";
    auto host = NewACPAgent(base::Context::Background(), std::move(o));
    if (!c.err.empty()) {
      ASSERT_FALSE(host);
      EXPECT_EQ(host.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ((*host)->harness().ID, c.harness);
    (void)(*host)->Close();
  }
}

TEST_F(NewACPAgentTest, EmptySlots) {
  // Both coding-agent adapters are built in: each looks for its program.
  ACPAgentOptions codex = opts("codex");
  codex.Upstream = {};
  codex.Env = {"CODEX_HOME=" + dir.Join("codex-home")};
  for (auto o : {codex, opts("claude-code")}) {
    SCOPED_TRACE(o.Profile);
    auto host = NewACPAgent(base::Context::Background(), std::move(o));
    ASSERT_FALSE(host);
    EXPECT_THAT(host.error().message(), HasSubstr(dir.Join("no-such-agent")));
    EXPECT_THAT(host.error().message(), HasSubstr("No such file or directory"));
  }
}

}  // namespace
}  // namespace qevexecutor
