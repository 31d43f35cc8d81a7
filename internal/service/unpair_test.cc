// Unpairing in-process on a real state database and a file secrets store:
// service.unpair's answers and what remains after each failure, the offline
// form with a real stubborn process group, and legacy pairing records.
#include "internal/service/account/unpair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "internal/identity/keys.h"
#include "internal/ipc/protocol.h"
#include "internal/obs/redact.h"
#include "internal/ostrelapi/client.h"
#include "internal/service/account/legacy_pairing.h"
#include "internal/service/rpc.h"
#include "internal/service/service_testing.h"
#include "internal/store/folders.h"
#include "internal/store/lock.h"
#include "internal/store/processes.h"
#include "internal/store/settings.h"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
namespace fs = std::filesystem;
using testing::ServiceWorld;

constexpr std::string_view PairingItems[] = {"token_key", "machine_token", "model_key", "remote_screen_key"};

// A device deleter that answers a scripted error and records its calls.
struct RecordingDeleter final : DeviceDeleter {
  base::Error DeleteDevice(const base::Context&, base::crypto::ByteView device, std::string_view id) override {
    std::lock_guard lk(mu);
    calls.emplace_back(id);
    keySize = device.size();
    return err;
  }
  base::Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  size_t keySize GUARDED_BY(mu) = 0;
  base::Error err GUARDED_BY(mu);
};

// The file store with one item's delete or read failing.
struct FaultySecrets final : keychain::Secrets {
  explicit FaultySecrets(std::shared_ptr<keychain::Secrets> in) : inner(std::move(in)) {}
  base::Error Delete(const base::Context& ctx, std::string_view item) override {
    if (item == failDelete) return base::New("keychain: injected failure");
    return inner->Delete(ctx, item);
  }
  base::Result<keychain::SecretBytes> Get(const base::Context& ctx, std::string_view item) override {
    if (item == failGet) return keychain::ErrLocked;
    return inner->Get(ctx, item);
  }
  base::Error Put(const base::Context& ctx, std::string_view item, keychain::ByteView v) override {
    return inner->Put(ctx, item, v);
  }
  base::Error Add(const base::Context& ctx, std::string_view item, keychain::ByteView v) override {
    return inner->Add(ctx, item, v);
  }
  std::shared_ptr<keychain::Secrets> inner;
  std::string failDelete, failGet;
};

class Unpair : public ::testing::Test {
 public:
  void SetUp() override {
    db = std::shared_ptr<store::DB>(store::DB::Open(ctx, {.DataDir = w.tmp.Join("data")}).value());
    state = std::make_shared<RunState>("1", db, base::RealClock());
    local = std::make_unique<identity::Local>(w.tmp.Join("data"));
    api = ostrelapi::Client::New({.BaseURL = "https://api.example", .Transport = base::http::NewCurlTransport().value()})
              .value();
    secrets = std::make_shared<FaultySecrets>(w.keys);
    // A paired computer: the identity key, the pairing secrets, the model
    // and intranet files, a folder.
    deviceKey = identity::LoadOrCreateDeviceKey(ctx, *w.keys).value().PublicKey;
    for (auto item : PairingItems) ASSERT_FALSE(w.keys->Put(ctx, item, base::crypto::ByteView(
                                                                          reinterpret_cast<const uint8_t*>("v"), 1)));
    w.Pair();
    ASSERT_FALSE(store::ClearMarker(*db, ctx, store::MarkerDisabled));
    for (const char* f : {"model.json", "intranet.json", "intranet-spaces.json"}) {
      std::ofstream(w.tmp.Join("data/") + f) << "{}";
    }
    ASSERT_FALSE(store::PutFolder(*db, ctx,
                                  {.IdemKey = "k1", .Ref = "lfd_" + std::string(26, 'a'), .ProjectID = "prj_1",
                                   .Name = "Site", .Path = w.tmp.Join("work"), .Scope = "project", .Mode = "rw",
                                   .Trust = "restricted", .State = "active", .OwnerUserID = "usr_1"}));
  }

  RPCOptions Opts() {
    return RPCOptions{
        .Status = state,
        .Store = db,
        .Folders = api.get(),
        .Secrets = secrets,
        .Local = local.get(),
        .Private = {.Data = w.tmp.Join("data")},
        .StopSessions =
            [h = hooks](const base::Context&, const std::string& id) {
              std::lock_guard lk(h->mu);
              h->stops.push_back(id);
              return h->stopErr;
            },
        .OnUnpair = [h = hooks] { h->unpairs++; },
        .Devices = deleter.get(),
        .Forgets = {.forgetIntranet =
                        [](const base::Context&, keychain::Secrets*, const std::string& dir) {
                          std::error_code ec;
                          fs::remove(dir + "/intranet.json", ec);
                          fs::remove(dir + "/intranet-spaces.json", ec);
                          return base::Error{};
                        }},
        .ForgetPresence = [h = hooks] { h->presence++; },
        .Log = &w.logger};
  }

  base::Result<json::Value> Call(RPC& rpc, std::string_view params) {
    json::RawValue raw;
    if (!params.empty()) raw = json::RawValue::From(params).value();
    return rpc.handleUnpair(ctx, ipc::Peer{.Class = ipc::Class::Terminal}, raw);
  }

  std::vector<std::string> ItemsLeft() {
    std::vector<std::string> out;
    for (auto item : PairingItems)
      if (w.keys->Get(ctx, item)) out.emplace_back(item);
    return out;
  }
  std::vector<std::string> FilesLeft() {
    std::vector<std::string> out;
    for (const char* f : {"model.json", "intranet.json", "intranet-spaces.json", "pairing.json"})
      if (fs::exists(w.tmp.Join("data/") + f)) out.emplace_back(f);
    return out;
  }
  std::string FolderState() { return store::FolderByRef(*db, ctx, "lfd_" + std::string(26, 'a')).value().State; }
  bool Disabled() { return store::ReadMarkers(*db, ctx).value().Disabled.has_value(); }
  bool KeyUnchanged() {
    auto k = identity::LoadOrCreateDeviceKey(ctx, *w.keys);
    return k && k->PublicKey == deviceKey;
  }

  struct Seen {
    base::Mutex mu;
    std::vector<std::string> stops GUARDED_BY(mu);
    base::Error stopErr GUARDED_BY(mu);
    std::atomic<int> unpairs{0}, presence{0};
  };

  base::Context ctx = base::Context::Background();
  ServiceWorld w;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<RunState> state;
  std::unique_ptr<identity::Local> local;
  std::unique_ptr<ostrelapi::Client> api;
  std::shared_ptr<FaultySecrets> secrets;
  std::shared_ptr<RecordingDeleter> deleter = std::make_shared<RecordingDeleter>();
  std::shared_ptr<Seen> hooks = std::make_shared<Seen>();
  base::crypto::Ed25519PublicKey deviceKey{};
};

std::string UnpairOutcome(const base::Result<json::Value>& r) {
  if (r) return r->dump();
  const auto* e = base::As<ipc::Error>(r.error());
  if (!e) return "plain: " + r.error().message();
  return std::to_string(e->Code) + " " + e->Data.Code + " " + e->Message;
}

TEST_F(Unpair, RemovesEverythingButTheIdentityKey) {
  for (std::string params : {"", "null", "{}"}) {
    SCOPED_TRACE(params);
    TearDown();
    SetUp();
    auto rpc = NewRPC(Opts()).value();
    EXPECT_EQ(UnpairOutcome(Call(*rpc, params)), R"({"server":"done"})");
    EXPECT_TRUE(ItemsLeft().empty());
    EXPECT_TRUE(FilesLeft().empty());
    EXPECT_TRUE(KeyUnchanged());
    EXPECT_EQ(FolderState(), "removed");
    EXPECT_FALSE(Disabled());
    EXPECT_GE(hooks->unpairs.load(), 1);
    std::lock_guard lk(deleter->mu);
    EXPECT_EQ(deleter->calls.back(), "dev_1");
    EXPECT_EQ(deleter->keySize, 64u);  // signed with the whole device key
  }
  {
    std::lock_guard lk(hooks->mu);
    EXPECT_EQ(hooks->stops.back(), "");  // every session's tasks
  }
  EXPECT_GE(hooks->presence.load(), 1);
  auto unpaired = w.cap->With("unpaired");
  ASSERT_FALSE(unpaired.empty());
  EXPECT_EQ(unpaired.back().Str("device_id"), "dev_1");
  EXPECT_EQ(unpaired.back().Str("server"), "done");
}

TEST_F(Unpair, AnswersAndWhatRemains) {
  struct Case {
    std::string name;
    std::function<void(Unpair&)> setup;
    std::string params;
    std::string want;
    bool localGone;       // secrets items, files and record
    bool disabled;        // the marker stays
    bool onUnpair;
    std::string warning;  // a warning line with its err_kind, or empty
  };
  auto failDeleter = [](base::Error e) {
    return [e](Unpair& t) {
      std::lock_guard lk(t.deleter->mu);
      t.deleter->err = e;
    };
  };
  std::vector<Case> cases = {
      {"parameters present", [](Unpair&) {}, R"({"keep":true})",
       "-32602 invalid_params the parameters are not valid", false, false, false, ""},
      {"no record", [](Unpair& t) { ASSERT_FALSE(t.local->Clear()); }, "", R"({"server":"none"})", true, false, true,
       ""},
      {"the server refuses", failDeleter(ostrelapi::MakeAPIError(403, "forbidden", false)), "",
       R"({"server":"pending"})", true, false, true, "unpair device forbidden"},
      {"the server cannot be reached", failDeleter(ostrelapi::MakeTransportError(false)), "",
       R"({"server":"pending"})", true, false, true, "unpair device transport"},
      {"a locked keychain when loading the key", [](Unpair& t) { t.secrets->failGet = "device_key"; }, "",
       R"({"server":"pending"})", true, false, true, "unpair key " + std::string(obs::ErrKind(keychain::ErrLocked))},
      // The server answers a plain error as -32603 "internal error".
      {"machine_token cannot be deleted", [](Unpair& t) { t.secrets->failDelete = "machine_token"; }, "",
       "plain: unpair: incomplete",
       false, true, false, "unpair secret " + std::string(obs::ErrKind(base::New("keychain: injected failure")))},
      {"the tasks cannot all be stopped",
       [](Unpair& t) {
         std::lock_guard lk(t.hooks->mu);
         t.hooks->stopErr = ipc::NewError(-32603, "stop_incomplete",
                                          "some of the task could not be stopped yet; try again", true);
       },
       "", "-32603 stop_incomplete some of the task could not be stopped yet; try again", false, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    hooks = std::make_shared<Seen>();
    deleter = std::make_shared<RecordingDeleter>();
    w.cap->Clear();
    SetUp();
    c.setup(*this);
    auto rpc = NewRPC(Opts()).value();
    EXPECT_EQ(UnpairOutcome(Call(*rpc, c.params)), c.want);
    EXPECT_TRUE(KeyUnchanged());
    if (c.localGone) {
      EXPECT_TRUE(ItemsLeft().empty());
      EXPECT_TRUE(FilesLeft().empty());
      EXPECT_EQ(FolderState(), "removed");
    } else if (c.name == "machine_token cannot be deleted") {
      // Whatever could be removed is removed.
      EXPECT_EQ(ItemsLeft(), std::vector<std::string>{"machine_token"});
      EXPECT_TRUE(FilesLeft().empty());
      EXPECT_EQ(FolderState(), "removed");
    } else {
      EXPECT_EQ(ItemsLeft().size(), 4u);
      EXPECT_EQ(FilesLeft().size(), 4u);
      EXPECT_EQ(FolderState(), "active");
    }
    EXPECT_EQ(Disabled(), c.disabled);
    EXPECT_EQ(hooks->unpairs.load() > 0, c.onUnpair);
    if (!c.warning.empty()) {
      std::vector<std::string> seen;
      for (const auto& e : w.cap->All()) {
        if (e.Lvl == obs::Level::Warn) seen.push_back(e.Message + " " + e.Str("err_kind"));
      }
      EXPECT_NE(std::find(seen.begin(), seen.end(), c.warning), seen.end()) << ::testing::PrintToString(seen);
    }
  }
}

TEST_F(Unpair, AMarkerThatCannotBeRecordedChangesNothing) {
  auto rpc = NewRPC(Opts()).value();
  ASSERT_FALSE(db->Close());
  EXPECT_EQ(UnpairOutcome(Call(*rpc, "")), "-32603 internal internal error");
  EXPECT_EQ(ItemsLeft().size(), 4u);
  EXPECT_EQ(FilesLeft().size(), 4u);
  std::lock_guard lk(hooks->mu);
  EXPECT_TRUE(hooks->stops.empty());
}

// Without the workspace features' task stop the recorded groups are
// stopped by the unpairing itself; one that will not stop keeps everything.
TEST_F(Unpair, WithoutTheTaskStopTheLiveGroupsAreStopped) {
  std::string exe = testsupport::FakeProgram("proc_sleeper");
  auto sleeper = base::Process::Spawn({.Path = exe, .Args = {exe, "--seconds", "60"}, .Stdout = base::Stdio::Pipe()});
  ASSERT_TRUE(sleeper);
  char buf[64];
  ASSERT_GT(::read((*sleeper)->Stdout().fd(), buf, sizeof buf), 0);
  ASSERT_FALSE(store::InsertProcess(*db, ctx, {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "m"}));
  ASSERT_FALSE(store::SetProcessStarted(*db, ctx, "p1", (*sleeper)->Pid(), (*sleeper)->Pgid(),
                                        base::ProcessStartTime((*sleeper)->Pid()).value()));
  auto o = Opts();
  o.StopSessions = nullptr;
  auto rpc = NewRPC(o).value();
  EXPECT_EQ(UnpairOutcome(Call(*rpc, "")), R"({"server":"done"})");
  EXPECT_EQ((*sleeper)->Wait(ctx, 10s).value().Signal, SIGTERM);
  EXPECT_TRUE(store::ListLiveProcesses(*db, ctx).value().empty());
  EXPECT_TRUE(FilesLeft().empty());
}

TEST_F(Unpair, LocalPairingWithoutCredentialsRemovesNothing) {
  auto [word, err] = forgetLocalPairing(ctx, {.Secrets = nullptr, .Local = local.get()}, local->Record());
  EXPECT_EQ(word, "none");
  EXPECT_TRUE(base::Is(err, ErrUnpairCredentials));
  EXPECT_EQ(FilesLeft().size(), 4u);
  EXPECT_TRUE(base::Is(forgetFolders(ctx, nullptr, nullptr), ErrUnpairStore));
}

TEST_F(Unpair, OfflineStopsTheLiveGroupsFirst) {
  std::string exe = testsupport::FakeProgram("proc_sleeper");
  auto deaf = base::Process::Spawn(
      {.Path = exe, .Args = {exe, "--ignore-term", "--seconds", "60"}, .Stdout = base::Stdio::Pipe()});
  ASSERT_TRUE(deaf);
  char buf[64];
  ASSERT_GT(::read((*deaf)->Stdout().fd(), buf, sizeof buf), 0);
  ASSERT_FALSE(store::InsertProcess(*db, ctx, {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "m"}));
  ASSERT_FALSE(store::SetProcessStarted(*db, ctx, "p1", (*deaf)->Pid(), (*deaf)->Pgid(),
                                        base::ProcessStartTime((*deaf)->Pid()).value()));
  RecordingDeleter d;
  // As the command-line program calls it: under the instance lock.
  auto lock = store::TryLock(ctx, w.tmp.Join("data"), {});
  ASSERT_TRUE(lock) << lock.error().message();
  auto [word, err] = UnpairOffline(ctx, {.Store = db.get(),
                                         .Secrets = w.keys.get(),
                                         .Local = local.get(),
                                         .DataDir = w.tmp.Join("data"),
                                         .Devices = &d,
                                         .Stop = {.Grace = 200ms}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(word, "done");
  EXPECT_EQ((*deaf)->Wait(ctx, 10s).value().Signal, SIGKILL);
  EXPECT_TRUE(store::ListLiveProcesses(*db, ctx).value().empty());
  EXPECT_TRUE(ItemsLeft().empty());
  // The keepers' files go too, through their own forgets.
  EXPECT_TRUE(FilesLeft().empty());
  EXPECT_EQ(FolderState(), "removed");
  EXPECT_TRUE(KeyUnchanged());
  EXPECT_FALSE(Disabled());
}

TEST_F(Unpair, OfflineFailures) {
  // A group that will not stop: nothing else is done.
  ASSERT_FALSE(store::InsertProcess(*db, ctx, {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "m"}));
  ASSERT_FALSE(store::SetProcessStarted(*db, ctx, "p1", ::getpid(), ::getpgrp(), base::ProcessStartTime(::getpid()).value()));
  auto [w1, stopErr] = UnpairOffline(
      ctx, {.Store = db.get(),
            .Secrets = w.keys.get(),
            .Local = local.get(),
            .DataDir = w.tmp.Join("data"),
            .Stop = {.Signal = [](pid_t, int) { return base::Error{}; },
                     .Alive = [](const store::Process&) { return true; },
                     .Grace = 20ms,
                     .ConfirmWait = 20ms}});
  EXPECT_EQ(w1, "none");
  EXPECT_TRUE(base::Is(stopErr, ErrTasksNotStopped));
  EXPECT_EQ(ItemsLeft().size(), 4u);
  EXPECT_EQ(FilesLeft().size(), 4u);
  ASSERT_FALSE(store::EndProcess(*db, ctx, "p1"));

  // A secret that cannot be deleted, without a server client: pending and
  // incomplete, the rest removed.
  secrets->failDelete = "token_key";
  auto [w2, err] = UnpairOffline(
      ctx, {.Store = db.get(), .Secrets = secrets.get(), .Local = local.get(), .DataDir = w.tmp.Join("data")});
  EXPECT_EQ(w2, "pending");
  EXPECT_TRUE(base::Is(err, ErrUnpairIncomplete));
  EXPECT_EQ(ItemsLeft(), std::vector<std::string>{"token_key"});
  EXPECT_FALSE(fs::exists(w.tmp.Join("data/pairing.json")));
  EXPECT_EQ(FolderState(), "removed");
}

TEST(LegacyPairing, RetainedOnlyForTheSameOrigin) {
  struct Case {
    std::string server, owner, want;
  };
  const std::vector<Case> cases = {
      {"https://api.example", "usr_1", "retained"},
      {"https://API.Example:443/", "usr_1", "retained"},
      {"https://api.example/", "usr_1", "retained"},
      {"https://other.example", "usr_1", "archived"},
      {"https://api.example:8443", "usr_1", "archived"},
      {"https://api.example", "", "archived"},
      {"not a url", "usr_1", "archived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.owner);
    testsupport::TempDir tmp;
    // Written directly: a record with an empty owner is not one Write makes.
    std::ofstream(tmp.Join("pairing.json"))
        << json::Value{{"device_id", "dev_1"}, {"machine_id", "m_1"}, {"owner_user_id", c.owner},
                       {"server", c.server}, {"paired_at", "2026-01-01T00:00:00Z"}}
               .dump();
    ::chmod(tmp.Join("pairing.json").c_str(), 0600);
    auto [rec, word] = LegacyPairing(tmp.path(), "https://api.example");
    EXPECT_EQ(word, c.want);
    EXPECT_EQ(rec.DeviceID, "dev_1");
  }
  testsupport::TempDir empty;
  EXPECT_EQ(LegacyPairing(empty.path(), "https://api.example").second, "");
}

TEST(LegacyPairing, SettleKeepsOrArchives) {
  testsupport::TempDir tmp;
  auto cap = std::make_shared<obs::testing::LogCapture>();
  auto log = cap->Logger();
  auto write = [&](std::string server) {
    ASSERT_FALSE(identity::Local(tmp.path())
                     .Write({.DeviceID = "dev_1", .MachineID = "m_1", .OwnerUserID = "usr_1", .Server = server}));
  };
  std::atomic<int> recovered{0};
  LegacySettleOptions o{.DataDir = tmp.path(),
                        .ProductAPI = "https://api.example",
                        .APIEnv = "test",
                        .Log = &log,
                        .recoverDesktopWork = [&](const base::Context&, store::DB*) {
                          recovered++;
                          return base::Error{};
                        }};
  auto ctx = base::Context::Background();
  write("https://api.example");
  ASSERT_FALSE(settleLegacyPairing(ctx, nullptr, o));
  EXPECT_TRUE(fs::exists(tmp.Join("pairing.json")));
  auto kept = cap->With("legacy pairing retained");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Str("action"), "retained");
  EXPECT_EQ(kept[0].Str("reason"), "legacy_pairing");
  EXPECT_EQ(kept[0].Str("api_env"), "test");

  write("https://old.example");
  ASSERT_FALSE(settleLegacyPairing(ctx, nullptr, o));
  EXPECT_FALSE(fs::exists(tmp.Join("pairing.json")));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.Join("legacy")), fs::directory_iterator()), 1);
  ASSERT_EQ(cap->With("legacy pairing archived").size(), 1u);
  EXPECT_EQ(cap->With("legacy pairing archived")[0].Str("record_server"), "https://old.example");
  EXPECT_EQ(recovered.load(), 2);

  // A data folder where the archive cannot be written.
  write("https://old.example");
  fs::remove_all(tmp.Join("legacy"));
  std::ofstream(tmp.Join("legacy")) << "a file in the way";
  EXPECT_TRUE(settleLegacyPairing(ctx, nullptr, o));
  auto refused = cap->With("desktop mode refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Str("action"), "archive_failed");
  EXPECT_FALSE(refused[0].Str("err_kind").empty());
  EXPECT_TRUE(fs::exists(tmp.Join("pairing.json")));

  // Nothing to settle: the recovery is not even asked.
  ASSERT_FALSE(identity::Local(tmp.path()).Clear());
  ASSERT_FALSE(settleLegacyPairing(ctx, nullptr, o));
  EXPECT_EQ(recovered.load(), 3);
}

}  // namespace
}  // namespace ostrel::service
