// Stopping recorded task processes with real child process groups and a
// real state database.
#include "internal/service/tasks/stop_live.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "internal/store/processes.h"
#include "internal/store/sweep_os.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

// The signals a stand-in sender saw, passed on to the real groups.
struct SentSignals {
  base::Mutex mu;
  std::vector<std::pair<pid_t, int>> calls GUARDED_BY(mu);
  std::vector<std::pair<pid_t, int>> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

class StopLiveTest : public ::testing::Test {
 protected:
  void SetUp() override { db = store::DB::Open(ctx, {.DataDir = tmp.Join("data")}).value(); }

  // A sleeper leading its own group, once it is ready.
  std::unique_ptr<base::Process> Sleeper(bool ignoreTerm) {
    std::string exe = testsupport::FakeProgram("proc_sleeper");
    std::vector<std::string> args{exe, "--seconds", "60"};
    if (ignoreTerm) args.insert(args.begin() + 1, "--ignore-term");
    auto p = base::Process::Spawn({.Path = exe, .Args = args, .Stdout = base::Stdio::Pipe()});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return nullptr;
    char buf[64];
    EXPECT_GT(::read((*p)->Stdout().fd(), buf, sizeof buf), 0);  // "ready"
    return std::move(*p);
  }

  void Row(const std::string& id, const std::string& session, pid_t pid, base::TimePoint started) {
    ASSERT_FALSE(store::InsertProcess(*db, ctx, {.ProcessID = id, .AgentSessionID = session, .SessionMark = "m"}));
    ASSERT_FALSE(store::SetProcessStarted(*db, ctx, id, pid, pid, started));
  }

  std::vector<std::string> LiveIDs() {
    std::vector<std::string> out;
    auto live = store::ListLiveProcesses(*db, ctx).value();
    for (const auto& p : live) out.push_back(p.ProcessID);
    return out;
  }

  StopLiveOptions Recording() {
    StopLiveOptions o;
    o.Signal = [sent = sent](pid_t pgid, int sig) {
      {
        std::lock_guard lk(sent->mu);
        sent->calls.emplace_back(pgid, sig);
      }
      return store::SignalGroup(pgid, sig);
    };
    return o;
  }

  base::Context ctx = base::Context::Background();
  testsupport::TempDir tmp;
  std::unique_ptr<store::DB> db;
  std::shared_ptr<SentSignals> sent = std::make_shared<SentSignals>();
};

TEST_F(StopLiveTest, TermThenKillAndTheRowsEnded) {
  auto polite = Sleeper(false);
  auto deaf = Sleeper(true);
  auto other = Sleeper(false);
  ASSERT_TRUE(polite && deaf && other);
  Row("p1", "s1", polite->Pid(), base::ProcessStartTime(polite->Pid()).value());
  Row("p2", "s2", deaf->Pid(), base::ProcessStartTime(deaf->Pid()).value());
  Row("p3", "s3", other->Pid(), base::ProcessStartTime(other->Pid()).value());
  // A row that never started is left alone.
  ASSERT_FALSE(store::InsertProcess(*db, ctx, {.ProcessID = "p0", .AgentSessionID = "s1", .SessionMark = "m"}));

  // One session only: the others' groups are untouched.
  auto o = Recording();
  o.SessionID = "s3";
  auto [one, err1] = stopLive(ctx, db.get(), o);
  ASSERT_FALSE(err1) << err1.message();
  EXPECT_EQ(one, std::vector<std::string>{"s3"});
  EXPECT_EQ(other->Wait(ctx, 10s).value().Signal, SIGTERM);

  o = Recording();
  // Long enough for the polite sleeper to end on SIGTERM on a loaded
  // machine; the deaf one costs this whole wait.
  o.Grace = 2s;
  auto [all, err] = stopLive(ctx, db.get(), o);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(all, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(polite->Wait(ctx, 10s).value().Signal, SIGTERM);
  EXPECT_EQ(deaf->Wait(ctx, 10s).value().Signal, SIGKILL);
  EXPECT_EQ(LiveIDs(), std::vector<std::string>{"p0"});
  auto calls = sent->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::pair<pid_t, int>{deaf->Pid(), SIGKILL}), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::pair<pid_t, int>{polite->Pid(), SIGKILL}), 0);
}

// A row of a run that crashed long ago: its pid now names a process of
// someone else's that leads a group of the same number. Signalling the
// recorded group would hit that unrelated group.
TEST_F(StopLiveTest, AGroupWhosePidWasGivenOutAgainIsNotSignalled) {
  auto stranger = Sleeper(false);
  ASSERT_TRUE(stranger);
  auto started = base::ProcessStartTime(stranger->Pid()).value();
  Row("old", "s1", stranger->Pid(), started - 1h);
  auto [sessions, err] = stopLive(ctx, db.get(), Recording());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(sessions, std::vector<std::string>{"s1"});
  EXPECT_TRUE(sent->Calls().empty());
  EXPECT_TRUE(LiveIDs().empty());
  // The stranger runs on.
  EXPECT_EQ(::kill(stranger->Pid(), 0), 0);
  auto st = stranger->Wait(ctx, 50ms);
  EXPECT_FALSE(st);
  ASSERT_FALSE(stranger->Signal(SIGKILL));
}

TEST_F(StopLiveTest, Failures) {
  auto [none, noStore] = stopLive(ctx, nullptr);
  EXPECT_TRUE(base::Is(noStore, ErrTasksStore));
  EXPECT_EQ(noStore.message(), "tasks: store is unavailable");

  // A group that never stops: the row stays live.
  auto stubborn = Sleeper(true);
  ASSERT_TRUE(stubborn);
  Row("p1", "s1", stubborn->Pid(), base::ProcessStartTime(stubborn->Pid()).value());
  auto o = Recording();
  o.Alive = [](const store::Process&) { return true; };
  o.Grace = 50ms;
  o.ConfirmWait = 50ms;
  auto [stopped, err] = stopLive(ctx, db.get(), o);
  EXPECT_TRUE(base::Is(err, ErrTasksNotStopped));
  EXPECT_EQ(err.message(), "tasks: some processes did not stop");
  EXPECT_TRUE(stopped.empty());
  EXPECT_EQ(LiveIDs(), std::vector<std::string>{"p1"});

  // A closed database cannot list its rows.
  ASSERT_FALSE(db->Close());
  auto [_, closed] = stopLive(ctx, db.get());
  EXPECT_TRUE(base::Is(closed, ErrTasksStore));
}

}  // namespace
}  // namespace ostrel::service
