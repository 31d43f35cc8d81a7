// Run as a whole, in this process: the start's early exits with their
// statuses and records, and a registered service against the loopback
// executor service that answers on its socket and stops cleanly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/ipc/client.h"
#include "internal/service/service_testing.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/lock.h"
#include "internal/store/settings.h"

namespace ostrel::service {
namespace {

using namespace testing;

[[maybe_unused]] const bool signalsReady = [] { return !base::InitSignals(); }();

void putActiveFolder(ServiceWorld& w, const std::string& path) {
  std::filesystem::create_directories(path);
  auto db = store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value();
  ASSERT_FALSE(store::PutFolder(*db, base::Context::Background(),
                                {.IdemKey = "0123456789abcdef0123456789abcdef",
                                 .ProjectID = "prj_1",
                                 .Name = "Site",
                                 .Path = path,
                                 .Scope = "project",
                                 .Mode = "rw",
                                 .Trust = "restricted",
                                 .State = "active",
                                 .OwnerUserID = "usr_1"}));
  ASSERT_FALSE(db->Close());
}

// The error of a run: want exactly, or, when want ends in ": ", a failed
// start that names its cause after that phrase.
void expectRunErr(const base::Error& err, const std::string& want) {
  if (!want.ends_with(": ")) {
    EXPECT_EQ(err ? err.message() : "", want);
    return;
  }
  EXPECT_TRUE(base::Is(err, ErrServiceFailed));
  EXPECT_GT(err.message().size(), want.size()) << err.message();
  EXPECT_EQ(err.message().substr(0, want.size()), want);
}

TEST(ServiceRun, EarlyExits) {
  struct Case {
    std::string name;
    std::function<void(ServiceWorld&, Options&)> setup;
    int status;
    std::string exit;  // the one exit record
    std::string err;   // the error's text; empty: none
  };
  const std::vector<Case> cases = {
      {"lock file is a link",
       [](ServiceWorld& w, Options&) {
         ASSERT_EQ(::symlink(w.tmp.Join("elsewhere").c_str(), w.tmp.Join("data/instance.lock").c_str()), 0);
       },
       1, "start/fail/", "service failed: "},
      {"corrupt database",
       [](ServiceWorld& w, Options&) { std::ofstream(w.tmp.Join("data/state.db")) << std::string(8192, 'x'); },
       1, "start/fail/", "service failed: "},
      {"replaced and disabled",
       [](ServiceWorld& w, Options&) {
         auto db = store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value();
         ASSERT_FALSE(store::SetMarker(*db, base::Context::Background(), "disabled", "user", {}));
         ASSERT_FALSE(store::SetMarker(*db, base::Context::Background(), "replaced", "cloud", {}));
         ASSERT_FALSE(db->Close());
       },
       0, "start/ok/replaced/0", ""},
      {"disabled",
       [](ServiceWorld& w, Options&) {
         auto db = store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value();
         ASSERT_FALSE(store::SetMarker(*db, base::Context::Background(), "disabled", "user", {}));
         ASSERT_FALSE(db->Close());
       },
       0, "start/ok/disabled/0", ""},
      {"plain product api to another host",
       [](ServiceWorld&, Options& o) { o.ProductAPI = "http://api.example"; }, 1, "start/fail/", "service failed: "},
      {"no home", [](ServiceWorld&, Options& o) { o.Home = ""; }, 1, "start/fail/", "service failed: "},
      {"active folder inside the session files root",
       [](ServiceWorld& w, Options&) { putActiveFolder(w, w.tmp.Join("sessions/project")); }, 1, "start/fail/",
       "service failed: "},
      {"active folder around the session files root",
       [](ServiceWorld& w, Options&) { putActiveFolder(w, w.tmp.path()); }, 1, "start/fail/", "service failed: "},
      {"empty machine token",
       [](ServiceWorld& w, Options&) {
         w.Pair();
         w.PutToken("");
       },
       3, "start/fail/not_paired/3", "executor: not paired"},
      {"no machine token", [](ServiceWorld& w, Options&) { w.Pair(); }, 3, "start/fail/not_paired/3",
       "executor: not paired"},
      {"locked keychain",
       [](ServiceWorld& w, Options& o) {
         w.Pair();
         o.Secrets = std::make_shared<FailingSecrets>(keychain::ErrLocked);
       },
       6, "start/fail/credential_locked/6", "executor: credential locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w;
    auto o = w.Opts();
    const char* home = std::getenv("HOME");
    const std::string savedHome = home ? home : "";
    if (c.name == "no home") ::unsetenv("HOME");
    c.setup(w, o);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
    const std::string dbBefore = FileText(w.tmp.Join("data/state.db"));
    auto r = service::Run(base::Context::Background(), o);
    if (home) ::setenv("HOME", savedHome.c_str(), 1);
    EXPECT_EQ(r.Status, c.status);
    expectRunErr(r.Err, c.err);
    auto exits = w.Exits();
    ASSERT_FALSE(exits.empty());
    EXPECT_EQ(exits.back().substr(0, c.exit.size()), c.exit) << exits.back();
    if (c.name == "corrupt database") {
      EXPECT_EQ(FileText(w.tmp.Join("data/state.db")), dbBefore);
    }
    // The lock was released: it can be taken again.
    if (c.name != "lock file is a link") {
      auto again = store::TryLock(base::Context::Background(), w.tmp.Join("data"));
      EXPECT_TRUE(again) << again.error().message();
    }
  }
}

TEST(ServiceRun, HeldLockEndsFiveWithTheHolder) {
  ServiceWorld w;
  auto held = store::TryLock(base::Context::Background(), w.tmp.Join("data"));
  ASSERT_TRUE(held);
  auto r = service::Run(base::Context::Background(), w.Opts());
  EXPECT_EQ(r.Status, 5);
  EXPECT_TRUE(base::Is(r.Err, store::ErrLocked));
  EXPECT_EQ(LockedPhrase(r.Err), "service already running (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(w.Exits(), std::vector<std::string>{"start/fail/locked/5"});
}

TEST(ServiceRun, RegistersAnswersOnItsSocketAndStops) {
  ServiceWorld w;
  w.Pair();
  w.PutToken(TestToken);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto o = w.Opts();
  auto done = std::async(std::launch::async, [ctx, o] { return service::Run(ctx, o); });
  ASSERT_TRUE(w.WaitOp("register", "ok"));

  auto c = ipc::Client::Dial(base::Context::Background(), o.SocketPath, "test");
  ASSERT_TRUE(c) << c.error().message();
  (void)(*c)->Close();

  // A second service on the same folder ends at once with 5.
  ServiceWorld other;
  auto o2 = o;
  obs::Logger otherLog = other.logger;
  o2.Log = &otherLog;
  auto second = service::Run(base::Context::Background(), o2);
  EXPECT_EQ(second.Status, 5);

  cancel();
  auto r = done.get();
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(r.Err);
  auto exits = w.Exits();
  ASSERT_FALSE(exits.empty());
  EXPECT_EQ(exits.back(), "stop/ok//0");
  // Closed in order: nothing listens on the socket any more.
  EXPECT_FALSE(ipc::Client::Dial(base::Context::Background(), o.SocketPath, "test"));
}

TEST(ServiceRun, SigtermStopsWithZero) {
  ServiceWorld w;
  w.Pair();
  w.PutToken(TestToken);
  auto o = w.Opts();
  auto done = std::async(std::launch::async, [o] { return service::Run(base::Context::Background(), o); });
  ASSERT_TRUE(w.WaitOp("register", "ok"));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto r = done.get();
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(w.Exits().back(), "stop/ok//0");
}

TEST(ServiceRun, UnpairedWaitsAndStopsWithZero) {
  ServiceWorld w;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto o = w.Opts();
  auto done = std::async(std::launch::async, [ctx, o] { return service::Run(ctx, o); });
  ASSERT_TRUE(w.WaitOp("start", "ok"));
  EXPECT_EQ(w.Exits(), std::vector<std::string>{"start/ok/not_paired/0"});
  // It serves its socket while it waits.
  auto c = ipc::Client::Dial(base::Context::Background(), o.SocketPath, "test");
  ASSERT_TRUE(c) << c.error().message();
  (void)(*c)->Close();
  cancel();
  EXPECT_EQ(done.get().Status, 0);
  EXPECT_EQ(w.Exits().back(), "stop/ok//0");
}

TEST(ServiceRun, DesktopEndsTheLeaseAtTheStop) {
  struct Case {
    std::string name;
    base::Error endErr;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"lease ended", {}, 0, ""},
      {"lease end failed", base::New("lease: conflict"), 1, "lease: conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w;
    w.Pair();
    w.PutToken(TestToken);
    auto lease = std::make_shared<LeaseRecord>();
    {
      std::lock_guard lk(lease->mu);
      lease->endErr = c.endErr;
    }
    auto o = w.Opts();
    o.Desktop = std::make_shared<StandInLease>(lease);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto done = std::async(std::launch::async, [ctx, o] { return service::Run(ctx, o); });
    ASSERT_TRUE(w.WaitOp("register", "ok"));
    cancel();
    auto r = done.get();
    {
      std::lock_guard lk(lease->mu);
      EXPECT_EQ(lease->watches, 1);  // watched on the background context until the end
    }
    EXPECT_EQ(r.Status, c.status);
    expectRunErr(r.Err, c.err);
    EXPECT_EQ(lease->Reasons(), std::vector<std::string>{"lost"});
  }
}

}  // namespace
}  // namespace ostrel::service
