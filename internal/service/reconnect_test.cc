// The reconnector on a fake clock with stand-ins for the model source, the
// folders, transfers, the computer-use manager and the screen host, and a
// real state database for the live-process list.
#include "internal/service/reconnect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "internal/obs/log_capture.h"
#include "internal/service/run_state.h"
#include "internal/store/db.h"
#include "internal/store/processes.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
using Reasons = std::vector<std::string>;

brain::Model TheModel() {
  return brain::Model{.BaseURL = "https://models.example/v1",
                      .Model = "m1",
                      .Models = {{.ID = "a", .Name = "A"}, {.ID = "b", .Name = "B"}},
                      .Key = "k-1"};
}

// What the stand-ins answer; shared with the reconnector's hooks.
struct RcWorld {
  base::Mutex mu;
  brain::Model model GUARDED_BY(mu) = TheModel();
  bool lookupFails GUARDED_BY(mu) = false;
  std::vector<std::string> wanted GUARDED_BY(mu);
  std::atomic<int64_t> transfers{0};
  std::atomic<int> cancels{0};
  std::atomic<bool> canDeclare{false};
  std::atomic<bool> screenLive{false};
  std::atomic<bool> screenDue{false};
  std::atomic<bool> runtimeReady{false};
  // Run once by the next transfer count the idle test reads.
  base::Mutex hookMu;
  std::function<void()> onIdleRead GUARDED_BY(hookMu);
};

class ReconnectorTest : public ::testing::Test {
 public:
  void SetUp() override {
    tmp.emplace();
    w = std::make_shared<RcWorld>();
    ::mkdir(tmp->Join("work").c_str(), 0700);
    ::mkdir(tmp->Join("folder").c_str(), 0700);
    db = std::shared_ptr<store::DB>(store::DB::Open(ctx, {.DataDir = tmp->Join("data")}).value());
    state = std::make_shared<RunState>("1", db, clk);
    {
      std::lock_guard lk(w->mu);
      w->wanted = {tmp->Join("work"), tmp->Join("folder")};
    }
    log = cap->Logger();
  }

  // A reconnector; withScreen adds the computer-use manager and the screen
  // host stand-ins.
  void Make(bool withScreen = false) {
    ReconnectorOptions o{
        .Config = {.enabled = true, .runtimeDir = tmp->Join("runtime"), .maxTurns = 3},
        .Clock = &clk,
        .State = state,
        .modelSource = [w = w](const base::Context&) -> base::Result<brain::Model> {
          std::lock_guard lk(w->mu);
          if (w->lookupFails) return base::New("source down");
          return w->model;
        },
        .wantedRoots =
            [w = w] {
              std::lock_guard lk(w->mu);
              return w->wanted;
            },
        .Store = db,
        .transfers =
            [w = w] {
              std::function<void()> f;
              {
                std::lock_guard lk(w->hookMu);
                f = std::exchange(w->onIdleRead, nullptr);
              }
              if (f) f();
              return w->transfers.load();
            },
        .cancelRunner = [w = w] { w->cancels++; },
        .runtimeReady = [w = w](const std::string&) { return w->runtimeReady.load(); },
        .Log = &log,
    };
    if (withScreen) {
      o.Screen = {.refreshGrants = [] {},
                  .checkScreenPermissions = [w = w] { return w->screenDue.load(); },
                  .hasSession = [w = w] { return w->screenLive.load(); },
                  .cuTick = [] {},
                  .canDeclare = [w = w] { return w->canDeclare.load(); }};
    }
    rc = std::make_unique<Reconnector>(std::move(o));
    (void)rc->building();
  }

  executor::BrainApplied Applied() {
    return executor::BrainApplied{.State = "ready",
                                  .BaseURL = "https://models.example/v1",
                                  .Model = "m1",
                                  .Models = {{.ID = "a", .Name = "A"}, {.ID = "b", .Name = "B"}},
                                  .MaxTurns = 3,
                                  .Roots = {tmp->Join("work"), tmp->Join("folder")},
                                  .Registered = true};
  }

  // One check at t seconds after the start.
  bool At(int t) {
    clk.AdvanceTo(start + std::chrono::seconds(t));
    return rc->check(ctx);
  }

  void ChangeModel() {
    std::lock_guard lk(w->mu);
    w->model.Model = "m2";
  }
  void RestoreModel() {
    std::lock_guard lk(w->mu);
    w->model = TheModel();
  }

  void Running(const std::string& id) {
    ASSERT_FALSE(store::InsertProcess(*db, ctx, {.ProcessID = id, .AgentSessionID = "s1", .SessionMark = "m"}));
    ASSERT_FALSE(store::SetProcessStarted(*db, ctx, id, ::getpid(), ::getpgrp(), clk.Now()));
  }

  base::Context ctx = base::Context::Background();
  std::optional<testsupport::TempDir> tmp;
  base::FakeClock clk;
  base::TimePoint start = clk.Now();
  std::shared_ptr<store::DB> db;
  std::shared_ptr<RunState> state;
  std::shared_ptr<RcWorld> w;
  std::shared_ptr<obs::testing::LogCapture> cap = std::make_shared<obs::testing::LogCapture>();
  obs::Logger log;
  std::unique_ptr<Reconnector> rc;
};

TEST_F(ReconnectorTest, PendingReasons) {
  struct Case {
    std::string name;
    std::function<void(ReconnectorTest&, executor::BrainApplied&)> setup;
    Reasons want;
    std::function<void(ReconnectorTest&)> after = nullptr;  // once the pass applied
  };
  auto models = [](std::vector<brain::ModelChoice> m) {
    return [m](ReconnectorTest& t, executor::BrainApplied&) {
      std::lock_guard lk(t.w->mu);
      t.w->model.Models = m;
    };
  };
  std::vector<Case> cases = {
      {"nothing changed", [](auto&, auto&) {}, {}},
      {"models reordered", models({{.ID = "b", .Name = "B"}, {.ID = "a", .Name = "A"}}), {"model"}},
      {"a model renamed", models({{.ID = "a", .Name = "A2"}, {.ID = "b", .Name = "B"}}), {"model"}},
      {"a duplicate id and an empty id",
       models({{.ID = "a", .Name = "A"}, {.ID = "", .Name = "X"}, {.ID = "b", .Name = "B"}, {.ID = "a", .Name = "Z"}}),
       {}},
      {"a model added", models({{.ID = "a", .Name = "A"}, {.ID = "b", .Name = "B"}, {.ID = "c", .Name = "C"}}),
       {"model"}},
      {"another default model", [](ReconnectorTest& t, auto&) { t.ChangeModel(); }, {"model"}},
      {"applied with an empty base url", [](auto&, executor::BrainApplied& a) { a.BaseURL.clear(); }, {"model"}},
      {"a failed lookup",
       [](ReconnectorTest& t, auto&) {
         std::lock_guard lk(t.w->mu);
         t.w->lookupFails = true;
         t.w->model.Model = "m2";
       },
       {}},
      {"model not compared while the agent is off",
       [](ReconnectorTest& t, executor::BrainApplied& a) {
         a.State = "off";
         t.ChangeModel();
       },
       {}},
      {"a new active folder",
       [](ReconnectorTest& t, auto&) {
         ::mkdir(t.tmp->Join("second").c_str(), 0700);
         std::lock_guard lk(t.w->mu);
         t.w->wanted.push_back(t.tmp->Join("second"));
       },
       {"folder"}},
      {"a folder that links to an applied root",
       [](ReconnectorTest& t, auto&) {
         std::filesystem::create_directory_symlink(t.tmp->Join("folder"), t.tmp->Join("alias"));
         std::lock_guard lk(t.w->mu);
         t.w->wanted.push_back(t.tmp->Join("alias") + "/");
       },
       {}},
      {"a new folder before the pass registered",
       [](ReconnectorTest& t, executor::BrainApplied& a) {
         a.Registered = false;
         std::lock_guard lk(t.w->mu);
         t.w->wanted.push_back("/");
       },
       {}},
      {"a stale root", [](auto&, auto&) {}, {"folder"}, [](ReconnectorTest& t) { t.rc->staleRoot(); }},
      {"the runtime installed since it was missing",
       [](ReconnectorTest& t, executor::BrainApplied& a) {
         a.State = "missing_runtime";
         t.w->runtimeReady = true;
       },
       {"config"}},
      {"still no runtime", [](auto&, executor::BrainApplied& a) { a.State = "missing_runtime"; }, {}},
      {"every reason at once",
       [](ReconnectorTest& t, executor::BrainApplied& a) {
         a.BaseURL.clear();
         a.Roots.pop_back();
         t.w->canDeclare = true;
         t.w->screenDue = true;
       },
       {"model", "folder", "computer_use", "screen_live"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Make(true);
    auto a = Applied();
    c.setup(*this, a);
    rc->setApplied(a);
    if (c.after) c.after(*this);
    EXPECT_EQ(rc->pendingReasons(ctx, w->screenDue.load()), c.want);
  }
}

TEST_F(ReconnectorTest, ConfigReasonWhenSettingsDifferFromThePass) {
  Make();
  rc->setApplied(Applied());
  EXPECT_EQ(rc->pendingReasons(ctx, false), Reasons{});
  // The pass was built with other settings than the service has now.
  ReconnectorOptions o{.Config = {.enabled = true, .runtimeDir = "/elsewhere"}, .Clock = &clk};
  Reconnector other(std::move(o));
  other.setApplied(Applied());
  EXPECT_EQ(other.pendingReasons(ctx, false), Reasons{});
  // building() records the settings, config() only reads them.
  EXPECT_EQ(other.config().runtimeDir, "/elsewhere");
  EXPECT_EQ(other.building().runtimeDir, "/elsewhere");
}

TEST_F(ReconnectorTest, NoReasonsBeforeTheAgentAppliedOrBetweenPasses) {
  Make(true);
  ChangeModel();
  w->canDeclare = true;
  w->screenDue = true;
  // Before the agent applied: nothing, not even the screen.
  EXPECT_FALSE(At(0));
  EXPECT_FALSE(At(30));
  EXPECT_TRUE(state->Snapshot().Brain.PendingReconnect.empty());
  rc->setApplied(Applied());
  EXPECT_FALSE(At(31));
  EXPECT_EQ(state->Snapshot().Brain.PendingReconnect, (Reasons{"model", "computer_use", "screen_live"}));
  // The pass ended: nothing pending, whatever changed.
  rc->connectionEnded();
  EXPECT_TRUE(state->Snapshot().Brain.PendingReconnect.empty());
  EXPECT_FALSE(At(60));
  EXPECT_EQ(w->cancels.load(), 0);
}

TEST_F(ReconnectorTest, ReasonsMustHoldForTheDebounce) {
  Make();
  rc->setApplied(Applied());
  ChangeModel();
  EXPECT_FALSE(At(0));
  EXPECT_FALSE(At(9));
  // The reason vanishes before 10 s: the wait starts over.
  RestoreModel();
  EXPECT_FALSE(At(10));
  ChangeModel();
  EXPECT_FALSE(At(12));
  EXPECT_FALSE(At(21));
  EXPECT_TRUE(At(22));
  EXPECT_EQ(w->cancels.load(), 1);
  EXPECT_TRUE(rc->flags().reconnecting.load());
  auto rec = cap->With("reconnecting to apply a change");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Str("event"), "reconnect");
}

TEST_F(ReconnectorTest, AtMostOneReconnectPerDebounce) {
  Make();
  rc->setApplied(Applied());
  ChangeModel();
  EXPECT_FALSE(At(0));
  EXPECT_TRUE(At(10));
  // The runner has not ended yet: the reasons of the old pass stand, but
  // the next reconnect waits 10 s from the last.
  EXPECT_FALSE(At(11));
  EXPECT_FALSE(At(19));
  EXPECT_TRUE(At(21));
  EXPECT_EQ(w->cancels.load(), 2);
}

TEST_F(ReconnectorTest, AloneComputerUseWaitsForTheRemoteScreenSession) {
  Make(true);
  rc->setApplied(Applied());
  w->canDeclare = true;
  w->screenLive = true;
  EXPECT_FALSE(At(0));
  EXPECT_FALSE(At(10));
  EXPECT_FALSE(At(100));
  // With another reason it goes ahead.
  ChangeModel();
  EXPECT_TRUE(At(101));
  // Alone again, after the session ended, it reconnects at once.
  rc->setApplied(Applied());
  RestoreModel();
  EXPECT_FALSE(At(120));
  EXPECT_FALSE(At(130));
  w->screenLive = false;
  EXPECT_TRUE(At(131));
  EXPECT_EQ(w->cancels.load(), 2);
}

TEST_F(ReconnectorTest, WorkInProgressHoldsTheReconnectBack) {
  struct Case {
    std::string name;
    std::function<void(ReconnectorTest&)> begin, end;
  };
  std::vector<Case> cases = {
      {"a running command", [](ReconnectorTest& t) { t.Running("p1"); },
       [](ReconnectorTest& t) { ASSERT_FALSE(store::EndProcess(*t.db, t.ctx, "p1")); }},
      {"a turn", [](ReconnectorTest& t) { t.rc->turn(true); }, [](ReconnectorTest& t) { t.rc->turn(false); }},
      {"a transfer", [](ReconnectorTest& t) { t.w->transfers = 1; },
       [](ReconnectorTest& t) { t.w->transfers = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    w->cancels = 0;
    rc->setApplied(Applied());
    ChangeModel();
    c.begin(*this);
    const int base = static_cast<int>((clk.Now() - start) / 1s);
    EXPECT_FALSE(At(base));
    EXPECT_FALSE(At(base + 10));
    EXPECT_FALSE(At(base + 40));
    c.end(*this);
    // At the first check after it ended, with no new wait.
    EXPECT_TRUE(At(base + 41));
    EXPECT_EQ(w->cancels.load(), 1);
    RestoreModel();
  }
}

// The reasons were computed against a pass that ended, or was replaced by
// the next one, while the check read whether the service is idle: the new
// pass must not be cancelled for them.
TEST_F(ReconnectorTest, APassThatChangesDuringTheCheckIsNotCancelled) {
  struct Case {
    std::string name;
    std::function<void(Reconnector&, const executor::BrainApplied&)> during;
  };
  std::vector<Case> cases = {
      {"the pass ended", [](Reconnector& r, const executor::BrainApplied&) { r.connectionEnded(); }},
      {"the next pass applied", [](Reconnector& r, const executor::BrainApplied& a) { r.setApplied(a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Make();
    rc->setApplied(Applied());
    ChangeModel();
    EXPECT_FALSE(At(0));
    {
      std::lock_guard lk(w->hookMu);
      w->onIdleRead = [r = rc.get(), a = Applied(), during = c.during] { during(*r, a); };
    }
    EXPECT_FALSE(At(10));
    EXPECT_EQ(w->cancels.load(), 0);
    EXPECT_FALSE(rc->flags().reconnecting.load());
    EXPECT_TRUE(cap->With("reconnecting to apply a change").empty());
  }
}

TEST_F(ReconnectorTest, WorkerChecksOnWakeAndLoopSleepEndsWithTheContext) {
  Make();
  rc->setApplied(Applied());
  ChangeModel();
  auto [c, cancel] = base::WithCancel(ctx);
  std::thread worker([rc = rc.get(), c = c] { rc->run(c); });
  // The first wake's check marks the reason pending, which signals the
  // run state's change.
  rc->wake();
  ASSERT_TRUE(base::WaitAny(ctx, 20s, {state->Changed()}));
  EXPECT_EQ(state->Snapshot().Brain.PendingReconnect, Reasons{"model"});
  cancel();
  worker.join();
  auto [c2, cancel2] = base::WithCancel(ctx);
  cancel2();
  EXPECT_FALSE(rc->sleepCtx(c2, 1h));
}

TEST(ReconnectHelpers, RealPathAndSameModels) {
  testsupport::TempDir tmp;
  ::mkdir(tmp.Join("d").c_str(), 0700);
  std::filesystem::create_directory_symlink(tmp.Join("d"), tmp.Join("l"));
  EXPECT_EQ(realPath(tmp.Join("l") + "/./"), realPath(tmp.Join("d")));
  EXPECT_EQ(realPath("/no/such//dir/"), "/no/such/dir");
  EXPECT_TRUE(sameModels({}, {{.ID = "", .Name = "x"}}));
  EXPECT_FALSE(sameModels({{.ID = "a"}}, {}));
}

}  // namespace
}  // namespace ostrel::service
