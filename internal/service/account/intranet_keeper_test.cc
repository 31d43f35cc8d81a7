#include "internal/service/account/intranet_keeper.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/net/http.h"
#include "base/task_group.h"
#include "internal/identity/keys.h"
#include "internal/ipc/protocol.h"
#include "internal/keychain/bridge.h"
#include "internal/obs/log_capture.h"
#include "internal/ostrelapi/client.h"
#include "internal/service/account/private_file.h"
#include "internal/service/account/account_testing.h"
#include "testsupport/fake_product_api.h"
#include "testsupport/fake_server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service::intranet_keeper_test {
namespace {

using namespace std::chrono_literals;
using ostrelapi::IntranetSource;
using testsupport::FakeProductAPI;
using testsupport::FakeServer;
using testing::FileText;
namespace json = base::json;

const base::Context bg;
constexpr const char* SyncPath = "/v1/devices/dev_1/intranet-models";

// A store whose writes of intranet items, or every read, can be made to fail
// or to wait.
class GateSecrets final : public keychain::Secrets {
 public:
  explicit GateSecrets(std::shared_ptr<keychain::Secrets> inner) : inner_(std::move(inner)) {}
  base::Error Delete(const base::Context& ctx, std::string_view item) override { return inner_->Delete(ctx, item); }
  base::Result<keychain::SecretBytes> Get(const base::Context& ctx, std::string_view item) override {
    if (item.starts_with("intranet_") && holdReads.load()) {
      reading.Signal();
      (void)release.Wait(bg);
    }
    return inner_->Get(ctx, item);
  }
  base::Error Put(const base::Context& ctx, std::string_view item, keychain::ByteView v) override {
    if (item.starts_with("intranet_") && failPuts.load()) return base::New("keychain: write failed (status -1)");
    return inner_->Put(ctx, item, v);
  }
  base::Error Add(const base::Context& ctx, std::string_view item, keychain::ByteView v) override {
    return inner_->Add(ctx, item, v);
  }
  std::atomic<bool> failPuts{false};
  std::atomic<bool> holdReads{false};
  base::Notify reading, release;

 private:
  std::shared_ptr<keychain::Secrets> inner_;
};

TEST(IntranetItemTest, NamesFromTheIDsDigest) {
  EXPECT_EQ(intranetItem("abc"), "intranet_lkhibglpipabmpokebebeanofnkocccd");
  EXPECT_EQ(intranetItem("x").size(), 41u);
}

IntranetSource goodSource(std::string id = "s-1") {
  return {.ID = std::move(id),
          .Scope = "user",
          .Version = 1,
          .BaseURL = "http://10.0.0.5:8000/v1",
          .RequestURL = "http://10.0.0.5:8000/v1/chat/completions",
          .APIKey = "k",
          .Models = {{.ID = "m-1", .UpstreamModel = "up-1", .Name = "M1"}}};
}

TEST(IntranetValidSourceTest, RefusesWhatCannotBeServed) {
  struct Case {
    const char* name;
    std::function<void(IntranetSource&)> bend;
    bool want;
  };
  std::vector<Case> cases = {
      {"good", [](IntranetSource&) {}, true},
      {"api key credential", [](IntranetSource& s) { s.Credential = ostrelapi::IntranetCredential{"api_key"}; }, true},
      {"https", [](IntranetSource& s) { s.BaseURL = "https://llm.corp/v1"; }, true},
      {"id with a space", [](IntranetSource& s) { s.ID = "a b"; }, false},
      {"empty id", [](IntranetSource& s) { s.ID = ""; }, false},
      {"101-character id", [](IntranetSource& s) { s.ID = std::string(101, 'a'); }, false},
      {"query in base_url", [](IntranetSource& s) { s.BaseURL += "?a=1"; }, false},
      {"fragment in request_url", [](IntranetSource& s) { s.RequestURL += "#x"; }, false},
      {"user information", [](IntranetSource& s) { s.BaseURL = "http://u:p@10.0.0.5/v1"; }, false},
      {"scheme in capitals", [](IntranetSource& s) { s.BaseURL = "HTTP://10.0.0.5/v1"; }, false},
      {"other scheme", [](IntranetSource& s) { s.RequestURL = "ftp://10.0.0.5/x"; }, false},
      {"no host", [](IntranetSource& s) { s.BaseURL = "http:///v1"; }, false},
      {"oauth credential", [](IntranetSource& s) { s.Credential = ostrelapi::IntranetCredential{"oauth"}; }, false},
      {"no models", [](IntranetSource& s) { s.Models.clear(); }, false},
      {"model without upstream", [](IntranetSource& s) { s.Models[0].UpstreamModel = ""; }, false},
      {"model without id", [](IntranetSource& s) { s.Models[0].ID = ""; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = goodSource();
    c.bend(s);
    EXPECT_EQ(validSource(s), c.want);
  }
}

TEST(IntranetModelsTest, OnlyOfferedModelsCount) {
  auto a = goodSource("s-1");
  auto b = goodSource("s-2");
  auto moved = a;
  moved.BaseURL = "http://10.9.9.9/v1";
  moved.APIKey = "other";
  moved.Version = 7;
  moved.SpaceID = "sp";
  moved.Models[0].UpstreamModel = "up-9";
  moved.Models[0].ContextWindow = 1000;
  EXPECT_TRUE(sameIntranetModels({a, b}, {b, moved}));
  auto renamed = a;
  renamed.Models[0].Name = "other";
  EXPECT_FALSE(sameIntranetModels({a}, {renamed}));
  auto vision = a;
  vision.Models[0].ImageInput = true;
  EXPECT_FALSE(sameIntranetModels({a}, {vision}));
  EXPECT_FALSE(sameIntranetModels({a}, {a, b}));
}

class IntranetKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.Join("data");
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    files = std::make_shared<keychain::Files>(data + "/credentials");
    secrets = std::make_shared<GateSecrets>(files);
    local = std::make_unique<identity::Local>(data);
    fake = FakeProductAPI::Start().value();
    client = ostrelapi::Client::New({.BaseURL = fake->BaseURL(), .Transport = base::http::NewCurlTransport().value()})
                 .value();
    auto key = identity::LoadOrCreateDeviceKey(bg, *files).value();
    fake->AddDevice("dev_1", base::Base64Encode(base::crypto::ByteView(key.PublicKey)));
    ASSERT_FALSE(local->Write({.DeviceID = "dev_1", .MachineID = "m_1", .Server = fake->BaseURL()}));
    // The sources' model lists: each answers only its own key.
    source = FakeServer::Start().value();
    for (const auto& [path, key] : {std::pair{"/a", "key-a"}, std::pair{"/b", "key-b"}, std::pair{"/c", "key-c"}}) {
      source->Handle("GET", std::string(path) + "/v1/models",
                     [key = std::string(key)](const testsupport::RecordedRequest& r,
                                              base::httpserver::ResponseWriter& w) {
                       bool ok = r.Header.Get("Authorization") == "Bearer " + key;
                       (void)base::httpserver::Reply(w, ok ? 200 : 401, ok ? R"({"data":[{"id":"up"}]})" : "{}",
                                                     "application/json");
                     });
    }
    cap = std::make_shared<obs::testing::LogCapture>();
    log = cap->Logger();
  }
  void TearDown() override {
    secrets->release.Signal();
    fake->Close();
    source->Close();
  }

  std::shared_ptr<IntranetKeeper> newKeeper(base::Clock* clock = nullptr, base::Duration limit = 30s) {
    auto k = IntranetKeeper::New({.Secrets = store ? store : secrets,
                                  .Dir = data,
                                  .Local = local.get(),
                                  .Sync =
                                      [c = client.get()](const base::Context& ctx, std::string_view dev,
                                                         base::crypto::ByteView key,
                                                         const std::vector<ostrelapi::IntranetReach>& reach) {
                                        return c->SyncIntranetModels(ctx, dev, key, reach);
                                      },
                                  .Log = &log,
                                  .Clock = clock ? clock : &clock_,
                                  .Limit = limit});
    k->setOnChange([n = changes] { n->fetch_add(1); });
    k->setDeviceModels([](const base::Context&, std::string_view id) { return id == "dev-model"; });
    k->setSessionSpace([](const base::Context&, std::string_view session) {
      if (session == "sess-org") return std::string("org-1");
      if (session == "sess-personal") return std::string();
      return std::string(UnknownSpace);
    });
    return k;
  }

  // One source as the server sends it, probed at the fake's path.
  json::Value src(const std::string& id, const std::string& path, const std::string& key, const std::string& model,
                  const std::string& space = "", int version = 1) {
    json::Value v{{"id", id},
                  {"scope", space.empty() ? "user" : "org"},
                  {"version", version},
                  {"base_url", source->URL() + path + "/v1"},
                  {"request_url", source->URL() + path + "/v1/chat/completions"},
                  {"api_key", key},
                  {"models", json::Value::array({json::Value{{"id", model}, {"upstream_model", "up-" + model},
                                                             {"name", "Model " + model}}})}};
    if (!space.empty()) v["space_id"] = space;
    return v;
  }
  void answer(json::Value sources, int nextSync = 10,
              json::Value spaces = json::Value::array({json::Value{{"id", "org-1"}, {"kind", "organization"},
                                                                   {"name", "Acme"}}})) {
    fake->SetIntranetAnswer(json::Value{{"sources", std::move(sources)}, {"spaces", std::move(spaces)},
                                        {"next_sync_seconds", nextSync}}
                                .dump());
  }
  bool logged(std::string_view msg) {
    for (const auto& e : cap->All())
      if (e.Message == msg) return true;
    return false;
  }
  std::string item(const std::string& id) {
    auto v = files->Get(bg, intranetItem(id));
    return v ? std::string(reinterpret_cast<const char*>(v->bytes().data()), v->bytes().size()) : "";
  }

  testsupport::TempDir tmp;
  std::string data;
  std::shared_ptr<keychain::Secrets> files;
  std::shared_ptr<GateSecrets> secrets;
  std::shared_ptr<keychain::Secrets> store;  // replaces secrets when set
  std::unique_ptr<identity::Local> local;
  std::unique_ptr<FakeProductAPI> fake;
  std::unique_ptr<ostrelapi::Client> client;
  std::unique_ptr<FakeServer> source;
  std::shared_ptr<obs::testing::LogCapture> cap;
  obs::Logger log;
  base::FakeClock clock_;
  std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
};

TEST_F(IntranetKeeperTest, SyncKeepsSourcesRoutesAndReportsBack) {
  answer(json::Value::array({src("s-1", "/a", "key-a", "m-1"), src("s-2", "/b", "key-b", "m-2", "org-1")}));
  auto k = newKeeper();
  // New sources are probed right after the sync, so the next comes in 3 s.
  EXPECT_EQ(k->syncOnce(bg).value(), 3s);
  EXPECT_EQ(changes->load(), 1);
  EXPECT_TRUE(logged("intranet models changed"));
  // Keys in their items; the files without them, split by space.
  EXPECT_EQ(item("s-1"), "key-a");
  EXPECT_EQ(item("s-2"), "key-b");
  auto personal = json::Value::parse(FileText(data + "/intranet.json"));
  auto spaced = json::Value::parse(FileText(data + "/intranet-spaces.json"));
  ASSERT_EQ(personal["sources"].size(), 1u);
  EXPECT_EQ(personal["sources"][0]["id"], "s-1");
  EXPECT_EQ(personal["sources"][0]["api_key"], "");
  EXPECT_FALSE(personal.contains("spaces"));
  ASSERT_EQ(spaced["sources"].size(), 1u);
  EXPECT_EQ(spaced["sources"][0]["id"], "s-2");
  EXPECT_EQ(spaced["spaces"][0]["name"], "Acme");
  struct stat st {};
  ASSERT_EQ(::stat((data + "/intranet.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next sync reports both sources; 10 s is raised to 30 s.
  EXPECT_EQ(k->syncOnce(bg).value(), 30s);
  auto body = json::Value::parse(fake->LastBody(SyncPath));
  ASSERT_EQ(body["reachability"].size(), 2u);
  EXPECT_EQ(body["reachability"][0]["source_id"], "s-1");
  EXPECT_EQ(body["reachability"][0]["ok"], true);
  EXPECT_EQ(body["reachability"][1]["version"], 1);
  EXPECT_EQ(changes->load(), 1);

  struct Case {
    const char* model;
    const char* session;
    intranet::Kind kind;
    const char* source;
  };
  for (const auto& c : std::vector<Case>{
           {"m-1", "", intranet::Kind::Device, "s-1"},
           {"m-1", "sess-personal", intranet::Kind::Device, "s-1"},
           {"m-2", "", intranet::Kind::Platform, ""},
           {"m-2", "sess-org", intranet::Kind::Device, "s-2"},
           {"m-1", "sess-org", intranet::Kind::Platform, ""},
           {"dev-model", "", intranet::Kind::DeviceMissing, ""},
           {"m-1", "sess-unknown", intranet::Kind::Platform, ""},
       }) {
    SCOPED_TRACE(fmt::format("{} {}", c.model, c.session));
    auto [route, kind] = k->Route(c.model, c.session);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(route.SourceID, c.source);
    if (kind == intranet::Kind::Device) {
      const std::string path = c.source == std::string("s-1") ? "/a" : "/b";
      EXPECT_EQ(route.RequestURL, source->URL() + path + "/v1/chat/completions");
      EXPECT_EQ(route.UpstreamModel, "up-" + std::string(c.model));
      EXPECT_EQ(route.Key, c.source == std::string("s-1") ? "key-a" : "key-b");
    }
  }
  EXPECT_EQ(k->SpaceName("org-1"), "Acme");
  EXPECT_EQ(k->SpaceName("other"), "");

  // A new keeper reads the same back from the files and items.
  auto again = newKeeper();
  EXPECT_EQ(again->Route("m-2", "sess-org").first.Key, "key-b");
  EXPECT_EQ(again->SpaceName("org-1"), "Acme");
  // Nothing secret or any address reaches the log.
  for (const auto& line : cap->Lines()) {
    EXPECT_EQ(line.find("key-a"), std::string::npos) << line;
    EXPECT_EQ(line.find(source->URL()), std::string::npos) << line;
    EXPECT_EQ(line.find("up-m-1"), std::string::npos) << line;
  }
}

TEST_F(IntranetKeeperTest, NextSyncDelay) {
  auto k = newKeeper();
  for (auto [secs, want] : std::vector<std::pair<int, base::Duration>>{
           {0, 5min}, {-4, 5min}, {10, 30s}, {600, 600s}, {7200, 1h}}) {
    SCOPED_TRACE(secs);
    answer(json::Value::array(), secs);
    EXPECT_EQ(k->syncOnce(bg).value(), want);
  }
}

TEST_F(IntranetKeeperTest, FailedSyncs) {
  struct Case {
    int status;
    bool wantErr;
  };
  for (auto c : std::vector<Case>{{500, true}, {503, true}, {400, false}}) {
    SCOPED_TRACE(c.status);
    answer(json::Value::array({src("s-1", "/a", "key-a", "m-1")}));
    fake->ClearOverrides();
    auto k = newKeeper();
    ASSERT_TRUE(k->syncOnce(bg));
    fake->SetOverride(SyncPath, {.Status = c.status, .Body = R"({"error":{"code":"x"}})"});
    auto got = k->syncOnce(bg);
    EXPECT_EQ(!got, c.wantErr);
    if (got) {
      EXPECT_EQ(*got, 5min);
    }
    // What was kept stays.
    EXPECT_EQ(k->Route("m-1", "").second, intranet::Kind::Device);
    EXPECT_EQ(item("s-1"), "key-a");
  }
  // Nothing listens: an unknown outcome.
  auto gone = ostrelapi::Client::New({.BaseURL = "http://127.0.0.1:1", .Transport = base::http::NewCurlTransport().value()})
                  .value();
  client = std::move(gone);
  EXPECT_FALSE(newKeeper()->syncOnce(bg));
  EXPECT_TRUE(logged("intranet sync failed"));
}

TEST_F(IntranetKeeperTest, UnansweredSyncWaitsFiveMinutesKeepingTheSources) {
  answer(json::Value::array({src("s-1", "/a", "key-a", "m-1")}));
  auto k = newKeeper();
  ASSERT_TRUE(k->syncOnce(bg));
  fake->SetOverride(SyncPath, {.Hang = true});
  const size_t seen = fake->Server().Requests().size();
  auto [ctx, cancel] = base::WithTimeout(bg, 30s, clock_);
  std::optional<base::Result<base::Duration>> got;
  std::thread sync([&, ctx = ctx] { got = k->syncOnce(ctx); });
  ASSERT_TRUE(fake->Server().WaitRequests(seen + 1, 30s));
  clock_.Advance(30s);
  sync.join();
  cancel();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 5min);
  EXPECT_EQ(k->Route("m-1", "").second, intranet::Kind::Device);
}

TEST_F(IntranetKeeperTest, RefusedSyncRemovesEverything) {
  for (int status : {404, 403}) {
    SCOPED_TRACE(status);
    fake->ClearOverrides();
    answer(json::Value::array({src("s-1", "/a", "key-a", "m-1"), src("s-2", "/b", "key-b", "m-2", "org-1")}));
    auto k = newKeeper();
    ASSERT_TRUE(k->syncOnce(bg));
    const int before = changes->load();
    fake->SetOverride(SyncPath, {.Status = status, .Body = R"({"error":{"code":"device_not_found"}})"});
    EXPECT_EQ(k->syncOnce(bg).value(), 5min);
    EXPECT_TRUE(logged("intranet sync refused"));
    EXPECT_EQ(item("s-1"), "");
    EXPECT_EQ(item("s-2"), "");
    EXPECT_EQ(json::Value::parse(FileText(data + "/intranet.json"))["sources"].size(), 0u);
    EXPECT_EQ(json::Value::parse(FileText(data + "/intranet-spaces.json"))["sources"].size(), 0u);
    EXPECT_EQ(k->Route("m-1", "").second, intranet::Kind::Platform);
    EXPECT_EQ(changes->load(), before + 1);
  }
}

TEST_F(IntranetKeeperTest, AcceptsAtMostOneHundredDistinctValidSources) {
  json::Value list = json::Value::array();
  list.push_back(src("dup", "/a", "key-first", "m-dup"));
  list.push_back(src("dup", "/b", "key-second", "m-dup"));
  auto bad = src("bad", "/a", "key-bad", "m-bad");
  bad["base_url"] = source->URL() + "/a/v1?x=1";
  list.push_back(bad);
  for (int i = 0; i < 100; i++) list.push_back(src(fmt::format("n{:03}", i), "/c", "", fmt::format("m{}", i)));
  answer(list);
  auto k = newKeeper();
  ASSERT_TRUE(k->syncOnce(bg));
  EXPECT_EQ(k->Route("m-dup", "").first.Key, "key-first");
  EXPECT_EQ(k->Route("m-bad", "").second, intranet::Kind::Platform);
  EXPECT_EQ(k->Route("m98", "").second, intranet::Kind::Device);
  EXPECT_EQ(k->Route("m99", "").second, intranet::Kind::Platform);  // the 101st valid one
  EXPECT_EQ(json::Value::parse(FileText(data + "/intranet.json"))["sources"].size(), 100u);

  // A source that turns invalid counts as removed: its key and report go.
  answer(json::Value::array({src("s-1", "/a", "key-a", "m-1"), src("s-2", "/b", "key-b", "m-2")}));
  ASSERT_TRUE(k->syncOnce(bg));
  ASSERT_TRUE(k->syncOnce(bg));
  auto turned = src("s-2", "/b", "key-b", "m-2");
  turned["credential"] = json::Value{{"type", "oauth"}};
  answer(json::Value::array({src("s-1", "/a", "key-a", "m-1"), turned}));
  ASSERT_TRUE(k->syncOnce(bg));
  EXPECT_EQ(item("s-2"), "");
  auto reports = k->reachList();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].SourceID, "s-1");
}

TEST_F(IntranetKeeperTest, FilesOfAnotherDeviceAreDroppedAtTheNextSync) {
  ASSERT_FALSE(files->Put(bg, intranetItem("old-1"), base::crypto::AsBytes(std::string_view("old-key"))));
  ASSERT_FALSE(files->Put(bg, intranetItem("old-2"), base::crypto::AsBytes(std::string_view("old-key"))));
  auto old = src("old-1", "/a", "", "m-old");
  ASSERT_FALSE(writePrivateFile(data, "intranet.json",
                                json::Value{{"device_id", "dev_9"}, {"sources", json::Value::array({old})}}.dump()));
  ASSERT_FALSE(writePrivateFile(data, "intranet-spaces.json",
                                R"({"device_id":"dev_9","sources":[],"pending_delete":["old-2"]})"));
  answer(json::Value::array());
  auto k = newKeeper();
  EXPECT_EQ(k->Route("m-old", "").second, intranet::Kind::Platform);
  EXPECT_EQ(item("old-1"), "old-key");
  ASSERT_TRUE(k->syncOnce(bg));
  EXPECT_EQ(item("old-1"), "");
  EXPECT_EQ(item("old-2"), "");
  EXPECT_EQ(json::Value::parse(FileText(data + "/intranet.json"))["device_id"], "dev_1");
  // Garbage files count as absent.
  ASSERT_FALSE(writePrivateFile(data, "intranet.json", "][garbage"));
  EXPECT_EQ(newKeeper()->Route("m-old", "").second, intranet::Kind::Platform);
}

TEST_F(IntranetKeeperTest, ChangedKeyIsProbedAgainAndTheNextSyncComesSoon) {
  answer(json::Value::array({src("s-1", "/a", "key-a", "m-1")}));
  auto k = newKeeper();
  ASSERT_EQ(k->syncOnce(bg).value(), 3s);
  ASSERT_EQ(k->syncOnce(bg).value(), 30s);
  const size_t probes = source->Requests().size();
  // The source moves to another key, which the model list accepts.
  answer(json::Value::array({src("s-1", "/c", "key-c", "m-1")}));
  EXPECT_EQ(k->syncOnce(bg).value(), 3s);
  auto reqs = source->Requests();
  ASSERT_GT(reqs.size(), probes);
  EXPECT_EQ(reqs.back().Header.Get("Authorization"), "Bearer key-c");
  EXPECT_EQ(k->reachList().at(0).OK, true);
  EXPECT_EQ(item("s-1"), "key-c");
  // An address or key change alone is no change of the offered models.
  EXPECT_EQ(changes->load(), 1);
}

TEST_F(IntranetKeeperTest, FailedKeyWriteChangesNothing) {
  answer(json::Value::array({src("s-1", "/a", "key-a", "m-1")}));
  auto k = newKeeper();
  ASSERT_TRUE(k->syncOnce(bg));
  const std::string before = FileText(data + "/intranet.json");
  secrets->failPuts = true;
  answer(json::Value::array({src("s-2", "/b", "key-b", "m-2")}));
  EXPECT_FALSE(k->syncOnce(bg));
  EXPECT_TRUE(logged("intranet key not stored"));
  EXPECT_EQ(item("s-1"), "key-a");
  EXPECT_EQ(FileText(data + "/intranet.json"), before);
  EXPECT_EQ(k->Route("m-1", "").second, intranet::Kind::Device);
  EXPECT_EQ(k->Route("m-2", "").second, intranet::Kind::Platform);
}

TEST_F(IntranetKeeperTest, ForgetRemovesItemsAndFiles) {
  answer(json::Value::array({src("s-1", "/a", "key-a", "m-1"), src("s-2", "/b", "key-b", "m-2", "org-1")}));
  auto k = newKeeper();
  ASSERT_TRUE(k->syncOnce(bg));
  const int before = changes->load();
  k->forget(bg);
  EXPECT_EQ(item("s-1"), "");
  EXPECT_EQ(item("s-2"), "");
  EXPECT_FALSE(base::fs::Lstat(data + "/intranet.json"));
  EXPECT_FALSE(base::fs::Lstat(data + "/intranet-spaces.json"));
  EXPECT_EQ(k->Route("m-1", "").second, intranet::Kind::Platform);
  EXPECT_EQ(k->SpaceName("org-1"), "");
  EXPECT_EQ(changes->load(), before);
  EXPECT_FALSE(ForgetIntranet(bg, files.get(), data));
}

TEST_F(IntranetKeeperTest, LockedKeychainAtTheFirstLoad) {
  keychain::ConfigureKeychainEmulation({.Dir = tmp.Join("keychain")});
  store = keychain::New("ostrel.test.intranet");
  answer(json::Value::array({src("s-1", "/a", "key-a", "m-1")}));
  ASSERT_FALSE(store->Put(bg, intranetItem("s-1"), base::crypto::AsBytes(std::string_view("key-a"))));
  ASSERT_FALSE(writePrivateFile(
      data, "intranet.json",
      json::Value{{"device_id", "dev_1"}, {"sources", json::Value::array({src("s-1", "/a", "", "m-1")})}}.dump()));
  const std::string marker = tmp.Join("keychain") + "/" + keychain::LockMarker;
  ASSERT_FALSE(base::fs::WriteFileAtomic(marker, ""));
  auto k = newKeeper();
  EXPECT_EQ(k->Route("m-1", "").second, intranet::Kind::Platform);
  EXPECT_EQ(k->Route("dev-model", "").second, intranet::Kind::DeviceMissing);
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  auto [route, kind] = k->Route("m-1", "");
  EXPECT_EQ(kind, intranet::Kind::Device);
  EXPECT_EQ(route.Key, "key-a");
}

TEST_F(IntranetKeeperTest, LookupsKeepTheirBoundWhileASyncHoldsTheLock) {
  answer(json::Value::array({src("s-1", "/a", "key-a", "m-1")}));
  ASSERT_TRUE(newKeeper()->syncOnce(bg));
  // A new keeper's first load stalls in the secrets store, under the sync.
  auto k = newKeeper();
  secrets->holdReads = true;
  std::thread sync([k] { (void)k->syncOnce(base::Context()); });
  ASSERT_FALSE(secrets->reading.Wait(bg));
  const uint64_t mark = clock_.LastID();
  std::atomic<bool> done{false};
  std::pair<intranet::Route, intranet::Kind> got;
  std::thread lookup([&] {
    got = k->Route("m-1", "");
    done = true;
  });
  ASSERT_TRUE(clock_.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.Delay == 5s && w.ID > mark; }));
  clock_.Advance(5s);
  lookup.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(got.second, intranet::Kind::Platform);
  secrets->holdReads = false;
  secrets->release.Signal();
  sync.join();
  EXPECT_EQ(k->Route("m-1", "").second, intranet::Kind::Device);
}

TEST_F(IntranetKeeperTest, WorkerBacksOffOnUnknownOutcomes) {
  fake->SetOverride(SyncPath, {.Status = 500, .Body = R"({"error":{"code":"x"}})"});
  base::FakeClock clock;
  // The sync's own limit apart from the 30 s step of the schedule.
  auto k = newKeeper(&clock, 29s);
  base::TaskGroup workers;
  ASSERT_FALSE(workers.Go([k](const base::Context& c) { k->Run(c); }));
  for (auto d : {15s, 30s, 60s, 120s, 240s, 300s, 300s}) {
    SCOPED_TRACE(d.count());
    ASSERT_TRUE(clock.WaitTimer(d));
    clock.Advance(d);
  }
  // A kick syncs at once; a 400 then waits 5 min.
  fake->SetOverride(SyncPath, {.Status = 400, .Body = R"({"error":{"code":"x"}})"});
  ASSERT_TRUE(clock.WaitTimer(300s));
  const uint64_t mark = clock.LastID();
  k->kick();
  EXPECT_TRUE(clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.Delay == 5min && w.ID > mark; }));
  workers.Cancel();
  workers.Wait();
}

TEST(ModelSourceCheckTest, RefusesBadParamsAndChecksWithAnEmptyKey) {
  base::TaskGroup tasks;
  auto call = [&](const json::Value& v) {
    return checkModelSource(bg, json::RawValue::Of(v).value(), tasks);
  };
  struct Case {
    const char* name;
    json::Value params;
    const char* message;
  };
  std::vector<Case> cases = {
      {"2049-byte base_url", {{"base_url", "http://10.0.0.1/" + std::string(2033, 'a')}, {"models", json::Value::array({"m"})}},
       "base_url or api_key is not valid"},
      {"empty base_url", {{"base_url", ""}}, "base_url or api_key is not valid"},
      {"4097-byte api_key", {{"base_url", "http://10.0.0.1/v1"}, {"api_key", std::string(4097, 'k')}},
       "base_url or api_key is not valid"},
      {"empty model name", {{"base_url", "http://10.0.0.1/v1"}, {"models", json::Value::array({"m", ""})}}, "a model name is not valid"},
      {"257-byte model name", {{"base_url", "http://10.0.0.1/v1"}, {"models", json::Value::array({std::string(257, 'm')})}},
       "a model name is not valid"},
      {"unknown field", {{"base_url", "http://10.0.0.1/v1"}, {"url", "x"}}, "the parameters are not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call(c.params);
    ASSERT_FALSE(got);
    const auto* e = base::As<ipc::Error>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, -32602);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Data.Code, "invalid_params");
    EXPECT_FALSE(e->Data.Retryable);
  }
  // 2048 bytes and an empty key are fine: the check runs (nothing listens).
  auto got = call({{"base_url", "http://127.0.0.1:1/" + std::string(2029, 'a')}, {"models", json::Value::array({"m"})}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->contains("result"));
  EXPECT_TRUE(got->contains("checks"));
}

}  // namespace
}  // namespace ostrel::service::intranet_keeper_test
