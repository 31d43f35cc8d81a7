// The admission tests' world: a state database file, grant keys served by a
// loopback JWKS fake with tokens from the minter, the pairing record, the
// confirmation gate, a temporary home, a fake clock, a scripted platform
// (session contexts) and a scripted registration source.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/mutex.h"
#include "internal/admission/admitter.h"
#include "internal/admission/bookmark.h"
#include "internal/confirm/gate.h"
#include "internal/identity/grant_keys.h"
#include "internal/identity/pairing.h"
#include "internal/obs/log_capture.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/grants.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "testsupport/grant_minter.h"
#include "testsupport/jwks_server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::admission::testing {

namespace json = base::json;
using namespace std::chrono_literals;

inline std::string RefOf(char c) { return "lfd_" + std::string(26, c); }

// A scripted platform: contexts by session id, processes to sessions,
// per-session failures and delays, call counts.
class FakeContexts final : public SessionContexts {
 public:
  struct Script {
    base::Error Err;        // answered instead of the context
    int FailTimes = -1;     // answer Err this many times, then the context (-1: always)
    base::Duration Delay{};  // real time, kept short
    bool Block = false;      // wait for the lookup's context to end
  };

  void Set(qevexecutor::SessionContext sc) {
    std::lock_guard lk(mu_);
    contexts_[sc.ID] = std::move(sc);
  }
  void SetGrant(const std::string& id, const std::string& token) {
    std::lock_guard lk(mu_);
    contexts_[id].Metadata["ostrel_grant"] = token;
  }
  void MapProcess(const std::string& process, const std::string& session) {
    std::lock_guard lk(mu_);
    processes_[process] = session;
  }
  void SetScript(const std::string& id, Script s) {
    std::lock_guard lk(mu_);
    scripts_[id] = std::move(s);
  }
  int Calls(const std::string& id) {
    std::lock_guard lk(mu_);
    return calls_[id];
  }

  base::Result<qevexecutor::SessionContext> SessionContext(const base::Context& ctx,
                                                           std::string_view processID) override {
    std::string id;
    {
      std::lock_guard lk(mu_);
      auto it = processes_.find(std::string(processID));
      if (it == processes_.end()) return qevexecutor::ErrSessionContextNotFound;
      id = it->second;
    }
    return SessionContextByID(ctx, id);
  }
  base::Result<qevexecutor::SessionContext> SessionContextByID(const base::Context& ctx,
                                                               std::string_view sessionID) override {
    std::string id(sessionID);
    Script s;
    {
      std::lock_guard lk(mu_);
      ++calls_[id];
      if (auto it = scripts_.find(id); it != scripts_.end()) {
        s = it->second;
        if (it->second.FailTimes > 0) --it->second.FailTimes;
      }
    }
    if (s.Delay > base::Duration::zero()) std::this_thread::sleep_for(s.Delay);
    if (s.Block) {
      while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      return ctx.Err();
    }
    if (s.Err && s.FailTimes != 0) return s.Err;
    std::lock_guard lk(mu_);
    auto it = contexts_.find(id);
    if (it == contexts_.end()) return qevexecutor::ErrSessionContextNotFound;
    return it->second;
  }

 private:
  base::Mutex mu_;
  std::map<std::string, qevexecutor::SessionContext> contexts_ GUARDED_BY(mu_);
  std::map<std::string, std::string> processes_ GUARDED_BY(mu_);
  std::map<std::string, Script> scripts_ GUARDED_BY(mu_);
  std::map<std::string, int> calls_ GUARDED_BY(mu_);
};

// The state database, counting binds and location updates.
class CountingStore final : public Store {
 public:
  explicit CountingStore(store::DB* db) : inner_(db) {}
  base::Result<bool> SessionRevoked(const base::Context& ctx, std::string_view id) override {
    return inner_.SessionRevoked(ctx, id);
  }
  base::Error BindGrantInSpace(const base::Context& ctx, std::string_view jti, std::string_view id,
                               std::string_view ref, std::string_view space, base::TimePoint exp) override {
    ++binds;
    return inner_.BindGrantInSpace(ctx, jti, id, ref, space, exp);
  }
  base::Result<store::Folder> FolderByRef(const base::Context& ctx, std::string_view ref) override {
    if (failFolder) return failFolder;
    return inner_.FolderByRef(ctx, ref);
  }
  base::Result<std::vector<store::GrantToRenew>> GrantsToRenew(const base::Context& ctx, base::TimePoint now,
                                                               base::TimePoint until) override {
    return inner_.GrantsToRenew(ctx, now, until);
  }
  base::Result<int64_t> PruneGrants(const base::Context& ctx, base::TimePoint before) override {
    return inner_.PruneGrants(ctx, before);
  }
  base::Error UpdateFolderLocation(const base::Context& ctx, std::string_view ref, std::string_view path,
                                   const std::optional<std::vector<uint8_t>>& bm) override {
    ++updates;
    return inner_.UpdateFolderLocation(ctx, ref, path, bm);
  }
  base::Result<store::Folder> TaskFolderByTaskID(const base::Context& ctx, std::string_view id) override {
    return inner_.TaskFolderByTaskID(ctx, id);
  }
  base::Error PutFolder(const base::Context& ctx, const store::Folder& f) override {
    return inner_.PutFolder(ctx, f);
  }
  base::Error DeleteFolder(const base::Context& ctx, std::string_view ref) override {
    return inner_.DeleteFolder(ctx, ref);
  }

  std::atomic<int> binds{0};
  std::atomic<int> updates{0};
  base::Error failFolder;

 private:
  DBStore inner_;
};

class FakeTaskFolders final : public TaskFolderSource {
 public:
  base::Result<Registration> FolderRegistration(const base::Context&, std::string_view ref) override {
    std::lock_guard lk(mu_);
    ++calls;
    if (err) return err;
    auto it = regs.find(std::string(ref));
    if (it == regs.end()) return ErrRegistrationNotFound;
    return it->second;
  }
  void Add(Registration r) {
    std::lock_guard lk(mu_);
    regs[r.Ref] = std::move(r);
  }
  base::Mutex mu_;
  std::map<std::string, Registration> regs GUARDED_BY(mu_);
  base::Error err;
  int calls = 0;
};

// A session context error of the daemon API.
inline base::Error DaemonStatus(int status) {
  qevexecutor::DaemonHTTPError d;
  d.StatusCode = status;
  return qevexecutor::NewDaemonHTTPError(std::move(d));
}

class AdmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    std::filesystem::create_directories(Home());
    jwks = testsupport::FakeJWKS::Start().value();
    jwks->SetBody(testsupport::JWKSDocument({&key}));
    keys = identity::GrantKeys::New({.URL = jwks->URL(), .Clock = &clock}).value();
    resolver = std::make_unique<GrantKeysResolver>(keys);
    db = store::DB::Open(ctx, {.DataDir = tmp.Join("data"), .Clock = &clock}).value();
    ASSERT_TRUE(local.Write({.DeviceID = "dev_1", .MachineID = "mch_1", .OwnerUserID = "usr_1",
                             .Server = "https://api.example", .PairedAt = clock.Now()})
                    .ok());
    st = std::make_unique<CountingStore>(db.get());
    gateStore = std::make_unique<confirm::DBStore>(db.get());
    gate = confirm::Gate::New(gateStore.get(), &clock);
    logger = cap->Logger();
  }
  void TearDown() override { ::unsetenv("TZ"); }

  std::string Home() const { return tmp.Join("home"); }
  PrivateDirs Private() const { return {.Data = tmp.Join("data"), .Home = Home()}; }

  Options Opts() {
    return Options{.Contexts = &contexts,
                   .Keys = resolver.get(),
                   .Local = &paired,
                   .Store = st.get(),
                   .Private = Private(),
                   .FullAccessAllowed = [this] { return fullAccess.load(); },
                   .LocalConfirmation = true,
                   .Confirm = gate.get(),
                   .TaskFolders = &taskFolders,
                   .TaskRoot = Home() + "/Ostrel/Tasks",
                   .OrgRoot = Home() + "/Ostrel/Organizations",
                   .SpaceName = [](std::string_view) { return std::string("  Acme/R&D: Lab "); },
                   .DeviceID = [] { return std::string("dev_1"); },
                   .OnFolderAdded = [this] { ++foldersAdded; },
                   .Clock = &clock,
                   .Log = &logger,
                   .Platform = "linux"};
  }
  std::unique_ptr<Admitter> Make() { return Admitter::New(Opts()).value(); }

  int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count(); }
  static std::string JTI(int n) { return fmt::format("JtiJtiJtiJti{:04d}", n); }
  json::Value Claims(const std::string& ref, const std::string& jti, const std::string& mode = "rw",
                     int64_t exp = 3600) {
    return json::Value{{"iss", "ov-auth"}, {"aud", "ov-local"}, {"sub", "usr_1"}, {"mch", "mch_1"},
                       {"ref", ref},       {"md", mode},        {"jti", jti},     {"nbf", Now() - 10},
                       {"exp", Now() + exp}};
  }
  std::string Token(const json::Value& claims) {
    return testsupport::MintES256(key, testsupport::GrantHeader(key), claims);
  }
  // A platform session with a grant for ref.
  void AddSession(const std::string& id, const std::string& ref, const std::string& jti,
                  const std::string& mode = "rw", int64_t exp = 3600) {
    contexts.Set({.ID = id, .EnvironmentID = "mch_1", .Metadata = {{"ostrel_grant", Token(Claims(ref, jti, mode, exp))}}});
  }
  // A registered folder row at path.
  store::Folder AddFolder(const std::string& ref, const std::string& path, const std::string& mode = "rw",
                          const std::string& trust = "trusted", bool bookmark = false) {
    std::filesystem::create_directories(path);
    store::Folder f{.IdemKey = "idem-" + ref, .Ref = ref, .ProjectID = "prj_1", .Name = "f", .Path = path,
                    .Scope = "project", .Mode = mode, .Trust = trust, .State = "active", .OwnerUserID = "usr_1"};
    if (bookmark) f.Bookmark = CreateBookmark(path).value();
    EXPECT_FALSE(store::PutFolder(*db, ctx, f));
    return f;
  }
  ProcessContext Cloud(const std::string& id, const std::string& process = "p1") {
    return ProcessContext{.SessionID = "s-" + id, .ProcessID = process, .AgentSessionID = id};
  }
  // The admission records logged so far.
  std::vector<obs::testing::LogCapture::Entry> Records(std::string_view msg = "admission") {
    std::vector<obs::testing::LogCapture::Entry> out;
    for (auto& e : cap->All())
      if (e.Message == msg) out.push_back(e);
    return out;
  }

  base::Context ctx = base::Context::Background();
  base::FakeClock clock{base::TimePoint(std::chrono::seconds(1797366612))};  // 2026-12-15 20:30:12 UTC
  testsupport::TempDir tmp;
  identity::Local local{tmp.Join("data")};
  LocalIdentity paired{&local};
  testsupport::SigningKey key = testsupport::SigningKey::Generate("k1");
  std::unique_ptr<testsupport::FakeJWKS> jwks;
  std::shared_ptr<identity::GrantKeys> keys;
  std::unique_ptr<GrantKeysResolver> resolver;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<CountingStore> st;
  std::unique_ptr<confirm::DBStore> gateStore;
  std::unique_ptr<confirm::Gate> gate;
  FakeContexts contexts;
  FakeTaskFolders taskFolders;
  std::atomic<bool> fullAccess{false};
  std::atomic<int> foldersAdded{0};
  std::shared_ptr<obs::testing::LogCapture> cap = std::make_shared<obs::testing::LogCapture>();
  obs::Logger logger;
};

}  // namespace ostrel::admission::testing

namespace ostrel::admission {
// The grant cache, reached directly.
struct AdmitterTestAccess {
  static bool Cached(Admitter& a, std::string_view id) {
    Grant g;
    return a.cached(id, g);
  }
  static void Remember(Admitter& a, std::string_view id, const Grant& g) { a.remember(id, g); }
};
}  // namespace ostrel::admission
