#include "internal/spawn/launch.h"

#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/sandbox/landlock/landlock.h"
#include "internal/spawn/ov_exec.h"

namespace ostrel::spawn {
namespace {

const std::vector<std::string> bwrapRO = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--seccomp", "@seccomp",
                                          "--", "/bin/true"};

std::string landlockCompanion() {
  return sandbox::landlock::LauncherBeside(std::filesystem::canonical("/proc/self/exe").string());
}

TEST(Wrap, RefusesBadRequests) {
  struct Case {
    std::string mode;
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {"full", {"ls"}, "spawn: command executable must be an absolute path"},
      {"ro", {"/bin/ls"}, "spawn: command is not allowed for this mode"},
      {"rw", {"/usr/bin/bwrap", "--", "/bin/ls"}, "spawn: command is not allowed for this mode"},
      {"rx", {"/bin/ls"}, "spawn: malformed internal start"},
      {"", {"/bin/ls"}, "spawn: malformed internal start"},
      {"ro", {}, "spawn: empty argv"},
      {"full", {""}, "spawn: empty argv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + (c.argv.empty() ? "<none>" : c.argv[0]));
    auto r = Wrap(c.mode, c.argv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Wrap, BuildsLauncherLine) {
  auto r = Wrap("rw", bwrapRO);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 5 + bwrapRO.size());
  EXPECT_EQ((*r)[0], std::filesystem::read_symlink("/proc/self/exe").lexically_normal().string());
  EXPECT_EQ((std::vector<std::string>(r->begin() + 1, r->begin() + 5)),
            (std::vector<std::string>{"--internal-spawn", "--mode", "rw", "--"}));
  EXPECT_EQ(std::vector<std::string>(r->begin() + 5, r->end()), bwrapRO);

  auto f = Wrap("full", {"/bin/ls", "-l"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->back(), "-l");
}

TEST(Sandboxed, LauncherTest) {
  struct Case {
    std::vector<std::string> argv;
    bool want;
  } cases[] = {
      {bwrapRO, true},
      {{"/bin/bwrap", "--seccomp", "@seccomp-net", "--", "/bin/true"}, true},
      {{"/usr/bin/bwrap", "--ro-bind", "/", "/", "--", "/bin/true"}, false},
      {{"/usr/bin/bwrap", "--seccomp", "7", "--", "/bin/true"}, false},
      {{"/usr/bin/bwrap", "--", "--seccomp", "@seccomp", "/bin/true"}, false},  // after "--": the command's own
      {{"/usr/bin/bwrap", "--seccomp"}, false},
      {{"/usr/local/bin/bwrap", "--seccomp", "@seccomp", "--", "/bin/true"}, false},
      {{"/usr/bin/sandbox-exec", "-p", "(version 1)", "/bin/ls"}, false},  // not a launcher on Linux
      {{landlockCompanion(), "--read", "/usr", "--", "/bin/true"}, true},
      {{"ostrel-landlock", "--", "/bin/true"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "<none>" : c.argv[0] + " " + (c.argv.size() > 2 ? c.argv[2] : ""));
    EXPECT_EQ(Sandboxed(c.argv), c.want);
  }
}

// The task role's checks, with a launch that only records.
class TaskRole : public ::testing::Test {
 protected:
  void TearDown() override { AuthorizeDesktopPrivacy("", 0); }
  static base::Error record(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    launched = argv;
    launchedEnv = env;
    return {};
  }
  base::Error run(std::vector<std::string> tail, std::vector<std::string> env = {"OSTREL_SESSION=s1"}) {
    launched.clear();
    std::vector<std::string> args{"/opt/ostrel", "--internal-spawn"};
    args.insert(args.end(), tail.begin(), tail.end());
    return detail::RunTaskRole(args, env, &record);
  }
  static inline std::vector<std::string> launched, launchedEnv;
};

TEST_F(TaskRole, RefusesMalformedAndDisallowed) {
  AuthorizeDesktopPrivacy("rw", 0);
  struct Case {
    std::vector<std::string> tail;
    std::vector<std::string> env;
    base::Error want;
  } cases[] = {
      {{"--mode", "ro", "--"}, {"OSTREL_SESSION=s1"}, ErrUsage},
      {{"--mode", "ro", "--", ""}, {"OSTREL_SESSION=s1"}, ErrUsage},
      {{"-mode", "ro", "--", "/bin/true"}, {"OSTREL_SESSION=s1"}, ErrUsage},
      {{"--mode", "ro", "-", "/bin/true"}, {"OSTREL_SESSION=s1"}, ErrUsage},
      {{"--mode", "rx", "--", "/bin/true"}, {"OSTREL_SESSION=s1"}, ErrUsage},
      {{"--mode", "ro", "--", "/bin/true"}, {"OSTREL_SESSION=s1"}, ErrTarget},
      {{"--mode", "full", "--", "/bin/true"}, {"OSTREL_SESSION=s1"}, ErrTarget},  // answer said "rw"
      {{"--mode", "rw", "--", "/usr/bin/bwrap", "--seccomp", "@seccomp", "--", "/bin/true"}, {}, ErrNoSession},
      {{"--mode", "rw", "--", "/usr/bin/bwrap", "--seccomp", "@seccomp", "--", "/bin/true"},
       {"OSTREL_SESSION="},
       ErrNoSession},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail.size() > 3 ? c.tail[0] + " " + c.tail[1] + " " + c.tail[3] : c.tail[0]);
    base::Error err = run(c.tail, c.env);
    EXPECT_TRUE(base::Is(err, c.want)) << err.message();
    EXPECT_TRUE(launched.empty());
  }
}

TEST_F(TaskRole, FullNeedsTheServiceAnswerAndAnAbsolutePath) {
  EXPECT_TRUE(base::Is(run({"--mode", "full", "--", "/bin/true"}), ErrTarget));  // nothing recorded
  AuthorizeDesktopPrivacy("full", 0);
  EXPECT_TRUE(base::Is(run({"--mode", "full", "--", "true"}), ErrAbsoluteTarget));
  ASSERT_FALSE(run({"--mode", "full", "--", "/bin/echo", "a b"}, {"OSTREL_SESSION=s1", "X=1"}));
  EXPECT_EQ(launched, (std::vector<std::string>{"/bin/echo", "a b"}));
  EXPECT_EQ(launchedEnv, (std::vector<std::string>{"OSTREL_SESSION=s1", "X=1"}));
  // A later answer that is not a mode withdraws the grant.
  AuthorizeDesktopPrivacy("sudo", 9);
  EXPECT_EQ(Authorized(), "");
  EXPECT_TRUE(base::Is(run({"--mode", "full", "--", "/bin/true"}), ErrTarget));
}

TEST_F(TaskRole, SandboxedModesIgnoreTheAnswer) {
  AuthorizeDesktopPrivacy("full", 0);
  ASSERT_FALSE(run({"--mode", "ro", "--", "/usr/bin/bwrap", "--seccomp", "@seccomp", "--", "/bin/true"}));
  EXPECT_EQ(launched.front(), "/usr/bin/bwrap");
}

TEST(Dispatch, OtherStartsAreNoRole) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"/opt/ostrel"}, {"/opt/ostrel", "version"}, {"/opt/ostrel", "run", "--internal-spawn", "--mode", "full"}}) {
    SCOPED_TRACE(args.size());
    EXPECT_FALSE(Dispatch(args));
  }
}

// The exec step's results, through a replaced exec function.
class ExecWithTest : public ::testing::Test {
 protected:
  void TearDown() override { ov_set_exec(nullptr); }
  static inline int result = 0;
  static inline std::vector<std::string> seenArgv, seenEnv;
  static int fake(const char* path, char* const argv[], char* const envp[]) {
    seenArgv = {path};
    for (int i = 0; argv[i] != nullptr; ++i) seenArgv.emplace_back(argv[i]);
    seenEnv.clear();
    for (int i = 0; envp[i] != nullptr; ++i) seenEnv.emplace_back(envp[i]);
    return result;
  }
};

TEST_F(ExecWithTest, MapsResults) {
  ov_set_exec(&fake);
  struct Case {
    int rc;
    base::Error want;
    std::string_view cls;
  } cases[] = {
      {OV_NO_SYMBOL, ErrNoDisclaim, "disclaim"}, {OV_DISCLAIM, ErrDisclaim, "disclaim"},
      {OV_PREPARE, ErrSpawn, "spawn"},          {ENOENT, ErrSpawn, "spawn"},
      {0, ErrSpawn, "spawn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc);
    result = c.rc;
    base::Error err = ExecWith("/bin/x", {"x", "a"}, {"A=1"}, true, DisclaimSymbol);
    EXPECT_TRUE(base::Is(err, c.want)) << err.message();
    EXPECT_EQ(detail::ErrorClass(err), c.cls);
  }
  EXPECT_EQ(seenArgv, (std::vector<std::string>{"/bin/x", "x", "a"}));
  EXPECT_EQ(seenEnv, (std::vector<std::string>{"A=1"}));
  EXPECT_TRUE(base::Is(ExecWith("", {"x"}, {}, true, DisclaimSymbol), ErrUsage));
  EXPECT_TRUE(base::Is(ExecWith("/bin/x", {}, {}, true, DisclaimSymbol), ErrUsage));
}

TEST(ExecWith, MissingProgramIsSpawnFailure) {
  EXPECT_TRUE(base::Is(ExecWith("/nonexistent/prog", {"prog"}, {}, true, DisclaimSymbol), ErrSpawn));
}

TEST(Responsible, OutermostBelowInit) {
  auto self = ResponsiblePID(getpid());
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_GE(*self, 1);
  EXPECT_TRUE(DesktopResponsible(*self));
  EXPECT_FALSE(DesktopResponsible(*self + 100000));
  EXPECT_EQ(ov_responsible(1), 1);
  EXPECT_EQ(ov_responsible(-5), -1);
  EXPECT_EQ(ov_responsible(0x3ffffff), -1);  // beyond pid_max: no such process
  EXPECT_FALSE(ResponsiblePID(0x3ffffff));

  // A child answers what its parent answers.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    close(fds[1]);
    (void)!read(fds[0], &c, 1);
    _exit(0);
  }
  EXPECT_EQ(ov_responsible(child), *self);
  close(fds[1]);
  close(fds[0]);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace ostrel::spawn
