// The agent runtime end to end: a real client on the loopback executor
// service, whose platform side sends turn.start, turn.input and turn.cancel
// and answers each session.event as scripted; a test handler drives turns.
#include "qev-executor-sdk/agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "qev-executor-sdk/agent/agent_runtime.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/testing/agent_testing.h"
#include "testsupport/fake_agent_platform.h"
#include "testsupport/fake_executor.h"

namespace qevexecutor {
namespace {

using namespace agenttest;


TEST_F(AgentTest, CapabilityIsAdvertisedInMemberOrderWithOmissions) {
  AgentCapability cap{.Models = {{.ID = "m1"}},
                      .Steering = true,
                      .MaxSessions = 4,
                      .Harness = AgentHarnessCapability{.ID = "acp"},
                      .InputSkills = true,
                      .ContextMaintenance = true};
  start(cap);
  auto reg = fx->LatestControlChannel()->All().front();
  auto v = json::Parse(reg, 1 << 20).value();
  const json::Value& agent = v["params"]["capabilities"]["agent"];
  EXPECT_EQ(json::Encode(agent).value(),
            R"({"enabled":true,"models":[{"id":"m1"}],"steering":true,"max_sessions":4,)"
            R"("harness":{"id":"acp","version":""},"input_skills":true})");
  EXPECT_EQ(countLogs("warn", "context maintenance requires AgentSessionCompactor"), 1u);
}

TEST_F(AgentTest, CapabilityKeepsContextMaintenanceWithACompactor) {
  start(AgentCapability{.ContextMaintenance = true}, std::make_shared<CompactingHandler>());
  auto v = json::Parse(fx->LatestControlChannel()->All().front(), 1 << 20).value();
  EXPECT_EQ(json::Encode(v["params"]["capabilities"]["agent"]).value(),
            R"({"enabled":true,"context_maintenance":true})");
  EXPECT_EQ(countLogs("warn", "context maintenance"), 0u);
}

TEST_F(AgentTest, TurnRunsAndItsEventsArriveNumberedAndInOrder) {
  std::atomic<int> acks{0};
  handler->run = [&](const base::Context& ctx, AgentTurn& t) -> base::Error {
    for (int i = 0; i < 5; i++) {
      if (auto id = t.Emit(json::Value{{"type", "agent.message"}, {"n", i}}); !id) return id.error();
    }
    if (base::Error err = t.emitAcked(json::Value{{"type", "agent.tool_use"}}, [&] { acks++; })) return err;
    t.Delta(t.NewEventID(), "agent.message", 0, "partial");
    return t.Flush(ctx);
  };
  start();
  Answer a = call("turn.start", startParams("ses_1", "turn_1"));
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_TRUE(a.result["accepted"].get<bool>());
  EXPECT_EQ(a.result["turn_id"], "turn_1");
  EXPECT_EQ(a.result["executor_session_ref"], "ref_ses_1");
  EXPECT_TRUE(handler->sawClient.load());
  ASSERT_TRUE(waitIdle("ses_1"));
  auto evs = ackedOf("ses_1");
  ASSERT_EQ(evs.size(), 8u);
  for (size_t i = 0; i < evs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(evs[i].Sequence, static_cast<int64_t>(i + 1));
    EXPECT_EQ(evs[i].TurnID, "turn_1");
  }
  EXPECT_EQ(evs[0].Type, "session.status_running");
  EXPECT_EQ(evs[0].EventID, "evt_ses_1_1");
  EXPECT_EQ(evs[6].Type, "agent.tool_use");
  EXPECT_EQ(evs[7].Type, "session.status_idle");
  EXPECT_EQ(evs[7].Event["turn_outcome"], "completed");
  EXPECT_EQ(evs[7].Event["stop_reason"]["type"], "end_turn");
  EXPECT_EQ(acks.load(), 1);
  ASSERT_TRUE(platform->WaitDeltas(1, 5s));
  EXPECT_EQ(platform->Deltas()[0].Event["text"], "partial");

  // A repeat long after the turn answers the stored result without the handler.
  Answer again = call("turn.start", startParams("ses_1", "turn_1"));
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.result, a.result);
  EXPECT_EQ(handler->opens.load(), 1);
  // Emit after the end is refused.
}

TEST_F(AgentTest, TurnStartRefusals) {
  std::string big(65537, 'x');
  json::Value elevenDocs = json::Value::array();
  for (int i = 0; i < 11; i++) elevenDocs.push_back(skillDoc(i));
  json::Value badDigest = skillDoc(1);
  badDigest["body_sha256"] = std::string(64, 'a');
  json::Value extraKey = skillDoc(1);
  extraKey["extra"] = 1;
  auto withConfig = [](json::Value config) {
    json::Value p = startParams("ses_r", "turn_r");
    p["config"] = std::move(config);
    return p;
  };
  auto withMeta = [](json::Value meta) {
    json::Value p = startParams("ses_r", "turn_r");
    p["metadata"] = std::move(meta);
    return p;
  };
  json::Value numericSession = startParams("ses_r", "turn_r");
  numericSession["session_id"] = 7;
  struct Case {
    std::string name;
    json::Value params;
    int64_t code;
    std::string message;
  } cases[] = {
      {"params not an object", json::Value::array({1}), -32602, "invalid input_skills"},
      {"config not an object", withConfig("x"), -32602, "invalid input_skills"},
      {"receipt sent", withConfig(json::Value{{"input_skill_receipt", nullptr}}), -32602,
       "input_skill_receipt is effective-only"},
      {"skills null", withConfig(json::Value{{"input_skills", nullptr}}), -32602, "invalid input_skills"},
      {"skills empty", withConfig(json::Value{{"input_skills", json::Value::array()}}), -32602,
       "invalid input_skills"},
      {"eleven documents", withConfig(json::Value{{"input_skills", elevenDocs}}), -32602, "invalid input_skills"},
      {"body too long", withConfig(json::Value{{"input_skills", json::Value::array({skillDoc(1, big)})}}), -32602,
       "invalid input_skills"},
      {"repeated skill id", withConfig(json::Value{{"input_skills", json::Value::array({skillDoc(1), skillDoc(1)})}}),
       -32602, "invalid input_skills"},
      {"unknown document key", withConfig(json::Value{{"input_skills", json::Value::array({extraKey})}}), -32602,
       "invalid input_skills"},
      {"long skill id",
       withConfig(json::Value{{"input_skills", json::Value::array({[] {
                                 auto d = skillDoc(1);
                                 d["skill_id"] = "skl_" + std::string(125, 'a');
                                 return d;
                               }()})}}),
       -32602, "invalid input_skills"},
      {"skills unsupported", withConfig(json::Value{{"input_skills", json::Value::array({skillDoc(1)})}}), -32012,
       "input_skills is not supported"},
      {"empty browser mode", withMeta(json::Value{{"browser_mode", ""}}), -32602,
       "unsupported turn.start metadata.browser_mode"},
      {"existing profile not offered", withMeta(json::Value{{"browser_mode", "existing_profile"}}), -32012,
       "Your signed-in Chrome is available only to an admitted agent on this computer."},
      {"numeric session id", numericSession, -32602, ""},
      {"missing input", [] {
         auto p = startParams("ses_r", "turn_r");
         p.erase("input");
         return p;
       }(), -32602, "session_id, turn_id and input are required"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("turn.start", c.params);
    EXPECT_EQ(a.code, c.code);
    if (c.message.empty()) {
      EXPECT_TRUE(a.message.starts_with("invalid params: ")) << a.message;
    } else {
      EXPECT_EQ(a.message, c.message);
    }
  }
  EXPECT_EQ(handler->opens.load(), 0);
  // Nothing was left behind: the same turn id starts for real now.
  EXPECT_EQ(call("turn.start", startParams("ses_r", "turn_r")).code, 0);
  EXPECT_EQ(handler->opens.load(), 1);
}

TEST_F(AgentTest, InputSkillsAreCheckedAgainstTheReceipt) {
  json::Value docs = json::Value::array({skillDoc(1), skillDoc(2)});
  handler->open = [](const base::Context&, const TurnStartParams& p) -> base::Result<TurnStartResult> {
    TurnStartResult r{.Accepted = true};
    auto rec = TRY(inputSkillReceipt(p.InputID, p.Config->InputSkills));
    r.Effective.InputSkillReceipt_ = rec;
    return r;
  };
  std::promise<void> release;
  auto released = release.get_future().share();
  handler->run = [&, released](const base::Context&, AgentTurn&) {
    released.wait();
    return base::Error();
  };
  start(AgentCapability{.InputSkills = true});
  json::Value p = startParams("ses_s", "turn_s");
  p["config"] = json::Value{{"input_skills", docs}};
  Answer a = call("turn.start", p);
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(a.result["effective"]["input_skill_receipt"]["skills"].size(), 2u);
  // A body that does not match its digest fails in the receipt builder.
  json::Value bad = skillDoc(3);
  bad["body_sha256"] = std::string(64, 'a');
  json::Value p2 = startParams("ses_s2", "turn_s2");
  p2["config"] = json::Value{{"input_skills", json::Value::array({bad})}};
  Answer b = call("turn.start", p2);
  EXPECT_EQ(b.code, -32602);
  EXPECT_EQ(b.message, "invalid params: input skill skl_3 body does not match its body_sha256");
  // A receipt without selected documents is refused, and leaves no receipt.
  handler->open = [](const base::Context&, const TurnStartParams& p) -> base::Result<TurnStartResult> {
    TurnStartResult r{.Accepted = true};
    r.Effective.InputSkillReceipt_ = InputSkillReceipt{.InputID = p.InputID};
    return r;
  };
  EXPECT_EQ(call("turn.start", startParams("ses_s3", "turn_s3")).message, "invalid input_skills");
  // Steering input is not taken by a turn with selected skills.
  EXPECT_EQ(call("turn.input", json::Value{{"session_id", "ses_s"}, {"turn_id", "turn_s"}, {"input_id", "in_2"}})
                .message,
            "selected-skill input requires its own turn");
  release.set_value();
  ASSERT_TRUE(waitIdle("ses_s"));
}

TEST_F(AgentTest, HandlerOutcomesGiveTheirEndEvents) {
  struct Case {
    std::string name;
    std::function<base::Error(const base::Context&, AgentTurn&)> run;
    std::string errorType;  // empty: no session.error
    std::string outcome;
    bool cancel = false;
  } cases[] = {
      {"agent error with code", [](auto&, auto&) { return NewAgentError("model_error", "the model failed"); },
       "model_error", "failed"},
      {"agent error without code", [](auto&, auto&) { return NewAgentError("", "plain"); }, "agent_error", "failed"},
      {"plain error", [](auto&, auto&) { return base::New("boom"); }, "agent_error", "failed"},
      {"throws", [](auto&, auto&) -> base::Error { throw std::runtime_error("thrown"); }, "agent_error", "failed"},
      {"canceled then error",
       [](const base::Context& ctx, auto&) {
         (void)ctx.Sleep(10s);
         return base::New("after cancel");
       },
       "", "canceled", true},
  };
  start(AgentCapability{.MaxSessions = 1});
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler->run = c.run;
    std::string ses = fmt::format("ses_o{}", ++n);
    ASSERT_EQ(call("turn.start", startParams(ses, "turn_1")).code, 0);
    if (c.cancel) {
      Answer cancel = call("turn.cancel", json::Value{{"session_id", ses}, {"turn_id", "turn_1"}});
      EXPECT_TRUE(cancel.result["canceled"].get<bool>());
    }
    ASSERT_TRUE(waitIdle(ses));
    auto evs = ackedOf(ses);
    ASSERT_EQ(evs.size(), c.errorType.empty() ? 2u : 3u);
    if (!c.errorType.empty()) {
      EXPECT_EQ(evs[1].Type, "session.error");
      EXPECT_EQ(evs[1].Event["error"]["type"], c.errorType);
    }
    EXPECT_EQ(evs.back().Event["turn_outcome"], c.outcome);
    // The idle event may be acknowledged before the turn's task gives its
    // slot back; the next start must not race it.
    auto rt = detail::runtimeOf(*client);
    for (int i = 0; i < 1000 && rt->active.load() > 0; i++) std::this_thread::sleep_for(5ms);
  }
  // Every slot came back: with a limit of 1 the next turn still starts.
  handler->run = nullptr;
  EXPECT_EQ(call("turn.start", startParams("ses_last", "turn_1")).code, 0);
  // Cancel never fails.
  EXPECT_FALSE(call("turn.cancel", json::Value{{"session_id", "nope"}, {"turn_id", "t"}}).result["canceled"].get<bool>());
}

TEST_F(AgentTest, DeadlineEndsTheTurnAsTimeout) {
  handler->run = [](const base::Context& ctx, AgentTurn&) {
    base::Notify never;
    (void)never.Wait(ctx);
    return base::Error();
  };
  start();
  json::Value p = startParams("ses_d", "turn_d");
  p["deadline_ms"] = 1000;
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(call("turn.start", p).code, 0);
  ASSERT_TRUE(waitIdle("ses_d"));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
  auto evs = ackedOf("ses_d");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1].Event["error"]["type"], "timeout");
  EXPECT_EQ(evs[1].Event["error"]["message"], "turn deadline_ms exceeded");
  EXPECT_EQ(evs[2].Event["turn_outcome"], "failed");
}

TEST_F(AgentTest, SeventeenInputsAndARepeatOfTheWaitingOne) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> closedEarly{true};
  handler->run = [&, released](const base::Context&, AgentTurn& t) {
    released.wait();
    closedEarly = t.closeInputs();  // inputs are queued: refused
    return base::Error();
  };
  start();
  ASSERT_EQ(call("turn.start", startParams("ses_i", "turn_i", "in_0")).code, 0);
  auto input = [](const std::string& id) {
    return json::Value{{"session_id", "ses_i"},
                       {"turn_id", "turn_i"},
                       {"input_id", id},
                       {"input", json::Value::array({json::Value{{"type", "text"}, {"text", id}}})}};
  };
  // The turn start's own input id is acknowledged again.
  EXPECT_TRUE(call("turn.input", input("in_0")).result["accepted"].get<bool>());
  for (int i = 1; i <= 16; i++) EXPECT_TRUE(call("turn.input", input(fmt::format("in_{}", i))).result["accepted"]);
  auto seventeenth = std::async(std::launch::async, [&] { return call("turn.input", input("in_17")); });
  EXPECT_EQ(seventeenth.wait_for(200ms), std::future_status::timeout);
  auto repeat = std::async(std::launch::async, [&] { return call("turn.input", input("in_17")); });
  EXPECT_EQ(repeat.wait_for(100ms), std::future_status::timeout);
  // Both wait behind the one waiter before the turn ends.
  auto turnOf = [&]() -> std::shared_ptr<AgentTurn> {
    auto s = detail::runtimeOf(*client)->session("ses_i", false);
    std::lock_guard lock(s->mu);
    return s->turn;
  };
  auto t = turnOf();
  ASSERT_TRUE(t);
  for (int i = 0; i < 1000 && detail::AgentRuntime::waitingInputs(*t) < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(detail::AgentRuntime::waitingInputs(*t), 2);
  release.set_value();
  for (auto* f : {&seventeenth, &repeat}) {
    Answer a = f->get();
    EXPECT_EQ(a.code, -32013);
    EXPECT_EQ(a.message, "turn ended; start a new turn");
  }
  EXPECT_FALSE(closedEarly.load());
  EXPECT_EQ(call("turn.input", input("in_18")).message, "turn is not running; start a new turn");
  EXPECT_EQ(call("turn.input", json::Value{{"session_id", "other"}, {"turn_id", "t"}}).message, "session_not_active");
}

TEST_F(AgentTest, WaitingInputIsQueuedWhenTheHandlerReads) {
  std::promise<void> go;
  auto goF = go.get_future().share();
  std::vector<std::string> got;
  std::atomic<bool> closed{false};
  handler->run = [&, goF](const base::Context& ctx, AgentTurn& t) -> base::Error {
    goF.wait();
    for (;;) {
      while (auto in = t.Inputs().TryRecv()) got.push_back(in->InputID);
      if (t.closeInputs()) break;
      auto in = t.Inputs().Recv(ctx);
      if (!in) return in.error();
      got.push_back(in->InputID);
    }
    closed = true;
    return {};
  };
  start();
  ASSERT_EQ(call("turn.start", startParams("ses_w", "turn_w", "in_0")).code, 0);
  auto input = [](int i) {
    return json::Value{{"session_id", "ses_w"}, {"turn_id", "turn_w"}, {"input_id", fmt::format("in_{}", i)}};
  };
  for (int i = 1; i <= 16; i++) ASSERT_EQ(call("turn.input", input(i)).code, 0);
  auto waiting = std::async(std::launch::async, [&] { return call("turn.input", input(17)); });
  auto repeat = std::async(std::launch::async, [&] { return call("turn.input", input(17)); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // Both must wait for room before the handler reads: a request that arrives
  // after the handler closed its inputs is refused, rightly.
  std::shared_ptr<AgentTurn> t;
  {
    auto s = detail::runtimeOf(*client)->session("ses_w", false);
    std::lock_guard lock(s->mu);
    t = s->turn;
  }
  for (int i = 0; t && i < 1000 && detail::AgentRuntime::waitingInputs(*t) < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(t && detail::AgentRuntime::waitingInputs(*t) == 2);
  go.set_value();
  EXPECT_TRUE(waiting.get().result["accepted"].get<bool>());
  EXPECT_TRUE(repeat.get().result["accepted"].get<bool>());
  ASSERT_TRUE(waitIdle("ses_w"));
  EXPECT_TRUE(closed.load());
  ASSERT_EQ(got.size(), 17u);
  for (int i = 0; i < 17; i++) EXPECT_EQ(got[i], fmt::format("in_{}", i + 1));
}

TEST_F(AgentTest, SlotsAreLimitedAndReplaysNeedNone) {
  std::promise<void> release;
  auto released = release.get_future().share();
  handler->run = [&, released](const base::Context&, AgentTurn&) {
    released.wait();
    return base::Error();
  };
  start(AgentCapability{.MaxSessions = 2});
  ASSERT_EQ(call("turn.start", startParams("ses_a", "t_a")).code, 0);
  ASSERT_EQ(call("turn.start", startParams("ses_b", "t_b")).code, 0);
  Answer busy = call("turn.start", startParams("ses_c", "t_c"));
  EXPECT_EQ(busy.code, -32009);
  EXPECT_EQ(busy.message, "executor_busy");
  EXPECT_EQ(call("turn.start", startParams("ses_a", "t_a")).code, 0);  // replayed
  Answer running = call("turn.start", startParams("ses_a", "t_a2"));
  EXPECT_EQ(running.code, -32013);
  EXPECT_EQ(running.message, "a turn is already running; use turn.input");
  release.set_value();
  ASSERT_TRUE(waitIdle("ses_a"));
  ASSERT_TRUE(waitIdle("ses_b"));
  EXPECT_EQ(call("turn.start", startParams("ses_c", "t_c")).code, 0);
}

TEST_F(AgentTest, NotAcceptedLeavesNoReceipt) {
  int calls = 0;
  handler->open = [&](const base::Context&, const TurnStartParams&) -> base::Result<TurnStartResult> {
    return TurnStartResult{.Accepted = ++calls > 1};
  };
  start(AgentCapability{.MaxSessions = 1});
  Answer a = call("turn.start", startParams("ses_n", "t_n"));
  EXPECT_EQ(a.code, -32009);
  EXPECT_EQ(a.message, "turn not accepted");
  EXPECT_EQ(call("turn.start", startParams("ses_n", "t_n")).code, 0);
  EXPECT_EQ(calls, 2);
}

TEST_F(AgentTest, TwoIdenticalStartsOpenOnce) {
  std::promise<void> inOpen, release;
  auto released = release.get_future().share();
  handler->open = [&, released](const base::Context&, const TurnStartParams&) -> base::Result<TurnStartResult> {
    inOpen.set_value();
    released.wait();
    return TurnStartResult{.Accepted = true, .ExecutorSessionRef = "once"};
  };
  start();
  auto first = std::async(std::launch::async, [&] { return call("turn.start", startParams("ses_2", "t_2")); });
  inOpen.get_future().wait();
  Answer second = call("turn.start", startParams("ses_2", "t_2"));
  EXPECT_EQ(second.code, -32013);  // the first is still opening
  release.set_value();
  EXPECT_EQ(first.get().code, 0);
  Answer third = call("turn.start", startParams("ses_2", "t_2"));
  EXPECT_EQ(third.result["executor_session_ref"], "once");
  EXPECT_EQ(handler->opens.load(), 1);
}

// ---- Delivery answers ----

TEST_F(AgentTest, PlatformFailuresAreRepeatedWithTheSameNumber) {
  std::atomic<int> acks{0};
  handler->run = [&](const base::Context&, AgentTurn& t) {
    return t.emitAcked(json::Value{{"type", "agent.message"}}, [&] { acks++; });
  };
  start();
  // The running event: -32603 three times, then a retryable error and -32009.
  for (int i = 0; i < 3; i++) platform->Queue({.Kind = EventAnswer::Error, .Code = -32603});
  platform->Queue({.Kind = EventAnswer::Error, .Code = -32000, .DataJSON = R"({"retryable":true})"});
  platform->Queue({.Kind = EventAnswer::Error, .Code = -32009});
  ASSERT_EQ(call("turn.start", startParams("ses_f", "t_f")).code, 0);
  ASSERT_TRUE(waitIdle("ses_f"));
  auto attempts = platform->Attempts();
  ASSERT_GE(attempts.size(), 6u);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(attempts[i].EventID, "evt_ses_f_1");
    EXPECT_EQ(attempts[i].Sequence, 1);
  }
  EXPECT_EQ(acks.load(), 1);
  EXPECT_EQ(countLogs("warn", "session.event evt_ses_f_1 failed on the platform; resending"), 3u);
  auto evs = ackedOf("ses_f");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2].Sequence, 3);
}

TEST_F(AgentTest, RefusedEventEndsItsTurnWithTwoClosingEvents) {
  std::promise<base::Error> turnErr;
  handler->run = [&](const base::Context& ctx, AgentTurn& t) -> base::Error {
    (void)t.Emit(json::Value{{"type", "agent.message"}});
    base::Notify never;
    (void)never.Wait(ctx);
    turnErr.set_value(ctx.Err());
    // Later events of the refused turn are accepted and dropped.
    auto later = t.Emit(json::Value{{"type", "agent.message"}});
    return later ? base::Error() : later.error();
  };
  platform->SetScript([](const RecordedEvent& ev, int) {
    if (ev.Type == "agent.message") return EventAnswer{.Kind = EventAnswer::Error, .Code = -32602, .Message = "bad"};
    return EventAnswer{};
  });
  start();
  ASSERT_EQ(call("turn.start", startParams("ses_x", "t_x")).code, 0);
  auto cause = turnErr.get_future().get();
  const auto* rej = base::As<EventRejectedError>(cause);
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(rej->EventID, "evt_ses_x_2");
  EXPECT_EQ(cause.message(),
            "event_rejected: the platform rejected event evt_ses_x_2 of this turn (-32602: bad); the turn cannot go "
            "on without it");
  ASSERT_TRUE(waitIdle("ses_x"));
  auto evs = ackedOf("ses_x");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1].Type, "session.error");
  EXPECT_EQ(evs[1].Sequence, 2);
  EXPECT_EQ(evs[1].Event["error"]["type"], "agent_error");
  EXPECT_EQ(evs[2].Sequence, 3);
  EXPECT_EQ(evs[2].Event["stop_reason"]["type"], "retries_exhausted");
  EXPECT_EQ(evs[2].Event["turn_outcome"], "failed");
  EXPECT_EQ(countLogs("error", "session.event evt_ses_x_2 rejected"), 1u);
  // The session goes on numbering after them, once the refused turn is over.
  ASSERT_TRUE(waitNoTurn("ses_x"));
  handler->run = nullptr;
  ASSERT_EQ(call("turn.start", startParams("ses_x", "t_y")).code, 0);
  ASSERT_TRUE(waitIdle("ses_x", 2));
  evs = ackedOf("ses_x");
  EXPECT_EQ(evs[3].Sequence, 4);
}

TEST_F(AgentTest, ResyncToTheHeadsOwnNumberPausesAndWarnsOnce) {
  std::atomic<int> answered{0};
  platform->SetScript([&](const RecordedEvent& ev, int attempt) {
    if (attempt < 3)
      return EventAnswer{.Kind = EventAnswer::Error,
                         .Code = -32013,
                         .DataJSON = fmt::format(R"({{"expected_sequence":{}}})", ev.Sequence)};
    answered++;
    return EventAnswer{};
  });
  start();
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(call("turn.start", startParams("ses_p", "t_p")).code, 0);
  ASSERT_TRUE(waitIdle("ses_p"));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 3 * 190ms);
  EXPECT_EQ(countLogs("warn", "session.event evt_ses_p_1 resynchronised to its own sequence 1"), 1u);
}

// A platform whose expected number moves with every send: the resends back
// off and, past the bound, the turn fails with a logged reason.
TEST_F(AgentTest, ResyncThatNeverSettlesFailsTheTurn) {
  std::atomic<int> sends{0};
  platform->SetScript([&](const RecordedEvent& ev, int) {
    if (ev.Type != "session.status_running") return EventAnswer{};
    sends++;
    return EventAnswer{.Kind = EventAnswer::Error,
                       .Code = -32013,
                       .DataJSON = fmt::format(R"({{"expected_sequence":{},"reason":"sequence_reused"}})", ev.Sequence + 1)};
  });
  start();
  ASSERT_EQ(call("turn.start", startParams("ses_m", "t_m")).code, 0);
  ASSERT_TRUE(waitIdle("ses_m"));
  EXPECT_EQ(sends.load(), 6);  // the first send and five resynchronised ones
  EXPECT_EQ(countLogs("error", "session.event evt_ses_m_1 never settled its sequence; failing the turn"), 1u);
  auto evs = ackedOf("ses_m");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Type, "session.error");
  EXPECT_EQ(evs[0].Event["error"]["type"], "agent_error");
  EXPECT_EQ(evs[1].Event["turn_outcome"], "failed");
  EXPECT_EQ(evs[1].Sequence, evs[0].Sequence + 1);
}

// The refreshers a turn hands out keep working once the turn is gone, for
// proxy requests still under way.
TEST_F(AgentTest, TokenRefreshersOutliveTheirTurn) {
  platform->SetRequestScript([](const FakeAgentPlatform::RecordedRequest& r, int) {
    using RA = FakeAgentPlatform::RequestAnswer;
    if (r.Method == "model_token.refresh")
      return RA{.Kind = RA::Reply, .Value = json::Value{{"model_token", "m2"}, {"expires_at", "2030-01-01T00:00:00Z"}}};
    if (r.Method == "tools_token.refresh")
      return RA{.Kind = RA::Reply, .Value = json::Value{{"tools_token", "t2"}, {"expires_at", "2030-01-01T00:00:00Z"}}};
    return RA{};
  });
  auto model = std::make_shared<std::function<base::Result<ModelTokenRefreshResult>(const base::Context&)>>();
  auto tools = std::make_shared<std::function<base::Result<ToolsTokenRefreshResult>(const base::Context&)>>();
  handler->run = [model, tools](const base::Context&, AgentTurn& t) {
    *model = t.ModelTokenRefresher();
    *tools = t.ToolsTokenRefresher();
    return base::Error();
  };
  start();
  ASSERT_EQ(call("turn.start", startParams("ses_r", "t_r")).code, 0);
  ASSERT_TRUE(waitIdle("ses_r"));
  ASSERT_TRUE(waitNoTurn("ses_r"));
  handler->run = nullptr;
  auto m = (*model)(base::Context::Background());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->ModelToken, "m2");
  auto tt = (*tools)(base::Context::Background());
  ASSERT_TRUE(tt.has_value()) << tt.error().message();
  auto reqs = platform->Requests("model_token.refresh");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Params, (json::Value{{"session_id", "ses_r"}, {"turn_id", "t_r"}}));
}

TEST_F(AgentTest, EventsQueuedWhileDisconnectedArriveInOrder) {
  std::promise<void> release;
  auto released = release.get_future().share();
  handler->run = [&, released](const base::Context&, AgentTurn& t) {
    released.wait();
    for (int i = 0; i < 5; i++) (void)t.Emit(json::Value{{"type", "agent.message"}, {"n", i}});
    return base::Error();
  };
  // The first event drops the connection; the client reconnects.
  platform->Queue({.Kind = EventAnswer::Drop});
  start();
  // The drop may cut the answer off before it is written; the platform then
  // repeats the start on the new connection and is answered from the turn's
  // receipt, without a second turn.
  std::optional<FakeAgentPlatform::Reply> started;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !(started = platform->Call("turn.start", startParams("ses_c", "t_c"), 10s)) &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(started);
  ASSERT_FALSE(started->Error);
  ASSERT_TRUE(platform->WaitAttempts(1, 5s));
  release.set_value();
  ASSERT_TRUE(waitIdle("ses_c"));
  auto evs = ackedOf("ses_c");
  ASSERT_EQ(evs.size(), 7u);
  for (size_t i = 0; i < evs.size(); i++) EXPECT_EQ(evs[i].Sequence, static_cast<int64_t>(i + 1));
  EXPECT_EQ(evs[0].EventID, "evt_ses_c_1");
}

// ---- The outbox itself ----

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = NewClient(Options{.EnvironmentKey = "k",
                               .EnvironmentID = "env",
                               .Executor = {.Name = "mac"},
                               .BaseURL = "http://127.0.0.1:1",
                               .LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; }})
                 .value();
    rt = std::make_shared<detail::AgentRuntime>(*client, std::make_shared<TestHandler>(), AgentCapability{});
    s = std::make_shared<detail::AgentSession>(*rt, "s");
  }
  // Queues events with sequences from first (by moving nextSeq), of turn.
  void queue(int64_t first, int n, const std::string& turn = "A", std::atomic<int>* acks = nullptr) {
    {
      std::lock_guard lock(s->mu);
      if (s->outbox.empty()) s->nextSeq = first;
    }
    for (int i = 0; i < n; i++) {
      std::function<void()> onAck;
      if (acks) onAck = [acks] { (*acks)++; };
      ASSERT_FALSE(s->enqueueAck(turn, s->newEventID(), json::Value{{"type", "agent.message"}}, onAck));
    }
  }
  std::vector<int64_t> seqs() {
    std::lock_guard lock(s->mu);
    std::vector<int64_t> out;
    for (auto& e : s->outbox) out.push_back(e.params.Sequence);
    return out;
  }
  int64_t nextSeq() {
    std::lock_guard lock(s->mu);
    return s->nextSeq;
  }
  std::shared_ptr<Client> client;
  std::shared_ptr<detail::AgentRuntime> rt;
  std::shared_ptr<detail::AgentSession> s;
};

TEST_F(OutboxTest, Resync) {
  struct Case {
    std::string name;
    int64_t first;
    int n;
    int64_t expected;
    bool reused;
    std::vector<int64_t> after;
    int64_t next;
  } cases[] = {
      {"drops what the platform has", 5, 3, 7, false, {7}, 8},
      {"reused renumbers", 5, 3, 7, true, {7, 8, 9}, 10},
      {"behind renumbers down", 5, 3, 3, false, {3, 4, 5}, 6},
      {"dropping everything keeps the expected number", 5, 3, 12, false, {}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    queue(c.first, c.n);
    s->resync(c.expected, c.reused);
    EXPECT_EQ(seqs(), c.after);
    EXPECT_EQ(nextSeq(), c.next);
  }
  // An emptied outbox counts as drained.
  EXPECT_FALSE(s->flush(base::Context::Background()));
}

TEST_F(OutboxTest, EndTurnKeepsOtherTurnsEvents) {
  std::atomic<int> acks{0};
  queue(4, 2, "A", &acks);
  queue(6, 1, "B");
  SessionEventParams head;
  {
    std::lock_guard lock(s->mu);
    head = s->outbox.front().params;
  }
  s->endTurn(NewRPCError(-32602, "bad"), head);
  std::lock_guard lock(s->mu);
  ASSERT_EQ(s->outbox.size(), 3u);
  EXPECT_TRUE(s->outbox[0].terminal);
  EXPECT_EQ(s->outbox[0].params.TurnID, "A");
  EXPECT_EQ(s->outbox[0].params.Sequence, 4);
  EXPECT_NE(s->outbox[0].params.Event.bytes().find("session.error"), std::string::npos);
  EXPECT_NE(s->outbox[1].params.Event.bytes().find("retries_exhausted"), std::string::npos);
  EXPECT_EQ(s->outbox[1].params.Sequence, 5);
  EXPECT_EQ(s->outbox[2].params.TurnID, "B");
  EXPECT_EQ(s->outbox[2].params.Sequence, 6);
  EXPECT_EQ(s->nextSeq, 7);
  EXPECT_TRUE(s->failedTurns.contains("A"));
}

TEST_F(OutboxTest, QueuingRefusals) {
  // An event that cannot be encoded queues nothing.
  json::Value nan{{"type", "x"}, {"v", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_TRUE(s->enqueueAck("A", "e1", nan, nullptr));
  EXPECT_TRUE(s->enqueueAck("A", "e2", json::Value::array(), nullptr));
  EXPECT_TRUE(seqs().empty());
  {
    std::lock_guard lock(s->mu);
    s->failedTurns.insert("F");
  }
  EXPECT_FALSE(s->enqueueAck("F", "e3", json::Value{{"type", "x"}}, nullptr));
  EXPECT_TRUE(seqs().empty());
  {
    std::lock_guard lock(s->mu);
    s->closed = true;
  }
  EXPECT_TRUE(base::Is(s->enqueueAck("A", "e4", json::Value{{"type", "x"}}, nullptr), ErrAgentSessionClosed));
  EXPECT_EQ(ErrAgentSessionClosed.message(), "qevexecutor: agent session closed");
  EXPECT_EQ(s->newEventID(), "evt_s_1");
}

}  // namespace
}  // namespace qevexecutor
