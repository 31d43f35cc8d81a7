#include "internal/store/processes.h"
#include "internal/store/sweep.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/procinfo.h"
#include "internal/store/store_testing.h"
#include "internal/store/sweep_os.h"
#include "internal/store/tx.h"

namespace ostrel::store {
namespace {

using namespace std::chrono_literals;
using testing::RawDB;
using testing::StoreTest;

// Short waits: a group that ignores SIGTERM costs one of these.
const SweepOptions fast{.TermWait = 300ms, .Poll = 5ms};

// Reads one line from fd, waiting at most 10 s in all.
std::string readLine(int fd) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + 30s;  // the forked service takes seconds on a loaded machine
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// A proc_sleeper in its own group, once it has said "ready".
std::unique_ptr<base::Process> startSleeper(std::vector<std::string> flags = {}) {
  std::string path = testsupport::FakeProgram("proc_sleeper");
  std::vector<std::string> args{path};
  args.insert(args.end(), flags.begin(), flags.end());
  auto p = base::Process::Spawn({.Path = path, .Args = args, .Stdout = base::Stdio::Pipe()});
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return nullptr;
  }
  std::string line = readLine((*p)->Stdout().fd());
  EXPECT_TRUE(line.starts_with("ready")) << line;
  return std::move(*p);
}

bool alive(pid_t pid) {
  auto info = base::ReadProcInfo(pid);
  return info && !info->Zombie();
}

// Reaps pids that became this process's children (an orphan's new parent is
// the nearest subreaper) so that no zombie outlives the test.
void reap(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    auto until = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      int st;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r != 0 || std::chrono::steady_clock::now() > until) break;
      usleep(5000);
    }
  }
}

// Calls seen by the sweep's two functions, around the real ones.
struct Recorder {
  std::vector<std::pair<pid_t, int>> signals;
  std::vector<pid_t> goneAsked;
  std::function<bool(const Process&)> gone = ProcessGroupGone;

  SignalFunc Signal() {
    return [this](pid_t pgid, int sig) {
      signals.emplace_back(pgid, sig);
      return SignalGroup(pgid, sig);
    };
  }
  ConfirmedGoneFunc Gone() {
    return [this](const Process& row) {
      goneAsked.push_back(row.PGID);
      return gone(row);
    };
  }
};

class SweepTest : public StoreTest {
 protected:
  // Records a running row for a process in the given group.
  void Running(DB& db, const std::string& id, pid_t pid, pid_t pgid, base::TimePoint started,
               const std::string& session = "sess-1") {
    ASSERT_TRUE(
        store::InsertProcess(db, ctx, {.ProcessID = id, .AgentSessionID = session, .SessionMark = session}).ok());
    ASSERT_TRUE(store::SetProcessStarted(db, ctx, id, pid, pgid, started).ok());
  }
  void Starting(DB& db, const std::string& id, base::TimePoint created, const std::string& session = "sess-1") {
    ASSERT_TRUE(store::InsertProcess(
                    db, ctx, {.ProcessID = id, .AgentSessionID = session, .SessionMark = session, .CreatedAt = created})
                    .ok());
  }
  std::vector<std::string> LiveIDs(DB& db) {
    std::vector<std::string> ids;
    auto rows = store::ListLiveProcesses(db, ctx).value();
    for (const auto& p : rows) ids.push_back(p.ProcessID);
    return ids;
  }
  static base::TimePoint StartOf(pid_t pid) {
    auto t = base::ProcessStartTime(pid);
    EXPECT_TRUE(t) << t.error().message();
    return t.value_or(base::TimePoint());
  }
};

// The "service" of the demonstration: a child that starts commands in their
// own groups, records them, says "ok" on out and waits to be killed. It never
// returns into the test.
[[noreturn]] void runService(const std::string& dataDir, int out) {
  alarm(30);  // a broken test leaves nothing behind for long
  auto fail = [&](const std::string& why) {
    std::string msg = "fail " + why + "\n";
    (void)!::write(out, msg.data(), msg.size());
    _exit(1);
  };
  base::Context ctx;
  auto db = DB::Open(ctx, {.DataDir = dataDir});
  if (!db) fail("open: " + db.error().message());
  // A launch that never reported its pid, made long ago.
  if (auto err = store::InsertProcess(*(*db), ctx,
                                      {.ProcessID = "never-started",
                                       .AgentSessionID = "sess-1",
                                       .SessionMark = "sess-1",
                                       .CreatedAt = base::RealClock().Now() - 10s}))
    fail(err.message());
  // Kept alive until the kill: dropping one would stop its group.
  static std::vector<std::unique_ptr<base::Process>> kept;
  const std::pair<const char*, std::vector<std::string>> commands[] = {
      {"plain", {}},
      {"stubborn", {"--ignore-term"}},
      {"orphaned", {"--leader-exits"}},  // its leader exits, a member stays
  };
  for (const auto& [id, flags] : commands) {
    std::string path = testsupport::FakeProgram("proc_sleeper");
    std::vector<std::string> args{path};
    args.insert(args.end(), flags.begin(), flags.end());
    auto p = base::Process::Spawn({.Path = path, .Args = args, .Stdout = base::Stdio::Pipe()});
    if (!p) fail(p.error().message());
    if (!readLine((*p)->Stdout().fd()).starts_with("ready")) fail("not ready");
    pid_t pid = (*p)->Pid();
    auto started = base::ProcessStartTime(pid);
    if (!started) fail(started.error().message());
    if (auto err =
            store::InsertProcess(*(*db), ctx, {.ProcessID = id, .AgentSessionID = "sess-1", .SessionMark = "sess-1"}))
      fail(err.message());
    if (auto err = store::SetProcessStarted(*(*db), ctx, id, pid, (*p)->Pgid(), *started)) fail(err.message());
    kept.push_back(std::move(*p));
  }
  (void)!::write(out, "ok\n", 3);
  for (;;) pause();
}

TEST_F(SweepTest, StopsTheGroupsOfAKilledService) {
  // Orphans of the killed service come to this process, so the test can reap
  // them (and make the exited leader's pid vanish).
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    ::close(pipeFds[0]);
    runService(DataDir(), pipeFds[1]);
  }
  ::close(pipeFds[1]);
  std::string said = readLine(pipeFds[0]);
  ::close(pipeFds[0]);
  ::kill(service, SIGKILL);
  int st;
  ASSERT_EQ(::waitpid(service, &st, 0), service);
  ASSERT_EQ(said, "ok");

  auto db = MustOpen();
  ASSERT_TRUE(db);
  auto rows = store::ListLiveProcesses(*db, ctx).value();
  ASSERT_EQ(LiveIDs(*db), (std::vector<std::string>{"never-started", "plain", "stubborn", "orphaned"}));
  std::vector<pid_t> members;
  for (const auto& r : rows) {
    if (r.PGID <= 0) continue;
    auto m = base::LiveGroupMembers(r.PGID).value();
    members.insert(members.end(), m.begin(), m.end());
    members.push_back(r.PID);
  }
  const Process& orphaned = rows[3];
  reap({orphaned.PID});  // its leader exited; the pid is gone, a member runs on
  ASSERT_FALSE(base::ProcessExists(orphaned.PID).value());
  ASSERT_FALSE(ProcessGroupGone(orphaned));

  Recorder rec;
  auto [res, err] = SweepVerified(ctx, db.get(), rec.Signal(), rec.Gone(), fast);
  reap(members);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.Deleted, 4);
  EXPECT_EQ(res.Signaled, 3);
  const pid_t plain = rows[1].PGID, stubborn = rows[2].PGID;
  EXPECT_EQ(rec.signals, (std::vector<std::pair<pid_t, int>>{{plain, SIGTERM},
                                                             {stubborn, SIGTERM},
                                                             {stubborn, SIGKILL},
                                                             {orphaned.PGID, SIGTERM}}));
  EXPECT_TRUE(LiveIDs(*db).empty());
  for (const auto& r : rows) EXPECT_TRUE(ProcessGroupGone(r)) << r.ProcessID;
  EXPECT_EQ(log->Ops("delete_process").size(), 4u);
}

TEST_F(SweepTest, ReusedPidIsNeitherSignalledNorWaitedFor) {
  auto db = MustOpen();
  // Unrelated processes that hold the recorded pids now, each leading its
  // own group.
  auto reused = startSleeper();
  auto other = startSleeper();
  ASSERT_TRUE(reused && other);
  Running(*db, "reused", reused->Pid(), reused->Pgid(), StartOf(reused->Pid()) - 10s);

  Recorder rec;
  auto [res, err] = SweepVerified(ctx, db.get(), rec.Signal(), rec.Gone(), fast);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.Deleted, 1);
  EXPECT_EQ(res.Signaled, 0);
  EXPECT_TRUE(rec.signals.empty());
  EXPECT_TRUE(rec.goneAsked.empty()) << "the recorded group cannot exist any more";
  EXPECT_TRUE(alive(reused->Pid()));

  // A reused pid whose row names another group: that group must be gone
  // before the row goes.
  Running(*db, "elsewhere", reused->Pid(), other->Pgid(), StartOf(reused->Pid()) + 10s);
  std::tie(res, err) = SweepVerified(ctx, db.get(), rec.Signal(), rec.Gone(), fast);
  EXPECT_EQ(err.message(), "store: process stop unconfirmed");
  EXPECT_EQ(res.Deleted, 0);
  EXPECT_EQ(LiveIDs(*db), (std::vector<std::string>{"elsewhere"}));
  EXPECT_TRUE(rec.signals.empty());
  EXPECT_TRUE(alive(reused->Pid()) && alive(other->Pid()));

  ASSERT_TRUE(other->Stop(ctx).ok());
  std::tie(res, err) = SweepVerified(ctx, db.get(), rec.Signal(), rec.Gone(), fast);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.Deleted, 1);
  EXPECT_TRUE(rec.signals.empty());
  EXPECT_TRUE(alive(reused->Pid()));
}

TEST_F(SweepTest, StartTimesWithinTheSkewAreTheSameProcess) {
  struct Case {
    base::Duration offset;
    bool same;
  };
  for (const Case& c : {Case{2s, true}, Case{-2s, true}, Case{2s + 1us, false}, Case{-2s - 1us, false}}) {
    SCOPED_TRACE(c.offset.count());
    testsupport::TempDir dir;
    auto db = DB::Open(ctx, {.DataDir = dir.Join("data"), .Log = &logger});
    ASSERT_TRUE(db);
    auto p = startSleeper();
    ASSERT_TRUE(p);
    Running(**db, "p", p->Pid(), p->Pgid(), StartOf(p->Pid()) + c.offset);
    auto [res, err] = SweepVerified(ctx, db->get(), SignalGroup, ProcessGroupGone, fast);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(res.Deleted, 1);
    EXPECT_EQ(res.Signaled, c.same ? 1 : 0);
    EXPECT_EQ(alive(p->Pid()), !c.same);
  }
}

TEST_F(SweepTest, ExitedLeaderOfAnEmptyGroupIsDroppedWithoutSignal) {
  auto db = MustOpen();
  auto p = startSleeper();
  ASSERT_TRUE(p);
  pid_t pid = p->Pid();
  base::TimePoint started = StartOf(pid);
  ASSERT_TRUE(p->Stop(ctx).ok());  // reaped: the pid no longer exists
  Running(*db, "leader", pid, pid, started);
  Running(*db, "not-leader", pid, 0x7fff0000, started);  // pid gone, in a group it did not lead

  Recorder rec;
  auto [res, err] = SweepVerified(ctx, db.get(), rec.Signal(), rec.Gone(), fast);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.Deleted, 2);
  EXPECT_EQ(res.Signaled, 0);
  EXPECT_TRUE(rec.signals.empty());
}

TEST_F(SweepTest, RowsWithoutPidWaitForTheirCommandToStart) {
  base::FakeClock clock;
  auto db = MustOpen(&clock);
  Starting(*db, "young", clock.Now() - 3s);
  Starting(*db, "old", clock.Now() - 6s);
  Recorder rec;
  auto [res, err] = SweepVerified(ctx, db.get(), rec.Signal(), rec.Gone(), fast);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.Deleted, 1);
  EXPECT_EQ(res.Signaled, 0);
  EXPECT_EQ(LiveIDs(*db), (std::vector<std::string>{"young"}));
  EXPECT_TRUE(rec.signals.empty());
}

TEST_F(SweepTest, GroupThatCannotBeStoppedEndsTheSweep) {
  auto db = MustOpen();
  auto first = startSleeper({"--ignore-term"});
  auto later = startSleeper();
  ASSERT_TRUE(first && later);
  Running(*db, "a-first", first->Pid(), first->Pgid(), StartOf(first->Pid()));
  Running(*db, "b-later", later->Pid(), later->Pgid(), StartOf(later->Pid()));

  Recorder rec;
  rec.gone = [&](const Process& row) { return row.PGID != first->Pgid() && ProcessGroupGone(row); };
  auto [res, err] = SweepVerified(ctx, db.get(), rec.Signal(), rec.Gone(), fast);
  EXPECT_EQ(err.message(), "store: process stop unconfirmed");
  EXPECT_EQ(res.Signaled, 1);
  EXPECT_EQ(res.Deleted, 0);
  EXPECT_EQ(rec.signals,
            (std::vector<std::pair<pid_t, int>>{{first->Pgid(), SIGTERM}, {first->Pgid(), SIGKILL}}));
  EXPECT_EQ(LiveIDs(*db), (std::vector<std::string>{"a-first", "b-later"}));
  EXPECT_TRUE(alive(later->Pid())) << "rows after the failure are not touched";

  // The next sweep finishes the work.
  std::tie(res, err) = SweepVerified(ctx, db.get(), SignalGroup, ProcessGroupGone, fast);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.Deleted, 2);
  EXPECT_TRUE(LiveIDs(*db).empty());
  EXPECT_FALSE(alive(later->Pid()));
}

TEST_F(SweepTest, EndedContextStopsTheSweepAndKeepsWhatWasDone) {
  auto db = MustOpen();
  base::TimePoint old = base::RealClock().Now() - 1min;
  Starting(*db, "a-dropped", old);
  auto stubborn = startSleeper({"--ignore-term"});
  ASSERT_TRUE(stubborn);
  ASSERT_TRUE(
      store::InsertProcess(*db, ctx,
                           {.ProcessID = "b-waiting", .AgentSessionID = "s", .SessionMark = "s", .CreatedAt = old + 1s})
          .ok());
  ASSERT_TRUE(
      store::SetProcessStarted(*db, ctx, "b-waiting", stubborn->Pid(), stubborn->Pgid(), StartOf(stubborn->Pid()))
          .ok());
  Starting(*db, "c-untouched", old + 2s);

  auto [sweepCtx, cancel] = base::WithCancel(ctx);
  Recorder rec;
  rec.gone = [&](const Process& row) {
    if (row.PGID <= 0) return true;
    cancel();  // ends while the sweep waits for the group
    return false;
  };
  auto [res, err] = SweepVerified(sweepCtx, db.get(), rec.Signal(), rec.Gone(), {.TermWait = 5s, .Poll = 5ms});
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
  EXPECT_EQ(res.Deleted, 1);
  EXPECT_EQ(res.Signaled, 1);
  EXPECT_EQ(LiveIDs(*db), (std::vector<std::string>{"b-waiting", "c-untouched"}));
}

TEST_F(SweepTest, SessionSweepTouchesOnlyThatSession) {
  auto db = MustOpen();
  base::TimePoint old = base::RealClock().Now() - 1min;
  Starting(*db, "mine", old, "s1");
  Starting(*db, "theirs", old, "s2");
  log->Clear();
  for (const std::string& bad : {std::string("a/b"), std::string(), std::string(129, 'a')}) {
    EXPECT_TRUE(base::Is(SweepSession(ctx, db.get(), bad, SignalGroup, ProcessGroupGone).second, errInvalid));
  }
  EXPECT_TRUE(log->Records().empty());

  auto [res, err] = SweepSession(ctx, db.get(), "s1", SignalGroup, ProcessGroupGone, fast);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.Deleted, 1);
  EXPECT_EQ(LiveIDs(*db), (std::vector<std::string>{"theirs"}));
  auto line = log->Ops("sweep_session");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["rows"], 1);
  EXPECT_EQ(line[0]["session_id"], "s1");
  EXPECT_EQ(line[0]["result"], "ok");
}

TEST_F(SweepTest, KeepsRowsItCannotJudgeAndReportsQueryFailures) {
  auto db = MustOpen();
  base::TimePoint now = base::RealClock().Now();
  Running(*db, "a-no-start", 4001, 4001, now);
  RawDB raw(DBPath());
  // A signal decision without a group to signal.
  raw.Exec("INSERT INTO processes VALUES ('b-no-group', 's', 's', 4002, 0, " + std::to_string(micro(now)) +
           ", 'running', " + std::to_string(micro(now) + 1) + ")");
  Recorder rec;
  SweepOptions opts = fast;
  opts.ProcInfo = [&](pid_t pid) -> base::Result<ProcState> {
    if (pid == 4001) return ProcState{.Exists = true};
    return ProcState{.Exists = true, .Started = now, .HasStart = true};
  };
  auto [res, err] = SweepVerified(ctx, db.get(), rec.Signal(), rec.Gone(), opts);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.Deleted + res.Signaled, 0);
  EXPECT_TRUE(rec.signals.empty());
  EXPECT_EQ(LiveIDs(*db).size(), 2u);

  opts.ProcInfo = [](pid_t) -> base::Result<ProcState> { return base::SyscallError("read", base::Errno(EACCES)); };
  std::tie(res, err) = SweepVerified(ctx, db.get(), rec.Signal(), rec.Gone(), opts);
  EXPECT_EQ(err.message(), "store: permission");

  // A refused signal ends the sweep the same way.
  opts.ProcInfo = nullptr;
  auto p = startSleeper();
  ASSERT_TRUE(p);
  testsupport::TempDir dir;
  auto other = DB::Open(ctx, {.DataDir = dir.Join("data"), .Log = &logger});
  ASSERT_TRUE(other);
  Running(**other, "p", p->Pid(), p->Pgid(), StartOf(p->Pid()));
  std::tie(res, err) = SweepVerified(
      ctx, other->get(), [](pid_t, int) { return base::SyscallError("kill", base::Errno(EPERM)); }, ProcessGroupGone,
      fast);
  EXPECT_EQ(err.message(), "store: permission");
  EXPECT_TRUE(alive(p->Pid()));
}

TEST_F(SweepTest, RefusesMissingPartsAndSkipsAMissingDatabase) {
  auto db = MustOpen();
  EXPECT_TRUE(base::Is(SweepVerified(ctx, db.get(), SignalGroup, nullptr).second, errInvalid));
  EXPECT_TRUE(base::Is(SweepVerified(ctx, db.get(), nullptr, ProcessGroupGone).second, errInvalid));
  EXPECT_TRUE(base::Is(SweepVerified(ctx, nullptr, SignalGroup, ProcessGroupGone).second, errInvalid));
  EXPECT_TRUE(base::Is(SweepSession(ctx, db.get(), "s", SignalGroup, nullptr).second, errInvalid));

  auto ro = DB::OpenRead(ctx, {.DataDir = tmp.Join("missing"), .Log = &logger});
  ASSERT_TRUE(ro);
  auto [res, err] = SweepVerified(ctx, ro->get(), SignalGroup, ProcessGroupGone);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(res.Deleted + res.Signaled, 0);
}

TEST(SweepOSTest, GroupFunctionsTreatGroupIdsOfZeroOrLessAsNothing) {
  EXPECT_TRUE(SignalGroup(0, SIGKILL).ok());
  EXPECT_TRUE(SignalGroup(-1, SIGKILL).ok());
  EXPECT_TRUE(ProcessGroupGone(Process{.PGID = 0}));
  EXPECT_TRUE(ProcessGroupGone(Process{.PGID = -5}));
  EXPECT_FALSE(ReadProcState(0).value().Exists);

  auto p = startSleeper();
  ASSERT_TRUE(p);
  Process row{.PID = p->Pid(), .PGID = p->Pgid()};
  EXPECT_FALSE(ProcessGroupGone(row));
  auto st = ReadProcState(p->Pid());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exists && st->HasStart);
  auto d = st->Started - base::RealClock().Now();
  EXPECT_LT(d < base::Duration::zero() ? -d : d, 60s);

  ASSERT_TRUE(SignalGroup(p->Pgid(), SIGKILL).ok());
  ASSERT_TRUE(p->Wait(base::Context()).has_value());
  EXPECT_TRUE(ProcessGroupGone(row));
  EXPECT_FALSE(ReadProcState(p->Pid()).value().Exists);
  EXPECT_TRUE(SignalGroup(p->Pgid(), SIGTERM).ok()) << "a group that is gone is no failure";
}

TEST(SweepOSTest, GroupOfAnotherUserIsNotGone) {
  auto p = startSleeper();
  ASSERT_TRUE(p);
  Process row{.PID = p->Pid(), .PGID = p->Pgid()};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Signal 0 now answers "operation not permitted" (when run as root).
    if (geteuid() == 0 && ::setuid(65534) != 0) _exit(2);
    _exit(ProcessGroupGone(row) ? 1 : 0);
  }
  int st;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace ostrel::store
