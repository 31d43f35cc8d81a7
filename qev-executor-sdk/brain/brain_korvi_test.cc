#include "qev-executor-sdk/brain/brain_korvi.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/signals.h"
#include "qev-executor-sdk/brain/agent_acp_profiles.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/testing/acp_testing.h"
#include "testsupport/fake_upstream.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace acptest;

using namespace std::chrono_literals;
namespace json = base::json;
using ::testing::HasSubstr;
using ::testing::Not;

const bool brainKorviSigpipe = (base::IgnoreSigpipe(), true);



// Writes down what a prompt produced; calls and questions answer as told.
class recordingSink : public BrainSink {
 public:
  RouteResult Call(const base::Context&, const BrainCall& call) override {
    add("call " + call.ID + " " + call.Name);
    return RouteResult{.Outcome = "executed", .Text = "ran " + call.Name,
                       .Images = {ContentBlock{.Type = "image", .Data = "aGk=", .MimeType = "image/png"}}};
  }
  void Delta(const std::string& kind, const std::string&, const std::string& text) override {
    add(kind + ": " + text);
  }
  void Message(const std::string& kind, const std::string& id, const std::string& text) override {
    add("whole " + kind + " " + id + ": " + text);
  }
  BrainDecision Permission(const base::Context&, const BrainCall& call) override {
    add("asked " + call.ID + " " + call.Name);
    return BrainDecision{.Outcome = call.Name == "Refuse" ? "deny" : "allow"};
  }
  void ToolResult(const std::string& id, const std::vector<ContentBlock>& blocks, bool isError) override {
    add("result " + id + " " + (blocks.empty() ? "" : blocks[0].Text) + (isError ? " (error)" : ""));
  }
  void ToolUse(const BrainCall& call, const std::string& permission) override {
    add("use " + call.ID + " " + call.Name + " " + permission);
  }
  std::vector<std::string> got() {
    std::lock_guard lk(mu);
    return lines;
  }

 private:
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  base::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
};

class KorviTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 8});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
    auto up = testsupport::FakeUpstream::Start();
    ASSERT_TRUE(up) << up.error().message();
    upstream = std::move(*up);
  }
  void TearDown() override {
    if (host) (void)host->Close();
    host.reset();
    if (core) core->Close();
    EXPECT_TRUE(eventually([] { return liveAgents() == 0; })) << "no agent outlives its adapter";
  }
  ACPAgentOptions opts(const json::Value& script) {
    std::ofstream(dir.Join("script.json")) << script.dump();
    ACPAgentOptions o;
    o.Command = {testsupport::FakeProgram("acp_agent")};
    o.Env = {"ACP_AGENT_SCRIPT=" + dir.Join("script.json"), "ACP_AGENT_RECORD=" + dir.Join("record")};
    o.StateDir = dir.Join("state");
    o.Core = core;
    o.Upstream.BaseURL = upstream->URL();
    o.CancelGrace = 5s;
    o.KillGrace = 2s;
    o.OnLog = [this](const LogEvent& e) {
      std::lock_guard lk(logMu);
      logs.push_back(e.Message + (e.Err ? " " + e.Err.message() : ""));
    };
    return o;
  }
  void build(const json::Value& script = json::Value::object()) {
    auto h = NewBrainHost(base::Context::Background(), std::make_shared<KorviAdapter>(), opts(script));
    ASSERT_TRUE(h) << h.error().message();
    host = *h;
    adapter = dynamic_cast<KorviAdapter*>(&host->adapter());
    ASSERT_NE(adapter, nullptr);
  }
  base::Result<std::shared_ptr<BrainSession>> open(BrainOpen req) {
    if (req.Mode.empty()) req.Mode = "default";
    if (req.Model.empty()) req.Model = "m1";
    return adapter->Open(base::Context::Background(), req);
  }
  std::shared_ptr<BrainSession> mustOpen(BrainOpen req) {
    auto c = open(std::move(req));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  // The params of every message with this method that the agent received.
  std::vector<json::Value> sent(const std::string& method) { return acptest::recordedParams(dir.Join("record"), method); }
  size_t sessionMessages() {
    size_t n = 0;
    for (const char* m : {"session/new", "session/load", "session/close", "session/set_mode"}) n += sent(m).size();
    return n;
  }
  BrainInput input(std::string text, std::string model = "") {
    auto r = std::make_shared<AcpRoute>();
    r->baseURL = upstream->URL();
    r->model = std::move(model);
    r->header = [](const base::Context&, base::http::Headers& h) { h.Set("Authorization", "Bearer real-key"); };
    r->sessionHeader = "X-Qev-Session";
    return BrainInput{.InputID = "in1", .Text = std::move(text), .Model = r};
  }
  std::vector<std::string> logsCopy() {
    std::lock_guard lk(logMu);
    return logs;
  }
  static BrainTool custom(std::string name, std::string description = "a custom tool") {
    return BrainTool{.Name = std::move(name), .Description = std::move(description),
                     .Parameters = json::Value{{"type", "object"}}, .Kind = "other", .Custom = true};
  }

  testsupport::TempDir dir;
  std::shared_ptr<Core> core;
  std::unique_ptr<testsupport::FakeUpstream> upstream;
  std::shared_ptr<BrainHost> host;
  KorviAdapter* adapter = nullptr;
  base::Mutex logMu;
  std::vector<std::string> logs;
};

TEST_F(KorviTest, StartReportsTheAgentAndRefusesAnotherToolSet) {
  build();
  const auto& caps = host->capabilities();
  EXPECT_EQ(caps.Harness.ID, "korvi");
  EXPECT_EQ(caps.Harness.Version, "1.0+korvi7");
  EXPECT_EQ(caps.Harness.Protocol, "acp/1");
  EXPECT_EQ(caps.Harness.AgentName, "fake-acp");
  EXPECT_TRUE(caps.Harness.SessionLoad && caps.ImageInputs && caps.Steering && caps.HistoryRebuild);
  EXPECT_EQ(caps.ModelCredentials, "platform");
  EXPECT_EQ(caps.ThinkingLevels, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_THAT(std::string(adapter->proxyURL()), ::testing::StartsWith("http://127.0.0.1:"));
  (void)host->Close();
  host.reset();

  struct tc {
    std::string name;
    json::Value tools;
    std::string err;
  } cases[] = {
      {"an extra tool", {"bash", "edit", "glob", "grep", "read", "write", "web"},
       "agent exposes tools [bash,edit,glob,grep,read,web,write], not exactly the platform tools: refused "
       "(fail-closed)"},
      {"a repeated tool", {"bash", "edit", "glob", "grep", "read", "read", "write"},
       "agent exposes tools [bash,edit,glob,grep,read,read,write], not exactly the platform tools: refused "
       "(fail-closed)"},
      {"a missing tool", {"bash", "edit", "glob", "grep", "read"},
       "agent exposes tools [bash,edit,glob,grep,read], not exactly the platform tools: refused (fail-closed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = NewBrainHost(base::Context::Background(), std::make_shared<KorviAdapter>(),
                          opts({{"methods", {{"initialize", {{"tools", c.tools}}}}}}));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.err);
    EXPECT_TRUE(eventually([] { return liveAgents() == 0; }));
  }
  ACPAgentOptions noModel = opts(json::Value::object());
  noModel.Upstream.BaseURL.clear();
  auto h = NewBrainHost(base::Context::Background(), std::make_shared<KorviAdapter>(), noModel);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "qevexecutor: ACPAgentOptions.Upstream.BaseURL is required unless PlatformModel is set");
}

TEST_F(KorviTest, OpenSendsItsMetaUnderTheWireID) {
  build();
  const SessionHistoryEvent past{.QevSequence = 3, .ID = "e3", .Type = "user.message", .Payload = {{"text", "hi"}}};
  auto conv = mustOpen({.SessionID = "s1", .New = "s1@2", .Cwd = dir.Join("work"), .SystemPrompt = "be brief",
                        .Metadata = {{"model_context_window", "128000"}, {"model_max_output_tokens", "abc"}},
                        .Tools = {custom("ask_user"), BrainTool{.Name = "computer_observe", .ReadOnly = true}},
                        .History = {past}});
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->Ref(), "s1@2");
  EXPECT_TRUE(conv->Ready());
  auto news = sent("session/new");
  ASSERT_EQ(news.size(), 1u);
  const json::Value& p = news[0];
  EXPECT_FALSE(p.contains("sessionId"));
  EXPECT_EQ(p["cwd"], dir.Join("work"));
  EXPECT_EQ(p["mcpServers"], json::Value::array());
  const json::Value& meta = p["_meta"]["qev"];
  EXPECT_EQ(meta["sessionId"], "s1:2");
  EXPECT_EQ(meta["systemPrompt"], "be brief");
  EXPECT_EQ(meta["model"]["baseUrl"], adapter->proxyURL() + "/v1");
  EXPECT_TRUE(std::regex_match(meta["model"]["token"].get<std::string>(), std::regex("qev-local-[0-9a-f]{32}")));
  EXPECT_EQ(meta["model"]["model"], "m1");
  EXPECT_EQ(meta["model"]["contextWindow"], 128000);
  EXPECT_FALSE(meta["model"].contains("maxOutputTokens"));
  ASSERT_EQ(meta["customTools"].size(), 1u) << "only custom tools travel in the open";
  EXPECT_EQ(meta["customTools"][0]["name"], "ask_user");
  EXPECT_EQ(meta["history"][0], (json::Value{{"qev_sequence", 3}, {"id", "e3"}, {"type", "user.message"},
                                             {"payload", {{"text", "hi"}}}}));

  // Values that are not whole numbers above zero are left out.
  for (std::string v : {"0", "-4", "12k"}) {
    ASSERT_TRUE(mustOpen({.SessionID = "w" + v, .New = "w" + v, .Metadata = {{"model_context_window", v}}}));
    EXPECT_FALSE(sent("session/new").back()["_meta"]["qev"]["model"].contains("contextWindow")) << v;
  }

  // A reference of another session is refused before anything is sent.
  size_t before = sessionMessages();
  auto other = open({.SessionID = "s1", .New = "s2"});
  ASSERT_FALSE(other);
  const auto* ae = base::As<AgentError>(other.error());
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Code, "agent_error");
  EXPECT_EQ(other.error().message(), "the local conversation s2 is not this session's (s1)");
  EXPECT_EQ(sessionMessages(), before);
}

TEST_F(KorviTest, ReopeningReusesTheConversationOrReloadsItForNewCustomTools) {
  build();
  auto first = mustOpen({.SessionID = "s1", .New = "s1", .Tools = {custom("c1")}});
  ASSERT_TRUE(first);
  const std::string token = sent("session/new")[0]["_meta"]["qev"]["model"]["token"];
  size_t before = sessionMessages();

  auto same = mustOpen({.SessionID = "s1", .Ref = "s1", .Current = first, .Tools = {custom("c1")}});
  EXPECT_EQ(same, first);
  EXPECT_EQ(sessionMessages(), before) << "nothing is sent for an unchanged conversation";

  auto moded = mustOpen({.SessionID = "s1", .Ref = "s1", .Current = first, .Mode = "accept_edits", .Tools = {custom("c1")}});
  EXPECT_EQ(moded, first);
  ASSERT_EQ(sessionMessages(), before + 1);
  EXPECT_EQ(sent("session/set_mode").back(), (json::Value{{"sessionId", "s1"}, {"modeId", "accept_edits"}}));

  auto reloaded = mustOpen({.SessionID = "s1", .Ref = "s1", .Current = first, .Mode = "accept_edits",
                            .Tools = {custom("c1", "changed")}});
  ASSERT_TRUE(reloaded);
  EXPECT_NE(reloaded, first);
  ASSERT_EQ(sent("session/close").size(), 1u);
  auto loads = sent("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["sessionId"], "s1");
  EXPECT_EQ(loads[0]["_meta"]["qev"]["model"]["token"], token) << "the placeholder stays with the conversation";
  EXPECT_EQ(loads[0]["_meta"]["qev"]["customTools"][0]["description"], "changed");
  EXPECT_FALSE(loads[0]["_meta"]["qev"].contains("history"));
  EXPECT_FALSE(first->Ready()) << "the old conversation gave up its process";

  // Suspending closes it in the agent and forgets the placeholder.
  ASSERT_FALSE(reloaded->Suspend(base::Context::Background()));
  EXPECT_EQ(sent("session/close").size(), 2u);
  EXPECT_FALSE(adapter->routeFor(token).known);
}

TEST_F(KorviTest, OpenRefusesAWrongCatalogueAndAnotherSessionsConversation) {
  build({{"methods", {{"session/new", {{"toolCatalog", {"bash", "read", "write", "edit", "glob", "grep"}}}}}}});
  auto wrong = open({.SessionID = "s1", .New = "s1", .Tools = {custom("c1")}});
  ASSERT_FALSE(wrong);
  const auto* ae = base::As<AgentError>(wrong.error());
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Code, "agent_protocol_error");
  EXPECT_EQ(wrong.error().message(),
            "agent exposes tools [bash,edit,glob,grep,read,write], not exactly the platform tools: refused "
            "(fail-closed)");
  EXPECT_TRUE(sent("session/close").empty());
  const std::string token = sent("session/new")[0]["_meta"]["qev"]["model"]["token"];
  EXPECT_FALSE(adapter->routeFor(token).known) << "the conversation was not registered";

  // Session "a" with the reference "a@b" and session "a:b" share a wire id;
  // the second never replaces the first.
  auto a = mustOpen({.SessionID = "a", .New = "a@b"});
  ASSERT_TRUE(a);
  const std::string tokenA = sent("session/new").back()["_meta"]["qev"]["model"]["token"];
  size_t news = sent("session/new").size();
  auto clash = open({.SessionID = "a:b", .New = "a:b"});
  ASSERT_FALSE(clash);
  ASSERT_NE(base::As<AgentError>(clash.error()), nullptr);
  EXPECT_EQ(base::As<AgentError>(clash.error())->Code, "agent_error");
  EXPECT_EQ(sent("session/new").size(), news) << "nothing reached the agent";
  EXPECT_EQ(adapter->routeFor(tokenA).sessionID, "a");

  // A conversation the agent no longer knows.
  auto lost = open({.SessionID = "s9", .Ref = "s9"});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrConversationLost));
  EXPECT_EQ(lost.error().message(), "agent conversation s9: the local conversation is gone");
}

TEST_F(KorviTest, ModelCallsPassTheProxyOnlyDuringTheirPrompt) {
  upstream->SetScript({.Events = {R"({"choices":[{"delta":{"content":"Hel"}}]})",
                                  R"({"choices":[{"delta":{"content":"lo"}}]})"}});
  build({{"prompts",
          {{"*",
            {{{"model", {{"model", "m1"}, {"text", "hi"}, {"tools", {{{"type", "function"}, {"function", {{"name", "bash"}}}}}}}}},
             {{"model", {{"tools", {{{"name", "web_search"}}}}}}}}}}}});
  auto conv = mustOpen({.SessionID = "s1", .New = "s1"});
  ASSERT_TRUE(conv);
  recordingSink sink;
  ASSERT_FALSE(conv->Prompt(base::Context::Background(), sink, input("go", "m2")));
  EXPECT_EQ(sink.got(), (std::vector<std::string>{
                            "message: Hel", "message: lo", "message: [DONE]",
                            "message: model status 403 retry-after : forbidden: tool catalog not allowed: web_search\n"}));
  auto reqs = upstream->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::Parse(reqs[0].Body, 1 << 20);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "m2");
  EXPECT_EQ(reqs[0].Header.Get("Authorization"), "Bearer real-key");
  EXPECT_EQ(reqs[0].Header.Get("X-Qev-Session"), "s1");
  EXPECT_FALSE(reqs[0].Header.Has("X-Agent-Only"));
  const std::string token = sent("session/new")[0]["_meta"]["qev"]["model"]["token"];
  for (const auto& [k, v] : reqs[0].Header) EXPECT_THAT(v, Not(HasSubstr(token))) << k;

  // The prompt is over: its placeholder no longer opens the way.
  auto t = base::http::NewCurlTransport();
  ASSERT_TRUE(t);
  base::http::Request r;
  r.Method = "POST";
  r.URL = adapter->proxyURL() + "/v1/chat/completions";
  r.Header.Set("Authorization", "Bearer " + token);
  r.SetBody("{}");
  auto resp = (*t)->Do(base::Context::Background(), std::move(r));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 403);
  EXPECT_EQ(base::http::ReadAll(*resp->Body).value_or(""), "forbidden: no running turn in session s1\n");
  EXPECT_EQ(upstream->Requests().size(), 1u);
  for (const auto& l : logsCopy()) EXPECT_THAT(l, Not(HasSubstr(token)));
}

TEST_F(KorviTest, AgentOutputAndRequestsReachOnlyTheirRunningPrompt) {
  auto request = [](json::Value params, std::string method = "_qev/tools/call") {
    return json::Value{{"request", {{"method", method}, {"params", std::move(params)}, {"wait", true}}}};
  };
  json::Value steps = json::Value::array({
      {{"thought", "hmm"}},
      {{"message", {{"kind", "thinking"}, {"text", "whole thought"}}}},
      {{"toolCall", {{"id", "c1"}, {"title", "Read a"}, {"input", {{"path", "a"}}}}}},
      {{"toolCall", {{"id", "c2"}, {"title", "t"}, {"name", "bash"}, {"permission", "allow"}}}},
      {{"toolsCall", {{"id", "c1"}, {"name", "read"}, {"input", {{"path", "a"}}}}}},
      {{"toolResult", {{"id", "c1"}, {"status", "completed"}, {"text", "done"}}}},
      {{"permission", {{"id", "p1"}, {"title", "Run"}}}},
      {{"permission", {{"id", "p2"}, {"title", "Refuse"}}}},
      {{"permission", {{"id", "p3"}, {"title", "Run"}, {"options", {{{"optionId", "r"}, {"kind", "reject_once"}}}}}}},
      request({{"sessionId", "s2"}, {"toolCallId", "x"}, {"name", "read"}, {"input", json::Value::object()}}),
      request({{"sessionId", "s2"}, {"toolCall", {{"toolCallId", "q"}}},
               {"options", {{{"optionId", "a"}, {"kind", "allow_once"}}}}},
              "session/request_permission"),
      request({{"sessionId", "s1"}, {"input", "text"}}),
      request(json::Value::object(), "_qev/elsewhere"),
      {{"raw", R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s2","update":{"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"not for s1"}}}})"}},
  });
  build({{"prompts", {{"*", steps}}}});
  auto s1 = mustOpen({.SessionID = "s1", .New = "s1"});
  auto s2 = mustOpen({.SessionID = "s2", .New = "s2"});
  ASSERT_TRUE(s1 && s2);
  recordingSink sink;
  ASSERT_FALSE(s1->Prompt(base::Context::Background(), sink, input("go")));
  auto got = sink.got();
  std::vector<std::string> want = {
      "thinking: hmm",
      "whole thinking m2: whole thought",
      "use c1 Read a ask",
      "use c2 bash allow",
      "call c1 read",
      "message: tool: ran read",
      "result c1 done",
      "asked p1 Run",
      "message: permission: allow",
      "asked p2 Refuse",
      "message: permission: reject",
      "asked p3 Run",
      "message: permission: cancelled",
  };
  ASSERT_GE(got.size(), want.size() + 4);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
  // Requests for a conversation without a running prompt, malformed and
  // unknown ones.
  EXPECT_THAT(got[want.size()], HasSubstr(R"("errorCode":"stale_turn")"));
  EXPECT_THAT(got[want.size()], HasSubstr("stale_turn: no turn of this session is running in this agent process"));
  EXPECT_THAT(got[want.size()], HasSubstr(R"("outcome":"not_forwarded")"));
  EXPECT_THAT(got[want.size() + 1], HasSubstr(R"("outcome":{"outcome":"cancelled"})"));
  EXPECT_THAT(got[want.size() + 2], HasSubstr(R"("code":-32602)"));
  EXPECT_THAT(got[want.size() + 3], HasSubstr("method not found: _qev/elsewhere"));
  for (const auto& l : got) EXPECT_THAT(l, Not(HasSubstr("not for s1")));
}

TEST_F(KorviTest, SteeringNeedsARunningPromptAndPlainText) {
  build({{"prompts", {{"*", json::Value::array({{{"waitCancel", true}}})}}}});
  auto conv = mustOpen({.SessionID = "s1", .New = "s1"});
  ASSERT_TRUE(conv);
  EXPECT_TRUE(base::Is(conv->Steer(base::Context::Background(), input("more")), ErrNotSteered));
  recordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto prompt = std::async(std::launch::async, [&, ctx = ctx] { return conv->Prompt(ctx, sink, input("go")); });
  ASSERT_TRUE(eventually([&] { return !sent("session/prompt").empty(); }));
  BrainInput withImage = input("look");
  withImage.Images = {BrainImage{.MimeType = "image/png", .Data = "x"}};
  EXPECT_TRUE(base::Is(conv->Steer(base::Context::Background(), withImage), ErrNotSteered));
  EXPECT_TRUE(sent("_qev/session/steer").empty());
  EXPECT_FALSE(conv->Steer(base::Context::Background(), input("more")));
  auto steers = sent("_qev/session/steer");
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(steers[0]["prompt"][0]["text"], "more");
  cancel();
  base::Error err = prompt.get();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
}

TEST_F(KorviTest, AgentKilledMidTurnIsReloadedUnderTheSamePlaceholder) {
  build({{"prompts", {{"*", json::Value::array({{{"exit", 3}}})}}}});
  auto conv = mustOpen({.SessionID = "s1", .New = "s1"});
  ASSERT_TRUE(conv);
  const std::string token = sent("session/new")[0]["_meta"]["qev"]["model"]["token"];
  const int firstPid = adapter->currentProcess()->pid();
  recordingSink sink;
  base::Error err = conv->Prompt(base::Context::Background(), sink, input("go"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("exited"));
  EXPECT_TRUE(eventually([&] { return !conv->Ready(); }));

  auto again = mustOpen({.SessionID = "s1", .Ref = "s1", .Current = conv});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Ready());
  EXPECT_NE(adapter->currentProcess()->pid(), firstPid);
  auto loads = sent("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["sessionId"], "s1");
  EXPECT_EQ(loads[0]["_meta"]["qev"]["model"]["token"], token);
  EXPECT_EQ(adapter->routeFor(token).sessionID, "s1");
}

TEST_F(KorviTest, ConcurrentOpensShareOneNewProcess) {
  build();
  adapter->currentProcess()->kill(2s);
  auto a = std::async(std::launch::async, [&] { return open({.SessionID = "s1", .New = "s1"}); });
  auto b = std::async(std::launch::async, [&] { return open({.SessionID = "s2", .New = "s2"}); });
  auto ca = a.get(), cb = b.get();
  ASSERT_TRUE(ca) << ca.error().message();
  ASSERT_TRUE(cb) << cb.error().message();
  EXPECT_TRUE((*ca)->Ready() && (*cb)->Ready());
  EXPECT_TRUE(eventually([] { return liveAgents() == 1; })) << "the loser of the race is killed";
}

TEST_F(KorviTest, CloseDuringAStartLeavesNoProcess) {
  build({{"methods", {{"initialize", {{"delayMs", 600}}}}}});
  adapter->currentProcess()->kill(2s);
  ASSERT_TRUE(eventually([] { return liveAgents() == 0; }));
  auto opening = std::async(std::launch::async, [&] { return open({.SessionID = "s1", .New = "s1"}); });
  ASSERT_TRUE(eventually([] { return liveAgents() == 1; }));
  ASSERT_FALSE(host->Close());
  auto res = opening.get();
  ASSERT_FALSE(res);
  const auto* ae = base::As<AgentError>(res.error());
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Code, "agent_unavailable");
  EXPECT_TRUE(eventually([] { return liveAgents() == 0; }));
  auto later = open({.SessionID = "s2", .New = "s2"});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "agent unavailable: agent is closed");
}

TEST_F(KorviTest, PromptCarriesItsMetaAndNeedsAModelRoute) {
  build();
  auto conv = mustOpen({.SessionID = "s1", .New = "s1", .Tools = {custom("c1"), BrainTool{.Name = "browser"}}});
  ASSERT_TRUE(conv);
  recordingSink sink;
  BrainInput none{.InputID = "in1", .Text = "go"};
  EXPECT_EQ(conv->Prompt(base::Context::Background(), sink, none).message(),
            "the platform handed no model credential for this turn (turn.start metadata model_base_url, model_token)");
  EXPECT_TRUE(sent("session/prompt").empty());

  BrainInput full = input("go");
  full.ToolPolicy = {{"bash", "ask"}};
  full.Effort = "high";
  full.Skills = {InputSkillDocument{.SkillID = "sk", .RevisionID = "r1", .Name = "n", .Body = "b", .BodySHA256 = "h"}};
  ASSERT_FALSE(conv->Prompt(base::Context::Background(), sink, full));
  ASSERT_FALSE(conv->Prompt(base::Context::Background(), sink, input("again")));
  auto prompts = sent("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["sessionId"], "s1");
  EXPECT_EQ(prompts[0]["prompt"], (json::Value::array({{{"type", "text"}, {"text", "go"}}})));
  const json::Value& meta = prompts[0]["_meta"]["qev"];
  EXPECT_EQ(meta["inputId"], "in1");
  EXPECT_EQ(meta["toolPolicy"], (json::Value{{"bash", "ask"}}));
  EXPECT_EQ(meta["reasoningEffort"], "high");
  ASSERT_EQ(meta["hostTools"].size(), 1u) << "custom tools are not host tools";
  EXPECT_EQ(meta["hostTools"][0]["name"], "browser");
  EXPECT_EQ(meta["inputSkills"][0], (json::Value{{"skill_id", "sk"}, {"revision_id", "r1"}, {"name", "n"},
                                                 {"body", "b"}, {"body_sha256", "h"}}));
  const json::Value& bare = prompts[1]["_meta"]["qev"];
  EXPECT_FALSE(bare.contains("toolPolicy") || bare.contains("reasoningEffort") || bare.contains("inputSkills"));
  EXPECT_EQ(sink.got().back(), "message: echo: again");
}

}  // namespace
}  // namespace qevexecutor
