#include "base/procinfo.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/pty.h"
#include "testsupport/temp_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeProgram;

// Reads from fd until `want` shows up (or timeout); returns what was read.
std::string readUntil(int fd, const std::string& want, std::chrono::milliseconds timeout = 5000ms) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A stat line as the kernel prints it, with the given command name.
std::string statLine(const std::string& comm) {
  return "4242 (" + comm +
         ") S 1 4242 4242 34816 4242 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10 "
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcInfo, ParsesStatWhateverTheCommandName) {
  for (std::string comm : {"sleep", "a b", "x) (y", ")", "((", ") S 9 9 9 9", ""}) {
    SCOPED_TRACE(comm);
    auto st = ParseProcStat(statLine(comm));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Pid, 4242);
    EXPECT_EQ(st->Comm, comm);
    EXPECT_EQ(st->State, 'S');
    EXPECT_EQ(st->PPid, 1);
    EXPECT_EQ(st->Pgid, 4242);
    EXPECT_EQ(st->Sid, 4242);
    EXPECT_EQ(st->TtyNr, 34816);
    EXPECT_EQ(st->NumThreads, 1);
    EXPECT_EQ(st->StartTicks, 987654u);
  }
  for (std::string bad : {"", "4242 sleep S 1", "4242 (sleep) S 1 2 3", "x (sleep) S 1 4242 4242 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5",
                          "4242 (sleep) S one 4242 4242 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseProcStat(bad));
  }
}

TEST(ProcInfo, DescribesThisProcess) {
  auto info = ReadProcInfo(::getpid());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Pid, ::getpid());
  EXPECT_EQ(info->PPid, ::getppid());
  EXPECT_EQ(info->Pgid, ::getpgrp());
  EXPECT_EQ(info->Sid, ::getsid(0));
  EXPECT_FALSE(info->Zombie());
  struct stat exe;
  ASSERT_EQ(::stat("/proc/self/exe", &exe), 0);
  ASSERT_TRUE(info->HasExe);
  EXPECT_EQ(info->ExeDev, exe.st_dev);
  EXPECT_EQ(info->ExeIno, exe.st_ino);
  auto now = std::chrono::system_clock::now();
  EXPECT_LE(info->StartTime, now + 1s);
  EXPECT_GT(info->StartTime, now - std::chrono::hours(24));
}

TEST(ProcInfo, ReadsANameWithParenthesesAndSpaces) {
  char old[32] = {};
  ASSERT_EQ(::pthread_getname_np(::pthread_self(), old, sizeof old), 0);
  ASSERT_EQ(::pthread_setname_np(::pthread_self(), "x) (y z"), 0);
  auto info = ReadProcInfo(::getpid());
  ::pthread_setname_np(::pthread_self(), old);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Comm, "x) (y z");
  EXPECT_EQ(info->Pgid, ::getpgrp());
  EXPECT_EQ(info->PPid, ::getppid());
}

TEST(ProcInfo, ChildInItsOwnSessionWithATerminal) {
  auto pty = OpenPty({.Rows = 40, .Cols = 100});
  ASSERT_TRUE(pty) << pty.error().message();
  auto p = Process::Spawn({.Path = FakeProgram("proc_sleeper"), .NewSession = true, .Terminal = pty->TerminalPath});
  ASSERT_TRUE(p) << p.error().message();
  // It prints once it runs; the line arrives through the terminal.
  EXPECT_THAT(readUntil(pty->Master.fd(), "\n"), ::testing::StartsWith("ready"));

  auto info = ReadProcInfo((*p)->Pid());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->PPid, ::getpid());
  EXPECT_EQ(info->Sid, (*p)->Pid());
  EXPECT_EQ(info->Pgid, (*p)->Pid());
  EXPECT_TRUE(info->HasTerminal());
  struct stat tty;
  ASSERT_EQ(::stat(pty->TerminalPath.c_str(), &tty), 0);
  EXPECT_EQ(static_cast<dev_t>(info->TtyNr), tty.st_rdev);
  struct stat exe;
  ASSERT_EQ(::stat(FakeProgram("proc_sleeper").c_str(), &exe), 0);
  EXPECT_EQ(info->ExeIno, exe.st_ino);
  EXPECT_EQ(info->ExeDev, exe.st_dev);
  ASSERT_FALSE((*p)->Stop(Context(), {.Grace = 1s, .Bound = 1s}));
}

TEST(ProcInfo, ChildWithoutANewSessionStaysInOurs) {
  auto p = Process::Spawn({.Path = FakeProgram("proc_sleeper")});
  ASSERT_TRUE(p) << p.error().message();
  auto info = ReadProcInfo((*p)->Pid());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Sid, ::getsid(0));
  EXPECT_EQ(info->Pgid, (*p)->Pid());
}

TEST(ProcInfo, TerminalWindowSizeIsSetBeforeTheStart) {
  auto pty = OpenPty({.Rows = 33, .Cols = 120});
  ASSERT_TRUE(pty) << pty.error().message();
  auto size = GetWindowSize(pty->Master.fd());
  ASSERT_TRUE(size);
  EXPECT_EQ(size->Rows, 33);
  EXPECT_EQ(size->Cols, 120);
  EXPECT_EQ(::fcntl(pty->Master.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto p = Process::Spawn({.Path = FakeProgram("proc_inspect"), .NewSession = true, .Terminal = pty->TerminalPath});
  ASSERT_TRUE(p) << p.error().message();
  std::string out = readUntil(pty->Master.fd(), "arg ");
  EXPECT_THAT(out, ::testing::HasSubstr("tty yes"));
  EXPECT_THAT(out, ::testing::HasSubstr("winsize 33 120"));
  EXPECT_TRUE((*p)->Wait(Context(), 5s)->Success());

  ASSERT_FALSE(SetWindowSize(pty->Master.fd(), {.Rows = 10, .Cols = 20}));
  EXPECT_EQ(GetWindowSize(pty->Master.fd())->Cols, 20);
}

TEST(ProcInfo, StartTimeIsStableAndLaterForANewProcess) {
  auto first = Process::Spawn({.Path = FakeProgram("proc_sleeper")});
  ASSERT_TRUE(first) << first.error().message();
  auto a = ReadProcInfo((*first)->Pid());
  ASSERT_TRUE(a) << a.error().message();
  // Start times count clock ticks (10 ms on most systems).
  std::this_thread::sleep_for(30ms);
  auto second = Process::Spawn({.Path = FakeProgram("proc_sleeper")});
  ASSERT_TRUE(second) << second.error().message();
  auto b = ReadProcInfo((*second)->Pid());
  ASSERT_TRUE(b) << b.error().message();

  auto again = ProcessStartTime((*first)->Pid());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, a->StartTime);
  EXPECT_GT(b->StartTicks, a->StartTicks);
  EXPECT_GT(b->StartTime, a->StartTime);
  auto now = std::chrono::system_clock::now();
  // The boot time has a one-second grain.
  EXPECT_LT(std::chrono::abs(now - b->StartTime), 3s);
}

TEST(ProcInfo, ZombiesAndVanishedProcesses) {
  auto p = Process::Spawn({.Path = FakeProgram("proc_spew"), .Args = {"spew", "0", "0", "0"}});
  ASSERT_TRUE(p) << p.error().message();
  pid_t pid = (*p)->Pid();
  // Ended but not reaped: a zombie, which still exists.
  pollfd pfd{(*p)->PidFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  auto z = ReadProcInfo(pid);
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_TRUE(z->Zombie());
  EXPECT_FALSE(z->HasExe);
  EXPECT_TRUE(*ProcessExists(pid));
  auto live = LiveGroupMembers(pid);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());

  ASSERT_TRUE((*p)->Wait(Context()));
  auto gone = ReadProcInfo(pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNoProcess(gone.error())) << gone.error().message();
  EXPECT_TRUE(Is(gone.error(), Errno(ESRCH)));
  EXPECT_TRUE(IsNoProcess(ProcessStartTime(pid).error()));
  EXPECT_FALSE(*ProcessExists(pid));

  for (pid_t bad : {0, -1}) {
    EXPECT_FALSE(ReadProcInfo(bad));
    EXPECT_FALSE(IsNoProcess(ReadProcInfo(bad).error()));
    EXPECT_FALSE(ProcessExists(bad));
  }
}

}  // namespace
}  // namespace base
