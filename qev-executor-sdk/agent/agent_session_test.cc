// Agent sessions around their turns, end to end on the loopback executor
// service: questions to the platform, custom tool calls, session.close,
// sessions lost with the lease, suspension of idle sessions, history paging
// and compaction requests.
#include <gtest/gtest.h>

#include <future>

#include "base/mutex.h"
#include "qev-executor-sdk/testing/agent_testing.h"

namespace qevexecutor {
namespace {

using namespace agenttest;
using Req = FakeAgentPlatform::RecordedRequest;
using ReqAnswer = FakeAgentPlatform::RequestAnswer;

// A handler that keeps sessions resident and compacts them.
class LifecycleHandler : public CompactingHandler, public AgentSessionSuspender {
 public:
  std::atomic<int64_t> limit{0};
  base::Mutex suspendMu;
  std::vector<std::string> suspendCalls GUARDED_BY(suspendMu);
  std::set<std::string> failSuspend;

  int64_t MaxResidentSessions() override { return limit.load(); }
  base::Error SuspendSession(const base::Context&, const std::string& id) override {
    std::lock_guard lock(suspendMu);
    suspendCalls.push_back(id);
    if (failSuspend.contains(id)) return base::New("cannot suspend " + id);
    return {};
  }
  std::vector<std::string> suspended() {
    std::lock_guard lock(suspendMu);
    return suspendCalls;
  }
};

class AgentSessionTest : public AgentTest {
 protected:
  // Runs fn as the body of one turn on session ses and hands back what it
  // returned once the turn is over.
  template <class T>
  std::future<T> turnDoing(const std::string& ses, const std::string& turn,
                           std::function<T(const base::Context&, AgentTurn&)> fn) {
    auto done = std::make_shared<std::promise<T>>();
    auto f = done->get_future();
    handler->run = [fn, done](const base::Context& ctx, AgentTurn& t) {
      done->set_value(fn(ctx, t));
      return base::Error();
    };
    Answer a = call("turn.start", startParams(ses, turn));
    EXPECT_EQ(a.code, 0) << a.message;
    return f;
  }
  std::shared_ptr<detail::AgentSession> record(const std::string& ses) {
    return detail::runtimeOf(*client)->session(ses, false);
  }
  json::Value response(const std::string& ses, const std::string& id, const std::string& outcome = "allow") {
    return json::Value{{"session_id", ses}, {"interaction_id", id}, {"outcome", outcome}};
  }
  bool accepted(const Answer& a) { return a.code == 0 && a.result.value("accepted", false); }
};

// ---- Interactions ----

TEST_F(AgentSessionTest, InteractionIsAskedAfterEarlierEventsAndAnsweredOnce) {
  size_t ackedWhenAsked = 0;
  platform->SetRequestScript([&](const Req& r, int) {
    if (r.Method == "interaction.request") ackedWhenAsked = ackedOf("ses_q").size();
    return ReqAnswer{};
  });
  start();
  auto res = turnDoing<base::Result<InteractionResponseParams>>("ses_q", "turn_q", [](const base::Context& ctx, AgentTurn& t) {
    (void)t.Emit(json::Value{{"type", "agent.message"}});
    return t.RequestInteraction(ctx, InteractionRequestParams{.Kind = "permission",
                                                                  .ToolUseID = "tu_1",
                                                                  .ToolName = "bash",
                                                                  .ToolInput = json::Value{{"command", "ls"}},
                                                                  .Scopes = {"once", "session"}});
  });
  ASSERT_TRUE(platform->WaitRequests("interaction.request", 1, 10s));
  // Running and the message went first; the id takes the session's next number.
  EXPECT_EQ(ackedWhenAsked, 2u);
  json::Value q = platform->Requests("interaction.request")[0].Params;
  EXPECT_EQ(json::Encode(q).value(),
            R"({"session_id":"ses_q","turn_id":"turn_q","interaction_id":"int_ses_q_3","kind":"permission",)"
            R"("tool_use_id":"tu_1","tool_name":"bash","tool_input":{"command":"ls"},"scopes":["once","session"]})");
  EXPECT_FALSE(accepted(call("interaction.response", response("ses_other", "int_ses_q_3"))));
  EXPECT_FALSE(accepted(call("interaction.response", response("ses_q", "int_unknown"))));
  json::Value answer = response("ses_q", "int_ses_q_3");
  answer["answers"] = json::Value::array({"yes"});
  EXPECT_TRUE(accepted(call("interaction.response", answer)));
  EXPECT_FALSE(accepted(call("interaction.response", answer)));
  auto got = res.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Outcome, "allow");
  EXPECT_EQ(got->Answers, std::vector<std::string>{"yes"});
  ASSERT_TRUE(waitIdle("ses_q"));
  // Number 3 went to the question: the end event after running and the message is 4.
  auto evs = ackedOf("ses_q");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2].EventID, "evt_ses_q_4");
  EXPECT_TRUE(platform->Requests("interaction.cancel").empty());
}

TEST_F(AgentSessionTest, InteractionExpiryAndBadTimes) {
  start();
  struct Case {
    std::string name, expiresAt;
    std::string error;    // the call's error, or
    std::string outcome;  // the answer's outcome
    size_t cancels;
  } cases[] = {
      {"in the past", "2001-02-03T04:05:06Z", "", "expired", 1},
      {"unreadable", "next tuesday", "qevexecutor: expires_at: ", "", 0},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ses = fmt::format("ses_x{}", ++n);
    size_t asked = platform->Requests("interaction.request").size();
    size_t cancels = platform->Requests("interaction.cancel").size();
    auto res = turnDoing<base::Result<InteractionResponseParams>>(ses, "turn_x", [&](const base::Context& ctx, AgentTurn& t) {
      return t.RequestInteraction(ctx, {.InteractionID = "int_a", .Kind = "permission", .ExpiresAt = c.expiresAt});
    });
    auto got = res.get();
    ASSERT_TRUE(waitIdle(ses));
    EXPECT_EQ(platform->Requests("interaction.request").size(), asked + 1);  // asked in both cases
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Outcome, c.outcome);
      EXPECT_EQ(got->SessionID, ses);
      EXPECT_EQ(got->InteractionID, "int_a");
    }
    auto all = platform->Requests("interaction.cancel");
    ASSERT_EQ(all.size(), cancels + c.cancels);
    if (c.cancels) {
      EXPECT_EQ(all.back().Params["reason"], "expired");
      EXPECT_EQ(all.back().Params["interaction_id"], "int_a");
    }
    // Nobody waits any longer: a late answer is refused.
    EXPECT_FALSE(accepted(call("interaction.response", response(ses, "int_a"))));
  }
}

TEST_F(AgentSessionTest, ReAskedInteractionFailsAtOnce) {
  start();
  std::promise<void> firstAsked;
  auto res = turnDoing<std::vector<std::string>>("ses_r", "turn_r", [&](const base::Context& ctx, AgentTurn& t) {
    std::vector<std::string> out;
    auto ask = [&](const std::string& expires) {
      auto r = t.RequestInteraction(ctx, {.InteractionID = "int_same", .Kind = "permission", .ExpiresAt = expires});
      return r ? "answer " + r->Outcome : r.error().message();
    };
    // Pending: a second question under the id, asked while the first waits.
    auto first = std::async(std::launch::async, [&] { return ask(""); });
    (void)platform->WaitRequests("interaction.request", 1, 10s);
    out.push_back(ask(""));
    firstAsked.set_value();
    out.push_back(first.get());
    // Answered before: asked again after the platform answered.
    out.push_back(ask(""));
    return out;
  });
  firstAsked.get_future().wait();
  EXPECT_TRUE(accepted(call("interaction.response", response("ses_r", "int_same", "deny"))));
  auto out = res.get();
  const std::string refused = "qevexecutor: interaction int_same is already pending or answered";
  EXPECT_EQ(out, (std::vector<std::string>{refused, "answer deny", refused}));
  EXPECT_EQ(platform->Requests("interaction.request").size(), 1u);
  ASSERT_TRUE(waitIdle("ses_r"));
}

TEST_F(AgentSessionTest, UnansweredInteractionIsWithdrawnWhenTheTurnIsCanceled) {
  start();
  auto res = turnDoing<base::Result<InteractionResponseParams>>("ses_c", "turn_c", [](const base::Context& ctx, AgentTurn& t) {
    return t.RequestInteraction(ctx, {.InteractionID = "int_c", .Kind = "question",
                                          .Question = InteractionQuestion{.Prompt = "pick",
                                                                          .Options = {{.ID = "a", .Label = "A"}},
                                                                          .AllowFreeText = true}});
  });
  ASSERT_TRUE(platform->WaitRequests("interaction.request", 1, 10s));
  EXPECT_EQ(platform->Requests("interaction.request")[0].Params["question"],
            (json::Value{{"prompt", "pick"},
                         {"options", json::Value::array({json::Value{{"id", "a"}, {"label", "A"}}})},
                         {"allow_free_text", true}}));
  ASSERT_TRUE(call("turn.cancel", json::Value{{"session_id", "ses_c"}, {"turn_id", "turn_c"}}).result["canceled"]);
  auto got = res.get();
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(platform->WaitRequests("interaction.cancel", 1, 10s));
  EXPECT_EQ(platform->Requests("interaction.cancel")[0].Params,
            (json::Value{{"session_id", "ses_c"}, {"interaction_id", "int_c"}, {"reason", "turn_canceled"}}));
  EXPECT_FALSE(accepted(call("interaction.response", response("ses_c", "int_c"))));
}

TEST_F(AgentSessionTest, FailedWithdrawalIsLogged) {
  platform->SetRequestScript([](const Req& r, int) {
    if (r.Method == "interaction.cancel") return ReqAnswer{.Kind = ReqAnswer::Error, .Code = -32602};
    return ReqAnswer{};
  });
  start();
  auto res = turnDoing<base::Result<InteractionResponseParams>>("ses_w", "turn_w", [](const base::Context& ctx, AgentTurn& t) {
    return t.RequestInteraction(ctx, {.InteractionID = "int_w", .ExpiresAt = "2001-01-01T00:00:00Z"});
  });
  EXPECT_EQ(res.get()->Outcome, "expired");
  EXPECT_EQ(countLogs("warn", "interaction.cancel for int_w failed"), 1u);
  ASSERT_TRUE(waitIdle("ses_w"));
}

// ---- Custom tools ----

TEST_F(AgentSessionTest, CustomToolResultOnCue) {
  start();
  std::promise<void> secondWaiting;
  auto res = turnDoing<std::vector<AgentTurn::CustomToolCall>>("ses_t", "turn_t", [&](const base::Context& ctx, AgentTurn& t) {
    std::vector<AgentTurn::CustomToolCall> out;
    out.push_back(t.requestCustomTool(ctx, "ctu_1", "lookup", json::Value{{"q", 1}}));
    // The second gives up after a moment; its result then finds nobody.
    auto [c, cancel] = base::WithTimeout(ctx, 100ms);
    out.push_back(t.requestCustomTool(c, "ctu_2", "lookup", json::Value::array()));
    cancel();
    // Either id again is refused at once: its event id is taken and no result could be accepted.
    for (const char* again : {"ctu_1", "ctu_2"}) {
      auto [c2, cancel2] = base::WithTimeout(ctx, 5s);
      out.push_back(t.requestCustomTool(c2, again, "lookup", json::Value::object()));
      cancel2();
    }
    return out;
  });
  ASSERT_TRUE(platform->WaitAcked([](auto& evs) { return !evs.empty() && evs.back().EventID == "ctu_1"; }, 10s));
  auto ev = ackedOf("ses_t").back();
  EXPECT_EQ(ev.Event, (json::Value{{"type", "agent.custom_tool_use"}, {"name", "lookup"}, {"input", {{"q", 1}}}}));
  json::Value result{{"session_id", "ses_t"},
                     {"tool_use_id", "ctu_1"},
                     {"content", json::Value::array({{{"type", "text"}, {"text", "42"}}})},
                     {"is_error", true}};
  EXPECT_FALSE(accepted(call("agent.custom_tool_result", json::Value{{"session_id", "nope"}, {"tool_use_id", "ctu_1"}})));
  EXPECT_TRUE(accepted(call("agent.custom_tool_result", result)));
  EXPECT_FALSE(accepted(call("agent.custom_tool_result", result)));
  auto out = res.get();
  ASSERT_EQ(out.size(), 4u);
  for (size_t i : {2u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].Err.message(), fmt::format("qevexecutor: custom tool use {} is already pending or answered",
                                                i == 2 ? "ctu_1" : "ctu_2"));
    EXPECT_EQ(out[i].EventID, "");
  }
  EXPECT_FALSE(out[0].Err);
  EXPECT_EQ(out[0].EventID, "ctu_1");
  ASSERT_EQ(out[0].Result.Content.size(), 1u);
  EXPECT_EQ(out[0].Result.Content[0].Text, "42");
  EXPECT_TRUE(out[0].Result.IsError);
  // The array input went as an empty object; the wait ended without a result.
  EXPECT_TRUE(out[1].Err);
  EXPECT_EQ(out[1].EventID, "ctu_2");
  result["tool_use_id"] = "ctu_2";
  EXPECT_FALSE(accepted(call("agent.custom_tool_result", result)));
  ASSERT_TRUE(waitIdle("ses_t"));
  size_t uses = 0;
  for (auto& e : ackedOf("ses_t")) {
    uses += e.Type == "agent.custom_tool_use";
    if (e.EventID == "ctu_2") {
      EXPECT_EQ(e.Event["input"], json::Value::object());
    }
  }
  EXPECT_EQ(uses, 2u);
}

// ---- session.close ----

TEST_F(AgentSessionTest, CloseOfAnUnknownSession) {
  start();
  Answer a = call("session.close", json::Value{{"session_id", "ses_none"}, {"reason", "done"}});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.result, (json::Value{{"closed", false}}));
  EXPECT_TRUE(handler->closed().empty());
  EXPECT_FALSE(platform->WaitRequests("session.ended", 1, 200ms));
}

TEST_F(AgentSessionTest, CloseDuringARunningTurn) {
  std::vector<std::string> typesAtClose;
  handler->close = [&](const base::Context&, const std::string& id, const std::string&) {
    for (auto& e : ackedOf(id)) typesAtClose.push_back(e.Type + ":" + e.Event.value("turn_outcome", ""));
    return base::Error();
  };
  start();
  handler->run = [](const base::Context& ctx, AgentTurn&) {
    (void)ctx.Sleep(60s);
    return base::Error();
  };
  ASSERT_EQ(call("turn.start", startParams("ses_k", "turn_1")).code, 0);
  Answer a = call("session.close", json::Value{{"session_id", "ses_k"}, {"reason", "user_closed"}});
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_TRUE(a.result["closed"].get<bool>());
  // The end events were delivered before the handler closed the session.
  EXPECT_EQ(typesAtClose, (std::vector<std::string>{"session.status_running:", "session.status_idle:canceled"}));
  EXPECT_EQ(handler->closed(), (std::vector<std::pair<std::string, std::string>>{{"ses_k", "user_closed"}}));
  ASSERT_TRUE(platform->WaitRequests("session.ended", 1, 10s));
  EXPECT_EQ(platform->Requests("session.ended")[0].Params,
            (json::Value{{"session_id", "ses_k"}, {"reason", "user_closed"}}));
  EXPECT_FALSE(record("ses_k"));
  // The same turn id starts anew on a fresh record numbering from 1.
  handler->run = nullptr;
  ASSERT_EQ(call("turn.start", startParams("ses_k", "turn_1")).code, 0);
  EXPECT_EQ(handler->opens.load(), 2);
  ASSERT_TRUE(waitIdle("ses_k", 2));
  auto evs = ackedOf("ses_k");
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[2].Sequence, 1);
  EXPECT_EQ(evs[2].EventID, "evt_ses_k_1");
  // A second close of the unknown id afterwards is a no-op, as is a close of a closed record.
  EXPECT_TRUE(call("session.close", json::Value{{"session_id", "ses_k"}, {"reason", "x"}}).result["closed"]);
  EXPECT_FALSE(call("session.close", json::Value{{"session_id", "ses_k"}, {"reason", "x"}}).result["closed"]);
}

TEST_F(AgentSessionTest, FailedCloseLeavesTheSessionOpen) {
  std::atomic<bool> refuse{true};
  handler->close = [&](const base::Context&, const std::string&, const std::string&) {
    return refuse ? NewRPCError(-32013, "busy elsewhere") : base::Error();
  };
  start();
  ASSERT_EQ(call("turn.start", startParams("ses_f", "turn_1")).code, 0);
  ASSERT_TRUE(waitIdle("ses_f"));
  ASSERT_TRUE(waitNoTurn("ses_f"));
  Answer a = call("session.close", json::Value{{"session_id", "ses_f"}, {"reason", "r"}});
  EXPECT_EQ(a.code, -32013);
  EXPECT_EQ(a.message, "busy elsewhere");
  // Not closing any more: turns start again, and a later close succeeds.
  ASSERT_EQ(call("turn.start", startParams("ses_f", "turn_2")).code, 0);
  ASSERT_TRUE(waitIdle("ses_f", 2));
  ASSERT_TRUE(waitNoTurn("ses_f"));
  refuse = false;
  EXPECT_TRUE(call("session.close", json::Value{{"session_id", "ses_f"}, {"reason", "r"}}).result["closed"]);
  EXPECT_TRUE(platform->WaitRequests("session.ended", 1, 10s));
}

TEST_F(AgentSessionTest, FailedSessionEndedIsLogged) {
  platform->SetRequestScript([](const Req& r, int) {
    if (r.Method == "session.ended") return ReqAnswer{.Kind = ReqAnswer::Error, .Code = -32602};
    return ReqAnswer{};
  });
  start();
  ASSERT_EQ(call("turn.start", startParams("ses_n", "turn_1")).code, 0);
  ASSERT_TRUE(waitIdle("ses_n"));
  ASSERT_TRUE(waitNoTurn("ses_n"));
  EXPECT_TRUE(call("session.close", json::Value{{"session_id", "ses_n"}, {"reason", "r"}}).result["closed"]);
  EXPECT_TRUE(waitFor([&] { return countLogs("warn", "session.ended for ses_n failed") == 1; }));
}

// ---- Lost sessions ----

TEST_F(AgentSessionTest, LeaseLossClosesEachSessionAndSparesAReplacedRecord) {
  fx->Answer("executor.register",
             R"({"executor_id":"exe_fake","connection_id":"conn_fake","server_time":"2026-01-01T00:00:00Z",)"
             R"("heartbeat_interval_ms":0,"lease_ttl_ms":50,"protocol":"qev.executor.v1.1"})");
  std::promise<void> releaseLoss;
  auto released = releaseLoss.get_future().share();
  std::atomic<int> lossCloses{0};
  handler->close = [&, released](const base::Context&, const std::string& id, const std::string& reason) {
    if (reason != "lease_expired") return base::Error();
    lossCloses++;
    if (id == "ses_b") released.wait();
    return id == "ses_a" ? base::New("handler refused") : base::Error();
  };
  handler->run = [](const base::Context& ctx, AgentTurn& t) {
    if (t.SessionID() == "ses_a") (void)ctx.Sleep(60s);
    return base::Error();
  };
  start();
  ASSERT_EQ(call("turn.start", startParams("ses_a", "turn_1")).code, 0);
  ASSERT_EQ(call("turn.start", startParams("ses_b", "turn_1")).code, 0);
  ASSERT_TRUE(waitIdle("ses_b"));
  auto oldB = record("ses_b");
  // An outage longer than the lease.
  fx->RefuseUpgrade(503);
  fx->LatestControlChannel()->Drop();
  ASSERT_TRUE(waitFor([&] { return lossCloses.load() == 2; }));
  fx->RefuseUpgrade(0);
  ASSERT_TRUE(fx->WaitChannel(10s));
  ASSERT_TRUE(waitFor([&] { return client->State() == ConnectionState::Ready; }));
  // A's turn was cancelled; its record is gone even though the handler failed.
  ASSERT_TRUE(waitFor([&] { return !record("ses_a"); }));
  EXPECT_EQ(countLogs("warn", "session ses_a was not closed after the executor lease expired"), 1u);
  EXPECT_EQ(countLogs("info", "session ses_a stopped: executor lease expired"), 1u);
  // B is replaced while its loss is still closing: a new turn makes a new record.
  ASSERT_TRUE(call("session.close", json::Value{{"session_id", "ses_b"}, {"reason", "r"}}).result["closed"]);
  ASSERT_EQ(call("turn.start", startParams("ses_b", "turn_9")).code, 0);
  auto newB = record("ses_b");
  ASSERT_TRUE(newB);
  EXPECT_NE(newB, oldB);
  releaseLoss.set_value();
  ASSERT_TRUE(waitFor([&] { return countLogs("info", "session ses_b stopped: executor lease expired") == 1; }));
  EXPECT_EQ(record("ses_b"), newB);
  // No session.ended for a lost session (only the one close above).
  ASSERT_TRUE(platform->WaitRequests("session.ended", 1, 10s));
  EXPECT_EQ(platform->Requests("session.ended").size(), 1u);
  ASSERT_TRUE(waitIdle("ses_b", 2));
}

// ---- Suspension ----

TEST_F(AgentSessionTest, SurplusIdleSessionsAreSuspendedOldestFirst) {
  struct Case {
    std::string name;
    int64_t limit;
    bool failA;
    std::vector<std::string> calls;      // SuspendSession calls in order
    std::vector<std::string> suspended;  // marked suspended afterwards
  } cases[] = {
      {"limit 2", 2, false, {"ses_A"}, {"ses_A"}},
      {"limit 2, A fails", 2, true, {"ses_A", "ses_B"}, {"ses_B"}},
      {"limit 3", 3, false, {}, {}},
      {"no limit", 0, false, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (client) (void)client->Stop(base::Context::Background(), "next case");
    client.reset();
    platform.reset();  // unhooks the old one before the new one hooks in
    platform = std::make_unique<FakeAgentPlatform>(*fx);
    auto h = std::make_shared<LifecycleHandler>();
    h->limit = c.limit;
    if (c.failA) h->failSuspend.insert("ses_A");
    handler = h;
    {
      std::lock_guard lock(mu);
      logs.clear();
    }
    start(AgentCapability{}, h);
    for (const char* s : {"ses_A", "ses_B"}) {
      ASSERT_EQ(call("turn.start", startParams(s, "turn_1")).code, 0);
      ASSERT_TRUE(waitIdle(s));
      ASSERT_TRUE(waitNoTurn(s));
    }
    ASSERT_EQ(call("turn.start", startParams("ses_C", "turn_1")).code, 0);
    EXPECT_EQ(h->suspended(), c.calls);
    std::vector<std::string> marked;
    for (const char* s : {"ses_A", "ses_B", "ses_C"}) {
      auto r = record(s);
      std::lock_guard lock(r->mu);
      if (r->suspended) marked.push_back(s);
      EXPECT_FALSE(r->suspending);
    }
    EXPECT_EQ(marked, c.suspended);
    EXPECT_EQ(countLogs("warn", "suspending idle session ses_A failed; it stays resident"), c.failA ? 1u : 0u);
    ASSERT_TRUE(waitIdle("ses_C"));
    if (!c.suspended.empty()) {
      // A new turn makes a suspended session resident again.
      const std::string s = c.suspended[0];
      ASSERT_TRUE(waitNoTurn("ses_C"));
      ASSERT_EQ(call("turn.start", startParams(s, "turn_2")).code, 0);
      auto r = record(s);
      std::lock_guard lock(r->mu);
      EXPECT_FALSE(r->suspended);
    }
  }
}

TEST_F(AgentSessionTest, VictimsAreCountedAfreshEachCall) {
  auto h = std::make_shared<LifecycleHandler>();
  handler = h;
  start(AgentCapability{}, h);
  for (const char* s : {"ses_1", "ses_2", "ses_3"}) {
    ASSERT_EQ(call("turn.start", startParams(s, "turn_1")).code, 0);
    ASSERT_TRUE(waitIdle(s));
    ASSERT_TRUE(waitNoTurn(s));
  }
  auto rt = detail::runtimeOf(*client);
  // Three resident: one over a limit of 2, the oldest not kept.
  auto v = rt->claimVictim(2, "ses_3", {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, "ses_1");
  // While ses_1 is being suspended it no longer counts.
  EXPECT_FALSE(rt->claimVictim(2, "ses_3", {}));
  EXPECT_EQ(rt->claimVictim(1, "ses_3", {})->id, "ses_2");
  // Failed sessions and the kept one are never chosen.
  EXPECT_FALSE(rt->claimVictim(0, "ses_3", {}));
  EXPECT_FALSE(rt->claimVictim(0, "ses_x", {"ses_3"}));
}

// ---- History ----

json::Value historyPage(int64_t from, int64_t count, bool more) {
  json::Value evs = json::Value::array();
  for (int64_t i = 0; i < count; i++)
    evs.push_back(json::Value{{"qev_sequence", from + i},
                              {"id", fmt::format("evt_{}", from + i)},
                              {"type", "user.message"},
                              {"payload", {{"content", "hi"}}}});
  return json::Value{{"events", evs}, {"has_more", more}};
}

TEST_F(AgentSessionTest, HistoryPagesAsScripted) {
  using Script = std::function<ReqAnswer(const json::Value& params, int page)>;
  struct Case {
    std::string name;
    Script script;
    size_t events;
    std::string error;  // the turn start's error message, when it fails
    size_t requests;
    int64_t secondAfter = 0;  // the second request's after
  } cases[] = {
      {"two pages",
       [](const json::Value& p, int) {
         int64_t after = p.value("after", int64_t{0});
         return ReqAnswer{.Kind = ReqAnswer::Reply, .Value = after == 0 ? historyPage(1, 500, true) : historyPage(501, 3, false)};
       },
       503, "", 2, 500},
      {"method unknown", [](const json::Value&, int) { return ReqAnswer{.Kind = ReqAnswer::Error, .Code = -32601}; },
       0, "", 1},
      {"empty page with more",
       [](const json::Value& p, int) {
         int64_t after = p.value("after", int64_t{0});
         return ReqAnswer{.Kind = ReqAnswer::Reply, .Value = after == 0 ? historyPage(1, 2, true) : historyPage(0, 0, true)};
       },
       2, "", 2, 2},
      {"repeated page",
       [](const json::Value&, int) { return ReqAnswer{.Kind = ReqAnswer::Reply, .Value = historyPage(1, 500, true)}; },
       0, "qevexecutor: session.history did not advance past sequence 500", 2, 500},
      {"page going backwards",
       [](const json::Value& p, int) {
         int64_t after = p.value("after", int64_t{0});
         return ReqAnswer{.Kind = ReqAnswer::Reply, .Value = after == 0 ? historyPage(10, 3, true) : historyPage(2, 3, true)};
       },
       0, "qevexecutor: session.history did not advance past sequence 12", 2, 12},
      {"platform error", [](const json::Value&, int) { return ReqAnswer{.Kind = ReqAnswer::Error, .Code = -32603}; },
       0, "scripted", 1},
      {"endless pages, each one further",
       [](const json::Value& p, int) {
         return ReqAnswer{.Kind = ReqAnswer::Reply, .Value = historyPage(p.value("after", int64_t{0}) + 1, 1, true)};
       },
       0, "qevexecutor: session.history: more than 200 pages", 200, 1},
      {"page larger than asked",
       [](const json::Value&, int) { return ReqAnswer{.Kind = ReqAnswer::Reply, .Value = historyPage(1, 501, false)}; },
       0, "qevexecutor: session.history: a page of 501 events, more than the 500 asked", 1},
  };
  base::Mutex smu;
  Script current;
  std::vector<json::Value> seen;
  platform->SetRequestScript([&](const Req& r, int attempt) {
    if (r.Method != "session.history") return ReqAnswer{};
    std::lock_guard lock(smu);
    seen.push_back(r.Params);
    return current(r.Params, attempt);
  });
  std::atomic<size_t> got{0};
  handler->open = [&](const base::Context& ctx, const TurnStartParams& p) -> base::Result<TurnStartResult> {
    auto h = ReadSessionHistory(ctx, p.SessionID, p.TurnID);
    if (!h) return std::unexpected(h.error());
    got = h->size();
    return TurnStartResult{.Accepted = true};
  };
  start();
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(smu);
      current = c.script;
      seen.clear();
    }
    got = 0;
    std::string ses = fmt::format("ses_h{}", ++n);
    Answer a = call("turn.start", startParams(ses, "turn_1"));
    if (c.error.empty()) {
      EXPECT_EQ(a.code, 0) << a.message;
      EXPECT_EQ(got.load(), c.events);
    } else {
      EXPECT_NE(a.code, 0);
      EXPECT_EQ(a.message, c.error);
    }
    std::lock_guard lock(smu);
    ASSERT_EQ(seen.size(), c.requests);
    EXPECT_EQ(seen[0], (json::Value{{"session_id", ses}, {"turn_id", "turn_1"}, {"limit", 500}}));
    if (c.requests > 1) {
      EXPECT_EQ(seen[1].value("after", int64_t{0}), c.secondAfter);
    }
  }
  // Outside OpenTurn: refused before any request.
  auto r = ReadSessionHistory(base::Context::Background(), "ses_h1", "turn_1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "qevexecutor: ReadSessionHistory outside AgentHandler.OpenTurn");
}

json::Value ev(std::string id, std::string type, json::Value payload) {
  return json::Value{{"id", id}, {"type", type}, {"payload", payload}};
}

TEST(HistoryItemsTest, ConversationFromEvents) {
  auto text = [](const std::string& t) { return json::Value::array({{{"type", "text"}, {"text", t}}}); };
  struct Case {
    std::string name;
    std::vector<json::Value> events;
    std::vector<std::string> items;  // kind|text|call id|name|input|error
  } cases[] = {
      {"call then user",
       {ev("c1", "agent.tool_use", {{"name", "bash"}, {"input", {{"cmd", "ls"}}}}),
        ev("u1", "user.message", {{"content", "next"}})},
       {"call||c1|bash|{\"cmd\":\"ls\"}|0", "result|[no result was recorded for this call]|c1||{}|1", "user|next|||{}|0"}},
      {"matched results, by each id key",
       {ev("c1", "agent.tool_use", {{"name", "a"}}), ev("c2", "agent.mcp_tool_use", {{"name", 5}, {"input", "x"}}),
        ev("c3", "agent.custom_tool_use", {}),
        ev("r2", "agent.mcp_tool_result", {{"mcp_tool_use_id", "c2"}, {"content", text("two")}, {"is_error", true}}),
        ev("r1", "agent.tool_result", {{"tool_use_id", "c1"}, {"content", "one"}, {"is_error", "yes"}}),
        ev("r3", "user.custom_tool_result", {{"tool_use_id", ""}, {"custom_tool_use_id", "c3"}})},
       {"call||c1|a|{}|0", "call||c2||{}|0", "call||c3||{}|0", "result|two|c2||{}|1", "result|one|c1||{}|0",
        "result||c3||{}|0"}},
      {"result for no open call, after a message closed it",
       {ev("c1", "agent.tool_use", {{"name", "a"}}), ev("m", "agent.message", {{"content", text("done")}}),
        ev("r1", "agent.tool_result", {{"tool_use_id", "c1"}, {"content", "late"}}),
        ev("r9", "agent.tool_result", {{"tool_use_id", "nobody"}})},
       {"call||c1|a|{}|0", "result|[no result was recorded for this call]|c1||{}|1", "assistant|done|||{}|0"}},
      {"mistyped and missing members, other types, open at the end",
       {ev("u", "user.message", json::Value::array()), ev("s", "session.status_idle", {}),
        ev("x", "agent.message", {{"content", 7}}), ev("c", "agent.tool_use", json::Value())},
       {"user||||{}|0", "assistant||||{}|0", "call||c||{}|0", "result|[no result was recorded for this call]|c||{}|1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SessionHistoryEvent> evs;
    for (auto& e : c.events) {
      SessionHistoryEvent h;
      ASSERT_FALSE(DecodeJSON(e, h));
      evs.push_back(h);
    }
    std::vector<std::string> got;
    for (auto& i : historyItems(evs))
      got.push_back(fmt::format("{}|{}|{}|{}|{}|{}", i.Kind, i.Text, i.CallID, i.Name, i.Input.dump(), i.IsError ? 1 : 0));
    EXPECT_EQ(got, c.items);
  }
}

TEST(HistoryItemsTest, TextOfContent) {
  struct Case {
    json::Value content;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      {json::Value::array({{{"type", "text"}, {"text", "a"}}, {{"type", "image"}, {"source", "x"}}}),
       "a\n[image block from an earlier turn, not carried over]"},
      {json::Value::array({{{"type", "text"}, {"text", 3}}, {{"type", 4}}, json::Value::object(), "bare"}),
       "\n[4 block from an earlier turn, not carried over]\n[null block from an earlier turn, not carried over]\n"
       "[null block from an earlier turn, not carried over]"},
      {json::Value(12), ""},
      {json::Value(), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.content.dump());
    EXPECT_EQ(historyText(c.content), c.text);
  }
}

TEST(HistoryItemsTest, UUIDv7Layout) {
  for (int i = 0; i < 20; i++) {
    auto a = newUUIDv7();
    auto b = newUUIDv7();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), 36u);
    EXPECT_EQ((*a)[8], '-');
    EXPECT_EQ((*a)[14], '7');
    EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos) << *a;
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef-"), std::string::npos) << *a;
    EXPECT_NE(*a, *b);
    // Made within one millisecond, they share the time digits (retry when the clock ticked between).
    if (a->substr(0, 8) + a->substr(9, 4) == b->substr(0, 8) + b->substr(9, 4)) continue;
    EXPECT_LT(*a, *b);
  }
}

// ---- Compaction ----

json::Value compactParams(const std::string& ses, const std::string& op, const std::string& model = "m1") {
  return json::Value{{"session_id", ses},   {"operation_id", op}, {"expected_context_version", 4},
                     {"expected_last_input_id", "in_9"}, {"model", model}, {"deadline_ms", 10000},
                     {"metadata", json::Value::object()}};
}
json::Value cancelParams(const std::string& ses, const std::string& op, const std::string& model = "m1") {
  json::Value v = compactParams(ses, op, model);
  v.erase("deadline_ms");
  v.erase("metadata");
  return v;
}
SessionCompactResult receiptFor(const SessionCompactParams& p, const std::string& summary = "the story so far") {
  return SessionCompactResult{.SessionID = p.SessionID,
                              .OperationID = p.OperationID,
                              .PreviousContextVersion = p.ExpectedContextVersion,
                              .ContextVersion = p.ExpectedContextVersion + 1,
                              .Summary = summary,
                              .SummarySHA256 = sha256Hex(summary),
                              .SourceEventCount = 12};
}

class CompactionTest : public AgentSessionTest {
 protected:
  void SetUp() override {
    AgentSessionTest::SetUp();
    compactor = std::make_shared<LifecycleHandler>();
    compactor->compact = [](const base::Context&, const SessionCompactParams& p) -> base::Result<SessionCompactResult> {
      return receiptFor(p);
    };
    handler = compactor;
  }
  void startCompacting(AgentCapability cap = {}) {
    cap.ContextMaintenance = true;
    start(cap, compactor);
  }
  std::shared_ptr<LifecycleHandler> compactor;
};

TEST_F(AgentSessionTest, CompactionIsUnsupportedWithoutACompactor) {
  start(AgentCapability{.ContextMaintenance = true});
  Answer a = call("session.compact", compactParams("ses_1", "op_1"));
  EXPECT_EQ(a.code, -32012);
  EXPECT_EQ(a.message, "context maintenance is not supported");
  EXPECT_EQ(call("session.compact_cancel", cancelParams("ses_1", "op_1")).code, -32012);
  // The structural check comes first.
  json::Value six = compactParams("ses_1", "op_1");
  six.erase("metadata");
  json::Value unknown = compactParams("ses_1", "op_1");
  unknown["extra"] = 1;
  unknown.erase("metadata");
  json::Value nullVersion = compactParams("ses_1", "op_1");
  nullVersion["expected_context_version"] = nullptr;
  for (auto& p : {six, unknown, nullVersion}) {
    SCOPED_TRACE(p.dump());
    Answer b = call("session.compact", p);
    EXPECT_EQ(b.code, -32602);
    EXPECT_EQ(b.message, "invalid context maintenance request or receipt");
  }
}

TEST_F(CompactionTest, WithheldCapabilityRefusesToo) {
  start(AgentCapability{}, compactor);
  EXPECT_EQ(call("session.compact", compactParams("ses_1", "op_1")).code, -32012);
  EXPECT_EQ(compactor->compacts.load(), 0);
}

TEST_F(CompactionTest, RequestBounds) {
  startCompacting();
  struct Case {
    std::string name;
    std::function<void(json::Value&)> edit;
    bool ok;
  } cases[] = {
      {"as given", [](json::Value&) {}, true},
      {"largest version", [](json::Value& v) { v["expected_context_version"] = int64_t{9007199254740990}; }, true},
      {"longest deadline", [](json::Value& v) { v["deadline_ms"] = 300000; }, true},
      {"metadata with texts", [](json::Value& v) { v["metadata"] = {{"a", std::string(32768, 'x')}}; }, true},
      {"six members", [](json::Value& v) { v.erase("deadline_ms"); }, false},
      {"eight members", [](json::Value& v) { v["extra"] = "x"; }, false},
      {"unknown key instead", [](json::Value& v) { v.erase("model"); v["Model"] = "m1"; }, false},
      {"null version", [](json::Value& v) { v["expected_context_version"] = nullptr; }, false},
      {"version 2^53-1", [](json::Value& v) { v["expected_context_version"] = int64_t{9007199254740991}; }, false},
      {"negative version", [](json::Value& v) { v["expected_context_version"] = -1; }, false},
      {"version as text", [](json::Value& v) { v["expected_context_version"] = "4"; }, false},
      {"fractional deadline", [](json::Value& v) { v["deadline_ms"] = 1.5; }, false},
      {"deadline 0", [](json::Value& v) { v["deadline_ms"] = 0; }, false},
      {"deadline 300001", [](json::Value& v) { v["deadline_ms"] = 300001; }, false},
      {"model of 257 bytes", [](json::Value& v) { v["model"] = std::string(257, 'm'); }, false},
      {"blank model", [](json::Value& v) { v["model"] = "   "; }, false},
      {"null model", [](json::Value& v) { v["model"] = nullptr; }, false},
      {"metadata null", [](json::Value& v) { v["metadata"] = nullptr; }, false},
      {"metadata value too long", [](json::Value& v) { v["metadata"] = {{"a", std::string(32769, 'x')}}; }, false},
      {"metadata too large",
       [](json::Value& v) {
         v["metadata"] = {{"a", std::string(30000, 'x')}, {"b", std::string(30000, 'x')}, {"c", std::string(6000, 'x')}};
       },
       false},
      {"metadata value a number", [](json::Value& v) { v["metadata"] = {{"a", 1}}; }, false},
      {"session id with a space", [](json::Value& v) { v["session_id"] = "ses 1"; }, false},
      {"session id of 161 bytes", [](json::Value& v) { v["session_id"] = std::string(161, 's'); }, false},
      {"operation id with a colon", [](json::Value& v) { v["operation_id"] = "op:1"; }, false},
      {"empty last input", [](json::Value& v) { v["expected_last_input_id"] = ""; }, false},
      {"not an object", [](json::Value& v) { v = json::Value::array(); }, false},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value p = compactParams(fmt::format("ses_{}", ++n), "op_1");
    c.edit(p);
    int before = compactor->compacts.load();
    Answer a = call("session.compact", p);
    if (c.ok) {
      EXPECT_EQ(a.code, 0) << a.message;
      EXPECT_EQ(a.result["context_version"], p["expected_context_version"].get<int64_t>() + 1);
      EXPECT_EQ(compactor->compacts.load(), before + 1);
    } else {
      EXPECT_EQ(a.code, -32602);
      EXPECT_EQ(a.message, "invalid context maintenance request or receipt");
      EXPECT_EQ(compactor->compacts.load(), before);
    }
  }
}

TEST_F(CompactionTest, ReceiptRules) {
  struct Case {
    std::string name;
    std::function<void(SessionCompactResult&)> edit;
  } cases[] = {
      {"version not +1", [](auto& r) { r.ContextVersion += 1; }},
      {"previous version", [](auto& r) { r.PreviousContextVersion = 3; }},
      {"upper-case digest", [](auto& r) { for (auto& ch : r.SummarySHA256) ch = static_cast<char>(std::toupper(ch)); }},
      {"digest of something else", [](auto& r) { r.SummarySHA256 = sha256Hex("other"); }},
      {"count 0", [](auto& r) { r.SourceEventCount = 0; }},
      {"count 2^53", [](auto& r) { r.SourceEventCount = int64_t{9007199254740992}; }},
      {"other session", [](auto& r) { r.SessionID = "ses_other"; }},
      {"other operation", [](auto& r) { r.OperationID = "op_other"; }},
      {"blank summary", [](auto& r) { r.Summary = " \n"; r.SummarySHA256 = sha256Hex(r.Summary); }},
      {"summary not UTF-8", [](auto& r) { r.Summary = "\xff\xfe"; r.SummarySHA256 = sha256Hex(r.Summary); }},
      {"summary too long",
       [](auto& r) { r.Summary = std::string(524289, 's'); r.SummarySHA256 = sha256Hex(r.Summary); }},
  };
  std::function<void(SessionCompactResult&)> edit;
  compactor->compact = [&](const base::Context&, const SessionCompactParams& p) -> base::Result<SessionCompactResult> {
    auto r = receiptFor(p);
    edit(r);
    return r;
  };
  startCompacting();
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit = c.edit;
    Answer a = call("session.compact", compactParams(fmt::format("ses_{}", ++n), "op_1"));
    EXPECT_EQ(a.code, -32602);
    EXPECT_EQ(a.message, "invalid context maintenance request or receipt");
  }
  // A compactor's own RPC error keeps its code.
  compactor->compact = [](const base::Context&, const SessionCompactParams&) -> base::Result<SessionCompactResult> {
    return NewRPCError(-32013, "not now");
  };
  Answer a = call("session.compact", compactParams("ses_e", "op_1"));
  EXPECT_EQ(a.code, -32013);
  EXPECT_EQ(a.message, "not now");
}

TEST_F(CompactionTest, IdenticalRequestsShareOneOperation) {
  std::promise<void> release;
  auto released = release.get_future().share();
  compactor->compact = [released](const base::Context&, const SessionCompactParams& p) -> base::Result<SessionCompactResult> {
    released.wait();
    return receiptFor(p);
  };
  startCompacting();
  auto first = std::async(std::launch::async, [&] { return call("session.compact", compactParams("ses_s", "op_1")); });
  ASSERT_TRUE(waitFor([&] { return compactor->compacts.load() == 1; }));
  json::Value same = compactParams("ses_s", "op_1");
  same["deadline_ms"] = 5000;  // not part of the identity
  auto second = std::async(std::launch::async, [&] { return call("session.compact", same); });
  ASSERT_TRUE(waitFor([&] {
    auto r = record("ses_s");
    std::lock_guard lock(r->mu);
    return r->maintenance && r->maintenance->waiters == 2;
  }));
  Answer other = call("session.compact", compactParams("ses_s", "op_2"));
  EXPECT_EQ(other.code, -32013);
  EXPECT_EQ(other.message, "another context operation owns this session");
  // A turn is refused while the operation runs.
  EXPECT_EQ(call("turn.start", startParams("ses_s", "turn_1")).message, "a turn is already running; use turn.input");
  release.set_value();
  Answer a = first.get(), b = second.get();
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.result["summary"], "the story so far");
  EXPECT_EQ(compactor->compacts.load(), 1);
  // Nothing is kept of a published operation: the same request runs again.
  EXPECT_EQ(call("session.compact", compactParams("ses_s", "op_1")).code, 0);
  EXPECT_EQ(compactor->compacts.load(), 2);
}

TEST_F(CompactionTest, CancelOutcomesAreRemembered) {
  SessionCompactCancelResult answer;
  compactor->cancelCompaction = [&](const base::Context&, const SessionCompactCancelParams&)
      -> base::Result<SessionCompactCancelResult> { return answer; };
  startCompacting();
  SessionCompactParams asked;
  ASSERT_FALSE(DecodeJSON(compactParams("ses_c", "op_r"), asked));
  // Answers breaking the rules are refused and record nothing.
  struct Bad {
    std::string name;
    SessionCompactCancelResult a;
  } bad[] = {
      {"both", {.SessionID = "ses_c", .OperationID = "op_r", .Canceled = true, .Receipt = receiptFor(asked)}},
      {"neither", {.SessionID = "ses_c", .OperationID = "op_r"}},
      {"other operation", {.SessionID = "ses_c", .OperationID = "op_x", .Canceled = true}},
      {"bad receipt", {.SessionID = "ses_c", .OperationID = "op_r", .Receipt = receiptFor(asked, "")}},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.name);
    answer = b.a;
    EXPECT_EQ(call("session.compact_cancel", cancelParams("ses_c", "op_r")).code, -32602);
  }
  EXPECT_EQ(call("session.compact", compactParams("ses_c", "op_r")).code, 0);
  EXPECT_EQ(compactor->compacts.load(), 1);
  // A receipt reported by the cancel answers later requests without the compactor.
  answer = {.SessionID = "ses_c", .OperationID = "op_r", .Receipt = receiptFor(asked, "published")};
  Answer c = call("session.compact_cancel", cancelParams("ses_c", "op_r"));
  ASSERT_EQ(c.code, 0) << c.message;
  EXPECT_EQ(c.result["canceled"], false);
  EXPECT_EQ(c.result["settled"], true);
  EXPECT_EQ(c.result["receipt"]["summary"], "published");
  EXPECT_EQ(call("session.compact", compactParams("ses_c", "op_r")).result["summary"], "published");
  EXPECT_EQ(compactor->compacts.load(), 1);
  // A cancelled one is never published.
  answer = {.SessionID = "ses_c", .OperationID = "op_k", .Canceled = true};
  c = call("session.compact_cancel", cancelParams("ses_c", "op_k"));
  ASSERT_EQ(c.code, 0) << c.message;
  EXPECT_EQ(c.result, (json::Value{{"session_id", "ses_c"}, {"operation_id", "op_k"}, {"canceled", true}, {"settled", true}}));
  Answer d = call("session.compact", compactParams("ses_c", "op_k"));
  EXPECT_EQ(d.code, -32013);
  EXPECT_EQ(d.message, "context preparation did not publish");
  EXPECT_EQ(d.data["reason"], "context_not_published");
  Answer e = call("session.compact", compactParams("ses_c", "op_k", "m2"));
  EXPECT_EQ(e.message, "context operation identity changed");
  EXPECT_EQ(call("session.compact_cancel", cancelParams("ses_c", "op_k", "m2")).message,
            "context operation identity changed");
  EXPECT_EQ(compactor->compacts.load(), 1);
}

TEST_F(CompactionTest, CancelOfARunningOperation) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> sawCancel{false};
  compactor->compact = [&, released](const base::Context& ctx, const SessionCompactParams&) -> base::Result<SessionCompactResult> {
    (void)ctx.Sleep(60s);
    sawCancel = ctx.Done();
    released.wait();  // still running after the cancel is answered
    return ctx.Err();
  };
  compactor->cancelCompaction = [](const base::Context&, const SessionCompactCancelParams& p)
      -> base::Result<SessionCompactCancelResult> {
    return SessionCompactCancelResult{.SessionID = p.SessionID, .OperationID = p.OperationID, .Canceled = true, .Settled = true};
  };
  startCompacting();
  auto running = std::async(std::launch::async, [&] { return call("session.compact", compactParams("ses_r", "op_1")); });
  ASSERT_TRUE(waitFor([&] { return compactor->compacts.load() == 1; }));
  EXPECT_EQ(call("session.compact_cancel", cancelParams("ses_r", "op_1", "m2")).message,
            "context operation identity changed");
  Answer c = call("session.compact_cancel", cancelParams("ses_r", "op_1"));
  ASSERT_EQ(c.code, 0) << c.message;
  EXPECT_TRUE(c.result["canceled"].get<bool>());
  EXPECT_FALSE(c.result["settled"].get<bool>());  // the operation has not ended yet
  EXPECT_TRUE(waitFor([&] { return sawCancel.load(); }));
  release.set_value();
  EXPECT_NE(running.get().code, 0);
  EXPECT_EQ(call("session.compact", compactParams("ses_r", "op_1")).data["reason"], "context_not_published");
}

TEST_F(CompactionTest, OnlySettledIdleSessionsAndFreeSlots) {
  std::promise<void> release;
  auto released = release.get_future().share();
  handler->run = [released](const base::Context&, AgentTurn&) {
    released.wait();
    return base::Error();
  };
  startCompacting(AgentCapability{.MaxSessions = 1});
  ASSERT_EQ(call("turn.start", startParams("ses_busy", "turn_1")).code, 0);
  Answer a = call("session.compact", compactParams("ses_busy", "op_1"));
  EXPECT_EQ(a.code, -32013);
  EXPECT_EQ(a.message, "context maintenance requires a settled idle session");
  Answer b = call("session.compact", compactParams("ses_other", "op_1"));
  EXPECT_EQ(b.code, -32009);
  EXPECT_EQ(b.message, "executor_busy");
  release.set_value();
  ASSERT_TRUE(waitIdle("ses_busy"));
  ASSERT_TRUE(waitNoTurn("ses_busy"));
  EXPECT_EQ(call("session.compact", compactParams("ses_other", "op_1")).code, 0);
  // The slot came back: a turn starts.
  handler->run = nullptr;
  EXPECT_EQ(call("turn.start", startParams("ses_other", "turn_1")).code, 0);
  EXPECT_EQ(compactor->compacts.load(), 1);
}

TEST_F(CompactionTest, WaitsForUndeliveredEvents) {
  std::atomic<bool> hang{true};
  platform->SetScript([&](const RecordedEvent& ev, int attempt) {
    if (ev.SessionID == "ses_u" && hang) return EventAnswer{.Kind = EventAnswer::Error, .Code = -32603};
    if (ev.SessionID == "ses_v" && attempt < 2) return EventAnswer{.Kind = EventAnswer::Error, .Code = -32603};
    return EventAnswer{};
  });
  std::atomic<size_t> ackedAtCompact{0};
  compactor->compact = [&](const base::Context&, const SessionCompactParams& p) -> base::Result<SessionCompactResult> {
    ackedAtCompact = ackedOf(p.SessionID).size();
    return receiptFor(p);
  };
  startCompacting();
  // Deadline first: the compactor is never called.
  ASSERT_EQ(call("turn.start", startParams("ses_u", "turn_1")).code, 0);
  ASSERT_TRUE(waitNoTurn("ses_u"));
  json::Value p = compactParams("ses_u", "op_1");
  p["deadline_ms"] = 300;
  Answer a = call("session.compact", p);
  EXPECT_NE(a.code, 0);
  EXPECT_EQ(compactor->compacts.load(), 0);
  hang = false;
  // Delivered late: the compactor sees both events acknowledged.
  ASSERT_EQ(call("turn.start", startParams("ses_v", "turn_1")).code, 0);
  ASSERT_TRUE(waitNoTurn("ses_v"));
  Answer b = call("session.compact", compactParams("ses_v", "op_1"));
  EXPECT_EQ(b.code, 0) << b.message;
  EXPECT_EQ(ackedAtCompact.load(), 2u);
}

TEST_F(CompactionTest, CloseEndsACompactionFirst) {
  compactor->compact = [](const base::Context& ctx, const SessionCompactParams&) -> base::Result<SessionCompactResult> {
    (void)ctx.Sleep(60s);
    return ctx.Err();
  };
  startCompacting();
  auto running = std::async(std::launch::async, [&] { return call("session.compact", compactParams("ses_z", "op_1")); });
  ASSERT_TRUE(waitFor([&] { return compactor->compacts.load() == 1; }));
  Answer c = call("session.close", json::Value{{"session_id", "ses_z"}, {"reason", "done"}});
  EXPECT_TRUE(c.result["closed"].get<bool>());
  EXPECT_NE(running.get().code, 0);
  EXPECT_EQ(compactor->closed(), (std::vector<std::pair<std::string, std::string>>{{"ses_z", "done"}}));
}

}  // namespace
}  // namespace qevexecutor
