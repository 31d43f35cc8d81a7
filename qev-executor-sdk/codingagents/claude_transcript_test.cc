#include "qev-executor-sdk/codingagents/claude_transcript.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace json = base::json;
using ::testing::ElementsAre;

SessionHistoryEvent event(std::string type, json::Value payload, std::string id = "") {
  return {.ID = std::move(id), .Type = std::move(type), .Payload = std::move(payload)};
}
SessionHistoryEvent userText(std::string t) { return event("user.message", {{"content", t}}); }
SessionHistoryEvent agentText(std::string t) { return event("agent.message", {{"content", t}}); }
SessionHistoryEvent call(std::string id, std::string name) {
  return event("agent.tool_use", {{"name", name}, {"input", {{"command", "ls"}}}}, std::move(id));
}
SessionHistoryEvent result(std::string id, std::string text) {
  return event("agent.tool_result", {{"tool_use_id", id}, {"content", text}, {"is_error", false}});
}

std::vector<json::Value> parseLines(const std::string& text) {
  std::vector<json::Value> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(*json::Parse(line, 1 << 20));
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ClaudeTranscript, ConversationIDs) {
  const std::string bare = claudeSessionUUID("sess-1");
  EXPECT_EQ(bare, "cb16d54f-08d3-54d2-89f3-7acdbb9d3dd2");
  struct tc {
    std::string ref;
    std::optional<std::string> id;
  } cases[] = {
      {bare, bare},                                                             // the bare session's id: itself
      {"sess-1@0123456789abcdef", "0bfab397-cd57-5284-9b2e-f4d6f10bbe25"},    // the whole reference's id
      {"sess-2@0123456789abcdef", std::nullopt},                                // another session's
      {"sess-1", std::nullopt},                                                 // the session id itself is no reference
      {"sess-10@0123456789abcdef", std::nullopt},                               // a longer session id
      {claudeSessionUUID("sess-2"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(claudeConversationUUID("sess-1", c.ref), c.id);
  }
}

TEST(ClaudeTranscript, ProjectNames) {
  const std::string a200(200, 'a');
  struct tc {
    std::string path, name;
  } cases[] = {
      {"/Users/ana/My Project", "-Users-ana-My-Project"},
      {"/tmp/café", "-tmp-caf-"},
      {"/x/\xF0\x9F\x98\x80", "-x---"},  // outside the basic plane: two
      {"/" + std::string(249, 'a'), "-" + std::string(199, 'a') + "-wkpu26"},
      {std::string(250, 'a'), a200 + "-wm9qhs"},
      {std::string(200, 'a'), a200},  // 200 exactly: no hash
      // The hash is the smallest 32-bit number: its absolute value is 2^31.
      {a200 + "\xE5\xAC\x80_OP", a200 + "-zik0zk"},
      {"/bad\xFF", "-bad-"},  // an invalid byte is one character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(claudeProject(c.path), c.name);
  }
}

TEST(ClaudeTranscript, ConfigDir) {
  struct tc {
    std::vector<std::string> env;
    std::string dir;
  } cases[] = {
      {{"HOME=/home/ana"}, "/home/ana/.claude"},
      {{"HOME=/home/ana", "CLAUDE_CONFIG_DIR=/cfg"}, "/cfg"},
      {{"CLAUDE_CONFIG_DIR=/a", "HOME=/h", "CLAUDE_CONFIG_DIR=/b"}, "/b"},
      {{"CLAUDE_CONFIG_DIR=/a", "HOME=/h", "CLAUDE_CONFIG_DIR="}, "/h/.claude"},  // the last one, empty
  };
  for (const auto& c : cases) EXPECT_EQ(claudeConfigDir(c.env), c.dir);
}

TEST(ClaudeTranscript, RecordsGroupingAndChain) {
  base::FakeClock clock(base::TimePoint(std::chrono::milliseconds(1'700'000'000'998)));
  int n = 0;
  ClaudeTranscript t{
      .cwd = "/w",
      .id = "conv-id",
      .version = "2.1.318",
      .history = {userText("hi"), agentText("one"), agentText("two"), call("c1", "bash"), result("c1", "out"),
                  call("c2", "read"), userText("next")},
      .clock = &clock,
      .newUUID = [&n]() -> base::Result<std::string> {
        return "0190a000-0000-7000-8000-00000000000" + std::to_string(++n);
      },
  };
  auto lines = claudeTranscriptLines(t);
  ASSERT_TRUE(lines) << lines.error().message();
  auto recs = parseLines(*lines);
  // user; assistant(one, two, call c1); user(result c1); assistant(call c2);
  // user(placeholder result c2); user(next)
  ASSERT_EQ(recs.size(), 6u);
  std::vector<std::string> types, stamps;
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& r = recs[i];
    types.push_back(r["type"]);
    stamps.push_back(r["timestamp"]);
    EXPECT_EQ(r["parentUuid"], i == 0 ? json::Value() : recs[i - 1]["uuid"]);
    EXPECT_EQ(r["sessionId"], "conv-id");
    EXPECT_EQ(r["version"], "2.1.318");
    EXPECT_EQ(r["cwd"], "/w");
    EXPECT_EQ(r["isSidechain"], false);
    EXPECT_EQ(r["userType"], "external");
  }
  EXPECT_THAT(types, ElementsAre("user", "assistant", "user", "assistant", "user", "user"));
  EXPECT_THAT(stamps, ElementsAre("2023-11-14T22:13:20.998Z", "2023-11-14T22:13:20.999Z", "2023-11-14T22:13:21.000Z",
                                  "2023-11-14T22:13:21.001Z", "2023-11-14T22:13:21.002Z", "2023-11-14T22:13:21.003Z"));
  const json::Value& a = recs[1]["message"];
  EXPECT_EQ(a["id"], "msg_0190a000000070008000000000000002");
  EXPECT_EQ(a["model"], "<synthetic>");
  EXPECT_EQ(a["stop_reason"], "tool_use");
  EXPECT_EQ(a["stop_sequence"], json::Value());
  EXPECT_EQ(a["usage"], (json::Value{{"input_tokens", 0}, {"output_tokens", 0}}));
  ASSERT_EQ(a["content"].size(), 3u);
  EXPECT_EQ(a["content"][2], (json::Value{{"type", "tool_use"},
                                          {"id", "c1"},
                                          {"name", "mcp__qev__bash"},
                                          {"input", {{"command", "ls"}}}}));
  EXPECT_EQ(recs[0]["message"], (json::Value{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "hi"}}}}}));
  EXPECT_EQ(recs[2]["message"]["content"][0],
            (json::Value{{"type", "tool_result"},
                         {"tool_use_id", "c1"},
                         {"content", {{{"type", "text"}, {"text", "out"}}}},
                         {"is_error", false}}));
  // A call without a recorded result gets the placeholder, as an error.
  EXPECT_EQ(recs[4]["message"]["content"][0]["is_error"], true);
  EXPECT_EQ(recs[4]["message"]["content"][0]["tool_use_id"], "c2");
  EXPECT_EQ(recs[5]["message"]["content"][0]["text"], "next");

  // Only texts: the assistant message ends its turn.
  t.history = {userText("a"), agentText("b")};
  auto plain = parseLines(*claudeTranscriptLines(t));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1]["message"]["stop_reason"], "end_turn");
}

class ClaudeTranscriptFiles : public ::testing::Test {
 protected:
  ClaudeTranscript transcript(std::string config, std::string id = "11111111-2222-5333-8444-555555555555") {
    return {.configDir = std::move(config), .cwd = work, .id = std::move(id), .version = "2.1.318",
            .history = {userText("hi"), agentText("hello")}};
  }
  void SetUp() override {
    work = dir.Join("work");
    std::filesystem::create_directories(work);
    std::filesystem::create_symlink(work, dir.Join("linked"));
  }
  testsupport::TempDir dir;
  std::string work;
};

TEST_F(ClaudeTranscriptFiles, WritesWhereClaudeLooks) {
  const std::string config = dir.Join("home/.claude");
  const std::string id = "11111111-2222-5333-8444-555555555555";
  EXPECT_FALSE(claudeHolds(config, id));
  ClaudeTranscript t = transcript(config, id);
  t.cwd = dir.Join("linked");  // links are resolved first
  ASSERT_FALSE(writeClaudeTranscript(t));
  const std::string project = config + "/projects/" + claudeProject(work);
  const std::string file = project + "/" + id + ".jsonl";
  auto recs = parseLines(readFile(file));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["cwd"], work);
  EXPECT_TRUE(claudeHolds(config, id));
  EXPECT_FALSE(claudeHolds(config, "11111111-2222-5333-8444-000000000000"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(project.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second rebuild replaces the file and leaves no temporary one behind.
  t.history = {userText("only")};
  ASSERT_FALSE(writeClaudeTranscript(t));
  EXPECT_EQ(parseLines(readFile(file)).size(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(project), std::filesystem::directory_iterator()), 1);
}

TEST_F(ClaudeTranscriptFiles, FailuresWriteNothing) {
  const std::string config = dir.Join("cfg");
  // A UUID that cannot be made aborts before any file is touched.
  ClaudeTranscript t = transcript(config);
  t.newUUID = []() -> base::Result<std::string> { return std::unexpected(base::New("no randomness")); };
  base::Error err = writeClaudeTranscript(t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no randomness");
  EXPECT_FALSE(std::filesystem::exists(config));

  // A link planted at the project folder (or at "projects") is not followed.
  const std::string elsewhere = dir.Join("elsewhere");
  std::filesystem::create_directories(elsewhere);
  for (std::string at : {"projects/" + claudeProject(work), std::string("projects")}) {
    SCOPED_TRACE(at);
    std::filesystem::remove_all(config);
    std::filesystem::create_directories(std::filesystem::path(config + "/" + at).parent_path());
    std::filesystem::create_symlink(elsewhere, config + "/" + at);
    EXPECT_TRUE(writeClaudeTranscript(transcript(config)));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
}

TEST_F(ClaudeTranscriptFiles, RunAsGetsTheFoldersAndTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  const std::string config = dir.Join("nobody/.claude");
  std::filesystem::create_directories(dir.Join("nobody"));
  ClaudeTranscript t = transcript(config);
  t.runAs = RunAs{.UID = 65534, .GID = 65534};
  ASSERT_FALSE(writeClaudeTranscript(t));
  const std::string project = config + "/projects/" + claudeProject(work);
  for (std::string p : {config, config + "/projects", project, project + "/" + t.id + ".jsonl"}) {
    SCOPED_TRACE(p);
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

}  // namespace
}  // namespace qevexecutor
