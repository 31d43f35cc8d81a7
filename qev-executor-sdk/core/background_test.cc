#include "qev-executor-sdk/core/background.h"

#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/task_group.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;

// Starts a background command the way the local bash tool does: its own
// group, a waiter task that raises done once the command has ended.
std::shared_ptr<AcpBackgroundProc> startBackground(base::TaskGroup& tasks, const std::string& line,
                                                   const std::string& output) {
  auto cmd = std::make_shared<Command>();
  cmd->Argv = shellArgv(line);
  static testsupport::TempDir home;  // a login shell reads HOME's profile
  cmd->Env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
  setProcessGroup(*cmd);
  std::ofstream(output) << "out\n";
  EXPECT_FALSE(cmd->Start(base::Context::Background()));
  auto proc = std::make_shared<AcpBackgroundProc>(cmd, output);
  EXPECT_FALSE(tasks.Go([cmd, proc](const base::Context&) {
    (void)cmd->Wait();
    proc->finish();
  }));
  return proc;
}

TEST(Background, KillSessionKillsReapsAndRemovesOutputs) {
  testsupport::TempDir dir;
  base::TaskGroup tasks;
  AcpBackground bg;
  auto a = startBackground(tasks, "sleep 30 & wait", dir.Join("a.out"));
  auto b = startBackground(tasks, "sleep 30", dir.Join("b.out"));
  auto other = startBackground(tasks, "sleep 30", dir.Join("o.out"));
  bg.add("s1", a);
  bg.add("s1", b);
  bg.add("s2", other);
  EXPECT_TRUE(bg.hasLive("s1"));
  EXPECT_FALSE(bg.hasLive("nobody"));
  pid_t pa = a->pid();
  bg.killSession("s1");
  // Returns only once both have been waited for.
  EXPECT_TRUE(a->finished());
  EXPECT_TRUE(b->finished());
  EXPECT_TRUE(*base::GroupGone(pa));
  EXPECT_NE(::access(dir.Join("a.out").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.Join("b.out").c_str(), F_OK), 0);
  EXPECT_FALSE(bg.hasLive("s1"));
  EXPECT_TRUE(bg.hasLive("s2"));
  EXPECT_FALSE(other->finished());

  // A finished command leaves the list at the next add; its output stays.
  auto quick = startBackground(tasks, "true", dir.Join("q.out"));
  quick->waitDone();
  bg.add("s3", quick);
  EXPECT_FALSE(bg.hasLive("s3"));
  auto next = startBackground(tasks, "sleep 30", dir.Join("n.out"));
  bg.add("s3", next);
  EXPECT_TRUE(bg.hasLive("s3"));

  bg.killAll();
  EXPECT_TRUE(other->finished());
  EXPECT_TRUE(next->finished());
  EXPECT_EQ(::access(dir.Join("q.out").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.Join("n.out").c_str(), F_OK), 0);
  tasks.Wait();
}

}  // namespace
}  // namespace qevexecutor
