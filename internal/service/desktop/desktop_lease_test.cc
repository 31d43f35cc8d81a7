// The desktop execution lease on a fake clock over a real machine database:
// the active-desktop test, heartbeats and the expiry, stop requests with
// their update hook, the store's refusals, the repeated activation and the
// service's own ends.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/protocol.h"
#include "internal/obs/log_capture.h"
#include "internal/service/desktop/desktop_lease.h"
#include "internal/service/desktop/desktop_testing.h"
#include "internal/service/hooks.h"
#include "internal/store/db.h"
#include "internal/store/desktop_lifecycle.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using namespace testing;


class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A new machine database with generation 1 active, and its lease.
  void Fresh() {
    if (db) {
      ASSERT_FALSE(db->Close());
    }
    db = std::shared_ptr<store::DB>(
        store::DB::Open(base::Context::Background(), {.DataDir = tmp.Join("machine-" + std::to_string(n++))})
            .value());
    profile = identity::NewProfile(kServer, "usr_1").value();
    auto st = store::ActivateDesktop(*db, base::Context::Background(), profile.ID, "op-1", 0);
    ASSERT_TRUE(st) << st.error().message();
    stops = std::make_shared<std::atomic<int>>(0);
    stopped = std::make_shared<base::Notify>();
    lease = newDesktopControl(
        db, 4242, 777,
        [stops = stops, stopped = stopped] {
          stops->fetch_add(1);
          stopped->Signal();
        },
        *st, &clk);
    lease->setLog(cap->Logger());
  }

  store::DesktopState Stored() { return store::ReadDesktopState(*db, base::Context::Background()).value(); }

  // The watcher on its own task, stopped with the test.
  void Watch() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    watchCancel = cancel;
    watcher = std::async(std::launch::async, [l = lease, ctx] { l->watch(ctx); });
  }
  void TearDown() override {
    if (watchCancel) watchCancel();
    if (watcher.valid()) watcher.get();
  }

  ipc::Peer desk{.PID = 4242, .Class = ipc::Class::Desktop, .StartTime = 777};

  testsupport::TempDir tmp;
  base::FakeClock clk;
  std::shared_ptr<obs::testing::LogCapture> cap = std::make_shared<obs::testing::LogCapture>();
  std::shared_ptr<store::DB> db;
  identity::Profile profile;
  int n = 0;
  std::shared_ptr<std::atomic<int>> stops;
  std::shared_ptr<base::Notify> stopped;
  std::shared_ptr<DesktopLease> lease;
  base::CancelFunc watchCancel;
  std::future<void> watcher;
};

TEST_F(LeaseTest, OnlyTheActiveDesktopControlsExecution) {
  struct Case {
    std::string name;
    ipc::Peer peer;
  };
  const std::vector<Case> cases = {
      {"task", {.PID = 4242, .Class = ipc::Class::Desktop, .Task = true, .StartTime = 777}},
      {"terminal", {.PID = 4242, .Class = ipc::Class::Terminal, .StartTime = 777}},
      {"ui", {.PID = 4242, .Class = ipc::Class::UI, .StartTime = 777}},
      {"second desktop process", {.PID = 4243, .Class = ipc::Class::Desktop, .StartTime = 777}},
      {"pid reused", {.PID = 4242, .Class = ipc::Class::Desktop, .StartTime = 778}},
      {"start time unknown", {.PID = 4242, .Class = ipc::Class::Desktop, .StartTime = 0}},
  };
  const auto before = Stored();
  const auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(lease->heartbeat(ctx, c.peer, P({{"generation", 1}}))), kForbidden);
    EXPECT_EQ(Outcome(lease->requestStop(ctx, c.peer, P({{"generation", 1}, {"operation_id", "q"}, {"reason", "quit"}}))),
              kForbidden);
    EXPECT_EQ(Outcome(lease->activate(ctx, c.peer,
                                      P({{"server", kServer}, {"user_id", "usr_1"}, {"operation_id", "op-1"}}))),
              kForbidden);
    EXPECT_FALSE(lease->isActiveDesktop(c.peer));
  }
  EXPECT_TRUE(lease->isActiveDesktop(desk));
  EXPECT_TRUE(lease->allowed());
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(stops->load(), 0);
}

TEST_F(LeaseTest, BadParametersAreRefusedAndChangeNothing) {
  const auto ctx = base::Context::Background();
  for (const auto& params : {json::Value{{"generation", 1}, {"extra", true}}, json::Value{{"generation", "1"}},
                             json::Value::array()}) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(Outcome(lease->heartbeat(ctx, desk, P(params))), kInvalid);
    EXPECT_EQ(Outcome(lease->requestStop(ctx, desk, P(params))), kInvalid);
    EXPECT_EQ(Outcome(lease->activate(ctx, desk, P(params))), kInvalid);
  }
  EXPECT_TRUE(lease->allowed());
  EXPECT_EQ(Stored().Phase, "active");
}

TEST_F(LeaseTest, HeartbeatsRenewUntilOneIsMissedThenTheWatcherRecordsTheLoss) {
  const auto ctx = base::Context::Background();
  Watch();
  // Renewed at 10 s: the lease now runs to 25 s.
  clk.Advance(10s);
  auto hb = lease->heartbeat(ctx, desk, P({{"generation", 1}}));
  ASSERT_TRUE(hb) << Outcome(hb);
  EXPECT_EQ(hb->dump(), R"({"contract":1,"version":1,"profile_id":")" + profile.ID +
                            R"(","generation":1,"phase":"active","operation_id":"op-1"})");
  // An older or newer generation is refused and renews nothing.
  clk.Advance(5s);
  EXPECT_EQ(Outcome(lease->heartbeat(ctx, desk, P({{"generation", 0}}))), kConflict);
  EXPECT_EQ(Outcome(lease->heartbeat(ctx, desk, P({{"generation", 2}}))), kConflict);
  clk.Advance(9s);  // 24 s
  EXPECT_TRUE(lease->allowed());
  // At 25 s the lease is over before any watcher tick: refused at once and
  // never renewed.
  clk.AdvanceTo(clk.Now() + 1s);
  EXPECT_FALSE(lease->allowed());
  EXPECT_EQ(Outcome(lease->heartbeat(ctx, desk, P({{"generation", 1}}))), kConflict);
  // Within the next second the watcher records "lost-1" (its tick may
  // already have fallen due on the way to 25 s).
  if (stops->load() == 0) {
    ASSERT_TRUE(clk.WaitTimer(LeaseWatchTick));
    clk.Advance(LeaseWatchTick);
  }
  auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), 20s);
  ASSERT_FALSE(stopped->Wait(wctx));
  wcancel();
  const auto st = Stored();
  EXPECT_EQ(st.Phase, "stopping");
  EXPECT_EQ(st.Operation, "lost-1");
  EXPECT_EQ(st.Reason, "lost");
  EXPECT_EQ(stops->load(), 1);
  EXPECT_EQ((*lease->status())["phase"], "stopping");
  auto rec = cap->With("desktop lifecycle");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Str("operation_id"), "lost-1");
  EXPECT_EQ(rec[0].Str("reason"), "lost");
  EXPECT_EQ(rec[0].Str("phase"), "stopping");
  EXPECT_EQ(rec[0].Str("profile_id"), profile.ID);
}

TEST_F(LeaseTest, StopRequests) {
  const auto ctx = base::Context::Background();
  auto stop = [&](int64_t gen, const std::string& op, const std::string& reason) {
    return lease->requestStop(ctx, desk, P({{"generation", gen}, {"operation_id", op}, {"reason", reason}}));
  };
  // A wrong generation is a conflict; lease and run go on.
  EXPECT_EQ(Outcome(stop(2, "q-1", "quit")), kConflict);
  EXPECT_TRUE(lease->allowed());
  EXPECT_EQ(stops->load(), 0);
  // Accepted: "stopping", the lease over, the run ended.
  auto first = stop(1, "q-1", "quit");
  ASSERT_TRUE(first) << Outcome(first);
  EXPECT_EQ((*first)["phase"], "stopping");
  EXPECT_EQ((*first)["reason"], "quit");
  EXPECT_FALSE(lease->allowed());
  EXPECT_EQ(stops->load(), 1);
  // Repeated with the same operation and reason: the same answer.
  auto again = stop(1, "q-1", "quit");
  ASSERT_TRUE(again) << Outcome(again);
  EXPECT_EQ(again->dump(), first->dump());
  // Another operation or reason: a conflict.
  EXPECT_EQ(Outcome(stop(1, "q-2", "quit")), kConflict);
  EXPECT_EQ(Outcome(stop(1, "q-1", "logout")), kConflict);
  EXPECT_EQ(Stored().Operation, "q-1");
  // No heartbeat brings it back; endWithReason has nothing left to end.
  EXPECT_EQ(Outcome(lease->heartbeat(ctx, desk, P({{"generation", 1}}))), kConflict);
  EXPECT_FALSE(lease->endWithReason(ctx, "lost"));
  EXPECT_EQ(Stored().Reason, "quit");
}

TEST_F(LeaseTest, AStoreRefusalOtherThanAConflictEndsTheRun) {
  const auto ctx = base::Context::Background();
  struct Case {
    std::string name, op, reason;
  };
  for (const auto& c : std::vector<Case>{{"reason outside the set", "q-1", "bored"},
                                         {"malformed operation", "q 1;", "quit"},
                                         {"empty reason", "q-1", ""}}) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto r = lease->requestStop(ctx, desk, P({{"generation", 1}, {"operation_id", c.op}, {"reason", c.reason}}));
    EXPECT_EQ(Outcome(r), kInternal);
    // The record was not written, yet execution ends.
    EXPECT_EQ(Stored().Phase, "active");
    EXPECT_FALSE(lease->allowed());
    EXPECT_EQ(stops->load(), 1);
  }
}

TEST_F(LeaseTest, AnUpdateStopAsksTheHookFirst) {
  const auto ctx = base::Context::Background();
  auto busy = std::make_shared<std::atomic<bool>>(true);
  auto calls = std::make_shared<std::atomic<int>>(0);
  lease->setBeforeUpdate([busy, calls](const base::Context&) -> base::Error {
    calls->fetch_add(1);
    return busy->load() ? updateBusy() : base::Error();
  });
  auto stop = [&](int64_t gen) {
    return lease->requestStop(ctx, desk, P({{"generation", gen}, {"operation_id", "u-1"}, {"reason", "update"}}));
  };
  // Another generation never reaches the hook.
  EXPECT_EQ(Outcome(stop(3)), kConflict);
  EXPECT_EQ(calls->load(), 0);
  // Busy: refused, and execution goes on.
  EXPECT_EQ(Outcome(stop(1)), kUpdateBusy);
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(lease->allowed());
  EXPECT_EQ(Stored().Phase, "active");
  EXPECT_EQ(stops->load(), 0);
  // Idle: the stop goes through.
  busy->store(false);
  auto r = stop(1);
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ((*r)["reason"], "update");
  EXPECT_FALSE(lease->allowed());
  // Once stopping, a repeat does not ask the hook again.
  ASSERT_TRUE(stop(1));
  EXPECT_EQ(calls->load(), 2);
}

TEST_F(LeaseTest, OnlyTheSameActivationIsAnsweredWhileAnAccountRuns) {
  const auto ctx = base::Context::Background();
  struct Case {
    std::string name;
    json::Value params;
    std::string want;
  };
  const json::Value same = {{"server", kServer}, {"user_id", "usr_1"}, {"operation_id", "op-1"},
                            {"expected_generation", 0}};
  auto with = [&](const char* key, json::Value v) {
    auto p = same;
    p[key] = std::move(v);
    return p;
  };
  const std::vector<Case> cases = {
      {"repeat", same, "ok"},
      {"repeat with enable and screen", with("enable", true), "ok"},
      {"repeat with a screen", with("screen", json::Value{{"x", 1}}), "ok"},
      {"same server spelled differently", with("server", "HTTPS://API.example:443/"), "ok"},
      {"other operation", with("operation_id", "op-2"), std::string(kConflict)},
      {"next generation", with("expected_generation", 1), std::string(kConflict)},
      {"largest generation", with("expected_generation", INT64_MAX), std::string(kConflict)},
      {"other user", with("user_id", "usr_2"), std::string(kConflict)},
      {"other server", with("server", "https://other.example"), std::string(kConflict)},
      {"unusable server", with("server", "ftp://x"), std::string(kConflict)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lease->activate(ctx, desk, P(c.params));
    EXPECT_EQ(Outcome(r), c.want);
    if (r) {
      EXPECT_EQ((*r)["generation"], 1);
    }
  }
  // Once stopping, even the same request is a conflict.
  ASSERT_FALSE(lease->endWithReason(ctx, "removed"));
  EXPECT_EQ(Outcome(lease->activate(ctx, desk, P(same))), kConflict);
}

TEST_F(LeaseTest, TheServiceEndsTheLeaseWithItsReason) {
  const auto ctx = base::Context::Background();
  // A record changed under the lease (another stop already written): a
  // conflict, lease and run untouched.
  ASSERT_TRUE(store::BeginDesktopStop(*db, ctx, 1, "elsewhere", "quit"));
  EXPECT_EQ(Outcome(lease->endWithReason(ctx, "disabled")), kConflict);
  EXPECT_TRUE(lease->allowed());
  EXPECT_EQ(stops->load(), 0);

  for (const char* reason : {"lost", "removed", "update", "disabled"}) {
    SCOPED_TRACE(reason);
    Fresh();
    ASSERT_FALSE(lease->endWithReason(ctx, reason));
    const auto st = Stored();
    EXPECT_EQ(st.Phase, "stopping");
    EXPECT_EQ(st.Operation, "ended-1");
    EXPECT_EQ(st.Reason, reason);
    EXPECT_FALSE(lease->allowed());
    EXPECT_EQ(stops->load(), 1);
    // A second end finds nothing active.
    ASSERT_FALSE(lease->endWithReason(ctx, "lost"));
    EXPECT_EQ(Stored().Reason, reason);
  }
}

TEST_F(LeaseTest, StatusAndDesktopStatusRecord) {
  EXPECT_EQ(lease->status()->dump(), R"({"contract":1,"version":1,"profile_id":")" + profile.ID +
                                         R"(","generation":1,"phase":"active","operation_id":"op-1"})");
  EXPECT_EQ(DesktopStatusJSON({}).dump(),
            R"({"contract":1,"version":1,"profile_id":"","generation":0,"phase":"idle","operation_id":""})");
  // Outside desktop mode there is no lease and everything is allowed.
  EXPECT_TRUE(leaseAllows(nullptr));
}

// Many askers while heartbeats renew the lease and a stop ends it: every
// answer after the stop is false.
TEST_F(LeaseTest, AllowedFromManyThreadsAgreesWithTheStop) {
  const auto ctx = base::Context::Background();
  std::atomic<bool> stopped{false};
  std::atomic<int> lateTrue{0};
  std::vector<std::jthread> askers;
  for (int i = 0; i < 4; i++) {
    askers.emplace_back([&] {
      for (int n = 0; n < 2000; n++) {
        const bool after = stopped.load();
        if (lease->allowed() && after) lateTrue++;
      }
    });
  }
  for (int n = 0; n < 50; n++) ASSERT_TRUE(lease->heartbeat(ctx, desk, P({{"generation", 1}})));
  ASSERT_TRUE(lease->requestStop(ctx, desk, P({{"generation", 1}, {"operation_id", "q"}, {"reason", "quit"}})));
  stopped = true;
  askers.clear();
  EXPECT_EQ(lateTrue.load(), 0);
}

}  // namespace
}  // namespace ostrel::service
