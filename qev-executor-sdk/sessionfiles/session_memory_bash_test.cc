// A bash command of an agent session whose memory the session files manager
// mirrors sees the folder in QEV_MEMORY_DIR.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qev-executor-sdk/testing/session_memory_testing.h"
#include "qev-executor-sdk/testing/tool_call_testing.h"

namespace qevexecutor {
namespace {

class MemoryDirTest : public testing::CoreChannelTest {
 protected:
  struct Files : testing::SessionMemoryTest {
    void TestBody() override {}
  };
};

TEST_F(MemoryDirTest, BashCommandsSeeTheMirroredMemoryFolder) {
  Files f;
  f.SetUp();
  auto& files = f.files();
  const std::string home = dir.Join("home");
  ::mkdir(home.c_str(), 0700);
  makeCore([&](CoreOptions& o) { o.Env["HOME"] = home; });
  connect();
  auto a = assign("s1", {{"metadata", {{"agent_session_id", "agent-1"}}}});
  ASSERT_EQ(a["result"]["accepted"], true) << a.dump();
  core->setSessionFiles(MemoryViewOf(f.files_));
  auto echo = [&](const std::string& id) {
    auto r = toolCall(id, {{"command", "echo \"[$QEV_MEMORY_DIR]\""}});
    return r["content"][0].value("text", "");
  };
  EXPECT_EQ(echo("m0"), "[]\n");  // no memory mirrored yet
  f.serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}}}}, "agent-1");
  ASSERT_FALSE(f.prepare("p1", "agent-1"));
  EXPECT_EQ(echo("m1"), "[" + files.MemoryDir("agent-1") + "]\n");
  f.TearDown();
}

}  // namespace
}  // namespace qevexecutor
