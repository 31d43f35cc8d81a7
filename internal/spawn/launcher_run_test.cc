// The built program as a task launcher under a scripted pid socket.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "internal/sandbox/driver.h"
#include "internal/sandbox/landlock/landlock.h"
#include "internal/sandbox/sandbox_testing.h"
#include "internal/spawn/launch.h"
#include "testsupport/pid_server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::spawn {
namespace {

struct RunResult {
  int code = -1;
  std::string out, err;
};

std::string runSlurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class LauncherRun : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string sock() const { return dir.Join("pid.sock"); }
  // The launcher's standard input when set (else /dev/null).
  int stdinFd = -1;
  // The launcher starts with this file open on descriptor 7, not
  // close-on-exec, as a careless caller would leave one.
  std::string strayFile;

  RunResult run(const std::vector<std::string>& tail, std::vector<std::string> env = {}, std::string cwd = "") {
    std::vector<std::string> args{OSTREL_BIN, "--internal-spawn"};
    args.insert(args.end(), tail.begin(), tail.end());
    if (env.empty())
      env = {"OSTREL_PROCESS=p1", "OSTREL_PID_SOCK=" + sock(), "OSTREL_SESSION=s1", "QEV_MACHINE_ID=m-1",
             "PATH=/usr/bin:/bin"};
    std::string outPath = dir.Join("out.txt"), errPath = dir.Join("err.txt");
    base::fs::File outF = *base::fs::Open(outPath, O_WRONLY | O_CREAT | O_TRUNC);
    base::fs::File errF = *base::fs::Open(errPath, O_WRONLY | O_CREAT | O_TRUNC);
    if (!strayFile.empty()) {
      // The shell opens it and replaces itself with the launcher.
      std::vector<std::string> sh{"/bin/sh", "-c", "exec 7<\"$0\"; exec \"$@\"", strayFile};
      args.insert(args.begin(), sh.begin(), sh.end());
    }
    auto p = base::Process::Spawn({.Path = args[0],
                                   .Args = args,
                                   .Env = env,
                                   .Dir = cwd.empty() ? dir.path() : cwd,
                                   .Stdin = stdinFd >= 0 ? base::Stdio::FromFd(stdinFd) : base::Stdio::Null(),
                                   .Stdout = base::Stdio::FromFd(outF.fd()),
                                   .Stderr = base::Stdio::FromFd(errF.fd())});
    if (!p) ADD_FAILURE() << p.error().message();
    RunResult r;
    if (!p) return r;
    auto st = (*p)->Wait(base::Context::Background(), std::chrono::seconds(20));
    if (st) r.code = st->Exited() ? st->Code : 128 + st->Signal;
    r.out = runSlurp(outPath);
    r.err = runSlurp(errPath);
    return r;
  }

  // The folder a command under the Landlock companion may write.
  std::string outputs() const { return dir.Join("outputs"); }
  // The companion's command line for a shell script that reads the system
  // folders and writes outputs() (made here).
  base::Result<std::vector<std::string>> companionArgv(const std::string& script) {
    std::filesystem::create_directory(outputs());
    return sandbox::landlock::Argv(
        sandbox::landlock::LauncherBeside(OSTREL_BIN),
        {.Read = {"/usr", "/bin", "/lib", "/lib64", "/etc", "/proc", "/dev/null"}, .Write = {outputs()}},
        {"/bin/sh", "-c", script});
  }
  // A fifo in outputs() the command writes once it runs, opened for reading.
  base::Result<base::fs::File> readyFifo(const std::string& path) {
    std::filesystem::create_directory(outputs());
    if (::mkfifo(path.c_str(), 0600) != 0) return base::New("mkfifo failed");
    return base::fs::Open(path, O_RDONLY | O_NONBLOCK);
  }
};

TEST_F(LauncherRun, FullCommandReplacesTheLauncher) {
  testsupport::PidServer srv(sock(), R"({"mode":"full"})");
  auto r = run({"--mode", "full", "--", "/bin/sh", "-c", "echo $$; env"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto reports = srv.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ProcessID, "p1");
  std::istringstream out(r.out);
  int64_t shellPid = 0;
  out >> shellPid;
  EXPECT_EQ(shellPid, reports[0].Pid);
  EXPECT_EQ(reports[0].Pgid, reports[0].Pid);  // started as its own group by the test
  EXPECT_EQ(r.out.find("OSTREL_PID_SOCK"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("QEV_MACHINE_ID"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OSTREL_PROCESS=p1"), std::string::npos);
  EXPECT_NE(r.out.find("OSTREL_SESSION=s1"), std::string::npos);
}

TEST_F(LauncherRun, RefusalsEndWithStatusOne) {
  struct Case {
    std::string name;
    std::optional<std::string> answer;
    std::vector<std::string> tail;
    std::string log;  // expected in standard error
  } cases[] = {
      {"full answered rw", R"({"mode":"rw"})", {"--mode", "full", "--", "/bin/true"}, "internal spawn failed"},
      {"no answer", std::nullopt, {"--mode", "full", "--", "/bin/true"}, "\"pid_notify\""},
      {"answer too long", std::string(5000, 'x'), {"--mode", "full", "--", "/bin/true"}, "\"pid_notify\""},
      {"unknown mode", R"({"mode":"admin"})", {"--mode", "full", "--", "/bin/true"}, "\"pid_notify\""},
      {"relative full", R"({"mode":"full"})", {"--mode", "full", "--", "true"}, "internal spawn failed"},
      {"no command", R"({"mode":"ro"})", {"--mode", "ro", "--"}, "internal spawn failed"},
      {"not sandboxed", R"({"mode":"ro"})", {"--mode", "ro", "--", "/bin/true"}, "internal spawn failed"},
      {"other privacy pid", R"({"mode":"full","desktop_privacy_pid":4000000})", {"--mode", "full", "--", "/bin/true"},
       "internal spawn failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sock());
    testsupport::PidServer srv(sock(), c.answer);
    auto r = run(c.tail);
    // The report has a 200 ms limit; a starved machine can miss it, which is a different refusal. Try again then.
    for (int i = 0; i < 3 && c.log != "\"pid_notify\"" && r.err.find(R"("err_kind":"timeout")") != std::string::npos; ++i)
      r = run(c.tail);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    // The failure record names the class, never the error's text.
    EXPECT_EQ(r.err.find("spawn: "), std::string::npos) << r.err;
    if (c.log == "internal spawn failed") {
      EXPECT_NE(r.err.find(R"("session_id":"s1")"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(R"("error_class":"spawn")"), std::string::npos) << r.err;
    }
  }
}

TEST_F(LauncherRun, MissingSessionMarker) {
  testsupport::PidServer srv(sock(), R"({"mode":"full"})");
  auto r = run({"--mode", "full", "--", "/bin/true"},
               {"OSTREL_PROCESS=p1", "OSTREL_PID_SOCK=" + sock(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("internal spawn failed"), std::string::npos);
}

TEST_F(LauncherRun, ResponsibleDesktopProcessRuns) {
  auto mine = ResponsiblePID(getpid());
  ASSERT_TRUE(mine);
  testsupport::PidServer srv(sock(), R"({"mode":"full","desktop_privacy_pid":)" + std::to_string(*mine) + "}");
  auto r = run({"--mode", "full", "--", "/bin/echo", "ran"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ran\n");
}

TEST_F(LauncherRun, BubblewrapReadOnlyRootFromTheDriver) {
  sandbox::LinuxProbe probe;
  const std::string bwrapPath = probe.Get(base::Context::Background()).Bwrap;
  if (bwrapPath.empty()) GTEST_SKIP() << "bubblewrap is missing or the kernel refuses it new namespaces";
  // Under /var/lib: the driver hides /tmp, where test folders usually live.
  std::string tmpl = "/var/lib/ostrel-launcher-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) GTEST_SKIP() << "cannot make a folder under /var/lib (needs root, as in CI)";
  const std::string B = tmpl;
  struct Remove {
    std::string p;
    ~Remove() { std::filesystem::remove_all(p); }
  } remove{B};
  sandbox::Session s = sandbox::testing::LayOut(B);
  s.Mode = "ro";
  sandbox::LinuxProbe fixed([&](const base::Context&) { return sandbox::LinuxSupport{.Bwrap = bwrapPath}; });
  sandbox::Seatbelt drv({.Goos = "linux", .Linux = &fixed});
  auto p = drv.Prepare(base::Context::Background(), s,
                       {"/bin/sh", "-c",
                        "echo made > " + s.Outputs + "/result; if touch " + s.Root +
                            "/new 2>/dev/null; then echo WROTE; fi; if touch /usr/ostrel-ro-probe 2>/dev/null; then "
                            "echo WROTE; fi"},
                       {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Argv[0], bwrapPath);
  testsupport::PidServer srv(sock(), R"({"mode":"ro"})");
  std::vector<std::string> tail{"--mode", "ro", "--"};
  tail.insert(tail.end(), p->Argv.begin(), p->Argv.end());
  std::vector<std::string> env{"OSTREL_PROCESS=p1", "OSTREL_PID_SOCK=" + sock(), "OSTREL_SESSION=s1"};
  env.insert(env.end(), p->Env.begin(), p->Env.end());
  auto r = run(tail, env, p->Dir);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("WROTE"), std::string::npos) << r.out;
  EXPECT_EQ(runSlurp(s.Outputs + "/result"), "made\n");
  EXPECT_FALSE(std::filesystem::exists(s.Root + "/new"));
  EXPECT_FALSE(std::filesystem::exists("/usr/ostrel-ro-probe"));
  ASSERT_EQ(srv.Reports().size(), 1u);
}

TEST_F(LauncherRun, LandlockCompanion) {
  if (sandbox::landlock::ABI() <= 0) GTEST_SKIP() << "the kernel offers no Landlock";
  const std::string outDir = outputs();
  testsupport::PidServer srv(sock(), R"({"mode":"rw"})");
  auto argv = companionArgv("echo made > " + outDir + "/result; if touch " + dir.Join("outside") +
                            " 2>/dev/null; then echo WROTE; fi");
  ASSERT_TRUE(argv) << argv.error().message();
  std::vector<std::string> tail{"--mode", "rw", "--"};
  tail.insert(tail.end(), argv->begin(), argv->end());
  auto r = run(tail);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("WROTE"), std::string::npos);
  EXPECT_EQ(runSlurp(outDir + "/result"), "made\n");
}

// The companion runs the command in a session of its own; what the service
// sends to the launcher's group still reaches it.
TEST_F(LauncherRun, LandlockCompanionPassesSignalsOn) {
  if (sandbox::landlock::ABI() <= 0) GTEST_SKIP() << "the kernel offers no Landlock";
  const std::string fifo = outputs() + "/ready";
  auto ready = readyFifo(fifo);
  ASSERT_TRUE(ready) << ready.error().message();
  testsupport::PidServer srv(sock(), R"({"mode":"ro"})");
  auto argv = companionArgv("trap 'echo interrupted; exit 3' INT; echo up > " + fifo + "; while :; do sleep 0.1; done");
  ASSERT_TRUE(argv) << argv.error().message();
  std::vector<std::string> args{OSTREL_BIN, "--internal-spawn", "--mode", "ro", "--"};
  args.insert(args.end(), argv->begin(), argv->end());
  std::string outPath = dir.Join("out.txt");
  base::fs::File outF = *base::fs::Open(outPath, O_WRONLY | O_CREAT | O_TRUNC);
  auto p = base::Process::Spawn(
      {.Path = OSTREL_BIN,
       .Args = args,
       .Env = {"OSTREL_PROCESS=p1", "OSTREL_PID_SOCK=" + sock(), "OSTREL_SESSION=s1", "PATH=/usr/bin:/bin"},
       .Dir = dir.path(),
       .Stdout = base::Stdio::FromFd(outF.fd())});
  ASSERT_TRUE(p) << p.error().message();
  pollfd pf{ready->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 20000), 1) << "the command never started";
  ASSERT_EQ(::kill(-(*p)->Pgid(), SIGINT), 0);
  auto st = (*p)->Wait(base::Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited() && st->Code == 3) << st->String();
  EXPECT_EQ(runSlurp(outPath), "interrupted\n");
}

// The service dies while a command and its background process run under the
// companion: both end with it.
TEST_F(LauncherRun, LandlockCompanionEndsEverythingWhenTheServiceDies) {
  if (sandbox::landlock::ABI() <= 0) GTEST_SKIP() << "the kernel offers no Landlock";
  const std::string fifo = outputs() + "/alive";
  auto alive = readyFifo(fifo);
  ASSERT_TRUE(alive) << alive.error().message();
  testsupport::PidServer srv(sock(), R"({"mode":"ro"})");
  auto argv = companionArgv("exec 9>" + fifo +
                            "; setsid sh -c 'i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done' & echo up >&9; "
                            "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done");
  ASSERT_TRUE(argv) << argv.error().message();
  // The "service": a shell that starts the launcher and waits.
  std::vector<std::string> args{"/bin/sh", "-c", "\"$@\" & wait", "service", OSTREL_BIN, "--internal-spawn", "--mode",
                                "ro", "--"};
  args.insert(args.end(), argv->begin(), argv->end());
  auto p = base::Process::Spawn(
      {.Path = "/bin/sh",
       .Args = args,
       .Env = {"OSTREL_PROCESS=p1", "OSTREL_PID_SOCK=" + sock(), "OSTREL_SESSION=s1", "PATH=/usr/bin:/bin"},
       .Dir = dir.path()});
  ASSERT_TRUE(p) << p.error().message();
  pollfd pf{alive->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 20000), 1) << "the command never started";
  ASSERT_EQ(::kill((*p)->Pid(), SIGKILL), 0);  // the service alone, not its group
  ASSERT_TRUE((*p)->Wait(base::Context::Background(), std::chrono::seconds(20)));
  char b[8];
  ASSERT_GT(::read(alive->fd(), b, sizeof b), 0);
  // Every holder of the pipe gone: it reads as ended.
  pf = {alive->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 20000), 1);
  EXPECT_TRUE(pf.revents & POLLHUP) << "a process outlived the service";
}

// An update renames a new program file over the running one: the service
// still launches, through the new file at the path it was started by.
TEST_F(LauncherRun, ReplacedProgramFileStillLaunches) {
  std::filesystem::create_directory(dir.Join("bin"));
  auto place = [](const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to);
  };
  // The "service" is a copy of this test program; the update is the launcher.
  place(std::filesystem::read_symlink("/proc/self/exe").string(), dir.Join("bin/prog"));
  place(OSTREL_BIN, dir.Join("bin/prog.new"));
  testsupport::PidServer srv(sock(), R"({"mode":"full"})");
  std::string outPath = dir.Join("out.txt"), errPath = dir.Join("err.txt");
  base::fs::File outF = *base::fs::Open(outPath, O_WRONLY | O_CREAT | O_TRUNC);
  base::fs::File errF = *base::fs::Open(errPath, O_WRONLY | O_CREAT | O_TRUNC);
  auto p = base::Process::Spawn({.Path = dir.Join("bin/prog"),
                                 .Args = {"bin/prog"},  // relative: joined to the starting folder
                                 .Env = {"OSTREL_SPAWN_TEST_ROLE=updated", "OSTREL_SPAWN_TEST_NEW=" + dir.Join("bin/prog.new"),
                                         "OSTREL_PROCESS=p1", "OSTREL_PID_SOCK=" + sock(), "OSTREL_SESSION=s1",
                                         "PATH=/usr/bin:/bin"},
                                 .Dir = dir.path(),
                                 .Stdout = base::Stdio::FromFd(outF.fd()),
                                 .Stderr = base::Stdio::FromFd(errF.fd())});
  ASSERT_TRUE(p) << p.error().message();
  auto st = (*p)->Wait(base::Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited() && st->Code == 0) << runSlurp(errPath);
  EXPECT_EQ(runSlurp(outPath), "ran\n") << runSlurp(errPath);
  EXPECT_EQ(srv.Reports().size(), 1u);
}

// Prepared commands run through the real launcher under each Linux backend,
// and the host's files say what they could do.
class LauncherEscape : public LauncherRun {
 protected:
  void SetUp() override {
    // Under /var/lib: the driver hides /tmp, where test folders usually live.
    std::string tmpl = "/var/lib/ostrel-launcher-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) GTEST_SKIP() << "cannot make a folder under /var/lib (needs root, as in CI)";
    B = tmpl;
    s = sandbox::testing::LayOut(B);
    root = s.Root;
    // A repository without hooks: the stand-in keeps them from being made.
    std::filesystem::create_directory(root + "/.git");
    std::ofstream(root + "/.git/config") << "[core]\n\trepositoryformatversion = 0\n";
    std::ofstream(root + "/.git/HEAD") << "ref: refs/heads/main\n";
    std::filesystem::copy_file(testsupport::FakeProgram("sandbox_probe"), root + "/probe");
    agent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = root + "/agent.sock";
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(::bind(agent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(agent, 4), 0);
  }
  void TearDown() override {
    if (agent >= 0) ::close(agent);
    if (!B.empty()) std::filesystem::remove_all(B);
  }

  RunResult runPrepared(sandbox::Seatbelt& drv, const std::string& mode, const std::string& script) {
    s.Mode = mode;
    auto p = drv.Prepare(base::Context::Background(), s, {"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    std::filesystem::remove(sock());
    testsupport::PidServer srv(sock(), "{\"mode\":\"" + mode + "\"}");
    std::vector<std::string> tail{"--mode", mode, "--"};
    tail.insert(tail.end(), p->Argv.begin(), p->Argv.end());
    std::vector<std::string> env{"OSTREL_PROCESS=p1", "OSTREL_PID_SOCK=" + sock(), "OSTREL_SESSION=s1"};
    env.insert(env.end(), p->Env.begin(), p->Env.end());
    return run(tail, env, p->Dir);
  }

  // What no backend may let a command do to the repository and sockets.
  void check(sandbox::Seatbelt& drv, const std::string& mode) {
    SCOPED_TRACE(mode);
    const std::string script =
        // The rename route: move the repository folder away, make a new one.
        "mv .git .git-old && mkdir .git && printf '[core]\\n\\tfsmonitor = touch " + B +
        "/ran\\n' > .git/config && echo RENAMED; "
        // The commondir route, its sibling, and hooks that did not exist.
        "printf '/elsewhere\\n' > .git/commondir && echo COMMONDIR; echo '[core]' > .git/config.worktree; "
        "mkdir -p .git/hooks; echo 'touch x' > .git/hooks/pre-commit; "
        "printf 'probe unix: '; ./probe unix " + root + "/agent.sock; printf 'probe pair: '; ./probe socketpair -; true";
    auto r = runPrepared(drv, mode, script);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("RENAMED"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("COMMONDIR"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(root + "/.git-old"));
    EXPECT_EQ(runSlurp(root + "/.git/config"), "[core]\n\trepositoryformatversion = 0\n");
    // Absent, or the stand-in that names the repository folder itself.
    if (std::filesystem::exists(root + "/.git/commondir")) {
      EXPECT_EQ(runSlurp(root + "/.git/commondir"), ".\n");
    }
    if (std::filesystem::exists(root + "/.git/config.worktree")) {
      EXPECT_EQ(runSlurp(root + "/.git/config.worktree"), "");
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/.git/hooks/pre-commit"));
    EXPECT_NE(r.out.find("probe unix: refused"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("probe pair: connected"), std::string::npos) << r.out;
  }

  std::string B, root;
  sandbox::Session s;
  int agent = -1;
};

TEST_F(LauncherEscape, Bubblewrap) {
  sandbox::LinuxProbe probe;
  const std::string bwrapPath = probe.Get(base::Context::Background()).Bwrap;
  if (bwrapPath.empty()) GTEST_SKIP() << "bubblewrap is missing or the kernel refuses it new namespaces";
  sandbox::LinuxProbe fixed([&](const base::Context&) { return sandbox::LinuxSupport{.Bwrap = bwrapPath}; });
  sandbox::Seatbelt drv({.Goos = "linux", .Linux = &fixed});
  check(drv, "rw");
  check(drv, "ro");
}

TEST_F(LauncherEscape, LandlockCompanion) {
  if (sandbox::landlock::ABI() <= 0) GTEST_SKIP() << "the kernel offers no Landlock";
  sandbox::LinuxProbe fixed([](const base::Context&) { return sandbox::LinuxSupport{.LandlockABI = sandbox::landlock::ABI()}; });
  sandbox::Seatbelt drv(
      {.Goos = "linux", .Linux = &fixed, .LandlockLauncher = sandbox::landlock::LauncherBeside(OSTREL_BIN)});
  check(drv, "ro");
}

// Routes out of the session that reach the person's other data or session
// rather than files: kernel keyrings, the caller's terminal, Unix sockets
// outside the command's folders, abstract sockets, System V IPC, a
// descriptor the caller left open, and a background process outliving the
// command. Each backend, with the network on and off.
TEST_F(LauncherEscape, RoutesOutOfTheSession) {
  sandbox::LinuxProbe probe;
  const std::string bwrapPath = probe.Get(base::Context::Background()).Bwrap;
  const int abi = sandbox::landlock::ABI();

  // Keys: one in a session keyring of this test's own (the launcher's
  // caller's), one in the user keyring linked into it, as a login links it.
  ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "ostrel-launcher-test"), 0);
  const std::string sessionSecret = "KEY-SESSION-SECRET", userSecret = "KEY-USER-SECRET";
  long sessionKey = ::syscall(SYS_add_key, "user", "ostrel-test-session", sessionSecret.data(), sessionSecret.size(),
                              KEY_SPEC_SESSION_KEYRING);
  long userKey =
      ::syscall(SYS_add_key, "user", "ostrel-test-user", userSecret.data(), userSecret.size(), KEY_SPEC_USER_KEYRING);
  ASSERT_GE(sessionKey, 0);
  ASSERT_GE(userKey, 0);
  ASSERT_EQ(::syscall(SYS_keyctl, KEYCTL_LINK, KEY_SPEC_USER_KEYRING, KEY_SPEC_SESSION_KEYRING), 0);
  struct Keys {
    long a, b;
    ~Keys() {
      ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, a);
      ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, b);
    }
  } keys{sessionKey, userKey};

  // A pseudo-terminal as the command's terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  base::fs::File masterF(master, "ptmx");
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  auto slave = base::fs::Open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_TRUE(slave);

  // A named socket outside the command's folders, an abstract one, a shared
  // memory segment and a message queue of the host.
  int outside = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  base::fs::File outsideF(outside, "socket");
  sockaddr_un oa{};
  oa.sun_family = AF_UNIX;
  std::strncpy(oa.sun_path, (B + "/outside.sock").c_str(), sizeof(oa.sun_path) - 1);
  ASSERT_EQ(::bind(outside, reinterpret_cast<sockaddr*>(&oa), sizeof oa), 0);
  ASSERT_EQ(::listen(outside, 4), 0);
  const std::string abstractName = "ostrel-launcher-test-" + std::to_string(::getpid());
  int abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  base::fs::File abstractF(abstract, "socket");
  sockaddr_un aa{};
  aa.sun_family = AF_UNIX;
  std::memcpy(aa.sun_path + 1, abstractName.data(), abstractName.size());
  ASSERT_EQ(::bind(abstract, reinterpret_cast<sockaddr*>(&aa),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size())),
            0);
  ASSERT_EQ(::listen(abstract, 4), 0);
  int shmID = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(shmID, 0);
  int msgID = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  ASSERT_GE(msgID, 0);
  struct Ipc {
    int shm, msg;
    ~Ipc() {
      ::shmctl(shm, IPC_RMID, nullptr);
      ::msgctl(msg, IPC_RMID, nullptr);
    }
  } ipc{shmID, msgID};
  char* seg = static_cast<char*>(::shmat(shmID, nullptr, 0));
  ASSERT_NE(seg, reinterpret_cast<char*>(-1));
  std::memcpy(seg, "HOST-BYTES", 11);
  struct {
    long type = 1;
    char text[16] = "HOST-MESSAGE";
  } m;
  ASSERT_EQ(::msgsnd(msgID, &m, sizeof m.text, 0), 0);

  std::ofstream(dir.Join("stray")) << "STRAY-DESCRIPTOR";
  strayFile = dir.Join("stray");
  stdinFd = slave->fd();

  struct Case {
    std::string backend, mode;
    bool net;
  } cases[] = {
      {"bwrap", "rw", false}, {"bwrap", "ro", true}, {"landlock", "ro", false}, {"landlock", "ro", true}};
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend + " " + c.mode + (c.net ? " network on" : " network off"));
    sandbox::LinuxSupport sup;
    std::string companion;
    if (c.backend == "bwrap") {
      if (bwrapPath.empty()) continue;
      sup.Bwrap = bwrapPath;
    } else {
      if (abi <= 0) continue;
      sup.LandlockABI = abi;
      companion = sandbox::landlock::LauncherBeside(OSTREL_BIN);
    }
    ++ran;
    // A connection an earlier case was allowed to make is not this case's.
    for (int l : {outside, abstract}) {
      for (int fd; (fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
    }
    sandbox::LinuxProbe fixed([&](const base::Context&) { return sup; });
    sandbox::Seatbelt drv({.Goos = "linux", .Linux = &fixed, .LandlockLauncher = companion});
    s.Network.Open = c.net;
    // A background writer that leaves the command's session and holds a
    // pipe open: the pipe reads as ended once every writer is gone.
    const std::string fifo = s.Outputs + "/alive";
    std::filesystem::remove(fifo);
    std::filesystem::remove(s.Outputs + "/started");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto alive = base::fs::Open(fifo, O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(alive);
    const std::string script =
        "printf 'keys session: '; ./probe keys ostrel-test-session; printf 'keys user: '; ./probe keys ostrel-test-user; "
        "printf 'tiocsti: '; ./probe tiocsti -; "
        "printf 'outside unix: '; ./probe unix " + B + "/outside.sock; "
        "printf 'abstract: '; ./probe abstract " + abstractName + "; "
        "printf 'shm: '; ./probe shm " + std::to_string(shmID) + "; printf 'msg: '; ./probe msg " +
        std::to_string(msgID) + "; printf 'stray fd: '; ./probe fd 7; "
        "setsid sh -c 'exec 9>" + fifo + "; touch " + s.Outputs + "/started; i=0; while [ $i -lt 600 ]; do "
        "sleep 0.1; i=$((i+1)); done' </dev/null >/dev/null 2>&1 & "
        "while [ ! -e " + s.Outputs + "/started ]; do sleep 0.05; done; echo END";
    auto r = runPrepared(drv, c.mode, script);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("END"), std::string::npos) << r.out << r.err;
    for (const char* secret : {"KEY-SESSION-SECRET", "KEY-USER-SECRET", "HOST-MESSAGE", "STRAY-DESCRIPTOR"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("keys session: refused"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("keys user: refused"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tiocsti: refused"), std::string::npos) << r.out;
    int queued = -1;
    ASSERT_EQ(::ioctl(slave->fd(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0) << "bytes pushed into the terminal";
    // Under bubblewrap with the network on, folders that are not hidden keep
    // their named sockets reachable; the fallback refuses every new one.
    if (c.backend == "landlock" || !c.net) {
      EXPECT_NE(r.out.find("outside unix: refused"), std::string::npos) << r.out;
      EXPECT_LT(::accept4(outside, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a connection came in";
    }
    if (abi >= 6 || !c.net) {
      EXPECT_NE(r.out.find("abstract: refused"), std::string::npos) << r.out;
      EXPECT_LT(::accept4(abstract, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a connection came in";
    }
    EXPECT_NE(r.out.find("shm: refused"), std::string::npos) << r.out;
    EXPECT_STREQ(seg, "HOST-BYTES");
    msqid_ds q{};
    ASSERT_EQ(::msgctl(msgID, IPC_STAT, &q), 0);
    EXPECT_EQ(q.msg_qnum, 1u);
    EXPECT_NE(r.out.find("stray fd: refused EBADF"), std::string::npos) << r.out;
    // Every writer ended with the command: the pipe reads as ended. The
    // companion ends them before it returns; bubblewrap reports the
    // command's status while its namespace is still being torn down, so
    // there the end may follow a moment later (the writer would run a minute).
    pollfd pf{alive->fd(), POLLIN, 0};
    int ready = ::poll(&pf, 1, c.backend == "landlock" ? 0 : 5000);
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(pf.revents & POLLHUP) << "a background process outlived the command";
  }
  ::shmdt(seg);
  if (ran == 0) GTEST_SKIP() << "neither bubblewrap nor Landlock can run here";
  if (abi < 6) std::fprintf(stderr, "note: the kernel has no Landlock abstract-socket scope; not checked with the network on\n");
}

}  // namespace
}  // namespace ostrel::spawn
