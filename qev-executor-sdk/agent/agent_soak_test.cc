// A soak of fixed length: eight sessions run turns with steering inputs and
// cancels on a real client, while the platform fails, refuses, resynchronises
// and drops the connection on a fixed script. The platform checks what it
// acknowledges: per session the sequences run 1, 2, 3... with gaps only where
// its own resync answer said so, every turn's events arrive in their order
// and none is lost except as a resync or a refusal says, and every
// acknowledgement action runs once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/agent/agent_runtime.h"
#include "qev-executor-sdk/channel/client.h"
#include "testsupport/fake_agent_platform.h"
#include "testsupport/fake_executor.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testsupport::EventAnswer;
using testsupport::FakeAgentPlatform;
using testsupport::FakeExecutor;
using testsupport::RecordedEvent;

constexpr int Sessions = 8;
constexpr int TurnsPerSession = 4;
constexpr int MessagesPerHalf = 8;  // a turn emits two halves, flushing after each
constexpr int InputsPerTurn = 2;
constexpr int MaxDrops = 3;

// A stable hash, so the script is the same on every run.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string sessionName(int s) { return fmt::format("ses_soak{}", s); }

// What the handler did, for the checks at the end.
struct HandlerRecord {
  base::Mutex mu;
  std::map<std::string, std::vector<std::string>> emitted GUARDED_BY(mu);    // by turn: event ids of agent.message, in order
  std::map<std::string, std::vector<std::string>> inputsSeen GUARDED_BY(mu);  // by turn
  std::map<std::string, int> actionRuns GUARDED_BY(mu);                       // by event id
  std::set<std::string> withAction GUARDED_BY(mu);
};

class SoakHandler : public AgentHandler {
 public:
  explicit SoakHandler(HandlerRecord& r) : rec_(r) {}

  base::Error CloseSession(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<TurnStartResult> OpenTurn(const base::Context&, const TurnStartParams& p) override {
    return TurnStartResult{.Accepted = true, .ExecutorSessionRef = "ref_" + p.SessionID};
  }

  base::Error RunTurn(const base::Context& ctx, AgentTurn& t) override {
    const std::string turnID = t.TurnID();
    int n = 0;
    for (int half = 0; half < 2; half++) {
      for (int i = 0; i < MessagesPerHalf; i++, n++) {
        json::Value ev{{"type", "agent.message"}, {"n", n}};
        std::string id = t.NewEventID();
        base::Error err;
        if (n % 3 == 2) {
          {
            std::lock_guard lock(rec_.mu);
            rec_.withAction.insert(id);
          }
          err = t.emitAckedWithID(id, ev, [this, id] {
            std::lock_guard lock(rec_.mu);
            rec_.actionRuns[id]++;
          });
        } else {
          if (auto r = t.EmitWithID(id, ev); !r) err = r.error();
        }
        if (err) return err;
        std::lock_guard lock(rec_.mu);
        rec_.emitted[turnID].push_back(id);
      }
      drainInputs(t);
      // Gives inputs and cancels time to arrive mid-turn; ends early when the
      // turn is cancelled or refused.
      if (base::Error err = t.Flush(ctx)) return err;
    }
    // Every accepted input is read before the turn ends.
    do {
      drainInputs(t);
    } while (!t.closeInputs());
    return {};
  }

 private:
  void drainInputs(AgentTurn& t) {
    while (auto in = t.Inputs().TryRecv()) {
      std::lock_guard lock(rec_.mu);
      rec_.inputsSeen[t.TurnID()].push_back(in->InputID);
    }
  }
  HandlerRecord& rec_;
};

// The platform's side: a fixed script of answers, and a record of what it
// acknowledged and why it allowed each gap.
struct PlatformModel {
  base::Mutex mu;
  base::CondVar cv;
  std::map<std::string, int64_t> cursor GUARDED_BY(mu);                          // by session: the sequence it expects next
  std::map<std::string, std::vector<RecordedEvent>> acked GUARDED_BY(mu);        // by session, first acknowledgement of each id
  std::map<std::string, int64_t> ackedSeq GUARDED_BY(mu);                        // by event id
  std::map<std::string, std::set<int64_t>> gaps GUARDED_BY(mu);                  // by session: numbers a resync skipped
  std::set<std::string> skipped GUARDED_BY(mu);                                  // event ids a resync dropped
  std::map<std::string, std::string> refusedAt GUARDED_BY(mu);                   // by turn: the refused event id
  std::map<std::string, json::Value> idle GUARDED_BY(mu);                        // by turn: its status_idle event
  std::set<std::string> canceling GUARDED_BY(mu);  // turns the driver cancels: their end may follow any event
  std::vector<std::string> faults;
  int drops GUARDED_BY(mu) = 0;

  EventAnswer answer(const RecordedEvent& ev, int attempt) {
    std::lock_guard lock(mu);
    int64_t& next = cursor.try_emplace(ev.SessionID, 1).first->second;
    // An event sent again because the connection lost its answer gets the
    // same answer as before.
    if (auto it = ackedSeq.find(ev.EventID); it != ackedSeq.end()) {
      if (it->second != ev.Sequence)
        faults.push_back(fmt::format("{} acknowledged as {} came again as {}", ev.EventID, it->second, ev.Sequence));
      return {};
    }
    if (skipped.contains(ev.EventID)) return skipAnswer(next);
    if (auto it = refusedAt.find(ev.TurnID); it != refusedAt.end() && it->second == ev.EventID) return refusal();
    const bool message = ev.Type == "agent.message";
    if (attempt < 2) {
      uint64_t r = (fnv1a(ev.EventID) + 7919u * attempt) % 1000;
      if (r < 20) return {.Kind = EventAnswer::Error, .Code = -32603};
      if (r < 35) return {.Kind = EventAnswer::Error, .Code = -32000, .DataJSON = R"({"retryable":true})"};
      if (r < 45) return {.Kind = EventAnswer::Error, .Code = -32009};
      if (r < 55 && drops < MaxDrops) {
        drops++;
        return {.Kind = EventAnswer::Drop};
      }
      if (attempt == 0 && message && r >= 100 && r < 110) {
        refusedAt[ev.TurnID] = ev.EventID;
        return refusal();
      }
      if (attempt == 0 && message && r >= 200 && r < 240 && ev.Sequence == next) {
        // "Already there": the head is dropped and the numbers go on. The last
        // message before the handler flushes is alone in the outbox: there
        // the platform claims one number more than was ever queued.
        int64_t width = 1;
        if (ev.Event.value("n", 0) % MessagesPerHalf == MessagesPerHalf - 1 && !canceling.contains(ev.TurnID)) width = 2;
        for (int64_t i = 0; i < width; i++) gaps[ev.SessionID].insert(next + i);
        skipped.insert(ev.EventID);
        next += width;
        return skipAnswer(next);
      }
      if (attempt == 0 && r >= 300 && r < 305) {
        // The head's own number again, as reused: nothing changes but a pause.
        return {.Kind = EventAnswer::Error,
                .Code = -32013,
                .DataJSON = fmt::format(R"({{"expected_sequence":{},"reason":"sequence_reused"}})", next)};
      }
    }
    if (ev.Sequence != next)
      faults.push_back(fmt::format("{}: {} sent as {} where {} was expected", ev.SessionID, ev.EventID, ev.Sequence, next));
    next = ev.Sequence + 1;
    ackedSeq[ev.EventID] = ev.Sequence;
    acked[ev.SessionID].push_back(ev);
    if (ev.Type == "session.status_idle") idle[ev.TurnID] = ev.Event;
    cv.Broadcast();
    return {};
  }

  static EventAnswer skipAnswer(int64_t expected) {
    return {.Kind = EventAnswer::Error,
            .Code = -32013,
            .DataJSON = fmt::format(R"({{"expected_sequence":{}}})", expected)};
  }
  static EventAnswer refusal() { return {.Kind = EventAnswer::Error, .Code = -32602, .Message = "refused"}; }

  bool waitIdle(const std::string& turnID, base::Duration timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::lock_guard lock(mu);
    while (!idle.contains(turnID)) {
      if (!cv.WaitUntil(mu, until)) return idle.contains(turnID);
    }
    return true;
  }
};

// What the platform's driver saw of the requests it sent.
struct DriverRecord {
  base::Mutex mu;
  std::map<std::string, std::vector<std::string>> inputsAccepted GUARDED_BY(mu);  // by turn
  std::set<std::string> canceled GUARDED_BY(mu);
  std::vector<std::string> faults;
};

class AgentSoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx = FakeExecutor::Start({}).value();
    platform = std::make_unique<FakeAgentPlatform>(*fx);
    platform->SetScript([this](const RecordedEvent& ev, int attempt) { return model.answer(ev, attempt); });
    handler = std::make_shared<SoakHandler>(handled);
    client = NewClient(Options{.EnvironmentKey = "env-key",
                               .EnvironmentID = "env_1",
                               .Executor = {.Name = "mac", .OS = "linux"},
                               .BaseURL = fx->BaseURL(),
                               .RequestTimeout = 5s,
                               .ReconnectBaseDelay = 10ms,
                               .ReconnectMaxDelay = 20ms,
                               .LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; }})
                 .value();
    ASSERT_FALSE(ServeAgent(*client, handler, AgentCapability{.Steering = true}));
    auto reg = client->Start(base::Context::Background());
    ASSERT_TRUE(reg.has_value()) << reg.error().message();
    ASSERT_TRUE(fx->WaitChannel(5s));
  }
  void TearDown() override {
    if (client) (void)client->Stop(base::Context::Background(), "test over");
    client.reset();
    platform.reset();
  }

  // One request, repeated until answered: a dropped connection may take the
  // request or its answer with it, and every request here may be repeated.
  std::optional<FakeAgentPlatform::Reply> callAnswered(const std::string& method, const json::Value& params) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (auto r = platform->Call(method, params, 2s)) return r;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  static int64_t codeOf(const FakeAgentPlatform::Reply& r) { return r.Error ? r.Error->value("code", int64_t{0}) : 0; }

  void driveSession(int s) {
    const std::string sid = sessionName(s);
    auto fault = [&](std::string text) {
      std::lock_guard lock(driven.mu);
      driven.faults.push_back(sid + ": " + std::move(text));
    };
    for (int t = 0; t < TurnsPerSession; t++) {
      const std::string turnID = fmt::format("t_{}_{}", s, t);
      json::Value start{{"session_id", sid},
                        {"turn_id", turnID},
                        {"input_id", "in_" + turnID},
                        {"input", json::Value::array({json::Value{{"type", "text"}, {"text", "go"}}})}};
      // The previous turn's closing events can arrive before its task has
      // let go of the session: "already running" is repeated.
      const bool cancel = t % 4 == 2;
      if (cancel) {
        std::lock_guard lock(model.mu);
        model.canceling.insert(turnID);
      }
      std::optional<FakeAgentPlatform::Reply> r;
      for (int i = 0; i < 500; i++) {
        r = callAnswered("turn.start", start);
        if (!r || codeOf(*r) != -32013) break;
        std::this_thread::sleep_for(10ms);
      }
      if (!r || r->Error || !r->Result || !r->Result->value("accepted", false)) {
        fault(fmt::format("turn.start {} failed: {}", turnID, r && r->Error ? r->Error->dump() : "no answer"));
        return;
      }
      for (int k = 0; k < InputsPerTurn; k++) {
        std::string inputID = fmt::format("in_{}_{}", turnID, k);
        json::Value input{{"session_id", sid},
                          {"turn_id", turnID},
                          {"input_id", inputID},
                          {"input", json::Value::array({json::Value{{"type", "text"}, {"text", "steer"}}})}};
        auto a = callAnswered("turn.input", input);
        if (!a) {
          fault("turn.input " + inputID + " not answered");
          continue;
        }
        if (a->Result && a->Result->value("accepted", false)) {
          std::lock_guard lock(driven.mu);
          driven.inputsAccepted[turnID].push_back(inputID);
        } else if (codeOf(*a) != -32013) {
          fault("turn.input " + inputID + ": " + (a->Error ? a->Error->dump() : "not accepted"));
        }
      }
      if (cancel) {
        auto c = callAnswered("turn.cancel", json::Value{{"session_id", sid}, {"turn_id", turnID}});
        if (!c || c->Error) fault("turn.cancel " + turnID + " failed");
        std::lock_guard lock(driven.mu);
        driven.canceled.insert(turnID);
      }
      if (!model.waitIdle(turnID, 60s)) {
        fault("turn " + turnID + " never ended");
        return;
      }
    }
  }

  std::unique_ptr<FakeExecutor> fx;
  std::unique_ptr<FakeAgentPlatform> platform;
  PlatformModel model;
  HandlerRecord handled;
  DriverRecord driven;
  std::shared_ptr<SoakHandler> handler;
  std::shared_ptr<Client> client;
};

TEST_F(AgentSoakTest, EightSessionsKeepTheirOrderThroughFailures) {
  {
    std::vector<std::thread> drivers;
    for (int s = 0; s < Sessions; s++) drivers.emplace_back([this, s] { driveSession(s); });
    for (auto& d : drivers) d.join();
  }
  for (const auto& f : driven.faults) ADD_FAILURE() << f;
  ASSERT_TRUE(driven.faults.empty());
  // Every action has run once its event was acknowledged: the sender runs it
  // before it lets the outbox drain.
  auto rt = detail::runtimeOf(*client);
  for (int s = 0; s < Sessions; s++) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto session = rt->session(sessionName(s), false);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->flush(ctx));
    cancel();
  }

  std::lock_guard modelLock(model.mu);
  std::lock_guard handledLock(handled.mu);
  std::lock_guard drivenLock(driven.mu);
  for (const auto& f : model.faults) ADD_FAILURE() << f;

  for (int s = 0; s < Sessions; s++) {
    const std::string sid = sessionName(s);
    SCOPED_TRACE(sid);
    const auto& evs = model.acked[sid];
    ASSERT_FALSE(evs.empty());
    // 1, 2, 3... with gaps only over numbers a resync skipped.
    int64_t want = 1;
    for (const auto& e : evs) {
      while (e.Sequence > want && model.gaps[sid].contains(want)) want++;
      EXPECT_EQ(e.Sequence, want) << e.EventID;
      want = e.Sequence + 1;
    }
    // Per turn: running first, idle last and once, messages in their order.
    std::map<std::string, std::vector<const RecordedEvent*>> byTurn;
    std::vector<std::string> turnOrder;
    for (const auto& e : evs) {
      if (!byTurn.contains(e.TurnID)) turnOrder.push_back(e.TurnID);
      byTurn[e.TurnID].push_back(&e);
    }
    EXPECT_EQ(turnOrder.size(), static_cast<size_t>(TurnsPerSession));
    for (size_t i = 1; i < evs.size(); i++) {
      if (evs[i].TurnID != evs[i - 1].TurnID) {
        EXPECT_EQ(evs[i - 1].Type, "session.status_idle") << evs[i].EventID;
      }
    }
    for (const auto& turnID : turnOrder) {
      SCOPED_TRACE(turnID);
      const auto& list = byTurn[turnID];
      EXPECT_EQ(list.front()->Type, "session.status_running");
      EXPECT_EQ(list.back()->Type, "session.status_idle");
      std::vector<std::string> messages;
      for (const auto* e : list) {
        if (e->Type == "agent.message") messages.push_back(e->EventID);
      }
      // What the handler emitted arrives in its order; an event is missing
      // only when a resync dropped it or it came at or after the refused one.
      const auto& emitted = handled.emitted[turnID];
      auto refused = model.refusedAt.find(turnID);
      size_t next = 0;
      for (const auto& id : emitted) {
        if (refused != model.refusedAt.end() && id == refused->second) break;
        if (model.skipped.contains(id)) continue;
        if (next < messages.size() && messages[next] == id) {
          next++;
          continue;
        }
        ADD_FAILURE() << "message " << id << " of " << turnID << " lost or out of order";
        break;
      }
      EXPECT_EQ(next, messages.size()) << "acknowledged messages the handler never emitted, or after a refusal";
      const json::Value& idle = model.idle[turnID];
      if (refused != model.refusedAt.end()) {
        EXPECT_EQ(idle["stop_reason"]["type"], "retries_exhausted");
        EXPECT_EQ(list[list.size() - 2]->Type, "session.error");
      } else if (!driven.canceled.contains(turnID)) {
        EXPECT_EQ(idle["turn_outcome"], "completed");
      }
      // Accepted inputs reach the handler once each, in their order.
      const auto& seen = handled.inputsSeen[turnID];
      std::set<std::string> seenSet(seen.begin(), seen.end());
      EXPECT_EQ(seenSet.size(), seen.size()) << "an input was handed over twice";
      if (refused == model.refusedAt.end() && !driven.canceled.contains(turnID)) {
        for (const auto& in : driven.inputsAccepted[turnID]) EXPECT_TRUE(seenSet.contains(in)) << in;
      }
      for (const auto& in : seen) EXPECT_TRUE(in.starts_with("in_" + turnID + "_")) << in;
    }
  }

  // Each action ran once if its event was acknowledged, never otherwise.
  for (const auto& id : handled.withAction) {
    int runs = handled.actionRuns.contains(id) ? handled.actionRuns.at(id) : 0;
    EXPECT_EQ(runs, model.ackedSeq.contains(id) ? 1 : 0) << id;
  }
  // The script did what it is there for.
  EXPECT_GT(model.drops, 0);
  EXPECT_FALSE(model.refusedAt.empty());
  size_t gaps = 0;
  for (const auto& [sid, g] : model.gaps) gaps += g.size();
  EXPECT_GT(gaps, 0u);
}

}  // namespace
}  // namespace qevexecutor
