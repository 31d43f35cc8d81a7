#include "qev-executor-sdk/core/unix_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/mutex.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Collect : public OutputWriter {
 public:
  base::Error Write(std::string_view d) override {
    std::lock_guard lk(mu_);
    data_.append(d);
    return {};
  }
  std::string Data() {
    std::lock_guard lk(mu_);
    return data_;
  }
  // Waits (briefly) until the output holds a whole line; returns it.
  std::string FirstLine() {
    for (int i = 0; i < 500; ++i) {
      auto d = Data();
      if (auto nl = d.find('\n'); nl != std::string::npos) return d.substr(0, nl);
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

 private:
  base::Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
};

// A login shell reads the profile of HOME: give it an empty one.
std::vector<std::string> quietEnv() {
  static testsupport::TempDir home;
  return {"HOME=" + home.path(), "PATH=/usr/local/bin:/usr/bin:/bin"};
}

class PathScope {
 public:
  explicit PathScope(const std::string& path) {
    if (const char* p = ::getenv("PATH")) old_ = p;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathScope() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(UnixProcess, ShellArgvLooksBashUpAtEachCall) {
  EXPECT_THAT(shellArgv("echo 'a b' | wc"), ElementsAre("bash", "-lc", "echo 'a b' | wc"));
  testsupport::TempDir empty;
  {
    PathScope p(empty.path());
    EXPECT_THAT(shellArgv("x y"), ElementsAre("sh", "-lc", "x y"));
  }
  EXPECT_EQ(shellArgv("")[0], "bash");
}

TEST(UnixProcess, SignalNamesAndExitStatuses) {
  struct Case {
    int sig;
    std::string name;
  } names[] = {{1, "SIGHUP"}, {2, "SIGINT"}, {3, "SIGQUIT"}, {9, "SIGKILL"},
               {13, "SIGPIPE"}, {15, "SIGTERM"}, {6, "SIG6"}, {11, "SIG11"}};
  for (auto& c : names) {
    SCOPED_TRACE(c.sig);
    EXPECT_EQ(signalName(c.sig), c.name);
  }
  EXPECT_EQ(exitStatus(std::nullopt), std::make_pair(-1, std::string()));
  EXPECT_EQ(exitStatusFromWait(std::nullopt), std::make_pair(-1, std::string()));
  EXPECT_EQ(exitStatusFromWait(0x137f), std::make_pair(-1, std::string()));  // stopped

  // Real children: an exit code, SIGKILL and a signal without a name.
  struct Run {
    std::string line;
    int code;
    std::string sig;
  } runs[] = {{"exit 3", 3, ""}, {"kill -9 $$", -1, "SIGKILL"}, {"kill -6 $$", -1, "SIG6"}};
  for (auto& r : runs) {
    SCOPED_TRACE(r.line);
    Command cmd;
    cmd.Argv = shellArgv(r.line);
    cmd.Env = quietEnv();
    setProcessGroup(cmd);
    ASSERT_FALSE(cmd.Start(base::Context::Background()));
    auto res = cmd.Wait();
    EXPECT_FALSE(res.Err) << res.Err.message();
    EXPECT_EQ(exitStatus(res.State), std::make_pair(r.code, r.sig));
  }
}

TEST(UnixProcess, CancellingKillsTheWholeGroup) {
  auto out = std::make_shared<Collect>();
  Command cmd;
  cmd.Argv = shellArgv("sleep 30 & echo $!; wait");
  cmd.Stdout = cmd.Stderr = out;
  cmd.Env = quietEnv();
  setProcessGroup(cmd);
  EXPECT_EQ(cmd.WaitDelay, 2s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(cmd.Start(ctx));
  pid_t grandchild = std::stoi(out->FirstLine());
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), cmd.Pid());
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  auto res = cmd.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(exitStatus(res.State), std::make_pair(-1, std::string("SIGKILL")));
  EXPECT_TRUE(*base::GroupGone(cmd.Pid()));
}

TEST(UnixProcess, AMemberHoldingThePipesDelaysTheEndOnlyUntilTheWaitDelay) {
  auto out = std::make_shared<Collect>();
  Command cmd;
  // The sleeper leaves the group (a session of its own) with the pipe open.
  cmd.Argv = shellArgv("setsid sleep 20 & echo $!");
  cmd.Stdout = cmd.Stderr = out;
  cmd.Env = quietEnv();
  setProcessGroup(cmd);
  cmd.WaitDelay = 300ms;  // the rule's 2 s, shortened for the test
  ASSERT_FALSE(cmd.Start(base::Context::Background()));
  auto t0 = std::chrono::steady_clock::now();
  auto res = cmd.Wait();
  auto took = std::chrono::steady_clock::now() - t0;
  pid_t holder = std::stoi(out->FirstLine());
  ::kill(holder, SIGKILL);
  EXPECT_TRUE(base::Is(res.Err, ErrWaitDelay)) << res.Err.message();
  EXPECT_EQ(exitStatus(res.State), std::make_pair(0, std::string()));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
}

TEST(UnixProcess, OutputOfBothStreamsInOrderAndSignalGroupEdges) {
  auto out = std::make_shared<Collect>();
  Command cmd;
  cmd.Argv = shellArgv("echo one; echo two >&2; echo three");
  cmd.Stdout = cmd.Stderr = out;
  cmd.Env = quietEnv();
  setProcessGroup(cmd);
  EXPECT_EQ(signalGroup(cmd, SIGTERM).message(), "process is not started");
  EXPECT_TRUE(base::Is(signalGroup(nullptr, SIGKILL), ErrProcessNotStarted));
  ASSERT_FALSE(cmd.Start(base::Context::Background()));
  auto res = cmd.Wait();
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(out->Data(), "one\ntwo\nthree\n");
  // The group is gone: signalling it is not a failure.
  EXPECT_FALSE(signalGroup(cmd, SIGKILL));
}

std::map<std::string, std::string> processFacts(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto sp = line.find(' ');
    std::string key = line.substr(0, sp), val = sp == std::string::npos ? "" : line.substr(sp + 1);
    m.emplace(key, val);
  }
  return m;
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(UnixProcess, PTYChildHasItsWindowAndControllingTerminal) {
  Command cmd;
  cmd.Argv = {testsupport::FakeProgram("proc_inspect")};
  auto master = startPTY(cmd, std::nullopt);
  ASSERT_TRUE(master) << master.error().message();
  std::string out;
  for (;;) {
    char buf[4096];
    ssize_t n = ::read(master->fd(), buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
  }
  auto res = cmd.Wait();
  EXPECT_EQ(exitStatus(res.State), std::make_pair(0, std::string()));
  auto f = processFacts(out);
  EXPECT_EQ(f["tty"], "yes");
  EXPECT_EQ(f["ctty"], "yes");
  EXPECT_EQ(f["winsize"], "24 80");
  EXPECT_EQ(f["sid"], f["pid"]);
  EXPECT_EQ(f["fds"], "0 1 2");

  // A failed start leaves nothing open.
  size_t before = openDescriptors();
  Command bad;
  bad.Argv = {"/nonexistent/program"};
  auto m2 = startPTY(bad, std::nullopt);
  ASSERT_FALSE(m2);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(UnixProcess, PTYChildRunsAsTheGivenAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string prog = dir.Join("proc_inspect");
  std::filesystem::copy_file(testsupport::FakeProgram("proc_inspect"), prog);
  ::chmod(prog.c_str(), 0755);
  Command cmd;
  cmd.Argv = {prog};
  cmd.Dir = "/";
  auto master = startPTY(cmd, RunAs{.UID = 65534, .GID = 65534, .Groups = {65534}});
  ASSERT_TRUE(master) << master.error().message();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(master->fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  (void)cmd.Wait();
  auto f = processFacts(out);
  EXPECT_EQ(f["uid"], "65534");
  EXPECT_EQ(f["gid"], "65534");
  EXPECT_EQ(f["groups"], "65534");
  EXPECT_EQ(f["ctty"], "yes");
}

}  // namespace
}  // namespace qevexecutor
