#include "internal/confirm/gate.h"

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/store/confirmations.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/store_testing.h"
#include "testsupport/temp_dir.h"

namespace ostrel::confirm {
namespace {

using namespace std::chrono_literals;
using store::testing::LogCapture;
using store::testing::Ref;

Request PathAsk(std::string session = "sess-1", std::string target = "/home/u/notes.txt") {
  return Request{.AgentSessionID = std::move(session),
                 .ProcessID = "p1",
                 .Kind = std::string(KindPathAccess),
                 .Op = "read",
                 .Target = std::move(target),
                 .FolderRef = Ref('a'),
                 .Cause = "outside_folder"};
}
Request TrustAsk(std::string session, char folder) {
  return Request{.AgentSessionID = std::move(session),
                 .Kind = std::string(KindFolderTrust),
                 .Op = "run",
                 .Target = Ref(folder),
                 .FolderRef = Ref(folder),
                 .Cause = "folder_not_trusted"};
}

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = store::DB::Open(ctx, {.DataDir = dir.path()}).value();
    st = std::make_unique<DBStore>(db.get());
    log = obs::New(capture, obs::Level::Debug);
    gate = Gate::New(st.get(), &clock, &log);
  }
  void AddFolder(char c) {
    ASSERT_TRUE(store::PutFolder(*db, ctx,
                                 store::Folder{.IdemKey = std::string(1, c),
                                               .Ref = Ref(c),
                                               .ProjectID = "prj_1",
                                               .Name = "F",
                                               .Path = "/w/" + std::string(1, c),
                                               .Scope = "project",
                                               .Mode = "rw",
                                               .Trust = "restricted",
                                               .State = "active",
                                               .OwnerUserID = "usr_1"})
                    .ok());
  }
  // Every row, open or closed, read in one transaction.
  std::optional<store::Confirmation> Row(const std::string& id) {
    std::optional<store::Confirmation> out;
    EXPECT_TRUE(store::RunConfirmTx(*db, ctx, [&](store::ConfirmTx& tx) -> base::Error {
                  out = TRY(tx.ByID(id));
                  return {};
                }).ok());
    return out;
  }
  int64_t Open() {
    int64_t n = 0;
    EXPECT_TRUE(store::RunConfirmTx(*db, ctx, [&](store::ConfirmTx& tx) -> base::Error {
                  n = TRY(tx.CountPending("sess-1", clock.Now())).Total;
                  return {};
                }).ok());
    return n;
  }
  std::vector<nlohmann::json> Events(std::string_view ev) {
    std::vector<nlohmann::json> out;
    for (auto& r : capture->Records()) {
      if (r.value("event", "") == ev) out.push_back(r);
    }
    return out;
  }

  base::Context ctx = base::Context::Background();
  testsupport::TempDir dir;
  base::FakeClock clock;
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  obs::Logger log;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<DBStore> st;
  std::unique_ptr<Gate> gate;
};

TEST_F(GateTest, RequiredResolveAllowedOnceThenRequiredAgain) {
  auto r = gate->Check(ctx, PathAsk());
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(r.Outcome, Outcome::Required);
  EXPECT_TRUE(std::regex_match(r.Pending.ID, std::regex(std::string(IDPattern))));
  EXPECT_TRUE(ValidID(r.Pending.ID));
  EXPECT_EQ(r.Pending.Req.ProcessID, "p1");
  EXPECT_EQ(r.Pending.ExpiresAt, clock.Now() + TTL);
  ASSERT_EQ(Events("confirm_created").size(), 1u);
  EXPECT_EQ(Events("confirm_created")[0]["cause"], "outside_folder");

  // Asked again from another process and for another cause: the same row.
  Request again = PathAsk();
  again.ProcessID = "p2";
  again.Cause = "protected_path";
  auto r2 = gate->Check(ctx, again);
  EXPECT_EQ(r2.Outcome, Outcome::Required);
  EXPECT_EQ(r2.Pending.ID, r.Pending.ID);
  EXPECT_EQ(r2.Pending.Req.ProcessID, "");
  EXPECT_EQ(Open(), 1);

  ASSERT_TRUE(gate->Resolve(ctx, r.Pending.ID, true, "cli").ok());
  auto row = Row(r.Pending.ID);
  EXPECT_EQ(row->Status, "approved");
  EXPECT_EQ(row->DecidedBy, "cli");
  EXPECT_EQ(row->ClosedAt, base::TimePoint{});  // a path approval waits for its use
  EXPECT_EQ(Events("confirm_resolved").at(0)["approved"], true);

  clock.Advance(9min + 59s);
  EXPECT_EQ(gate->Check(ctx, PathAsk()).Outcome, Outcome::Allowed);
  EXPECT_NE(Row(r.Pending.ID)->ClosedAt, base::TimePoint{});
  EXPECT_EQ(Events("confirm_used").size(), 1u);
  auto r3 = gate->Check(ctx, PathAsk());
  EXPECT_EQ(r3.Outcome, Outcome::Required);
  EXPECT_NE(r3.Pending.ID, r.Pending.ID);
  // A decided or closed row cannot be answered again.
  EXPECT_TRUE(base::Is(gate->Resolve(ctx, r.Pending.ID, true, "cli"), ErrNotPending));
}

TEST_F(GateTest, DecisionWindowEndsAtTenMinutes) {
  struct Case {
    bool approve;
    base::Duration after;
    Outcome want;
  } cases[] = {{true, 9min + 59s, Outcome::Allowed},
               {true, 10min, Outcome::Required},
               {false, 9min + 59s, Outcome::Denied},
               {false, 10min, Outcome::Required}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "approve=" << c.approve << " after=" << c.after.count());
    Request q = PathAsk("sess-1", "/t/" + std::to_string(n++));
    auto r = gate->Check(ctx, q);
    clock.Advance(1min);  // decided a minute after asking
    ASSERT_TRUE(gate->Resolve(ctx, r.Pending.ID, c.approve, "desktop").ok());
    clock.Advance(c.after);
    if (!c.approve && c.want == Outcome::Required) {
      EXPECT_EQ(gate->Check(ctx, q).Outcome, Outcome::Required);
      EXPECT_NE(Row(r.Pending.ID)->ClosedAt, base::TimePoint{});
      continue;
    }
    EXPECT_EQ(gate->Check(ctx, q).Outcome, c.want);
    if (c.want == Outcome::Denied) {
      EXPECT_EQ(gate->Check(ctx, q).Outcome, Outcome::Denied);
    }
  }
}

TEST_F(GateTest, CapsAnswerOverloadedAndStoreNothing) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(gate->Check(ctx, PathAsk("sess-1", "/a/" + std::to_string(i))).Outcome, Outcome::Required);
  auto r = gate->Check(ctx, PathAsk("sess-1", "/a/20"));
  EXPECT_EQ(r.Outcome, Outcome::Overloaded);
  EXPECT_TRUE(r.Pending.ID.empty());
  EXPECT_EQ(Open(), 20);
  EXPECT_EQ(Events("confirm_overloaded").size(), 1u);
  for (int s = 2; s <= 5; ++s) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(gate->Check(ctx, PathAsk("sess-" + std::to_string(s), "/a/" + std::to_string(i))).Outcome,
                Outcome::Required);
    }
  }
  EXPECT_EQ(Open(), 100);
  EXPECT_EQ(gate->Check(ctx, PathAsk("sess-6", "/a/0")).Outcome, Outcome::Overloaded);
  EXPECT_EQ(Open(), 100);
}

TEST_F(GateTest, PendingPastExpiryBeforeAndAfterSweep) {
  auto a = gate->Check(ctx, PathAsk("sess-1", "/x"));
  auto b = gate->Check(ctx, PathAsk("sess-1", "/y"));
  clock.Advance(TTL);
  EXPECT_TRUE(base::Is(gate->Resolve(ctx, a.Pending.ID, true, "cli"), ErrExpired));
  // Found by a check before any sweep.
  EXPECT_EQ(gate->Check(ctx, PathAsk("sess-1", "/x")).Outcome, Outcome::Expired);
  EXPECT_EQ(Row(a.Pending.ID)->Status, "expired");
  EXPECT_EQ(gate->Check(ctx, PathAsk("sess-1", "/x")).Outcome, Outcome::Required);
  // Marked by the sweep first, then answered Expired once.
  gate->Sweep(ctx);
  EXPECT_EQ(Row(b.Pending.ID)->Status, "expired");
  EXPECT_EQ(Row(b.Pending.ID)->ClosedAt, base::TimePoint{});
  EXPECT_EQ(gate->Check(ctx, PathAsk("sess-1", "/y")).Outcome, Outcome::Expired);
  EXPECT_EQ(gate->Check(ctx, PathAsk("sess-1", "/y")).Outcome, Outcome::Required);
  EXPECT_EQ(Events("confirm_expired").size(), 2u);
  // A day later the finished rows are purged.
  clock.Advance(25h);
  gate->Sweep(ctx);
  EXPECT_FALSE(Row(a.Pending.ID).has_value());
}

TEST_F(GateTest, FolderTrustApprovals) {
  AddFolder('b');
  auto mine = gate->Check(ctx, TrustAsk("sess-1", 'b'));
  auto other = gate->Check(ctx, TrustAsk("sess-2", 'b'));
  auto gone = gate->Check(ctx, TrustAsk("sess-1", 'c'));  // no such folder
  ASSERT_TRUE(gate->Resolve(ctx, mine.Pending.ID, true, "desktop").ok());
  EXPECT_EQ(store::FolderByRef(*db, ctx, Ref('b'))->Trust, "trusted");
  EXPECT_NE(Row(mine.Pending.ID)->ClosedAt, base::TimePoint{});
  EXPECT_NE(Row(other.Pending.ID)->ClosedAt, base::TimePoint{});

  auto err = gate->Resolve(ctx, gone.Pending.ID, true, "desktop");
  EXPECT_TRUE(base::Is(err, ErrFolderGone)) << err.message();
  auto row = Row(gone.Pending.ID);
  EXPECT_EQ(row->Status, "denied");
  EXPECT_NE(row->ClosedAt, base::TimePoint{});
  EXPECT_EQ(Events("confirm_resolved").back()["approved"], false);

  // A folder trusted by other means closes its open questions.
  AddFolder('d');
  auto d = gate->Check(ctx, TrustAsk("sess-3", 'd'));
  ASSERT_TRUE(gate->FolderTrusted(ctx, Ref('d')).ok());
  EXPECT_NE(Row(d.Pending.ID)->ClosedAt, base::TimePoint{});
}

TEST_F(GateTest, BadInputChangesNothing) {
  std::string longTarget(maxTarget + 1, 'x');
  struct Case {
    const char* name;
    std::function<void(Request&)> edit;
  } cases[] = {
      {"empty session", [](Request& r) { r.AgentSessionID = ""; }},
      {"session starts with dot", [](Request& r) { r.AgentSessionID = ".s"; }},
      {"session with slash", [](Request& r) { r.AgentSessionID = "a/b"; }},
      {"session too long", [](Request& r) { r.AgentSessionID = std::string(129, 'a'); }},
      {"kind", [](Request& r) { r.Kind = "other"; }},
      {"op", [](Request& r) { r.Op = "delete"; }},
      {"empty target", [](Request& r) { r.Target = ""; }},
      {"long target", [&](Request& r) { r.Target = longTarget; }},
      {"long folder ref", [](Request& r) { r.FolderRef = std::string(65, 'a'); }},
      {"long cause", [](Request& r) { r.Cause = std::string(65, 'a'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = PathAsk();
    c.edit(r);
    auto res = gate->Check(ctx, r);
    EXPECT_TRUE(base::Is(res.Err, ErrInvalidRequest));
    EXPECT_EQ(static_cast<int>(res.Outcome), 0);
  }
  EXPECT_EQ(Open(), 0);
  Request edge = PathAsk(std::string(128, 'a'), std::string(maxTarget, 'x'));
  EXPECT_EQ(gate->Check(ctx, edge).Outcome, Outcome::Required);

  auto p = gate->Check(ctx, PathAsk());
  EXPECT_TRUE(base::Is(gate->Resolve(ctx, p.Pending.ID, true, ""), ErrInvalidRequest));
  EXPECT_TRUE(base::Is(gate->Resolve(ctx, "cfm_aaaaaaaaaaaaaaaaaaaaaaaaaa", true, "cli"), ErrNotFound));
  EXPECT_EQ(Row(p.Pending.ID)->Status, "pending");
  EXPECT_EQ(String(static_cast<Outcome>(9)), "invalid");
  EXPECT_EQ(String(Outcome::Overloaded), "overloaded");
}

TEST_F(GateTest, SlowSubscriberGetsSixteenAndDropsAreLogged) {
  auto [slow, endSlow] = gate->Subscribe();
  auto [gone, endGone] = gate->Subscribe();
  endGone();
  endGone();
  for (int i = 0; i < 18; ++i) gate->Check(ctx, PathAsk("sess-1", "/s/" + std::to_string(i)));
  int got = 0;
  while (slow->TryRecv()) ++got;
  EXPECT_EQ(got, 16);
  EXPECT_FALSE(gone->TryRecv().has_value());
  EXPECT_EQ(Events("confirm_dropped").size(), 2u);
  // Repeats and decisions are not published.
  gate->Check(ctx, PathAsk("sess-1", "/s/0"));
  EXPECT_FALSE(slow->TryRecv().has_value());
  endSlow();
}

TEST_F(GateTest, ConcurrentChecksMakeOneRow) {
  std::vector<std::thread> ts;
  std::atomic<int> required{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto r = gate->Check(ctx, PathAsk());
      if (r.Err.ok() && r.Outcome == Outcome::Required) ++required;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(required.load(), 8);
  EXPECT_EQ(Open(), 1);
  EXPECT_EQ(gate->List(ctx)->size(), 1u);
}

// Waits (briefly, in real time) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST_F(GateTest, RunSweepsAtOnceThenEveryThirtySeconds) {
  auto a = gate->Check(ctx, PathAsk("sess-1", "/a"));
  clock.Advance(TTL);
  auto b = gate->Check(ctx, PathAsk("sess-1", "/b"));
  auto [runCtx, cancel] = base::WithCancel(ctx);
  std::thread runner([&, c = runCtx] { gate->Run(c); });
  EXPECT_TRUE(Eventually([&] { return Row(a.Pending.ID)->Status == "expired"; }));
  EXPECT_EQ(Row(b.Pending.ID)->Status, "pending");
  // Every 30 s of the clock brings one sweep; b expires after 20 of them.
  // Each round waits for the loop's next wait, armed once its sweep is done.
  int ticks = 0;
  uint64_t last = 0;
  while (Row(b.Pending.ID)->Status != "expired" && ticks < 40) {
    auto wait = clock.WaitTimer(
        [&](const base::FakeClock::Waiting& w) { return w.Delay == sweepEvery && w.ID > last; });
    ASSERT_TRUE(wait);
    last = wait->ID;
    clock.AdvanceTo(wait->Due);
    ++ticks;
    // The sweep this moved the clock for has run once the next wait is armed.
    ASSERT_TRUE(clock.WaitTimer(
        [&](const base::FakeClock::Waiting& w) { return w.Delay == sweepEvery && w.ID > last; }));
  }
  EXPECT_EQ(Row(b.Pending.ID)->Status, "expired");
  EXPECT_GE(ticks, 20);
  cancel();
  runner.join();

  // A failing sweep is a warning with the error's kind word.
  ASSERT_TRUE(db->Close().ok());
  gate->Sweep(ctx);
  auto warn = Events("confirm_sweep");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["msg"], "confirm sweep failed");
  EXPECT_TRUE(warn[0].contains("err_kind"));
}

TEST(RequestKeyTest, KeyFieldsOnly) {
  Request a = PathAsk();
  Request b = a;
  b.ProcessID = "zzz";
  b.FolderRef = "";
  b.Cause = "";
  EXPECT_EQ(RequestKey(a), RequestKey(b));
  EXPECT_EQ(RequestKey(a).size(), 64u);
  // Fields are separated, so moving a byte between them changes the key.
  Request c = a;
  c.Op = "rea";
  c.Target = "d" + a.Target;
  EXPECT_NE(RequestKey(a), RequestKey(c));
}

}  // namespace
}  // namespace ostrel::confirm
