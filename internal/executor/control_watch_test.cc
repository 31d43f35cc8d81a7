#include <gtest/gtest.h>

#include <deque>

#include "internal/executor/executor_testing.h"
#include "internal/executor/runner.h"
#include "internal/executor/steps.h"
#include "internal/executor/watch.h"
#include "qev-executor-sdk/testing/desktop_gate_testing.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;
using testing::RunnerTest;
using A = detail::RunnerTestAccess;
using qevexecutor::DesktopControlCommand;
using qevexecutor::testing::TestDesktopGate;

constexpr std::string_view validKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 32 zero bytes

std::string controlFrame(std::string_view id, std::string_view action, int64_t expiresAt = 0) {
  std::string params = R"({"session_id":"scr_1","action":")" + std::string(action) +
                       R"(","machine_id":"m1","epoch":3,"lease_id":"l1","input_key":")" + std::string(validKey) + "\"";
  if (expiresAt != 0) params += R"(,"expires_at_ms":)" + std::to_string(expiresAt);
  params += "}";
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"screen.control","params":)" + params + "}";
}

int64_t unixMS(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// What the watch's hooks saw; held by the hooks, so it outlives the runner.
struct WatchRecord {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<DesktopControlCommand> checked GUARDED_BY(mu);
  std::vector<ControlOutcome> outcomes GUARDED_BY(mu);
  std::map<std::string, std::string> refuse GUARDED_BY(mu);  // action -> step word

  std::vector<ControlOutcome> WaitOutcomes(size_t n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    std::lock_guard lk(mu);
    while (outcomes.size() < n)
      if (!cv.WaitUntil(mu, until)) break;
    return outcomes;
  }
};

std::string outcomeText(const ControlOutcome& o) {
  std::string s = o.Cmd.Action + " " + o.Preflight + "/" + o.Step + " " + o.Result;
  if (!o.Err.empty()) s += " " + o.Err + " " + std::to_string(o.RPCCode);
  if (!o.SDKReason.empty()) s += " reason=" + o.SDKReason + ":" + std::to_string(o.SDKRemainingMS);
  if (o.HasLease) s += " lease=" + std::to_string(o.LeaseMS);
  return s + " took=" + std::to_string(o.TookMS);
}

// A runner whose client serves the test gate, on a fake clock, connected.
class ControlWatchTest : public RunnerTest {
 public:
  void Open(bool withCheck = true, bool withDone = true) {
    rec = std::make_shared<WatchRecord>();
    gate = std::make_shared<TestDesktopGate>();
    Options o = Opts();
    o.Clock = &clock;
    // Replaced by the gate once the client exists.
    o.ScreenControl = [](const base::Context&, const base::json::RawValue&) -> base::Result<base::json::Value> {
      return base::json::Value();
    };
    if (withCheck) {
      o.ScreenControlAllow = [rec = rec](const DesktopControlCommand& c) -> std::pair<bool, std::string> {
        std::lock_guard lk(rec->mu);
        rec->checked.push_back(c);
        auto it = rec->refuse.find(c.Action);
        if (it == rec->refuse.end()) return {true, ""};
        return {false, it->second};
      };
    }
    if (withDone) {
      o.ScreenControlDone = [rec = rec](const ControlOutcome& out) {
        std::lock_guard lk(rec->mu);
        rec->outcomes.push_back(out);
        rec->cv.Broadcast();
      };
    }
    auto r = Build(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    runner = std::move(*r);
    auto& client = A::Client(*runner);
    client.ServeDesktopControl(TestDesktopGate::Handler(gate, client, "m1"));
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    run = RunPass(*runner, ctx);
    ASSERT_TRUE(states->WaitFor("registered"));
    ch = fx->WaitChannel(5s);
    ASSERT_TRUE(ch);
  }
  void TearDown() override { Close(); }
  void Close() {
    if (!runner) return;
    gate->Release();
    cancel();
    EXPECT_FALSE(run.get());
    runner.reset();
  }
  // Waits for the client's answer to the request id; its frame.
  std::string Answer(std::string_view id) {
    std::string needle = "\"id\":\"" + std::string(id) + "\"";
    auto match = [&](const std::string& f) {
      return f.find(needle) != std::string::npos && f.find("\"method\"") == std::string::npos;
    };
    for (auto it = seen.begin(); it != seen.end(); ++it) {
      if (!match(*it)) continue;
      std::string f = std::move(*it);
      seen.erase(it);
      return f;
    }
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      auto f = ch->Next(1s);
      if (!f) continue;
      if (match(*f)) return *f;
      seen.push_back(std::move(*f));
    }
    ADD_FAILURE() << "no answer to " << id;
    return "";
  }
  std::vector<std::string> Outcomes(size_t n) {
    std::vector<std::string> out;
    for (const auto& o : rec->WaitOutcomes(n)) out.push_back(outcomeText(o));
    return out;
  }

  base::FakeClock clock{base::RealClock().Now()};
  std::shared_ptr<WatchRecord> rec;
  std::shared_ptr<TestDesktopGate> gate;
  std::unique_ptr<Runner> runner;
  base::Context ctx;
  base::CancelFunc cancel;
  std::future<base::Error> run;
  std::shared_ptr<testsupport::FakeChannel> ch;
  std::vector<std::string> seen;  // frames read while looking for another answer
};

// The watch's edges through a real client on the runner's wrapped dialer,
// with the test gate answering and logging.
TEST_F(ControlWatchTest, Edges) {
  struct Case {
    const char* name;
    bool check = true;
    bool done = true;
    // Runs the case; returns the outcomes it expects.
    std::function<std::vector<std::string>(ControlWatchTest&)> run;
  };
  const Case cases[] = {
      {"a refused grant reaches the gate as refused; its outcome keeps the grant and its lease", true, true,
       [](ControlWatchTest& t) -> std::vector<std::string> {
         {
           std::lock_guard lk(t.rec->mu);
           t.rec->refuse["grant"] = "takeover_blocked";
         }
         int64_t expires = unixMS(t.clock.Now()) + 90'000;
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("c1")", "grant", expires)));
         EXPECT_NE(t.Answer("c1").find("desktop_control_not_current"), std::string::npos);
         auto got = t.gate->Received();
         EXPECT_EQ(got.size(), 1u);
         if (!got.empty()) {
           EXPECT_EQ(got[0].Action, "refused");
           EXPECT_EQ(got[0].LeaseID, "l1");
           EXPECT_EQ(got[0].ExpiresAtMS, expires);
         }
         return {"grant refused/takeover_blocked error ErrDesktopControl -32603 lease=90000 took=0"};
       }},
      {"an allowed release is skipped, an allowed renew allowed", true, true,
       [](ControlWatchTest& t) -> std::vector<std::string> {
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("c1")", "release")));
         t.Answer("c1");
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("c2")", "renew", unixMS(t.clock.Now()) - 5)));
         t.Answer("c2");
         return {"release skipped/ ok took=0", "renew allowed/ ok lease=-5 took=0"};
       }},
      {"without a check every command is skipped and unchanged", false, true,
       [](ControlWatchTest& t) -> std::vector<std::string> {
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("c1")", "grant")));
         t.Answer("c1");
         auto got = t.gate->Received();
         EXPECT_TRUE(got.size() == 1 && got[0].Action == "grant");
         return {"grant skipped/ ok took=0"};
       }},
      {"without done a refused command is still rewritten", true, false,
       [](ControlWatchTest& t) -> std::vector<std::string> {
         {
           std::lock_guard lk(t.rec->mu);
           t.rec->refuse["renew"] = "no";
         }
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("c1")", "renew")));
         t.Answer("c1");
         auto got = t.gate->Received();
         EXPECT_TRUE(got.size() == 1 && got[0].Action == "refused");
         return {};
       }},
      {"a numeric id is neither preflighted, recorded nor served", true, true,
       [](ControlWatchTest& t) -> std::vector<std::string> {
         EXPECT_FALSE(t.ch->Send(controlFrame("7", "grant")));
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("c2")", "release")));
         t.Answer("c2");  // read after the numeric one
         auto got = t.gate->Received();
         EXPECT_TRUE(got.size() == 1 && got[0].Action == "release");
         std::lock_guard lk(t.rec->mu);
         EXPECT_EQ(t.rec->checked.size(), 1u);
         return {"release skipped/ ok took=0"};
       }},
      {"the 17th pending command reports the 16 before it", true, true,
       [](ControlWatchTest& t) -> std::vector<std::string> {
         t.gate->Hold();
         for (int i = 1; i <= 16; i++) {
           EXPECT_FALSE(t.ch->Send(controlFrame("\"h" + std::to_string(i) + "\"", "release")));
           EXPECT_TRUE(t.gate->WaitReceived(i));
         }
         t.clock.Advance(1500ms);
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("h17")", "release")));
         EXPECT_TRUE(t.gate->WaitReceived(17));
         t.gate->Release();
         for (int i = 1; i <= 17; i++) t.Answer("h" + std::to_string(i));
         std::vector<std::string> want(16, "release skipped/ no_reply took=1500");
         want.push_back("release skipped/ ok took=0");
         return want;
       }},
      {"an answer 31 s late, after another command, finds nothing", true, true,
       [](ControlWatchTest& t) -> std::vector<std::string> {
         t.gate->Hold();
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("late")", "handback")));
         EXPECT_TRUE(t.gate->WaitReceived(1));
         t.clock.Advance(31s);
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("next")", "release")));
         EXPECT_TRUE(t.gate->WaitReceived(2));
         t.gate->Release();
         t.Answer("late");
         t.Answer("next");
         return {"handback skipped/ no_reply took=31000", "release skipped/ ok took=0"};
       }},
      {"a command 30 s old is still pending", true, true,
       [](ControlWatchTest& t) -> std::vector<std::string> {
         t.gate->Hold();
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("old")", "handback")));
         EXPECT_TRUE(t.gate->WaitReceived(1));
         t.clock.Advance(30s);
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("next")", "release")));
         EXPECT_TRUE(t.gate->WaitReceived(2));
         t.gate->Release();
         t.Answer("old");
         t.Answer("next");
         auto got = t.rec->WaitOutcomes(2);
         std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.Cmd.Action < b.Cmd.Action; });
         std::vector<std::string> out;
         for (auto& o : got) out.push_back(outcomeText(o));
         EXPECT_EQ(out, (std::vector<std::string>{"handback skipped/ ok took=30000", "release skipped/ ok took=0"}));
         return {};
       }},
      {"a rejection logged 6 s before the answer is not used", true, true,
       [](ControlWatchTest& t) -> std::vector<std::string> {
         t.gate->Reject("grant", "human_takeover_pending", 1200);
         t.gate->Hold();
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("c1")", "grant")));
         EXPECT_TRUE(t.gate->WaitReceived(1));
         t.clock.Advance(6s);
         t.gate->Release();
         t.Answer("c1");
         return {"grant allowed/ error ErrDesktopDraining -32603 took=6000"};
       }},
      {"one logged 2 s before is", true, true,
       [](ControlWatchTest& t) -> std::vector<std::string> {
         t.gate->Reject("renew", "desktop_input_recovery_required", 0);
         t.gate->Hold();
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("c1")", "renew")));
         EXPECT_TRUE(t.gate->WaitReceived(1));
         t.clock.Advance(2s);
         t.gate->Release();
         t.Answer("c1");
         // An unclassified refusal is learned as the word "unclassified", with no time.
         t.gate->Fail("release", "context deadline exceeded");
         EXPECT_FALSE(t.ch->Send(controlFrame(R"("c2")", "release")));
         t.Answer("c2");
         return {"renew allowed/ error ErrDesktopRecoveryRequired -32603 reason=desktop_input_recovery_required:0 "
                 "took=2000",
                 "release skipped/ error context_deadline_exceeded -32603 reason=unclassified:0 took=0"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    Reset();
    seen.clear();
    Open(c.check, c.done);
    if (HasFatalFailure()) return;
    auto want = c.run(*this);
    if (c.done && !want.empty()) {
      EXPECT_EQ(Outcomes(want.size()), want);
    }
    Close();
    std::lock_guard lk(rec->mu);
    if (c.done && !want.empty()) {
      EXPECT_EQ(rec->outcomes.size(), want.size());  // nothing more came
    }
  }
}

// Every command the gate received went through the preflight, whatever the
// frame's spelling: with a check that refuses everything, the gate sees
// only "refused".
TEST_F(ControlWatchTest, EverySpellingIsPreflighted) {
  struct Case {
    std::string frame;
    std::string id;    // the answer to wait for; empty: the frame is dropped
    bool served;       // the gate receives a command
  };
  const std::string params = R"({"action":"grant","machine_id":"m1","input_key":")" + std::string(validKey) + R"("})";
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"s1","method":"screen.control","params":)" + params + "}", "s1", true},
      {R"({"jsonrpc":"2.0","id":"s2","method":"screen\u002econtrol","params":)" + params + "}", "s2", true},
      {R"({"jsonrpc":"2.0","id":"s3","method":"\u0073creen.control","params":)" + params + "}", "s3", true},
      {R"({"JSONRPC":"2.0","ID":"s4","METHOD":"screen.control","Params":)" + params + "}", "s4", true},
      {R"({"jsonrpc":"2.0","\u0069d":"s5","\u006dethod":"screen.control","params":)" + params + "}", "s5", true},
      {R"({"jsonrpc":"2.0","id":"s\u0036","method":"screen.control","params":)" + params + "}", "s6", true},
      {R"({"jsonrpc":"2.0","id":"s7","method":"other","Method":"screen.control","params":)" + params + "}", "s7",
       true},
      {R"({"jsonrpc":"2.0","id":"s8","method":"screen.control","params":{"action":"release"},"PARAMS":)" + params +
           "}",
       "s8", true},
      {R"({"jsonrpc":"2.0","id":"s9","method":"screen.control","params":{"ACTION":"grant","action":"release",)"
       R"("Action":"grant","machine_id":"m1"}})",
       "s9", true},
      {R"({"jsonrpc":"2.0","id":"","method":"screen.control","params":)" + params + "}", "", true},
      // The channel answers these itself: undecodable params, another method.
      {R"({"jsonrpc":"2.0","id":"w1","method":"screen.control","params":{"action":1}})", "w1", false},
      {R"({"jsonrpc":"2.0","id":"w2","method":"screen.control","params":{"epoch":"3"}})", "w2", false},
      {R"({"jsonrpc":"2.0","id":"w3","method":"screen.control","params":"grant"})", "w3", false},
      {R"({"jsonrpc":"2.0","id":"w4","method":"screen.control"})", "w4", false},
      {R"({"jsonrpc":"2.0","id":"w5","method":"Screen.Control","params":)" + params + "}", "w5", false},
      // Dropped by the channel: a numeric id, an object id, not JSON.
      {R"({"jsonrpc":"2.0","id":5,"method":"screen.control","params":)" + params + "}", "", false},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"screen.control","params":)" + params + "}", "", false},
      {R"({"jsonrpc":"2.0","id":"x","method":"screen.control","params":)", "", false},
  };
  Open();
  {
    std::lock_guard lk(rec->mu);
    for (const char* a : {"grant", "renew", "release", "handback", "", "refused"}) rec->refuse[a] = "deny";
  }
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    ASSERT_FALSE(ch->Send(c.frame));
    served += c.served;
    // A marker frame answered after it: the client has read the case by then.
    ASSERT_FALSE(ch->Send(R"({"jsonrpc":"2.0","id":"mark","method":"no.such"})"));
    if (!c.id.empty()) Answer(c.id);
    Answer("mark");
    EXPECT_TRUE(gate->WaitReceived(served));
    auto got = gate->Received();
    EXPECT_EQ(got.size(), served);
  }
  for (const auto& cmd : gate->Received()) EXPECT_EQ(cmd.Action, "refused");
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(rec->checked.size(), served);
}

// The preflight alone: what reaches the gate for a refused command, also
// when the rewritten frame cannot be encoded.
TEST(ControlWatchPreflight, RefusedFramesFailClosed) {
  auto refuse = [](const DesktopControlCommand&) { return std::pair<bool, std::string>{false, "deny"}; };
  std::string frame = R"({"jsonrpc":"2.0","id":"a\u0031","method":"screen.control","params":{"action":"grant",)"
                      R"("machine_id":"m1","epoch":3,"lease_id":"l","extra":true,"ttl_ms":5}})";
  auto pre = filterScreenControlCheck(frame, refuse);
  ASSERT_TRUE(pre.req);
  EXPECT_EQ(pre.req->id, "a1");
  EXPECT_EQ(pre.req->preflight, "refused");
  EXPECT_EQ(pre.req->step, "deny");
  EXPECT_EQ(pre.req->cmd.Action, "grant");
  // Members the record does not know are dropped from the new frame.
  EXPECT_EQ(pre.frame, R"({"jsonrpc":"2.0","id":"a1","method":"screen.control","params":{"session_id":"",)"
                       R"("action":"refused","machine_id":"m1","epoch":3,"lease_id":"l","ttl_ms":5}})");

  // Either encoding failing hands on a request that can only be refused.
  for (int failAt : {1, 2}) {
    SCOPED_TRACE(failAt);
    int calls = 0;
    ControlEncode failing = [&](const base::json::Value& v) -> base::Result<std::string> {
      if (++calls == failAt) return base::New("encode failed");
      return base::json::Encode(v);
    };
    auto got = filterScreenControlCheck(frame, refuse, failing);
    ASSERT_TRUE(got.req);
    EXPECT_EQ(got.frame,
              R"({"jsonrpc":"2.0","id":"a1","method":"screen.control","params":{"action":"refused"}})");
  }

  // Frames left alone, without a command.
  const std::string untouched[] = {
      R"({"jsonrpc":"2.0","id":"a","method":"tool.call","params":{}})",
      R"({"jsonrpc":"2.0","id":"a","method":"tool\u002ecall","params":{}})",
      R"({"jsonrpc":"2.0","id":7,"method":"screen.control","params":{"action":"grant"}})",
      R"({"jsonrpc":"2.0","method":"screen.control","params":{"action":"grant"}})",
      R"({"jsonrpc":"2.0","id":"a","method":"screen.control","params":{"action":[]}})",
      R"({"jsonrpc":"2.0","id":"a","method":"screen.control"})",
      R"({"jsonrpc":"2.0","id":"a","result":{"m":"screen.control"}})",
  };
  for (const auto& f : untouched) {
    SCOPED_TRACE(f);
    auto got = filterScreenControlCheck(f, refuse);
    EXPECT_FALSE(got.req);
    EXPECT_EQ(got.frame, f);
  }
}

TEST(ControlWatchPreflight, ErrorNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"desktop_control_not_current", "ErrDesktopControl"},
      {"human_takeover_pending: later", "ErrDesktopDraining"},
      {"desktop_input_recovery_required", "ErrDesktopRecoveryRequired"},
      {"desktop_input_outcome_unknown", "ErrDesktopInputUnknown"},
      {"desktop_observation_required", "ErrDesktopObservation"},
      {"gate: context deadline exceeded", "context_deadline_exceeded"},
      {"context canceled", "context_canceled"},
      {"x desktop_control_not_current", "other"},
      {"", "other"},
  };
  for (const auto& [msg, name] : cases) EXPECT_EQ(controlErrName(msg), name) << msg;
}

// The gate's log lines as the watch reads them.
TEST(ControlWatchPreflight, RejectionLines) {
  struct Case {
    const char* message;
    const char* action;  // where it is stored; empty: ignored
    const char* reason;
    int64_t remaining;
    bool has;
  };
  const Case cases[] = {
      {"desktop control rejected action=grant reason=lease_expired remaining_ms=1500", "grant", "lease_expired", 1500,
       true},
      {"desktop control rejected action=renew reason=unclassified", "renew", "unclassified", 0, false},
      {"desktop control rejected  action=release\treason=a_b  remaining_ms=-3 other=x", "release", "a_b", -3, true},
      {"desktop control rejected action=grant reason=x action=handback reason=y", "handback", "y", 0, false},
      {"desktop control rejected action=grant reason=Lease_expired", "", "", 0, false},
      {"desktop control rejected action=grant reason=lease2", "", "", 0, false},
      {"desktop control rejected action=grant reason=ok stray", "", "", 0, false},
      {"desktop control rejected action=grant reason=ok remaining_ms=soon", "", "", 0, false},
      {"desktop control rejected action=grant reason=ok remaining_ms=", "", "", 0, false},
      {"desktop control rejected action=grant reason=ok remaining_ms=99999999999999999999", "", "", 0, false},
      {"desktop control rejected action=grant reason=", "", "", 0, false},
      {"desktop control rejected action=unsupported reason=desktop_control_not_current", "", "", 0, false},
      {"desktop control rejected action=grant reason=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "", "", 0, false},
      {"desktop control rejected action=grant reason=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "grant",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, false},
      {"desktop control rejected", "", "", 0, false},
      {"Desktop control rejected action=grant reason=ok", "", "", 0, false},
  };
  base::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ControlWatch w;
    w.clock = &clock;
    w.sdkMessage(c.message);
    std::lock_guard lk(w.mu);
    if (!*c.action) {
      EXPECT_TRUE(w.reasons.empty());
      continue;
    }
    ASSERT_EQ(w.reasons.size(), 1u);
    const auto& [action, r] = *w.reasons.begin();
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.remaining, c.remaining);
    EXPECT_EQ(r.has, c.has);
    EXPECT_EQ(r.at, clock.Now());
  }
}

}  // namespace
}  // namespace ostrel::executor
