#include "qev-executor-sdk/brain/turn_tools.h"

#include <gtest/gtest.h>

#include "qev-executor-sdk/brain/computer_tools.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/turn_ledger.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace json = base::json;

struct ToolsBackend : ComputerUseBackend, ComputerBrowserBackend, ComputerBrowserExistingProfileBackend,
                 ComputerWindowsBackend {
  base::Result<std::vector<ContentBlock>> Action(const base::Context&, const ComputerActionRequest&) override {
    return std::vector<ContentBlock>{};
  }
  base::Result<std::vector<ContentBlock>> Observe(const base::Context&, const ComputerObserveRequest&) override {
    return std::vector<ContentBlock>{};
  }
  bool browser = true, existing = true, windows = true;
  bool BrowserAvailable() override { return browser; }
  bool BrowserExistingProfileAvailable() override { return existing; }
  bool ComputerWindows() override { return windows; }
};

class toolsAdapter : public BrainAdapter {
 public:
  base::Error Close() override { return {}; }
  base::Result<std::shared_ptr<BrainSession>> Open(const base::Context&, const BrainOpen&) override {
    return std::unexpected(base::New("not here"));
  }
  base::Result<BrainCapabilities> Start(const base::Context&, const BrainEnv&) override { return caps; }
  bool localBrowserProfile() const override { return marker; }
  BrainCapabilities caps;
  bool marker = true;
};

std::vector<std::string> names(const std::vector<BrainTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

const json::Value* prop(const BrainTool& t, const std::string& name) {
  const auto& p = t.Parameters["properties"];
  return p.contains(name) ? &p[name] : nullptr;
}

TEST(TurnToolDefinitions, NamesDescriptionsAndSchemas) {
  struct Case {
    const BrainTool& tool;
    std::string name, kind, permission;
    bool readOnly;
  } cases[] = {
      {acpAskUserQuestion(), "ask_user_question", "other", "allow", false},
      {acpComputerObserve(), "computer_observe", "read", "allow", true},
      {acpNativeComputerObserve(), "computer_observe", "read", "allow", true},
      {acpComputerAction(), "computer_action", "other", "ask", false},
      {acpNativeComputerAction(), "computer_action", "other", "ask", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tool.Name, c.name);
    EXPECT_EQ(c.tool.Kind, c.kind);
    EXPECT_EQ(c.tool.Permission, c.permission);
    EXPECT_EQ(c.tool.ReadOnly, c.readOnly);
  }
  EXPECT_EQ(acpAskUserQuestion().Description,
            "Ask the user one to four questions when you need a decision or information only they have, and wait for "
            "the answer. Give each question 2-4 concrete options; the user may also answer in their own words. Do not "
            "use it to ask for permission to use a tool (tools ask on their own), and do not treat an answer as such a "
            "permission.");
  EXPECT_EQ(acpNativeComputerObserve().Description,
            "Take a screenshot of this computer's screen. Coordinates for computer_action are pixels of the "
            "screenshot. region zooms: it returns that part of the last screenshot at full resolution, to read small "
            "text or controls.");
  EXPECT_EQ(acpComputerActionBrowserParagraph.size(), 609u);
  EXPECT_TRUE(acpComputerActionBrowserParagraph.ends_with("capture failed. "));
  EXPECT_TRUE(acpComputerAction().Description.starts_with(acpComputerActionBrowserParagraph));
  EXPECT_EQ(acpNativeComputerAction().Description.substr(609, 39), "Use this computer's mouse and keyboard:");
  EXPECT_TRUE(acpNativeComputerAction().Description.ends_with("so observe only when you need another look."));

  // Every computer schema asks for the step's description; the browser joins
  // the top-level actions only.
  for (const BrainTool* t : {&acpComputerObserve(), &acpComputerAction(), &acpNativeComputerAction()}) {
    const auto& req = t->Parameters["required"];
    EXPECT_NE(std::find(req.begin(), req.end(), "description"), req.end()) << t->Name;
    EXPECT_EQ((*prop(*t, "description"))["description"].get<std::string>().substr(0, 18), "What this step doe");
  }
  for (const BrainTool* t : {&acpComputerAction(), &acpNativeComputerAction()}) {
    const auto& actions = (*prop(*t, "action"))["enum"];
    EXPECT_EQ(actions.back(), "browser");
    const auto& steps = (*prop(*t, "actions"))["items"]["properties"]["action"]["enum"];
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "browser"), steps.end());
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "batch"), steps.end());
    EXPECT_EQ((*prop(*t, "browser"))["required"], json::Value::array({"method"}));
  }
  EXPECT_EQ((*prop(acpComputerAction(), "action"))["enum"].size(), 14u);
  EXPECT_EQ(prop(acpNativeComputerAction(), "menu_path"), nullptr);
  EXPECT_NE(prop(acpComputerAction(), "menu_path"), nullptr);

  // The fillers give the start-up tables the same completion.
  TableFillers f;
  AddTurnToolFillers(f);
  auto t = detail::buildTables(f);
  EXPECT_EQ(t->ComputerActionSchema, acpComputerAction().Parameters);
  EXPECT_EQ(t->ComputerObserveSchema, acpComputerObserve().Parameters);
  EXPECT_EQ(stringLists(json::Value{{"a", {"x", "y"}}, {"b", {1, "x"}}}), (json::Value{{"a", {"x", "y"}}, {"b", {1, "x"}}}));
}

TEST(TurnToolDefinitionsDeathTest, AGeneratedSchemaThatDoesNotDecodeStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)computerInputSchema("{\"type\": "), "qevexecutor: generated computer schema: ");
}

TEST(TurnToolDefinitions, ComputerActionForThisComputer) {
  ToolsBackend b;
  auto full = localComputerAction(&b, false);
  EXPECT_EQ(full.Description, acpComputerAction().Description);
  EXPECT_FALSE((*prop(full, "browser"))["properties"].contains("mode"));

  auto existing = localComputerAction(&b, true);
  EXPECT_EQ((*prop(existing, "browser"))["properties"]["mode"]["enum"],
            json::Value::array({"isolated_new", "existing_profile"}));
  EXPECT_FALSE(existing.Description.starts_with(acpComputerActionBrowserParagraph));
  EXPECT_TRUE(existing.Description.ends_with(acpComputerAction().Description.substr(609)));

  b.browser = false;
  auto native = localComputerAction(&b, true);
  EXPECT_EQ(prop(native, "browser"), nullptr);
  const auto& actions = (*prop(native, "action"))["enum"];
  EXPECT_EQ(std::find(actions.begin(), actions.end(), "browser"), actions.end());
  EXPECT_EQ(native.Description, "Use the native desktop tools. " + acpNativeComputerAction().Description.substr(609));
  EXPECT_EQ(prop(native, "menu_path"), nullptr);

  auto limited = existingBrowserTurnTools({acpAskUserQuestion(), acpComputerObserve(), acpComputerAction()});
  ASSERT_EQ(names(limited), (std::vector<std::string>{"ask_user_question", "computer_action"}));
  const auto& p = limited[1].Parameters;
  EXPECT_EQ(p["required"], json::Value::array({"action", "browser"}));
  EXPECT_EQ(p["properties"]["action"]["enum"], json::Value::array({"browser"}));
  const auto& br = p["properties"]["browser"]["properties"];
  EXPECT_FALSE(br.contains("pid"));
  EXPECT_FALSE(br.contains("window_id"));
  EXPECT_EQ(br["mode"]["enum"], json::Value::array({"existing_profile"}));
  const auto& methods = br["method"]["enum"];
  EXPECT_EQ(std::find(methods.begin(), methods.end(), "bind"), methods.end());
}

class TurnToolsTest : public ::testing::Test {
 protected:
  std::shared_ptr<BrainHost> host(bool hostTools, bool customTools, std::shared_ptr<ComputerUseBackend> backend) {
    core = NewCore({.WorkRoot = dir.Join("work"), .ComputerUse = std::move(backend)}).value();
    adapter->caps.HostTools = hostTools;
    adapter->caps.CustomTools = customTools;
    ACPAgentOptions o;
    o.Command = {"/opt/agent/bin/agent"};
    o.StateDir = dir.Join("state");
    o.Core = core;
    o.Upstream.BaseURL = "https://models.example/";
    o.AskUserQuestion = true;
    auto h = NewBrainHost(base::Context::Background(), adapter, std::move(o));
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h ? *h : nullptr;
  }
  void TearDown() override {
    if (core) core->Close();
  }
  testsupport::TempDir dir;
  std::shared_ptr<Core> core;
  std::shared_ptr<toolsAdapter> adapter = std::make_shared<toolsAdapter>();
};

HostTool hostTool(const std::string& name, const std::string& desc = "d", const std::string& perm = "",
                  json::Value schema = json::Value{{"type", "object"}}) {
  return HostTool{.Name = name, .Description = desc, .InputSchema = std::move(schema), .Permission = perm};
}

TEST_F(TurnToolsTest, OrderAndRefusals) {
  auto b = std::make_shared<ToolsBackend>();
  auto h = host(true, true, b);
  ASSERT_TRUE(h);
  auto plain = h->turnTools(false, {});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(names(*plain), (std::vector<std::string>{"ask_user_question", "computer_observe", "computer_action"}));
  EXPECT_EQ((*plain)[1].Description, acpComputerObserve().Description);
  EXPECT_TRUE(h->localBrowserProfileAvailable());
  EXPECT_TRUE((*prop((*plain)[2], "browser"))["properties"].contains("mode"));

  // Remote turns take host tools and never the local computer tools.
  AgentTurnConfig remote;
  remote.HostTools = {hostTool("computer_action", "act", "allow")};
  auto r = h->turnTools(true, remote);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(names(*r), (std::vector<std::string>{"ask_user_question", "computer_action"}));
  EXPECT_EQ((*r)[1].Permission, "allow");
  EXPECT_EQ((*r)[1].Kind, "other");

  const std::string badHost =
      " is not a computer use tool with a description, an object input_schema and permission allow or ask, once";
  struct Case {
    std::string name;
    bool remote;
    AgentTurnConfig config;
    int64_t code;
    std::string message;
  } cases[] = {
      {"host tools on a local turn", false, {.HostTools = {hostTool("computer_action")}}, -32602,
       "invalid params: host_tools are only for an executor that declared agent.host_tools, with tools_mcp_*"},
      {"repeated", true, {.HostTools = {hostTool("computer_action"), hostTool("computer_action")}}, -32602,
       "invalid params: host_tools entry computer_action" + badHost},
      {"other name", true, {.HostTools = {hostTool("bash")}}, -32602, "invalid params: host_tools entry bash" + badHost},
      {"blank description", true, {.HostTools = {hostTool("computer_observe", " \t")}}, -32602,
       "invalid params: host_tools entry computer_observe" + badHost},
      {"schema not object", true,
       {.HostTools = {hostTool("computer_observe", "d", "", json::Value{{"type", "array"}})}}, -32602,
       "invalid params: host_tools entry computer_observe" + badHost},
      {"deny", true, {.HostTools = {hostTool("computer_observe", "d", "deny")}}, -32602,
       "invalid params: host_tools entry computer_observe" + badHost},
      {"custom bash", false, {.CustomTools = {{.Name = "bash"}}}, -32602,
       "invalid params: custom tool bash has the name of one of the executor's tools"},
      {"custom computer_action", false, {.CustomTools = {{.Name = "computer_action"}}}, -32602,
       "invalid params: custom tool computer_action has the name of one of the executor's tools"},
      {"custom twice", false, {.CustomTools = {{.Name = "x"}, {.Name = "x"}}}, -32602,
       "invalid params: custom tool x has the name of one of the executor's tools"},
  };
  for (const auto& c : cases) {
    auto got = h->turnTools(c.remote, c.config);
    ASSERT_FALSE(got.has_value()) << c.name;
    auto* rpc = base::As<RPCError>(got.error());
    ASSERT_NE(rpc, nullptr) << c.name;
    EXPECT_EQ(rpc->Code, c.code) << c.name;
    EXPECT_EQ(rpc->Message, c.message) << c.name;
  }

  // A custom question tool takes the built-in one's place.
  AgentTurnConfig custom;
  custom.CustomTools = {{.Name = "ask_user_question", .Description = "mine"}, {.Name = "lookup"}};
  auto cu = h->turnTools(false, custom);
  ASSERT_TRUE(cu.has_value()) << cu.error().message();
  EXPECT_EQ(names(*cu),
            (std::vector<std::string>{"computer_observe", "computer_action", "ask_user_question", "lookup"}));
  EXPECT_TRUE((*cu)[2].Custom);
  EXPECT_EQ((*cu)[2].Permission, "");
}

TEST_F(TurnToolsTest, BrainsWithoutHostOrCustomTools) {
  auto b = std::make_shared<ToolsBackend>();
  b->windows = false;
  b->browser = false;
  auto h = host(false, false, b);
  ASSERT_TRUE(h);
  auto none = h->turnTools(false, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto got = h->turnTools(false, {.CustomTools = {{.Name = "lookup"}}});
  ASSERT_FALSE(got.has_value());
  auto* rpc = base::As<RPCError>(got.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32012);
  EXPECT_EQ(rpc->Message, "capability_unavailable: custom tools are not offered by this brain");
  ASSERT_TRUE(rpc->Data.has_value());
  EXPECT_EQ(rpc->Data->Capability, "custom_tools");

  auto h2 = host(true, false, b);
  auto native = h2->turnTools(false, {});
  ASSERT_TRUE(native.has_value());
  EXPECT_EQ((*native)[1].Description, acpNativeComputerObserve().Description);
  EXPECT_EQ(prop((*native)[2], "browser"), nullptr);
  EXPECT_FALSE(h2->localBrowserProfileAvailable());

  // The host's ledgers live in the core's cache under its state folder.
  auto l = h2->ledger("ses_1");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ((*l)->path(), ledgerPath(dir.Join("state"), "ses_1"));
  EXPECT_EQ(core->ledgers().ledger((*l)->path(), "ses_1").value(), *l);
}

}  // namespace
}  // namespace qevexecutor
