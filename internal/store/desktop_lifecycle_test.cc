#include "internal/store/desktop_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/store_testing.h"

namespace ostrel::store {
namespace {

using testing::RawDB;
using testing::StoreTest;

const std::string P(64, 'a');
const std::string Q(64, '1');

std::string LifecycleRow(const std::string& dbPath) {
  RawDB raw(dbPath);
  return raw.One("SELECT value FROM settings WHERE key = 'desktop_lifecycle_v1'");
}

using DesktopTest = StoreTest;

TEST_F(DesktopTest, IdleWithoutARecordOrADatabase) {
  const DesktopState idle{.Version = 1, .Phase = "idle"};
  auto missing = DB::OpenRead(ctx, {.DataDir = tmp.Join("missing"), .Log = &logger});
  ASSERT_TRUE(missing);
  EXPECT_EQ(store::ReadDesktopState(*(*missing), ctx).value_or(DesktopState{}), idle);
  auto db = MustOpen();
  EXPECT_EQ(store::ReadDesktopState(*db, ctx).value_or(DesktopState{}), idle);
}

// One walk through the lifecycle, repeats and stale requests included. Each
// step answers either the record after it or the error; a refused step
// leaves the stored record as it was.
TEST_F(DesktopTest, TransitionsFollowTheGenerationAndTheOperation) {
  auto db = MustOpen();
  log->Clear();
  enum Kind { Activate, Begin, Confirm };
  struct Step {
    Kind kind;
    std::string profile;  // Activate
    int64_t gen;          // Activate: expected; else the generation
    std::string op;
    std::string reason;   // Begin
    base::Error want;
    DesktopState after;   // when want is empty
  };
  const DesktopState active1{1, P, 1, "active", "a1", ""};
  const DesktopState stopping1{1, P, 1, "stopping", "s1", "quit"};
  const DesktopState stopped1{1, P, 1, "stopped", "s1", "quit"};
  const DesktopState active2{1, Q, 2, "active", "a4", ""};
  const Step steps[] = {
      {Activate, P, 0, "a1", "", {}, active1},
      {Activate, P, 0, "a1", "", {}, active1},  // a repeat
      {Activate, P, 0, "a2", "", ErrConflict, {}},
      {Activate, Q, 1, "a3", "", ErrConflict, {}},  // still active
      {Confirm, "", 1, "a1", "", ErrConflict, {}},  // nothing is stopping
      {Begin, "", 2, "s1", "quit", ErrConflict, {}},  // stale generation
      {Begin, "", 1, "s1", "quit", {}, stopping1},
      {Begin, "", 1, "s1", "quit", {}, stopping1},  // a repeat
      {Begin, "", 1, "s1", "lost", ErrConflict, {}},
      {Begin, "", 1, "s9", "quit", ErrConflict, {}},
      {Activate, Q, 1, "a4", "", ErrConflict, {}},  // not stopped yet
      {Confirm, "", 1, "s1", "", {}, stopped1},
      {Confirm, "", 1, "s1", "", {}, stopped1},
      {Confirm, "", 1, "s2", "", ErrConflict, {}},
      {Begin, "", 1, "s1", "quit", {}, stopped1},  // a late repeat of the begin
      {Activate, Q, 0, "a4", "", ErrConflict, {}},  // stale view
      {Activate, Q, 1, "a4", "", {}, active2},
      {Activate, P, 1, "a1", "", ErrConflict, {}},  // the first activation is history
  };
  DesktopState current{.Version = 1, .Phase = "idle"};
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << i++);
    std::string before = LifecycleRow(DBPath());
    base::Result<DesktopState> got = s.kind == Activate ? store::ActivateDesktop(*db, ctx, s.profile, s.op, s.gen)
                                     : s.kind == Begin  ? store::BeginDesktopStop(*db, ctx, s.gen, s.op, s.reason)
                                                        : store::ConfirmDesktopStop(*db, ctx, s.gen, s.op);
    if (s.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), s.want)) << got.error().message();
      EXPECT_EQ(LifecycleRow(DBPath()), before);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, s.after);
      current = s.after;
    }
    EXPECT_EQ(store::ReadDesktopState(*db, ctx).value_or(DesktopState{}), current);
  }
  EXPECT_TRUE(log->Records().empty()) << "the lifecycle writes no operation log line";
}

TEST_F(DesktopTest, StoredAsCompactJSON) {
  auto db = MustOpen();
  ASSERT_TRUE(store::ActivateDesktop(*db, ctx, P, "a1", 0));
  EXPECT_EQ(LifecycleRow(DBPath()),
            R"({"version":1,"profile_id":")" + P + R"(","generation":1,"phase":"active","operation_id":"a1"})");
  ASSERT_TRUE(store::BeginDesktopStop(*db, ctx, 1, "s_1-x", "switch"));
  EXPECT_EQ(LifecycleRow(DBPath()), R"({"version":1,"profile_id":")" + P +
                                        R"(","generation":1,"phase":"stopping","operation_id":"s_1-x","reason":"switch"})");
}

TEST_F(DesktopTest, BadArgumentsAreRefusedBeforeAnything) {
  auto db = MustOpen();
  ASSERT_TRUE(store::ActivateDesktop(*db, ctx, P, "a1", 0));
  const std::string before = LifecycleRow(DBPath());
  struct Case {
    const char* name;
    std::function<base::Error()> call;
  };
  auto err = [](auto r) { return r ? base::Error() : r.error(); };
  const Case cases[] = {
      {"upper-case profile", [&] { return err(store::ActivateDesktop(*db, ctx, std::string(64, 'A'), "a9", 1)); }},
      {"short profile", [&] { return err(store::ActivateDesktop(*db, ctx, std::string(63, 'a'), "a9", 1)); }},
      {"empty operation", [&] { return err(store::ActivateDesktop(*db, ctx, Q, "", 1)); }},
      {"operation with a dot", [&] { return err(store::ActivateDesktop(*db, ctx, Q, "a.9", 1)); }},
      {"negative expected", [&] { return err(store::ActivateDesktop(*db, ctx, Q, "a9", -1)); }},
      {"unknown stop reason", [&] { return err(store::BeginDesktopStop(*db, ctx, 1, "s1", "crash")); }},
      {"operation of 129", [&] { return err(store::BeginDesktopStop(*db, ctx, 1, std::string(129, 'x'), "quit")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = c.call();
    EXPECT_TRUE(base::Is(e, errInvalid)) << e.message();
    EXPECT_EQ(LifecycleRow(DBPath()), before);
  }
  // 128 characters is still an operation id.
  EXPECT_TRUE(store::BeginDesktopStop(*db, ctx, 1, std::string(128, 'x'), "quit"));
}

TEST_F(DesktopTest, DamagedRecordIsRefusedUntilReplaced) {
  auto db = MustOpen();
  const std::string good = R"("profile_id":")" + P + R"(","operation_id":"a1")";
  const struct {
    const char* name;
    std::string value;
    bool valid;
  } cases[] = {
      {"not JSON", "{", false},
      {"an array", "[1]", false},
      {"version 2", R"({"version":2,"generation":1,"phase":"active",)" + good + "}", false},
      {"generation 0", R"({"version":1,"generation":0,"phase":"active",)" + good + "}", false},
      {"generation as text", R"({"version":1,"generation":"1","phase":"active",)" + good + "}", false},
      {"stored idle", R"({"version":1,"generation":1,"phase":"idle",)" + good + "}", false},
      {"bad profile", R"({"version":1,"generation":1,"phase":"active","profile_id":"x","operation_id":"a1"})", false},
      {"unknown keys are ignored", R"({"version":1,"generation":3,"phase":"stopped","extra":true,)" + good + "}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawDB raw(DBPath());
      raw.Exec("INSERT INTO settings (key, value) VALUES ('desktop_lifecycle_v1', '" + c.value +
               "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    }
    auto st = store::ReadDesktopState(*db, ctx);
    auto act = store::ActivateDesktop(*db, ctx, Q, "b1", 3);
    if (c.valid) {
      ASSERT_TRUE(st);
      EXPECT_EQ(st->Generation, 3);
      EXPECT_TRUE(act) << "a stopped record at generation 3 may be activated";
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), errInvalid));
      ASSERT_FALSE(act);
      EXPECT_TRUE(base::Is(act.error(), errInvalid));
      EXPECT_EQ(LifecycleRow(DBPath()), c.value);
    }
  }
}

// Racing activations from one view: exactly one wins, the others find the
// changed generation.
TEST_F(DesktopTest, RacingActivationsCannotBothWin) {
  auto db = MustOpen();
  std::atomic<int> won{0}, conflicts{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&, i] {
      auto r = store::ActivateDesktop(*db, ctx, P, "op" + std::to_string(i), 0);
      if (r) {
        ++won;
      } else if (base::Is(r.error(), ErrConflict)) {
        ++conflicts;
      }
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
  EXPECT_EQ(store::ReadDesktopState(*db, ctx).value_or(DesktopState{}).Generation, 1);
}

TEST_F(DesktopTest, KeychainNamespaceIsFixedAtFirstUse) {
  const std::regex base32("^[A-Z2-7]{26}$");
  {
    auto acct = DB::Open(ctx, {.DataDir = tmp.Join("acct1"), .Log = &logger});
    ASSERT_TRUE(acct);
    auto ns = store::DesktopKeychainNamespace(*(*acct), ctx, true);
    ASSERT_TRUE(ns);
    EXPECT_TRUE(std::regex_match(*ns, base32)) << *ns;
    EXPECT_EQ(store::DesktopKeychainNamespace(*(*acct), ctx, false).value_or(""), *ns);
    auto lines = log->Ops("desktop_keychain_namespace");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["rows"], 1);
    EXPECT_EQ(lines[1]["rows"], 0);
  }
  {
    auto acct = DB::Open(ctx, {.DataDir = tmp.Join("acct2"), .Log = &logger});
    ASSERT_TRUE(acct);
    EXPECT_EQ(store::DesktopKeychainNamespace(*(*acct), ctx, false).value_or("x"), "");
    EXPECT_EQ(store::DesktopKeychainNamespace(*(*acct), ctx, true).value_or("x"), "");
  }
  // Two accounts never share one by chance.
  auto a = DB::Open(ctx, {.DataDir = tmp.Join("acct3"), .Log = &logger});
  auto b = DB::Open(ctx, {.DataDir = tmp.Join("acct4"), .Log = &logger});
  ASSERT_TRUE(a && b);
  EXPECT_NE(store::DesktopKeychainNamespace(*(*a), ctx, true).value_or("x"),
            store::DesktopKeychainNamespace(*(*b), ctx, true).value_or("x"));
}

TEST_F(DesktopTest, KeychainNamespaceNeedsAWritableDatabase) {
  auto missing = DB::OpenRead(ctx, {.DataDir = tmp.Join("missing"), .Log = &logger});
  ASSERT_TRUE(missing);
  auto ns = store::DesktopKeychainNamespace(*(*missing), ctx, true);
  ASSERT_FALSE(ns);
  EXPECT_TRUE(base::Is(ns.error(), errReadOnly));
}

}  // namespace
}  // namespace ostrel::store
