#include "internal/store/processes.h"

#include <gtest/gtest.h>

#include "internal/store/db.h"
#include "internal/store/store_testing.h"
#include "internal/store/tx.h"

namespace ostrel::store {
namespace {

using namespace std::chrono_literals;
using testing::RawDB;
using testing::StoreTest;

class ProcessesTest : public StoreTest {
 protected:
  void SetUp() override { db = MustOpen(&clock); }

  static Process Row(std::string id, std::string session = "sess-1") {
    return Process{.ProcessID = std::move(id), .AgentSessionID = session, .SessionMark = session};
  }
  std::string State(const std::string& id) {
    RawDB raw(DBPath());
    return raw.One("SELECT state FROM processes WHERE process_id = '" + id + "'");
  }

  base::FakeClock clock;
  std::unique_ptr<DB> db;
};

TEST_F(ProcessesTest, RowMovesFromStartingThroughRunningToEnded) {
  ASSERT_TRUE(store::InsertProcess(*db, ctx, Row("p1")).ok());
  EXPECT_EQ(State("p1"), "starting");
  EXPECT_TRUE(base::Is(store::EndProcess(*db, ctx, "p1"), ErrConflict)) << "a row that never started is not ended";

  base::TimePoint at = clock.Now() + 1s;
  ASSERT_TRUE(store::SetProcessStarted(*db, ctx, "p1", 4242, 4242, at).ok());
  RawDB raw(DBPath());
  EXPECT_EQ(raw.Rows("SELECT pid, pgid, started_at, state FROM processes"),
            (std::vector<std::vector<std::string>>{{"4242", "4242", std::to_string(micro(at)), "running"}}));
  EXPECT_TRUE(base::Is(store::SetProcessStarted(*db, ctx, "p1", 1, 1, at), ErrNotFound)) << "already running";

  log->Clear();
  ASSERT_TRUE(store::EndProcess(*db, ctx, "p1").ok());
  EXPECT_EQ(State("p1"), "ended");
  ASSERT_TRUE(store::EndProcess(*db, ctx, "p1").ok()) << "ending is idempotent";
  auto lines = log->Ops("end_process");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["rows"], 1);
  EXPECT_EQ(lines[1]["rows"], 0);
  EXPECT_EQ(lines[0]["process_id"], "p1");

  EXPECT_TRUE(base::Is(store::SetProcessStarted(*db, ctx, "p1", 1, 1, at), ErrNotFound))
      << "an ended row never restarts";
  EXPECT_TRUE(base::Is(store::EndProcess(*db, ctx, "nope"), ErrNotFound));
  EXPECT_TRUE(base::Is(store::SetProcessStarted(*db, ctx, "nope", 1, 1, at), ErrNotFound));
}

TEST_F(ProcessesTest, InsertAndReserveTreatAnExistingIdDifferently) {
  ASSERT_TRUE(store::InsertProcess(*db, ctx, Row("p1")).ok());
  log->Clear();
  ASSERT_TRUE(store::InsertProcess(*db, ctx, Row("p1")).ok()) << "same process and session";
  auto lines = log->Ops("insert_process");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["rows"], 0);
  EXPECT_EQ(lines[0]["session_id"], "sess-1");
  EXPECT_EQ(lines[0]["process_id"], "p1");

  EXPECT_TRUE(base::Is(store::InsertProcess(*db, ctx, Row("p1", "sess-2")), ErrConflict));
  EXPECT_TRUE(base::Is(store::ReserveProcess(*db, ctx, Row("p1")), ErrConflict)) << "even for the same session";
  ASSERT_TRUE(store::ReserveProcess(*db, ctx, Row("p2")).ok());

  // Whatever the state of the existing row.
  ASSERT_TRUE(store::SetProcessStarted(*db, ctx, "p1", 10, 10, clock.Now()).ok());
  ASSERT_TRUE(store::EndProcess(*db, ctx, "p1").ok());
  EXPECT_TRUE(store::InsertProcess(*db, ctx, Row("p1")).ok());
  EXPECT_EQ(State("p1"), "ended");
  EXPECT_TRUE(base::Is(store::InsertProcess(*db, ctx, Row("p1", "sess-2")), ErrConflict));
}

TEST_F(ProcessesTest, InsertWritesOnlyTheStartingRow) {
  Process p = Row("p1");
  p.PID = 77;
  p.PGID = 77;
  p.StartedAt = clock.Now();
  p.State = "running";
  ASSERT_TRUE(store::InsertProcess(*db, ctx, p).ok());
  base::TimePoint created = clock.Now() - 30s;
  ASSERT_TRUE(store::ReserveProcess(
                  *db, ctx, Process{.ProcessID = "p2", .AgentSessionID = "s", .SessionMark = "m", .CreatedAt = created})
                  .ok());
  RawDB raw(DBPath());
  EXPECT_EQ(raw.Rows("SELECT process_id, agent_session_id, session_mark, pid, pgid, started_at, state, created_at "
                     "FROM processes ORDER BY process_id"),
            (std::vector<std::vector<std::string>>{
                {"p1", "sess-1", "sess-1", "NULL", "NULL", "NULL", "starting", std::to_string(micro(clock.Now()))},
                {"p2", "s", "m", "NULL", "NULL", "NULL", "starting", std::to_string(micro(created))},
            }));
}

TEST_F(ProcessesTest, RevokedOrExpiredSessionsGetNoRow) {
  RawDB raw(DBPath());
  int64_t now = micro(clock.Now());
  raw.Exec("INSERT INTO revoked_sessions (session_id) VALUES ('gone')");
  raw.Exec("INSERT INTO sessions (agent_session_id, jti, grant_exp, folder_ref, first_seen) VALUES "
           "('expired', 'j1', " + std::to_string(now - 1) + ", 'lfd_aaaaaaaaaaaaaaaaaaaaaaaaaa', 0), "
           "('ends-now', 'j2', " + std::to_string(now) + ", 'lfd_aaaaaaaaaaaaaaaaaaaaaaaaaa', 0), "
           "('live', 'j3', " + std::to_string(now + 1) + ", 'lfd_aaaaaaaaaaaaaaaaaaaaaaaaaa', 0)");
  for (const char* s : {"gone", "expired", "ends-now"}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(base::Is(store::InsertProcess(*db, ctx, Row("p-" + std::string(s), s)), ErrSessionRevoked));
    EXPECT_TRUE(base::Is(store::ReserveProcess(*db, ctx, Row("", s)), ErrSessionRevoked)) << "checked before the ids";
  }
  EXPECT_TRUE(store::InsertProcess(*db, ctx, Row("p-live", "live")).ok());
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM processes"), "1");
}

TEST_F(ProcessesTest, RefusesMissingIdsAndImpossibleStarts) {
  for (Process p : {Row(""), Row("p", ""), Process{.ProcessID = "p", .AgentSessionID = "s"}}) {
    EXPECT_TRUE(base::Is(store::InsertProcess(*db, ctx, p), errInvalid));
    EXPECT_TRUE(base::Is(store::ReserveProcess(*db, ctx, p), errInvalid));
  }
  ASSERT_TRUE(store::InsertProcess(*db, ctx, Row("p1")).ok());
  struct Case {
    const char* id;
    pid_t pid, pgid;
    base::TimePoint at;
  };
  for (const Case& c : {Case{"", 1, 1, clock.Now()}, Case{"p1", 0, 1, clock.Now()}, Case{"p1", 1, -1, clock.Now()},
                        Case{"p1", 1, 1, base::TimePoint()}}) {
    EXPECT_TRUE(base::Is(store::SetProcessStarted(*db, ctx, c.id, c.pid, c.pgid, c.at), errInvalid));
  }
  EXPECT_EQ(State("p1"), "starting");
  for (auto op : {&store::EndProcess, &store::DeleteProcess, &store::DeleteStartingProcess}) {
    EXPECT_TRUE(base::Is(op(*db, ctx, ""), errInvalid));
  }
}

TEST_F(ProcessesTest, DeletesRemoveWhatTheyMay) {
  ASSERT_TRUE(store::InsertProcess(*db, ctx, Row("starting")).ok());
  ASSERT_TRUE(store::InsertProcess(*db, ctx, Row("running")).ok());
  ASSERT_TRUE(store::SetProcessStarted(*db, ctx, "running", 5, 5, clock.Now()).ok());

  ASSERT_TRUE(store::DeleteStartingProcess(*db, ctx, "running").ok());
  EXPECT_EQ(State("running"), "running");
  ASSERT_TRUE(store::DeleteStartingProcess(*db, ctx, "starting").ok());
  EXPECT_EQ(State("starting"), "<none>");
  ASSERT_TRUE(store::DeleteStartingProcess(*db, ctx, "missing").ok());

  ASSERT_TRUE(store::DeleteProcess(*db, ctx, "running").ok());
  EXPECT_EQ(State("running"), "<none>");
  log->Clear();
  ASSERT_TRUE(store::DeleteProcess(*db, ctx, "running").ok());
  EXPECT_EQ(log->Ops("delete_process").at(0)["rows"], 0);
}

TEST_F(ProcessesTest, ReadsListCountAndCollectLiveWork) {
  // Three creation times out of order, two rows sharing one.
  auto insertAt = [&](std::string id, std::string session, base::TimePoint created) {
    ASSERT_TRUE(
        store::InsertProcess(
            *db, ctx, Process{.ProcessID = id, .AgentSessionID = session, .SessionMark = session, .CreatedAt = created})
            .ok());
  };
  base::TimePoint t0 = clock.Now();
  insertAt("c", "a", t0 + 2s);
  insertAt("b", "a", t0 + 1s);
  insertAt("a", "b", t0 + 1s);
  insertAt("ended", "a", t0);
  ASSERT_TRUE(store::SetProcessStarted(*db, ctx, "c", 30, 31, t0).ok());
  ASSERT_TRUE(store::SetProcessStarted(*db, ctx, "a", 10, 31, t0).ok());
  ASSERT_TRUE(store::SetProcessStarted(*db, ctx, "ended", 40, 40, t0).ok());
  ASSERT_TRUE(store::EndProcess(*db, ctx, "ended").ok());

  auto live = store::ListLiveProcesses(*db, ctx);
  ASSERT_TRUE(live);
  std::vector<std::string> ids;
  for (const auto& p : *live) ids.push_back(p.ProcessID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  const Process& c = live->at(2);
  EXPECT_EQ(c.AgentSessionID, "a");
  EXPECT_EQ(c.PID, 30);
  EXPECT_EQ(c.PGID, 31);
  EXPECT_EQ(c.StartedAt, t0);
  EXPECT_EQ(c.State, "running");
  EXPECT_EQ(c.CreatedAt, t0 + 2s);
  EXPECT_EQ(live->at(1).PID, 0) << "NULL reads as 0";
  EXPECT_TRUE(isZero(live->at(1).StartedAt));

  EXPECT_EQ(store::RunningCount(*db, ctx, "a").value_or(-1), 1) << "starting and ended rows do not count";
  EXPECT_EQ(store::RunningCount(*db, ctx, "b").value_or(-1), 1);
  EXPECT_EQ(store::RunningCount(*db, ctx, "nobody").value_or(-1), 0);

  // Groups of 0 or below, NULL groups and ended rows are left out.
  RawDB raw(DBPath());
  raw.Exec("INSERT INTO processes VALUES ('z', 'a', 'a', 7, 0, 1, 'running', 1), ('n', 'a', 'a', 7, -3, 1, "
           "'running', 1)");
  log->Clear();
  auto pgids = store::RegisteredPgids(*db, ctx);
  ASSERT_TRUE(pgids);
  EXPECT_EQ(*pgids, (std::set<pid_t>{31}));
  EXPECT_EQ(log->Ops("registered_pgids").at(0)["rows"], 1);
}

TEST_F(ProcessesTest, HandleWithoutDatabaseAnswersEmptyAndRefusesWrites) {
  auto ro = DB::OpenRead(ctx, {.DataDir = tmp.Join("missing"), .Log = &logger});
  ASSERT_TRUE(ro);
  DB& h = **ro;
  log->Clear();
  EXPECT_TRUE(store::ListLiveProcesses(h, ctx).value().empty());
  EXPECT_EQ(store::RunningCount(h, ctx, "s").value(), 0);
  EXPECT_TRUE(store::RegisteredPgids(h, ctx).value().empty());
  EXPECT_EQ(log->Records().size(), 3u) << "each read still logs";
  EXPECT_TRUE(base::Is(store::InsertProcess(h, ctx, Row("p")), errReadOnly));
  EXPECT_TRUE(base::Is(store::SetProcessStarted(h, ctx, "p", 1, 1, clock.Now()), errReadOnly));
  EXPECT_TRUE(base::Is(store::DeleteProcess(h, ctx, "p"), errReadOnly));
}

}  // namespace
}  // namespace ostrel::store
