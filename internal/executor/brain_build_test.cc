// The local brain through a real build: the fake agent program installed as
// the runtime folder's program, a runner built and run against the loopback
// executor service, the real local model router in front of the fake model
// gateway, and turns sent by the platform's side of the agent protocol.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/executor/brain_testing.h"
#include "internal/executor/executor_testing.h"
#include "internal/executor/turns.h"
#include "internal/intranet/router.h"
#include "testsupport/fake_agent_platform.h"
#include "testsupport/fake_model.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;
using testing::AgentSeam;
using testing::KorviRuntime;
using testing::RunnerTest;
using Req = testsupport::FakeAgentPlatform::RecordedRequest;
using ReqAnswer = testsupport::FakeAgentPlatform::RequestAnswer;

const std::string modelKey = "sk-model-key-0123";

// The service's side of the router as the runner sees it.
class RouterAdapter final : public ModelRouter {
 public:
  explicit RouterAdapter(std::shared_ptr<intranet::Router> r) : r_(std::move(r)) {}
  std::string URL() const override { return r_->URL(); }
  void Header(const base::Context& ctx, base::http::Headers& h) const override { r_->Header(ctx, h); }

 private:
  std::shared_ptr<intranet::Router> r_;
};

// What the service's brain callbacks saw.
struct BrainSeen {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> turns GUARDED_BY(mu);  // "on", or "off" + whether the registry still ran it
  int stale GUARDED_BY(mu) = 0;
  std::vector<std::string> stopped GUARDED_BY(mu);
  BrainApplied applied GUARDED_BY(mu);
  brain::Status status GUARDED_BY(mu);

  void add(std::string e) {
    std::lock_guard lk(mu);
    turns.push_back(std::move(e));
    cv.Broadcast();
  }
  bool waitTurns(size_t n) {
    auto until = std::chrono::steady_clock::now() + 60s;
    std::lock_guard lk(mu);
    while (turns.size() < n) {
      if (!cv.WaitUntil(mu, until)) return false;
    }
    return true;
  }
};

class BrainBuildTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    std::filesystem::create_directories(tmp->Join("work/proj"));
    std::filesystem::create_directories(tmp->Join("added"));
    gateway = testsupport::FakeModelGateway::Start().value();
    gateway->SetChat(testsupport::ChatAnswer::Stream({R"({"choices":[{"delta":{"content":"hi from the gateway"}}]})"}));
    auto r = intranet::NewRouter({
        .Lookup = [](std::string_view, std::string_view) { return std::pair{intranet::Route{}, intranet::Kind::Platform}; },
        .Gateway = [url = gateway->URL()](const base::Context&) -> base::Result<intranet::Gateway> {
          return intranet::Gateway{.BaseURL = url, .Key = modelKey};
        },
        .SessionHeader = "X-Ostrel-Usage-Session-ID",
    });
    ASSERT_TRUE(r) << r.error().message();
    router = std::move(*r);
    std::ofstream(tmp->Join("script.json")) << R"({"prompts":{"ask the model":[{"model":{"text":"hello"}}],)"
                                               R"("wait here":[{"waitCancel":true}]}})";
  }
  void TearDown() override {
    if (router) router->Close();
    RunnerTest::TearDown();
  }

  testsupport::FakeAgentPlatform::Reply startTurn(testsupport::FakeAgentPlatform& pf, const std::string& session,
                                                  const std::string& turn, const std::string& words) {
    base::json::Value p{{"session_id", session},
                        {"turn_id", turn},
                        {"input_id", "in_" + turn},
                        {"input", base::json::Value::array({{{"type", "text"}, {"text", words}}})}};
    auto r = pf.Call("turn.start", p, 60s);
    EXPECT_TRUE(r) << "turn.start not answered";
    return r ? *r : testsupport::FakeAgentPlatform::Reply{};
  }
  static bool idle(testsupport::FakeAgentPlatform& pf, const std::string& turn) {
    return pf.WaitAcked(
        [&](const std::vector<testsupport::RecordedEvent>& evs) {
          for (const auto& e : evs)
            if (e.TurnID == turn && e.Type == "session.status_idle") return true;
          return false;
        },
        60s);
  }
  static void expectRefusal(const testsupport::FakeAgentPlatform::Reply& r, int code, const std::string& reason) {
    ASSERT_TRUE(r.Error) << (r.Result ? r.Result->dump() : "no answer");
    EXPECT_EQ((*r.Error)["code"], code) << r.Error->dump();
    EXPECT_EQ((*r.Error)["data"]["reason"], reason) << r.Error->dump();
  }

  std::unique_ptr<testsupport::FakeModelGateway> gateway;
  std::shared_ptr<intranet::Router> router;
};

TEST_F(BrainBuildTest, TurnsRunOnTheLocalAgentThroughTheRouter) {
  AgentSeam seam;
  // The test's own script and record reach the fake agent; the rest of the
  // start is the real one.
  auto hostResumes = std::make_shared<std::atomic<bool>>(false);
  newACPAgent = [script = tmp->Join("script.json"), record = tmp->Join("record"), real = seam.saved, hostResumes](
                    const base::Context& ctx, qevexecutor::ACPAgentOptions o) {
    o.Env.push_back("ACP_AGENT_SCRIPT=" + script);
    o.Env.push_back("ACP_AGENT_RECORD=" + record);
    auto h = real(ctx, std::move(o));
    if (h) *hostResumes = (*h)->Capability().TurnResume;
    return h;
  };
  auto seen = std::make_shared<BrainSeen>();
  auto turns = NewTurns();
  Options o = Opts();
  o.DataDir = tmp->Join("data");
  o.Turns = turns;
  o.Brain.Enabled = true;
  o.Brain.RuntimeDir = KorviRuntime(tmp->Join("runtime"));
  o.Brain.Model = [](const base::Context&) -> base::Result<brain::Model> {
    return brain::Model{.BaseURL = "https://models.example/v1", .Model = "m1", .Key = modelKey};
  };
  o.Brain.Router = std::make_shared<RouterAdapter>(router);
  o.Brain.OnTurn = [seen, turns](bool on) {
    seen->add(on ? "on" : Working(turns.get()).empty() ? "off ended" : "off running");
  };
  o.Brain.OnStaleRoot = [seen] {
    std::lock_guard lk(seen->mu);
    ++seen->stale;
  };
  o.Brain.OnApplied = [seen](const BrainApplied& a) {
    std::lock_guard lk(seen->mu);
    seen->applied = a;
  };
  o.Brain.OnStatus = [seen](const brain::Status& s) {
    std::lock_guard lk(seen->mu);
    seen->status = s;
  };
  o.AdmitTurn = [work = tmp->Join("work/proj"), added = tmp->Join("added")](
                    const base::Context&, const std::string& session) -> base::Result<std::string> {
    return session == "s-added" ? added : work;
  };
  o.StopRevokedSession = [seen](const base::Context&, const std::string& id) {
    std::lock_guard lk(seen->mu);
    seen->stopped.push_back(id);
    return base::Error();
  };

  testsupport::FakeAgentPlatform pf(*fx);
  pf.SetRequestScript([](const Req& r, int) {
    ReqAnswer a;
    if (r.Method == "session.history") {
      a.Kind = ReqAnswer::Reply;
      a.Value = base::json::Value{{"events", base::json::Value::array()}, {"has_more", false}};
    }
    return a;
  });
  auto built = Build(std::move(o));
  ASSERT_TRUE(built) << built.error().message();
  {
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->status.State, "ready");
    EXPECT_EQ(seen->status.TurnsMax, 100);
    EXPECT_FALSE(seen->status.Harness.empty());
    EXPECT_EQ(seen->applied.State, "ready");
    EXPECT_TRUE(seen->applied.Registered);
    EXPECT_EQ(seen->applied.MaxTurns, 100);
    EXPECT_EQ(seen->applied.Roots, std::vector<std::string>{tmp->Join("work")});
    EXPECT_EQ(seen->applied.Harness, seen->status.Harness);
    EXPECT_FALSE(seen->applied.ComputerUse);
  }
  auto [pass, cancel] = base::WithCancel(base::Context::Background());
  auto run = RunPass(**built, pass);
  // An assertion that ends the test early still ends the pass.
  struct endPass {
    base::CancelFunc& c;
    ~endPass() { c(); }
  } ender{cancel};
  ASSERT_TRUE(states->WaitFor("registered"));
  // The agent protocol is offered without turn resumption, whatever the
  // host would offer.
  EXPECT_TRUE(*hostResumes);
  bool offered = false;
  for (const auto& f : fx->LatestControlChannel()->All()) {
    auto v = base::json::Parse(f, 1 << 20);
    if (!v || !v->is_object() || v->value("method", "") != "executor.register") continue;
    const auto& agent = (*v)["params"]["capabilities"]["agent"];
    ASSERT_TRUE(agent.is_object()) << f;
    offered = agent.value("enabled", false);
    EXPECT_FALSE(agent.value("turn_resume", false)) << agent.dump();
  }
  EXPECT_TRUE(offered);

  // A turn whose model call passes the proxy and the router to the gateway.
  auto first = startTurn(pf, "s1", "t1", "ask the model");
  ASSERT_TRUE(first.Result) << (first.Error ? first.Error->dump() : "");
  EXPECT_EQ((*first.Result)["accepted"], true);
  ASSERT_TRUE(idle(pf, "t1")) << [&] {
    std::string all;
    for (const auto& e : pf.Attempts()) all += e.Event.dump() + "\n";
    std::ifstream in(tmp->Join("record"));
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return all + LogText();
  }();
  auto chats = gateway->ChatRequests();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Header.Get("Authorization"), "Bearer " + modelKey);
  EXPECT_EQ(chats[0].Header.Get("X-Ostrel-Usage-Session-ID"), "s1");
  bool answered = false;
  std::string events;
  for (const auto& e : pf.Acked()) events += e.Event.dump() + "\n";
  for (const auto& e : pf.Deltas()) events += e.Event.dump() + "\n";
  answered = events.find("hi from the gateway") != std::string::npos;
  EXPECT_TRUE(answered) << "the gateway's answer reaches the platform:\n" << events;
  ASSERT_TRUE(seen->waitTurns(2));

  // A folder registered after the build: refused, the service told once.
  expectRefusal(startTurn(pf, "s-added", "t1", "ask the model"), -32011, "retry_later");
  {
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->stale, 1);
  }

  // A revocation during a turn cancels it; OnTurn(false) comes while the
  // registry still runs the turn, and the session is refused afterwards.
  auto waiting = startTurn(pf, "s1", "t2", "wait here");
  ASSERT_TRUE(waiting.Result) << (waiting.Error ? waiting.Error->dump() : "");
  ASSERT_TRUE(seen->waitTurns(3));
  auto revoked = pf.Call("session.revoke", base::json::Value{{"session_id", "s1"}}, 30s);
  ASSERT_TRUE(revoked && revoked->Result) << (revoked && revoked->Error ? revoked->Error->dump() : "no answer");
  ASSERT_TRUE(seen->waitTurns(4));
  {
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->turns, (std::vector<std::string>{"on", "off running", "on", "off running"}));
    EXPECT_EQ(seen->stopped, std::vector<std::string>{"s1"});
  }
  EXPECT_TRUE(Working(turns.get()).empty());
  expectRefusal(startTurn(pf, "s1", "t3", "ask the model"), -32001, "session_stopped");

  cancel();
  EXPECT_FALSE(run.get());
  EXPECT_EQ(gateway->ChatRequests().size(), 1u);
  EXPECT_EQ(LogText().find(modelKey), std::string::npos) << "the model key is never logged";
}

// With computer use and model settings the core gets the vision hook, which
// reads the settings; without model settings it gets none.
TEST_F(BrainBuildTest, CoreVisionHook) {
  for (bool withModel : {true, false}) {
    SCOPED_TRACE(withModel);
    Options o = Opts();
    o.Brain.ComputerUse = std::make_shared<testing::TestComputer>();
    if (withModel) {
      o.Brain.Model = [](const base::Context&) -> base::Result<brain::Model> {
        return brain::Model{.BaseURL = "https://models.example/v1",
                            .Model = "m1",
                            .Models = {{.ID = "m1", .InputModalities = std::vector<std::string>{"image"}}},
                            .Key = modelKey};
      };
    }
    auto built = Build(std::move(o));
    ASSERT_TRUE(built) << built.error().message();
    const auto& vision = detail::RunnerTestAccess::Core(**built).options().ComputerVision;
    ASSERT_EQ(static_cast<bool>(vision), withModel);
    if (!withModel) continue;
    auto a = vision(base::Context::Background(), {.SessionID = "s1", .Model = "m1"});
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->Model, "m1");
    EXPECT_EQ(a->Vision, "images");
  }
}

// Children of this test program running the brain's program.
int liveBrains() {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path().string() + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.find("(qev-korvi-acp)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') ++count;
  }
  return count;
}

// A step after the brain start that fails closes the started host: its
// program does not outlive the failed build.
TEST_F(BrainBuildTest, LaterFailureClosesTheHost) {
  ASSERT_FALSE(keys->Put(base::Context::Background(), "machine_token",
                         base::crypto::ByteView(reinterpret_cast<const uint8_t*>("  "), 2)));
  auto started = std::make_shared<std::atomic<int>>(0);
  AgentSeam seam;
  newACPAgent = [started, real = seam.saved](const base::Context& ctx, qevexecutor::ACPAgentOptions o) {
    auto h = real(ctx, std::move(o));
    if (h) ++*started;
    return h;
  };
  Options o = Opts();
  o.DataDir = tmp->Join("data");
  o.Brain.Enabled = true;
  o.Brain.RuntimeDir = KorviRuntime(tmp->Join("runtime"));
  o.Brain.Model = [](const base::Context&) -> base::Result<brain::Model> {
    return brain::Model{.BaseURL = "https://models.example/v1", .Model = "m1", .Key = modelKey};
  };
  auto built = Build(std::move(o));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "executor: client setup failed");
  EXPECT_EQ(*started, 1);
  EXPECT_EQ(liveBrains(), 0);
}

}  // namespace
}  // namespace ostrel::executor
