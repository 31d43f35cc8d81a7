#include "qev-executor-sdk/core/tool_slot.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "testsupport/fake_executor.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// A typed handler on a started client's slot, driven by tool.call frames of
// the fake service; the results are read from the tool.result frames.
class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx = testsupport::FakeExecutor::Start({}).value();
    fx->Answer("tool.result", R"({"accepted":true})");
    client = NewClient({.EnvironmentKey = "env-key",
                        .Executor = {.Name = "mac", .OS = "linux"},
                        .BaseURL = fx->BaseURL(),
                        .RequestTimeout = 5s,
                        .LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; }})
                 .value();
  }
  void TearDown() override { (void)client->Stop(base::Context::Background(), "test over"); }

  void start() {
    ASSERT_TRUE(client->Start(base::Context::Background()));
    ch = fx->WaitChannel(5s);
    ASSERT_TRUE(ch);
  }

  json::Value run(const std::string& tool, const std::string& input) {
    std::string id = "c" + std::to_string(++n);
    std::string frame = R"({"jsonrpc":"2.0","id":"r)" + id + R"(","method":"tool.call","params":{"session_id":"s","tool_call_id":")" +
                        id + R"(","tool":")" + tool + R"(","input":)" + input + "}}";
    EXPECT_FALSE(ch->Send(frame));
    for (int i = 0; i < 500; ++i) {
      for (const auto& f : ch->All()) {
        auto v = json::Parse(f, 1 << 20).value();
        if (v.value("method", "") == "tool.result" && v["params"].value("tool_call_id", "") == id) return v["params"];
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no result";
    return json::Value::object();
  }

  std::unique_ptr<testsupport::FakeExecutor> fx;
  std::shared_ptr<Client> client;
  std::shared_ptr<testsupport::FakeChannel> ch;
  int n = 0;
};

TEST_F(SlotTest, ChecksDecodesRunsAndShapesTheResult) {
  base::Mutex mu;
  std::vector<std::string> calls;
  Handle<ListFilesInput>(client->Tools.ListFiles,
                         [&](const base::Context&, const ListFilesInput& in, const ToolContext& tc) -> base::Result<ToolOutput> {
                           {
                             std::lock_guard lk(mu);
                             calls.push_back(tc.SessionID + "/" + tc.ToolCallID + ":" + in.Path);
                           }
                           if (in.Path == "tool-error") return NewToolError({{.Type = "image", .Data = "AA=="}});
                           if (in.Path == "plain-error") return base::New("disk on fire");
                           if (in.Path == "canceled") return ToolOutput{.Outcome = "canceled"};
                           std::this_thread::sleep_for(5ms);
                           return ToolOutput{.Content = {{.Type = "text", .Text = "listed " + in.Path}},
                                             .Artifacts = {{.ArtifactID = "a1", .MimeType = "text/plain"}}};
                         });
  Handle<WriteInput>(client->Tools.Write, [&](const base::Context&, const WriteInput& in,
                                              const ToolContext&) -> base::Result<ToolOutput> {
    return ToolOutput{.Content = {{.Type = "text", .Text = "wrote " + std::to_string(in.Content.size())}}};
  });
  start();

  auto ok = run("list_files", R"({"path":"docs"})");
  EXPECT_EQ(ok["outcome"], "succeeded");
  EXPECT_EQ(ok["is_error"], false);
  EXPECT_EQ(ok["content"][0]["text"], "listed docs");
  EXPECT_EQ(ok["artifacts"][0]["artifact_id"], "a1");
  EXPECT_GE(ok.value("duration_ms", 0), 5);

  auto empty = run("list_files", "{}");
  EXPECT_EQ(empty["content"][0]["text"], "listed ");

  auto te = run("list_files", R"({"path":"tool-error"})");
  EXPECT_EQ(te["outcome"], "succeeded");
  EXPECT_EQ(te["is_error"], true);
  EXPECT_EQ(te["content"][0]["type"], "image");
  EXPECT_FALSE(te.contains("artifacts"));

  auto plain = run("list_files", R"({"path":"plain-error"})");
  EXPECT_EQ(plain["outcome"], "failed");
  EXPECT_EQ(plain["content"][0]["text"], "disk on fire");

  auto canceled = run("list_files", R"({"path":"canceled"})");
  EXPECT_EQ(canceled["outcome"], "canceled");

  auto bad = run("list_files", R"({"path":7})");
  EXPECT_EQ(bad["outcome"], "failed");
  EXPECT_THAT(bad["content"][0]["text"].get<std::string>(), ::testing::StartsWith("invalid list_files input: "));

  auto missing = run("write", R"({"path":"a"})");
  EXPECT_EQ(missing["content"][0]["text"], "write requires content");
  auto present = run("write", R"({"path":"a","content":""})");
  EXPECT_EQ(present["content"][0]["text"], "wrote 0");

  std::lock_guard lk(mu);
  // Neither the undecodable input nor the missing member reached the handler.
  EXPECT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], "s/c1:docs");
}

}  // namespace
}  // namespace qevexecutor
