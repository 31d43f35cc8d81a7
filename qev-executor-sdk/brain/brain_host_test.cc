#include "qev-executor-sdk/brain/brain_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/text.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/unix_process.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An adapter that reports what it was told and answers as configured.
class testAdapter : public BrainAdapter {
 public:
  base::Error Close() override {
    ++closed;
    return closeErr;
  }
  base::Result<std::shared_ptr<BrainSession>> Open(const base::Context&, const BrainOpen&) override {
    return std::unexpected(base::New("not here"));
  }
  base::Result<BrainCapabilities> Start(const base::Context&, const BrainEnv& e) override {
    ++started;
    env = e;
    if (e.Log) e.Log(LogDebug, "adapter started", {});
    if (startErr) return std::unexpected(startErr);
    return caps;
  }
  bool localBrowserProfile() const override { return browserMarker; }

  BrainCapabilities caps;
  base::Error startErr, closeErr;
  bool browserMarker = false;
  int started = 0;
  int closed = 0;
  BrainEnv env;
};

class BrainHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 16});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
  }
  void TearDown() override {
    if (core) core->Close();
  }
  ACPAgentOptions opts() {
    ACPAgentOptions o;
    o.Command = {"/opt/agent/bin/agent", "--acp"};
    o.StateDir = dir.Join("state/brain");
    o.Core = core;
    o.Upstream.BaseURL = "https://models.example/";
    o.Clock = &clock;
    o.OnLog = [this](const LogEvent& e) {
      std::lock_guard lk(logMu);
      logs.push_back(e);
    };
    return o;
  }
  base::Result<std::shared_ptr<BrainHost>> build(ACPAgentOptions o) {
    return NewBrainHost(base::Context::Background(), adapter, std::move(o));
  }
  std::vector<LogEvent> logsCopy() {
    std::lock_guard lk(logMu);
    return logs;
  }

  testsupport::TempDir dir;
  std::shared_ptr<Core> core;
  std::shared_ptr<testAdapter> adapter = std::make_shared<testAdapter>();
  base::FakeClock clock;
  base::Mutex logMu;
  std::vector<LogEvent> logs;
};

TEST_F(BrainHostTest, OptionErrors) {
  struct tc {
    std::string name;
    std::function<void(ACPAgentOptions&)> change;
    std::string want;
  };
  std::vector<tc> cases = {
      {"no command", [](ACPAgentOptions& o) { o.Command.clear(); },
       "qevexecutor: ACPAgentOptions.Command, Core and StateDir are required"},
      {"no core", [](ACPAgentOptions& o) { o.Core = nullptr; },
       "qevexecutor: ACPAgentOptions.Command, Core and StateDir are required"},
      {"no state folder", [](ACPAgentOptions& o) { o.StateDir.clear(); },
       "qevexecutor: ACPAgentOptions.Command, Core and StateDir are required"},
      {"bare program", [](ACPAgentOptions& o) { o.Command = {"korvi\tacp"}; },
       "qevexecutor: ACPAgentOptions.Command[0] must be an absolute path, got \"korvi\\tacp\" (no PATH lookup)"},
      {"header with a space", [](ACPAgentOptions& o) { o.Upstream.SessionHeader = "X Session"; },
       "qevexecutor: ACPAgentOptions.Upstream.SessionHeader \"X Session\" is not an HTTP header name"},
      {"fourth policy word", [](ACPAgentOptions& o) { o.ToolPolicy = {{"bash", "allow"}, {"read", "maybe"}}; },
       "qevexecutor: ACPAgentOptions.ToolPolicy[\"read\"] = \"maybe\": the tool must be named and the value allow, "
       "ask or deny"},
      {"unnamed tool", [](ACPAgentOptions& o) { o.ToolPolicy = {{"", "deny"}}; },
       "qevexecutor: ACPAgentOptions.ToolPolicy[\"\"] = \"deny\": the tool must be named and the value allow, ask or "
       "deny"},
      {"repeated model", [](ACPAgentOptions& o) { o.Models = {{.ID = "m1"}, {.ID = "m2"}, {.ID = "m1"}}; },
       "qevexecutor: ACPAgentOptions.Models: model ids must be set and distinct, got \"m1\""},
      {"empty model id", [](ACPAgentOptions& o) { o.Models = {{.ID = ""}}; },
       "qevexecutor: ACPAgentOptions.Models: model ids must be set and distinct, got \"\""},
      {"repeated level", [](ACPAgentOptions& o) { o.Models = {{.ID = "m", .ThinkingLevels = {"high", "high"}}}; },
       "qevexecutor: ACPAgentOptions.Models[m].ThinkingLevels: \"high\" must be one of none, minimal, low, medium, "
       "high, xhigh, max, once"},
      {"level outside the seven", [](ACPAgentOptions& o) { o.Models = {{.ID = "m", .ThinkingLevels = {"turbo"}}}; },
       "qevexecutor: ACPAgentOptions.Models[m].ThinkingLevels: \"turbo\" must be one of none, minimal, low, medium, "
       "high, xhigh, max, once"},
      {"default not a level",
       [](ACPAgentOptions& o) { o.Models = {{.ID = "m", .ThinkingLevels = {"high"}, .DefaultThinkingLevel = "low"}}; },
       "qevexecutor: ACPAgentOptions.Models[m].DefaultThinkingLevel \"low\" is not one of its ThinkingLevels"},
      {"relative session files root", [](ACPAgentOptions& o) { o.SessionFilesRoot = "sessions"; },
       "qevexecutor: ACPAgentOptions.SessionFilesRoot must be an absolute path, got \"sessions\""},
      {"unknown mount", [](ACPAgentOptions& o) { o.SessionMounts = std::vector<std::string>{"uploads", "tmp"}; },
       "qevexecutor: ACPAgentOptions.SessionMounts: \"tmp\" is not uploads, skills, outputs or memory"},
      {"too many resident", [](ACPAgentOptions& o) { o.MaxResidentSessions = 20; },
       "qevexecutor: ACPAgentOptions.MaxResidentSessions 20 exceeds the Core's MaxSessions 16"},
      {"missing allowed root", [this](ACPAgentOptions& o) { o.AllowedRoots = {dir.Join("nowhere")}; },
       "qevexecutor: allowed root \"" + dir.Join("nowhere") + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = opts();
    c.change(o);
    auto host = build(o);
    ASSERT_FALSE(host);
    EXPECT_THAT(host.error().message(), StartsWith(c.want));
    if (!c.want.ends_with(": ")) {
      EXPECT_EQ(host.error().message(), c.want);
    }
  }
  EXPECT_EQ(adapter->started, 0) << "no adapter is started for bad options";

  // An adapter that cannot start ends construction with its own error.
  adapter->startErr = base::New("agent will not run");
  auto host = build(opts());
  ASSERT_FALSE(host);
  EXPECT_TRUE(base::Is(host.error(), adapter->startErr));
  EXPECT_EQ(host.error().message(), "agent will not run");
}

TEST_F(BrainHostTest, CompletesTheOptions) {
  struct tc {
    int64_t resident, maxSessions;
    int64_t wantResident, wantMax;
  };
  for (const auto& c : std::vector<tc>{{0, 8, 12, 8}, {0, 100, 100, 100}, {10, 0, 10, 8}, {5, 8, 8, 8}, {16, 4, 16, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.resident << "/" << c.maxSessions);
    auto o = opts();
    o.MaxResidentSessions = c.resident;
    o.MaxSessions = c.maxSessions;
    auto host = build(o);
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ((*host)->MaxResidentSessions(), c.wantResident);
    EXPECT_EQ((*host)->options().MaxSessions, c.wantMax);
  }

  std::filesystem::create_directories(dir.Join("real/root"));
  std::filesystem::create_symlink(dir.Join("real"), dir.Join("link"));
  auto o = opts();
  o.AllowedRoots = {dir.Join("link/root")};
  o.Env = {"A=1"};
  o.HarnessID = "h1";
  o.Upstream.Model = "up-model";
  o.Models = {{.ID = "m", .ThinkingLevels = {"low"}}};
  adapter->started = 0;
  auto host = build(o);
  ASSERT_TRUE(host) << host.error().message();
  const auto& done = (*host)->options();
  EXPECT_EQ(done.Model, "up-model");
  EXPECT_EQ(done.SystemPrompt, DefaultACPSystemPrompt);
  EXPECT_THAT(done.SystemPrompt, HasSubstr("in the working directory %s; use paths under it."));
  EXPECT_EQ(done.CancelGrace, 10s);
  EXPECT_EQ(done.KillGrace, 3s);
  EXPECT_EQ(done.AllowedRoots, std::vector<std::string>{std::filesystem::canonical(dir.Join("real/root")).string()});
  EXPECT_EQ(adapter->started, 1);
  EXPECT_EQ(adapter->env.Command, o.Command);
  EXPECT_EQ(adapter->env.Env, o.Env);
  EXPECT_EQ(adapter->env.StateDir, o.StateDir);
  EXPECT_EQ(adapter->env.HarnessID, "h1");
  EXPECT_EQ(adapter->env.KillGrace, 3s);
  EXPECT_EQ(adapter->env.CancelGrace, 10s);
  EXPECT_EQ(adapter->env.Models.size(), 1u);
  EXPECT_FALSE(adapter->env.RunAs);
  // The adapter logs through the host.
  bool seen = false;
  for (const auto& l : logsCopy()) seen |= l.Message == "adapter started" && l.Level == "debug";
  EXPECT_TRUE(seen);

  // The state folder and its missing parents are made 0700.
  struct stat st;
  ASSERT_EQ(::stat(o.StateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  o = opts();
  o.Upstream.Model.clear();
  ASSERT_TRUE(build(o));
  EXPECT_EQ(adapter->env.Upstream.BaseURL, "https://models.example/");
}

TEST_F(BrainHostTest, StateFolderGoesToTheRunAsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  core->Close();
  auto c = NewCore({.WorkRoot = dir.Join("work2"), .RunAs = RunAs{.UID = 65534, .GID = 65534}});
  ASSERT_TRUE(c) << c.error().message();
  core = *c;
  auto o = opts();
  auto host = build(o);
  ASSERT_TRUE(host) << host.error().message();
  struct stat st;
  ASSERT_EQ(::lstat(o.StateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(adapter->env.RunAs->UID, 65534u);

  // A state folder that is a link: the link is given away, never its target.
  std::filesystem::create_directories(dir.Join("target"));
  std::filesystem::create_symlink(dir.Join("target"), dir.Join("statelink"));
  o = opts();
  o.StateDir = dir.Join("statelink");
  ASSERT_TRUE(build(o));
  ASSERT_EQ(::stat(dir.Join("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(BrainHostTest, Capability) {
  adapter->caps.Harness = {.ID = "korvi", .Version = "1.0+korvi7", .Protocol = "acp/1", .ImageInputs = false};
  adapter->caps.ImageInputs = true;
  adapter->caps.HostTools = true;
  adapter->caps.CustomTools = true;
  adapter->caps.Steering = true;
  adapter->caps.InputSkills = true;
  adapter->caps.ThinkingLevels = {"low", "high"};
  auto o = opts();
  o.PlatformModel = true;
  o.MaxSessions = 5;
  o.Models = {{.ID = "m", .DisplayName = "M", .ThinkingLevels = {"low", "medium"}, .DefaultThinkingLevel = "medium"}};
  auto host = build(o);
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(json::Encode(ToJSON((*host)->Capability())).value(),
            R"({"enabled":true,"models":[{"id":"m","display_name":"M","thinking_levels":["low"]}],)"
            R"("permission_modes":["default","accept_edits"],"interaction_kinds":["permission"],"steering":true,)"
            R"("max_sessions":5,"turn_resume":true,"platform_credentials":["platform_tools","harness_model"],)"
            R"("custom_tools":true,"platform_tools":true,)"
            R"("harness":{"id":"korvi","version":"1.0+korvi7","protocol":"acp/1","image_inputs":true},)"
            R"("harnesses":[{"id":"korvi","version":"1.0+korvi7","protocol":"acp/1","image_inputs":true}],)"
            R"("input_skills":true})");

  struct tc {
    std::string name;
    bool platformTools, inputFiles, image, hostTools;
    bool wantFileInputs, wantHostTools, wantPlatformTools;
    std::string wantCred;
  };
  std::vector<tc> cases = {
      {"platform tools on", true, false, true, true, true, true, false, "brain_tools"},
      {"platform tools on, adapter without host tools", true, false, true, false, true, false, false, "brain_tools"},
      {"input files hook", false, true, true, true, true, false, true, "platform_tools"},
      {"no image inputs", true, true, false, true, false, true, false, "brain_tools"},
      {"neither files nor platform tools", false, false, true, true, false, false, true, "platform_tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->caps.ImageInputs = c.image;
    adapter->caps.HostTools = c.hostTools;
    auto o2 = opts();
    o2.PlatformTools = c.platformTools;
    if (c.inputFiles) {
      o2.InputFiles = [](const base::Context&, const ACPInputFile&) -> base::Result<std::unique_ptr<base::http::Reader>> {
        return std::unexpected(base::New("none"));
      };
    }
    auto h = build(o2);
    ASSERT_TRUE(h);
    auto cap = (*h)->Capability();
    EXPECT_EQ(cap.FileInputs, c.wantFileInputs);
    EXPECT_EQ(cap.HostTools, c.wantHostTools);
    EXPECT_EQ(cap.PlatformTools, c.wantPlatformTools);
    EXPECT_EQ(cap.PlatformCredentials, std::vector<std::string>{c.wantCred});
    EXPECT_FALSE(cap.BrowserExistingProfile);
    EXPECT_EQ(cap.Harness->ImageInputs, c.image);
  }
}

TEST_F(BrainHostTest, AdvertisedModels) {
  // The adapter's own list wins; with owner credentials it is also the harness's.
  adapter->caps.Models = std::vector<AgentModel>{{.ID = "own"}};
  adapter->caps.ModelCredentials = "owner";
  auto o = opts();
  o.Models = {{.ID = "opt", .ThinkingLevels = {"low"}}};
  auto host = build(o);
  ASSERT_TRUE(host);
  ASSERT_EQ((*host)->models().size(), 1u);
  EXPECT_EQ((*host)->models()[0].ID, "own");
  EXPECT_EQ((*host)->harness().ModelCredentials, "owner");
  ASSERT_EQ((*host)->harness().Models.size(), 1u);
  EXPECT_TRUE(logsCopy().empty() || logsCopy().back().Level != "warn");

  // No list and no reasoning effort: the option models lose their levels, with a warning.
  adapter->caps = {};
  logs.clear();
  host = build(o);
  ASSERT_TRUE(host);
  ASSERT_EQ((*host)->models().size(), 1u);
  EXPECT_TRUE((*host)->models()[0].ThinkingLevels.empty());
  EXPECT_TRUE((*host)->harness().Models.empty());
  auto l = logsCopy();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back().Level, "warn");
  EXPECT_EQ(l.back().Message, "the brain takes no reasoning effort; the models are declared without thinking levels");

  auto narrowed = acpAgentModels({{.ID = "a", .ThinkingLevels = {"low", "high"}, .DefaultThinkingLevel = "high"},
                                  {.ID = "b", .ThinkingLevels = {"max"}, .DefaultThinkingLevel = "max"}},
                                 {"high"});
  ASSERT_TRUE(narrowed);
  EXPECT_EQ((*narrowed)[0].ThinkingLevels, std::vector<std::string>{"high"});
  EXPECT_EQ((*narrowed)[0].DefaultThinkingLevel, "high");
  EXPECT_TRUE((*narrowed)[1].ThinkingLevels.empty());
  EXPECT_EQ((*narrowed)[1].DefaultThinkingLevel, "");
  EXPECT_FALSE(acpAgentModels({}, {"low"}));
  auto checked = acpCheckModels({});
  ASSERT_TRUE(checked);
  EXPECT_FALSE(*checked);
}

TEST(BrainHostTools, ToolsViolation) {
  std::vector<std::string> want = {"bash", "edit", "glob", "grep", "read", "write"};
  EXPECT_EQ(acpToolsViolation(want, {"write", "read", "grep", "glob", "edit", "bash"}), "");
  EXPECT_EQ(acpToolsViolation(want, {"write", "web", "read", "grep", "glob", "edit", "bash"}),
            "agent exposes tools [bash,edit,glob,grep,read,web,write], not exactly the platform tools: refused "
            "(fail-closed)");
  EXPECT_EQ(acpToolsViolation(want, {"bash", "bash", "edit", "glob", "grep", "read"}),
            "agent exposes tools [bash,bash,edit,glob,grep,read], not exactly the platform tools: refused (fail-closed)");
  EXPECT_NE(acpToolsViolation(want, {}), "");
}

TEST_F(BrainHostTest, Routes) {
  auto o = opts();
  o.Upstream.SessionHeader = "X-Agent-Session";
  o.Upstream.Header = [](const base::Context&, base::http::Headers& h) { h.Set("Authorization", "Bearer up"); };
  auto host = build(o);
  ASSERT_TRUE(host);
  // A base without a token is the upstream route.
  auto r = (*host)->route({.SessionID = "s", .TurnID = "t", .Metadata = {{"model_base_url", "https://p.example"}}}, "m1");
  EXPECT_FALSE(r.platform);
  EXPECT_EQ(r.baseURL, "https://models.example");
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(r.sessionHeader, "X-Agent-Session");
  ASSERT_TRUE(r.header);

  r = (*host)->route({.SessionID = "s",
                      .TurnID = "t",
                      .Metadata = {{"model_base_url", "https://p.example/v1//"},
                                   {"model_token", "tok"},
                                   {"model_token_expires_at", "not a time"}}},
                     "m1");
  ASSERT_TRUE(r.platform);
  EXPECT_EQ(r.platform->expiresAt(), base::ZeroTime);
  EXPECT_EQ(r.platform->credential(), (std::pair<std::string, std::string>{"https://p.example/v1", "tok"}));
}

class CredentialTest : public BrainHostTest {
 protected:
  std::shared_ptr<AcpPlatformModel> credentialFor(base::Duration expiresIn, std::string base = "https://p.example/") {
    auto o = opts();
    auto h = build(o);
    EXPECT_TRUE(h);
    host = *h;
    auto meta = std::map<std::string, std::string>{
        {"model_base_url", base},
        {"model_token", "tok0"},
        {"model_token_expires_at", base::FormatRFC3339Nano(clock.Now() + expiresIn)}};
    auto r = host->route({.SessionID = "s1",
                          .TurnID = "t1",
                          .Metadata = meta,
                          .Refresh = [this](const base::Context& ctx) -> base::Result<ModelTokenRefreshResult> {
                            ++refreshes;
                            EXPECT_TRUE(ctx.Deadline());
                            if (answers.empty()) return std::unexpected(base::New("cloud unreachable"));
                            auto a = answers.front();
                            answers.erase(answers.begin());
                            return a;
                          }},
                         "m");
    return r.platform;
  }
  std::shared_ptr<BrainHost> host;
  std::vector<ModelTokenRefreshResult> answers;
  std::atomic<int> refreshes{0};
};

TEST_F(CredentialTest, RefreshesNearTheExpiry) {
  auto far = credentialFor(11min);
  EXPECT_EQ(far->credential(), (std::pair<std::string, std::string>{"https://p.example", "tok0"}));
  EXPECT_EQ(refreshes.load(), 0);

  std::string later = base::FormatRFC3339Nano(clock.Now() + 1h);
  answers = {{.ModelToken = "tok1", .ModelBaseURL = "https://q.example/", .ExpiresAt = later}};
  auto near = credentialFor(9min);
  EXPECT_EQ(near->credential(), (std::pair<std::string, std::string>{"https://q.example", "tok1"}));
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(near->expiresAt(), *base::ParseRFC3339(later));
  // Now an hour away: no further refresh.
  EXPECT_EQ(near->credential().second, "tok1");
  EXPECT_EQ(refreshes.load(), 1);
  auto l = logsCopy();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back().Level, "info");
  EXPECT_EQ(l.back().Message, "model token refreshed for session s1 turn t1 (expires " + later + ")");
}

TEST_F(CredentialTest, BacksOffAfterFailures) {
  auto cred = credentialFor(5min);
  std::vector<int> waits;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(cred->credential().second, "tok0") << "forwarding with the current token";
    EXPECT_EQ(cred->failures(), i + 1);
    waits.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(cred->retryAt() - clock.Now()).count()));
    // Before retryAt nothing is tried.
    clock.Advance(1s);
    (void)cred->credential();
    EXPECT_EQ(refreshes.load(), i + 1);
    clock.Advance(cred->retryAt() - clock.Now());
  }
  EXPECT_EQ(waits, (std::vector<int>{5, 10, 20, 40, 60, 60}));
  bool logged = false;
  for (const auto& l : logsCopy()) {
    if (l.Message.starts_with("model token refresh failed for session s1 turn t1 (attempt 3, expires ")) {
      logged = l.Level == "error" && l.Message.ends_with("); forwarding with the current token") &&
               l.Err.message() == "cloud unreachable";
    }
  }
  EXPECT_TRUE(logged);

  // A success resets the count.
  answers = {{.ModelToken = "tok9", .ExpiresAt = base::FormatRFC3339Nano(clock.Now() + 1h)}};
  EXPECT_EQ(cred->credential(), (std::pair<std::string, std::string>{"https://p.example", "tok9"}));
  EXPECT_EQ(cred->failures(), 0);
}

TEST_F(CredentialTest, UnusableAnswers) {
  struct tc {
    std::string name;
    ModelTokenRefreshResult answer;
    std::string wantErr;
  };
  std::string later = base::FormatRFC3339Nano(clock.Now() + 1h);
  std::vector<tc> cases = {
      {"empty token", {.ModelToken = "", .ExpiresAt = later},
       "model_token.refresh returned an unusable credential (token empty=true, expires_at \"" + later + "\")"},
      {"bad expiry", {.ModelToken = "t", .ExpiresAt = "tomorrow"},
       "model_token.refresh returned an unusable credential (token empty=false, expires_at \"tomorrow\")"},
      {"plain http to another host", {.ModelToken = "t", .ModelBaseURL = "http://evil.example", .ExpiresAt = later},
       "model_token.refresh returned an unusable credential (the model base address is neither https nor a loopback "
       "http address)"},
      {"another scheme", {.ModelToken = "t", .ModelBaseURL = "ftp://files.example", .ExpiresAt = later},
       "model_token.refresh returned an unusable credential (the model base address is neither https nor a loopback "
       "http address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    answers = {c.answer};
    auto cred = credentialFor(1min);
    EXPECT_EQ(cred->credential(), (std::pair<std::string, std::string>{"https://p.example", "tok0"}));
    EXPECT_EQ(cred->failures(), 1);
    auto l = logsCopy();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back().Err.message(), c.wantErr);
  }
  // A loopback http address is accepted.
  answers = {{.ModelToken = "t2", .ModelBaseURL = "http://127.0.0.1:9/", .ExpiresAt = later}};
  auto cred = credentialFor(1min);
  EXPECT_EQ(cred->credential(), (std::pair<std::string, std::string>{"http://127.0.0.1:9", "t2"}));

  // A turn whose own address may not carry the token gets nothing to send.
  auto bad = credentialFor(1h, "http://models.example");
  EXPECT_EQ(bad->credential(), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(CredentialTest, OneRefreshAtATime) {
  auto o = opts();
  o.Clock = nullptr;  // the real clock: expiry 5 minutes from now
  auto h = build(o);
  ASSERT_TRUE(h);
  std::atomic<int> inside{0}, most{0};
  auto r = (*h)->route({.SessionID = "s",
                        .TurnID = "t",
                        .Metadata = {{"model_base_url", "https://p.example"},
                                     {"model_token", "a"},
                                     {"model_token_expires_at",
                                      base::FormatRFC3339Nano(std::chrono::system_clock::now() + 5min)}},
                        .Refresh = [&](const base::Context&) -> base::Result<ModelTokenRefreshResult> {
                          int now = ++inside;
                          most = std::max(most.load(), now);
                          std::this_thread::sleep_for(50ms);
                          --inside;
                          ++refreshes;
                          return ModelTokenRefreshResult{
                              .ModelToken = "b",
                              .ExpiresAt = base::FormatRFC3339Nano(std::chrono::system_clock::now() + 1h)};
                        }},
                       "m");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(r.platform->credential().second, "b"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(refreshes.load(), 1);
}

TEST_F(BrainHostTest, CloseStopsTheAdapterThenBackgroundCommands) {
  adapter->closeErr = base::New("adapter close failed");
  auto host = build(opts());
  ASSERT_TRUE(host);
  auto cmd = std::make_shared<Command>();
  cmd->Argv = {"/bin/sleep", "30"};
  ASSERT_FALSE(cmd->Start(base::Context::Background()));
  std::string out = dir.Join("bg.out");
  std::ofstream(out) << "output";
  auto proc = std::make_shared<AcpBackgroundProc>(cmd, out);
  core->background().add("s1", proc);
  std::thread waiter([&] {
    (void)cmd->Wait();
    proc->finish();
  });
  base::Error err = (*host)->Close();
  waiter.join();
  EXPECT_TRUE(base::Is(err, adapter->closeErr));
  EXPECT_EQ(adapter->closed, 1);
  EXPECT_TRUE(proc->finished());
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace qevexecutor
