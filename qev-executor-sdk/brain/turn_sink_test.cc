// The turn sink on a real agent turn over the loopback executor service: the
// platform acknowledges events, answers questions and custom tool calls; a
// real ledger folder, a test local route and a fake computer backend with an
// approver stand in for the rest.
#include "qev-executor-sdk/brain/turn_sink.h"

#include <gtest/gtest.h>

#include <future>

#include "base/mutex.h"
#include "qev-executor-sdk/testing/agent_testing.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace agenttest;
using Req = FakeAgentPlatform::RecordedRequest;
using ReqAnswer = FakeAgentPlatform::RequestAnswer;

struct FakeBackend : ComputerUseBackend {
  base::Result<std::vector<ContentBlock>> Action(const base::Context&, const ComputerActionRequest&) override {
    return std::vector<ContentBlock>{};
  }
  base::Result<std::vector<ContentBlock>> Observe(const base::Context&, const ComputerObserveRequest&) override {
    return std::vector<ContentBlock>{};
  }
};

// The local route of the tests: runs every call as "ran <name>" and keeps
// what the sink attached to the call's context.
class TestRoute : public AcpLocalRoute {
 public:
  struct Seen {
    RouteCall call;
    std::optional<std::optional<RouteResult>> check;
    std::string model;
  };
  base::Mutex mu;
  std::vector<Seen> seen;
  std::function<ScopeCheck(const base::Context&, int)> scope;

  RouteResult Call(const base::Context& ctx, const RouteCall& c) override {
    Seen s{.call = c, .check = attachedComputerCheck(ctx, computerRouteKey(ctx, c.ID, c.Name, c.Input))};
    if (auto* m = ctx.Value<ComputerModelKey>()) s.model = m->model;
    std::lock_guard lk(mu);
    seen.push_back(s);
    return RouteResult{.Outcome = "executed", .Text = "ran " + c.Name};
  }
  ScopeCheck checkBrowserScope(const base::Context& ctx, int sc) override {
    if (scope) return scope(ctx, sc);
    return {.ctx = ctx};
  }
};

class SinkTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    CoreOptions o{.WorkRoot = dir.Join("work"), .ComputerUse = std::make_shared<FakeBackend>()};
    o.ComputerCheck = [this](const base::Context&, const std::string& brain, const std::string&, const std::string&,
                             const AcpInput& in) -> std::optional<RouteResult> {
      checks++;
      EXPECT_EQ(brain, "acp");
      if (in.contains("refuse")) return acpRefusal("cua_refused", "not this window");
      return std::nullopt;
    };
    o.ComputerNeedsApproval = [this](const base::Context&, const std::string&, const std::string&,
                                     const AcpInput& in) {
      approvals++;
      return in.contains("needs");
    };
    core = NewCore(std::move(o)).value();
    platform->SetRequestScript([this](const Req& r, int) {
      ReqAnswer a;
      if (r.Method != "interaction.request") return a;
      std::string outcome;
      {
        std::lock_guard lk(mu);
        outcome = answerWith;
      }
      if (outcome.empty()) return a;  // left unanswered
      a.Kind = ReqAnswer::Reply;
      a.Value = json::Value{{"accepted", true}};
      a.Then.push_back({"interaction.response", json::Value{{"session_id", r.Params["session_id"]},
                                                            {"interaction_id", r.Params["interaction_id"]},
                                                            {"outcome", outcome}}});
      return a;
    });
    start();
  }
  void TearDown() override {
    stopResponder = true;
    if (responder.joinable()) responder.join();
    AgentTest::TearDown();
  }

  // Answers every custom tool use with the content customAnswer gives.
  void answerCustomTools(std::function<std::optional<json::Value>(const RecordedEvent&)> answer) {
    responder = std::thread([this, answer] {
      std::set<std::string> done;
      while (!stopResponder) {
        for (auto& e : platform->Acked()) {
          if (e.Type != "agent.custom_tool_use" || done.contains(e.EventID)) continue;
          done.insert(e.EventID);
          auto content = answer(e);
          if (!content) continue;
          json::Value res{{"session_id", e.SessionID}, {"tool_use_id", e.EventID}, {"content", (*content)["content"]}};
          if (content->contains("is_error")) res["is_error"] = (*content)["is_error"];
          (void)platform->Call("agent.custom_tool_result", res, 10s);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  // Runs body as one turn of session ses with a fresh sink and waits for it.
  void runTurn(const std::string& ses, const std::function<void(AcpTurn&, const base::Context&)>& body,
               const std::function<void(AcpTurn&)>& setup = nullptr) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    handler->run = [&, done](const base::Context& ctx, AgentTurn& t) {
      AcpTurn s;
      s.log = [this](std::string_view level, const std::string& m, const base::Error& e) {
        std::lock_guard lk(mu);
        sinkLogs.push_back(std::string(level) + " " + m + (e ? ": " + e.message() : ""));
      };
      s.onInteraction = [this](const ACPInteractionEvent& e) {
        std::lock_guard lk(mu);
        interactions.push_back(e);
      };
      s.core = core;
      s.turn = &t;
      s.ctx = ctx;
      s.ledger = core->ledgers().ledger(ledgerPath(dir.path(), ses), ses).value();
      s.turnID = t.TurnID();
      EXPECT_TRUE(s.ledger->begin(s.turnID, false).has_value());
      s.local = route;
      s.toolRoute = route;
      s.policy = {{"bash", "ask"}, {"read", "allow"}, {"write", "deny"}, {"computer_action", "ask"}};
      s.hostAsk = {"computer_action"};
      s.model = "m-1";
      s.setInput("in_1");
      if (setup) setup(s);
      body(s, ctx);
      ledger = s.ledger;
      done->set_value();
      return base::Error();
    };
    Answer a = call("turn.start", startParams(ses, "turn_" + ses));
    ASSERT_EQ(a.code, 0) << a.message;
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(waitIdle(ses));
  }
  std::vector<RecordedEvent> eventsOf(const std::string& ses, const std::string& type) {
    std::vector<RecordedEvent> out;
    for (auto& e : ackedOf(ses))
      if (e.Type == type) out.push_back(e);
    return out;
  }
  void answer(const std::string& outcome) {
    std::lock_guard lk(mu);
    answerWith = outcome;
  }

  testsupport::TempDir dir;
  std::shared_ptr<Core> core;
  std::shared_ptr<TestRoute> route = std::make_shared<TestRoute>();
  std::shared_ptr<AcpLedger> ledger;
  std::atomic<int> checks{0}, approvals{0};
  std::string answerWith;
  std::vector<std::string> sinkLogs;
  std::vector<ACPInteractionEvent> interactions;
  std::thread responder;
  std::atomic<bool> stopResponder{false};
};

BrainCall bc(const std::string& id, const std::string& name, json::Value input = json::Value::object()) {
  BrainCall c{.ID = id, .Name = name};
  for (auto& [k, v] : input.items()) c.Input[k] = v;
  return c;
}

TEST_F(SinkTest, DeltasAndMessagesShareOneEventIdPerStream) {
  runTurn("ses_d", [](AcpTurn& s, const base::Context&) {
    s.Delta("thinking", "m1", "a");
    s.Delta("thinking", "m1", "b");
    s.Message("thinking", "m1", "ab");
    s.Delta("thinking", "m1", "c");
    s.Message("message", "m2", "hi");
    s.Message("other", "m3", "yo");
  });
  ASSERT_TRUE(platform->WaitDeltas(3, 10s));
  auto deltas = platform->Deltas();
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[0].EventID, deltas[1].EventID);
  EXPECT_NE(deltas[2].EventID, deltas[0].EventID);
  EXPECT_EQ(deltas[0].Type, "agent.thinking");
  EXPECT_EQ(deltas[0].Event["index"], 0);
  EXPECT_EQ(deltas[1].Event["index"], 1);
  EXPECT_EQ(deltas[2].Event["index"], 0);
  auto thinking = eventsOf("ses_d", "agent.thinking");
  ASSERT_EQ(thinking.size(), 1u);
  EXPECT_EQ(thinking[0].EventID, deltas[0].EventID);
  EXPECT_EQ(thinking[0].Event["content"][0]["text"], "ab");
  EXPECT_EQ(eventsOf("ses_d", "agent.message").size(), 2u);
  EXPECT_TRUE(ledger->inputBegun("in_1"));
}

TEST_F(SinkTest, ToolUseIsAnnouncedOnceAndResultsAreAcknowledged) {
  runTurn("ses_u", [this](AcpTurn& s, const base::Context& ctx) {
    s.ToolUse(bc("c1", "bash", {{"command", "ls"}}), "");
    // The permission question announces nothing new; its permission is the first one's.
    EXPECT_EQ(s.Permission(ctx, bc("c1", "read", {{"command", "ls"}})).Outcome, "allow");
    s.ToolResult("c1", {ContentBlock{.Type = "text", .Text = "out"}}, false);
    s.ToolResult("never", {}, true);
    // Once the cloud has the result, the call is not announced again.
    ASSERT_TRUE(waitFor([&] { return s.ledger->call("c1").reported; }));
    EXPECT_EQ(s.toolUse("c1", "bash", {{"command", "ls"}}, "ask"), "");
  });
  auto uses = eventsOf("ses_u", "agent.tool_use");
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(json::Encode(uses[0].Event).value(),
            R"({"type":"agent.tool_use","name":"bash","input":{"command":"ls"},"evaluated_permission":{"type":"ask"}})");
  auto results = eventsOf("ses_u", "agent.tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(json::Encode(results[0].Event).value(),
            R"({"type":"agent.tool_result","tool_use_id":")" + uses[0].EventID +
                R"(","content":[{"type":"text","text":"out"}],"is_error":false})");
  ASSERT_TRUE(waitFor([&] { return ledger->call("c1").reported && ledger->call("c1").useReported; }));
  auto c = ledger->call("c1");
  EXPECT_EQ(c.toolUseID, uses[0].EventID);
  EXPECT_EQ(c.permission, "ask");
  EXPECT_TRUE(ledger->unreported().empty());

}

TEST_F(SinkTest, PermissionQuestions) {
  struct Case {
    std::string name;
    BrainCall call;
    std::string platformAnswer;  // "" leaves the question unanswered
    std::string want, message;
    bool asked;
    std::string recorded;
  } cases[] = {
      {"policy deny", bc("p1", "write"), "allow", "deny", "The tool write is not allowed in this session.", false, ""},
      {"policy allow", bc("p2", "read"), "allow", "allow", "", false, ""},
      {"asked and allowed", bc("p3", "bash", {{"command", "a"}}), "allow", "allow", "", true, "allow"},
      {"asked and denied", bc("p4", "bash", {{"command", "b"}}), "deny", "deny", "The user denied this tool call.",
       true, "deny"},
      {"other answer", bc("p5", "bash", {{"command", "c"}}), "expired", "canceled", "", true, ""},
      {"refused by the computer check", bc("p6", "computer_action", {{"refuse", 1}}), "allow", "allow", "", false, ""},
      {"host allows", bc("p7", "computer_action", {{"action", "click"}}), "allow", "allow", "", false, "allow"},
      {"host asks", bc("p8", "computer_action", {{"needs", 1}}), "allow", "allow", "", true, "allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.platformAnswer);
    size_t before = platform->Requests("interaction.request").size();
    std::string ses = "ses_p" + c.call.ID;
    runTurn(ses, [&](AcpTurn& s, const base::Context& ctx) {
      auto d = s.Permission(ctx, c.call);
      EXPECT_EQ(d.Outcome, c.want);
      EXPECT_EQ(d.Message, c.message);
    });
    size_t asked = platform->Requests("interaction.request").size() - before;
    EXPECT_EQ(asked, c.asked ? 1u : 0u);
    auto rec = ledger->call(c.call.ID);
    EXPECT_EQ(rec.decision, c.recorded);
    if (!c.recorded.empty()) {
      EXPECT_EQ(rec.interactionID, ApprovalID(ses, "turn_" + ses, c.call.ID));
    }
    if (c.asked) {
      auto q = platform->Requests("interaction.request").back().Params;
      EXPECT_EQ(q["interaction_id"], ApprovalID(ses, "turn_" + ses, c.call.ID));
      EXPECT_EQ(q["kind"], "permission");
      EXPECT_EQ(q["tool_use_id"], rec.toolUseID);
      std::lock_guard lk(mu);
      ASSERT_GE(interactions.size(), 2u);
      EXPECT_EQ(interactions[interactions.size() - 2].Phase, "requested");
      EXPECT_EQ(interactions.back().Phase, "ended");
      EXPECT_EQ(interactions.back().Outcome, c.platformAnswer);
    }
  }
  // A computer refusal is answered on the call without asking anyone.
  answer("allow");
  runTurn("ses_cua", [&](AcpTurn& s, const base::Context& ctx) {
    auto call = bc("k1", "computer_action", {{"refuse", 1}});
    EXPECT_EQ(s.Permission(ctx, call).Outcome, "allow");
    (void)s.Call(ctx, call);
  });
  std::lock_guard lk(route->mu);
  ASSERT_FALSE(route->seen.empty());
  auto& seen = route->seen.back();
  ASSERT_TRUE(seen.check.has_value());
  ASSERT_TRUE(seen.check->has_value());
  EXPECT_EQ((*seen.check)->Text, "cua_refused: not this window");
  EXPECT_EQ(seen.model, "m-1");
}

TEST_F(SinkTest, RecordedDecisionsWithdrawnQuestionsAndOneApproverConsult) {
  runTurn("ses_r", [&](AcpTurn& s, const base::Context& ctx) {
    // Recorded "allow" (as after a restart): no new interaction.
    ASSERT_FALSE(s.ledger->decide(s.turnID, "r1", "allow", "appr_x", "bash", {{"command", "ls"}}));
    EXPECT_EQ(s.Permission(ctx, bc("r1", "bash", {{"command", "ls"}})).Outcome, "allow");
    // Withdrawn because the context ended, then asked again: canceled at once.
    answer("");
    auto [short_, cancel] = base::WithTimeout(ctx, 300ms);
    EXPECT_EQ(s.Permission(short_, bc("r2", "bash", {{"command", "x"}})).Outcome, "canceled");
    cancel();
    EXPECT_EQ(s.Permission(ctx, bc("r2", "bash", {{"command", "x"}})).Outcome, "canceled");
    // Two questions for one computer call consult the approver once.
    auto cua = bc("r3", "computer_action", {{"action", "click"}});
    EXPECT_EQ(s.Permission(ctx, cua).Outcome, "allow");
    EXPECT_EQ(s.Permission(ctx, cua).Outcome, "allow");
  });
  EXPECT_EQ(platform->Requests("interaction.request").size(), 1u);
  EXPECT_EQ(approvals.load(), 1);
  EXPECT_EQ(checks.load(), 1);
  auto uses = eventsOf("ses_r", "agent.tool_use");
  EXPECT_EQ(uses.size(), 3u);
}

TEST_F(SinkTest, ExistingProfileRequestsOutsideTheLocalRouteAreRefused) {
  auto req = bc("b1", "computer_action",
                {{"action", "browser"},
                 {"BROWSER", {{"method", "prepare"}, {"mode", "existing_profile"}, {"url", "https://x.test"}}}});
  req.Input["browser"] = json::Value{{"method", "prepare"}, {"mode", "existing_profile"}, {"url", "https://x.test"}};
  runTurn("ses_b", [&](AcpTurn& s, const base::Context& ctx) {
    auto d = s.Permission(ctx, req);
    EXPECT_EQ(d.Outcome, "deny");
    EXPECT_EQ(d.Message,
              "browser_existing_profile_unavailable: Your signed-in Chrome is available only to an admitted agent on "
              "this computer.");
    auto r = s.Call(ctx, req);
    EXPECT_EQ(r.Code, "browser_existing_profile_unavailable");
  }, [](AcpTurn& s) {
    s.local = nullptr;  // a remote turn
  });
  auto uses = eventsOf("ses_b", "agent.tool_use");
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(json::Encode(uses[0].Event).value(),
            R"({"type":"agent.tool_use","name":"computer_action","input":{"action":"browser","browser":{"method":"prepare"}},)"
            R"("evaluated_permission":{"type":"deny"}})");
  EXPECT_TRUE(route->seen.empty());
  EXPECT_EQ(localBrowserScope("computer_action", {{"action", "browser"}, {"browser", {{"method", "click"}}}}),
            browserScopeTab);
  EXPECT_EQ(localBrowserScope("bash", {}), browserScopeFallback);
  EXPECT_EQ(localBrowserScope("read", {}), browserScopeNone);
}

TEST_F(SinkTest, CustomToolsAndQuestions) {
  answerCustomTools([](const RecordedEvent& e) -> std::optional<json::Value> {
    const auto& in = e.Event["input"];
    if (in.contains("hang")) return std::nullopt;
    if (in.contains("empty")) return json::Value{{"content", json::Value::array()}};
    if (e.Event["name"] == "ask_user_question")
      return json::Value{{"content", json::Value::array({{{"type", "text"}, {"text", "B"}}})}};
    return json::Value{{"content", json::Value::array({{{"type", "text"}, {"text", "one"}},
                                                       {{"type", "image"}, {"data", "AA=="}, {"mime_type", "image/png"}},
                                                       {{"type", "text"}, {"text", ""}},
                                                       {{"type", "text"}, {"text", "two"}}})},
                       {"is_error", true}};
  });
  json::Value qs = json::Value::array({json::Value{{"question", "A or B?"}}});
  std::string withdrawnID;
  runTurn("ses_c", [&](AcpTurn& s, const base::Context& ctx) {
    EXPECT_EQ(s.Call(ctx, bc("q0", "ask_user_question")).Text, "invalid_tool_input: questions is required");
    EXPECT_EQ(s.Call(ctx, bc("q0", "ask_user_question", {{"questions", json::Value::array()}})).Code,
              "invalid_tool_input");
    auto r = s.Call(ctx, bc("q1", "ask_user_question", {{"questions", qs}}));
    EXPECT_EQ(r.Outcome, "executed");
    EXPECT_EQ(r.Text, "The user answered: B");
    EXPECT_EQ(s.Call(ctx, bc("q2", "ask_user_question", {{"questions", qs}, {"empty", 1}})).Text,
              "The user gave no answer.");
    auto t = s.Call(ctx, bc("t1", "lookup"));
    EXPECT_EQ(t.Text, "one\ntwo");
    EXPECT_TRUE(t.IsError);
    EXPECT_EQ(s.Permission(ctx, bc("t1", "lookup")).Outcome, "allow");
    auto [short_, cancel] = base::WithTimeout(ctx, 300ms);
    auto w = s.Call(short_, bc("t2", "lookup", {{"hang", 1}}));
    cancel();
    EXPECT_EQ(w.Text, "canceled: The call was withdrawn before the user answered.");
    withdrawnID = customToolUseID("ses_c", s.turnID, "t2");
    EXPECT_EQ(s.Call(ctx, bc("t3", "banned")).Text, "permission_denied: the banned tool is not allowed in this session");
  }, [](AcpTurn& s) {
    s.custom = {"lookup", "banned"};
    s.policy["banned"] = "deny";
  });
  // Custom tools are not announced as tool uses; a withdrawn one gets an error result.
  EXPECT_TRUE(eventsOf("ses_c", "agent.tool_use").empty());
  auto results = eventsOf("ses_c", "agent.tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Event["tool_use_id"], withdrawnID);
  EXPECT_EQ(results[0].Event["is_error"], true);
  auto id = customToolUseID("ses_c", "turn_1", "call_1");
  EXPECT_EQ(id, customToolUseID("ses_c", "turn_1", "call_1"));
  EXPECT_NE(id, customToolUseID("ses_c", "turn_1", "call_2"));
  ASSERT_EQ(id.size(), std::string("evt_ses_c_ask_").size() + 16);
  EXPECT_TRUE(id.starts_with("evt_ses_c_ask_"));
  std::lock_guard lk(mu);
  bool sawQuestion = false;
  for (auto& e : interactions) sawQuestion |= e.Kind == "question" && e.Phase == "ended" && e.Outcome == "withdrawn";
  EXPECT_TRUE(sawQuestion);
}

TEST_F(SinkTest, CallsGoToTheirRoutes) {
  auto platformRoute = std::make_shared<TestRoute>();
  runTurn("ses_k", [&](AcpTurn& s, const base::Context& ctx) {
    s.ToolUse(bc("k1", "bash", {{"command", "ls"}}), "allow");
    EXPECT_EQ(s.Call(ctx, bc("k1", "bash", {{"command", "ls"}})).Text, "ran bash");
    EXPECT_EQ(s.Call(ctx, bc("k2", "web_search")).Text, "ran web_search");
    // The local route's browser refusal is the result.
    route->scope = [](const base::Context& c, int) -> AcpLocalRoute::ScopeCheck {
      return {.ctx = c, .refusal = acpRefusal("stale_turn", "the turn this tool call belongs to is over")};
    };
    EXPECT_EQ(s.Call(ctx, bc("k3", "bash")).Code, "stale_turn");
    route->scope = nullptr;
  }, [&](AcpTurn& s) {
    s.platform = {"web_search"};
    s.platformRoute = platformRoute;
  });
  ASSERT_EQ(route->seen.size(), 1u);
  EXPECT_EQ(route->seen[0].call.ToolUseID, ledger->call("k1").toolUseID);
  EXPECT_EQ(route->seen[0].call.ApprovalID, "");
  EXPECT_EQ(platformRoute->seen.size(), 1u);
}

}  // namespace
}  // namespace qevexecutor
