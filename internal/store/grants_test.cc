#include "internal/store/grants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/network_allowances.h"
#include "internal/store/store_testing.h"

namespace ostrel::store {
namespace {

using testing::RawDB;
using testing::StoreTest;
using namespace std::chrono_literals;

using testing::Ref;

class GrantsTest : public StoreTest {
 protected:
  void SetUp() override { db = MustOpen(&clock); }
  base::TimePoint Now() { return clock.Now(); }
  base::Error Bind(const std::string& jti, const std::string& session, char folder, base::TimePoint exp,
                   const std::string& space = "spc") {
    return store::BindGrantInSpace(*db, ctx, jti, session, Ref(folder), space, exp);
  }
  // The session's row as text: jti, grant_exp, folder_ref, first_seen, space_id.
  std::vector<std::vector<std::string>> SessionRow(const std::string& session) {
    RawDB raw(DBPath());
    return raw.Rows("SELECT jti, grant_exp, folder_ref, first_seen, space_id FROM sessions WHERE agent_session_id = '" +
                    session + "'");
  }
  std::vector<std::vector<std::string>> Renewed() {
    RawDB raw(DBPath());
    return raw.Rows("SELECT jti, grant_exp FROM renewed_grants ORDER BY jti");
  }
  void AddProcess(const std::string& id, const std::string& session, const std::string& state) {
    RawDB raw(DBPath());
    raw.Exec("INSERT INTO processes (process_id, agent_session_id, session_mark, state, created_at) VALUES ('" + id +
             "', '" + session + "', 'm', '" + state + "', 1)");
  }
  static std::string Micro(base::TimePoint t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
  }

  base::FakeClock clock;
  std::unique_ptr<DB> db;
};

TEST_F(GrantsTest, BindingTwiceKeepsTheFirstBinding) {
  const auto firstSeen = Now();
  ASSERT_TRUE(Bind("t1", "A", 'a', Now() + 1h).ok());
  clock.Advance(1min);
  ASSERT_TRUE(Bind("t1", "A", 'a', Now() + 2h).ok());
  EXPECT_EQ(SessionRow("A"), (std::vector<std::vector<std::string>>{
                                 {"t1", Micro(firstSeen + 1h), Ref('a'), Micro(firstSeen), "spc"}}));
  auto lines = log->Ops("bind_grant");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["rows"], 1);
  EXPECT_EQ(lines[1]["rows"], 0);
  EXPECT_EQ(lines[0]["session_id"], "A");
  EXPECT_EQ(lines[0]["ref"], Ref('a'));
  EXPECT_EQ(store::SessionSpace(*db, ctx, "A").value_or(""), "spc");
  EXPECT_TRUE(base::Is(store::SessionSpace(*db, ctx, "B").error(), ErrNotFound));
}

TEST_F(GrantsTest, ATokenIsBoundToOneSessionFolderAndSpace) {
  ASSERT_TRUE(Bind("t1", "A", 'a', Now() + 1h).ok());
  const struct {
    const char* name;
    std::string session;
    char folder;
    std::string space;
  } cases[] = {
      {"another session", "B", 'a', "spc"},
      {"another folder", "A", 'b', "spc"},
      {"another space", "A", 'a', "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::Is(Bind("t1", c.session, c.folder, Now() + 2h, c.space), ErrConflict));
  }
  // A session keeps its space: a new token in another space is refused.
  EXPECT_TRUE(base::Is(Bind("t2", "A", 'a', Now() + 2h, "other"), ErrConflict));
  EXPECT_TRUE(SessionRow("B").empty());
  EXPECT_EQ(SessionRow("A")[0][0], "t1");
}

TEST_F(GrantsTest, RenewalReplacesTheTokenForGood) {
  const auto e1 = Now() + 1h, e2 = Now() + 3h;
  const auto firstSeen = Now();
  ASSERT_TRUE(Bind("t1", "A", 'a', e1).ok());
  clock.Advance(10min);
  ASSERT_TRUE(Bind("t2", "A", 'a', e2).ok());
  EXPECT_EQ(log->Ops("bind_grant").back()["rows"], 2);
  EXPECT_EQ(SessionRow("A"),
            (std::vector<std::vector<std::string>>{{"t2", Micro(e2), Ref('a'), Micro(firstSeen), "spc"}}));
  EXPECT_EQ(Renewed(), (std::vector<std::vector<std::string>>{{"t1", Micro(e1)}}));
  for (const char* s : {"A", "B"}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(base::Is(Bind("t1", s, 'a', e2 + 1h), ErrConflict));
  }
}

TEST_F(GrantsTest, RenewalRefusals) {
  const auto e1 = Now() + 1h;
  const struct {
    const char* name;
    std::function<void(DB&, base::FakeClock&)> arrange;
    char folder;
    base::Duration extend;  // the new expiry is e1 + extend
  } cases[] = {
      {"same expiry", [](DB&, base::FakeClock&) {}, 'a', 0s},
      {"earlier expiry", [](DB&, base::FakeClock&) {}, 'a', -1s},
      {"another folder", [](DB&, base::FakeClock&) {}, 'b', 1h},
      {"expired grant", [](DB&, base::FakeClock& c) { c.Advance(1h); }, 'a', 1h},
      {"revoked session", [&](DB& d, base::FakeClock&) { ASSERT_TRUE(store::RevokeSession(d, ctx, "A").ok()); }, 'a',
       1h},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database and clock per case.
    base::FakeClock clk;
    auto d = DB::Open(ctx, {.DataDir = tmp.Join("case" + std::to_string(i++)), .Clock = &clk, .Log = &logger});
    ASSERT_TRUE(d);
    ASSERT_TRUE(store::BindGrantInSpace(*(*d), ctx, "t1", "A", Ref('a'), "spc", e1).ok());
    c.arrange(**d, clk);
    auto err = store::BindGrantInSpace(*(*d), ctx, "t2", "A", Ref(c.folder), "spc", e1 + c.extend);
    EXPECT_TRUE(base::Is(err, ErrConflict)) << err.message();
    RawDB raw(tmp.Join("case" + std::to_string(i - 1) + "/state.db"));
    EXPECT_EQ(raw.One("SELECT jti FROM sessions WHERE agent_session_id = 'A'"), "t1") << "nothing changed";
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM renewed_grants"), "0");
  }
}

TEST_F(GrantsTest, PruningForgetsExpiredGrants) {
  ASSERT_TRUE(Bind("t1", "A", 'a', Now() + 1h).ok());
  clock.Advance(1min);
  ASSERT_TRUE(Bind("t2", "A", 'a', Now() + 2h).ok());  // t1 is now renewed
  ASSERT_TRUE(Bind("t3", "B", 'a', Now() + 5h).ok());
  ASSERT_TRUE(store::RevokeSession(*db, ctx, "A").ok());

  auto n = store::PruneGrants(*db, ctx, Now() + 3h);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(SessionRow("A").empty());
  EXPECT_TRUE(Renewed().empty());
  EXPECT_EQ(SessionRow("B").size(), 1u);
  EXPECT_TRUE(store::SessionRevoked(*db, ctx, "A").value_or(false)) << "revocations stay";
  EXPECT_TRUE(base::Is(store::SessionFolderRef(*db, ctx, "A").error(), ErrNotFound));

  // A pruned session starts afresh.
  clock.Advance(1min);
  ASSERT_TRUE(Bind("t9", "A", 'b', Now() + 1h).ok());
  EXPECT_EQ(SessionRow("A")[0][3], Micro(Now()));
  EXPECT_EQ(log->Ops("prune_grants").back()["rows"], 1);
}

TEST_F(GrantsTest, RevocationTest) {
  ASSERT_TRUE(Bind("t2", "due", 'a', Now() + 1h).ok());
  ASSERT_TRUE(store::RevokeSession(*db, ctx, "gone").ok());
  clock.Advance(1h);  // "due" expires exactly now
  ASSERT_TRUE(Bind("t3", "live2", 'a', Now() + 1s).ok());
  const struct {
    const char* session;
    bool revoked;
  } cases[] = {{"gone", true}, {"due", true}, {"live2", false}, {"never-seen", false}, {"bad id/..", false}};
  for (const auto& c : cases) {
    auto r = store::SessionRevoked(*db, ctx, c.session);
    ASSERT_TRUE(r) << c.session;
    EXPECT_EQ(*r, c.revoked) << c.session;
  }
  auto lines = log->Ops("session_revoked");
  EXPECT_FALSE(lines.back().contains("session_id")) << "a malformed id is not logged";
}

TEST_F(GrantsTest, RevokeSessionDropsOnlyStartingProcesses) {
  AddProcess("p1", "A", "starting");
  AddProcess("p2", "A", "running");
  AddProcess("p3", "B", "starting");
  ASSERT_TRUE(store::RevokeSession(*db, ctx, "A").ok());
  ASSERT_TRUE(store::RevokeSession(*db, ctx, "A").ok());
  auto lines = log->Ops("revoke_session");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["rows"], 1);
  EXPECT_EQ(lines[1]["rows"], 0);
  RawDB raw(DBPath());
  EXPECT_EQ(raw.Rows("SELECT process_id FROM processes ORDER BY process_id"),
            (std::vector<std::vector<std::string>>{{"p2"}, {"p3"}}));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM revoked_sessions"), "1");
}

TEST_F(GrantsTest, ExpiredSessionsStayListedUntilStopped) {
  ASSERT_TRUE(Bind("t1", "A", 'a', Now() + 1min).ok());
  ASSERT_TRUE(Bind("t2", "B", 'a', Now() + 2min).ok());
  ASSERT_TRUE(Bind("t3", "C", 'a', Now() + 1h).ok());
  AddProcess("p1", "B", "running");
  AddProcess("p2", "B", "ended");
  clock.Advance(2min);
  auto list = [&] { return store::ExpiredSessionsToStop(*db, ctx, Now()).value_or(std::vector<std::string>{"error"}); };
  EXPECT_EQ(list(), (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(store::RevokeSession(*db, ctx, "A").ok());
  ASSERT_TRUE(store::RevokeSession(*db, ctx, "B").ok());
  EXPECT_EQ(list(), (std::vector<std::string>{"B"})) << "a running process keeps it listed";
  RawDB raw(DBPath());
  raw.Exec("UPDATE processes SET state = 'ended' WHERE process_id = 'p1'");
  EXPECT_TRUE(list().empty());
}

TEST_F(GrantsTest, GrantsToRenewWindow) {
  const auto now = Now();
  ASSERT_TRUE(Bind("t1", "at-now", 'a', now).ok());
  ASSERT_TRUE(Bind("t2", "at-before", 'a', now + 12h).ok());
  ASSERT_TRUE(Bind("t3", "soon", 'a', now + 1h).ok());
  ASSERT_TRUE(Bind("t4", "later", 'a', now + 13h).ok());
  ASSERT_TRUE(Bind("t5", "revoked", 'a', now + 2h).ok());
  ASSERT_TRUE(store::RevokeSession(*db, ctx, "revoked").ok());
  auto got = store::GrantsToRenew(*db, ctx, now, now + 12h);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<GrantToRenew>{{"soon", "t3", Ref('a'), now + 1h},
                                             {"at-before", "t2", Ref('a'), now + 12h}}));
}

TEST_F(GrantsTest, MalformedArgumentsAreRefusedAndNotLogged) {
  const struct {
    const char* name;
    std::string jti, session, ref;
    base::TimePoint exp;
  } cases[] = {
      {"empty token", "", "A", Ref('a'), Now() + 1h},
      {"empty session", "t1", "", Ref('a'), Now() + 1h},
      {"session with a slash", "t1", "a/b", Ref('a'), Now() + 1h},
      {"session starting with _", "t1", "_a", Ref('a'), Now() + 1h},
      {"session of 129", "t1", std::string(129, 'a'), Ref('a'), Now() + 1h},
      {"malformed ref", "t1", "A", "lfd_" + std::string(26, '9'), Now() + 1h},
      {"zero expiry", "t1", "A", Ref('a'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    EXPECT_TRUE(base::Is(store::BindGrantInSpace(*db, ctx, c.jti, c.session, c.ref, "", c.exp), errInvalid));
    auto line = log->Ops("bind_grant");
    ASSERT_EQ(line.size(), 1u);
    if (c.ref != Ref('a')) {
      EXPECT_FALSE(line[0].contains("ref"));
    }
    if (c.session != "A") {
      EXPECT_FALSE(line[0].contains("session_id"));
    }
  }
  EXPECT_TRUE(base::Is(store::RevokeSession(*db, ctx, ""), errInvalid));
  EXPECT_TRUE(base::Is(store::RevokeSession(*db, ctx, "a b"), errInvalid));
  EXPECT_TRUE(base::Is(store::GrantsToRenew(*db, ctx, {}, Now()).error(), errInvalid));
  EXPECT_TRUE(base::Is(store::PruneGrants(*db, ctx, {}).error(), errInvalid));
  EXPECT_TRUE(base::Is(store::ExpiredSessionsToStop(*db, ctx, {}).error(), errInvalid));
  RawDB raw(DBPath());
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM revoked_sessions"), "0");
}

TEST_F(GrantsTest, WithoutADatabase) {
  auto missing = DB::OpenRead(ctx, {.DataDir = tmp.Join("missing"), .Clock = &clock, .Log = &logger});
  ASSERT_TRUE(missing);
  DB& m = **missing;
  EXPECT_TRUE(base::Is(store::GrantsToRenew(m, ctx, Now(), Now() + 1h).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store::SessionRevoked(m, ctx, "A").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store::ExpiredSessionsToStop(m, ctx, Now()).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store::SessionSpace(m, ctx, "A").error(), ErrNotFound));
  EXPECT_EQ(store::PruneGrants(m, ctx, Now()).value_or(-1), 0);
  EXPECT_TRUE(base::Is(store::BindGrantInSpace(m, ctx, "t", "A", Ref('a'), "", Now() + 1h), errReadOnly));
  EXPECT_TRUE(base::Is(store::RevokeSession(m, ctx, "A"), errReadOnly));

  auto ro = DB::OpenRead(ctx, {.DataDir = DataDir(), .Clock = &clock, .Log = &logger});
  ASSERT_TRUE(ro);
  EXPECT_TRUE(base::Is(store::PruneGrants(*(*ro), ctx, Now()).error(), errReadOnly));
  EXPECT_FALSE(store::SessionRevoked(*(*ro), ctx, "A").value_or(true));
}

}  // namespace
}  // namespace ostrel::store
