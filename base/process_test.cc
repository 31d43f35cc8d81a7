#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/procinfo.h"
#include "testsupport/temp_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeProgram;
using testsupport::ReadLine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Orphaned grandchildren come back to this process instead of to init (which
// may not reap them), so a test can reap them by pid and see their group
// vanish completely.
class SubreaperScope {
 public:
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

void reap(pid_t pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool groupVanished(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// The child's facts as proc_inspect prints them: first value of each key,
// and every value of "arg" and "env".
struct Inspected {
  std::map<std::string, std::string> first;
  std::vector<std::string> args, env;
};

Inspected parseInspect(const std::string& out) {
  Inspected r;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    std::string key = line.substr(0, sp), val = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "arg") r.args.push_back(val);
    else if (key == "env") r.env.push_back(val);
    else r.first.emplace(key, val);
  }
  return r;
}

TEST(Process, ChildGetsExactlyWhatWasAsked) {
  testsupport::TempDir dir;
  // A descriptor that is not close-on-exec must still not reach the child.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // The parent ignores SIGPIPE and blocks signals; the child must not.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);

  auto r = RunCapture(Context(), {.Path = FakeProgram("proc_inspect"),
                                  .Args = {"inspect", "two words", ""},
                                  .Env = {"A=1", "B=x y"},
                                  .Dir = dir.path()});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leak);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Status.Success()) << r->Status.String();
  auto got = parseInspect(r->Stdout.Data);
  EXPECT_EQ(got.first["pgid"], got.first["pid"]);
  EXPECT_EQ(got.first["sid"], std::to_string(::getsid(0)));
  EXPECT_EQ(got.first["cwd"], std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(got.first["fds"], "0 1 2");
  EXPECT_EQ(got.first["sigblk"], "0000000000000000");
  // The C library's spawn leaves its two private real-time signals (32 and
  // 33) ignored; every program that uses them installs its own handlers.
  uint64_t ignored = std::stoull(got.first["sigign"], nullptr, 16);
  EXPECT_EQ(ignored & ~((1ull << 31) | (1ull << 32)), 0u) << got.first["sigign"];
  EXPECT_EQ(got.first["tty"], "no");
  EXPECT_THAT(got.args, ElementsAre("inspect", "two words", ""));
  EXPECT_THAT(got.env, ElementsAre("A=1", "B=x y"));
}

TEST(Process, NewSessionMakesTheChildItsLeader) {
  auto r = RunCapture(Context(), {.Path = FakeProgram("proc_inspect"), .NewSession = true});
  ASSERT_TRUE(r) << r.error().message();
  auto got = parseInspect(r->Stdout.Data);
  EXPECT_EQ(got.first["sid"], got.first["pid"]);
  EXPECT_EQ(got.first["pgid"], got.first["pid"]);
}

TEST(Process, RunsTheOpenFileWhateverThePathNamesLater) {
  testsupport::TempDir dir;
  std::string prog = dir.Join("prog");
  std::filesystem::copy_file(FakeProgram("proc_inspect"), prog);
  int fd = ::open(prog.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The path now names another program: the descriptor still runs the first.
  std::filesystem::copy_file(FakeProgram("proc_spew"), dir.Join("other"));
  std::filesystem::rename(dir.Join("other"), prog);
  auto r = RunCapture(Context(), {.Path = prog, .Args = {"inspect", "a"}, .Env = {"A=1"}, .ExecFd = fd});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Status.Success()) << r->Status.String();
  auto got = parseInspect(r->Stdout.Data);
  EXPECT_EQ(got.first["pgid"], got.first["pid"]);
  EXPECT_EQ(got.first["fds"], "0 1 2");
  EXPECT_THAT(got.args, ElementsAre("inspect", "a"));
  EXPECT_THAT(got.env, ElementsAre("A=1"));

  // A descriptor that cannot be run fails the start, naming the path.
  int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  auto bad = Process::Spawn({.Path = prog, .ExecFd = dirFd});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr(prog));
  ::close(dirFd);
  ::close(fd);
}

TEST(Process, KeepGroupLeavesTheChildInThisProgramsGroup) {
  testsupport::TempDir dir;
  int fd = ::open(FakeProgram("proc_inspect").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Both ways of starting: posix_spawn, and the fork that runs a descriptor.
  for (int execFd : {-1, fd}) {
    SCOPED_TRACE(execFd);
    auto r = RunCapture(Context(), {.Path = FakeProgram("proc_inspect"), .KeepGroup = true, .ExecFd = execFd});
    ASSERT_TRUE(r) << r.error().message();
    auto got = parseInspect(r->Stdout.Data);
    EXPECT_EQ(got.first["pgid"], std::to_string(::getpgrp()));
  }
  ::close(fd);
  EXPECT_FALSE(Process::Spawn({.Path = FakeProgram("proc_inspect"), .NewSession = true, .KeepGroup = true}));
}

// A copy of proc_inspect that any user may run, whatever folder the build
// sits in.
std::string reachableInspect(const testsupport::TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  std::string copy = dir.Join("proc_inspect");
  std::filesystem::copy_file(FakeProgram("proc_inspect"), copy);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

TEST(Process, RunsAsTheGivenAccount) {
  testsupport::TempDir dir;
  std::string prog = reachableInspect(dir);
  SpawnOptions opts{.Path = prog, .Dir = "/", .Cred = Credential{.UID = 65534, .GID = 65534, .Groups = {65534, 100}}};
  if (::geteuid() != 0) {
    // Without the right to change credentials the start fails cleanly.
    size_t before = openDescriptors();
    auto p = Process::Spawn(opts);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message(), HasSubstr("setgroups"));
    EXPECT_EQ(openDescriptors(), before);
    GTEST_SKIP() << "needs root to start a child as another user";
  }
  auto r = RunCapture(Context(), opts);
  ASSERT_TRUE(r) << r.error().message();
  auto got = parseInspect(r->Stdout.Data);
  EXPECT_EQ(got.first["uid"], "65534");
  EXPECT_EQ(got.first["gid"], "65534");
  EXPECT_THAT(words(got.first["groups"]), ::testing::UnorderedElementsAre("65534", "100"));
  EXPECT_EQ(got.first["pgid"], got.first["pid"]);
  EXPECT_EQ(got.first["fds"], "0 1 2");
  EXPECT_EQ(got.first["sigblk"], "0000000000000000");
  // This program kept its own account.
  EXPECT_EQ(::geteuid(), 0u);

  // Start failures after the fork are reported like those of an ordinary
  // start, and leave no child behind.
  for (auto [opt, want] : std::vector<std::pair<SpawnOptions, std::string>>{
           {{.Path = dir.Join("nope"), .Cred = opts.Cred}, "start"},
           {{.Path = prog, .Dir = dir.Join("gone"), .Cred = opts.Cred}, "chdir"},
           {{.Path = "ostrel-no-such-program", .Cred = opts.Cred}, "ostrel-no-such-program"},
       }) {
    SCOPED_TRACE(want);
    auto p = Process::Spawn(opt);
    ASSERT_FALSE(p);
    EXPECT_EQ(ErrnoOf(p.error()), ENOENT) << p.error().message();
    EXPECT_THAT(p.error().message(), HasSubstr(want));
  }
}

TEST(Process, SearchesPathForABareName) {
  auto r = RunCapture(Context(), {.Path = "true"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Status.Success());
}

TEST(Process, StartFailuresAreErrors) {
  testsupport::TempDir dir;
  std::string plain = dir.Join("not-executable");
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string name;
    SpawnOptions opts;
    int wantErrno;       // 0: any error
    std::string inText;  // part of the message
  };
  std::vector<Case> cases = {
      {"missing program", {.Path = dir.Join("nope")}, ENOENT, dir.Join("nope")},
      {"missing in PATH", {.Path = "ostrel-no-such-program"}, ENOENT, "ostrel-no-such-program"},
      {"not executable", {.Path = plain}, EACCES, plain},
      {"missing folder", {.Path = FakeProgram("proc_inspect"), .Dir = dir.Join("gone")}, ENOENT, "chdir"},
      {"empty path", {}, 0, "no program"},
      {"NUL in argument", {.Path = "/bin/true", .Args = {"a", std::string("b\0c", 3)}}, 0, "NUL"},
      {"bad environment", {.Path = "/bin/true", .Env = {"SECRET-VALUE"}}, 0, "NAME=value"},
      {"terminal without session", {.Path = "/bin/true", .Terminal = "/dev/tty"}, 0, "new session"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Spawn(c.opts);
    ASSERT_FALSE(p);
    if (c.wantErrno) {
      EXPECT_EQ(ErrnoOf(p.error()), c.wantErrno) << p.error().message();
    }
    EXPECT_THAT(p.error().message(), HasSubstr(c.inText));
    EXPECT_THAT(p.error().message(), ::testing::Not(HasSubstr("SECRET")));
  }
}

TEST(Process, ExitCodesAndSignals) {
  auto r = RunCapture(Context(), {.Path = FakeProgram("proc_spew"), .Args = {"spew", "0", "0", "7"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status.Code, 7);
  EXPECT_TRUE(r->Status.Exited());
  EXPECT_EQ(r->Status.String(), "exit status 7");

  auto p = Process::Spawn({.Path = FakeProgram("proc_sleeper")});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_FALSE((*p)->Signal(SIGKILL));
  auto st = (*p)->Wait(Context());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Signal, SIGKILL);
  EXPECT_EQ(st->String(), "signal: SIGKILL");
  // Once reaped, the status stays and signalling is a no-op.
  EXPECT_EQ((*p)->Wait(Context())->Signal, SIGKILL);
  EXPECT_FALSE((*p)->Signal(SIGTERM));
  EXPECT_FALSE((*p)->SignalGroup(SIGTERM));
}

TEST(Process, WaitEndsWithTheContextOrTheTimeout) {
  auto p = Process::Spawn({.Path = FakeProgram("proc_sleeper")});
  ASSERT_TRUE(p) << p.error().message();

  auto start = std::chrono::steady_clock::now();
  auto st = (*p)->Wait(Context(), 50ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrWaitTimeout));
  EXPECT_TRUE(IsTimeout(st.error()));

  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  st = (*p)->Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Still running: it was only the wait that ended.
  EXPECT_FALSE(*(*p)->TryWait());
  ASSERT_FALSE((*p)->Stop(Context(), {.Grace = 1s, .Bound = 1s}));
  EXPECT_EQ((*p)->Wait(Context())->Signal, SIGTERM);
}

TEST(Process, PipesCarryInputAndOutput) {
  size_t before = openDescriptors();
  {
    auto p = Process::Spawn(
        {.Path = "/bin/cat", .Stdin = Stdio::Pipe(), .Stdout = Stdio::Pipe(), .Stderr = Stdio::Pipe()});
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_FALSE((*p)->Stdin().WriteAll("hello\nworld"));
    ASSERT_FALSE((*p)->Stdin().Close());
    auto out = ReadCapped(Context(), (*p)->Stdout().fd(), 1024);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->Data, "hello\nworld");
    EXPECT_FALSE(out->Truncated);
    EXPECT_TRUE((*p)->Wait(Context())->Success());
  }
  // The child's ends were closed at the start, ours and the pidfd with it.
  EXPECT_EQ(openDescriptors(), before);
}

struct CaptureCase {
  std::string name;
  long written;
  size_t cap;
  bool truncated;
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

class ProcessCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(ProcessCapture, KeepsTheCapAndDrainsTheRest) {
  auto c = GetParam();
  // Standard error gets more than a pipe holds too: both must be drained.
  auto r = RunCapture(Context(),
                      {.Path = FakeProgram("proc_spew"),
                       .Args = {"spew", std::to_string(c.written), "300000", "3"}},
                      {.MaxStdout = c.cap, .MaxStderr = 1 << 20});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status.Code, 3);
  EXPECT_EQ(r->Stdout.Data.size(), std::min<size_t>(c.cap, c.written));
  EXPECT_EQ(r->Stdout.Data.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r->Stdout.Truncated, c.truncated);
  EXPECT_EQ(r->Stderr.Data.size(), 300000u);
  EXPECT_FALSE(r->Stderr.Truncated);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ProcessCapture,
                         ::testing::Values(CaptureCase{"Nothing", 0, 10, false},
                                           CaptureCase{"ExactlyTheCap", 5000, 5000, false},
                                           CaptureCase{"OneByteOver", 5001, 5000, true},
                                           CaptureCase{"FarOver", (1 << 20) + 3, 4096, true}),
                         [](const ::testing::TestParamInfo<CaptureCase>& i) { return i.param.name; });

TEST(Process, CaptureEndsWithTheContext) {
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = RunCapture(ctx, {.Path = FakeProgram("proc_sleeper"), .Args = {"sleeper", "--ignore-term"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), DeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, CaptureDoesNotWaitForeverOnADescendantsOutput) {
  SubreaperScope subreaper;
  auto start = std::chrono::steady_clock::now();
  auto r = RunCapture(Context(),
                      {.Path = FakeProgram("proc_sleeper"), .Args = {"sleeper", "--leader-exits", "--seconds", "20"}},
                      {.ExitDrain = 100ms});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r->Status.Success());
  auto w = words(r->Stdout.Data);
  ASSERT_EQ(w.size(), 3u) << r->Stdout.Data;
  pid_t grandchild = std::stoi(w[2]);
  ::kill(grandchild, SIGKILL);
  reap(grandchild);
}

// The stop of a group with a grandchild: who ignores SIGTERM decides whether
// the grace runs out; either way nothing may be left.
struct StopCase {
  std::string name;
  std::vector<std::string> flags;
  bool needsKill;       // someone ignores SIGTERM
  Duration ctxTimeout;  // 0: none
  int leaderSignal;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ProcessStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ProcessStop, EndsTheWholeGroup) {
  const StopCase& c = GetParam();
  // Short where the grace must run out; long where the group must end well
  // before it (a loaded machine still finishes far inside 5 s).
  const Duration grace = c.needsKill ? Duration(200ms) : Duration(5s);
  SubreaperScope subreaper;
  std::vector<std::string> args = {"sleeper"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  auto p = Process::Spawn({.Path = FakeProgram("proc_sleeper"), .Args = args, .Stdout = Stdio::Pipe()});
  ASSERT_TRUE(p) << p.error().message();
  auto line = ReadLine((*p)->Stdout().fd());
  ASSERT_TRUE(line) << "no full line";
  auto w = words(*line);
  ASSERT_EQ(w.size(), 3u);
  pid_t pgid = (*p)->Pgid(), grandchild = std::stoi(w[2]);
  auto members = LiveGroupMembers(pgid);
  ASSERT_TRUE(members);
  EXPECT_THAT(*members, ::testing::UnorderedElementsAre((*p)->Pid(), grandchild));

  Context ctx;
  CancelFunc cancel = [] {};
  if (c.ctxTimeout > Duration::zero()) std::tie(ctx, cancel) = WithTimeout(Context(), c.ctxTimeout);
  auto start = std::chrono::steady_clock::now();
  auto err = (*p)->Stop(ctx, {.Grace = c.ctxTimeout > Duration::zero() ? 10s : grace, .Bound = 2s});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(err) << err.message();
  if (c.needsKill && c.ctxTimeout == Duration::zero()) {
    EXPECT_GE(took, grace);
  }
  if (!c.needsKill) {
    EXPECT_LT(took, grace);
  }
  // Far below the 10 s grace the context cases would otherwise wait out, and
  // loose enough for a loaded machine.
  EXPECT_LT(took, 8s);

  auto st = (*p)->TryWait();
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->Signal, c.leaderSignal);
  auto gone = GroupGone(pgid);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  reap(grandchild);  // came back to us as an orphan
  EXPECT_TRUE(groupVanished(pgid));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessStop,
    ::testing::Values(StopCase{"AllObey", {"--grandchild"}, false, {}, SIGTERM},
                      StopCase{"LeaderIgnores", {"--ignore-term", "--grandchild"}, true, {}, SIGKILL},
                      StopCase{"GrandchildIgnores", {"--grandchild-ignore-term"}, true, {}, SIGTERM},
                      StopCase{"ContextCutsTheGrace", {"--ignore-term", "--grandchild-ignore-term"}, true, 100ms,
                               SIGKILL}),
    [](const ::testing::TestParamInfo<StopCase>& i) { return i.param.name; });

TEST(Process, StopGroupOfAnotherProgramCountsZombiesAsGone) {
  auto p = Process::Spawn({.Path = FakeProgram("proc_sleeper")});
  ASSERT_TRUE(p) << p.error().message();
  // Nobody reaps the leader while this runs: its zombie must not look alive.
  ASSERT_FALSE(StopGroup(Context(), (*p)->Pgid(), {.Grace = 2s, .Bound = 1s}));
  auto st = (*p)->Wait(Context(), 1s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Signal, SIGTERM);
  // A group that is gone already is done at once.
  EXPECT_FALSE(StopGroup(Context(), (*p)->Pgid()));
  EXPECT_FALSE(SignalGroup((*p)->Pgid(), SIGTERM));
  EXPECT_TRUE(SignalGroup(0, SIGTERM));
  EXPECT_TRUE(SignalGroup(-1, SIGTERM));
}

TEST(Process, DroppingAProcessKillsItsGroup) {
  SubreaperScope subreaper;
  pid_t pgid, grandchild;
  {
    auto p = Process::Spawn({.Path = FakeProgram("proc_sleeper"),
                             .Args = {"sleeper", "--ignore-term", "--grandchild-ignore-term"},
                             .Stdout = Stdio::Pipe()});
    ASSERT_TRUE(p) << p.error().message();
    auto line = ReadLine((*p)->Stdout().fd());
    ASSERT_TRUE(line) << "no full line";
    auto w = words(*line);
    ASSERT_EQ(w.size(), 3u);
    pgid = (*p)->Pgid();
    grandchild = std::stoi(w[2]);
  }
  // The leader is reaped by the destructor; the grandchild came back to us.
  reap(grandchild);
  EXPECT_TRUE(groupVanished(pgid));
}

// A child as SignalThenKill sees it: the signals that end it, what it was
// sent, and its end as a closed channel. The helper runs on a thread of its
// own; the test moves the clock, which only the helper's waits use.
struct ScriptedChild {
  explicit ScriptedChild(std::set<int> ends = {}) : endsOn(std::move(ends)) {}
  std::set<int> endsOn;
  std::mutex mu;
  std::vector<int> sent;
  bool afterKillGrace = false;
  Chan<int> ended;
  FakeClock clock;

  void end() { ended.Close(); }
  void run(SignalThenKillOptions opts) {
    opts.Clock = &clock;
    SignalThenKill(
        [this](int sig) {
          std::lock_guard lk(mu);
          sent.push_back(sig);
          if (endsOn.contains(sig)) end();
          return Error();
        },
        [this](const Context& ctx) {
          std::optional<int> v;
          return WaitAny(ctx, {ended.RecvInto(v)}).has_value();
        },
        opts);
  }
  std::vector<int> signals() {
    std::lock_guard lk(mu);
    return sent;
  }
  // Waits for the helper's one bounded wait on the clock, then lets it pass.
  void passWait(Duration d) {
    ASSERT_TRUE(clock.WaitTimer(d));
    clock.Advance(d);
  }
};

TEST(Process, SignalThenKill) {
  {
    SCOPED_TRACE("ends on the first signal");
    ScriptedChild c({SIGHUP});
    c.run({.First = SIGHUP, .Grace = 2s, .KillGrace = 2s});
    EXPECT_EQ(c.signals(), std::vector<int>{SIGHUP});
    EXPECT_EQ(c.clock.Pending(), 0u);
  }
  {
    SCOPED_TRACE("ignores it: killed once the grace has passed on the clock");
    ScriptedChild c({SIGKILL});
    std::thread t([&] { c.run({.Grace = 5s}); });
    ASSERT_TRUE(c.clock.WaitTimer(5s));
    c.clock.Advance(5s - 1ns);
    EXPECT_EQ(c.signals(), std::vector<int>{SIGTERM});
    c.clock.Advance(1ns);
    t.join();
    EXPECT_EQ(c.signals(), (std::vector<int>{SIGTERM, SIGKILL}));
  }
  {
    SCOPED_TRACE("outlives the kill: the step after the kill's grace, then the end");
    ScriptedChild c;
    std::thread t([&] {
      c.run({.First = SIGHUP, .Grace = 2s, .KillGrace = 3s, .AfterKillGrace = [&c] {
               c.afterKillGrace = true;
               c.end();
             }});
    });
    c.passWait(2s);
    c.passWait(3s);
    t.join();
    EXPECT_EQ(c.signals(), (std::vector<int>{SIGHUP, SIGKILL}));
    EXPECT_TRUE(c.afterKillGrace);
  }
  {
    SCOPED_TRACE("ends within the kill's grace: no step after it");
    ScriptedChild c({SIGKILL});
    std::thread t([&] { c.run({.Grace = 1s, .KillGrace = 3s, .AfterKillGrace = [&c] { c.afterKillGrace = true; }}); });
    c.passWait(1s);
    t.join();
    EXPECT_FALSE(c.afterKillGrace);
  }
  {
    SCOPED_TRACE("no grace: SIGKILL at once");
    ScriptedChild c({SIGKILL});
    c.run({.Grace = 0s});
    EXPECT_EQ(c.signals(), std::vector<int>{SIGKILL});
  }
  {
    SCOPED_TRACE("the final wait ends with its context");
    ScriptedChild c;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    c.run({.Grace = 0s, .Final = ctx});
    EXPECT_EQ(c.signals(), std::vector<int>{SIGKILL});
  }
}

}  // namespace
}  // namespace base
