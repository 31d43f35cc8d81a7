#include "internal/store/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/store/store_testing.h"

namespace ostrel::store {
namespace {

using testing::Exists;
using testing::PermOf;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What a child reports through its pipe.
struct Report {
  pid_t self;
  char outcome;  // 'W' took the lock, 'L' LockedError, 'E' another error
  int64_t holder;
};

class LockTest : public testing::StoreTest {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(DataDir().c_str(), 0755), 0); }
  std::string LockPath() const { return DataDir() + "/instance.lock"; }

  // Forks a child that waits for the pipe `go` to close, calls TryLock,
  // reports, and then holds whatever it got until it is killed (at the
  // latest when this process ends).
  pid_t SpawnLocker(const int go[2], int report) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(go[1]);
    char c;
    while (::read(go[0], &c, 1) > 0) {
    }
    auto lock = TryLock(base::Context(), DataDir());  // the child logs nothing
    Report r{::getpid(), 'W', 0};
    if (!lock) {
      const auto* le = base::As<LockedError>(lock.error());
      r.outcome = le && base::Is(lock.error(), ErrLocked) ? 'L' : 'E';
      r.holder = le ? le->PID : 0;
    }
    (void)!::write(report, &r, sizeof r);
    for (;;) ::pause();
  }

  static void Reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
  }
};

TEST_F(LockTest, TakesTheLockAndRecordsThePid) {
  auto lock = TryLock(ctx, DataDir(), {.Log = &logger});
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->Held());
  EXPECT_EQ(Slurp(LockPath()), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(PermOf(LockPath()), 0600u);
  EXPECT_EQ(PermOf(DataDir()), 0700u);

  EXPECT_TRUE(lock->Close().ok());
  EXPECT_TRUE(lock->Close().ok()) << "a second Close finds nothing to release";
  EXPECT_FALSE(lock->Held());
  EXPECT_EQ(Slurp(LockPath()), std::to_string(::getpid()) + "\n") << "the file stays with the last pid";

  auto again = TryLock(ctx, DataDir(), {.Log = &logger});
  ASSERT_TRUE(again) << again.error().message();

  auto tries = log->Ops("try_lock");
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[0]["result"], "ok");
  EXPECT_EQ(tries[0]["rows"], 0);
  EXPECT_EQ(log->Ops("unlock").size(), 2u);
}

TEST_F(LockTest, OverwritesALongerOldPid) {
  Put(LockPath(), "1234567890\n");
  auto lock = TryLock(ctx, DataDir(), {.Log = &logger});
  ASSERT_TRUE(lock);
  EXPECT_EQ(Slurp(LockPath()), std::to_string(::getpid()) + "\n");
}

TEST_F(LockTest, SecondOpenInTheSameProcessNamesItsOwnPid) {
  auto first = TryLock(ctx, DataDir(), {.Log = &logger});
  ASSERT_TRUE(first);
  auto second = TryLock(ctx, DataDir(), {.Log = &logger});
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrLocked));
  const auto* le = base::As<LockedError>(second.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->PID, ::getpid());
  EXPECT_EQ(second.error().message(), "store: instance lock held by pid " + std::to_string(::getpid()));
  auto fail = log->Ops("try_lock");
  ASSERT_EQ(fail.size(), 2u);
  EXPECT_EQ(fail[1]["result"], "fail");
}

TEST_F(LockTest, HolderPidReadFromTheFile) {
  auto held = TryLock(ctx, DataDir(), {.Log = &logger});
  ASSERT_TRUE(held);
  const std::pair<std::string, int64_t> cases[] = {
      {"abc", 0}, {"0", 0}, {"12345678901", 0}, {"", 0}, {"-5\n", 0}, {" 77 \n", 77}, {"4242\n", 4242},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    Put(LockPath(), content);
    auto r = TryLock(ctx, DataDir(), {.Log = &logger});
    ASSERT_FALSE(r);
    const auto* le = base::As<LockedError>(r.error());
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->PID, want);
    EXPECT_EQ(r.error().message(),
              want ? "store: instance lock held by pid " + std::to_string(want) : "store: instance lock held");
    EXPECT_EQ(Slurp(LockPath()), content) << "a loser never writes the file";
  }
}

TEST(ParsePIDTest, Shapes) {
  const std::pair<const char*, int64_t> cases[] = {
      {"1\n", 1},          {"\t9999999999 ", 9999999999}, {"00042", 42}, {"4 2", 0},
      {"0x10", 0},         {"+5", 0},                     {"\n", 0},     {"12345678901", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parsePID(in), want) << in;
}

TEST_F(LockTest, AnotherProcessGetsTheHolderPidAtOnceUntilTheHolderDies) {
  int go[2], rep[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(rep), 0);
  pid_t holder = SpawnLocker(go, rep[1]);
  ::close(go[0]);
  ::close(go[1]);  // start now
  Report r{};
  ASSERT_EQ(::read(rep[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
  ASSERT_EQ(r.outcome, 'W');

  auto started = std::chrono::steady_clock::now();
  auto lost = TryLock(ctx, DataDir(), {.Log = &logger});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "no waiting";
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrLocked));
  ASSERT_NE(base::As<LockedError>(lost.error()), nullptr);
  EXPECT_EQ(base::As<LockedError>(lost.error())->PID, holder);

  // Killed without releasing: the kernel frees the lock.
  Reap(holder);
  auto won = TryLock(ctx, DataDir(), {.Log = &logger});
  ASSERT_TRUE(won) << won.error().message();
  EXPECT_EQ(Slurp(LockPath()), std::to_string(::getpid()) + "\n");
  ::close(rep[0]);
  ::close(rep[1]);
}

TEST_F(LockTest, ProcessesRacingForTheLockGetOneWinner) {
  constexpr int n = 6;
  int go[2], rep[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(rep), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) kids.push_back(SpawnLocker(go, rep[1]));
  ::close(go[0]);
  ::close(go[1]);  // all start together
  std::vector<Report> reports(n);
  for (auto& r : reports) ASSERT_EQ(::read(rep[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
  int winners = 0;
  pid_t winner = 0;
  for (const auto& r : reports) {
    if (r.outcome == 'W') {
      ++winners;
      winner = r.self;
    }
  }
  EXPECT_EQ(winners, 1);
  for (const auto& r : reports) {
    if (r.self == winner) continue;
    EXPECT_EQ(r.outcome, 'L');
    // A loser that came while the winner was still writing its pid reads none.
    EXPECT_TRUE(r.holder == winner || r.holder == 0) << r.holder;
  }
  EXPECT_EQ(Slurp(LockPath()), std::to_string(winner) + "\n");
  for (pid_t k : kids) Reap(k);
  ::close(rep[0]);
  ::close(rep[1]);
}

TEST_F(LockTest, AStartedProgramDoesNotInheritTheLock) {
  auto lock = TryLock(ctx, DataDir(), {.Log = &logger});
  ASSERT_TRUE(lock);
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(lock->Close().ok());
  auto again = TryLock(ctx, DataDir(), {.Log = &logger});
  EXPECT_TRUE(again) << "the child kept the lock: " << again.error().message();
  Reap(child);
}

TEST_F(LockTest, RefusesBadFoldersAndLinks) {
  struct Case {
    const char* name;
    std::string dir;
    std::string want;
  };
  const std::string file = tmp.Join("plain");
  Put(file, "x");
  ASSERT_EQ(::symlink(DataDir().c_str(), tmp.Join("dirlink").c_str()), 0);
  const Case cases[] = {
      {"missing folder", tmp.Join("missing"), "store: not_exist"},
      {"folder is a link", tmp.Join("dirlink"), "store: symlink"},
      {"folder is a file", file, "store: not a directory"},
  };
  for (const auto& c : cases) {
    auto r = TryLock(ctx, c.dir, {.Log = &logger});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_FALSE(Exists(tmp.Join("missing"))) << "the folder is not created here";

  ASSERT_EQ(::symlink(tmp.Join("target").c_str(), LockPath().c_str()), 0);
  auto r = TryLock(ctx, DataDir(), {.Log = &logger});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errSymlink));
  EXPECT_FALSE(Exists(tmp.Join("target"))) << "nothing created through the link";
}

TEST_F(LockTest, ForeignLockFileIsRefusedAndLeftUnlocked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  Put(LockPath(), "1\n");
  ASSERT_EQ(::chown(LockPath().c_str(), 65534, 65534), 0);
  auto r = TryLock(ctx, DataDir(), {.Log = &logger});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errOwner));
  EXPECT_EQ(r.error().message(), "store: owner");
  int fd = ::open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock was released again";
  ::close(fd);
  EXPECT_EQ(Slurp(LockPath()), "1\n");
}

TEST_F(LockTest, ForeignFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::chown(DataDir().c_str(), 65534, 65534), 0);
  auto r = TryLock(ctx, DataDir(), {.Log = &logger});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errOwner));
  EXPECT_FALSE(Exists(LockPath()));
}

}  // namespace
}  // namespace ostrel::store
