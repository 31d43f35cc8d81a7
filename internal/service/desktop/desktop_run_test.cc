// Desktop-managed mode: the driver folder and its check before the
// recovery, the recovery of an execution a dead process left, the waiting
// state's decisions (in-process, as tables) and on a real socket with the
// desktop stand-in program, the update hook of the graph, and the whole mode
// in-process from the activation to the recorded stop.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/signals.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/ipc_testing.h"
#include "internal/ipc/protocol.h"
#include "internal/service/desktop/desktop_lease.h"
#include "internal/service/desktop/desktop_testing.h"
#include "internal/service/desktop/desktop_run.h"
#include "internal/service/service_testing.h"
#include "internal/service/wiring.h"
#include "internal/store/db.h"
#include "internal/store/desktop_lifecycle.h"
#include "internal/store/lock.h"
#include "internal/store/processes.h"
#include "internal/store/settings.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service {
namespace {

using namespace testing;
namespace json = base::json;
namespace fs = std::filesystem;

// RunDesktop waits on the process's stop signals (run_test.cc does the same
// for service_test).
[[maybe_unused]] const bool desktopSignalsReady = [] { return !base::InitSignals(); }();


// A leftover task: a sleeping child in its own group, recorded live in the
// account's database as the runner records a command.
std::unique_ptr<base::Process> PlantTask(store::DB& db, const std::string& id) {
  const std::string sleeper = testsupport::FakeProgram("proc_sleeper");
  auto p = base::Process::Spawn({.Path = sleeper, .Args = {sleeper}});
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return nullptr;
  auto start = base::ProcessStartTime((*p)->Pid());
  EXPECT_TRUE(start);
  const auto ctx = base::Context::Background();
  EXPECT_FALSE(store::InsertProcess(db, ctx, {.ProcessID = id, .AgentSessionID = "s1", .SessionMark = "m"}));
  EXPECT_FALSE(store::SetProcessStarted(db, ctx, id, (*p)->Pid(), (*p)->Pgid(), start.value_or(base::TimePoint{})));
  return std::move(*p);
}

// The machine's folders and database, the options of the mode, and the
// account of usr_1 on the configured server.
class DesktopWorld : public ServiceWorld {
 public:
  DesktopWorld() {
    machine = std::shared_ptr<store::DB>(
        store::DB::Open(base::Context::Background(), {.DataDir = tmp.Join("data")}).value());
    o = Opts();
    o.CuaDir = tmp.Join("cua");
    profile = identity::NewProfile(kServer, "usr_1").value();
  }
  ~DesktopWorld() {
    if (machine) (void)machine->Close();
  }
  std::string Account() { return profile.Directory(tmp.Join("data")); }
  void PairAccount(const std::string& user, const std::string& server) {
    ::mkdir(tmp.Join("data/accounts").c_str(), 0700);
    ::mkdir(Account().c_str(), 0700);
    ASSERT_FALSE(identity::Local(Account()).Write(
        {.DeviceID = "dev_1", .MachineID = "mach_1", .OwnerUserID = user, .Server = server}));
  }
  void MarkAccount(std::string_view kind) {
    auto db = store::DB::Open(base::Context::Background(), {.DataDir = Account()}).value();
    ASSERT_FALSE(store::SetMarker(*db, base::Context::Background(), kind, "test", {}));
    ASSERT_FALSE(db->Close());
  }
  store::Markers AccountMarkers() {
    auto db = store::DB::Open(base::Context::Background(), {.DataDir = Account()}).value();
    auto m = store::ReadMarkers(*db, base::Context::Background()).value();
    (void)db->Close();
    return m;
  }
  store::DesktopState Record() { return store::ReadDesktopState(*machine, base::Context::Background()).value(); }

  // An account's graph under a real lease of generation 1 (desktop 4242,
  // start time 777) that counts its stops.
  struct LeasedGraph {
    std::shared_ptr<DesktopLease> lease;
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<store::DB> account;
    std::unique_ptr<Wiring> g;
    ~LeasedGraph() {
      if (g) g->close();
      if (account) (void)account->Close();
    }
  };
  std::unique_ptr<LeasedGraph> Leased() {
    const auto ctx = base::Context::Background();
    auto out = std::make_unique<LeasedGraph>();
    auto st = store::ActivateDesktop(*machine, ctx, profile.ID, "op-1", 0).value();
    out->lease = newDesktopControl(machine, 4242, 777, [stops = out->stops] { stops->fetch_add(1); }, st);
    out->account = std::shared_ptr<store::DB>(store::DB::Open(ctx, {.DataDir = Account()}).value());
    auto ao = Opts();
    ao.DataDir = Account();
    ao.PrivateDataRoot = tmp.Join("data");
    ao.Desktop = out->lease;
    out->g = Wiring::New(out->account, ao).value();
    return out;
  }

  std::shared_ptr<store::DB> machine;
  Options o;
  identity::Profile profile;
};

const ipc::Peer kDesk{.PID = 4242, .Class = ipc::Class::Desktop, .StartTime = 777};

json::Value Activation(json::Value extra = json::Value::object()) {
  json::Value p = {{"server", kServer}, {"user_id", "usr_1"}, {"operation_id", "op-1"}, {"expected_generation", 0}};
  p.update(extra);
  return p;
}

TEST(DesktopDriverFolder, NamedAfterTheDataFolderUnderTheTemporaryFolder) {
  const char* saved = std::getenv("TMPDIR");
  std::string keep = saved ? saved : "";
  // SHA-256 of "/data": 8c3a7d1f1e0e… is not what matters; the form is.
  for (const char* t : {"", "/var/tmp/", "/x"}) {
    SCOPED_TRACE(t);
    ::setenv("TMPDIR", t, 1);
    const std::string got = desktopDriverFolder("/home/u/Library/App");
    const std::string base = *t == 0 ? "/tmp" : std::string(t) == "/var/tmp/" ? "/var/tmp" : t;
    ASSERT_EQ(got.size(), base.size() + std::string("/ov-cu-").size() + 12) << got;
    EXPECT_TRUE(got.starts_with(base + "/ov-cu-")) << got;
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef", base.size() + 7), std::string::npos) << got;
  }
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(desktopDriverFolder("/a").starts_with("/tmp/ov-cu-"));
  EXPECT_NE(desktopDriverFolder("/a"), desktopDriverFolder("/b"));
  if (saved) ::setenv("TMPDIR", keep.c_str(), 1);
}

// A folder someone else made under the guessable name never reaches the
// driver recovery, which ends whatever pid its file names.
TEST(DesktopDriverFolder, OnlyAFolderOfOursReachesTheRecovery) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& elsewhere)> plant;
    bool recovered;
    bool rootOnly = false;
  };
  auto ownDir = [](const std::string& d) { ASSERT_EQ(::mkdir(d.c_str(), 0700), 0); };
  auto pidFile = [](const std::string& d) { std::ofstream(d + "/pid") << ::getpid() << "\n"; };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&, const std::string&) {}, true},
      {"ours with its pid file",
       [&](const std::string& d, const std::string&) {
         ownDir(d);
         pidFile(d);
       },
       true},
      {"a link to a folder of ours",
       [&](const std::string& d, const std::string& e) {
         ownDir(e);
         pidFile(e);
         ASSERT_EQ(::symlink(e.c_str(), d.c_str()), 0);
       },
       false},
      {"open to everyone",
       [&](const std::string& d, const std::string&) {
         ownDir(d);
         ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
         pidFile(d);
       },
       false},
      {"writable by the group",
       [&](const std::string& d, const std::string&) {
         ownDir(d);
         ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
       },
       false},
      {"not a folder", [](const std::string& d, const std::string&) { std::ofstream(d) << "x"; }, false},
      {"pid file a link",
       [&](const std::string& d, const std::string& e) {
         ownDir(d);
         std::ofstream(e) << ::getpid() << "\n";
         ASSERT_EQ(::symlink(e.c_str(), (d + "/pid").c_str()), 0);
       },
       false},
      {"folder of another user",
       [&](const std::string& d, const std::string&) {
         ownDir(d);
         pidFile(d);
         ASSERT_EQ(::chown(d.c_str(), 4242, 4242), 0);
       },
       false, true},
      {"pid file of another user",
       [&](const std::string& d, const std::string&) {
         ownDir(d);
         pidFile(d);
         ASSERT_EQ(::chown((d + "/pid").c_str(), 4242, 4242), 0);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) continue;  // only root can give a file away
    DesktopWorld w;
    const std::string dir = w.tmp.Join("ov-cu-0123456789ab");
    c.plant(dir, w.tmp.Join("elsewhere"));
    auto calls = std::make_shared<std::vector<std::string>>();
    w.o.CuaDir = dir;
    w.o.CuaDriverPath = "/opt/driver";
    w.o.RecoverComputerUse = [calls](const base::Context&, const std::string& d, const std::string& driver) {
      calls->push_back(d + " " + driver);
      return base::Error();
    };
    auto account = store::DB::Open(base::Context::Background(), {.DataDir = w.Account()}).value();
    EXPECT_FALSE(recoverDesktopWork(base::Context::Background(), *account, w.o));
    (void)account->Close();
    if (c.recovered) {
      EXPECT_EQ(*calls, std::vector<std::string>{dir + " /opt/driver"});
      EXPECT_TRUE(w.cap->With("computer use driver folder not trusted").empty());
    } else {
      EXPECT_TRUE(calls->empty());
      EXPECT_EQ(w.cap->With("computer use driver folder not trusted").size(), 1u);
    }
  }
}

TEST(DesktopRecovery, ADeadProcessesExecutionIsStoppedThenANewActivationIsAccepted) {
  DesktopWorld w;
  const auto ctx = base::Context::Background();
  // Idle and stopped records need nothing.
  ASSERT_FALSE(recoverDesktop(ctx, *w.machine, w.o));
  EXPECT_EQ(w.Record().Phase, "idle");

  // A process died holding generation 1, a task of its account still
  // running.
  ASSERT_TRUE(store::ActivateDesktop(*w.machine, ctx, w.profile.ID, "op-1", 0));
  auto account = store::DB::Open(ctx, {.DataDir = w.Account()}).value();
  auto task = PlantTask(*account, "p1");
  ASSERT_TRUE(task);
  ASSERT_FALSE(account->Close());
  auto recovered = std::make_shared<std::atomic<int>>(0);
  w.o.RecoverComputerUse = [recovered](const base::Context&, const std::string&, const std::string&) {
    recovered->fetch_add(1);
    return base::Error();
  };

  // The account still locked by someone: the start fails, "stopping" stays.
  {
    auto held = store::TryLock(ctx, w.Account());
    ASSERT_TRUE(held);
    auto err = recoverDesktop(ctx, *w.machine, w.o);
    EXPECT_TRUE(base::Is(err, store::ErrLocked)) << err.message();
    const auto st = w.Record();
    EXPECT_EQ(st.Phase, "stopping");
    EXPECT_EQ(st.Operation, "recover-1");
    EXPECT_EQ(st.Reason, "lost");
    EXPECT_EQ(recovered->load(), 0);
    // A new activation is refused until then.
    EXPECT_TRUE(base::Is(store::ActivateDesktop(*w.machine, ctx, w.profile.ID, "op-2", 1).error(), store::ErrConflict));
  }

  ASSERT_FALSE(recoverDesktop(ctx, *w.machine, w.o));
  const auto st = w.Record();
  EXPECT_EQ(st.Phase, "stopped");
  EXPECT_EQ(st.Operation, "recover-1");
  EXPECT_EQ(st.Generation, 1);
  EXPECT_EQ(recovered->load(), 1);
  // The task's group is gone and its row ended.
  auto gone = task->Wait(ctx, 20s);
  ASSERT_TRUE(gone) << gone.error().message();
  account = store::DB::Open(ctx, {.DataDir = w.Account()}).value();
  EXPECT_TRUE(store::ListLiveProcesses(*account, ctx)->empty());
  ASSERT_FALSE(account->Close());
  // Only now the next generation may be activated.
  auto next = store::ActivateDesktop(*w.machine, ctx, w.profile.ID, "op-2", 1);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Generation, 2);
}

TEST(DesktopWaitingState, ActivationDecisions) {
  struct Case {
    std::string name;
    std::function<void(DesktopWorld&)> setup;
    ipc::Peer peer;
    json::Value params;
    std::string want;
  };
  auto none = [](DesktopWorld&) {};
  auto paired = [](DesktopWorld& w) { w.PairAccount("usr_1", kServer); };
  const json::Value enable = {{"enable", true}};
  const std::vector<Case> cases = {
      {"from a task", paired, {.PID = 4242, .Class = ipc::Class::Desktop, .Task = true, .StartTime = 777},
       Activation(), std::string(kRequired)},
      {"from a local peer", paired, {.PID = 4242, .Class = ipc::Class::Local, .StartTime = 777}, Activation(),
       std::string(kRequired)},
      {"from a terminal", paired, {.PID = 4242, .Class = ipc::Class::Terminal, .StartTime = 777}, Activation(),
       std::string(kRequired)},
      {"start time unknown", paired, {.PID = 4242, .Class = ipc::Class::Desktop}, Activation(),
       std::string(kRequired)},
      {"unknown key", paired, kDesk, Activation({{"force", true}}), std::string(kInvalid)},
      {"wrong type", paired, kDesk, Activation({{"expected_generation", "0"}}), std::string(kInvalid)},
      {"another server origin", paired, kDesk, Activation({{"server", "https://api.example:8443"}}),
       std::string(kConflict)},
      {"no user", paired, kDesk, Activation({{"user_id", ""}}), std::string(kConflict)},
      {"the same origin spelled otherwise", paired, kDesk, Activation({{"server", "HTTPS://API.Example:443/"}}), "ok"},
      {"paired", paired, kDesk, Activation(), "ok"},
      {"a screen member is taken and ignored", paired, kDesk, Activation({{"screen", {{"w", 1}}}}), "ok"},
      {"not paired", none, kDesk, Activation(), std::string(kNotEnabled)},
      {"not paired with enable", none, kDesk, Activation(enable), "ok"},
      {"paired to another user even with enable", [](DesktopWorld& w) { w.PairAccount("usr_2", kServer); }, kDesk,
       Activation(enable), std::string(kConflict)},
      {"paired on another server even with enable",
       [](DesktopWorld& w) { w.PairAccount("usr_1", "https://other.example"); }, kDesk, Activation(enable),
       std::string(kConflict)},
      // The record keeps the address as configured; it is the same server.
      {"record with capitals and the default port",
       [](DesktopWorld& w) { w.PairAccount("usr_1", "HTTPS://API.example:443"); }, kDesk, Activation(), "ok"},
      {"disabled", [&](DesktopWorld& w) { paired(w); w.MarkAccount(store::MarkerDisabled); }, kDesk, Activation(),
       std::string(kConflict)},
      {"replaced", [&](DesktopWorld& w) { paired(w); w.MarkAccount(store::MarkerReplaced); }, kDesk, Activation(),
       std::string(kConflict)},
      {"revoked", [&](DesktopWorld& w) { paired(w); w.MarkAccount(store::MarkerRevoked); }, kDesk, Activation(),
       std::string(kConflict)},
      {"wrong expected generation", paired, kDesk, Activation({{"expected_generation", 3}}), std::string(kConflict)},
      {"malformed operation", paired, kDesk, Activation({{"operation_id", "op 1"}}),
       "-32603 internal internal error"},
      {"an earlier execution still stopping",
       [&](DesktopWorld& w) {
         paired(w);
         auto ctx = base::Context::Background();
         ASSERT_TRUE(store::ActivateDesktop(*w.machine, ctx, w.profile.ID, "op-0", 0));
         ASSERT_TRUE(store::BeginDesktopStop(*w.machine, ctx, 1, "q", "quit"));
       },
       kDesk, Activation({{"expected_generation", 1}}), std::string(kConflict)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopWorld w;
    c.setup(w);
    const auto before = w.Record();
    DesktopWaiting wait(w.machine, w.o);
    auto r = wait.activate(base::Context::Background(), c.peer, P(c.params));
    EXPECT_EQ(Outcome(r), c.want);
    if (r) {
      EXPECT_EQ(r->dump(), R"({"contract":1,"version":1,"profile_id":")" + w.profile.ID +
                               R"(","generation":1,"phase":"active","operation_id":"op-1"})");
      EXPECT_EQ(w.Record().Phase, "active");
      ASSERT_TRUE(wait.accepted());
      EXPECT_EQ(wait.accepted()->PID, 4242);
      EXPECT_EQ(wait.accepted()->Started, 777u);
      EXPECT_EQ(wait.accepted()->Profile, w.profile);
      EXPECT_TRUE(fs::is_directory(w.Account()));
    } else {
      EXPECT_EQ(w.Record(), before);
      EXPECT_FALSE(wait.accepted());
    }
  }
}

TEST(DesktopWaitingState, EnableSwitchesTheAccountOnButLeavesRevoked) {
  for (bool revoked : {false, true}) {
    SCOPED_TRACE(revoked ? "revoked too" : "disabled and replaced");
    DesktopWorld w;
    w.PairAccount("usr_1", kServer);
    w.MarkAccount(store::MarkerDisabled);
    w.MarkAccount(store::MarkerReplaced);
    if (revoked) w.MarkAccount(store::MarkerRevoked);
    DesktopWaiting wait(w.machine, w.o);
    ASSERT_EQ(Outcome(wait.activate(base::Context::Background(), kDesk, P(Activation({{"enable", true}})))), "ok");
    const auto m = w.AccountMarkers();
    EXPECT_FALSE(m.Disabled);
    EXPECT_FALSE(m.Replaced);
    EXPECT_EQ(m.Revoked.has_value(), revoked);
  }
}

// The account's keychain namespace: made once, only for the keychain store
// of an isolated data folder and an account not paired yet.
TEST(DesktopWaitingState, KeychainNamespace) {
  struct Case {
    std::string name;
    bool keychain, isolated, paired;
    bool made;
  };
  const std::vector<Case> cases = {
      {"isolated, not paired", true, true, false, true},
      {"isolated, paired", true, true, true, false},
      {"default data folder", true, false, false, false},
      {"file store", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopWorld w;  // its XDG_DATA_HOME holds the emulated keychain
    if (c.keychain) w.o.Secrets = keychain::New("ostrel-test.local", keychain::Identity{});
    w.o.IsolatedDesktopData = c.isolated;
    if (c.paired) w.PairAccount("usr_1", kServer);
    DesktopWaiting wait(w.machine, w.o);
    ASSERT_EQ(Outcome(wait.activate(base::Context::Background(), kDesk, P(Activation({{"enable", true}})))), "ok");
    const std::string ns = wait.accepted()->CredentialNamespace;
    if (!c.made) {
      EXPECT_EQ(ns, "");
      continue;
    }
    EXPECT_EQ(ns.size(), 26u);
    EXPECT_EQ(ns.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << ns;
    // Kept in the account's database and never made again.
    auto db = store::DB::Open(base::Context::Background(), {.DataDir = w.Account()}).value();
    EXPECT_EQ(store::DesktopKeychainNamespace(*db, base::Context::Background(), true).value(), ns);
    (void)db->Close();
  }
}

TEST(DesktopRun, AccountSecretsAreScopedAndNamespaced) {
  DesktopWorld w;
  const auto ctx = base::Context::Background();
  const std::string id = w.profile.ID;
  auto put = [&](const std::shared_ptr<keychain::Secrets>& s, std::string_view v) {
    ASSERT_FALSE(s->Put(ctx, "machine_token", base::crypto::ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size())));
  };
  auto get = [&](const std::shared_ptr<keychain::Secrets>& s, const std::string& item) -> std::string {
    auto v = s->Get(ctx, item);
    return v ? std::string(v->Reveal()) : "-";
  };
  auto kc = keychain::New("ostrel-test.local", keychain::Identity{});
  // Keychain with a namespace: its own service name, scoped item names.
  put(accountSecrets(kc, "NS234", id).value(), "a");
  EXPECT_EQ(get(keychain::New("ostrel-test.local.desktop.NS234", keychain::Identity{}), "account_" + id + "_machine_token"), "a");
  EXPECT_EQ(get(kc, "account_" + id + "_machine_token"), "-");
  // Without one: the plain service, scoped.
  put(accountSecrets(kc, "", id).value(), "b");
  EXPECT_EQ(get(kc, "account_" + id + "_machine_token"), "b");
  // The file store ignores the namespace.
  put(accountSecrets(w.keys, "NS234", id).value(), "c");
  EXPECT_EQ(get(w.keys, "account_" + id + "_machine_token"), "c");
  // A profile id that is not one is refused.
  EXPECT_FALSE(accountSecrets(kc, "", "../x"));
}

TEST(DesktopWaitingState, ExactlyOneOfActivationAndStopWins) {
  const auto ctx = base::Context::Background();
  // A stop first: the record answered, every later activation a conflict.
  {
    DesktopWorld w;
    w.PairAccount("usr_1", kServer);
    DesktopWaiting wait(w.machine, w.o);
    EXPECT_EQ(Outcome(wait.stop(ctx, {.PID = 1, .Class = ipc::Class::Terminal}, {})), kRequired);
    EXPECT_EQ(Outcome(wait.stop(ctx, {.PID = 1, .Class = ipc::Class::Desktop, .Task = true}, {})), kRequired);
    EXPECT_FALSE(wait.stopped().TryTake());
    // Its parameters are not read; the start time does not matter.
    auto s = wait.stop(ctx, {.PID = 9, .Class = ipc::Class::Desktop}, P(json::Value{{"anything", 1}}));
    ASSERT_TRUE(s) << Outcome(s);
    EXPECT_EQ((*s)["phase"], "idle");
    EXPECT_TRUE(wait.stopped().TryTake());
    EXPECT_EQ(Outcome(wait.activate(ctx, kDesk, P(Activation()))), kConflict);
    EXPECT_EQ(w.Record().Phase, "idle");
  }
  // An activation first: repeated by the same process it is answered again;
  // from another process, or as a stop, a conflict.
  {
    DesktopWorld w;
    w.PairAccount("usr_1", kServer);
    DesktopWaiting wait(w.machine, w.o);
    auto first = wait.activate(ctx, kDesk, P(Activation()));
    ASSERT_TRUE(first) << Outcome(first);
    EXPECT_TRUE(wait.ready().TryTake());
    auto again = wait.activate(ctx, kDesk, P(Activation()));
    ASSERT_TRUE(again) << Outcome(again);
    EXPECT_EQ(again->dump(), first->dump());
    EXPECT_FALSE(wait.ready().TryTake()) << "signalled once";
    EXPECT_EQ(Outcome(wait.activate(ctx, {.PID = 4243, .Class = ipc::Class::Desktop, .StartTime = 777},
                                    P(Activation()))),
              kConflict);
    EXPECT_EQ(Outcome(wait.activate(ctx, {.PID = 4242, .Class = ipc::Class::Desktop, .StartTime = 778},
                                    P(Activation()))),
              kConflict);
    EXPECT_EQ(Outcome(wait.activate(ctx, kDesk, P(Activation({{"operation_id", "op-2"}})))), kConflict);
    EXPECT_EQ(Outcome(wait.stop(ctx, kDesk, {})), kConflict);
    EXPECT_FALSE(wait.stopped().TryTake());
    EXPECT_EQ(w.Record().Generation, 1);
  }
  // Racing from many threads: one winner.
  for (int round = 0; round < 5; round++) {
    DesktopWorld w;
    w.PairAccount("usr_1", kServer);
    DesktopWaiting wait(w.machine, w.o);
    std::atomic<int> won{0};
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < 4; i++) {
        ts.emplace_back([&, i] {
          auto r = i % 2 ? wait.stop(ctx, kDesk, {}) : wait.activate(ctx, kDesk, P(Activation()));
          if (r) won++;
        });
      }
    }
    const bool activated = wait.accepted().has_value();
    // Either both activations (one a repeat) or both stops succeeded.
    EXPECT_EQ(won.load(), 2);
    EXPECT_EQ(w.Record().Phase, activated ? "active" : "idle");
  }
}

TEST(DesktopWaitingState, StatusWhileWaiting) {
  DesktopWorld w;
  DesktopWaiting wait(w.machine, w.o);
  auto st = wait.status(base::Context::Background(), {.Class = ipc::Class::Local, .Task = true}, {});
  ASSERT_TRUE(st) << Outcome(st);
  EXPECT_EQ((*st)["desktop"].dump(),
            R"({"contract":1,"version":1,"profile_id":"","generation":0,"phase":"idle","operation_id":""})");
  EXPECT_EQ((*st)["version"], "1.2.3");
  EXPECT_EQ((*st)["pid"], ::getpid());
  EXPECT_EQ((*st)["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*st)["paired"], false);
  EXPECT_EQ((*st)["connection"], "disconnected");
  EXPECT_EQ((*st)["credential"], "missing");
  EXPECT_EQ((*st)["processes"], 0);
  EXPECT_EQ((*st)["folders"], 0);
  EXPECT_EQ((*st)["full_access_allowed"], false);
  for (const char* absent : {"device_id", "owner_user_id", "server", "pairing", "computer_use"})
    EXPECT_FALSE(st->contains(absent)) << absent;
}

// The graph's hook before an "update" stop: busy while a command runs (the
// drain released again and the lease going on), then accepted with the
// drain held.
TEST(DesktopLeaseInTheGraph, AnUpdateStopWaitsForRunningCommands) {
  DesktopWorld w;
  const auto ctx = base::Context::Background();
  auto lg = w.Leased();
  auto& lease = lg->lease;
  auto& g = lg->g;
  auto& stops = lg->stops;
  auto task = PlantTask(*lg->account, "p1");
  ASSERT_TRUE(task);

  auto stop = [&] {
    return lease->requestStop(ctx, kDesk, P({{"generation", 1}, {"operation_id", "u-1"}, {"reason", "update"}}));
  };
  EXPECT_EQ(Outcome(stop()), kUpdateBusy);
  EXPECT_FALSE(g->drain()->Active());
  EXPECT_TRUE(lease->allowed());
  EXPECT_EQ(stops->load(), 0);
  // The service's status carries the lease's record.
  EXPECT_EQ(g->rpc()->buildStatus(ctx).Desktop->dump(), lease->status()->dump());

  ASSERT_FALSE(task->SignalGroup(SIGKILL));
  ASSERT_TRUE(task->Wait(ctx, 20s));
  ASSERT_FALSE(store::EndProcess(*lg->account, ctx, "p1"));
  auto r = stop();
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ((*r)["phase"], "stopping");
  EXPECT_TRUE(g->drain()->Active());
  EXPECT_FALSE(lease->allowed());
  EXPECT_EQ(stops->load(), 1);
}

// The graph's own ends of the lease, each recorded with its reason in the
// machine's database: disable, restart, unpairing.
TEST(DesktopLeaseInTheGraph, DisableRestartAndUnpairingEndTheLease) {
  struct Case {
    std::string name;
    std::function<void(Wiring&)> act;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"disable", [](Wiring& g) { g.stopSoon(); }, "disabled"},
      {"restart", [](Wiring& g) { g.restartSoon(); }, "update"},
      {"unpair", [](Wiring& g) { g.onUnpair(); }, "removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopWorld w;
    const auto ctx = base::Context::Background();
    auto lg = w.Leased();
    auto& g = lg->g;
    // While it runs the service's status carries the lease's record, the
    // credential reads "checking" until the first build and the desktop is
    // not in transition.
    EXPECT_EQ((*g->rpc()->buildStatus(ctx).Desktop)["phase"], "active");
    EXPECT_EQ(g->state().credential(), "checking");
    auto eo = g->executorOptions();
    ASSERT_TRUE(eo.DesktopTransition);
    EXPECT_FALSE(eo.DesktopTransition());
    c.act(*g);
    EXPECT_TRUE(eo.DesktopTransition());
    const auto rec = w.Record();
    EXPECT_EQ(rec.Phase, "stopping");
    EXPECT_EQ(rec.Operation, "ended-1");
    EXPECT_EQ(rec.Reason, c.reason);
    EXPECT_FALSE(lg->lease->allowed());
    EXPECT_EQ(lg->stops->load(), 1);
    EXPECT_EQ((*g->rpc()->buildStatus(ctx).Desktop)["reason"], c.reason);
  }
}

TEST(DesktopRun, EndsBeforeAnyActivation) {
  struct Case {
    std::string name;
    std::function<void(DesktopWorld&)> setup;
    int status;
    std::string record;
  };
  const auto ctx = base::Context::Background();
  std::optional<store::Lock> held;
  const std::vector<Case> cases = {
      {"machine lock held", [&](DesktopWorld& w) { held = store::TryLock(ctx, w.tmp.Join("data")).value(); }, 5,
       "idle"},
      {"recovery cannot take the account",
       [&](DesktopWorld& w) {
         ASSERT_TRUE(store::ActivateDesktop(*w.machine, ctx, w.profile.ID, "op-1", 0));
         w.PairAccount("usr_1", kServer);  // makes the folder
         held = store::TryLock(ctx, w.Account()).value();
       },
       1, "stopping recover-1 lost"},
      {"the legacy pairing step fails",
       [](DesktopWorld& w) {
         w.o.SettleLegacyPairing = [](const base::Context&, store::DB&, const Options&) {
           return base::New("settle failed");
         };
       },
       1, "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopWorld w;
    c.setup(w);
    ASSERT_FALSE(w.machine->Close());
    auto r = RunDesktop(ctx, w.o);
    EXPECT_EQ(r.Status, c.status) << r.Err.message();
    EXPECT_TRUE(r.Err);
    held.reset();
    w.machine = std::shared_ptr<store::DB>(store::DB::Open(ctx, {.DataDir = w.tmp.Join("data")}).value());
    auto st = w.Record();
    EXPECT_EQ(st.Phase + (st.Operation.empty() ? "" : " " + st.Operation) + (st.Reason.empty() ? "" : " " + st.Reason),
              c.record);
  }
  // A signal while waiting ends it with 0 and no error; the settle hook ran
  // on the machine's database first.
  DesktopWorld w;
  auto settled = std::make_shared<std::atomic<int>>(0);
  w.o.SettleLegacyPairing = [settled](const base::Context&, store::DB&, const Options& o) {
    EXPECT_FALSE(o.CuaDir.empty());
    settled->fetch_add(1);
    return base::Error();
  };
  ASSERT_FALSE(w.machine->Close());
  w.machine.reset();
  auto [wctx, cancel] = base::WithCancel(ctx);
  auto done = std::async(std::launch::async, [wctx, o = w.o] { return RunDesktop(wctx, o); });
  ASSERT_TRUE(ipc::testing::WaitForFile(w.o.SocketPath, 30s));
  cancel();
  auto r = done.get();
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(settled->load(), 1);
}

// An account run that fails leaves the record "stopping" for the next
// start; RunDesktop answers the run's status.
TEST(DesktopRun, AFailedAccountRunIsNotConfirmed) {
  DesktopWorld w;
  const auto ctx = base::Context::Background();
  w.PairAccount("usr_1", kServer);
  ASSERT_FALSE(w.machine->Close());
  w.machine.reset();
  w.o.TrustedDesktopExecutables = {DesktopPeer::Path()};
  // The desktop peer is this test's child, not a task of the service.
  w.o.PeerServicePID = std::numeric_limits<pid_t>::max();
  auto done = std::async(std::launch::async, [o = w.o] { return RunDesktop(base::Context::Background(), o); });
  ASSERT_TRUE(ipc::testing::WaitForFile(w.o.SocketPath, 30s));
  // The account is busy elsewhere: its run ends at once with 5.
  auto held = store::TryLock(ctx, w.Account()).value();
  DesktopPeer d(w.o.SocketPath);
  ASSERT_EQ(d.Hello()["result"]["class"], "desktop") << d.Hello().dump();
  auto act = d.Call("service.desktop.activate",
                    {{"server", kServer}, {"user_id", "usr_1"}, {"operation_id", "op-1"}, {"expected_generation", 0}});
  ASSERT_TRUE(act.contains("result")) << act.dump();
  auto r = done.get();
  EXPECT_EQ(r.Status, 5);
  (void)held.Close();
  w.machine = std::shared_ptr<store::DB>(store::DB::Open(ctx, {.DataDir = w.tmp.Join("data")}).value());
  const auto st = w.Record();
  EXPECT_EQ(st.Phase, "stopping");
  EXPECT_EQ(st.Operation, "ended-1");
  EXPECT_EQ(st.Reason, "lost");
  auto rec = w.cap->With("desktop lifecycle");
  ASSERT_FALSE(rec.empty());
  ASSERT_TRUE(rec.back().Get("confirmed"));
  EXPECT_FALSE(rec.back().Get("confirmed")->boolean());
}

}  // namespace
}  // namespace ostrel::service
