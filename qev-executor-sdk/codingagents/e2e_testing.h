// A turn end to end through a coding-agent adapter: a real client on the
// loopback executor service, the executor core, the brain host built by
// NewACPAgent driving a fake agent program copied into the test folder, the
// real turn sink and the local tool route running real bash in a temporary
// work root. The platform denies questions about a command that mentions
// "sneaky" and allows the rest.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qev-executor-sdk/codingagents/claude_testing.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/testing/acp_testing.h"
#include "qev-executor-sdk/testing/agent_testing.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor::claudetest {

class E2EStackTest : public agenttest::AgentTest {
 protected:
  using Req = agenttest::FakeAgentPlatform::RecordedRequest;
  using ReqAnswer = agenttest::FakeAgentPlatform::RequestAnswer;

  // The fake program's name in the test build, which is also the name its
  // live children are counted by.
  explicit E2EStackTest(std::string fake) : fake_(std::move(fake)) {}

  void SetUp() override {
    AgentTest::SetUp();
    platform->SetRequestScript([](const Req& r, int) {
      ReqAnswer a;
      if (r.Method == "session.history") {
        a.Kind = ReqAnswer::Reply;
        a.Value = base::json::Value{{"events", base::json::Value::array()}, {"has_more", false}};
        return a;
      }
      if (r.Method != "interaction.request") return a;
      const bool sneaky = r.Params.dump().find("sneaky") != std::string::npos;
      a.Kind = ReqAnswer::Reply;
      a.Value = base::json::Value{{"accepted", true}};
      a.Then.push_back({"interaction.response", base::json::Value{{"session_id", r.Params["session_id"]},
                                                                  {"interaction_id", r.Params["interaction_id"]},
                                                                  {"outcome", sneaky ? "deny" : "allow"}}});
      return a;
    });
    namespace stdfs = std::filesystem;
    stdfs::create_directories(dir.Join("bin"));
    program = dir.Join("bin/" + fake_);
    stdfs::copy_file(testsupport::FakeProgram(fake_), program);
    stdfs::permissions(program, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                    stdfs::perms::others_read | stdfs::perms::others_exec);
  }
  void TearDown() override {
    if (client) (void)client->Stop(base::Context::Background(), "done");
    client.reset();
    if (host) (void)host->Close();
    host.reset();
    if (core) {
      core->background().killAll();
      core->Close();
    }
    AgentTest::TearDown();
    EXPECT_EQ(liveChildren(fake_), 0);
  }

  // Writes the fake's script, then builds the core and the brain host with
  // the options `fill` completes (profile, pins, command, environment).
  void startStack(const base::json::Value& script, const std::function<void(ACPAgentOptions&)>& fill) {
    std::ofstream(dir.Join("script.json")) << script.dump();
    auto c = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 8});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
    ACPAgentOptions o;
    o.Command = {program};
    fill(o);
    o.StateDir = dir.Join("state");
    o.Core = core;
    o.AllowedRoots = {dir.Join("work")};
    o.CancelGrace = std::chrono::seconds(2);
    o.KillGrace = std::chrono::seconds(2);
    auto h = NewACPAgent(base::Context::Background(), std::move(o));
    ASSERT_TRUE(h) << h.error().message();
    host = *h;
    start(host->Capability(), host);
  }

  // The acknowledged events of one turn, once its idle event came.
  std::vector<agenttest::RecordedEvent> turnEvents(const std::string& turn) {
    bool idle = platform->WaitAcked(
        [&](const std::vector<agenttest::RecordedEvent>& evs) {
          for (const auto& e : evs)
            if (e.TurnID == turn && e.Type == "session.status_idle") return true;
          return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(idle) << "turn " << turn << " did not end";
    std::vector<agenttest::RecordedEvent> out;
    for (auto& e : platform->Acked())
      if (e.TurnID == turn) out.push_back(e);
    return out;
  }

  testsupport::TempDir dir;
  std::string program;
  std::shared_ptr<Core> core;
  std::shared_ptr<BrainHost> host;

 private:
  std::string fake_;
};

}  // namespace qevexecutor::claudetest
