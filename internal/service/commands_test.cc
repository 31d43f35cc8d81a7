// The cloud's commands through a running service, all real: Run registers
// with the loopback executor service (whose server also answers the
// session contexts), the admitter verifies each session's grant for a
// folder row of the state database, the prepare step hands the command to
// the sandbox driver (bubblewrap), and this program plays the launcher.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "internal/ipc/client.h"
#include "internal/sandbox/driver.h"
#include "internal/service/service_testing.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/processes.h"
#include "internal/store/settings.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/grant_minter.h"
#include "testsupport/jwks_server.h"

namespace ostrel::service {
namespace {

using namespace testing;

[[maybe_unused]] const bool commandSignalsReady = [] { return !base::InitSignals(); }();


// Waits until the process's row is "running" (its launcher reported it).
bool rowRunning(const std::string& dataDir, const std::string& process) {
  auto db = store::DB::Open(base::Context::Background(), {.DataDir = dataDir});
  if (!db) return false;
  bool running = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !running && std::chrono::steady_clock::now() < until;) {
    auto rows = store::ListLiveProcesses(**db, base::Context::Background());
    if (rows)
      for (const auto& r : *rows) running = running || (r.ProcessID == process && r.State == store::ProcessRunning);
    if (!running) std::this_thread::sleep_for(10ms);
  }
  (void)(*db)->Close();
  return running;
}

// Waits until the live process rows are exactly want (the rows of ended
// commands are closed just after their exit is reported); the last set seen.
std::set<std::string> liveRows(const std::string& dataDir, const std::set<std::string>& want) {
  auto db = store::DB::Open(base::Context::Background(), {.DataDir = dataDir});
  if (!db) return {};
  std::set<std::string> got;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    got.clear();
    auto rows = store::ListLiveProcesses(**db, base::Context::Background());
    if (rows)
      for (const auto& r : *rows) got.insert(r.ProcessID);
    if (got == want) break;
    std::this_thread::sleep_for(10ms);
  }
  (void)(*db)->Close();
  return got;
}

TEST(ServiceCommands, CloudCommandsRunSandboxedInTheirFolderThenUnsandboxed) {
  if (sandbox::LinuxBackend(base::Context::Background()) != sandbox::BackendBwrap)
    GTEST_SKIP() << "bubblewrap cannot start commands in new namespaces here";
  ServiceWorld w;
  w.Pair();
  w.PutToken(TestToken);
  const std::string tbase = w.tmp.Join("t");
  ::setenv("TMPDIR", tbase.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("TMPDIR"); }
  } unset;

  // Grant keys at the product API, the registered folder and two sessions:
  // one writable, one with full access.
  auto key = testsupport::SigningKey::Generate("k1");
  auto jwks = testsupport::FakeJWKS::Start().value();
  jwks->SetBody(testsupport::JWKSDocument({&key}));
  const std::string root = w.tmp.Join("home/proj");
  std::filesystem::create_directories(root + "/sub");
  const std::string ref = "lfd_" + std::string(26, 'a');
  PutTestFolder(w.tmp.Join("data"), root, ref);
  testsupport::FakeDaemon daemon(w.fx->Server(), std::string(TestToken));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(base::RealClock().Now().time_since_epoch()).count();
  int jti = 0;
  auto addSession = [&](const std::string& id, const std::string& mode) {
    std::string grant = testsupport::MintES256(
        key, testsupport::GrantHeader(key),
        base::json::Value{{"iss", "ov-auth"}, {"aud", "ov-local"}, {"sub", "usr_1"}, {"mch", "mach_1"}, {"ref", ref},
                          {"md", mode}, {"jti", "JtiJtiJtiJti000" + std::to_string(++jti)}, {"nbf", now - 10},
                          {"exp", now + 3600}});
    daemon.PutSession(
        base::json::Value{{"id", id}, {"environment_id", "mach_1"}, {"metadata", {{"ostrel_grant", grant}}}}.dump());
  };
  addSession("sess1", "rw");
  addSession("sess2", "full");

  auto o = w.Opts();
  o.Times.RunnerGrace = 30s;  // the product's drain: the last task ends within it
  o.ProductAPI = jwks->URL().substr(0, jwks->URL().size() - std::string_view(testsupport::FakeJWKS::Path).size());
  o.MachineScopedToken = true;
  // The service runs inside this test, which would make the test's own
  // socket calls a task's: the checker is told of a service that is no
  // process's ancestor.
  o.PeerServicePID = std::numeric_limits<pid_t>::max();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [ctx, o] { return service::Run(ctx, o); });
  struct Stop {
    base::CancelFunc cancel;
    ~Stop() { cancel(); }
  } stop{cancel};
  ASSERT_TRUE(w.WaitOp("register", "ok"));
  auto ch = w.fx->WaitChannel(10s);
  ASSERT_TRUE(ch);
  Platform pf(ch);
  for (const char* s : {"s-sess1", "s-sess2"}) {
    auto a = pf.call("session.assign", {{"session_id", s}, {"work_id", "w"}, {"lease", {{"token", "l"}}}});
    ASSERT_EQ(a["result"]["accepted"], true) << a.dump();
  }
  auto start = [&](const std::string& session, const std::string& process, const std::string& agent,
                   const std::string& script) {
    daemon.PutProcess(process, agent);
    daemon.PutSessionFiles(process, R"({"session_id":")" + agent + R"(","files":[]})");
    return pf.call("process.start", {{"session_id", session},
                                     {"process_id", process},
                                     {"argv", {"/bin/sh", "-c", script}},
                                     {"cwd", "sub"},
                                     {"metadata", {{"agent_session_id", agent}}}});
  };
  const std::string outside = w.tmp.Join("outside.txt");

  // Sandboxed: it starts in its admitted subfolder and what it writes
  // beside the folder never reaches the disk.
  auto r1 = start("s-sess1", "p1", "sess1", "pwd; echo x > " + outside + " 2>/dev/null; true");
  ASSERT_TRUE(r1.contains("result")) << r1.dump();
  EXPECT_EQ(pf.exited("p1"), 0);
  EXPECT_EQ(pf.output("s-sess1", "p1"), root + "/sub\n");
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(w.cap->With("session unsandboxed").empty());

  // Full access switched on (as the full-access method stores it): the
  // full session's commands run unsandboxed, announced once.
  {
    auto db = store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value();
    ASSERT_FALSE(store::SetFullAccessAllowed(*db, base::Context::Background(), true));
    ASSERT_FALSE(db->Close());
  }
  for (const char* p : {"p2", "p3"}) {
    SCOPED_TRACE(p);
    auto r = start("s-sess2", p, "sess2", "pwd; echo x > " + outside);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(pf.exited(p), 0);
    EXPECT_EQ(pf.output("s-sess2", p), root + "/sub\n");
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  auto announced = w.cap->With("session unsandboxed");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].Str("session_id"), "sess2");
  EXPECT_EQ(announced[0].Str("folder_ref"), ref);

  // The temporary root handed to another owner (or a link in its place):
  // commands still run, in a private folder beside it, and the planted
  // entry is left alone.
  const std::string shared = tbase + "/ostrel-sessions";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 4242, 4242), 0);
  } else {
    // Not root: a link in its place is refused the same way.
    std::filesystem::rename(shared, tbase + "/moved");
    std::filesystem::create_directory_symlink(tbase + "/moved", shared);
  }
  struct stat planted {};
  ASSERT_EQ(::lstat(shared.c_str(), &planted), 0);
  auto r4 = start("s-sess1", "p4", "sess1", "echo ran > " + root + "/ran.txt");
  ASSERT_TRUE(r4.contains("result")) << r4.dump();
  EXPECT_EQ(pf.exited("p4"), 0);
  EXPECT_TRUE(std::filesystem::exists(root + "/ran.txt"));
  struct stat after {};
  ASSERT_EQ(::lstat(shared.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, planted.st_uid);
  EXPECT_EQ(after.st_mode, planted.st_mode);

  // SIGTERM while a task runs that ends by itself a second later: the
  // drain waits for it, then the service ends with 0.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  } else {
    std::filesystem::remove(shared);
    std::filesystem::rename(tbase + "/moved", shared);
  }
  // The update drain over a running task: busy with its one process, a new
  // command refused "retry later" while the window is open, the running
  // one untouched.
  auto r6 = start("s-sess1", "p6", "sess1", "while [ ! -e go ]; do sleep 0.05; done");
  ASSERT_TRUE(r6.contains("result")) << r6.dump();
  ASSERT_TRUE(rowRunning(w.tmp.Join("data"), "p6"));
  auto [cctx, ccancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto client = ipc::Client::Dial(cctx, o.SocketPath, "test").value();
  ASSERT_EQ(liveRows(w.tmp.Join("data"), {"p6"}), std::set<std::string>{"p6"});
  auto held = client->Call(cctx, "update.apply", base::json::Value::object());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->dump(),
            R"({"draining":true,"busy":true,"processes":1,"turns":0,"transfers":0,"confirmations":0})");
  auto r7 = start("s-sess1", "p7", "sess1", "echo ran > " + root + "/ran7.txt");
  ASSERT_TRUE(r7.contains("error")) << r7.dump();
  EXPECT_EQ(r7["error"].value("code", 0), -32011) << r7.dump();
  EXPECT_EQ(r7["error"].value("message", ""),
            "Ostrel on this computer is being updated; please try again in a few minutes (retry_later).");
  EXPECT_EQ(r7["error"]["data"].value("reason", ""), "retry_later") << r7.dump();
  auto released = client->Call(cctx, "update.apply", base::json::Value{{"cancel", true}});
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_EQ((*released)["draining"], false);
  (void)client->Close();
  ccancel();
  std::ofstream(root + "/sub/go") << "";
  EXPECT_EQ(pf.exited("p6"), 0);
  EXPECT_FALSE(std::filesystem::exists(root + "/ran7.txt"));
  EXPECT_EQ(w.cap->With("update drain").size(), 2u);

  auto r5 = start("s-sess1", "p5", "sess1", "sleep 1; echo done > " + root + "/done.txt");
  ASSERT_TRUE(r5.contains("result")) << r5.dump();
  // The drain waits for commands whose launcher has reported them running.
  ASSERT_TRUE(rowRunning(w.tmp.Join("data"), "p5"));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(pf.exited("p5"), 0);
  auto r = done.get();
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(FileText(root + "/done.txt"), "done\n");
}

}  // namespace
}  // namespace ostrel::service
