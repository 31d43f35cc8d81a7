// The connection loop on a fake clock with a scripted connect: the waits
// for pairing, the refused and retried back-offs, reconnects, and the ends.
#include <future>

#include "base/mutex.h"
#include "internal/executor/brain_start.h"
#include "internal/service/service_testing.h"
#include "internal/service/wiring.h"
#include "internal/store/db.h"

namespace ostrel::service {
namespace {

using namespace testing;

// One scripted pass: a build failure, or a pass that registers first when
// asked and then ends with err, or (block) waits for its context.
struct Step {
  base::Error buildErr;
  base::Error passErr;
  bool registerFirst = false;
  bool block = false;
};

struct Script {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<Step> steps GUARDED_BY(mu);
  Step repeat GUARDED_BY(mu);  // once the steps are used up
  int calls GUARDED_BY(mu) = 0;
  int blocked GUARDED_BY(mu) = 0;  // passes that began waiting for their context

  Step next() {
    std::lock_guard lk(mu);
    calls++;
    cv.Broadcast();
    if (steps.empty()) return repeat;
    Step s = steps.front();
    steps.erase(steps.begin());
    return s;
  }
  bool WaitCalls(int n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    std::lock_guard lk(mu);
    while (calls < n)
      if (!cv.WaitUntil(mu, until)) return false;
    return true;
  }
  void Blocked() {
    std::lock_guard lk(mu);
    blocked++;
    cv.Broadcast();
  }
  bool WaitBlocked(int n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    std::lock_guard lk(mu);
    while (blocked < n)
      if (!cv.WaitUntil(mu, until)) return false;
    return true;
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

class ScriptedPass final : public Running {
 public:
  ScriptedPass(Step s, std::function<void(std::string_view)> onState, std::shared_ptr<Script> script)
      : s_(std::move(s)), onState_(std::move(onState)), script_(std::move(script)) {}
  base::Error Run(const base::Context& ctx) override {
    if (s_.registerFirst && onState_) onState_("registered");
    if (s_.block) {
      script_->Blocked();
      base::Notify never;
      (void)never.Wait(ctx);
      return {};
    }
    return s_.passErr;
  }

 private:
  Step s_;
  std::function<void(std::string_view)> onState_;
  std::shared_ptr<Script> script_;
};

// A graph whose loop runs on a task of its own, on a fake clock.
class LoopHarness {
 public:
  LoopHarness() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    db = store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value();
    script = std::make_shared<Script>();
  }
  ~LoopHarness() {
    cancel();
    if (done.valid()) (void)done.get();
    if (g) g->close();
  }

  // Builds the graph and runs its loop on a task of its own.
  void Start(bool paired = true, std::shared_ptr<DesktopControl> desktop = nullptr) {
    if (paired) w.Pair();
    auto o = w.Opts();
    o.Desktop = std::move(desktop);
    o.Clock = &clk;
    o.Connect = [script = script](LateContexts*, executor::Options eo) -> base::Result<std::unique_ptr<Running>> {
      Step s = script->next();
      if (s.buildErr) return s.buildErr;
      return std::unique_ptr<Running>(std::make_unique<ScriptedPass>(s, eo.OnState, script));
    };
    auto built = Wiring::New(db, o);
    ASSERT_TRUE(built) << built.error().message();
    g = std::move(*built);
    done = std::async(std::launch::async, [g = g.get(), ctx = ctx] { return g->loop(ctx); });
  }

  // The warnings with this message, each one's attribute.
  std::vector<std::string> Attr(std::string_view msg, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& e : w.cap->With(msg)) {
      const auto* v = e.Get(key);
      if (!v) continue;
      out.push_back(v->kind() == obs::Value::Kind::String ? v->str() : std::to_string(v->i64()));
    }
    return out;
  }

  // Waits for the timer of exactly d and lets it fire.
  void Fire(base::Duration d) {
    ASSERT_TRUE(clk.WaitTimer(d)) << std::chrono::duration_cast<std::chrono::seconds>(d).count() << "s";
    clk.Advance(d);
  }

  ServiceWorld w;
  base::FakeClock clk{base::RealClock().Now()};
  std::shared_ptr<store::DB> db;
  std::shared_ptr<Script> script;
  std::unique_ptr<Wiring> g;
  base::Context ctx;
  base::CancelFunc cancel;
  std::future<RunResult> done;
};

class LoopTest : public ::testing::Test, public LoopHarness {};

TEST_F(LoopTest, RefusalsWaitFromAMinuteDoublingToHalfAnHour) {
  {
    std::lock_guard lk(script->mu);
    script->repeat = {.passErr = executor::ErrRegistrationRefused};
  }
  Start();
  const std::vector<int> waits = {60, 120, 240, 480, 960, 1800, 1800};
  for (size_t i = 0; i < waits.size(); i++) {
    ASSERT_TRUE(script->WaitCalls(static_cast<int>(i) + 1));
    Fire(std::chrono::seconds(waits[i]));
  }
  ASSERT_TRUE(script->WaitCalls(static_cast<int>(waits.size()) + 1));
  const std::string refusedMsg =
      "registration refused by the backend: the service stays up and tries again later; the reason is in the "
      "registration_refused record above";
  auto attempts = Attr(refusedMsg, "attempt");
  attempts.resize(waits.size());
  EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
  auto retry = Attr(refusedMsg, "retry_in");
  retry.resize(3);
  EXPECT_EQ(retry, (std::vector<std::string>{"1m0s", "2m0s", "4m0s"}));
  EXPECT_EQ(g->state().connection(), "disconnected");

  // A wake ends a refused wait early and the count goes on.
  ASSERT_TRUE(clk.WaitTimer(1800s));
  const int before = script->Calls();
  g->wakeUp();
  ASSERT_TRUE(script->WaitCalls(before + 1));
  EXPECT_EQ(w.cap->WaitCount(refusedMsg, waits.size() + 2).size(), waits.size() + 2);
  EXPECT_EQ(Attr(refusedMsg, "attempt").back(), "9");

  cancel();
  EXPECT_EQ(done.get().Status, 0);
  EXPECT_EQ(w.Exits().back(), "stop/ok//0");
}

TEST_F(LoopTest, RetriedFailuresWaitFromASecondDoublingToAMinute) {
  {
    std::lock_guard lk(script->mu);
    script->repeat = {.passErr = executor::ErrRegistrationUnavailable};
  }
  Start();
  const std::vector<int> waits = {1, 2, 4, 8, 16, 32, 60, 60};
  for (size_t i = 0; i < waits.size(); i++) {
    ASSERT_TRUE(script->WaitCalls(static_cast<int>(i) + 1));
    Fire(std::chrono::seconds(waits[i]));
  }
  ASSERT_TRUE(script->WaitCalls(static_cast<int>(waits.size()) + 1));
  EXPECT_GE(w.cap->With("executor registration failed, retrying").size(), waits.size());
  cancel();
  EXPECT_EQ(done.get().Status, 0);
}

TEST(ServiceLoop, Ends) {
  struct Case {
    std::string name;
    Step step;
    int status;
    std::string err;
    std::string exit;
  };
  const std::vector<Case> cases = {
      {"registered, then the client fails",
       {.passErr = base::New("client stopped"), .registerFirst = true},
       1,
       "service failed",
       "stop/fail/other/1"},
      {"a start that failed otherwise", {.passErr = base::New("capabilities")}, 1, "service failed",
       "stop/fail/other/1"},
      {"clean end (replaced elsewhere)", {}, 0, "", "stop/ok//0"},
      {"build: not paired", {.buildErr = executor::ErrNotPaired}, 3, "executor: not paired", "start/fail/not_paired/3"},
      {"build: credential locked",
       {.buildErr = executor::ErrCredentialLocked},
       6,
       "executor: credential locked",
       "start/fail/credential_locked/6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    {
      std::lock_guard lk(h.script->mu);
      h.script->steps = {c.step};
    }
    h.Start();
    auto r = h.done.get();
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Err ? r.Err.message() : "", c.err);
    ASSERT_FALSE(h.w.Exits().empty());
    EXPECT_EQ(h.w.Exits().back(), c.exit);
  }
}

TEST_F(LoopTest, AReconnectRebuildsAtOnceAndItsFailureIsRetried) {
  {
    std::lock_guard lk(script->mu);
    script->steps = {{.block = true}, {.buildErr = base::New("dial failed")}, {.block = true}};
  }
  Start();
  ASSERT_TRUE(script->WaitBlocked(1));
  g->flags().reconnecting.store(true);
  g->cancelRunner();
  // Rebuilt with no wait; that build fails and waits a second.
  ASSERT_TRUE(script->WaitCalls(2));
  EXPECT_EQ(w.cap->With("reconnecting").size(), 1u);
  Fire(1s);
  ASSERT_TRUE(script->WaitCalls(3));
  EXPECT_EQ(Attr("reconnect failed, retrying", "event"), std::vector<std::string>{"reconnect"});
  cancel();
  EXPECT_EQ(done.get().Status, 0);
}

TEST_F(LoopTest, UnpairedWaitsForARecordAndAWake) {
  {
    std::lock_guard lk(script->mu);
    script->repeat = {.block = true};
  }
  Start(false);
  ASSERT_TRUE(w.cap->WaitFor("not paired: run `ostrel service pair` in another terminal"));
  EXPECT_EQ(script->Calls(), 0);
  EXPECT_EQ(g->state().credential(), "missing");
  w.Pair();
  g->wakeUp();
  ASSERT_TRUE(script->WaitBlocked(1));
  EXPECT_EQ(g->state().credential(), "ok");

  // Unpairing while connected: the pass ends and the loop waits again.
  ASSERT_FALSE(identity::Local(w.tmp.Join("data")).Clear());
  g->onUnpair();
  ASSERT_TRUE(w.cap->WaitFor("unpaired"));
  EXPECT_EQ(w.cap->WaitCount("not paired: run `ostrel service pair` in another terminal", 2).size(), 2u);
  EXPECT_EQ(g->state().credential(), "missing");
  EXPECT_EQ(script->Calls(), 1);
  cancel();
  EXPECT_EQ(done.get().Status, 0);
}

TEST_F(LoopTest, DesktopWaitsForAPairingAfterAMissingCredential) {
  {
    std::lock_guard lk(script->mu);
    script->steps = {{.buildErr = executor::ErrNotPaired}};
    script->repeat = {.block = true};
  }
  auto lease = std::make_shared<LeaseRecord>();
  Start(true, std::make_shared<StandInLease>(lease));
  ASSERT_TRUE(script->WaitCalls(1));
  // Not the end of the service: it waits for a new pairing.
  ASSERT_TRUE(w.cap->WaitFor("executor"));
  EXPECT_EQ(w.Exits(), std::vector<std::string>{"start/fail/not_paired/3"});
  g->wakeUp();
  ASSERT_TRUE(script->WaitBlocked(1));
  EXPECT_EQ(g->state().credential(), "ok");
  // Unpairing ends the lease with "removed".
  g->onUnpair();
  EXPECT_EQ(lease->Reasons(), std::vector<std::string>{"removed"});
  cancel();
  EXPECT_EQ(done.get().Status, 0);
}

TEST_F(LoopTest, DesktopWaitsForTheStopAfterALockedCredential) {
  {
    std::lock_guard lk(script->mu);
    script->steps = {{.buildErr = executor::ErrCredentialLocked}};
  }
  Start(true, std::make_shared<StandInLease>(std::make_shared<LeaseRecord>()));
  ASSERT_TRUE(script->WaitCalls(1));
  ASSERT_TRUE(w.cap->WaitFor("executor"));
  EXPECT_EQ(w.Exits(), std::vector<std::string>{"start/fail/credential_locked/6"});
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  cancel();
  auto r = done.get();
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(r.Err);
}

// A pass that reports its applied brain record, the state "registered" and a
// running turn, then waits for its context; the hooks it was given stay
// with the test.
struct AppliedPasses {
  base::Mutex mu;
  base::CondVar cv;
  int passes GUARDED_BY(mu) = 0;
  std::string model GUARDED_BY(mu) = "m1";
  std::function<void(bool)> onTurn GUARDED_BY(mu);
  int Passes() {
    std::lock_guard lk(mu);
    return passes;
  }
  bool WaitPasses(int n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    std::lock_guard lk(mu);
    while (passes < n)
      if (!cv.WaitUntil(mu, until)) return false;
    return true;
  }
};

class AppliedPass final : public Running {
 public:
  AppliedPass(executor::Options eo, std::shared_ptr<AppliedPasses> rec) : eo_(std::move(eo)), rec_(std::move(rec)) {}
  base::Error Run(const base::Context& ctx) override {
    std::string model;
    {
      std::lock_guard lk(rec_->mu);
      model = rec_->model;
    }
    eo_.Brain.OnApplied({.State = "ready",
                         .BaseURL = "https://models.example/v1",
                         .Model = model,
                         .Models = {{.ID = model, .Name = model}},
                         .Roots = executor::brainRoots(eo_.WorkRoot, eo_.Brain.AllowedRoots),
                         .Registered = true});
    eo_.OnState(executor::StateRegistered);
    {
      std::lock_guard lk(rec_->mu);
      rec_->onTurn = eo_.Brain.OnTurn;
      rec_->passes++;
      rec_->cv.Broadcast();
    }
    base::Notify never;
    (void)never.Wait(ctx);
    return {};
  }

 private:
  executor::Options eo_;
  std::shared_ptr<AppliedPasses> rec_;
};

TEST_F(LoopTest, TheReconnectorRebuildsThePassOnceItIsIdle) {
  auto rec = std::make_shared<AppliedPasses>();
  w.Pair();
  auto o = w.Opts();
  o.Clock = &clk;
  o.LocalBrain = true;
  o.BrainRuntimeDir = w.tmp.Join("runtime");
  o.BrainModel = [rec](const base::Context&) -> base::Result<brain::Model> {
    std::lock_guard lk(rec->mu);
    return brain::Model{.BaseURL = "https://models.example/v1",
                        .Model = rec->model,
                        .Models = {{.ID = rec->model, .Name = rec->model}},
                        .Key = "k"};
  };
  o.Connect = [rec](LateContexts*, executor::Options eo) -> base::Result<std::unique_ptr<Running>> {
    // The pass is built with the settings the reconnector recorded.
    if (!eo.Brain.Enabled || !eo.Brain.OnApplied || !eo.Brain.OnTurn) return base::New("brain hooks missing");
    return std::unique_ptr<Running>(std::make_unique<AppliedPass>(std::move(eo), rec));
  };
  g = Wiring::New(db, o).value();
  done = std::async(std::launch::async, [g = g.get(), ctx = ctx] { return g->loop(ctx); });
  ASSERT_TRUE(rec->WaitPasses(1));
  auto& rc = *g->reconnector();
  EXPECT_TRUE(rc.flags().registered.load());
  std::function<void(bool)> turn;
  {
    std::lock_guard lk(rec->mu);
    turn = rec->onTurn;
    rec->model = "m2";
  }
  turn(true);
  EXPECT_FALSE(rc.check(ctx));
  EXPECT_EQ(g->state().Snapshot().Brain.PendingReconnect, std::vector<std::string>{"model"});
  clk.Advance(10s);
  EXPECT_FALSE(rc.check(ctx));  // a turn runs
  turn(false);
  EXPECT_TRUE(rc.check(ctx));
  ASSERT_TRUE(rec->WaitPasses(2));
  EXPECT_EQ(w.cap->With("reconnecting").size(), 1u);
  // The new pass applied the new model: nothing is pending.
  clk.Advance(30s);
  EXPECT_FALSE(rc.check(ctx));
  EXPECT_TRUE(g->state().Snapshot().Brain.PendingReconnect.empty());
  EXPECT_EQ(rec->Passes(), 2);
  cancel();
  EXPECT_EQ(done.get().Status, 0);
}

}  // namespace
}  // namespace ostrel::service
