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
  EXPECT_EQ(db->FullAccessAllowed(ctx).value_or(true), false);
  EXPECT_EQ(db->ComputerUseEnabled(ctx).value_or(true), false);
  EXPECT_EQ(db->ComputerUseApproval(ctx).value_or(""), "risky");
  EXPECT_EQ(db->BrowserReplayCaptureEnabled(ctx).value_or(false), true);
  auto rs = db->RemoteScreenSetting(ctx);
  ASSERT_TRUE(rs);
  EXPECT_FALSE(rs->Set);
  EXPECT_FALSE(rs->Enabled);
  auto m = db->ReadMarkers(ctx);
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
    base::Error (DB::*set)(const base::Context&, bool);
    base::Result<bool> (DB::*get)(const base::Context&);
  };
  const Switch switches[] = {
      {"full_access_enabled", "full_access", &DB::SetFullAccessAllowed, &DB::FullAccessAllowed},
      {"computer_use_enabled", "computer_use", &DB::SetComputerUseEnabled, &DB::ComputerUseEnabled},
      {"browser_replay_capture_enabled", "browser_replay_capture", &DB::SetBrowserReplayCaptureEnabled,
       &DB::BrowserReplayCaptureEnabled},
  };
  for (const auto& s : switches) {
    SCOPED_TRACE(s.key);
    for (bool on : {true, false, true}) {
      log->Clear();
      ASSERT_TRUE(((*db).*s.set)(ctx, on).ok());
      auto line = log->Ops(s.op);
      ASSERT_EQ(line.size(), 1u);
      EXPECT_EQ(line[0]["rows"], 1);
      EXPECT_EQ(((*db).*s.get)(ctx).value_or(!on), on);
      RawDB raw(DBPath());
      EXPECT_EQ(raw.One(std::string("SELECT value FROM settings WHERE key = '") + s.key + "'"), on ? "1" : "0");
    }
  }
}

TEST_F(SettingsTest, RemoteScreenRemembersWhetherThePersonChose) {
  auto db = MustOpen();
  auto rs = [&] { return db->RemoteScreenSetting(ctx).value_or(RemoteScreen{true, false}); };
  EXPECT_FALSE(rs().Set);
  ASSERT_TRUE(db->SetRemoteScreenEnabled(ctx, true).ok());
  EXPECT_TRUE(rs().Set);
  EXPECT_TRUE(rs().Enabled);
  ASSERT_TRUE(db->SetRemoteScreenEnabled(ctx, false).ok());
  EXPECT_TRUE(rs().Set);
  EXPECT_FALSE(rs().Enabled);
}

TEST_F(SettingsTest, ApprovalModeIsCheckedBeforeAnyTransaction) {
  auto db = MustOpen();
  ASSERT_TRUE(db->SetComputerUseApproval(ctx, "each").ok());
  log->Clear();
  for (const char* bad : {"Each", "", "always"}) {
    auto err = db->SetComputerUseApproval(ctx, bad);
    EXPECT_TRUE(base::Is(err, errInvalid)) << bad;
    EXPECT_EQ(err.message(), "store: invalid");
  }
  EXPECT_TRUE(log->Records().empty()) << "refused without a log line";
  EXPECT_EQ(db->ComputerUseApproval(ctx).value_or(""), "each");
  ASSERT_TRUE(db->SetComputerUseApproval(ctx, "risky").ok());
  EXPECT_EQ(db->ComputerUseApproval(ctx).value_or(""), "risky");
}

TEST_F(SettingsTest, OnlyExactValuesCount) {
  auto db = MustOpen();
  {
    RawDB raw(DBPath());
    raw.Exec("INSERT INTO settings VALUES ('full_access_enabled', 'true'), ('computer_use_approval', 'EACH'), "
             "('browser_replay_capture_enabled', 'yes'), ('computer_use_enabled', '1 '), "
             "('remote_screen_enabled', 'on')");
  }
  EXPECT_EQ(db->FullAccessAllowed(ctx).value_or(true), false);
  EXPECT_EQ(db->ComputerUseApproval(ctx).value_or(""), "risky");
  EXPECT_EQ(db->BrowserReplayCaptureEnabled(ctx).value_or(true), false);
  EXPECT_EQ(db->ComputerUseEnabled(ctx).value_or(true), false);
  auto rs = db->RemoteScreenSetting(ctx);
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
  ASSERT_TRUE(db->SetMarker(ctx, "disabled", "user", t1).ok());
  ASSERT_TRUE(db->SetMarker(ctx, "disabled", "", {}).ok());  // empty reason, zero time
  auto m = db->ReadMarkers(ctx);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Disabled);
  EXPECT_EQ(m->Disabled->Reason, "");
  EXPECT_EQ(m->Disabled->At, clock.Now()) << "a zero time stores the current time";
  RawDB raw(DBPath());
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM markers"), "1");

  // Times are kept to the microsecond.
  const auto t2 = base::TimePoint(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  ASSERT_TRUE(db->SetMarker(ctx, "replaced", "4004", t2).ok());
  m = db->ReadMarkers(ctx);
  ASSERT_TRUE(m && m->Replaced);
  EXPECT_EQ(m->Replaced->At, base::TimePoint(std::chrono::microseconds(1'700'000'000'123'456)));
  EXPECT_EQ(m->Replaced->Reason, "4004");
  auto line = log->Ops("markers");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back()["rows"], 2);
}

TEST_F(MarkersTest, RevokedCannotBeCleared) {
  auto db = MustOpen();
  ASSERT_TRUE(db->SetMarker(ctx, "revoked", "credential_rejected", {}).ok());
  log->Clear();
  auto err = db->ClearMarker(ctx, "revoked");
  EXPECT_TRUE(base::Is(err, ErrConflict));
  EXPECT_EQ(err.message(), "store: conflict");
  auto line = log->Ops("clear_marker");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["result"], "fail");
  EXPECT_EQ(line[0]["marker"], "revoked");
  auto m = db->ReadMarkers(ctx);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Revoked);
  EXPECT_EQ(m->Revoked->Reason, "credential_rejected");
}

TEST_F(MarkersTest, ClearRemovesReplacedAndDisabled) {
  auto db = MustOpen();
  ASSERT_TRUE(db->SetMarker(ctx, "replaced", "4004", {}).ok());
  ASSERT_TRUE(db->SetMarker(ctx, "disabled", "user", {}).ok());
  log->Clear();
  ASSERT_TRUE(db->ClearMarker(ctx, "disabled").ok());
  ASSERT_TRUE(db->ClearMarker(ctx, "disabled").ok()) << "clearing an absent marker succeeds";
  auto lines = log->Ops("clear_marker");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["rows"], 1);
  EXPECT_EQ(lines[1]["rows"], 0);
  auto m = db->ReadMarkers(ctx);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Disabled);
  EXPECT_TRUE(m->Replaced);
}

TEST_F(MarkersTest, UnknownKindsAreInvalid) {
  auto db = MustOpen();
  for (const char* kind : {"paused", "", "Disabled"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(base::Is(db->SetMarker(ctx, kind, "user", {}), errInvalid));
    EXPECT_TRUE(base::Is(db->ClearMarker(ctx, kind), errInvalid));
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
  EXPECT_EQ(db.FullAccessAllowed(ctx).value_or(true), false);
  EXPECT_EQ(db.ComputerUseEnabled(ctx).value_or(true), false);
  EXPECT_EQ(db.BrowserReplayCaptureEnabled(ctx).value_or(true), false) << "capture too is off without a database";
  EXPECT_EQ(db.ComputerUseApproval(ctx).value_or(""), "risky");
  EXPECT_FALSE(db.RemoteScreenSetting(ctx).value_or(RemoteScreen{true, true}).Set);
  EXPECT_EQ(log->Records().size(), 5u) << "reads still write their line";

  log->Clear();
  EXPECT_TRUE(base::Is(db.SetFullAccessAllowed(ctx, true), errReadOnly));
  EXPECT_TRUE(base::Is(db.SetComputerUseEnabled(ctx, true), errReadOnly));
  EXPECT_TRUE(base::Is(db.SetComputerUseApproval(ctx, "each"), errReadOnly));
  EXPECT_TRUE(base::Is(db.SetBrowserReplayCaptureEnabled(ctx, true), errReadOnly));
  EXPECT_TRUE(base::Is(db.SetRemoteScreenEnabled(ctx, true), errReadOnly));
  EXPECT_TRUE(log->Records().empty()) << "setting writes are refused without a line";

  EXPECT_TRUE(base::Is(db.SetMarker(ctx, "disabled", "user", {}), errReadOnly));
  EXPECT_TRUE(base::Is(db.ClearMarker(ctx, "disabled"), errReadOnly));
  EXPECT_EQ(log->Records().size(), 2u) << "marker writes go through the write wrapper";
}

TEST_F(NoDatabaseTest, ReadOnlyHandleRefusesEveryWriteThroughTheWrapper) {
  ASSERT_TRUE(MustOpen()->Close().ok());
  auto opened = DB::OpenRead(ctx, {.DataDir = DataDir(), .Log = &logger});
  ASSERT_TRUE(opened);
  log->Clear();
  auto err = (*opened)->SetFullAccessAllowed(ctx, true);
  EXPECT_EQ(err.message(), "store: read only");
  auto line = log->Ops("full_access");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["result"], "fail");
  EXPECT_EQ((*opened)->FullAccessAllowed(ctx).value_or(true), false);
}

}  // namespace
}  // namespace ostrel::store
