#include "qev-executor-sdk/codingagents/codex_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "base/signals.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/channel/tables.h"
#include "qev-executor-sdk/codingagents/claude_testing.h"
#include "qev-executor-sdk/codingagents/profiles.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace codextest {
namespace {

namespace json = base::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using claudetest::readText;
using claudetest::recordsOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const bool codexSigpipe = (base::IgnoreSigpipe(), true);

int liveCodexes() { return claudetest::liveChildren("codex"); }

std::vector<std::string> strings(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

std::string agentCode(const base::Error& err) {
  const auto* ae = base::As<AgentError>(err);
  return ae ? ae->Code : "";
}

int modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

int ownerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_uid) : -1;
}

std::string recordName(const std::string& ref) {
  auto d = base::crypto::Sha256(ref);
  return base::HexEncode(base::ByteSpan(d.data(), 16)) + ".json";
}

// Every file beneath dir whose name begins with prefix.
std::vector<std::string> filesUnder(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until check holds (false after a minute); for files a child writes.
template <class F>
bool eventually(F check) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class CodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    stdfs::create_directories(dir.Join("bin"));
    program = dir.Join("bin/codex");
    stdfs::copy_file(testsupport::FakeProgram("codex"), program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    pins = claudetest::fakePins(program, "0.168.0", "0.169.0");
    home = dir.Join("home");
    stdfs::create_directories(home);
    std::ofstream(home + "/auth.json") << "{}";
    auto c = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 4});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
    stdfs::create_directories(dir.Join("work/w"));
  }
  void TearDown() override {
    if (host) (void)host->Close();
    host.reset();
    if (core) core->Close();
    EXPECT_EQ(liveCodexes(), 0);
  }
  ACPAgentOptions opts(const json::Value& script = json::Value::object()) {
    std::ofstream(dir.Join("script.json")) << script.dump();
    ACPAgentOptions o;
    o.Profile = "codex";
    o.Command = {program};
    o.StateDir = state;
    o.Core = core;
    o.Env = {"CODEX_FAKE_SCRIPT=" + dir.Join("script.json"), "CODEX_FAKE_RECORD=" + dir.Join("record"),
             "CODEX_HOME=" + home};
    o.Codex.Pins = pins;
    o.KillGrace = 2s;
    o.CancelGrace = 2s;
    o.OnLog = [this](const LogEvent& e) {
      std::lock_guard lk(logMu);
      logs.push_back(e.Level + " " + e.Message);
    };
    return o;
  }
  base::Error build(ACPAgentOptions o) {
    auto h = NewACPAgent(base::Context::Background(), std::move(o));
    if (!h) return h.error();
    host = *h;
    adapter = dynamic_cast<CodexAdapter*>(&host->adapter());
    return {};
  }
  base::Error buildWith(ACPAgentOptions o, const std::function<void(CodexAdapter&)>& edit) {
    auto a = std::make_shared<CodexAdapter>(o.Codex);
    edit(*a);
    auto h = NewBrainHost(base::Context::Background(), a, std::move(o));
    if (!h) return h.error();
    host = *h;
    adapter = a.get();
    return {};
  }
  std::vector<json::Value> records(const std::string& key) { return recordsOf(dir.Join("record"), key); }
  // The lines the app-server processes read, decoded.
  std::vector<json::Value> lines() {
    std::vector<json::Value> out;
    for (auto& r : records("in")) {
      auto v = json::Parse(r["in"].get<std::string>(), size_t{1} << 26);
      if (v) out.push_back(*v);
    }
    return out;
  }
  std::vector<json::Value> linesOf(const std::string& method) {
    std::vector<json::Value> out;
    for (auto& l : lines()) {
      if (l.value("method", "") == method) out.push_back(l);
    }
    return out;
  }
  bool logged(const std::string& line) {
    std::lock_guard lk(logMu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  base::Result<std::shared_ptr<BrainSession>> open(BrainOpen req) {
    return adapter->Open(base::Context::Background(), req);
  }
  BrainOpen newConv(const std::string& ref, std::vector<BrainTool> tools = {}) {
    return BrainOpen{.SessionID = "s1", .New = ref, .Cwd = dir.Join("work/w"), .SystemPrompt = "be brief",
                     .Model = "gpt-5.5", .Tools = std::move(tools)};
  }
  BrainOpen reopen(const std::string& ref) {
    return BrainOpen{.SessionID = "s1", .Ref = ref, .Cwd = dir.Join("work/w"), .SystemPrompt = "be brief"};
  }

  testsupport::TempDir dir;
  std::string program, home;
  std::string state = dir.Join("state");
  std::vector<Pin> pins;
  std::shared_ptr<Core> core;
  std::shared_ptr<BrainHost> host;
  CodexAdapter* adapter = nullptr;
  base::Mutex logMu;
  std::vector<std::string> logs GUARDED_BY(logMu);
};

// ---- Start ----

TEST_F(CodexTest, StartThroughTheProfile) {
  ::setenv("CODEX_TEST_SERVICE_ONLY", "1", 1);  // must not reach codex
  state = dir.Join("st\"ate");
  json::Value models = json::Value::array({
      {{"id", "hidden-default"}, {"displayName", "H"}, {"hidden", true}, {"isDefault", true},
       {"defaultReasoningEffort", "xhigh"}, {"supportedReasoningEfforts", json::Value::array()}},
      {{"id", "gpt-5.5"}, {"displayName", "GPT-5.5"}, {"hidden", false}, {"isDefault", false},
       {"defaultReasoningEffort", "medium"},
       {"supportedReasoningEfforts", json::Value::array({{{"reasoningEffort", "turbo"}}, {{"reasoningEffort", "high"}},
                                                         {{"reasoningEffort", "low"}}})}},
      {{"id", "gpt-5.5-mini"}, {"displayName", "mini"}, {"hidden", false}, {"isDefault", true},
       {"defaultReasoningEffort", "low"}, {"supportedReasoningEfforts", json::Value::array()}},
  });
  ACPAgentOptions o = opts({{"models", models}, {"pageSize", 2}});
  o.Command = {program, "-c", "model_provider=\"corp\"", "-c", "model_providers.corp.env_key=\"CORP_KEY\""};
  ASSERT_FALSE(build(std::move(o)));
  ASSERT_NE(adapter, nullptr);
  const AgentHarnessCapability& h = host->harness();
  EXPECT_EQ(h.ID, "codex");
  EXPECT_EQ(h.Version, "0.168.0");
  EXPECT_EQ(h.AgentVersion, "0.168.0");
  EXPECT_EQ(h.Protocol, "codex-app-server/json-rpc");
  EXPECT_EQ(h.AgentName, "codex");
  EXPECT_EQ(h.Streaming, "token");
  EXPECT_TRUE(h.SessionResume);
  EXPECT_FALSE(h.SessionLoad);
  EXPECT_EQ(h.PermissionRelay, "full");
  const BrainCapabilities& c = host->capabilities();
  EXPECT_EQ(c.ModelCredentials, "owner");
  EXPECT_TRUE(c.ModelChoice && c.ImageInputs && c.HostTools && c.CustomTools && c.InputSkills && c.Steering &&
              c.HistoryRebuild);
  EXPECT_TRUE(c.ThinkingLevels.empty());
  // Paged, the hidden default skipped, unknown effort words dropped.
  ASSERT_EQ(host->models().size(), 2u);
  EXPECT_EQ(host->models()[0].ID, "gpt-5.5");
  EXPECT_THAT(host->models()[0].ThinkingLevels, ElementsAre("high", "low"));
  EXPECT_EQ(host->models()[1].DisplayName, "mini");
  EXPECT_EQ(adapter->efforts(), (std::map<std::string, std::string>{{"", "low"}, {"gpt-5.5", "medium"},
                                                                     {"gpt-5.5-mini", "low"}}));
  EXPECT_EQ(adapter->modelProvider(), "corp");

  // The version query ran from the pinned file.
  auto version = records("version");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_THAT(strings(version[0]["version"]["argv"]), ElementsAre(program, "--version"));
  // The catalogue ran in the state folder with the owner pairs; the written
  // file has the tool keys in every model and everything else as it was.
  auto catalog = records("catalog");
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_THAT(strings(catalog[0]["catalog"]["argv"]),
              ElementsAre(program, "debug", "models", "-c", "model_provider=\"corp\"", "-c",
                          "model_providers.corp.env_key=\"CORP_KEY\"", "-c", "check_for_update_on_startup=false"));
  EXPECT_EQ(catalog[0]["catalog"]["cwd"], state);
  const std::string catalogPath = state + "/codex-model-catalog.json";
  EXPECT_EQ(adapter->catalog(), catalogPath);
  EXPECT_EQ(modeOf(catalogPath), 0600);
  auto written = json::Parse(readText(catalogPath), size_t{1} << 20);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (json::Value{{"models", json::Value::array({
                                                  {{"slug", "gpt-5.5"}, {"tool_mode", nullptr}, {"context_window", 400000},
                                                   {"extra", {{"a", 1}}}, {"apply_patch_tool_type", nullptr},
                                                   {"multi_agent_version", nullptr},
                                                   {"experimental_supported_tools", json::Value::array()}},
                                                  {{"slug", "gpt-5.5-mini"},
                                                   {"experimental_supported_tools", json::Value::array()},
                                                   {"tool_mode", nullptr}, {"apply_patch_tool_type", nullptr},
                                                   {"multi_agent_version", nullptr}},
                                              })},
                                   {"etag", "abc"}}));

  // The probe's command line, environment and lines.
  auto starts = records("start");
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> want = {program, "app-server", "-c", "model_provider=\"corp\"", "-c",
                                   "model_providers.corp.env_key=\"CORP_KEY\""};
  for (const auto& f : codexDisabledFeatures()) want.insert(want.end(), {"--disable", f});
  for (const auto& s : codexSettings()) want.insert(want.end(), {"-c", s});
  std::string quoted = state + "/codex-model-catalog.json";
  quoted.replace(quoted.find('"'), 1, "\\\"");
  want.insert(want.end(), {"-c", "model_catalog_json=\"" + quoted + "\""});
  EXPECT_THAT(strings(starts[0]["start"]["argv"]), ElementsAreArray(want));
  EXPECT_EQ(codexDisabledFeatures().size(), 21u);
  EXPECT_EQ(codexSettings().size(), 9u);
  EXPECT_EQ(starts[0]["start"]["catalogReadable"], true);
  EXPECT_EQ(starts[0]["start"]["cwd"], state);
  std::vector<std::string> env = strings(starts[0]["start"]["env"]);
  std::vector<std::string> wantEnv = baseAgentEnv(std::nullopt);
  for (const auto& e : {"CODEX_FAKE_SCRIPT=" + dir.Join("script.json"), "CODEX_FAKE_RECORD=" + dir.Join("record"),
                        "CODEX_HOME=" + home}) {
    wantEnv.push_back(e);
  }
  EXPECT_THAT(env, ElementsAreArray(wantEnv));
  auto ls = lines();
  ASSERT_GE(ls.size(), 5u);
  EXPECT_EQ(ls[0], (json::Value{{"id", 1},
                                {"method", "initialize"},
                                {"params", {{"clientInfo", {{"name", "qev-executor-sdk"}, {"version", "0.168.0"}}},
                                            {"capabilities", {{"experimentalApi", true}}}}}}));
  EXPECT_EQ(ls[1], (json::Value{{"method", "initialized"}, {"params", json::Value::object()}}));
  EXPECT_EQ(ls[2], (json::Value{{"id", 2}, {"method", "account/read"}, {"params", json::Value::object()}}));
  EXPECT_EQ(ls[3], (json::Value{{"id", 3}, {"method", "model/list"}, {"params", json::Value::object()}}));
  EXPECT_EQ(ls[4], (json::Value{{"id", 4}, {"method", "model/list"}, {"params", {{"cursor", "2"}}}}));
  for (const auto& l : ls) EXPECT_FALSE(l.contains("jsonrpc")) << l.dump();
  EXPECT_EQ(liveCodexes(), 0);  // the probe is stopped
  ::unsetenv("CODEX_TEST_SERVICE_ONLY");
}

TEST_F(CodexTest, StartRefusals) {
  const std::string platform(claudePlatformKey());
  struct tc {
    std::string name;
    json::Value script;
    std::function<void(ACPAgentOptions&)> edit;
    std::function<void()> setup;
    std::string message;  // the whole text, or with want == "prefix" its start
    std::string want = "exact";
    std::string code;
  };
  auto cmd = [this](std::vector<std::string> rest) {
    return [this, rest](ACPAgentOptions& o) {
      o.Command = {program};
      o.Command.insert(o.Command.end(), rest.begin(), rest.end());
    };
  };
  auto homeEnv = [this](std::vector<std::string> homes) {
    return [this, homes](ACPAgentOptions& o) {
      o.Env = {"CODEX_FAKE_SCRIPT=" + dir.Join("script.json")};
      for (const auto& h : homes) o.Env.push_back("CODEX_HOME=" + h);
    };
  };
  const std::string refusedHome = " which would configure the codex CLI beyond the platform's settings: refused "
                                  "(fail-closed); the QEV Codex home must hold only the owner's login";
  const std::string prefixes = "(model_provider=, model_providers.)";
  tc cases[] = {
      {"platform model", {}, [](ACPAgentOptions& o) { o.PlatformModel = true; }, {},
       "qevexecutor: the codex CLI uses the node owner's own credentials; PlatformModel (harness_model) is not allowed"},
      {"declared models", {}, [](ACPAgentOptions& o) { o.Models = {AgentModel{.ID = "m"}}; }, {},
       "qevexecutor: ACPAgentOptions.Models: the codex CLI reports the models its owner's account may use"},
      {"no home", {}, homeEnv({}), {},
       "qevexecutor: ACPAgentOptions.Env must set CODEX_HOME to the absolute path of the QEV Codex home, got \"\""},
      {"relative home", {}, homeEnv({"rel/home"}), {},
       "qevexecutor: ACPAgentOptions.Env must set CODEX_HOME to the absolute path of the QEV Codex home, got "
       "\"rel/home\""},
      {"the later home counts", {}, homeEnv({home, "x"}), {},
       "qevexecutor: ACPAgentOptions.Env must set CODEX_HOME to the absolute path of the QEV Codex home, got \"x\""},
      {"lone -c", {}, cmd({"-c", "model_provider=corp", "-c"}), {},
       "qevexecutor: the codex command takes only -c settings of the model provider " + prefixes +
           ", got argument 3"},
      {"model setting", {}, cmd({"-c", "model=gpt-5"}), {},
       "qevexecutor: the codex command takes only -c settings of the model provider " + prefixes +
           ", got the setting \"model\" at argument 2"},
      {"refused argument before a credential", {},
       cmd({"--token", "sk-live-123", "-c", "model_providers.corp.experimental_bearer_token=sk-live-123"}), {},
       "qevexecutor: the codex command takes only -c settings of the model provider " + prefixes +
           ", got argument 1"},
      {"refused setting before a credential", {},
       cmd({"-c", "model=sk-live-123", "-c", "model_providers.corp.experimental_bearer_token=sk-live-123"}), {},
       "qevexecutor: the codex command takes only -c settings of the model provider " + prefixes +
           ", got the setting \"model\" at argument 2"},
      {"token in an inline table", {},
       cmd({"-c", "model_providers.p={name=\"x\", experimental_bearer_token=\"sk-live-123\"}"}), {},
       "qevexecutor: the codex setting \"model_providers.p.experimental_bearer_token\" would put a credential",
       "prefix"},
      {"key in a table in an array", {},
       cmd({"-c", "model_providers.p.extra=[1, {name = 'a,b}', api_key = 'sk-live-123'}]"}), {},
       "qevexecutor: the codex setting \"model_providers.p.extra.api_key\" would put a credential", "prefix"},
      {"nested dotted key", {},
       cmd({"-c", "model_providers.p={ name = \"x\", auth . secret_value = \"sk-live-123\" }"}), {},
       "qevexecutor: the codex setting \"model_providers.p.auth.secret_value\" would put a credential", "prefix"},
      {"headers in a nested table", {},
       cmd({"-c", "model_providers.p={name=\"x\", auth={http_headers={X-Auth=\"sk-live-123\"}}}"}), {},
       "qevexecutor: the codex setting \"model_providers.p.auth.http_headers\" would put a credential", "prefix"},
      {"api key", {}, cmd({"-c", "model_providers.corp.api_key=\"sk-live-123\""}), {},
       "qevexecutor: the codex setting \"model_providers.corp.api_key\" would put a credential on the command line, "
       "where every local user can read it; name an environment variable for it (env_key, env_http_headers) and "
       "pass it in Env: refused (fail-closed)"},
      {"bearer token", {}, cmd({"-c", "model_providers.corp.experimental_bearer_token=sk-live-123"}), {},
       "qevexecutor: the codex setting \"model_providers.corp.experimental_bearer_token\" would put a credential",
       "prefix"},
      {"headers", {}, cmd({"-c", "model_providers.corp.http_headers={X-Auth=\"sk-live-123\"}"}), {},
       "qevexecutor: the codex setting \"model_providers.corp.http_headers\" would put a credential", "prefix"},
      {"config.toml", {}, {}, [this] { std::ofstream(home + "/config.toml") << ""; },
       "the Codex home " + home + " has config.toml," + refusedHome},
      {"dangling AGENTS.md", {}, {}, [this] { stdfs::create_symlink(dir.Join("nowhere"), home + "/AGENTS.md"); },
       "the Codex home " + home + " has AGENTS.md," + refusedHome},
      {"hooks.json", {}, {}, [this] { stdfs::create_directories(home + "/hooks.json"); },
       "the Codex home " + home + " has hooks.json," + refusedHome},
      {"unpinned version", {{"version", "0.170.0"}}, {}, {},
       "codex 0.170.0 is not a pinned release (supported: 0.168.0, 0.169.0): refused (fail-closed)"},
      {"bare version of another digest", {{"versionOutput", "0.169.0\n"}}, {}, {},
       program + " is not the pinned codex 0.169.0 binary for " + platform + " (sha256 ", "prefix"},
      {"version fails", {{"versionExit", 3}}, {}, {}, "codex --version: exit status 3"},
      {"catalogue not an object", {{"catalog", "[1]"}}, {}, {}, "codex debug models: ", "prefix"},
      {"catalogue without models", {{"catalog", "{}"}}, {}, {},
       "codex debug models reported no models: refused (fail-closed)"},
      {"catalogue of no models", {{"catalog", R"({"models":[]})"}}, {}, {},
       "codex debug models reported no models: refused (fail-closed)"},
      {"catalogue models not a list", {{"catalog", R"({"models":"x"})"}}, {}, {},
       "codex debug models reported no models: refused (fail-closed)"},
      {"catalogue model a string", {{"catalog", R"({"models":[{},"x"]})"}}, {}, {},
       "codex debug models: a model is not an object: refused (fail-closed)"},
      {"catalogue fails", {{"catalogExit", 2}}, {}, {}, "codex debug models: exit status 2"},
      {"signed out", {}, {}, [this] { stdfs::remove(home + "/auth.json"); },
       "agent_auth_required: codex is not signed in to the QEV Codex home " + home + " (CODEX_HOME=" + home +
           " codex login)",
       "exact", "agent_auth_required"},
      {"no visible model",
       {{"models", json::Value::array({{{"id", "h"}, {"hidden", true}}})}}, {}, {},
       "codex model/list reported no models: refused (fail-closed)"},
      {"initialize refused", {{"methods", {{"initialize", {{"error", {{"code", -32000}, {"message", "boom"}}}}}}}}, {}, {},
       "codex initialize: codex: boom (-32000): ", "prefix", "agent_unavailable"},
      {"account/read refused", {{"methods", {{"account/read", {{"error", {{"code", -32001}, {"message", "nope"}}}}}}}},
       {}, {}, "codex: nope (-32001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(home);
    stdfs::create_directories(home);
    std::ofstream(home + "/auth.json") << "{}";
    if (c.setup) c.setup();
    ACPAgentOptions o = opts(c.script.is_null() ? json::Value::object() : c.script);
    if (c.edit) c.edit(o);
    base::Error err = build(std::move(o));
    ASSERT_TRUE(err);
    if (c.want == "prefix") {
      EXPECT_THAT(err.message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(err.message(), c.message);
    }
    EXPECT_THAT(err.message(), Not(HasSubstr("sk-live-123")));
    if (!c.code.empty()) {
      EXPECT_EQ(agentCode(err), c.code);
    }
    EXPECT_EQ(liveCodexes(), 0);
  }
}

TEST_F(CodexTest, SlowVersionAndCatalogueRunsAreEndedAtTheirLimits) {
  struct tc {
    std::string name;
    json::Value script;
    std::string prefix;
  } cases[] = {
      {"version", {{"versionHangMs", 20000}}, "codex --version: "},
      {"catalogue", {{"catalogHangMs", 20000}}, "codex debug models: "},
      {"initialize", {{"methods", {{"initialize", {{"noAnswer", true}}}}}}, "codex initialize: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = std::chrono::steady_clock::now();
    base::Error err = buildWith(opts(c.script), [&](CodexAdapter& a) {
      if (c.name == "version") a.limits.version = 300ms;
      if (c.name == "catalogue") a.limits.catalog = 300ms;
      if (c.name == "initialize") a.limits.initialize = 300ms;
    });
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), StartsWith(c.prefix));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_EQ(liveCodexes(), 0);
  }
}

TEST_F(CodexTest, TheFileIsHashedBeforeAnythingRunsAndTheCheckedFileIsTheOneThatRuns) {
  // A digest pinned for no release: refused before the program ever ran.
  std::vector<Pin> other = {Pin{.Version = "0.168.0", .SHA256 = {{std::string(claudePlatformKey()), std::string(64, 'a')}}}};
  ACPAgentOptions o = opts();
  o.Codex.Pins = other;
  base::Error err = build(std::move(o));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr(program + " is not a pinned codex release for "));
  EXPECT_TRUE(records("version").empty());
  EXPECT_TRUE(records("catalog").empty());

  // Started; then another program is put in the file's place. The
  // conversations still run the file that was checked.
  ASSERT_FALSE(build(opts()));
  stdfs::copy_file(testsupport::FakeProgram("proc_sleeper"), dir.Join("bin/other"));
  stdfs::rename(dir.Join("bin/other"), program);
  auto conv = open(newConv("s1"));
  ASSERT_TRUE(conv) << conv.error().message();
  EXPECT_TRUE((*conv)->Ready());
  (void)(*conv)->Close(base::Context::Background());
}

// ---- The link ----

class CodexLinkTest : public CodexTest {
 protected:
  // A started adapter, and one more app-server of it.
  std::shared_ptr<CodexProc> spawnWith(const json::Value& script) {
    EXPECT_FALSE(build(opts(script)));
    if (!adapter) return nullptr;
    auto p = adapter->spawn(base::Context::Background());
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }
  // An app-server started directly, with hooks of the test.
  std::shared_ptr<CodexProc> startDirect(const json::Value& script, CodingAgentLaunch launch) {
    std::ofstream(dir.Join("script.json")) << script.dump();
    launch.path = program;
    launch.args = {program, "app-server"};
    launch.env = {"CODEX_FAKE_SCRIPT=" + dir.Join("script.json"), "CODEX_FAKE_RECORD=" + dir.Join("record"),
                  "CODEX_HOME=" + home};
    launch.dir = dir.path();
    launch.killGrace = 2s;
    auto p = CodexProc::start(std::move(launch));
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }
  std::vector<json::Value> answers() {
    std::vector<json::Value> out;
    for (auto& r : records("answer")) out.push_back(r["answer"]);
    return out;
  }
};

TEST_F(CodexLinkTest, CallsMatchTheirAnswersAndGiveUpCleanly) {
  auto proc = spawnWith({{"methods",
                          {{"slow", {{"delayMs", 400}, {"result", {{"n", "slow"}}}}},
                           {"fast", {{"result", {{"n", "fast"}}}}},
                           {"late", {{"delayMs", 300}, {"result", json::Value::object()}}},
                           {"stringly", {{"stringID", true}, {"result", json::Value::object()}}},
                           {"fails", {{"error", {{"code", -32050}, {"message", "it failed"}}}}},
                           {"bad", {{"result", "not an object"}}}}}});
  ASSERT_TRUE(proc);
  // Two calls at once: each its own answer, whatever the order.
  base::Result<json::RawValue> slow = std::unexpected(base::New("unset"));
  std::thread t([&] { slow = proc->call(base::Context::Background(), "slow", json::Value::object()); });
  auto fast = proc->call(base::Context::Background(), "fast", json::Value::object());
  t.join();
  ASSERT_TRUE(slow && fast);
  EXPECT_EQ(slow->bytes(), R"({"n":"slow"})");
  EXPECT_EQ(fast->bytes(), R"({"n":"fast"})");
  auto slowLine = linesOf("slow"), fastLine = linesOf("fast");
  ASSERT_EQ(slowLine.size(), 1u);
  ASSERT_EQ(fastLine.size(), 1u);
  EXPECT_EQ(std::abs(slowLine[0]["id"].get<int>() - fastLine[0]["id"].get<int>()), 1);

  // A caller that gave up, and an answer under a string id: both dropped,
  // later lines still read.
  for (const char* m : {"late", "stringly"}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    auto r = proc->call(ctx, m, json::Value::object());
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ctx.Err())) << r.error().message();
  }
  EXPECT_EQ(proc->waitingCalls(), 0u);
  ASSERT_TRUE(proc->call(base::Context::Background(), "fast", json::Value::object()));
  // An error answer and a result that does not decode.
  auto failed = proc->call(base::Context::Background(), "fails", json::Value::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "codex: it failed (-32050)");
  const auto* rpc = base::As<CodexRPCError>(failed.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32050);
  json::Value out = json::Value::object();
  std::map<std::string, int> typed;
  base::Error err = proc->call(base::Context::Background(), "bad", json::Value::object(), typed);
  ASSERT_TRUE(err);
  EXPECT_EQ(agentCode(err), "agent_protocol_error");
  EXPECT_THAT(err.message(), StartsWith("agent_protocol_error: codex bad result: "));
  EXPECT_EQ(proc->waitingCalls(), 0u);
  // After the end every call says how the process ended.
  proc->stop(2s);
  auto gone = proc->call(base::Context::Background(), "fast", json::Value::object());
  ASSERT_FALSE(gone);
  EXPECT_EQ(agentCode(gone.error()), "agent_unavailable");
  EXPECT_EQ(proc->waitingCalls(), 0u);
}

TEST_F(CodexLinkTest, NotificationsRequestsAndOddLines) {
  base::Mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  base::Notify release;  // raised once; every held request takes it in turn
  std::atomic<int> running{0};
  CodingAgentLaunch launch;
  launch.maxRequests = 2;
  launch.onNotification = [&](const std::string& method, const json::RawValue& params) {
    std::lock_guard lk(mu);
    seen.push_back(method + " " + params.bytes());
  };
  launch.onRequest = [&](const std::string& method, const json::RawValue&) -> base::Result<json::Value> {
    if (method == "hold") {
      ++running;
      (void)release.Wait(base::Context::Background());
      release.Signal();
      return json::Value{{"held", true}};
    }
    return std::unexpected(NewCodexRPCError(-32601, "unsupported request " + method));
  };
  json::Value steps = json::Value::array({
      {{"raw", R"({"id":null,"method":"turn/started","params":{"a":1}})"}},
      {{"raw", "   "}},
      {{"raw", "not json"}},
      {{"raw", R"({"id":"x1","result":{}})"}},
      {{"request", {{"id", "r-1"}, {"method", "item/tool/call"}, {"params", json::Value::object()}}}},
  });
  // Both workers held, counted as the reader reads: the third is refused.
  json::Value holds = json::Value::array({
      {{"request", {{"id", 11}, {"method", "hold"}}}},
      {{"request", {{"id", 12}, {"method", "hold"}}}},
      {{"request", {{"id", 13}, {"method", "hold"}}}},
  });
  json::Value finish = json::Value::array({{{"write", R"({"method":"item/completed","params":{"b":2}})"}}, {{"exit", 0}}});
  auto proc = startDirect({{"methods", {{"go", {{"before", steps}, {"result", json::Value::object()}}},
                                        {"hold", {{"before", holds}, {"result", json::Value::object()}}},
                                        {"finish", {{"before", finish}}}}}},
                          launch);
  ASSERT_TRUE(proc);
  struct releaser {
    base::Notify& n;
    ~releaser() { n.Signal(); }
  } unblock{release};
  ASSERT_TRUE(proc->call(base::Context::Background(), "go", json::Value::object()));
  ASSERT_TRUE(eventually([&] { return answers().size() == 1; }));
  ASSERT_TRUE(proc->call(base::Context::Background(), "hold", json::Value::object()));
  ASSERT_TRUE(eventually([&] {
    for (const auto& a : answers()) {
      if (a["id"] == 13) return true;
    }
    return false;
  }));
  release.Signal();
  ASSERT_TRUE(eventually([&] { return answers().size() >= 4; }));
  std::map<std::string, json::Value> byID;
  for (const auto& a : answers()) byID[a["id"].dump()] = a;
  EXPECT_EQ(byID["\"r-1\""], (json::Value{{"error", {{"code", -32601}, {"message", "unsupported request item/tool/call"}}}, {"id", "r-1"}}));
  EXPECT_EQ(byID["13"], (json::Value{{"error", {{"code", -32603}, {"message", "too many requests in flight"}}}, {"id", 13}}));
  EXPECT_EQ(byID["11"], (json::Value{{"result", {{"held", true}}}, {"id", 11}}));
  EXPECT_EQ(byID["12"], (json::Value{{"result", {{"held", true}}}, {"id", 12}}));
  // The output ends: its last line, without a line feed, is still handled.
  auto finished = proc->call(base::Context::Background(), "finish", json::Value::object());
  ASSERT_FALSE(finished);
  EXPECT_THAT(finished.error().message(), StartsWith("codex exited: "));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() >= 2;
  }));
  std::lock_guard lk(mu);
  EXPECT_THAT(seen, ElementsAre("turn/started {\"a\":1}", "item/completed {\"b\":2}"));
}

TEST_F(CodexLinkTest, AnOverlongLineStopsTheProcess) {
  CodingAgentLaunch launch;
  launch.maxLine = size_t{1} << 20;
  base::Mutex mu;
  std::vector<std::string> logs;  // guarded by mu
  launch.log = [&](std::string_view level, const std::string& message, const base::Error&) {
    std::lock_guard lk(mu);
    logs.push_back(std::string(level) + " " + message);
  };
  auto proc = startDirect({{"methods", {{"go", {{"before", json::Value::array({{{"endless", true}}})}}}}}}, launch);
  ASSERT_TRUE(proc);
  auto r = proc->call(base::Context::Background(), "go", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("codex exited: "));
  EXPECT_TRUE(proc->ended());
  std::lock_guard lk(mu);
  EXPECT_THAT(logs, testing::Contains(std::string(LogWarn) + " codex wrote a line over 1 MiB; stopping it"));
}

TEST_F(CodexLinkTest, StopClimbsTheLadderAndExitTextSaysHow) {
  struct tc {
    std::string name;
    json::Value script;
    std::string exit;
  } cases[] = {
      {"closes at the end of input", json::Value::object(), "exited cleanly (exit status 0): "},
      {"ignores the end of input", {{"ignoreEOF", true}}, "signal: SIGTERM: "},
      {"ignores SIGTERM too", {{"ignoreEOF", true}, {"ignoreTerm", true}}, "signal: SIGKILL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = startDirect(c.script, {});
    ASSERT_TRUE(proc);
    ASSERT_TRUE(proc->call(base::Context::Background(), "initialize", json::Value::object()));
    proc->stop(300ms);
    EXPECT_TRUE(proc->ended());
    EXPECT_EQ(proc->exitText(), c.exit);
  }
  auto proc = startDirect({{"methods", {{"go", {{"before", json::Value::array({{{"stderr", "first"}}, {{"stderr", "fatal: gone"}}, {{"exit", 4}}})}}}}}}, {});
  ASSERT_TRUE(proc);
  auto r = proc->call(base::Context::Background(), "go", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codex exited: exit status 4: fatal: gone");
}

// Off until the fake reads the answers of its flood: in a sanitizer build the
// adapter's answers fill the pipe of a program that never reads them, the
// reader blocks on that write and the call below waits out its limit.
TEST_F(CodexLinkTest, DISABLED_DestroyingTheProcessWhileItsReaderDrainsRequestsIsSafe) {
  // A child in a session of its own keeps writing requests after the
  // program is killed, so the reader is still handing them on while the
  // record goes.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto seen = std::make_shared<std::atomic<int>>(0);
    CodingAgentLaunch launch;
    launch.onRequest = [seen](const std::string&, const json::RawValue&) -> base::Result<json::Value> {
      ++*seen;
      return json::Value::object();
    };
    json::Value flood = json::Value::array({{{"fork", {{"setsid", true}, {"flood", "item/tool/call"}}}}});
    auto proc = startDirect({{"methods", {{"go", {{"before", flood}, {"result", json::Value::object()}}}}}}, launch);
    ASSERT_TRUE(proc);
    ASSERT_TRUE(proc->call(base::Context::Background(), "go", json::Value::object()));
    ASSERT_TRUE(eventually([&] { return seen->load() > 100; }));
    proc.reset();
  }
}

TEST_F(CodexLinkTest, AChildForkedBeforeTheLeaderEndedIsGoneAfterClose) {
  // The program forks a sleeping child of its own group and exits: once the
  // leader is reaped the group is killed, so nothing is left behind.
  const std::string pidFile = dir.Join("child.pid");
  json::Value steps = json::Value::array({{{"fork", {{"pidFile", pidFile}}}}, {{"waitFile", pidFile}}, {{"exit", 0}}});
  auto proc = startDirect({{"methods", {{"go", {{"before", steps}}}}}}, {});
  ASSERT_TRUE(proc);
  auto r = proc->call(base::Context::Background(), "go", json::Value::object());
  ASSERT_FALSE(r);
  ASSERT_TRUE(stdfs::exists(pidFile));
  const int child = std::stoi(readText(pidFile));
  proc.reset();
  // Killed; whoever it was handed to reaps it (a zombie counts as gone).
  auto gone = [child] {
    std::string stat = readText("/proc/" + std::to_string(child) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  };
  EXPECT_TRUE(eventually(gone));
}

// ---- Conversations ----

class CodexConvTest : public CodexTest {
 protected:
  void SetUp() override {
    CodexTest::SetUp();
    ACPAgentOptions o = opts();
    o.Command = {program, "-c", "model_provider=\"corp\""};
    ASSERT_FALSE(build(std::move(o)));
  }
  json::Value threadRecord(const std::string& ref) {
    auto v = json::Parse(readText(state + "/codex-threads/" + recordName(ref)), 1 << 20);
    return v ? *v : json::Value();
  }
  std::vector<std::string> coreSorted() {
    std::vector<std::string> names(coreTools().begin(), coreTools().end());
    std::sort(names.begin(), names.end());
    return names;
  }
  const BrainTool observe{.Name = "computer_observe", .Description = "look", .Parameters = {{"type", "object"}}};
};

TEST_F(CodexConvTest, ANewThreadIsRecordedSuspendedResumedAndClosed) {
  const std::string ref = "s1@00000000000000a1";
  auto conv = open(newConv(ref, {observe}));
  ASSERT_TRUE(conv) << conv.error().message();
  EXPECT_TRUE((*conv)->Ready());
  EXPECT_EQ((*conv)->Ref(), ref);
  auto started = linesOf("thread/start");
  ASSERT_EQ(started.size(), 1u);
  const json::Value& p = started[0]["params"];
  EXPECT_EQ(p["cwd"], dir.Join("work/w"));
  EXPECT_EQ(p["baseInstructions"], "be brief");
  EXPECT_EQ(p["approvalPolicy"], "untrusted");
  EXPECT_EQ(p["sandbox"], "read-only");
  std::vector<std::string> names;
  for (const auto& s : p["dynamicTools"]) {
    EXPECT_EQ(s["type"], "function");
    EXPECT_TRUE(s.contains("description") && s.contains("inputSchema"));
    names.push_back(s["name"].get<std::string>());
  }
  EXPECT_THAT(names, ElementsAre("bash", "read", "write", "edit", "glob", "grep", "computer_observe"));
  EXPECT_EQ(p["dynamicTools"][6]["inputSchema"], (json::Value{{"type", "object"}}));
  // The record: folder 0700, file 0600, the thread and the sorted names.
  const std::string thread = std::dynamic_pointer_cast<CodexConv>(*conv)->thread().Thread;
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(modeOf(state + "/codex-threads"), 0700);
  EXPECT_EQ(modeOf(state + "/codex-threads/" + recordName(ref)), 0600);
  EXPECT_EQ(threadRecord(ref), (json::Value{{"thread", thread},
                                            {"tools", {"bash", "computer_observe", "edit", "glob", "grep", "read", "write"}}}));
  EXPECT_TRUE(testsupport::ListDir(state + "/codex-threads").size() == 1);

  // The open conversation again: a tool it was not started with is refused,
  // the conversation stays usable without it.
  BrainOpen again = reopen(ref);
  again.Current = *conv;
  again.Tools = {observe, BrainTool{.Name = "ask_user_question"}};
  auto refused = open(again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "agent_error: the codex conversation of s1 was started without the tool ask_user_question and codex fixes "
            "a conversation's tools when it starts; start a new session to use it");
  again.Tools = {observe};
  auto same = open(again);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), conv->get());

  // Suspended: the record stays.
  ASSERT_FALSE((*conv)->Suspend(base::Context::Background()));
  EXPECT_FALSE((*conv)->Ready());
  EXPECT_EQ(threadRecord(ref)["thread"], thread);
}

TEST_F(CodexConvTest, SuspendThenOpenResumesAndCloseLosesIt) {
  const std::string ref = "s1@00000000000000b2";
  auto conv = open(newConv(ref));
  ASSERT_TRUE(conv) << conv.error().message();
  const std::string thread = std::dynamic_pointer_cast<CodexConv>(*conv)->thread().Thread;
  ASSERT_FALSE((*conv)->Suspend(base::Context::Background()));
  EXPECT_FALSE((*conv)->Ready());
  EXPECT_EQ(threadRecord(ref)["thread"], thread);

  auto resumed = open(reopen(ref));
  ASSERT_TRUE(resumed) << resumed.error().message();
  auto resumes = linesOf("thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0]["params"], (json::Value{{"cwd", dir.Join("work/w")},
                                               {"baseInstructions", "be brief"},
                                               {"approvalPolicy", "untrusted"},
                                               {"sandbox", "read-only"},
                                               {"threadId", thread}}));
  ASSERT_EQ(records("resumed").size(), 1u);
  EXPECT_EQ(records("resumed")[0]["resumed"]["thread"], thread);

  ASSERT_FALSE((*resumed)->Close(base::Context::Background()));
  EXPECT_FALSE(stdfs::exists(state + "/codex-threads/" + recordName(ref)));
  auto lost = open(reopen(ref));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrConversationLost));
  EXPECT_EQ(lost.error().message(), "codex conversation " + ref + ": the local conversation is gone");
}

TEST_F(CodexConvTest, HistoryIsRebuiltAsARolloutTheProgramResumes) {
  const std::string ref = "s1@00000000000000c3";
  BrainOpen req = newConv(ref, {observe});
  auto event = [](std::string type, json::Value payload, std::string id = "") {
    return SessionHistoryEvent{.ID = std::move(id), .Type = std::move(type), .Payload = std::move(payload)};
  };
  req.History = {
      event("user.message", {{"content", "hi"}}),
      event("agent.tool_use", {{"name", "bash"}, {"input", {{"command", "ls"}}}}, "call_1"),
      event("agent.tool_result", {{"tool_use_id", "call_1"}, {"content", "a.txt"}, {"is_error", false}}),
      event("agent.message", {{"content", "done"}}),
  };

  auto conv = open(req);
  ASSERT_TRUE(conv) << conv.error().message();
  EXPECT_TRUE(linesOf("thread/start").empty());
  auto rollouts = filesUnder(home + "/sessions", "rollout-");
  ASSERT_EQ(rollouts.size(), 1u);
  const std::string thread = std::dynamic_pointer_cast<CodexConv>(*conv)->thread().Thread;
  EXPECT_THAT(rollouts[0], testing::EndsWith("-" + thread + ".jsonl"));
  EXPECT_EQ(modeOf(rollouts[0]), 0600);
  EXPECT_EQ(modeOf(stdfs::path(rollouts[0]).parent_path().string()), 0700);
  auto resumed = records("resumed");
  ASSERT_EQ(resumed.size(), 1u);
  const json::Value& ls = resumed[0]["resumed"]["lines"];
  ASSERT_EQ(ls.size(), 5u);
  const std::string stamp = ls[0]["timestamp"].get<std::string>();
  EXPECT_EQ(stamp.size(), 24u);
  for (const auto& l : ls) EXPECT_EQ(l["timestamp"], stamp);
  const json::Value& meta = ls[0]["payload"];
  EXPECT_EQ(ls[0]["type"], "session_meta");
  EXPECT_EQ(meta["id"], thread);
  EXPECT_EQ(meta["session_id"], thread);
  EXPECT_EQ(meta["timestamp"], stamp);
  EXPECT_EQ(meta["cwd"], dir.Join("work/w"));
  EXPECT_EQ(meta["originator"], "qev-executor-sdk");
  EXPECT_EQ(meta["cli_version"], "0.168.0");
  EXPECT_EQ(meta["model_provider"], "corp");
  EXPECT_EQ(meta["base_instructions"], (json::Value{{"text", "be brief"}}));
  EXPECT_EQ(meta["dynamic_tools"].size(), 7u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(ls[i]["type"], "response_item");
  EXPECT_EQ(ls[1]["payload"], (json::Value{{"type", "message"}, {"role", "user"},
                                           {"content", json::Value::array({{{"type", "input_text"}, {"text", "hi"}}})}}));
  EXPECT_EQ(ls[2]["payload"], (json::Value{{"type", "function_call"}, {"name", "bash"},
                                           {"arguments", R"({"command":"ls"})"}, {"call_id", "call_1"}}));
  EXPECT_EQ(ls[3]["payload"], (json::Value{{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "a.txt"}}));
  EXPECT_EQ(ls[4]["payload"],
            (json::Value{{"type", "message"}, {"role", "assistant"},
                         {"content", json::Value::array({{{"type", "output_text"}, {"text", "done"}}})}}));
  EXPECT_EQ(threadRecord(ref)["thread"], thread);
}

TEST_F(CodexConvTest, RecordsThatCannotBeResumed) {
  auto writeRecord = [&](const std::string& ref, const std::string& text) {
    stdfs::create_directories(state + "/codex-threads");
    std::ofstream(state + "/codex-threads/" + recordName(ref)) << text;
  };
  auto core = coreSorted();
  auto recordOf = [&](const std::string& thread) {
    return json::Value{{"thread", thread}, {"tools", core}}.dump();
  };
  stdfs::create_directories(home + "/archived_sessions");
  stdfs::create_directories(home + "/sessions/2026/01/02");
  std::ofstream(home + "/archived_sessions/rollout-2026-01-01T00-00-00-t-arch.jsonl") << "{}\n";
  std::ofstream(home + "/sessions/2026/01/02/rollout-2026-01-02T00-00-00-abc.jsonl") << "{}\n";
  std::ofstream(home + "/sessions/2026/01/02/rollout-2026-01-02T00-00-00-t-gone.jsonl") << "{}\n";

  // An archived rollout passes the check and is resumed.
  writeRecord("s1@0000000000000001", recordOf("t-arch"));
  auto archived = open(reopen("s1@0000000000000001"));
  ASSERT_TRUE(archived) << archived.error().message();
  (void)(*archived)->Suspend(base::Context::Background());

  struct tc {
    std::string name, record, message;
    bool lost = false;
  } cases[] = {
      {"no record", "", "codex conversation s1@00000000000000d1: the local conversation is gone", true},
      {"no rollout", recordOf("t-none"), "codex conversation s1@00000000000000d1: the local conversation is gone", true},
      {"a pattern for an id", recordOf("a*c"), "codex conversation s1@00000000000000d1: the local conversation is gone",
       true},
      {"a folder in the id", recordOf("02/rollout-2026-01-02T00-00-00-abc"),
       "codex conversation s1@00000000000000d1: the local conversation is gone", true},
      {"not json", "not json",
       "codex thread record of s1@00000000000000d1 is unreadable: ", false},
      {"not an object", "[1]", "codex thread record of s1@00000000000000d1 is unreadable: ", false},
      {"empty thread", R"({"thread":"","tools":[]})",
       "codex thread record of s1@00000000000000d1 is unreadable: the record names no thread", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(state + "/codex-threads");
    if (!c.record.empty()) writeRecord("s1@00000000000000d1", c.record);
    auto r = open(reopen("s1@00000000000000d1"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.message));
    EXPECT_EQ(base::Is(r.error(), ErrConversationLost), c.lost);
    if (!c.lost) {
      EXPECT_EQ(agentCode(r.error()), "agent_error");
    }
  }
  EXPECT_EQ(liveCodexes(), 0);

  // The program itself says it lost the thread.
  writeRecord("s1@00000000000000d2", recordOf("t-gone"));
  std::ofstream(dir.Join("script.json"))
      << json::Value{{"methods", {{"thread/resume", {{"error", {{"code", -32600}, {"message", "no rollout found for thread id t-gone"}}}}}}}}.dump();
  auto gone = open(reopen("s1@00000000000000d2"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrConversationLost));
  EXPECT_EQ(gone.error().message(),
            "codex thread t-gone of conversation s1@00000000000000d2: the local conversation is gone");
  EXPECT_TRUE(stdfs::exists(state + "/codex-threads/" + recordName("s1@00000000000000d2")));
  EXPECT_EQ(liveCodexes(), 0);
}

TEST_F(CodexConvTest, RefsOfOtherSessionsAndAClosedAdapterAreRefused) {
  struct tc {
    std::string ref;
    bool ok;
  } cases[] = {{"s1", true}, {"s1@00000000000000e1", true}, {"s2@00000000000000e1", false}, {"s10", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = open(newConv(c.ref));
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (r) {
      (void)(*r)->Close(base::Context::Background());
    } else {
      EXPECT_EQ(r.error().message(), "the local conversation " + c.ref + " is not this session's (s1)");
    }
  }
  std::ofstream(home + "/AGENTS.md") << "x";
  auto r = open(newConv("s1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(agentCode(r.error()), "agent_unavailable");
  EXPECT_THAT(r.error().message(), HasSubstr("has AGENTS.md"));
  stdfs::remove(home + "/AGENTS.md");
  auto open1 = open(newConv("s1@00000000000000e2"));
  ASSERT_TRUE(open1);
  ASSERT_FALSE(adapter->Close());
  EXPECT_FALSE((*open1)->Ready());
  r = open(newConv("s1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agent unavailable: the adapter is closed");
  EXPECT_EQ(liveCodexes(), 0);
}

// ---- A run-as account ----

TEST_F(CodexTest, ARunAsAccountOwnsTheCatalogueAndTheRebuiltRollout) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another account needs root";
  core->Close();
  auto c = NewCore({.WorkRoot = dir.Join("work65534"), .MaxSessions = 4,
                    .RunAs = RunAs{.UID = 65534, .GID = 65534, .Groups = {65534}, .Home = "/nonexistent", .User = "nobody"}});
  ASSERT_TRUE(c) << c.error().message();
  core = *c;
  // The home is the account's own; the service makes nothing in it yet.
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  std::ofstream(dir.Join("record")) << "";
  ASSERT_EQ(::chmod(dir.Join("record").c_str(), 0666), 0);  // the fake records as the account
  ASSERT_FALSE(build(opts()));
  ASSERT_EQ(records("version").size(), 1u);
  EXPECT_EQ(records("version")[0]["version"]["uid"], 65534);
  ASSERT_EQ(records("catalog").size(), 1u);
  EXPECT_EQ(records("catalog")[0]["catalog"]["uid"], 65534);
  EXPECT_EQ(ownerOf(adapter->catalog()), 65534);
  EXPECT_EQ(modeOf(adapter->catalog()), 0600);
  auto probe = records("start");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0]["start"]["uid"], 65534);
  EXPECT_EQ(probe[0]["start"]["gid"], 65534);
  EXPECT_EQ(probe[0]["start"]["catalogReadable"], true);
  std::vector<std::string> env = strings(probe[0]["start"]["env"]);
  EXPECT_THAT(env, testing::Contains("HOME=/nonexistent"));
  EXPECT_THAT(env, testing::Contains("USER=nobody"));

  // A conversation rebuilt from history: the day folders and the rollout
  // are the account's, and codex, running as it, reads the thread.
  stdfs::create_directories(dir.Join("work65534/w"));
  BrainOpen req{.SessionID = "s9", .New = "s9@00000000000000f1", .Cwd = dir.Join("work65534/w"), .SystemPrompt = "x"};
  req.History = {SessionHistoryEvent{.Type = "user.message", .Payload = {{"content", "hi"}}}};
  auto conv = adapter->Open(base::Context::Background(), req);
  ASSERT_TRUE(conv) << conv.error().message();
  auto rollouts = filesUnder(home + "/sessions", "rollout-");
  ASSERT_EQ(rollouts.size(), 1u);
  EXPECT_EQ(ownerOf(rollouts[0]), 65534);
  for (auto p = stdfs::path(rollouts[0]).parent_path(); p.string() != home; p = p.parent_path()) {
    EXPECT_EQ(ownerOf(p.string()), 65534) << p;
    EXPECT_EQ(modeOf(p.string()), 0700) << p;
  }
  ASSERT_EQ(records("resumed").size(), 1u);
  EXPECT_EQ(records("resumed")[0]["resumed"]["lines"].size(), 2u);
  // And it writes its own threads beside it.
  auto fresh = adapter->Open(base::Context::Background(),
                             BrainOpen{.SessionID = "s9", .New = "s9@00000000000000f2", .Cwd = dir.Join("work65534/w")});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(filesUnder(home + "/sessions", "rollout-").size(), 2u);
  (void)(*fresh)->Close(base::Context::Background());
  (void)(*conv)->Close(base::Context::Background());
}

}  // namespace
}  // namespace codextest
}  // namespace qevexecutor
