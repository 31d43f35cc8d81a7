#include "internal/service/account/model_keeper.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/net/http.h"
#include "base/task_group.h"
#include "internal/identity/keys.h"
#include "internal/keychain/bridge.h"
#include "internal/obs/log_capture.h"
#include "internal/ostrelapi/client.h"
#include "internal/service/account/private_file.h"
#include "internal/service/account/account_testing.h"
#include "testsupport/fake_product_api.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service::model_keeper_test {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeProductAPI;
using testing::FileText;
namespace json = base::json;

const base::Context bg;
constexpr const char* RenewPath = "/v1/devices/dev_1/model-credential";

std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

TEST(PrivateFileTest, WritesOwnerOnlyInOneStepAndCleansUpAFailure) {
  testsupport::TempDir tmp;
  ASSERT_FALSE(writePrivateFile(tmp.path(), "a.json", "{\"x\":1}"));
  ASSERT_FALSE(writePrivateFile(tmp.path(), "a.json", "{\"x\":2}"));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FileText(tmp.Join("a.json")), "{\"x\":2}");
  EXPECT_EQ(dirNames(tmp.path()), std::vector<std::string>{"a.json"});

  // A folder in the way makes the rename fail: the temporary file goes.
  ASSERT_EQ(::mkdir(tmp.Join("b.json").c_str(), 0700), 0);
  auto err = writePrivateFile(tmp.path(), "b.json", "{}");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("service: write b.json: ")) << err.message();
  EXPECT_EQ(dirNames(tmp.path()).size(), 2u);
  // A missing folder is not made.
  EXPECT_TRUE(writePrivateFile(tmp.Join("none"), "c.json", "{}"));
}

class ModelKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.Join("data");
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    secrets = std::make_shared<keychain::Files>(data + "/credentials");
    local = std::make_unique<identity::Local>(data);
    fake = FakeProductAPI::Start().value();
    client = ostrelapi::Client::New({.BaseURL = fake->BaseURL(), .Transport = base::http::NewCurlTransport().value()})
                 .value();
    auto key = identity::LoadOrCreateDeviceKey(bg, *secrets).value();
    fake->AddDevice("dev_1", base::Base64Encode(base::crypto::ByteView(key.PublicKey)));
    gateway = "https://" + hostAndPort(fake->BaseURL()) + "/gw";
    cap = std::make_shared<obs::testing::LogCapture>();
    log = cap->Logger();
  }
  void TearDown() override { fake->Close(); }

  void pair(const std::string& device = "dev_1") {
    ASSERT_FALSE(local->Write({.DeviceID = device, .MachineID = "m_1", .Server = fake->BaseURL()}));
  }

  std::shared_ptr<ModelKeeper> newKeeper(base::Clock* clock = nullptr) {
    auto k = ModelKeeper::New({.Secrets = secrets,
                               .Dir = data,
                               .Local = local.get(),
                               .Renew =
                                   [c = client.get()](const base::Context& ctx, std::string_view dev,
                                                      base::crypto::ByteView key) {
                                     return c->RenewModelCredential(ctx, dev, key);
                                   },
                               .ProductAPI = fake->BaseURL(),
                               .Log = &log,
                               .Clock = clock});
    k->setOnChange([n = changes] { n->fetch_add(1); });
    return k;
  }

  // The runtime configuration the fake answers a renewal with.
  json::Value config(const std::string& base, const std::string& key, const std::string& model = "m-a",
                     const std::string& device = "dev_1") {
    return json::Value{{"schema_version", 1},
                       {"device_id", device},
                       {"VARNEL_API_KEY", key},
                       {"VARNEL_BASE_URL", base},
                       {"HALVEX_MODEL", model},
                       {"models", json::Value::array({json::Value{{"id", "m-a"}, {"name", "A"}, {"reach", "device"}}})}};
  }
  ostrelapi::ModelConfig pairingConfig(const std::string& key) {
    return {.DeviceID = "dev_1",
            .BaseURL = gateway,
            .Model = "m-a",
            .Models = {{.ID = "m-a", .Name = "A", .InputModalities = {"text", "image"}, .Reach = "device"}},
            .Key = key};
  }
  bool logged(std::string_view msg, std::string_view code = "") {
    for (const auto& e : cap->All())
      if (e.Message == msg && (code.empty() || e.Str("code") == code)) return true;
    return false;
  }

  testsupport::TempDir tmp;
  std::string data;
  std::shared_ptr<keychain::Secrets> secrets;
  std::unique_ptr<identity::Local> local;
  std::unique_ptr<FakeProductAPI> fake;
  std::unique_ptr<ostrelapi::Client> client;
  std::string gateway;
  std::shared_ptr<obs::testing::LogCapture> cap;
  obs::Logger log;
  std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ModelKeeperTest, SourceWithoutAUsableStoredCredential) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  std::vector<Case> cases = {
      {"not paired", [] {}},
      {"paired, nothing stored", [&] { pair(); }},
      {"model.json of another device",
       [&] {
         pair();
         ASSERT_FALSE(writePrivateFile(data, "model.json",
                                       R"({"device_id":"dev_9","base_url":")" + gateway + R"(","model":"m-a"})"));
         ASSERT_FALSE(secrets->Put(bg, "model_key", base::crypto::AsBytes(std::string_view("k-9"))));
       }},
      {"garbage model.json",
       [&] {
         pair();
         ASSERT_FALSE(writePrivateFile(data, "model.json", "{not json"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)local->Clear();
    c.setup();
    auto got = newKeeper()->Source(bg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "brain: model not configured");
    EXPECT_TRUE(base::Is(got.error(), brain::ErrNoModel));
  }
}

TEST_F(ModelKeeperTest, PairingConfigIsStoredWithoutTheKeyInTheFile) {
  pair();
  auto k = newKeeper();
  k->afterPairing(bg, pairingConfig("k-secret-1"));
  EXPECT_TRUE(logged("model key stored"));
  EXPECT_EQ(changes->load(), 1);
  auto m = brain::Lookup(bg, [k](const base::Context& c) { return k->Source(c); }).value();
  EXPECT_EQ(m.Key, "k-secret-1");
  EXPECT_EQ(m.BaseURL, gateway);
  ASSERT_EQ(m.Models.size(), 1u);
  EXPECT_EQ(m.Models[0].Reach, "device");
  EXPECT_EQ(m.Vision("m-a"), brain::VisionYes);

  // A new keeper reads the same back; the key is only in the secrets item.
  std::string file = FileText(data + "/model.json");
  EXPECT_EQ(file.find("k-secret-1"), std::string::npos);
  EXPECT_NE(file.find("\"device_id\":\"dev_1\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/model.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = newKeeper()->Source(bg).value();
  EXPECT_EQ(again.Key, "k-secret-1");
  EXPECT_EQ(again.Models, m.Models);

  // The same config again is stored again and still announced.
  k->afterPairing(bg, pairingConfig("k-secret-1"));
  EXPECT_EQ(changes->load(), 2);
  for (const auto& line : cap->Lines()) EXPECT_EQ(line.find("k-secret-1"), std::string::npos) << line;
}

TEST_F(ModelKeeperTest, RenewalOutcomes) {
  pair();
  struct Case {
    const char* name;
    int status;            // a scripted answer, 0 for the endpoint's own
    const char* body;      // of the scripted answer
    json::Value cfg;       // what the endpoint answers
    bool wantErr;          // retried by the worker
    std::string wantKey;   // the key held afterwards, or "" for none
    std::string wantText;  // Source's error text when no key
    const char* wantLog;
    const char* wantCode;
  };
  const std::string host = hostAndPort(fake->BaseURL());
  std::vector<Case> cases = {
      {"renewed", 0, "", config(gateway, "k-new"), false, "k-new", "", "model key renewed", ""},
      {"404", 404, R"({"error":{"code":"device_not_found"}})", {}, false, "",
       "brain: model not configured: device_not_found", "model key refused", "device_not_found"},
      {"403", 403, R"({"error":{"code":"forbidden"}})", {}, false, "",
       "brain: model not configured: model_device_forbidden", "model key refused", "forbidden"},
      {"500", 500, R"({"error":{"code":"internal"}})", {}, true, "k-old", "", "model renewal failed", "internal"},
      {"400", 400, R"({"error":{"code":"bad_request"}})", {}, false, "k-old", "", "model renewal failed",
       "bad_request"},
      {"scheme http", 0, "", config("http://" + host + "/gw", "k-new"), false, "k-old", "", "model key not stored", ""},
      {"another host", 0, "", config("https://localhost.localdomain/gw", "k-new"), false, "k-old", "",
       "model key not stored", ""},
      {"another port", 0, "", config("https://127.0.0.1:1/gw", "k-new"), false, "k-old", "", "model key not stored",
       ""},
      {"user information", 0, "", config("https://u:p@" + host + "/gw", "k-new"), false, "k-old", "",
       "model key not stored", ""},
      {"query", 0, "", config(gateway + "?a=1", "k-new"), false, "k-old", "", "model key not stored", ""},
      {"fragment", 0, "", config(gateway + "#f", "k-new"), false, "k-old", "", "model key not stored", ""},
      {"no model", 0, "", config(gateway, "k-new", ""), false, "k-old", "", "model renewal failed", "transport"},
      {"no key", 0, "", config(gateway, ""), false, "k-old", "", "model renewal failed", "transport"},
      {"another device", 0, "", config(gateway, "k-new", "m-a", "dev_2"), false, "k-old", "", "model renewal failed",
       "transport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->ClearOverrides();
    auto k = newKeeper();
    k->afterPairing(bg, pairingConfig("k-old"));
    const int before = changes->load();
    const size_t logs = cap->All().size();
    fake->SetRuntimeConfig(c.cfg);
    if (c.status) fake->SetOverride(RenewPath, {.Status = c.status, .Body = c.body});
    auto err = k->renew(bg);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << (err ? err.message() : "");
    auto got = k->Source(bg);
    if (c.wantKey.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantText);
      EXPECT_EQ(brain::Reason(brain::Lookup(bg, [k](const base::Context& x) { return k->Source(x); }).error()),
                std::string(c.wantText.substr(c.wantText.rfind(' ') + 1)));
      EXPECT_FALSE(base::fs::Lstat(data + "/model.json"));
      EXPECT_FALSE(secrets->Get(bg, "model_key"));
      EXPECT_EQ(changes->load(), before + 1);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Key, c.wantKey);
      // What a new keeper reads back is the same credential.
      EXPECT_EQ(newKeeper()->Source(bg).value().Key, c.wantKey);
    }
    bool found = false;
    auto all = cap->All();
    for (size_t i = logs; i < all.size(); i++)
      if (all[i].Message == c.wantLog && (!*c.wantCode || all[i].Str("code") == c.wantCode)) found = true;
    EXPECT_TRUE(found) << c.wantLog;
  }
  // A later save empties a refusal's reason.
  fake->ClearOverrides();
  fake->SetOverride(RenewPath, {.Status = 404, .Body = R"({"error":{"code":"device_not_found"}})"});
  auto k = newKeeper();
  ASSERT_FALSE(k->renew(bg));
  k->afterPairing(bg, pairingConfig("k-back"));
  EXPECT_EQ(k->Source(bg).value().Key, "k-back");
  for (const auto& line : cap->Lines()) {
    EXPECT_EQ(line.find("k-old"), std::string::npos) << line;
    EXPECT_EQ(line.find("k-new"), std::string::npos) << line;
  }
}

TEST_F(ModelKeeperTest, FailedFileWriteTakesTheKeyBack) {
  pair();
  auto k = newKeeper();
  k->afterPairing(bg, pairingConfig("k-old"));
  ASSERT_EQ(::unlink((data + "/model.json").c_str()), 0);
  ASSERT_EQ(::mkdir((data + "/model.json").c_str(), 0700), 0);
  // The pairing's config fails to store; the renewal after it fails the same way.
  fake->SetRuntimeConfig(config(gateway, "k-new"));
  k->afterPairing(bg, pairingConfig("k-new"));
  EXPECT_TRUE(logged("model key from pairing not stored"));
  EXPECT_TRUE(logged("model key not stored"));
  EXPECT_FALSE(secrets->Get(bg, "model_key"));
  // This run keeps what it had.
  EXPECT_EQ(k->Source(bg).value().Key, "k-old");
}

TEST_F(ModelKeeperTest, AfterPairingWithoutAUsableConfigRenews) {
  pair();
  fake->SetRuntimeConfig(config(gateway, "k-renewed"));
  auto k = newKeeper();
  auto other = pairingConfig("k-pairing");
  other.DeviceID = "dev_2";
  k->afterPairing(bg, other);
  EXPECT_TRUE(logged("model key from pairing not stored"));
  EXPECT_EQ(k->Source(bg).value().Key, "k-renewed");
  (void)::unlink((data + "/model.json").c_str());
  fake->SetRuntimeConfig(config(gateway, "k-second"));
  auto k2 = newKeeper();
  k2->afterPairing(bg, std::nullopt);
  EXPECT_EQ(k2->Source(bg).value().Key, "k-second");
}

TEST_F(ModelKeeperTest, ForgetClearsEverything) {
  pair();
  auto k = newKeeper();
  k->afterPairing(bg, pairingConfig("k-old"));
  const int before = changes->load();
  k->forget(bg);
  auto got = k->Source(bg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "brain: model not configured");
  EXPECT_FALSE(base::fs::Lstat(data + "/model.json"));
  EXPECT_FALSE(secrets->Get(bg, "model_key"));
  EXPECT_EQ(changes->load(), before + 1);
  // Nothing there is no error.
  EXPECT_FALSE(forgetModel(bg, secrets.get(), data));
}

TEST_F(ModelKeeperTest, LockedKeychainAtTheFirstSource) {
  keychain::ConfigureKeychainEmulation({.Dir = tmp.Join("keychain")});
  secrets = keychain::New("ostrel.test.model");
  pair();
  auto seed = newKeeper();
  seed->afterPairing(bg, pairingConfig("k-locked"));
  ASSERT_EQ(seed->Source(bg).value().Key, "k-locked");

  const std::string marker = tmp.Join("keychain") + "/" + keychain::LockMarker;
  ASSERT_FALSE(base::fs::WriteFileAtomic(marker, ""));
  auto k = newKeeper();
  auto got = k->Source(bg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "brain: model invalid");
  EXPECT_TRUE(base::Is(got.error(), brain::ErrModel));
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  EXPECT_EQ(k->Source(bg).value().Key, "k-locked");
}

// The worker on a fake clock: each case waits for the exact timer it drives.
class ModelWorkerTest : public ModelKeeperTest {
 protected:
  void start(std::shared_ptr<ModelKeeper> k) {
    keeper = std::move(k);
    ASSERT_FALSE(workers.Go([k = keeper](const base::Context& c) { k->Run(c); }));
  }
  // The next timer armed after mark with this delay.
  bool armed(base::Duration d, uint64_t mark) {
    return clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.Delay == d && w.ID > mark; })
        .has_value();
  }
  void TearDown() override {
    workers.Cancel();
    fake->Close();
    workers.Wait();
  }

  base::FakeClock clock;
  base::TaskGroup workers;
  std::shared_ptr<ModelKeeper> keeper;
};

TEST_F(ModelWorkerTest, UnpairedWaitsADay) {
  start(newKeeper(&clock));
  EXPECT_TRUE(armed(24h, 0));
  EXPECT_TRUE(fake->Server().Requests().empty());
}

TEST_F(ModelWorkerTest, UnknownOutcomesBackOffAndARefusedAnswerWaitsADay) {
  pair();
  fake->SetOverride(RenewPath, {.Status = 500, .Body = R"({"error":{"code":"internal"}})"});
  start(newKeeper(&clock));
  for (auto d : {1min, 2min, 4min, 8min, 16min, 32min, 60min}) {
    SCOPED_TRACE(d.count());
    ASSERT_TRUE(armed(d, 0));
    clock.Advance(d);
  }
  ASSERT_TRUE(armed(60min, 0));
  // The next answer is a 400: no retry before the day is over.
  fake->SetOverride(RenewPath, {.Status = 400, .Body = R"({"error":{"code":"bad_request"}})"});
  uint64_t mark = clock.LastID();
  clock.Advance(60min);
  EXPECT_TRUE(armed(24h, mark));
}

TEST_F(ModelWorkerTest, ARenewalThatHangsPastItsLimitIsRetriedAndKicksAfterPairing) {
  pair();
  fake->SetOverride(RenewPath, {.Hang = true});
  start(newKeeper(&clock));
  // The renewal's own limit ends the call while the worker goes on.
  ASSERT_TRUE(armed(30s, 0));
  ASSERT_TRUE(fake->Server().WaitRequests(1, 30s));
  uint64_t mark = clock.LastID();
  clock.Advance(30s);
  ASSERT_TRUE(armed(1min, mark));
  EXPECT_TRUE(logged("model renewal failed", "transport"));

  // A pairing without a config: its renewal hangs too, and ends kicking the
  // worker, which renews at once rather than after its 1 min.
  mark = clock.LastID();
  std::thread pairing([k = keeper] { k->afterPairing(base::Context(), std::nullopt); });
  ASSERT_TRUE(armed(30s, mark));
  ASSERT_TRUE(fake->Server().WaitRequests(2, 30s));
  mark = clock.LastID();
  clock.Advance(30s);
  pairing.join();
  EXPECT_TRUE(armed(30s, mark));
  ASSERT_TRUE(fake->Server().WaitRequests(3, 30s));

  // That one ends at its limit as well and is retried on the schedule;
  // once answered, the worker holds the credential and waits a day.
  fake->SetRuntimeConfig(config(gateway, "k-late"));
  fake->ClearOverrides();
  mark = clock.LastID();
  clock.Advance(30s);
  ASSERT_TRUE(armed(2min, mark));
  mark = clock.LastID();
  clock.Advance(2min);
  ASSERT_TRUE(armed(24h, mark));
  EXPECT_EQ(keeper->Source(bg).value().Key, "k-late");
}

}  // namespace
}  // namespace ostrel::service::model_keeper_test
