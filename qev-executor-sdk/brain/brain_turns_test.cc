// The brain host's turns over the real agent runtime on the loopback
// executor service: a real core and ledger folder in a temporary directory
// and a small scripted brain adapter that records what it is told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>

#include "base/mutex.h"
#include "qev-executor-sdk/brain/agent_acp_profiles.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/brain/turn_sink.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/tools.h"
#include "qev-executor-sdk/core/turn_ledger.h"
#include "qev-executor-sdk/testing/agent_testing.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace agenttest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ReqAnswer = FakeAgentPlatform::RequestAnswer;

class fakeAdapter;

// One conversation of the fake adapter.
class fakeConversation : public BrainSession {
 public:
  fakeConversation(fakeAdapter* a, std::string ref) : a_(a), ref_(std::move(ref)) {}
  base::Error Close(const base::Context&) override;
  base::Error Prompt(const base::Context& ctx, BrainSink& sink, const BrainInput& in) override;
  bool Ready() override { return ready; }
  std::string Ref() override { return ref_; }
  base::Error Steer(const base::Context& ctx, const BrainInput& in) override;
  base::Error Suspend(const base::Context&) override;

  std::atomic<bool> ready{true};

 private:
  fakeAdapter* a_;
  std::string ref_;
};

class fakeAdapter : public BrainAdapter {
 public:
  base::Error Close() override { return {}; }
  base::Result<std::shared_ptr<BrainSession>> Open(const base::Context&, const BrainOpen& req) override {
    if (beforeOpen) beforeOpen();
    std::lock_guard lk(mu);
    opens.push_back(req);
    if (!req.Ref.empty() && lost.contains(req.Ref))
      return std::unexpected(base::Wrap(ErrConversationLost, "session/load " + req.Ref));
    if (openErr) return std::unexpected(openErr);
    // Like a real adapter, a live conversation is kept.
    if (req.Current && req.Current->Ready()) return req.Current;
    auto c = std::make_shared<fakeConversation>(this, req.New.empty() ? req.Ref : req.New);
    last = c;
    return c;
  }
  base::Result<BrainCapabilities> Start(const base::Context&, const BrainEnv&) override { return caps; }

  // The prompt's behaviour; none: one message echoing the text.
  std::function<base::Error(const base::Context&, BrainSink&, const BrainInput&)> onPrompt;
  std::function<void()> beforeOpen;

  BrainCapabilities caps;
  base::Mutex mu;
  base::CondVar changed;
  std::vector<BrainOpen> opens;
  std::vector<BrainInput> prompts, steers;
  std::vector<std::string> calls;  // "close <ref>", "suspend <ref>"
  std::set<std::string> lost;
  base::Error openErr;
  std::shared_ptr<fakeConversation> last GUARDED_BY(mu);

  std::vector<std::string> promptIDs() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& p : prompts) out.push_back(p.InputID);
    return out;
  }
  std::vector<BrainInput> promptsCopy() {
    std::lock_guard lk(mu);
    return prompts;
  }
  size_t openCount() {
    std::lock_guard lk(mu);
    return opens.size();
  }
};

base::Error fakeConversation::Close(const base::Context&) {
  std::lock_guard lk(a_->mu);
  a_->calls.push_back("close " + ref_);
  return {};
}
base::Error fakeConversation::Prompt(const base::Context& ctx, BrainSink& sink, const BrainInput& in) {
  {
    std::lock_guard lk(a_->mu);
    a_->prompts.push_back(in);
  }
  a_->changed.Broadcast();
  if (a_->onPrompt) return a_->onPrompt(ctx, sink, in);
  sink.Message("text", "m-" + in.InputID, "echo " + in.Text);
  return {};
}
base::Error fakeConversation::Steer(const base::Context&, const BrainInput& in) {
  std::lock_guard lk(a_->mu);
  if (!a_->caps.Steering) return base::Wrap(ErrNotSteered, "no steering");
  a_->steers.push_back(in);
  return {};
}
base::Error fakeConversation::Suspend(const base::Context&) {
  std::lock_guard lk(a_->mu);
  a_->calls.push_back("suspend " + ref_);
  return {};
}

json::Value textInput(const std::string& text) {
  return json::Value::array({json::Value{{"type", "text"}, {"text", text}}});
}

class BrainTurnsTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    core = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 16}).value();
    adapter->caps.ModelChoice = true;
    adapter->caps.Harness = {.ID = "korvi", .Version = "1"};
    adapter->caps.ThinkingLevels = reasoningEfforts();
  }
  void TearDown() override {
    AgentTest::TearDown();
    host.reset();
    if (core) core->Close();
  }

  ACPAgentOptions opts() {
    ACPAgentOptions o;
    o.Command = {"/opt/agent/bin/agent"};
    o.StateDir = dir.Join("state");
    o.Core = core;
    o.AllowedRoots = {dir.Join("work")};
    o.OnLog = [this](const LogEvent& e) {
      std::lock_guard lk(mu);
      logs.push_back(e);
    };
    return o;
  }
  // Builds the host and, unless asked not to, serves it on the runtime.
  void build(const std::function<void(ACPAgentOptions&)>& edit = nullptr, bool serve = true) {
    std::filesystem::create_directories(dir.Join("work"));
    auto o = opts();
    if (edit) edit(o);
    auto h = NewBrainHost(base::Context::Background(), adapter, std::move(o));
    ASSERT_TRUE(h) << h.error().message();
    host = *h;
    if (serve) start(host->Capability(), host);
  }

  static json::Value turnStart(const std::string& session, const std::string& turn, json::Value extra = {}) {
    json::Value p = startParams(session, turn);
    if (extra.is_object())
      for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  static TurnStartParams direct(const std::string& session, const std::string& turn, json::Value extra = {}) {
    TurnStartParams p;
    EXPECT_FALSE(DecodeJSON(turnStart(session, turn, std::move(extra)), p));
    return p;
  }

  // The type and message of the session's last session.error event.
  std::string lastError(const std::string& session) {
    std::string out;
    for (auto& e : ackedOf(session))
      if (e.Type == "session.error") out = e.Event["error"].value("message", "");
    return out;
  }
  std::vector<std::string> typesOf(const std::string& session) {
    std::vector<std::string> out;
    for (auto& e : ackedOf(session)) out.push_back(e.Type);
    return out;
  }

  testsupport::TempDir dir;
  std::shared_ptr<Core> core;
  std::shared_ptr<fakeAdapter> adapter = std::make_shared<fakeAdapter>();
  std::shared_ptr<BrainHost> host;
};

// ---- Opening ----

TEST_F(BrainTurnsTest, OpenTurnRefusals) {
  adapter->caps.HostTools = true;
  build([](ACPAgentOptions& o) { o.Models = {{.ID = "m1", .ThinkingLevels = {"low", "high"}, .DefaultThinkingLevel = "high"}}; },
        false);
  std::filesystem::create_directories(dir.Join("outside"));
  std::filesystem::create_directories(dir.Join("work/in"));
  std::filesystem::create_directory_symlink(dir.Join("outside"), dir.Join("work/escape"));
  struct tc {
    std::string name;
    json::Value extra;
    int64_t code;
    std::string message;
    std::string capability, reason;
  };
  const std::string cwdRefused = "forbidden: cwd is outside the executor's allowed roots";
  std::vector<tc> cases = {
      {"other harness", {{"config", {{"harness", "codex"}}}}, -32012,
       "capability_unavailable: harness codex is not hosted here", "harness:codex", ""},
      {"unknown mode", {{"config", {{"permission_mode", "bypass"}}}}, -32602, "unknown permission_mode bypass", "", ""},
      {"other browser mode", {{"metadata", {{"browser_mode", "fresh"}}}}, -32602,
       "unsupported turn.start metadata.browser_mode", "", ""},
      {"existing profile on a remote turn",
       {{"metadata", {{"browser_mode", "existing_profile"}, {"tools_mcp_url", "https://t.example/mcp"}}}}, -32012,
       "Your signed-in Chrome is available only to an admitted agent on this computer.", "browser_existing_profile",
       "browser_existing_profile_unavailable"},
      {"relative cwd", {{"config", {{"cwd", "work/in"}}}}, -32001, cwdRefused, "", ""},
      {"cwd outside the roots", {{"config", {{"cwd", dir.Join("outside")}}}}, -32001, cwdRefused, "", ""},
      {"cwd leaving through a link", {{"config", {{"cwd", dir.Join("work/escape")}}}}, -32001, cwdRefused, "", ""},
      {"cwd that does not resolve", {{"config", {{"cwd", dir.Join("work/missing")}}}}, -32001, cwdRefused, "", ""},
      {"unknown model", {{"config", {{"model", "m9"}}}}, -32602,
       "invalid params: model m9 is not one of this executor's models", "", ""},
      {"level the model does not take", {{"config", {{"model", "m1"}, {"thinking_level", "medium"}}}}, -32602,
       "invalid params: thinking_level medium is not one the model m1 takes (low, high)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = host->OpenTurn(base::Context::Background(), direct("s1", "t1", c.extra));
    ASSERT_FALSE(r);
    const auto* rpc = base::As<RPCError>(r.error());
    ASSERT_NE(rpc, nullptr) << r.error().message();
    EXPECT_EQ(rpc->Code, c.code);
    EXPECT_EQ(rpc->Message, c.message);
    EXPECT_EQ(rpc->Data ? rpc->Data->Capability : "", c.capability);
    EXPECT_EQ(rpc->Data ? rpc->Data->Reason : "", c.reason);
    EXPECT_EQ(host->findSession("s1"), nullptr) << "a refusal leaves no session record";
  }
  EXPECT_EQ(core->session("acp", "s1"), nullptr);
}

TEST_F(BrainTurnsTest, OpenTurnAnswers) {
  build([](ACPAgentOptions& o) {
    o.Model = "m1";
    o.Models = {{.ID = "m1", .ThinkingLevels = {"low", "high"}, .DefaultThinkingLevel = "high"}}; },
        false);
  std::filesystem::create_directories(dir.Join("work/real"));
  std::filesystem::create_directory_symlink(dir.Join("work/real"), dir.Join("work/alias"));
  const auto bg = base::Context::Background();

  auto first = host->OpenTurn(bg, direct("s1", "t1", {{"config", {{"harness", "korvi"}}}}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::regex_match(first->ExecutorSessionRef, std::regex("s1@[0-9a-f]{16}"))) << first->ExecutorSessionRef;
  EXPECT_FALSE(first->Resumed);
  EXPECT_FALSE(first->ContextRebuilt);
  EXPECT_EQ(first->Effective.PermissionMode, "default");
  EXPECT_EQ(first->Effective.Harness, "korvi");
  EXPECT_EQ(first->Effective.Model, "m1");
  EXPECT_EQ(first->Effective.ThinkingLevel, "high");
  EXPECT_EQ(first->Effective.Cwd, std::filesystem::canonical(core->workspace("acp", "s1")).string());
  ASSERT_NE(core->session("acp", "s1"), nullptr) << "the local session is registered with the core";

  // The first turn opens in RunTurn; open it here the same way.
  ASSERT_FALSE(host->openSession(bg, host->findSession("s1")));
  auto second = host->OpenTurn(
      bg, direct("s1", "t2",
                 {{"config", {{"cwd", dir.Join("work/alias")}, {"permission_mode", "accept_edits"},
                              {"thinking_level", "low"}}}}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ExecutorSessionRef, first->ExecutorSessionRef);
  EXPECT_TRUE(second->Resumed);
  EXPECT_EQ(second->Effective.Cwd, std::filesystem::canonical(dir.Join("work/real")).string());
  EXPECT_EQ(second->Effective.PermissionMode, "accept_edits");
  EXPECT_EQ(second->Effective.ThinkingLevel, "low");
  EXPECT_EQ(adapter->openCount(), 1u) << "a live conversation is not opened again";

  // A remote turn names the other computer's folder to the agent and works
  // here in the session's own workspace.
  auto remote = host->OpenTurn(
      bg, direct("s2", "t1",
                 {{"config", {{"environment_info", {{"os", "darwin"}, {"cwd", "/Users/x/proj"}}}}},
                  {"metadata", {{"tools_mcp_url", "https://tools.example/mcp"}, {"tools_mcp_token", "tok"}}}}));
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(remote->Effective.Cwd, "/Users/x/proj");
  EXPECT_EQ(host->findSession("s2")->cwd, std::filesystem::canonical(core->workspace("acp", "s2")).string());
}

TEST_F(BrainTurnsTest, ModelChoice) {
  struct tc {
    std::string name;
    bool choice;
    std::vector<AgentModel> models;
    json::Value config;
    std::string model, effort;
  };
  std::vector<tc> cases = {
      {"no choice", false, {{.ID = "m1"}}, {{"model", "m1"}}, "", ""},
      {"no advertised models", true, {}, {{"model", "anything"}}, "default", ""},
      {"model without levels ignores a level", true, {{.ID = "m1"}}, {{"model", "m1"}, {"thinking_level", "high"}},
       "m1", ""},
      {"unnamed model falls back to the option", true, {{.ID = "m1"}}, json::Value::object(), "default", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->caps.ModelChoice = c.choice;
    build([&](ACPAgentOptions& o) { o.Models = c.models; }, false);
    AgentTurnConfig config;
    ASSERT_FALSE(DecodeJSON(c.config, config));
    auto r = host->turnModel(config);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, c.model);
    EXPECT_EQ(r->second, c.effort);
  }
}

TEST_F(BrainTurnsTest, SessionFilesNote) {
  const std::string root = dir.Join("files");
  struct tc {
    std::string name;
    std::optional<std::vector<std::string>> mounts;
    bool remote;
    std::string want;
  };
  const std::string up = root + "/s1/uploads", sk = root + "/s1/skills", out = root + "/s1/outputs";
  const std::string head = "Session files (absolute paths; use the read, glob and grep tools): ";
  const std::string outputs = "Write the deliverables you want the user to get into " + out +
                              " (write and edit work there and nowhere outside the working directory).";
  std::vector<tc> cases = {
      {"all four", std::nullopt, false,
       head + "the files the user gave this session are in " + up + " and its skills in " + sk +
           ", both read-only. " + outputs},
      {"uploads and outputs", std::vector<std::string>{"uploads", "outputs", "memory"}, false,
       head + "the files the user gave this session are in " + up + ", read-only. " + outputs},
      {"skills only", std::vector<std::string>{"skills"}, false,
       head + "this session's skills are in " + sk +
           " (one directory per skill, each with a SKILL.md), read-only."},
      {"memory only", std::vector<std::string>{"memory"}, false, ""},
      {"no mounts", std::vector<std::string>{}, false, ""},
      {"remote turn", std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(
        [&](ACPAgentOptions& o) {
          o.SessionFilesRoot = root;
          o.SessionMounts = c.mounts;
        },
        false);
    EXPECT_EQ(host->sessionFilesNote("s1", c.remote), c.want);
  }
  EXPECT_EQ(host->sessionFilesNote("../up", false), "") << "an unusable session id makes no note";
}

TEST_F(BrainTurnsTest, SystemTextCarriesTheNote) {
  build(
      [&](ACPAgentOptions& o) {
        o.SessionFilesRoot = dir.Join("files");
        o.SessionMounts = std::vector<std::string>{"outputs"};
        o.SystemPrompt = "Work in %s.";
      },
      false);
  auto r = host->OpenTurn(base::Context::Background(),
                          direct("s1", "t1", {{"config", {{"system", "  Be brief.  "}, {"environment_info", {{"os", "linux"}}}}}}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(host->openSession(base::Context::Background(), host->findSession("s1")));
  ASSERT_EQ(adapter->openCount(), 1u);
  const BrainOpen& o = adapter->opens[0];
  const std::string ws = std::filesystem::canonical(core->workspace("acp", "s1")).string();
  EXPECT_EQ(o.SystemPrompt, "Work in " + ws + ".\n\n" + handsDescription({.OS = "linux"}) +
                                "\n\nBe brief.  \n\nSession files (absolute paths; use the read, glob and grep "
                                "tools): Write the deliverables you want the user to get into " +
                                dir.Join("files") + "/s1/outputs (write and edit work there and nowhere outside the "
                                                    "working directory).");
  EXPECT_EQ(o.Cwd, ws);
  EXPECT_FALSE(o.New.empty());
  EXPECT_EQ(core->session("acp", "s1")->sessionMounts().size(), 1u) << "the session folders are mounted";
}

TEST_F(BrainTurnsTest, OneOpenPerSessionOutlivesItsCaller) {
  build(nullptr, false);
  const auto bg = base::Context::Background();
  ASSERT_TRUE(host->OpenTurn(bg, direct("s1", "t1")));
  auto rec = host->findSession("s1");
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  adapter->beforeOpen = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  auto [ctx, cancel] = base::WithCancel(bg);
  base::Error first;
  std::thread leaver([&] { first = host->openSession(ctx, rec); });
  entered.get_future().wait();
  cancel();
  leaver.join();
  EXPECT_TRUE(base::Is(first, base::Canceled)) << first.message();
  // Another caller joins the open under way instead of starting one (its
  // context has ended already, so it leaves at once too).
  EXPECT_TRUE(base::Is(host->openSession(ctx, rec), base::Canceled));
  EXPECT_EQ(host->SuspendSession(bg, "s1").message(), "the session has a turn in progress")
      << "an open under way blocks suspension";
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return !host->busy("s1"); }));
  // The open went on without its callers: the next turn finds the
  // conversation live.
  auto next = host->OpenTurn(bg, direct("s1", "t2"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(next->Resumed);
  EXPECT_EQ(adapter->openCount(), 1u);
}

TEST_F(BrainTurnsTest, FirstTurnRunsAndTheNextIsResumed) {
  build();
  auto a = call("turn.start", turnStart("s1", "t1"));
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(a.result["resumed"], false);
  ASSERT_TRUE(waitIdle("s1"));
  EXPECT_THAT(typesOf("s1"), ElementsAre("session.status_running", "agent.message", "session.status_idle"));
  auto ledger = host->ledger("s1").value();
  EXPECT_TRUE(ledger->inputDone("in_1"));
  auto b = call("turn.start", turnStart("s1", "t2", {{"input_id", "in_2"}}));
  ASSERT_EQ(b.code, 0) << b.message;
  EXPECT_EQ(b.result["executor_session_ref"], a.result["executor_session_ref"]);
  EXPECT_EQ(b.result["resumed"], true);
  ASSERT_TRUE(waitIdle("s1", 2));
  EXPECT_THAT(adapter->promptIDs(), ElementsAre("in_1", "in_2"));
  std::lock_guard lk(adapter->mu);
  ASSERT_EQ(adapter->opens.size(), 2u) << "each run opens, handing over the live conversation";
  EXPECT_EQ(adapter->opens[0].Current, nullptr);
  EXPECT_EQ(adapter->opens[0].New, a.result.value("executor_session_ref", ""));
  EXPECT_EQ(adapter->opens[1].Current, adapter->last);
  EXPECT_EQ(adapter->opens[1].Ref, a.result.value("executor_session_ref", ""));
}

TEST_F(BrainTurnsTest, LostConversationIsRebuiltFromHistory) {
  adapter->caps.HistoryRebuild = true;
  adapter->lost = {"s1@gone"};
  build();
  platform->SetRequestScript([](const FakeAgentPlatform::RecordedRequest& r, int) {
    ReqAnswer a;
    if (r.Method != "session.history") return a;
    a.Kind = ReqAnswer::Reply;
    a.Value = json::Value{
        {"events", json::Value::array({json::Value{{"qev_sequence", 1},
                                                   {"id", "e1"},
                                                   {"type", "user.message"},
                                                   {"payload", {{"content", "earlier"}}}}})},
        {"has_more", false}};
    return a;
  });
  auto a = call("turn.start", turnStart("s1", "t1", {{"executor_session_ref", "s1@gone"}}));
  ASSERT_EQ(a.code, 0) << a.message;
  std::string ref = a.result.value("executor_session_ref", "");
  EXPECT_TRUE(std::regex_match(ref, std::regex("s1@[0-9a-f]{16}"))) << ref;
  EXPECT_EQ(a.result["resumed"], false);
  EXPECT_EQ(a.result["context_rebuilt"], true);
  EXPECT_EQ(countLogs(LogWarn, "local conversation s1@gone of session s1 is gone; starting a new one"), 1u);
  ASSERT_TRUE(waitIdle("s1"));
  std::lock_guard lk(adapter->mu);
  ASSERT_EQ(adapter->opens.size(), 3u) << "the lost one, the new one, the run's";
  EXPECT_EQ(adapter->opens[0].Ref, "s1@gone");
  EXPECT_EQ(adapter->opens[1].New, ref);
  EXPECT_EQ(adapter->opens[1].Ref, "");
  ASSERT_EQ(adapter->opens[1].History.size(), 1u);
  EXPECT_EQ(adapter->opens[1].History[0].ID, "e1");
}

TEST_F(BrainTurnsTest, BrowserModeStaysWithTheTurn) {
  adapter->caps.HostTools = true;
  build(nullptr, false);
  const auto bg = base::Context::Background();
  // Without a computer-use backend the profile is unavailable; a turn that
  // recorded the mode before keeps asking for it and is refused.
  auto ledger = host->ledger("s1").value();
  ASSERT_TRUE(ledger->begin("t1", true));
  auto again = host->OpenTurn(bg, direct("s1", "t1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), NewRPCError(-32012, "Your signed-in Chrome is available only to an admitted agent on this computer.").message());
  ASSERT_TRUE(ledger->begin("t2", false));
  auto conflict = host->OpenTurn(bg, direct("s1", "t2", {{"metadata", {{"browser_mode", "existing_profile"}}}}));
  ASSERT_FALSE(conflict);
  const auto* rpc = base::As<RPCError>(conflict.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32012) << "an unavailable profile is refused before the ledger is asked";
}

// ---- Running ----

TEST_F(BrainTurnsTest, TurnPolicy) {
  build([](ACPAgentOptions& o) { o.ToolPolicy = {{"write", "deny"}, {"bash", "allow"}, {"grep", "ask"}}; }, false);
  std::vector<BrainTool> tools = {
      {.Name = "lookup", .Permission = "ask", .Custom = true},
      {.Name = "named", .Permission = "ask", .Custom = true},
      {.Name = "web_search", .Permission = "allow", .Platform = true},
      {.Name = "plain"},
  };
  auto p = host->turnPolicy("accept_edits", {{"named", "allow"}, {"read", "deny"}}, tools);
  EXPECT_EQ(p.policy, (std::map<std::string, std::string>{{"bash", "ask"},
                                                            {"edit", "allow"},
                                                            {"glob", "allow"},
                                                            {"grep", "ask"},
                                                            {"lookup", "ask"},
                                                            {"named", "allow"},
                                                            {"plain", "allow"},
                                                            {"read", "deny"},
                                                            {"web_search", "allow"},
                                                            {"write", "deny"}}));
  EXPECT_EQ(p.hostAsk, (std::set<std::string>{"lookup"}));
  EXPECT_EQ(p.custom, (std::set<std::string>{"lookup", "named"}));
  EXPECT_EQ(p.platform, (std::set<std::string>{"web_search"}));
  auto plain = host->turnPolicy("default", {}, {});
  EXPECT_EQ(plain.policy["write"], "deny");
  EXPECT_EQ(plain.policy["edit"], "ask");
}

TEST_F(BrainTurnsTest, BadTurnMetadataFailsTheRun) {
  build();
  struct tc {
    std::string name;
    json::Value metadata;
    std::string want;
  };
  std::vector<tc> cases = {
      {"policy not an object", {{"tool_policy", "[\"bash\"]"}},
       "turn.start metadata.tool_policy must be a JSON object of tool: allow|ask|deny"},
      {"policy not text values", {{"tool_policy", R"({"bash": 1})"}},
       "turn.start metadata.tool_policy must be a JSON object of tool: allow|ask|deny"},
      {"fourth word", {{"tool_policy", R"({"read":"allow","write":"sometimes"})"}},
       "turn.start metadata.tool_policy.write must be allow, ask or deny"},
      {"tools url without token", {{"tools_mcp_url", "https://tools.example/mcp"}},
       "turn.start metadata tools_mcp_url and tools_mcp_token must come together; the turn's tools are not run on "
       "this machine"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sid = "s" + std::to_string(++n);
    auto a = call("turn.start", turnStart(sid, "t1", {{"metadata", c.metadata}}));
    ASSERT_EQ(a.code, 0) << a.message;
    ASSERT_TRUE(waitIdle(sid));
    EXPECT_EQ(lastError(sid), c.want);
  }
  EXPECT_TRUE(adapter->promptIDs().empty()) << "nothing reached the brain";
}

// Holds every prompt until released; records the inputs.
struct promptGate {
  base::Mutex mu;
  base::CondVar cv;
  bool open GUARDED_BY(mu) = false;
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.Broadcast();
  }
  base::Error wait(const base::Context& ctx) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::lock_guard lk(mu);
    while (!open && !ctx.Done() && cv.WaitUntil(mu, until)) {
    }
    return ctx.Err();
  }
};

TEST_F(BrainTurnsTest, InputsWithoutSteeringRunAfterThePrompt) {
  build();
  promptGate gate;
  adapter->onPrompt = [&](const base::Context& ctx, BrainSink& sink, const BrainInput& in) -> base::Error {
    if (in.InputID == "in_1") TRY(gate.wait(ctx));
    sink.Message("text", "m-" + in.InputID, "did " + in.Text);
    return base::Error();
  };
  ASSERT_EQ(call("turn.start", turnStart("s1", "t1")).code, 0);
  ASSERT_TRUE(waitFor([&] { return adapter->promptIDs().size() == 1; }));
  for (std::string id : {"in_2", "in_3"}) {
    auto a = call("turn.input", json::Value{{"session_id", "s1"}, {"turn_id", "t1"}, {"input_id", id},
                                            {"input", textInput("more " + id)}});
    ASSERT_EQ(a.code, 0) << a.message;
  }
  gate.release();
  ASSERT_TRUE(waitIdle("s1"));
  EXPECT_THAT(adapter->promptIDs(), ElementsAre("in_1", "in_2", "in_3"));
  auto ledger = host->ledger("s1").value();
  for (std::string id : {"in_1", "in_2", "in_3"}) EXPECT_TRUE(ledger->inputDone(id)) << id;
  EXPECT_EQ(lastError("s1"), "");
}

TEST_F(BrainTurnsTest, SteeringTakesInputsIntoTheRunningPrompt) {
  adapter->caps.Steering = true;
  adapter->caps.ImageInputs = true;
  build([](ACPAgentOptions& o) {
    o.InputFiles = [](const base::Context&, const ACPInputFile&) -> base::Result<std::unique_ptr<base::http::Reader>> {
      return std::unexpected(base::New("the file is gone"));
    };
  });
  promptGate gate;
  adapter->onPrompt = [&](const base::Context& ctx, BrainSink&, const BrainInput& in) -> base::Error {
    if (in.InputID == "in_1") TRY(gate.wait(ctx));
    return base::Error();
  };
  ASSERT_EQ(call("turn.start", turnStart("s1", "t1")).code, 0);
  ASSERT_TRUE(waitFor([&] { return adapter->promptIDs().size() == 1; }));
  ASSERT_EQ(call("turn.input", json::Value{{"session_id", "s1"}, {"turn_id", "t1"}, {"input_id", "in_2"},
                                           {"input", textInput("steer me")}})
                .code,
            0);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(adapter->mu);
    return adapter->steers.size() == 1;
  }));
  // An image that cannot be fetched is not steered; it runs on its own
  // afterwards and fails the turn there.
  ASSERT_EQ(call("turn.input",
                 json::Value{{"session_id", "s1"},
                             {"turn_id", "t1"},
                             {"input_id", "in_3"},
                             {"input", json::Value::array({json::Value{{"type", "file"},
                                                                       {"file_id", "file_1"},
                                                                       {"mime_type", "image/png"},
                                                                       {"size_bytes", 10}}})}})
                .code,
            0);
  gate.release();
  ASSERT_TRUE(waitIdle("s1"));
  {
    std::lock_guard lk(adapter->mu);
    ASSERT_EQ(adapter->steers.size(), 1u);
    EXPECT_EQ(adapter->steers[0].InputID, "in_2");
    EXPECT_EQ(adapter->steers[0].Text, "steer me");
  }
  EXPECT_THAT(adapter->promptIDs(), ElementsAre("in_1")) << "the image input never reached the brain";
  EXPECT_NE(lastError("s1"), "");
  auto ledger = host->ledger("s1").value();
  EXPECT_TRUE(ledger->inputDone("in_1"));
  EXPECT_TRUE(ledger->inputDone("in_2"));
  EXPECT_FALSE(ledger->inputDone("in_3"));
}

TEST_F(BrainTurnsTest, NoConversationFailsAsUnavailable) {
  adapter->openErr = base::New("agent program would not start");
  build();
  ASSERT_EQ(call("turn.start", turnStart("s1", "t1")).code, 0);
  ASSERT_TRUE(waitIdle("s1"));
  EXPECT_EQ(lastError("s1"), "agent program would not start");
  ASSERT_NE(host->findSession("s1"), nullptr);
  EXPECT_TRUE(waitFor([&] { return !host->busy("s1"); })) << "the running turn is cleared on the way out";
}

// ---- Suspend and close ----

TEST_F(BrainTurnsTest, SuspendAndReopenByReference) {
  build();
  promptGate gate;
  adapter->onPrompt = [&](const base::Context& ctx, BrainSink&, const BrainInput&) { return gate.wait(ctx); };
  auto a = call("turn.start", turnStart("s1", "t1"));
  ASSERT_EQ(a.code, 0);
  ASSERT_TRUE(waitFor([&] { return adapter->promptIDs().size() == 1; }));
  const auto bg = base::Context::Background();
  EXPECT_EQ(host->SuspendSession(bg, "s1").message(), "the session has a turn in progress");
  gate.release();
  ASSERT_TRUE(waitIdle("s1"));
  ASSERT_TRUE(waitFor([&] { return !host->busy("s1"); }));

  auto proc = std::make_shared<AcpBackgroundProc>(nullptr, "");
  core->background().add("s1", proc);
  EXPECT_EQ(host->SuspendSession(bg, "s1").message(), "the session has a command running in the background");
  proc->finish();

  const std::string ref = a.result.value("executor_session_ref", "");
  ASSERT_FALSE(host->SuspendSession(bg, "s1"));
  EXPECT_EQ(host->findSession("s1"), nullptr);
  EXPECT_EQ(host->suspendedRef("s1"), ref);
  EXPECT_EQ(core->session("acp", "s1"), nullptr) << "the core session is suspended too";
  {
    std::lock_guard lk(adapter->mu);
    EXPECT_THAT(adapter->calls, ElementsAre("suspend " + ref));
  }

  auto b = call("turn.start", turnStart("s1", "t2", {{"input_id", "in_2"}}));
  ASSERT_EQ(b.code, 0) << b.message;
  EXPECT_EQ(b.result["executor_session_ref"], ref);
  EXPECT_EQ(b.result["resumed"], true);
  EXPECT_EQ(host->suspendedRef("s1"), "");
  ASSERT_TRUE(waitIdle("s1", 2));
  std::lock_guard lk(adapter->mu);
  ASSERT_EQ(adapter->opens.size(), 3u);
  EXPECT_EQ(adapter->opens[1].Ref, ref) << "reopened by the stored reference";
  EXPECT_EQ(adapter->opens[1].Current, nullptr);

  // A session with no record is suspended in the core all the same.
  EXPECT_FALSE(host->SuspendSession(bg, "nobody"));
}

TEST_F(BrainTurnsTest, CloseLeavesNothingBehind) {
  build();
  ASSERT_EQ(call("turn.start", turnStart("s1", "t1")).code, 0);
  ASSERT_TRUE(waitIdle("s1"));
  const std::string path = ledgerPath(dir.Join("state"), "s1");
  ASSERT_TRUE(std::filesystem::exists(path));
  const auto bg = base::Context::Background();
  EXPECT_FALSE(host->CloseSession(bg, "s1", "done"));
  EXPECT_EQ(host->findSession("s1"), nullptr);
  EXPECT_EQ(core->session("acp", "s1"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    std::lock_guard lk(adapter->mu);
    ASSERT_EQ(adapter->calls.size(), 1u);
    EXPECT_THAT(adapter->calls[0], ::testing::StartsWith("close s1@"));
  }

  // An unknown session: no error, the core asked all the same, a stray
  // ledger file removed.
  auto stray = host->ledger("s9").value();
  ASSERT_TRUE(stray->begin("t1", false));
  ASSERT_TRUE(std::filesystem::exists(ledgerPath(dir.Join("state"), "s9")));
  ASSERT_FALSE(core->openLocal("acp", "s9", dir.Join("work")));
  EXPECT_FALSE(host->CloseSession(bg, "s9", ""));
  EXPECT_FALSE(std::filesystem::exists(ledgerPath(dir.Join("state"), "s9")));
  EXPECT_EQ(core->session("acp", "s9"), nullptr);
}

// ---- Recovery after a restart ----

// One call as the ledger held it when the executor stopped.
struct pastCall {
  std::string id, tool;
  json::Value input;
  std::string decision;  // recorded by the person, or ""
  std::string phase;     // "", "started" or "done"
  std::string text;      // the saved result of a done call
  bool useReported = true;
};

class RecoveryTest : public BrainTurnsTest {
 protected:
  // Writes the ledger of turn t1 of session s1 with input in_1 begun and the
  // calls, then lets the cache go so the host reads the file as after a
  // restart.
  void writeLedger(const std::vector<pastCall>& calls) {
    auto l = host->ledger("s1").value();
    ASSERT_TRUE(l->begin("t1", false));
    ASSERT_FALSE(l->markInputBegun("in_1"));
    int n = 0;
    for (const auto& c : calls) {
      std::map<std::string, json::Value> in;
      for (const auto& [k, v] : c.input.items()) in[k] = v;
      ASSERT_FALSE(l->update("t1", c.id, [&](AcpCallState& s) {
        s.toolName = c.tool;
        s.input = c.input;
        s.toolUseID = "evt_s1_past" + std::to_string(++n);
        s.permission = c.tool == "bash" ? "ask" : "allow";
        s.useReported = c.useReported;
        s.phase = c.phase;
        if (!c.phase.empty()) s.inputHash = acpInputHash(in);
        if (c.phase == "done") {
          s.text = c.text;
          s.outcome = "executed";
        }
      }));
      if (!c.decision.empty()) {
        ASSERT_FALSE(l->decide("t1", c.id, c.decision, ApprovalID("s1", "t1", c.id), c.tool, in));
      }
    }
    core->ledgers().forgetLedgers("s1");
  }
  // The text the brain got for the recovered input, once the turn is idle.
  std::string recoveredText() {
    EXPECT_TRUE(waitIdle("s1"));
    auto prompts = adapter->promptsCopy();
    EXPECT_EQ(prompts.size(), 1u);
    if (prompts.empty()) return "";
    EXPECT_EQ(prompts[0].InputID, "in_1:recovered");
    EXPECT_TRUE(prompts[0].Images.empty());
    EXPECT_TRUE(prompts[0].Skills.empty());
    return prompts[0].Text;
  }
};

const std::string recoveryHead =
    "[platform] The executor restarted while this turn was running. The interrupted tool calls were settled as "
    "follows:\n";
const std::string recoveryTail = "\nContinue the original task from here.";

TEST_F(RecoveryTest, NoInterruptedCalls) {
  build();
  writeLedger({});
  ASSERT_EQ(call("turn.start", turnStart("s1", "t1")).code, 0);
  EXPECT_EQ(recoveredText(), recoveryHead + "- none" + recoveryTail);
  EXPECT_TRUE(host->ledger("s1").value()->inputDone("in_1"));
}

TEST_F(RecoveryTest, SettlesEveryUnreportedCallInTheAgentsOrder) {
  build();
  const std::string ws = std::filesystem::canonical(dir.Join("work")).string();
  const std::string marker = ws + "/ran-again";
  writeLedger({
      {.id = "zz", .tool = "bash", .input = {{"command", "touch " + marker}}, .decision = "allow", .phase = "started"},
      {.id = "aa", .tool = "read", .input = {{"file_path", "/w/a.txt"}}, .phase = "done", .text = "line one\nline two"},
      {.id = "mm", .tool = "glob", .input = {{"pattern", "*"}}, .phase = "done", .text = "a.txt", .useReported = false},
      {.id = "bb", .tool = "bash", .input = {{"command", "rm -rf x"}, {"b", 1}}, .decision = "deny"},
  });
  ASSERT_EQ(call("turn.start", turnStart("s1", "t1", {{"config", {{"cwd", ws}}}})).code, 0);
  EXPECT_EQ(recoveredText(),
            recoveryHead + "- bash {\"command\":\"touch " + marker +
                "\"}: settled after the restart. Result (error):\noutcome_unknown: the tool call was started before "
                "the executor restarted; whether it took effect is unknown, so it was not run again.\n"
                "- read {\"file_path\":\"/w/a.txt\"}: settled after the restart. Result:\nline one\nline two\n"
                "- glob {\"pattern\":\"*\"}: settled after the restart. Result:\na.txt\n"
                "- bash {\"b\":1,\"command\":\"rm -rf x\"}: not approved: The user denied this tool call." +
                recoveryTail);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a started call is never run again";

  // The re-announced call got a new event id; every result went to the
  // call's tool use id, in the agent's order.
  std::string mmUse;
  std::vector<std::string> resultsFor;
  for (auto& e : ackedOf("s1")) {
    if (e.Type == "agent.tool_use") {
      EXPECT_EQ(e.Event["name"], "glob");
      mmUse = e.EventID;
    }
    if (e.Type == "agent.tool_result") resultsFor.push_back(e.Event.value("tool_use_id", ""));
  }
  EXPECT_NE(mmUse, "");
  EXPECT_NE(mmUse, "evt_s1_past3");
  EXPECT_THAT(resultsFor, ElementsAre("evt_s1_past1", "evt_s1_past2", mmUse, "evt_s1_past4"));
  auto l = host->ledger("s1").value();
  EXPECT_TRUE(waitFor([&] { return l->unreported().empty(); })) << "every acknowledged result is recorded";
  EXPECT_EQ(l->call("mm").toolUseID, mmUse);
  EXPECT_TRUE(l->inputDone("in_1"));
}

TEST_F(RecoveryTest, WithdrawnApprovalStopsRecovery) {
  build();
  // A bash call with no recorded decision is asked again; the turn is
  // cancelled while the question is open.
  writeLedger({{.id = "c1", .tool = "bash", .input = {{"command", "ls"}}}});
  ASSERT_EQ(call("turn.start", turnStart("s1", "t1")).code, 0);
  ASSERT_TRUE(platform->WaitRequests("interaction.request", 1, 10s));
  auto req = platform->Requests("interaction.request")[0];
  EXPECT_EQ(req.Params["interaction_id"], ApprovalID("s1", "t1", "c1")) << "asked under the same approval id";
  ASSERT_EQ(call("turn.cancel", json::Value{{"session_id", "s1"}, {"turn_id", "t1"}}).code, 0);
  ASSERT_TRUE(waitIdle("s1"));
  EXPECT_TRUE(adapter->promptIDs().empty()) << "no account reaches the agent";
  auto l = host->ledger("s1").value();
  EXPECT_FALSE(l->inputDone("in_1"));
  EXPECT_EQ(l->unreported().size(), 1u) << "the call stays for a later run";
}

}  // namespace
}  // namespace qevexecutor
