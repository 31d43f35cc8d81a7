#include "internal/executor/brain_start.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "internal/executor/brain_testing.h"
#include "internal/executor/steps.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/temp_dir.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;
using testing::AgentSeam;
using testing::KorviRuntime;

const std::string testKey = "sk-brain-0123456789";

brain::ModelSource fixedModel(brain::Model m) {
  return [m](const base::Context&) -> base::Result<brain::Model> { return m; };
}
brain::Model goodModel() {
  return {.BaseURL = "https://models.example/v1",
          .Model = "m1",
          .Models = {{.ID = "m1", .Name = "One"}, {.ID = "", .Name = "blank"}, {.ID = "m2", .Name = "Two"},
                     {.ID = "m1", .Name = "One again"}},
          .Key = testKey};
}

TEST(ExecutorBrainRoots, WorkRootThenExistingAbsoluteFolders) {
  testsupport::TempDir t;
  std::filesystem::create_directories(t.Join("a"));
  std::filesystem::create_directories(t.Join("b"));
  std::ofstream(t.Join("file")) << "x";
  ASSERT_EQ(::symlink(t.Join("a").c_str(), t.Join("link").c_str()), 0);
  EXPECT_EQ(brainRoots("", {}), std::vector<std::string>{""});
  EXPECT_EQ(brainRoots(t.Join("work"), {t.Join("b"), "relative", "", t.Join("missing"), t.Join("a"), t.Join("link"),
                                        t.Join("file")}),
            (std::vector<std::string>{t.Join("work"), t.Join("b"), t.Join("a"), t.Join("link"), t.Join("file")}));
}

TEST(ExecutorBrainToolPolicy, DeniesWhatNoHookAdmits) {
  auto admitTool = [](const base::Context&, const qevexecutor::ProcessContext&,
                      const std::string&) -> base::Result<AdmittedPtr> { return base::New("no"); };
  auto prepare = [](const base::Context&, const std::vector<std::string>&,
                    const std::vector<std::string>&) -> base::Result<Prepared> { return base::New("no"); };
  auto admitFile = [](const base::Context&, const qevexecutor::FileAccessRequest&) { return base::Error(); };
  using Policy = std::map<std::string, std::string>;
  const Policy files{{"read", "deny"}, {"write", "deny"}, {"edit", "deny"}, {"glob", "deny"}, {"grep", "deny"}};
  Policy all = files;
  all["bash"] = "deny";
  struct Case {
    const char* name;
    bool tool, prep, file;
    Policy want;
  };
  const Case cases[] = {
      {"every hook", true, true, true, {}},
      {"no file admission", true, true, false, files},
      {"no tool admission", false, true, true, {{"bash", "deny"}}},
      {"no prepare", true, false, true, {{"bash", "deny"}}},
      {"no hook", false, false, false, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    if (c.tool) o.AdmitTool = admitTool;
    if (c.prep) o.Prepare = prepare;
    if (c.file) o.AdmitFile = admitFile;
    EXPECT_EQ(brainToolPolicy(o), c.want);
  }
}

// The model credential header: looked up again per request under the
// request's context, never sent once the address moved.
TEST(ExecutorModelHeader, LooksTheSettingsUpPerRequest) {
  struct Source {
    base::Mutex mu;
    brain::Model m GUARDED_BY(mu);
    base::Error err GUARDED_BY(mu);
    int calls GUARDED_BY(mu) = 0;
    bool sawValue GUARDED_BY(mu) = false;
  };
  struct ctxMark {
    int v = 0;
  };
  auto src = std::make_shared<Source>();
  {
    std::lock_guard lk(src->mu);
    src->m = goodModel();
  }
  auto header = modelHeader(
      [src](const base::Context& ctx) -> base::Result<brain::Model> {
        std::lock_guard lk(src->mu);
        ++src->calls;
        src->sawValue = ctx.Value<ctxMark>() != nullptr;
        if (src->err) return src->err;
        return src->m;
      },
      "https://models.example/v1");
  struct Case {
    const char* name;
    std::function<void(brain::Model&, base::Error&)> edit;
    std::string want;  // the Authorization value, or "" for none
  };
  const Case cases[] = {
      {"same address", nullptr, "Bearer " + testKey},
      {"renewed key", [](brain::Model& m, base::Error&) { m.Key = "sk-renewed"; }, "Bearer sk-renewed"},
      {"address moved", [](brain::Model& m, base::Error&) { m.BaseURL = "https://other.example/v1"; }, ""},
      {"settings invalid now", [](brain::Model& m, base::Error&) { m.Key.clear(); }, ""},
      {"lookup fails", [](brain::Model&, base::Error& e) { e = brain::NewNoModelError("signed_out"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(src->mu);
      src->m = goodModel();
      src->err = {};
      if (c.edit) c.edit(src->m, src->err);
    }
    base::http::Headers h{{"Authorization", "Bearer agent-placeholder"}, {"Accept", "text/event-stream"}};
    header(base::WithValue(base::Context::Background(), ctxMark{1}), h);
    EXPECT_EQ(h.Get("Authorization"), c.want);
    EXPECT_EQ(h.Values("Authorization").size(), c.want.empty() ? 0u : 1u);
    EXPECT_EQ(h.Get("Accept"), "text/event-stream");
    std::lock_guard lk(src->mu);
    EXPECT_TRUE(src->sawValue) << "the request's own context reaches the source";
  }
  std::lock_guard lk(src->mu);
  EXPECT_EQ(src->calls, 5);
}

TEST(ExecutorBrainModels, OfferedOncePerIDInOrder) {
  auto offered = agentModels(goodModel());
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].ID, "m1");
  EXPECT_EQ(offered[0].DisplayName, "One");
  EXPECT_TRUE(offered[0].ThinkingLevels.empty());
  EXPECT_EQ(offered[1].ID, "m2");
  EXPECT_EQ(brainChoices(offered),
            (std::vector<brain::ModelChoice>{{.ID = "m1", .Name = "One"}, {.ID = "m2", .Name = "Two"}}));
  EXPECT_TRUE(agentModels(brain::Model{}).empty());
}

TEST(ExecutorVisionHook, AnswersFromTheModelSettings) {
  brain::Model m = goodModel();
  m.Models = {{.ID = "m1", .InputModalities = std::vector<std::string>{"text", "image"}},
              {.ID = "t", .InputModalities = std::vector<std::string>{"text"}},
              {.ID = "u"}};
  struct Case {
    const char* name;
    brain::ModelSource src;
    std::string model;
    std::string wantModel, wantVision;
  };
  const Case cases[] = {
      {"takes images", fixedModel(m), "m1", "m1", "images"},
      {"text only", fixedModel(m), "t", "t", "text_only"},
      {"settings do not say", fixedModel(m), "u", "u", ""},
      {"not listed", fixedModel(m), "x", "x", ""},
      {"empty model, no lookup", nullptr, "", "", ""},
      {"lookup fails", [](const base::Context&) -> base::Result<brain::Model> { return base::New("x"); }, "m1",
       "m1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = visionHook(c.src)(base::Context::Background(), {.SessionID = "s1", .Model = c.model});
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->Model, c.wantModel);
    EXPECT_EQ(a->Vision, c.wantVision);
  }
}

void setAge(const std::string& path, std::chrono::seconds age) {
  auto then = std::chrono::system_clock::now() - age;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch());
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = secs.count();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ExecutorPruneBrainOutput, RemovesEntriesADayOldWithoutFollowingLinks) {
  testsupport::TempDir t;
  std::string out = brainOutputDir(t.Join("data"));
  EXPECT_EQ(out, t.Join("data/brain-output"));
  EXPECT_EQ(brainOutputDir(""), "");
  EXPECT_EQ(brainOutputDir("data"), "");
  pruneBrainOutput("");
  pruneBrainOutput(out);  // missing: nothing

  std::filesystem::create_directories(out + "/old-dir/inner");
  std::filesystem::create_directories(t.Join("outside"));
  std::ofstream(t.Join("outside/keep")) << "x";
  std::ofstream(out + "/old-dir/inner/f") << "x";
  std::ofstream(out + "/day-old") << "x";
  std::ofstream(out + "/fresh") << "x";
  std::ofstream(out + "/almost-a-day") << "x";
  ASSERT_EQ(::symlink(t.Join("outside").c_str(), (out + "/old-link").c_str()), 0);
  setAge(out + "/day-old", 24h);
  setAge(out + "/almost-a-day", 23h);
  setAge(out + "/old-dir", 25h);
  setAge(out + "/old-link", 48h);
  pruneBrainOutput(out);
  auto left = testsupport::ListDir(out);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"almost-a-day", "fresh"}));
  EXPECT_TRUE(std::filesystem::exists(t.Join("outside/keep"))) << "a link's target is never touched";
}

class BrainStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = qevexecutor::NewCore({.WorkRoot = t.Join("work"), .MaxSessions = 8});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
    runtime = KorviRuntime(t.Join("runtime"));
  }
  void TearDown() override {
    if (core) core->Close();
  }
  Options opts() {
    Options o;
    o.DataDir = t.Join("data");
    o.WorkRoot = t.Join("work");
    o.Brain.Enabled = true;
    o.Brain.RuntimeDir = runtime;
    o.Brain.Model = fixedModel(goodModel());
    o.Brain.AllowedRoots = {t.Join("runtime"), t.Join("missing")};
    return o;
  }

  testsupport::TempDir t;
  std::shared_ptr<qevexecutor::Core> core;
  std::string runtime;
  obs::Logger log;
};

// Every way a start can end, with the status and applied record it gives.
TEST_F(BrainStartTest, StatusAndAppliedOnEveryPath) {
  struct Seen {
    int calls = 0;
  };
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    brain::Status want;
    std::string appliedModel;  // empty: none looked up
    int agentCalls;
  };
  const Case cases[] = {
      {"off", [](Options& o) { o.Brain.Enabled = false; }, brain::Off(), "", 0},
      {"runtime missing", [](Options& o) { o.Brain.RuntimeDir = "relative"; },
       {.Enabled = true, .State = "missing_runtime", .Reason = "runtime_not_found", .Sandboxed = true}, "", 0},
      {"program changed",
       [this](Options& o) {
         o.Brain.RuntimeDir = KorviRuntime(t.Join("changed"));
         std::ofstream(o.Brain.RuntimeDir + "/qev-korvi-acp", std::ios::app) << "x";
       },
       {.Enabled = true, .State = "missing_runtime", .Reason = "runtime_integrity", .Sandboxed = true}, "", 0},
      {"no model",
       [](Options& o) {
         o.Brain.Model = [](const base::Context&) -> base::Result<brain::Model> {
           return brain::NewNoModelError("credential_missing");
         };
       },
       {.Enabled = true, .State = "missing_model", .Reason = "credential_missing", .Sandboxed = true}, "", 0},
      {"model over http",
       [](Options& o) {
         brain::Model m = goodModel();
         m.BaseURL = "http://models.example";
         o.Brain.Model = fixedModel(m);
       },
       {.Enabled = true, .State = "missing_model", .Reason = "model_invalid", .Sandboxed = true}, "", 0},
      {"relative data folder", [](Options& o) { o.DataDir = "data"; },
       {.Enabled = true, .State = "failed", .Reason = "start_failed", .Sandboxed = true}, "m1", 0},
      {"host not made", nullptr, {.Enabled = true, .State = "failed", .Reason = "start_failed", .Sandboxed = true},
       "m1", 1},
  };
  AgentSeam seam;
  auto seen = std::make_shared<Seen>();
  newACPAgent = [seen](const base::Context&, qevexecutor::ACPAgentOptions)
      -> base::Result<std::shared_ptr<qevexecutor::BrainHost>> {
    ++seen->calls;
    return base::New("agent: cannot start /secret/path");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen->calls = 0;
    Options o = opts();
    if (c.edit) c.edit(o);
    BrainStart s = startBrain(o, core, log);
    EXPECT_FALSE(s.Host);
    EXPECT_EQ(s.Status, c.want);
    EXPECT_EQ(s.Applied.State, c.want.State);
    EXPECT_EQ(s.Applied.MaxTurns, 100);
    EXPECT_EQ(s.Applied.Roots, (std::vector<std::string>{t.Join("work"), t.Join("runtime")}));
    EXPECT_FALSE(s.Applied.Registered);
    EXPECT_EQ(s.Applied.Model, c.appliedModel);
    if (!c.appliedModel.empty()) {
      EXPECT_EQ(s.Applied.BaseURL, "https://models.example/v1");
      EXPECT_EQ(s.Applied.Models.size(), 2u);
    }
    EXPECT_EQ(seen->calls, c.agentCalls);
  }
}

class testRouter final : public ModelRouter {
 public:
  std::string URL() const override { return "http://127.0.0.1:9/v1"; }
  void Header(const base::Context&, base::http::Headers& h) const override {
    h.Set("Authorization", "Bearer router-token");
  }
};

// The host options exactly as the start fills them, and the one 30 s budget
// that ends with the start.
TEST_F(BrainStartTest, HostOptions) {
  struct Got {
    qevexecutor::ACPAgentOptions o;
    base::Context ctx;
    std::optional<base::TimePoint> deadline;
  };
  AgentSeam seam;
  auto got = std::make_shared<Got>();
  newACPAgent = [got](const base::Context& ctx, qevexecutor::ACPAgentOptions o)
      -> base::Result<std::shared_ptr<qevexecutor::BrainHost>> {
    got->o = std::move(o);
    got->ctx = ctx;
    got->deadline = ctx.Deadline();
    return base::New("recorded");
  };
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    int64_t maxSessions;
    std::string base;
    std::string auth;  // what the header hook sets
  };
  const Case cases[] = {
      {"defaults", nullptr, 100, "https://models.example/v1", "Bearer " + testKey},
      {"MaxTurns 3", [](Options& o) { o.Brain.MaxTurns = 3; }, 3, "https://models.example/v1", "Bearer " + testKey},
      {"MaxTurns negative", [](Options& o) { o.Brain.MaxTurns = -4; }, 100, "https://models.example/v1",
       "Bearer " + testKey},
      {"through the router", [](Options& o) { o.Brain.Router = std::make_shared<testRouter>(); }, 100,
       "http://127.0.0.1:9/v1", "Bearer router-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = opts();
    if (c.edit) c.edit(o);
    auto before = base::RealClock().Now();
    BrainStart s = startBrain(o, core, log);
    EXPECT_EQ(s.Status.State, "failed");
    const auto& h = got->o;
    EXPECT_EQ(h.Profile, "");
    EXPECT_EQ(h.Command, std::vector<std::string>{runtime + "/qev-korvi-acp"});
    ASSERT_GE(h.Env.size(), 2u);
    EXPECT_EQ(h.Env.front(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(h.Env.back(), "QEV_KORVI_ACP_LOCAL_WRITE_APPROVAL=1");
    for (const auto& e : h.Env) EXPECT_FALSE(e.starts_with("HOME=")) << e;
    EXPECT_EQ(h.StateDir, t.Join("data/brain-state"));
    EXPECT_EQ(h.Core, core);
    EXPECT_EQ(h.AllowedRoots, (std::vector<std::string>{t.Join("work"), t.Join("runtime")}));
    EXPECT_EQ(h.Upstream.BaseURL, c.base);
    EXPECT_EQ(h.Upstream.Model, "m1");
    EXPECT_EQ(h.Upstream.SessionHeader, "X-Ostrel-Usage-Session-ID");
    ASSERT_TRUE(h.Upstream.Header);
    base::http::Headers hdr;
    h.Upstream.Header(base::Context::Background(), hdr);
    EXPECT_EQ(hdr.Get("Authorization"), c.auth);
    EXPECT_FALSE(h.PlatformModel);
    EXPECT_FALSE(h.PlatformTools);
    EXPECT_TRUE(h.AskUserQuestion);
    EXPECT_EQ(h.ToolPolicy.size(), 6u);
    ASSERT_EQ(h.Models.size(), 2u);
    EXPECT_EQ(h.Models[1].DisplayName, "Two");
    EXPECT_EQ(h.MaxSessions, c.maxSessions);
    EXPECT_TRUE(h.OnLog);
    EXPECT_TRUE(h.SessionFilesRoot.empty() && !h.SessionMounts && !h.InputFiles && h.HarnessID.empty() &&
                h.Model.empty() && h.SystemPrompt.empty() && h.MaxResidentSessions == 0 && !h.Clock &&
                !h.ModelProxy && !h.OnInteraction);
    ASSERT_TRUE(got->deadline);
    EXPECT_GE(*got->deadline, before + brainStartTimeout);
    EXPECT_LE(*got->deadline, base::RealClock().Now() + brainStartTimeout);
    EXPECT_TRUE(got->ctx.Done()) << "the budget ends with the start";
  }
}

// The real agent runtime around the fake agent program installed as the
// runtime folder's program.
TEST_F(BrainStartTest, ReadyWithTheRealHost) {
  Options o = opts();
  BrainStart s = startBrain(o, core, log);
  ASSERT_TRUE(s.Host) << s.Status.State << " " << s.Status.Reason;
  EXPECT_EQ(s.Status.State, "ready");
  EXPECT_EQ(s.Status.TurnsMax, 100);
  EXPECT_FALSE(s.Status.Harness.empty());
  EXPECT_TRUE(s.Status.Enabled && s.Status.Sandboxed);
  EXPECT_EQ(s.Applied.State, "ready");
  EXPECT_TRUE(s.Applied.Registered);
  EXPECT_EQ(s.Applied.Harness, s.Status.Harness);
  EXPECT_EQ(s.Host->Capability().Harnesses.front().ID, s.Status.Harness);
  EXPECT_FALSE(s.Host->Close());
}

}  // namespace
}  // namespace ostrel::executor
