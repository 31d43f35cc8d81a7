#include "internal/store/confirmations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/store_testing.h"

namespace ostrel::store {
namespace {

using testing::RawDB;
using testing::StoreTest;
using namespace std::chrono_literals;

using testing::Ref;

const base::TimePoint T0 = base::TimePoint(std::chrono::seconds(1'700'000'000));

Confirmation Question(std::string id, std::string key, std::string session = "sess-1",
                      base::TimePoint created = T0, base::Duration ttl = 10min) {
  return Confirmation{.ID = std::move(id),
                      .Key = std::move(key),
                      .AgentSessionID = std::move(session),
                      .Kind = "folder_trust",
                      .Op = "run",
                      .Target = Ref('a'),
                      .FolderRef = Ref('a'),
                      .Cause = "untrusted",
                      .Status = "pending",
                      .CreatedAt = created,
                      .ExpiresAt = created + ttl};
}

class ConfirmationsTest : public StoreTest {
 protected:
  void SetUp() override { db = MustOpen(); }
  // Runs fn in a ConfirmTx and EXPECTs success.
  void Tx(const std::function<base::Error(ConfirmTx&)>& fn) {
    auto err = store::RunConfirmTx(*db, ctx, fn);
    EXPECT_TRUE(err.ok()) << err.message();
  }
  void Insert(const Confirmation& c) {
    Tx([&](ConfirmTx& tx) { return tx.Insert(c); });
  }
  std::optional<Confirmation> ByID(const std::string& id) {
    std::optional<Confirmation> out;
    Tx([&](ConfirmTx& tx) -> base::Error {
      out = TRY(tx.ByID(id));
      return {};
    });
    return out;
  }
  int64_t Rows() {
    RawDB raw(DBPath());
    return std::stoll(raw.One("SELECT COUNT(*) FROM confirmations"));
  }
  std::unique_ptr<DB> db;
};

TEST_F(ConfirmationsTest, OneOpenQuestionPerKey) {
  Insert(Question("cfm_1", "k"));
  auto err = store::RunConfirmTx(*db, ctx, [&](ConfirmTx& tx) { return tx.Insert(Question("cfm_2", "k")); });
  EXPECT_TRUE(base::Is(err, ErrConflict)) << err.message();

  // Closing frees the key; Open then finds the new row, ByID both.
  Tx([&](ConfirmTx& tx) -> base::Error {
    TRY(tx.Close("cfm_1", T0 + 1s));
    TRY(tx.Insert(Question("cfm_2", "k")));
    auto open = TRY(tx.Open("k"));
    EXPECT_TRUE(open && open->ID == "cfm_2");
    auto closed = TRY(tx.ByID("cfm_1"));
    EXPECT_TRUE(closed && closed->ClosedAt == T0 + 1s);
    EXPECT_FALSE(TRY(tx.Open("other")));
    EXPECT_FALSE(TRY(tx.ByID("cfm_9")));
    return {};
  });
  auto line = log->Ops("confirm_tx");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back()["rows"], 0);
  EXPECT_EQ(line[1]["result"], "fail");
}

TEST_F(ConfirmationsTest, AFailingCallbackLeavesNoTrace) {
  ASSERT_TRUE(store::PutFolder(*db, ctx,
                               Folder{.IdemKey = "f1",
                                      .Ref = Ref('a'),
                                      .ProjectID = "p",
                                      .Name = "n",
                                      .Path = "/p",
                                      .Scope = "project",
                                      .Mode = "rw",
                                      .Trust = "restricted",
                                      .State = "active",
                                      .OwnerUserID = "u"})
                  .ok());
  Insert(Question("cfm_0", "k0"));
  const base::Error own = base::New("gate: changed its mind");
  auto err = store::RunConfirmTx(*db, ctx, [&](ConfirmTx& tx) -> base::Error {
    TRY(tx.Insert(Question("cfm_1", "k1")));
    TRY(tx.SetStatus("cfm_0", "approved", "user", T0 + 1s));
    TRY(tx.Close("cfm_0", T0 + 1s));
    TRY(tx.TrustFolder(Ref('a')));
    return own;
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "store: other") << "only the store's own texts come out";

  EXPECT_EQ(Rows(), 1);
  auto row = ByID("cfm_0");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, Question("cfm_0", "k0"));
  EXPECT_EQ(store::FolderByRef(*db, ctx, Ref('a'))->Trust, "restricted");

  // A store value returned by the callback keeps its identity.
  err = store::RunConfirmTx(*db, ctx, [&](ConfirmTx& tx) -> base::Error {
    TRY(tx.Insert(Question("cfm_1", "k1")));
    return tx.TrustFolder(Ref('b'));
  });
  EXPECT_TRUE(base::Is(err, ErrNotFound));
  EXPECT_EQ(Rows(), 1);
}

TEST_F(ConfirmationsTest, AStatementFailureTheCallbackIgnoresDoesNotAbort) {
  Insert(Question("cfm_1", "k"));
  Tx([&](ConfirmTx& tx) -> base::Error {
    EXPECT_FALSE(tx.Insert(Question("cfm_2", "k")).ok());
    EXPECT_FALSE(tx.SetStatus("cfm_1", "maybe", "", {}).ok()) << "the table's check";
    return tx.Insert(Question("cfm_3", "k3"));
  });
  EXPECT_EQ(Rows(), 2);
}

TEST_F(ConfirmationsTest, SetStatusWithAndWithoutATime) {
  Insert(Question("cfm_1", "k1"));
  Insert(Question("cfm_2", "k2"));
  Tx([&](ConfirmTx& tx) -> base::Error {
    TRY(tx.SetStatus("cfm_1", "expired", "ignored", {}));
    TRY(tx.SetStatus("cfm_2", "denied", "user", T0 + 2s));
    return tx.SetStatus("cfm_9", "approved", "user", T0);  // unknown: no error
  });
  auto one = ByID("cfm_1");
  EXPECT_EQ(one->Status, "expired");
  EXPECT_EQ(one->DecidedAt, base::TimePoint());
  EXPECT_EQ(one->DecidedBy, "");
  auto two = ByID("cfm_2");
  EXPECT_EQ(two->Status, "denied");
  EXPECT_EQ(two->DecidedAt, T0 + 2s);
  EXPECT_EQ(two->DecidedBy, "user");
  EXPECT_EQ(two->ClosedAt, base::TimePoint()) << "a decided row stays open";
}

TEST_F(ConfirmationsTest, PendingCountsEndAtTheExpiry) {
  Insert(Question("cfm_1", "k1", "sess-1", T0, 10min));
  Insert(Question("cfm_2", "k2", "sess-2", T0 + 1s, 10min));
  Insert(Question("cfm_3", "k3", "sess-1", T0 + 2s, 1min));
  Tx([&](ConfirmTx& tx) -> base::Error {
    auto n = TRY(tx.CountPending("sess-1", T0 + 30s));
    EXPECT_EQ(n.Session, 2);
    EXPECT_EQ(n.Total, 3);
    // cfm_3 expires exactly now: no longer pending.
    n = TRY(tx.CountPending("sess-1", T0 + 62s));
    EXPECT_EQ(n.Session, 1);
    EXPECT_EQ(n.Total, 2);
    n = TRY(tx.CountPending("sess-3", T0 + 1h));
    EXPECT_EQ(n.Session, 0);
    EXPECT_EQ(n.Total, 0);
    return {};
  });

  auto pending = store::PendingConfirmations(*db, ctx, T0 + 62s);
  ASSERT_TRUE(pending);
  std::vector<std::string> ids;
  for (const auto& c : *pending) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"cfm_1", "cfm_2"}));

  // Answered or closed rows are no longer pending.
  Tx([&](ConfirmTx& tx) -> base::Error {
    TRY(tx.SetStatus("cfm_1", "approved", "user", T0 + 3s));
    return tx.Close("cfm_2", T0 + 3s);
  });
  EXPECT_TRUE(store::PendingConfirmations(*db, ctx, T0 + 4s)->size() == 1u);
}

TEST_F(ConfirmationsTest, SweepExpiresThenPurges) {
  Insert(Question("cfm_1", "k1", "s", T0, 1min));
  Insert(Question("cfm_2", "k2", "s", T0 + 1s, 1min));
  Insert(Question("cfm_3", "k3", "s", T0, 1h));
  auto sweep = store::SweepConfirmations(*db, ctx, T0 + 61s, T0 - 24h);
  ASSERT_TRUE(sweep) << sweep.error().message();
  std::vector<std::string> ids;
  for (const auto& c : sweep->Expired) {
    ids.push_back(c.ID);
    EXPECT_EQ(c.Status, "pending") << "rows as read";
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"cfm_1", "cfm_2"}));
  EXPECT_EQ(sweep->Purged, 0);
  EXPECT_EQ(ByID("cfm_1")->Status, "expired");
  EXPECT_EQ(ByID("cfm_1")->ClosedAt, base::TimePoint()) << "an expired row stays open";
  EXPECT_EQ(ByID("cfm_3")->Status, "pending");
  EXPECT_EQ(log->Ops("confirm_sweep").back()["rows"], 2);

  auto again = store::SweepConfirmations(*db, ctx, T0 + 61s, T0 - 24h);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Expired.empty());
}

// The purge time is the closed time, else the decided time, else the expiry.
TEST_F(ConfirmationsTest, PurgeUsesTheFirstTimePresent) {
  const base::TimePoint P = T0 + 1h;
  struct Case {
    const char* id;
    base::TimePoint expires, decided, closed;
    bool purged;
  };
  const Case cases[] = {
      {"cfm_closed_before", P + 1h, {}, P - 1s, true},
      {"cfm_closed_after", P - 1h, P - 1h, P + 1s, false},
      {"cfm_decided_before", P + 1h, P - 1s, {}, true},
      {"cfm_decided_at", P - 1h, P, {}, false},
      {"cfm_expired_before", P - 1s, {}, {}, true},
      {"cfm_expires_at", P, {}, {}, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    Confirmation q = Question(c.id, "k" + std::to_string(i++), "s", T0, {});
    q.ExpiresAt = c.expires;
    Tx([&](ConfirmTx& tx) -> base::Error {
      TRY(tx.Insert(q));
      if (c.decided != base::TimePoint()) TRY(tx.SetStatus(c.id, "approved", "user", c.decided));
      if (c.closed != base::TimePoint()) TRY(tx.Close(c.id, c.closed));
      return {};
    });
  }
  auto sweep = store::SweepConfirmations(*db, ctx, T0, P);
  ASSERT_TRUE(sweep);
  EXPECT_EQ(sweep->Purged, 3);
  for (const auto& c : cases) EXPECT_EQ(ByID(c.id).has_value(), !c.purged) << c.id;

  // A row expired by a sweep is purged by the same sweep when due.
  Insert(Question("cfm_late", "late", "s", T0, 1min));
  sweep = store::SweepConfirmations(*db, ctx, T0 + 2h, T0 + 2h);
  ASSERT_TRUE(sweep);
  bool listed = false;
  for (const auto& c : sweep->Expired) listed = listed || c.ID == "cfm_late";
  EXPECT_TRUE(listed);
  EXPECT_FALSE(ByID("cfm_late"));
}

TEST_F(ConfirmationsTest, TrustFolderOnlyForActiveUnrevokedFolders) {
  auto put = [&](char c, const char* state, const char* trust) {
    ASSERT_TRUE(store::PutFolder(*db, ctx,
                                 Folder{.IdemKey = std::string("f") + c,
                                        .Ref = Ref(c),
                                        .ProjectID = std::string("p") + c,
                                        .Name = "n",
                                        .Path = "/p",
                                        .Scope = "project",
                                        .Mode = "rw",
                                        .Trust = trust,
                                        .State = state,
                                        .OwnerUserID = "u"})
                    .ok());
  };
  put('a', "active", "restricted");
  put('b', "active", "trusted");
  put('c', "active", "revoked");
  put('d', "removed", "restricted");
  put('e', "registering", "restricted");
  const struct {
    std::string ref;
    base::Error want;
  } cases[] = {
      {Ref('a'), {}},
      {Ref('b'), {}},
      {Ref('c'), ErrNotFound},
      {Ref('d'), ErrNotFound},
      {Ref('e'), ErrNotFound},
      {Ref('f'), ErrNotFound},
      {"lfd_" + std::string(26, 'B'), errInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    base::Error inside;
    ASSERT_TRUE(store::RunConfirmTx(*db, ctx, [&](ConfirmTx& tx) {
                  inside = tx.TrustFolder(c.ref);
                  return base::Error();
                }).ok());
    if (c.want) {
      EXPECT_TRUE(base::Is(inside, c.want)) << inside.message();
    } else {
      EXPECT_TRUE(inside.ok()) << inside.message();
      EXPECT_EQ(store::FolderByRef(*db, ctx, c.ref)->Trust, "trusted");
    }
  }
  EXPECT_EQ(store::FolderByRef(*db, ctx, Ref('c'))->Trust, "revoked");
}

TEST_F(ConfirmationsTest, CloseOpenClosesOneKindOfOneFolder) {
  Confirmation other = Question("cfm_3", "k3");
  other.Kind = "path_access";
  Confirmation elsewhere = Question("cfm_4", "k4");
  elsewhere.FolderRef = Ref('b');
  Insert(Question("cfm_1", "k1"));
  Insert(Question("cfm_2", "k2"));
  Insert(other);
  Insert(elsewhere);
  Tx([&](ConfirmTx& tx) -> base::Error {
    TRY(tx.SetStatus("cfm_2", "approved", "user", T0));
    EXPECT_EQ(TRY(tx.CloseOpen("folder_trust", Ref('a'), T0 + 5s)), 2);
    EXPECT_EQ(TRY(tx.CloseOpen("folder_trust", Ref('a'), T0 + 6s)), 0);
    EXPECT_TRUE(base::Is(tx.CloseOpen("folder_trust", "bad", T0).error(), errInvalid));
    EXPECT_TRUE(base::Is(tx.CloseOpen("folder_trust", Ref('a'), {}).error(), errInvalid));
    return {};
  });
  EXPECT_EQ(ByID("cfm_1")->ClosedAt, T0 + 5s);
  EXPECT_EQ(ByID("cfm_2")->ClosedAt, T0 + 5s);
  EXPECT_EQ(ByID("cfm_3")->ClosedAt, base::TimePoint());
  EXPECT_EQ(ByID("cfm_4")->ClosedAt, base::TimePoint());
}

TEST_F(ConfirmationsTest, HandlesWithoutWrites) {
  Insert(Question("cfm_1", "k1"));
  auto ro = DB::OpenRead(ctx, {.DataDir = DataDir(), .Log = &logger});
  auto missing = DB::OpenRead(ctx, {.DataDir = tmp.Join("missing"), .Log = &logger});
  ASSERT_TRUE(ro && missing);
  bool ran = false;
  for (DB* d : {ro->get(), missing->get()}) {
    EXPECT_TRUE(base::Is(store::RunConfirmTx(*d, ctx,
                                             [&](ConfirmTx&) {
                                               ran = true;
                                               return base::Error();
                                             }),
                         errReadOnly));
    EXPECT_TRUE(base::Is(store::SweepConfirmations(*d, ctx, T0, T0).error(), errReadOnly));
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(store::PendingConfirmations(*(*ro), ctx, T0)->size(), 1u);
  EXPECT_TRUE(store::PendingConfirmations(*(*missing), ctx, T0)->empty());

  ASSERT_TRUE(db->Close().ok());
  EXPECT_TRUE(base::Is(store::RunConfirmTx(*db, ctx,
                                           [&](ConfirmTx&) {
                                             ran = true;
                                             return base::Error();
                                           }),
                       ErrClosed));
  EXPECT_FALSE(ran);
}

TEST_F(ConfirmationsTest, ZeroTimesAreRefused) {
  EXPECT_TRUE(base::Is(store::PendingConfirmations(*db, ctx, {}).error(), errInvalid));
  EXPECT_TRUE(base::Is(store::SweepConfirmations(*db, ctx, {}, T0).error(), errInvalid));
  EXPECT_TRUE(base::Is(store::SweepConfirmations(*db, ctx, T0, {}).error(), errInvalid));
  Insert(Question("cfm_1", "k1"));
  Tx([&](ConfirmTx& tx) -> base::Error {
    EXPECT_TRUE(base::Is(tx.Close("cfm_1", {}), errInvalid));
    EXPECT_TRUE(base::Is(tx.CountPending("s", {}).error(), errInvalid));
    return {};
  });
  EXPECT_EQ(ByID("cfm_1")->ClosedAt, base::TimePoint());
}

}  // namespace
}  // namespace ostrel::store
