#include "internal/store/settings.h"

#include <gtest/gtest.h>

#include "internal/store/db.h"
#include "internal/store/store_testing.h"
#include "internal/store/tx.h"

namespace ostrel::store {
namespace {

using testing::RawDB;
using testing::StoreTest;

using SettingsTest = StoreTest;

TEST_F(SettingsTest, FreshDatabaseAnswersTheDefaults) {
  auto db = MustOpen();
  log->Clear();
  EXPECT_EQ(store::FullAccessAllowed(*db, ctx).value_or(true), false);
  EXPECT_EQ(store::ComputerUseEnabled(*db, ctx).value_or(true), false);
  EXPECT_EQ(store::ComputerUseApproval(*db, ctx).value_or(""), "risky");
  EXPECT_EQ(store::BrowserReplayCaptureEnabled(*db, ctx).value_or(false), true);
  auto rs = store::RemoteScreenSetting(*db, ctx);
  ASSERT_TRUE(rs);
  EXPECT_FALSE(rs->Set);
  EXPECT_FALSE(rs->Enabled);
  auto m = store::ReadMarkers(*db, ctx);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Replaced || m->Revoked || m->Disabled);

  std::vector<std::string> ops;
  for (auto& r : log->Records()) {
    ops.push_back(r["op"]);
    EXPECT_EQ(r["rows"], 0) << "no row found";
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"full_access", "computer_use", "computer_use", "browser_replay_capture",
                                           "remote_screen", "markers"}));
}

TEST_F(SettingsTest, SwitchesKeepWhatWasSet) {
  auto db = MustOpen();
  struct Switch {
    const char* key;
    const char* op;
    base::Error (*set)(DB&, const base::Context&, bool);
    base::Result<bool> (*get)(DB&, const base::Context&);
  };
  const Switch switches[] = {
      {"full_access_enabled", "full_access", &SetFullAccessAllowed, &FullAccessAllowed},
      {"computer_use_enabled", "computer_use", &SetComputerUseEnabled, &ComputerUseEnabled},
      {"browser_replay_capture_enabled", "browser_replay_capture", &SetBrowserReplayCaptureEnabled,
       &BrowserReplayCaptureEnabled},
  };
  for (const auto& s : switches) {
    SCOPED_TRACE(s.key);
    for (bool on : {true, false, true}) {
      log->Clear();
      ASSERT_TRUE(s.set(*db, ctx, on).ok());
      auto line = log->Ops(s.op);
      ASSERT_EQ(line.size(), 1u);
      EXPECT_EQ(line[0]["rows"], 1);
      EXPECT_EQ(s.get(*db, ctx).value_or(!on), on);
      RawDB raw(DBPath());
      EXPECT_EQ(raw.One(std::string("SELECT value FROM settings WHERE key = '") + s.key + "'"), on ? "1" : "0");
    }
  }
}

TEST_F(SettingsTest, RemoteScreenRemembersWhetherThePersonChose) {
  auto db = MustOpen();
  auto rs = [&] { return store::RemoteScreenSetting(*db, ctx).value_or(RemoteScreen{true, false}); };
  EXPECT_FALSE(rs().Set);
  ASSERT_TRUE(store::SetRemoteScreenEnabled(*db, ctx, true).ok());
  EXPECT_TRUE(rs().Set);
  EXPECT_TRUE(rs().Enabled);
  ASSERT_TRUE(store::SetRemoteScreenEnabled(*db, ctx, false).ok());
  EXPECT_TRUE(rs().Set);
  EXPECT_FALSE(rs().Enabled);
}

TEST_F(SettingsTest, ApprovalModeIsCheckedBeforeAnyTransaction) {
  auto db = MustOpen();
  ASSERT_TRUE(store::SetComputerUseApproval(*db, ctx, "each").ok());
  log->Clear();
  for (const char* bad : {"Each", "", "always"}) {
    auto err = store::SetComputerUseApproval(*db, ctx, bad);
    EXPECT_TRUE(base::Is(err, errInvalid)) << bad;
    EXPECT_EQ(err.message(), "store: invalid");
  }
  EXPECT_TRUE(log->Records().empty()) << "refused without a log line";
  EXPECT_EQ(store::ComputerUseApproval(*db, ctx).value_or(""), "each");
  ASSERT_TRUE(store::SetComputerUseApproval(*db, ctx, "risky").ok());
  EXPECT_EQ(store::ComputerUseApproval(*db, ctx).value_or(""), "risky");
}

TEST_F(SettingsTest, OnlyExactValuesCount) {
  auto db = MustOpen();
  {
    RawDB raw(DBPath());
    raw.Exec("INSERT INTO settings VALUES ('full_access_enabled', 'true'), ('computer_use_approval', 'EACH'), "
             "('browser_replay_capture_enabled', 'yes'), ('computer_use_enabled', '1 '), "
             "('remote_screen_enabled', 'on')");
  }
  EXPECT_EQ(store::FullAccessAllowed(*db, ctx).value_or(true), false);
  EXPECT_EQ(store::ComputerUseApproval(*db, ctx).value_or(""), "risky");
  EXPECT_EQ(store::BrowserReplayCaptureEnabled(*db, ctx).value_or(true), false);
  EXPECT_EQ(store::ComputerUseEnabled(*db, ctx).value_or(true), false);
  auto rs = store::RemoteScreenSetting(*db, ctx);
  ASSERT_TRUE(rs);
  EXPECT_TRUE(rs->Set);
  EXPECT_FALSE(rs->Enabled);
}

// ---- Markers ---------------------------------------------------------------

using MarkersTest = StoreTest;

TEST_F(MarkersTest, SetTwiceKeepsOneRowWithTheLatest) {
  base::FakeClock clock;
  auto db = MustOpen(&clock);
  const auto t1 = base::TimePoint(std::chrono::microseconds(1'700'000'123'456'789));
  ASSERT_TRUE(store::SetMarker(*db, ctx, "disabled", "user", t1).ok());
  ASSERT_TRUE(store::SetMarker(*db, ctx, "disabled", "", {}).ok());  // empty reason, zero time
  auto m = store::ReadMarkers(*db, ctx);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Disabled);
  EXPECT_EQ(m->Disabled->Reason, "");
  EXPECT_EQ(m->Disabled->At, clock.Now()) << "a zero time stores the current time";
  RawDB raw(DBPath());
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM markers"), "1");

  // Times are kept to the microsecond.
  const auto t2 = base::TimePoint(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  ASSERT_TRUE(store::SetMarker(*db, ctx, "replaced", "4004", t2).ok());
  m = store::ReadMarkers(*db, ctx);
  ASSERT_TRUE(m && m->Replaced);
  EXPECT_EQ(m->Replaced->At, base::TimePoint(std::chrono::microseconds(1'700'000'000'123'456)));
  EXPECT_EQ(m->Replaced->Reason, "4004");
  auto line = log->Ops("markers");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back()["rows"], 2);
}

TEST_F(MarkersTest, RevokedCannotBeCleared) {
  auto db = MustOpen();
  ASSERT_TRUE(store::SetMarker(*db, ctx, "revoked", "credential_rejected", {}).ok());
  log->Clear();
  auto err = store::ClearMarker(*db, ctx, "revoked");
  EXPECT_TRUE(base::Is(err, ErrConflict));
  EXPECT_EQ(err.message(), "store: conflict");
  auto line = log->Ops("clear_marker");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["result"], "fail");
  EXPECT_EQ(line[0]["marker"], "revoked");
  auto m = store::ReadMarkers(*db, ctx);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Revoked);
  EXPECT_EQ(m->Revoked->Reason, "credential_rejected");
}

TEST_F(MarkersTest, ClearRemovesReplacedAndDisabled) {
  auto db = MustOpen();
  ASSERT_TRUE(store::SetMarker(*db, ctx, "replaced", "4004", {}).ok());
  ASSERT_TRUE(store::SetMarker(*db, ctx, "disabled", "user", {}).ok());
  log->Clear();
  ASSERT_TRUE(store::ClearMarker(*db, ctx, "disabled").ok());
  ASSERT_TRUE(store::ClearMarker(*db, ctx, "disabled").ok()) << "clearing an absent marker succeeds";
  auto lines = log->Ops("clear_marker");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["rows"], 1);
  EXPECT_EQ(lines[1]["rows"], 0);
  auto m = store::ReadMarkers(*db, ctx);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Disabled);
  EXPECT_TRUE(m->Replaced);
}

TEST_F(MarkersTest, UnknownKindsAreInvalid) {
  auto db = MustOpen();
  for (const char* kind : {"paused", "", "Disabled"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(base::Is(store::SetMarker(*db, ctx, kind, "user", {}), errInvalid));
    EXPECT_TRUE(base::Is(store::ClearMarker(*db, ctx, kind), errInvalid));
  }
  RawDB raw(DBPath());
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM markers"), "0");
}

// ---- Handles that cannot write ---------------------------------------------

using NoDatabaseTest = StoreTest;

TEST_F(NoDatabaseTest, ReadsAnswerOffAndWritesAreRefused) {
  auto opened = DB::OpenRead(ctx, {.DataDir = tmp.Join("missing"), .Log = &logger});
  ASSERT_TRUE(opened);
  DB& db = **opened;
  log->Clear();
  EXPECT_EQ(store::FullAccessAllowed(db, ctx).value_or(true), false);
  EXPECT_EQ(store::ComputerUseEnabled(db, ctx).value_or(true), false);
  EXPECT_EQ(store::BrowserReplayCaptureEnabled(db, ctx).value_or(true), false)
      << "capture too is off without a database";
  EXPECT_EQ(store::ComputerUseApproval(db, ctx).value_or(""), "risky");
  EXPECT_FALSE(store::RemoteScreenSetting(db, ctx).value_or(RemoteScreen{true, true}).Set);
  EXPECT_EQ(log->Records().size(), 5u) << "reads still write their line";

  log->Clear();
  EXPECT_TRUE(base::Is(store::SetFullAccessAllowed(db, ctx, true), errReadOnly));
  EXPECT_TRUE(base::Is(store::SetComputerUseEnabled(db, ctx, true), errReadOnly));
  EXPECT_TRUE(base::Is(store::SetComputerUseApproval(db, ctx, "each"), errReadOnly));
  EXPECT_TRUE(base::Is(store::SetBrowserReplayCaptureEnabled(db, ctx, true), errReadOnly));
  EXPECT_TRUE(base::Is(store::SetRemoteScreenEnabled(db, ctx, true), errReadOnly));
  EXPECT_TRUE(log->Records().empty()) << "setting writes are refused without a line";

  EXPECT_TRUE(base::Is(store::SetMarker(db, ctx, "disabled", "user", {}), errReadOnly));
  EXPECT_TRUE(base::Is(store::ClearMarker(db, ctx, "disabled"), errReadOnly));
  EXPECT_EQ(log->Records().size(), 2u) << "marker writes go through the write wrapper";
}

TEST_F(NoDatabaseTest, ReadOnlyHandleRefusesEveryWriteThroughTheWrapper) {
  ASSERT_TRUE(MustOpen()->Close().ok());
  auto opened = DB::OpenRead(ctx, {.DataDir = DataDir(), .Log = &logger});
  ASSERT_TRUE(opened);
  log->Clear();
  auto err = store::SetFullAccessAllowed(*(*opened), ctx, true);
  EXPECT_EQ(err.message(), "store: read only");
  auto line = log->Ops("full_access");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["result"], "fail");
  EXPECT_EQ(store::FullAccessAllowed(*(*opened), ctx).value_or(true), false);
}

}  // namespace
}  // namespace ostrel::store
