#include "qev-executor-sdk/core/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "qev-executor-sdk/core/computer_use.h"

namespace qevexecutor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

base::json::RawValue rawTool(std::string_view s) { return s.empty() ? base::json::RawValue() : *base::json::RawValue::From(s); }

TEST(Tools, MissingRequiredMembers) {
  struct Case {
    std::string tool, input, want;
  } cases[] = {
      {"bash", R"({"command":""})", "command"},
      {"bash", R"({"command":null})", "command"},
      {"bash", R"({})", "command"},
      {"bash", "", "command"},
      {"bash", R"({"command":" "})", ""},
      {"bash", R"({"Command":"ls"})", "command"},  // exact names only
      {"write", R"({"path":"a"})", "content"},
      {"write", R"({"path":"a","content":""})", ""},
      {"edit", R"({"path":"a","new_string":"x"})", "old_string"},
      {"edit", R"({"path":"","old_string":"","new_string":""})", ""},
      {"local_mcp_call", R"({"turn_id":"t","server":"s","tool":"x","arguments":null,"run_id":"r"})", "arguments"},
      {"local_mcp_list", R"({"turn_id":"t"})", "run_id"},
      {"glob", R"(["pattern"])", "pattern"},
      {"grep", "not json", "pattern"},
      {"read", R"({"path":"x","path":null})", "path"},  // the last duplicate counts
      {"list_files", "", ""},
      {"computer_action", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    EXPECT_EQ(missingRequired(c.tool, c.input == "not json" ? base::json::RawValue() : rawTool(c.input)), c.want);
  }
}

TEST(Tools, TypedInputDecoding) {
  ReadInput r;
  auto err = decodeToolInput("read", rawTool(R"({"path":"a","offset":"3"})"), r);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("invalid read input: "));
  EXPECT_TRUE(base::Is(err, base::json::ErrWrongType));

  ReadInput ok;
  ASSERT_FALSE(decodeToolInput("read", rawTool(R"({"path":"a","offset":3,"extra":[1]})"), ok));
  EXPECT_EQ(ok.Path, "a");
  EXPECT_EQ(ok.Offset, 3);

  BashInput b;
  auto berr = decodeToolInput("bash", rawTool(R"({"command":42})"), b);
  EXPECT_THAT(berr.message(), StartsWith("invalid bash input: "));

  ListFilesInput l{.Path = "keep"};
  ASSERT_FALSE(decodeToolInput("list_files", base::json::RawValue(), l));
  EXPECT_EQ(l.Path, "keep");
  auto arr = decodeToolInput("list_files", rawTool("[1]"), l);
  EXPECT_THAT(arr.message(), StartsWith("invalid list_files input: "));

  // The arguments keep their bytes as received.
  LocalMCPCallInput c;
  ASSERT_FALSE(decodeToolInput("local_mcp_call", rawTool(R"({"turn_id":"t","arguments":{"b":1.50,"a":"<"}})"), c));
  EXPECT_EQ(c.TurnID, "t");
  EXPECT_EQ(c.Arguments.bytes(), R"({"b":1.50,"a":"<"})");

  ToolInput u;
  ASSERT_FALSE(decodeToolInput("tool", rawTool(R"({"command":"ls","timeout_ms":5,"env":{"A":"1"},"action":"click"})"), u));
  EXPECT_EQ(u.Command, "ls");
  EXPECT_EQ(u.TimeoutMS, 5);
  EXPECT_EQ(u.Env.at("A"), "1");
  EXPECT_EQ(u.Action, "click");
  EXPECT_EQ(base::json::Encode(ToJSON(u)).value(), R"({"command":"ls","timeout_ms":5,"env":{"A":"1"},"action":"click"})");
  EXPECT_EQ(base::json::Encode(ToJSON(BashInput{.Command = "x"})).value(), R"({"command":"x"})");
}

TEST(Tools, ToolErrorText) {
  auto e = NewToolError({{.Type = "image", .Data = "AA=="}, {.Type = "text", .Text = "boom"}});
  EXPECT_EQ(e.message(), "boom");
  const ToolError* te = base::As<ToolError>(base::Wrap(e, "outer"));
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Content.size(), 2u);
  EXPECT_EQ(NewToolError({{.Type = "text"}}).message(), "tool error");
  EXPECT_EQ(NewToolError({}).message(), "tool error");
}

TEST(Tools, ApprovalIDs) {
  auto d = base::crypto::Sha256(std::string_view("\0\0", 2));
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  EXPECT_EQ(ApprovalID("", "", ""), "appr_" + hex.substr(0, 24));
  EXPECT_EQ(ApprovalID("s", "t", "c").size(), 29u);
  EXPECT_EQ(ApprovalID("s", "t", "c"), ApprovalID("s", "t", "c"));
  EXPECT_NE(ApprovalID("s", "t", "c"), ApprovalID("s", "c", "t"));
  EXPECT_NE(ApprovalID("s", "tc", ""), ApprovalID("s", "t", "c"));
}

TEST(Tools, RefusingRoute) {
  RefusingRoute r("no platform tool gateway for this turn");
  auto res = r.Call(base::Context::Background(), {.ID = "c1", .Name = "web_search"});
  EXPECT_EQ(res.Outcome, "not_forwarded");
  EXPECT_EQ(res.Code, "tools_unavailable");
  EXPECT_EQ(res.Text, "tools_unavailable: no platform tool gateway for this turn");
  EXPECT_TRUE(res.IsError);
  EXPECT_FALSE(res.Replayed);
  EXPECT_FALSE(res.Background);
  EXPECT_TRUE(res.Images.empty());
}

struct PlainBackend : ComputerUseBackend {
  base::Result<std::vector<ContentBlock>> Action(const base::Context&, const ComputerActionRequest&) override {
    return std::vector<ContentBlock>{};
  }
  base::Result<std::vector<ContentBlock>> Observe(const base::Context&, const ComputerObserveRequest&) override {
    return std::vector<ContentBlock>{};
  }
};
struct FullBackend : ComputerUseBackend,
                     ComputerBrowserBackend,
                     ComputerBrowserExistingProfileBackend,
                     ComputerWindowsBackend {
  base::Result<std::vector<ContentBlock>> Action(const base::Context&, const ComputerActionRequest&) override {
    return std::vector<ContentBlock>{};
  }
  base::Result<std::vector<ContentBlock>> Observe(const base::Context&, const ComputerObserveRequest&) override {
    return std::vector<ContentBlock>{};
  }
  bool browser = true, profile = true, windows = true;
  bool BrowserAvailable() override { return browser; }
  bool BrowserExistingProfileAvailable() override { return profile; }
  bool ComputerWindows() override { return windows; }
};

TEST(Tools, ComputerBackendInterfaces) {
  PlainBackend plain;
  EXPECT_FALSE(browserAvailable(nullptr));
  EXPECT_FALSE(browserAvailable(&plain));
  EXPECT_FALSE(computerWindowsAvailable(&plain));
  EXPECT_FALSE(browserExistingProfileAvailable(&plain));
  FullBackend full;
  EXPECT_TRUE(browserAvailable(&full));
  EXPECT_TRUE(computerWindowsAvailable(&full));
  EXPECT_TRUE(browserExistingProfileAvailable(&full));
  full.browser = false;  // a profile without a browser is not offered
  EXPECT_FALSE(browserExistingProfileAvailable(&full));
}

}  // namespace
}  // namespace qevexecutor
