#include "internal/store/grants.h"
#include "internal/store/network_allowances.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/store_testing.h"

namespace ostrel::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;

using testing::Ref;

class NetworkTest : public StoreTest {
 protected:
  void SetUp() override { db = MustOpen(&clock); }
  bool Open(const std::string& session) {
    auto r = store::NetworkOpen(*db, ctx, session);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  }
  base::FakeClock clock;
  std::unique_ptr<DB> db;
};

TEST_F(NetworkTest, FolderAllowanceOpensTheSessionsBoundToIt) {
  const auto exp = clock.Now() + 1h;
  ASSERT_TRUE(store::BindGrantInSpace(*db, ctx, "t1", "in-f1", Ref('f'), "", exp).ok());
  ASSERT_TRUE(store::BindGrantInSpace(*db, ctx, "t2", "in-f2", Ref('f'), "", exp).ok());
  ASSERT_TRUE(store::BindGrantInSpace(*db, ctx, "t3", "in-g", Ref('g'), "", exp).ok());
  ASSERT_TRUE(store::BindGrantInSpace(*db, ctx, "t4", "own", Ref('f'), "", exp).ok());
  ASSERT_TRUE(store::AllowTask(*db, ctx, "own").ok());
  EXPECT_FALSE(Open("in-f1"));

  ASSERT_TRUE(store::AllowProject(*db, ctx, Ref('f'), "Site").ok());
  EXPECT_TRUE(Open("in-f1"));
  EXPECT_TRUE(Open("in-f2"));
  EXPECT_FALSE(Open("in-g"));
  EXPECT_FALSE(Open("unbound"));

  ASSERT_TRUE(store::RevokeNetworkAllowance(*db, ctx, Ref('f')).ok());
  EXPECT_FALSE(Open("in-f1"));
  EXPECT_FALSE(Open("in-f2"));
  EXPECT_TRUE(Open("own")) << "its own allowance stays";
  EXPECT_TRUE(store::RevokeNetworkAllowance(*db, ctx, Ref('f')).ok()) << "nothing to revoke is fine";

  auto line = log->Ops("network_open");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back()["session_id"], "own");
  EXPECT_EQ(log->Ops("network_revoke")[0]["ref"], Ref('f'));
}

TEST_F(NetworkTest, RepeatedAllowancesKeepTheirFirstTime) {
  const auto t0 = clock.Now();
  ASSERT_TRUE(store::AllowTask(*db, ctx, "s1").ok());
  ASSERT_TRUE(store::AllowProject(*db, ctx, Ref('a'), "First").ok());
  clock.Advance(1s);
  ASSERT_TRUE(store::AllowProject(*db, ctx, Ref('b'), "Other").ok());
  clock.Advance(1min);
  ASSERT_TRUE(store::AllowTask(*db, ctx, "s1").ok());
  ASSERT_TRUE(store::AllowProject(*db, ctx, Ref('a'), "Second").ok());
  auto task = log->Ops("network_allow_task");
  ASSERT_EQ(task.size(), 2u);
  EXPECT_EQ(task[0]["rows"], 1);
  EXPECT_EQ(task[1]["rows"], 0);

  auto all = store::ListNetworkAllowances(*db, ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<NetworkAllowance>{{Ref('a'), "Second", t0}, {Ref('b'), "Other", t0 + 1s}}));
  testing::RawDB raw(DBPath());
  EXPECT_EQ(raw.One("SELECT created_at FROM network_task_allows"),
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count()));
}

TEST_F(NetworkTest, UnusableFolderNamesBecomeTheRef) {
  const struct {
    const char* name;
    std::string given;
    bool kept;
  } cases[] = {
      {"empty", "", false},
      {"201 characters", std::string(201, 'x'), false},
      {"a tab", "my\tsite", false},
      {"a line feed", "my\nsite", false},
      {"DEL", std::string("my\x7fsite"), false},
      {"200 characters", std::string(200, 'x'), true},
      {"200 non-ASCII letters", [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xc3\xa9";  // é
         return s;
       }(), true},
      {"201 non-ASCII letters", [] {
         std::string s;
         for (int i = 0; i < 201; ++i) s += "\xc3\xa9";
         return s;
       }(), false},
      {"invalid bytes count one each", std::string(200, '\xff'), true},
      {"letters with accents", "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store::AllowProject(*db, ctx, Ref('a'), c.given).ok());
    auto all = store::ListNetworkAllowances(*db, ctx);
    ASSERT_TRUE(all && all->size() == 1u);
    EXPECT_EQ((*all)[0].FolderName, c.kept ? c.given : Ref('a'));
  }
}

TEST_F(NetworkTest, MalformedIdentifiers) {
  const std::string badSessions[] = {"_lead", std::string(129, 'a'), "", "a b", "a/b"};
  for (const auto& s : badSessions) {
    SCOPED_TRACE(s);
    log->Clear();
    auto open = store::NetworkOpen(*db, ctx, s);
    ASSERT_TRUE(open);
    EXPECT_FALSE(*open);
    auto line = log->Ops("network_open");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_FALSE(line[0].contains("session_id"));

    EXPECT_TRUE(base::Is(store::AllowTask(*db, ctx, s), errInvalid));
    EXPECT_TRUE(log->Ops("network_allow_task").empty()) << "refused before any log line";

    EXPECT_TRUE(base::Is(store::SessionFolderRef(*db, ctx, s).error(), errInvalid));
    line = log->Ops("session_folder");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["result"], "fail");
    EXPECT_FALSE(line[0].contains("session_id"));
  }
  // 128 characters is still a session id, logged as such.
  log->Clear();
  EXPECT_FALSE(Open(std::string(128, 'a')));
  EXPECT_EQ(log->Ops("network_open")[0]["session_id"], std::string(128, 'a'));
  for (const std::string& r : {"lfd_" + std::string(26, 'A'), std::string("lfd_"), std::string("x")}) {
    SCOPED_TRACE(r);
    log->Clear();
    EXPECT_TRUE(base::Is(store::AllowProject(*db, ctx, r, "n"), errInvalid));
    EXPECT_TRUE(base::Is(store::RevokeNetworkAllowance(*db, ctx, r), errInvalid));
    EXPECT_TRUE(log->Records().empty());
  }
  EXPECT_TRUE(store::ListNetworkAllowances(*db, ctx)->empty());
}

TEST_F(NetworkTest, SessionFolderFollowsTheGrant) {
  ASSERT_TRUE(store::BindGrantInSpace(*db, ctx, "t1", "s1", Ref('a'), "", clock.Now() + 1h).ok());
  EXPECT_EQ(store::SessionFolderRef(*db, ctx, "s1").value_or(""), Ref('a'));
  EXPECT_TRUE(base::Is(store::SessionFolderRef(*db, ctx, "s2").error(), ErrNotFound));
  clock.Advance(2h);
  ASSERT_TRUE(store::PruneGrants(*db, ctx, clock.Now()));
  EXPECT_TRUE(base::Is(store::SessionFolderRef(*db, ctx, "s1").error(), ErrNotFound));
}

TEST_F(NetworkTest, HandlesWithoutWrites) {
  ASSERT_TRUE(store::AllowTask(*db, ctx, "s1").ok());
  auto ro = DB::OpenRead(ctx, {.DataDir = DataDir(), .Log = &logger});
  auto missing = DB::OpenRead(ctx, {.DataDir = tmp.Join("missing"), .Log = &logger});
  ASSERT_TRUE(ro && missing);
  EXPECT_TRUE(store::NetworkOpen(*(*ro), ctx, "s1").value_or(false));
  EXPECT_FALSE(store::NetworkOpen(*(*missing), ctx, "s1").value_or(true));
  EXPECT_TRUE(store::ListNetworkAllowances(*(*missing), ctx)->empty());
  EXPECT_TRUE(base::Is(store::SessionFolderRef(*(*missing), ctx, "s1").error(), ErrNotFound));
  for (DB* d : {ro->get(), missing->get()}) {
    EXPECT_TRUE(base::Is(store::AllowTask(*d, ctx, "s2"), errReadOnly));
    EXPECT_TRUE(base::Is(store::AllowProject(*d, ctx, Ref('a'), "n"), errReadOnly));
    EXPECT_TRUE(base::Is(store::RevokeNetworkAllowance(*d, ctx, Ref('a')), errReadOnly));
  }
}

}  // namespace
}  // namespace ostrel::store
