// Desktop-managed mode as a real process (this test binary in the desktop
// role, see main_test.cc) in a temporary home, on the loopback executor
// service and a loopback product API, driven by the desktop stand-in
// program: the waiting state and its stop, an activation that runs the
// account and a task until the desktop stops it, and the recovery after a
// kill while the account ran.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/procinfo.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/ipc_testing.h"
#include "internal/sandbox/driver.h"
#include "internal/service/desktop/desktop_testing.h"
#include "internal/service/service_testing.h"
#include "internal/store/db.h"
#include "internal/store/desktop_lifecycle.h"
#include "internal/store/folders.h"
#include "internal/store/processes.h"
#include "internal/store/settings.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/grant_minter.h"
#include "testsupport/jwks_server.h"

namespace ostrel::service {
namespace {

using namespace testing;
namespace json = base::json;
namespace fs = std::filesystem;
using ipc::testing::SpawnRole;
using ipc::testing::WaitChild;
using ipc::testing::WaitForFile;

class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    jwks = testsupport::FakeJWKS::Start().value();
    jwks->SetBody(testsupport::JWKSDocument({&key}));
    api = jwks->URL().substr(0, jwks->URL().size() - std::string_view(testsupport::FakeJWKS::Path).size());
    profile = identity::NewProfile(api, "usr_1").value();
    ::mkdir(w.tmp.Join("sessions").c_str(), 0700);
    // The account, paired on this server, with its own credential.
    ::mkdir(w.tmp.Join("data/accounts").c_str(), 0700);
    ::mkdir(Account().c_str(), 0700);
    ASSERT_FALSE(identity::Local(Account()).Write(
        {.DeviceID = "dev_1", .MachineID = "mach_1", .OwnerUserID = "usr_1", .Server = api}));
    auto scoped = keychain::Scoped(w.keys, profile.ID).value();
    ASSERT_FALSE(scoped->Put(base::Context::Background(), "machine_token",
                             base::crypto::ByteView(reinterpret_cast<const uint8_t*>(TestToken.data()),
                                                    TestToken.size())));
  }
  void TearDown() override {
    if (svc) {
      (void)svc->Signal(SIGKILL);
      (void)WaitChild(*svc);
    }
  }

  std::string Account() { return profile.Directory(w.tmp.Join("data")); }
  std::string Sock() { return w.tmp.Join("run/service.sock"); }

  void Start() {
    ::unlink(Sock().c_str());
    svc = SpawnRole("desktop", {w.tmp.path(), w.fx->BaseURL(), api, DesktopPeer::Path()});
    ASSERT_TRUE(svc);
    ASSERT_TRUE(WaitForFile(Sock(), 30s)) << "no socket";
  }
  int WaitService() {
    int rc = WaitChild(*svc, 60s);
    svc.reset();
    return rc;
  }
  store::DesktopState Record() {
    auto db = store::DB::OpenRead(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value();
    return store::ReadDesktopState(*db, base::Context::Background()).value();
  }
  json::Value Activate(DesktopPeer& d, int64_t expected, const std::string& op) {
    return d.Call("service.desktop.activate",
                  {{"server", api}, {"user_id", "usr_1"}, {"operation_id", op}, {"expected_generation", expected}});
  }
  // The daily log's lines holding every text given.
  size_t LogLines(std::initializer_list<std::string_view> texts) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(w.tmp.Join("logs"))) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (auto t : texts) all = all && line.find(t) != std::string::npos;
        n += all;
      }
    }
    return n;
  }

  ServiceWorld w;
  testsupport::SigningKey key = testsupport::SigningKey::Generate("k1");
  std::unique_ptr<testsupport::FakeJWKS> jwks;
  std::string api;
  identity::Profile profile;
  std::unique_ptr<base::Process> svc;
};

TEST_F(DesktopProcess, WaitsThenEndsOnTheDesktopsStop) {
  Start();
  DesktopPeer d(Sock());
  ASSERT_TRUE(d.Hello().contains("result")) << d.Hello().dump();
  EXPECT_EQ(d.Hello()["result"]["class"], "desktop");

  // The waiting status; service.enable answers the same and changes nothing.
  auto st = d.Call("service.status");
  ASSERT_TRUE(st.contains("result")) << st.dump();
  EXPECT_EQ(st["result"]["connection"], "disconnected");
  EXPECT_EQ(st["result"]["credential"], "missing");
  EXPECT_EQ(st["result"]["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(st["result"]["desktop"]["phase"], "idle");
  auto en = d.Call("service.enable");
  ASSERT_TRUE(en.contains("result")) << en.dump();
  EXPECT_EQ(en["result"]["desktop"], st["result"]["desktop"]);
  // Only the reduced set is served; nonsense ends nothing.
  EXPECT_EQ(d.Call("folders.list")["error"]["code"], -32601);
  auto junk = d.Do({{"raw", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":12}"}});
  EXPECT_TRUE(junk.contains("error")) << junk.dump();
  EXPECT_EQ(d.Call("service.desktop.status")["result"]["phase"], "idle");

  // The stop answers the record and the service ends with 0 after the
  // answer's pause.
  const auto t0 = std::chrono::steady_clock::now();
  auto stop = d.Call("service.desktop.stop");
  ASSERT_TRUE(stop.contains("result")) << stop.dump();
  EXPECT_EQ(stop["result"]["phase"], "idle");
  EXPECT_EQ(WaitService(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(Record().Phase, "idle");
}

TEST_F(DesktopProcess, AnActivatedAccountRunsATaskUntilTheDesktopStopsIt) {
  if (sandbox::LinuxBackend(base::Context::Background()) != sandbox::BackendBwrap)
    GTEST_SKIP() << "bubblewrap cannot start commands in new namespaces here";
  // The account's registered folder and a session granted on it.
  const std::string root = w.tmp.Join("home/proj");
  fs::create_directories(root);
  const std::string ref = "lfd_" + std::string(26, 'a');
  PutTestFolder(Account(), root, ref);
  testsupport::FakeDaemon daemon(w.fx->Server(), std::string(TestToken));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(base::RealClock().Now().time_since_epoch()).count();
  daemon.PutSession(
      json::Value{{"id", "sess1"},
                  {"environment_id", "mach_1"},
                  {"metadata",
                   {{"ostrel_grant",
                     testsupport::MintES256(key, testsupport::GrantHeader(key),
                                            json::Value{{"iss", "ov-auth"}, {"aud", "ov-local"}, {"sub", "usr_1"},
                                                        {"mch", "mach_1"}, {"ref", ref}, {"md", "rw"},
                                                        {"jti", "JtiJtiJtiJti0001"}, {"nbf", now - 10},
                                                        {"exp", now + 3600}})}}}}
          .dump());
  const std::string tbase = w.tmp.Join("t");
  ::setenv("TMPDIR", tbase.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("TMPDIR"); }
  } unset;

  Start();
  DesktopPeer d(Sock());
  auto act = Activate(d, 0, "op-1");
  ASSERT_TRUE(act.contains("result")) << act.dump();
  EXPECT_EQ(act["result"]["phase"], "active");
  EXPECT_EQ(act["result"]["generation"], 1);
  EXPECT_EQ(act["result"]["profile_id"], profile.ID);
  // The waiting server closes; the account's serves the lease.
  auto h = d.Redial("service.desktop.heartbeat");
  ASSERT_TRUE(h.contains("result")) << h.dump();
  // Heartbeats well within the lease.
  EXPECT_EQ(d.Do({{"beat", 1}, {"every_ms", 2000}})["beating"], true);

  // The account runs in its own folder with its own items, on a machine
  // token.
  auto ch = w.fx->WaitChannel(60s);
  ASSERT_TRUE(ch);
  EXPECT_TRUE(fs::exists(Account() + "/state.db"));
  EXPECT_TRUE(fs::exists(w.tmp.Join("data/credentials/account_" + profile.ID + "_machine_token")));
  bool machineToken = false;
  for (const auto& r : w.fx->TokenRequests()) machineToken = machineToken || r.Path == "/v1/machines/mach_1/token";
  EXPECT_TRUE(machineToken);

  Platform pf(ch);
  auto a = pf.call("session.assign", {{"session_id", "s-sess1"}, {"work_id", "w"}, {"lease", {{"token", "l"}}}});
  ASSERT_EQ(a["result"]["accepted"], true) << a.dump();
  auto start = [&](const std::string& process, const std::string& script) {
    daemon.PutProcess(process, "sess1");
    daemon.PutSessionFiles(process, R"({"session_id":"sess1","files":[]})");
    return pf.call("process.start", {{"session_id", "s-sess1"},
                                     {"process_id", process},
                                     {"argv", {"/bin/sh", "-c", script}},
                                     {"metadata", {{"agent_session_id", "sess1"}}}});
  };
  auto r1 = start("p1", "echo ran > ran.txt");
  ASSERT_TRUE(r1.contains("result")) << r1.dump();
  EXPECT_EQ(pf.exited("p1"), 0);
  EXPECT_EQ(FileText(root + "/ran.txt"), "ran\n");

  // An update stop while a command runs is refused and execution goes on.
  auto r2 = start("p2", "while [ ! -e go ]; do sleep 0.05; done");
  ASSERT_TRUE(r2.contains("result")) << r2.dump();
  std::string busy;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    auto u = d.Call("service.desktop.stop", {{"generation", 1}, {"operation_id", "upd-1"}, {"reason", "update"}});
    busy = u.dump();
    if (u.contains("error") && u["error"]["data"]["code"] == "update_busy") break;
    // Until the launcher has reported the command the count may be 0: a
    // stop accepted then ends the test's premise.
    ASSERT_FALSE(u.contains("result")) << busy;
  }
  EXPECT_NE(busy.find("tasks must finish before updating"), std::string::npos) << busy;
  EXPECT_EQ(d.Call("service.desktop.status")["result"]["phase"], "active");
  std::ofstream(root + "/go") << "";
  EXPECT_EQ(pf.exited("p2"), 0);

  // A second desktop process may not touch the lease.
  {
    DesktopPeer other(Sock());
    auto o = other.Call("service.desktop.stop", {{"generation", 1}, {"operation_id", "q"}, {"reason", "quit"}});
    EXPECT_EQ(o["error"]["message"], "only the active desktop may control execution") << o.dump();
    EXPECT_EQ(Activate(other, 0, "op-1")["error"]["code"], -32001);
  }

  // The desktop's stop ends the run; the record reaches "stopped".
  EXPECT_EQ(d.Do({{"quiet", true}})["quiet"], true);
  auto stop = d.Call("service.desktop.stop", {{"generation", 1}, {"operation_id", "quit-1"}, {"reason", "quit"}});
  ASSERT_TRUE(stop.contains("result")) << stop.dump();
  EXPECT_EQ(stop["result"]["phase"], "stopping");
  EXPECT_EQ(WaitService(), 0);
  const auto rec = Record();
  EXPECT_EQ(rec.Phase, "stopped");
  EXPECT_EQ(rec.Operation, "quit-1");
  EXPECT_EQ(rec.Reason, "quit");
  EXPECT_EQ(LogLines({"desktop lifecycle", "\"confirmed\":true", "quit-1"}), 1u);
}

TEST_F(DesktopProcess, AKilledExecutionIsRecoveredBeforeTheNextActivation) {
  Start();
  {
    DesktopPeer d(Sock());
    auto act = Activate(d, 0, "op-1");
    ASSERT_TRUE(act.contains("result")) << act.dump();
    ASSERT_TRUE(w.fx->WaitChannel(60s));
  }
  // A task of the account still runs when the service dies.
  const std::string sleeper = testsupport::FakeProgram("proc_sleeper");
  auto task = base::Process::Spawn({.Path = sleeper, .Args = {sleeper}});
  ASSERT_TRUE(task) << task.error().message();
  {
    auto db = store::DB::Open(base::Context::Background(), {.DataDir = Account()}).value();
    const auto ctx = base::Context::Background();
    ASSERT_FALSE(store::InsertProcess(*db, ctx, {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "m"}));
    ASSERT_FALSE(store::SetProcessStarted(*db, ctx, "p1", (*task)->Pid(), (*task)->Pgid(),
                                          base::ProcessStartTime((*task)->Pid()).value()));
    ASSERT_FALSE(db->Close());
  }
  ASSERT_FALSE(svc->Signal(SIGKILL));
  (void)WaitService();
  EXPECT_EQ(Record().Phase, "active");

  // The next start recovers before it waits: stopping, the task swept, stopped.
  Start();
  auto rec = Record();
  EXPECT_EQ(rec.Phase, "stopped");
  EXPECT_EQ(rec.Operation, "recover-1");
  EXPECT_EQ(rec.Reason, "lost");
  auto gone = (*task)->Wait(base::Context::Background(), 20s);
  EXPECT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(LogLines({"desktop lifecycle", "recover-1", "\"phase\":\"stopped\""}), 1u);

  // Only the next generation is accepted now.
  DesktopPeer d(Sock());
  EXPECT_EQ(Activate(d, 0, "op-2")["error"]["data"]["code"], "desktop_state_conflict");
  auto act = Activate(d, 1, "op-2");
  ASSERT_TRUE(act.contains("result")) << act.dump();
  EXPECT_EQ(act["result"]["generation"], 2);
  ASSERT_TRUE(d.Redial("service.desktop.heartbeat").contains("result"));
  auto stop = d.Call("service.desktop.stop", {{"generation", 2}, {"operation_id", "q-2"}, {"reason", "logout"}});
  ASSERT_TRUE(stop.contains("result")) << stop.dump();
  EXPECT_EQ(WaitService(), 0);
  EXPECT_EQ(Record().Phase, "stopped");
}

TEST_F(DesktopProcess, ASignalWhileWaitingEndsWithZero) {
  Start();
  ASSERT_FALSE(svc->Signal(SIGTERM));
  EXPECT_EQ(WaitService(), 0);
  EXPECT_EQ(Record().Phase, "idle");
}

// A signal while the account runs: the run ends cleanly, the service's own
// end is recorded ("ended-<generation>", "lost") and confirmed.
TEST_F(DesktopProcess, ASignalWhileActiveRecordsTheServicesEnd) {
  Start();
  DesktopPeer d(Sock());
  ASSERT_TRUE(Activate(d, 0, "op-1").contains("result"));
  ASSERT_TRUE(d.Redial("service.desktop.heartbeat").contains("result"));
  ASSERT_FALSE(svc->Signal(SIGTERM));
  EXPECT_EQ(WaitService(), 0);
  const auto rec = Record();
  EXPECT_EQ(rec.Phase, "stopped");
  EXPECT_EQ(rec.Operation, "ended-1");
  EXPECT_EQ(rec.Reason, "lost");
}

}  // namespace
}  // namespace ostrel::service
