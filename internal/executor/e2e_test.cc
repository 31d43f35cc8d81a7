// The whole launch path, all real: a machine-scoped pass registers with the
// fake executor service, whose server also serves the daemon's session
// contexts; the real admitter verifies the session's grant for a folder of
// the real state database; process.start runs through the real sandbox
// driver (bubblewrap), the launcher (this program) reports on the pid socket,
// and the reaper records the end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/json.h"
#include "internal/admission/admitter.h"
#include "internal/admission/grant.h"
#include "internal/executor/executor_testing.h"
#include "internal/executor/launch.h"
#include "internal/executor/runner.h"
#include "internal/identity/grant_keys.h"
#include "internal/identity/pairing.h"
#include "internal/sandbox/driver.h"
#include "internal/sandbox/sandbox_testing.h"
#include "internal/store/folders.h"
#include "internal/store/processes.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/grant_minter.h"
#include "testsupport/jwks_server.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;
using testing::RunnerTest;

// What the admitter admitted, as the runner keeps it.
struct AdmittedSession final : Admitted, Unsandboxable {
  admission::Session s;
  explicit AdmittedSession(admission::Session session) : s(std::move(session)) {}
  bool Unsandboxed() const override { return s.FullAccess; }
};

// The runner's admission over the real admitter, which needs the runner's
// client for its session contexts and so is made after the build.
struct World {
  std::unique_ptr<admission::Admitter> admitter;
  std::atomic<int> admissions{0};
};
struct AdmitterAdmission final : Admission {
  std::shared_ptr<World> w;
  explicit AdmitterAdmission(std::shared_ptr<World> world) : w(std::move(world)) {}
  base::Result<AdmittedPtr> Admit(const base::Context& ctx, int kind, const qevexecutor::ProcessContext& pc) override {
    ++w->admissions;
    auto s = TRY(w->admitter->Admit(ctx, static_cast<admission::Kind>(kind),
                                    {.SessionID = pc.SessionID, .ProcessID = pc.ProcessID,
                                     .AgentSessionID = pc.AgentSessionID}));
    return AdmittedPtr(std::make_shared<AdmittedSession>(std::move(s)));
  }
};

class EndToEndTest : public RunnerTest {};

TEST_F(EndToEndTest, ProcessStartThroughAdmissionSandboxAndPidSocket) {
  if (sandbox::LinuxBackend(base::Context::Background()) != sandbox::BackendBwrap)
    GTEST_SKIP() << "bubblewrap cannot start commands in new namespaces here";
  auto bg = base::Context::Background();
  const std::string base = tmp->Join("sb");
  std::filesystem::create_directories(base);
  sandbox::Session layout = sandbox::testing::LayOut(base, "sess1");

  // The machine's pairing, grant keys and the registered folder.
  identity::Local local(tmp->Join("data"));
  ASSERT_FALSE(local.Write({.DeviceID = "dev_1", .MachineID = "mch_1", .OwnerUserID = "usr_1",
                            .Server = "https://api.example", .PairedAt = base::RealClock().Now()}));
  admission::LocalIdentity paired(&local);
  auto key = testsupport::SigningKey::Generate("k1");
  auto jwks = testsupport::FakeJWKS::Start();
  ASSERT_TRUE(jwks);
  (*jwks)->SetBody(testsupport::JWKSDocument({&key}));
  auto keys = identity::GrantKeys::New({.URL = (*jwks)->URL()});
  ASSERT_TRUE(keys) << keys.error().message();
  admission::GrantKeysResolver resolver(*keys);
  admission::DBStore admissionStore(db.get());
  const std::string ref = "lfd_" + std::string(26, 'a');
  ASSERT_FALSE(store::PutFolder(*db, bg,
                                {.IdemKey = "idem-a", .Ref = ref, .ProjectID = "prj_1", .Name = "f",
                                 .Path = layout.Root, .Scope = "project", .Mode = "rw", .Trust = "trusted",
                                 .State = "active", .OwnerUserID = "usr_1"}));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(base::RealClock().Now().time_since_epoch()).count();
  std::string grant = testsupport::MintES256(
      key, testsupport::GrantHeader(key),
      base::json::Value{{"iss", "ov-auth"}, {"aud", "ov-local"}, {"sub", "usr_1"}, {"mch", "mch_1"}, {"ref", ref},
                  {"md", "rw"}, {"jti", "JtiJtiJtiJti0001"}, {"nbf", now - 10}, {"exp", now + 3600}});
  testsupport::FakeDaemon daemon(fx->Server(), std::string(testing::TestToken));
  daemon.PutSession(base::json::Value{{"id", "sess1"}, {"environment_id", "mch_1"}, {"metadata", {{"ostrel_grant", grant}}}}
                        .dump());
  daemon.PutProcess("p1", "sess1");

  // The service's Prepare: the admitted session's folder through the real
  // sandbox driver.
  auto driver = std::make_shared<sandbox::Seatbelt>(sandbox::Options{.Goos = "linux"});
  auto world = std::make_shared<World>();
  auto reaped = std::make_shared<std::atomic<int>>(0);
  Options o = Opts();
  o.MachineScopedToken = true;
  o.MachineID = "mch_1";
  o.Admit = std::make_shared<AdmitterAdmission>(world);
  o.Prepare = [driver, layout](const base::Context& ctx, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) -> base::Result<Prepared> {
    auto info = LaunchFrom(ctx);
    const auto* a = info ? dynamic_cast<const AdmittedSession*>(info->Admitted.get()) : nullptr;
    if (!a) return base::New("test: not an admitted command");
    sandbox::Session s = layout;
    s.ID = a->s.AgentSessionID;
    s.Root = a->s.Folder.Root;
    s.Mode = "rw";
    auto p = TRY(driver->Prepare(ctx, s, argv, env));
    std::vector<std::string> e = p.Env;
    e.push_back("OSTREL_SESSION=" + s.ID);
    return Prepared{.Dir = p.Dir, .Argv = p.Argv, .Env = std::move(e), .Mode = p.Mode};
  };
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  auto contexts = (*r)->SessionContexts();
  ASSERT_TRUE(contexts);
  auto adm = admission::Admitter::New({.Contexts = contexts.get(),
                                       .Keys = &resolver,
                                       .Local = &paired,
                                       .Store = &admissionStore,
                                       .Private = {.Data = tmp->Join("data"), .Home = layout.Home},
                                       .Platform = "linux"});
  ASSERT_TRUE(adm) << adm.error().message();
  world->admitter = std::move(*adm);

  auto [ctx, cancel] = base::WithCancel(bg);
  auto run = RunPass(**r, ctx);
  ASSERT_TRUE(states->WaitFor("registered"));
  auto ch = fx->WaitChannel(5s);
  ASSERT_TRUE(ch);
  // The frames the client sent: answers by id, process.status by process.
  std::map<std::string, base::json::Value> answers;
  std::vector<base::json::Value> statuses;
  auto take = [&](const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      auto f = ch->Next(100ms);
      if (!f) continue;
      auto v = base::json::Parse(*f, 1 << 20);
      if (!v) continue;
      if (!v->contains("method")) {
        answers[v->value("id", "")] = *v;
      } else if ((*v)["method"] == "process.status") {
        statuses.push_back((*v)["params"]);
      }
    }
    return done();
  };
  auto call = [&](const std::string& id, const std::string& method, base::json::Value params) {
    base::json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    EXPECT_FALSE(ch->Send(req.dump()));
    EXPECT_TRUE(take([&] { return answers.contains(id); })) << "no answer to " << method;
    return answers[id];
  };
  auto assigned = call("a1", "session.assign", {{"session_id", "s-sess1"}, {"work_id", "w"}, {"lease", {{"token", "l"}}}});
  ASSERT_EQ(assigned["result"]["accepted"], true) << assigned.dump();
  auto started = call("q1", "process.start",
                      {{"session_id", "s-sess1"},
                       {"process_id", "p1"},
                       {"argv", {"/bin/sh", "-c", "echo hi; exit 3"}},
                       {"metadata", {{"agent_session_id", "sess1"}}}});
  ASSERT_TRUE(started.contains("result")) << started.dump();
  ASSERT_TRUE(take([&] {
    for (const auto& s : statuses)
      if (s.value("process_id", "") == "p1" && s.value("state", "") == "exited") return true;
    return false;
  }));
  for (const auto& s : statuses) {
    if (s.value("state", "") == "exited") {
      EXPECT_EQ(s.value("exit_code", -1), 3) << s.dump() << "\n" << ::testing::PrintToString(Ops());
    }
  }
  auto read = call("q2", "process.read",
                   {{"session_id", "s-sess1"}, {"process_id", "p1"}, {"stream", "stdout"}, {"cursor", 0},
                    {"wait_ms", 10000}});
  ASSERT_TRUE(read.contains("result")) << read.dump();
  EXPECT_EQ(base::Base64Decode(read["result"].value("data", "")).value(), "hi\n");

  // The child reported (its row "running" with its group), and the reaper's
  // next tick ends the row with one "process_end".
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !ended && std::chrono::steady_clock::now() < until;) {
    size_t n = 0;
    for (const auto& rec : cap->Records()) n += rec.value("event", "") == "process_end" && rec.value("process", "") == "p1";
    ended = n == 1;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended);
  size_t starts = 0;
  for (const auto& rec : cap->Records()) {
    if (rec.value("event", "") == "process_start" && rec.value("process", "") == "p1") {
      ++starts;
      EXPECT_EQ(rec.value("mode", ""), "rw");
    }
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(world->admissions.load(), 1);
  cancel();
  EXPECT_FALSE(run.get());
}

}  // namespace
}  // namespace ostrel::executor
