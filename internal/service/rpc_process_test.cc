// The method table of the service as a real process (this test binary run
// in the service role, see main_test.cc), called by real peers: the same
// binary on a pseudo-terminal (class terminal) and a process group the
// state database records as a live task.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/pty.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/ipc_testing.h"
#include "internal/service/service_testing.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/settings.h"
#include "internal/identity/keys.h"
#include "base/encoding.h"
#include <filesystem>
#include <thread>
#include "testsupport/fake_product_api.h"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using ipc::testing::ReadResult;
using ipc::testing::SpawnRole;
using ipc::testing::WaitChild;
using ipc::testing::WaitForFile;

class ServiceRole : public ::testing::Test {
 protected:
  void SetUp() override {
    w.Pair();
    w.PutToken(testing::TestToken);
    ::mkdir(w.tmp.Join("sessions").c_str(), 0700);
  }
  void TearDown() override {
    for (auto& p : tasks) {
      (void)p->Signal(SIGKILL);
      (void)WaitChild(*p);
    }
    if (svc) {
      (void)svc->Signal(SIGKILL);
      (void)WaitChild(*svc);
    }
  }

  std::string Sock() { return w.tmp.Join("run/service.sock"); }

  // Starts the service and waits for its socket.
  void StartService(std::vector<std::string> extra = {}) {
    ::unlink(Sock().c_str());
    std::vector<std::string> args{w.tmp.path(), w.fx->BaseURL()};
    args.insert(args.end(), extra.begin(), extra.end());
    svc = SpawnRole("service", args);
    ASSERT_TRUE(svc);
    ASSERT_TRUE(WaitForFile(Sock(), 30s)) << "no socket";
  }

  std::string Script(const json::Value& steps) {
    std::string path = w.tmp.Join("script-" + std::to_string(n));
    EXPECT_FALSE(base::fs::WriteFileAtomic(path, steps.dump(), {.Sync = false}));
    return path;
  }

  // Runs the steps as a peer on a pseudo-terminal; its output.
  json::Value Terminal(const json::Value& steps) {
    auto pty = base::OpenPty();
    if (!pty) {
      ADD_FAILURE() << pty.error().message();
      return nullptr;
    }
    std::string out = w.tmp.Join("out-" + std::to_string(n++));
    auto p = SpawnRole("calls", {Sock(), Script(steps), out}, {.Terminal = pty->TerminalPath});
    if (!p) return nullptr;
    EXPECT_EQ(WaitChild(*p, 60s), 0);
    return ReadResult(out);
  }

  // Runs the steps as a peer without a terminal (the desktop app when the
  // service trusts this program as one); its output.
  json::Value Detached(const json::Value& steps) {
    std::string out = w.tmp.Join("out-" + std::to_string(n++));
    auto p = SpawnRole("calls", {Sock(), Script(steps), out});
    if (!p) return nullptr;
    EXPECT_EQ(WaitChild(*p, 60s), 0);
    return ReadResult(out);
  }

  // Removes the pairing SetUp made: the service starts unpaired.
  void Unpair() {
    ASSERT_FALSE(identity::Local(w.tmp.Join("data")).Clear());
    ASSERT_FALSE(w.keys->Delete(base::Context::Background(), "machine_token"));
  }

  // Starts a task peer that runs the steps; its output once written.
  json::Value Task(const json::Value& steps) {
    std::string out = w.tmp.Join("out-" + std::to_string(n++));
    auto p = SpawnRole("task", {w.tmp.Join("data"), Sock(), Script(steps), out});
    if (!p) return nullptr;
    tasks.push_back(std::move(p));
    EXPECT_TRUE(WaitForFile(out, 60s));
    return ReadResult(out);
  }

  int WaitService() {
    int rc = WaitChild(*svc, 60s);
    svc.reset();
    return rc;
  }

  testing::ServiceWorld w;
  std::unique_ptr<base::Process> svc;
  std::vector<std::unique_ptr<base::Process>> tasks;
  int n = 0;
};

json::Value Call(std::string_view method, json::Value params = nullptr) {
  json::Value s{{"method", method}};
  if (!params.is_null()) s["params"] = std::move(params);
  return s;
}

std::string ErrKind(const json::Value& r) { return r.contains("error") ? r["error"].value("kind", "?") : "ok"; }

TEST_F(ServiceRole, MethodsFromRealPeers) {
  StartService();
  // A terminal peer: the status, the logs with a cursor, full access on
  // (with the change published), enable.
  auto t1 = Terminal(json::Value::array({
      Call("service.status"),
      Call("logs.tail", {{"lines", 5}}),
      Call("service.full_access.set", {{"enabled", true}}),
      {{"await", "service.changed"}, {"where", {{"full_access_allowed", true}}}},
      Call("logs.tail", {{"cursor", "$cursor"}}),
      Call("service.enable"),
  }));
  ASSERT_TRUE(t1.is_object()) << t1.dump();
  EXPECT_EQ(t1["class"], "terminal");
  const auto& r1 = t1["results"];
  ASSERT_EQ(r1.size(), 6u) << t1.dump();
  EXPECT_EQ(r1[0]["result"]["version"], "1.2.3");
  EXPECT_EQ(r1[0]["result"]["paired"], true);
  EXPECT_EQ(r1[0]["result"]["device_id"], "dev_1");
  EXPECT_EQ(r1[2]["result"]["full_access_allowed"], true);
  EXPECT_TRUE(r1[3].contains("event")) << r1[3].dump();
  // What was logged since the cursor holds the switch.
  bool logged = false;
  for (const auto& l : r1[4]["result"]["lines"]) logged |= l.get<std::string>().find("full access setting") != std::string::npos;
  EXPECT_TRUE(logged) << r1[4].dump();
  EXPECT_EQ(r1[5]["result"]["paired"], true);

  // A task (a recorded live process group) reads but controls nothing, with
  // full access allowed.
  auto t2 = Task(json::Value::array({
      Call("service.status"),
      Call("logs.tail", {{"lines", 1}}),
      Call("service.enable"),
      Call("service.full_access.set", {{"enabled", false}}),
  }));
  ASSERT_TRUE(t2.is_object()) << t2.dump();
  const auto& r2 = t2["results"];
  ASSERT_EQ(r2.size(), 4u) << t2.dump();
  EXPECT_EQ(r2[0]["result"]["full_access_allowed"], true);
  EXPECT_EQ(ErrKind(r2[1]), "ok");
  EXPECT_EQ(r2[2]["error"]["code"], -32001);
  EXPECT_EQ(r2[3]["error"]["code"], -32001);

  // Disable over the running task: refused and nothing changed; with
  // stop_active the task stopper runs, the service is disabled and stops.
  auto t3 = Terminal(json::Value::array({
      Call("service.disable"),
      Call("service.status"),
      Call("service.disable", {{"stop_active", true}}),
  }));
  const auto& r3 = t3["results"];
  ASSERT_EQ(r3.size(), 3u) << t3.dump();
  EXPECT_EQ(r3[0]["error"]["code"], -32004);
  EXPECT_EQ(ErrKind(r3[0]), "processes_active");
  EXPECT_FALSE(r3[1]["result"].contains("disabled"));
  EXPECT_GE(r3[1]["result"]["processes"].get<int>(), 1);
  EXPECT_EQ(r3[2]["result"]["disabled"], "user");
  EXPECT_EQ(WaitService(), StatusOK);
  EXPECT_EQ(base::fs::ReadFile(w.tmp.Join("stops"), 1024).value_or("?"), "\n");  // every session: the empty id
}

TEST_F(ServiceRole, RestartEndsWith75) {
  StartService();
  auto t = Terminal(json::Value::array({Call("service.restart")}));
  ASSERT_TRUE(t.is_object()) << t.dump();
  EXPECT_EQ(t["results"][0]["result"], json::Value::object());
  EXPECT_EQ(WaitService(), StatusRestart);
  // Nothing was marked: the next start serves again.
  auto db = store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value();
  auto m = store::ReadMarkers(*db, base::Context::Background()).value();
  EXPECT_FALSE(m.Disabled || m.Replaced);
}

// A whole pairing through the socket: a terminal asks for it, the server
// authorizes it at its first poll, and the service then registers at the
// executor service with the credential the pairing brought. Its claims
// fail, so the next start's loop confirms it.
TEST_F(ServiceRole, PairsAndConnects) {
  Unpair();
  auto api = testsupport::FakeProductAPI::Start().value();
  api->SetMachineToken(std::string(testing::TestToken));
  api->SetAutoAuthorize(true);
  // The first offer is pair_1, authorized as dev_1.
  api->SetOverride("/v1/devices/dev_1/pairings/", {.Status = 503});
  StartService({api->BaseURL()});
  auto t = Terminal(json::Value::array({
      Call("service.pair.begin", {{"name", "Ada's laptop"}}),
      {{"await", "service.changed"}, {"where", {{"paired", true}}}},
  }));
  ASSERT_TRUE(t.is_object()) << t.dump();
  EXPECT_EQ(t["class"], "terminal");
  const auto& r = t["results"];
  ASSERT_EQ(r.size(), 2u) << t.dump();
  const auto& offer = r[0]["result"];
  EXPECT_EQ(offer["state"], "pending");
  EXPECT_EQ(offer["pairing_id"], offer["id"]);
  EXPECT_FALSE(offer.contains("token")) << "the link's token is the desktop app's only";
  EXPECT_EQ(r[1]["event"]["pairing"]["state"], "bound") << r[1].dump();
  const std::string id = offer["id"].get<std::string>();

  auto ch = w.fx->WaitChannel(30s);
  ASSERT_TRUE(ch) << "the loop did not connect";
  bool withNewToken = false;
  for (const auto& req : w.fx->TokenRequests())
    withNewToken |= req.Header.Get("Authorization") == "Bearer " + std::string(testing::TestToken);
  EXPECT_TRUE(withNewToken);
  auto rec = identity::Local(w.tmp.Join("data")).Record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->DeviceID, "dev_" + id.substr(5));
  EXPECT_EQ(rec->Server, api->BaseURL());
  EXPECT_EQ(rec->ClaimPairingID, id) << "three failed claims are noted";
  EXPECT_FALSE(api->GetPairingRecord(id)->Claimed);

  auto after = Terminal(json::Value::array({Call("service.pair.status", {{"pairing_id", id}}),
                                            Call("service.pair.status", {{"pairing_id", "pair_0"}}),
                                            Call("service.pair.begin")}));
  const auto& r2 = after["results"];
  ASSERT_EQ(r2.size(), 3u) << after.dump();
  EXPECT_EQ(r2[0]["result"]["state"], "bound");
  EXPECT_EQ(r2[0]["result"]["device_id"], rec->DeviceID);
  EXPECT_EQ(r2[1]["error"]["code"], -32003);
  EXPECT_EQ(r2[2]["error"]["code"], -32004);
  EXPECT_EQ(ErrKind(r2[2]), "already_paired");

  // The next start confirms the claim before it connects.
  auto restart = Terminal(json::Value::array({Call("service.restart")}));
  EXPECT_EQ(WaitService(), StatusRestart);
  api->ClearOverrides();
  StartService({api->BaseURL()});
  ASSERT_TRUE(w.fx->WaitChannel(30s)) << "the loop did not connect again";
  EXPECT_TRUE(api->GetPairingRecord(id)->Claimed);
  EXPECT_EQ(identity::Local(w.tmp.Join("data")).Record().value().ClaimPairingID, "");
}

// The desktop app's answer carries the link's token; a terminal asking for
// the same offer gets it without.
TEST_F(ServiceRole, PairTokenForTheDesktopOnly) {
  Unpair();
  auto api = testsupport::FakeProductAPI::Start().value();
  StartService({api->BaseURL(), ipc::testing::SelfExe()});
  auto d = Detached(json::Value::array({Call("service.pair.begin")}));
  ASSERT_TRUE(d.is_object()) << d.dump();
  EXPECT_EQ(d["class"], "desktop");
  const auto& offer = d["results"][0]["result"];
  const std::string id = offer.value("id", "");
  EXPECT_EQ(offer["token"], "lt_" + id);
  auto t = Terminal(json::Value::array({Call("service.pair.begin", {{"name", "other"}})}));
  const auto& again = t["results"][0]["result"];
  EXPECT_EQ(again["id"], id);
  EXPECT_FALSE(again.contains("token"));
}

}  // namespace
}  // namespace ostrel::service

namespace ostrel::service {
namespace {

// The service run as a real process, unpaired from a terminal while a task
// runs, with the product API a loopback fake that checks the device's
// signature.
class UnpairRole : public ServiceRole {
 protected:
  void Paired() {
    auto ctx = base::Context::Background();
    key = identity::LoadOrCreateDeviceKey(ctx, *w.keys).value().PublicKey;
    for (const char* item : {"token_key", "model_key", "remote_screen_key"})
      ASSERT_FALSE(w.keys->Put(ctx, item, base::crypto::ByteView(reinterpret_cast<const uint8_t*>("v"), 1)));
    std::ofstream(w.tmp.Join("data/model.json")) << "{}";
    auto db = store::DB::Open(ctx, {.DataDir = w.tmp.Join("data")}).value();
    ASSERT_FALSE(store::PutFolder(*db, ctx,
                                  {.IdemKey = "k1", .Ref = std::string(FolderRef), .ProjectID = "prj_1", .Name = "Site",
                                   .Path = w.tmp.Join("work"), .Scope = "project", .Mode = "rw",
                                   .Trust = "restricted", .State = "active", .OwnerUserID = "usr_1"}));
    ASSERT_FALSE(db->Close());
  }

  // What an unpairing leaves behind, whatever the server said.
  void LocalGone() {
    auto ctx = base::Context::Background();
    for (const char* item : {"token_key", "machine_token", "model_key", "remote_screen_key"})
      EXPECT_FALSE(w.keys->Get(ctx, item)) << item;
    auto same = identity::LoadOrCreateDeviceKey(ctx, *w.keys);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->PublicKey, key);
    for (const char* f : {"model.json", "pairing.json"}) EXPECT_FALSE(std::filesystem::exists(w.tmp.Join("data/") + f)) << f;
    auto db = store::DB::Open(ctx, {.DataDir = w.tmp.Join("data")}).value();
    EXPECT_EQ(store::FolderByRef(*db, ctx, FolderRef).value().State, "removed");
    EXPECT_FALSE(store::ReadMarkers(*db, ctx).value().Disabled);
    ASSERT_FALSE(db->Close());
  }

  // Waits for a log line holding text.
  bool Logged(std::string_view text) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      std::string logs;
      for (const auto& e : std::filesystem::directory_iterator(w.tmp.Join("logs")))
        logs += base::fs::ReadFile(e.path().string(), 1 << 24).value_or("");
      if (logs.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static constexpr std::string_view FolderRef = "lfd_aaaaaaaaaaaaaaaaaaaaaaaaaa";
  base::crypto::Ed25519PublicKey key{};
};

TEST_F(UnpairRole, FromATerminalWhileATaskRuns) {
  Paired();
  auto api = testsupport::FakeProductAPI::Start().value();
  api->AddDevice("dev_1", base::Base64Encode(base::crypto::ByteView(key)));
  StartService({api->BaseURL()});
  ASSERT_TRUE(w.fx->WaitChannel(30s)) << "the loop did not connect";
  auto task = Task(json::Value::array({Call("service.status")}));
  ASSERT_TRUE(task.is_object()) << task.dump();

  auto t = Terminal(json::Value::array({
      Call("service.unpair", {{"keep", true}}),
      Call("service.unpair"),
      {{"await", "service.changed"}, {"where", {{"paired", false}}}},
  }));
  ASSERT_TRUE(t.is_object()) << t.dump();
  EXPECT_EQ(t["class"], "terminal");
  const auto& r = t["results"];
  ASSERT_EQ(r.size(), 3u) << t.dump();
  EXPECT_EQ(r[0]["error"]["code"], -32602);
  EXPECT_EQ(r[1]["result"], (json::Value{{"server", "done"}})) << r[1].dump();
  EXPECT_TRUE(r[2].contains("event")) << r[2].dump();
  EXPECT_EQ(base::fs::ReadFile(w.tmp.Join("stops"), 1024).value_or("?"), "\n");  // every session's tasks
  EXPECT_EQ(api->DeletedDevices(), std::vector<std::string>{"dev_1"});
  EXPECT_EQ(api->Refusals(), 0);
  LocalGone();
  // The loop saw the pass end unpaired and waits for a pairing.
  EXPECT_TRUE(Logged(R"("msg":"not paired)"));
  // The next offer carries the same identity key.
  auto again = Terminal(json::Value::array({Call("service.pair.begin")}));
  const std::string id = again["results"][0]["result"].value("id", "");
  ASSERT_FALSE(id.empty()) << again.dump();
  EXPECT_EQ(api->GetPairingRecord(id).value().HostPublicKey, base::Base64Encode(base::crypto::ByteView(key)));
}

TEST_F(UnpairRole, WithTheServerDown) {
  Paired();
  auto api = testsupport::FakeProductAPI::Start().value();
  const std::string url = api->BaseURL();
  api->Close();
  StartService({url});
  auto t = Terminal(json::Value::array({Call("service.unpair")}));
  ASSERT_TRUE(t.is_object()) << t.dump();
  EXPECT_EQ(t["results"][0]["result"], (json::Value{{"server", "pending"}})) << t.dump();
  LocalGone();
}

}  // namespace
}  // namespace ostrel::service
