#include "cmd/ostrel/service_control.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "cmd/ostrel/pair.h"
#include "internal/brand/brand.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/protocol.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/store/settings.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

std::string captured(const std::function<void(std::FILE*)>& write) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  write(f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const ipc::Error* rpcErr(const base::Error& e) { return base::As<ipc::Error>(e); }

void setMarkers(const std::string& dir, const std::vector<std::string_view>& kinds) {
  auto ctx = base::Context::Background();
  auto lock = store::TryLock(ctx, dir);
  ASSERT_TRUE(lock);
  auto db = store::DB::Open(ctx, {.DataDir = dir});
  ASSERT_TRUE(db) << db.error().message();
  for (auto k : kinds) ASSERT_FALSE(store::SetMarker(**db, ctx, k, "test", {}));
  ASSERT_FALSE((*db)->Close());
  ASSERT_FALSE(lock->Close());
}

store::Markers readMarkers(const std::string& dir) {
  auto ctx = base::Context::Background();
  auto db = store::DB::OpenRead(ctx, {.DataDir = dir});
  auto m = store::ReadMarkers(**db, ctx);
  (void)(*db)->Close();
  return *m;
}

TEST(StatusText, RunningWithEveryPart) {
  json::Value v = json::Parse(R"({"version":"1.2.3","pid":4242,"started_at":"x","paired":true,"device_id":"dev_1",
    "owner_user_id":"usr_1","account_user_id":"usr_1","connection":"registered","disabled":"user",
    "credential":"ok","processes":3,"folders":2,"full_access_allowed":true,
    "pairing":{"id":"pr_1","state":"pending\u001b[2J","expires_at":"2026-01-02T03:04:05Z"},
    "brain":{"enabled":true,"state":"ready","reason":"warm","sandboxed":true,"registered":true,
             "harness":"h1","turns_running":1,"turns_max":4,"pending_reconnect":["models","folders"]},
    "computer_use":{"enabled":true,"state":"ready","reason":"","approval":"ask"},
    "future_member":1})", 1 << 20)
                     .value();
  auto st = DecodeStatus(v);
  ASSERT_TRUE(st) << st.error().message();
  std::string out = captured([&](std::FILE* f) { WriteStatus(f, *st, true); });
  EXPECT_EQ(out,
            "Service:     running (pid 4242, version 1.2.3)\n"
            "Connection:  registered\n"
            "Paired:      yes (device dev_1, owner usr_1)\n"
            "Switched off: user\n"
            "Credential:  ok\n"
            "Processes:   3\n"
            "Folders:     2\n"
            "Full access: allowed\n"
            "Local employee: on, ready (warm)\n"
            "Platform:       registered with the platform (h1)\n"
            "Turns:          1 running, up to 4 at once\n"
            "Pending:        models, folders changed; reconnects when idle\n"
            "Computer use: on, ready, approval ask\n"
            "Pairing:     pending?[2J (until " +
                LocalClock("2026-01-02T03:04:05Z") + ")\n");
  // The JSON form is the service's object as it came.
  EXPECT_EQ(st->JSON, v);
}

TEST(StatusText, LocalAgentAndComputerUseVariants) {
  struct Case {
    std::string name, brain, cu, want;
  };
  const std::vector<Case> cases = {
      {"agent off", R"({"enabled":false,"state":"off"})", "", "Local employee: off\n"},
      {"agent off with reason", R"({"enabled":false,"state":"off","reason":"no model"})", "",
       "Local employee: off (no model)\n"},
      {"ready, not registered", R"({"enabled":true,"state":"ready","registered":false})", "",
       "Local employee: on, ready\nPlatform:       not registered yet; takes effect after a reconnect when idle\n"},
      {"starting, not registered", R"({"enabled":true,"state":"starting"})", "", "Local employee: on, starting\n"},
      {"cu unavailable", "", R"({"enabled":false,"state":"unavailable","reason":"no display","approval":"ask"})",
       "Computer use: not available (no display)\n"},
      {"cu off hides approval", "", R"({"enabled":false,"state":"off","approval":"ask"})", "Computer use: off\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v{{"pid", 7}, {"connection", "x"}, {"credential", "y"}};
    if (!c.brain.empty()) v["brain"] = json::Parse(c.brain, 1 << 20).value();
    if (!c.cu.empty()) v["computer_use"] = json::Parse(c.cu, 1 << 20).value();
    auto st = DecodeStatus(v);
    ASSERT_TRUE(st);
    std::string out = captured([&](std::FILE* f) { WriteStatus(f, *st, true); });
    std::string head =
        "Service:     running (pid 7, version )\nConnection:  x\nPaired:      no\nCredential:  y\nProcesses:   0\n"
        "Folders:     0\nFull access: not allowed\n";
    EXPECT_EQ(out, head + c.want);
  }
}

TEST(OfflineStatusTest, FromTheStateFiles) {
  testsupport::TempDir dir;
  // Nothing at all.
  auto none = OfflineStatus(dir.path(), "9.9.9");
  EXPECT_EQ(captured([&](std::FILE* f) { WriteStatus(f, none, false); }),
            "Service:     not running\nConnection:  stopped\nPaired:      no\nCredential:  unknown\n"
            "Full access: not allowed\nStart it with: ostrel service run\n");
  EXPECT_EQ(none.JSON["connection"], "stopped");
  EXPECT_EQ(none.JSON["credential"], "unknown");
  EXPECT_EQ(none.JSON["pid"], 0);
  EXPECT_EQ(none.JSON["version"], "9.9.9");
  EXPECT_FALSE(none.JSON.contains("brain"));

  // Paired, "disabled" and "revoked" set: "user" wins.
  ASSERT_FALSE(identity::Local(dir.path()).Write(
      {.DeviceID = "dev_9", .MachineID = "m_9", .OwnerUserID = "usr_9", .Server = "https://api.example"}));
  setMarkers(dir.path(), {store::MarkerRevoked, store::MarkerDisabled});
  auto both = OfflineStatus(dir.path(), "9.9.9");
  EXPECT_EQ(both.S.Disabled, "user");
  EXPECT_EQ(both.S.AccountUserID, "usr_9");
  EXPECT_EQ(both.JSON["server"], "https://api.example");
  std::string text = captured([&](std::FILE* f) { WriteStatus(f, both, false); });
  EXPECT_NE(text.find("Paired:      yes (device dev_9, owner usr_9)\nSwitched off: user\n"), std::string::npos);

  testsupport::TempDir revoked;
  setMarkers(revoked.path(), {store::MarkerRevoked});
  std::string removed = captured([&](std::FILE* f) { WriteStatus(f, OfflineStatus(revoked.path(), "v"), false); });
  EXPECT_NE(removed.find("Removed:     this computer was removed from the account; pair it again with: ostrel "
                         "service pair\n"),
            std::string::npos);
}

TEST(ClearFlags, ClearsInOrderKeepsRevoked) {
  testsupport::TempDir dir;
  setMarkers(dir.path(), {store::MarkerReplaced, store::MarkerDisabled, store::MarkerRevoked});
  auto r = ClearFlagsOffline(base::Context::Background(), dir.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Cleared, (std::vector<std::string>{"disabled", "replaced"}));
  EXPECT_TRUE(r->Revoked);
  auto m = readMarkers(dir.path());
  EXPECT_FALSE(m.Disabled);
  EXPECT_FALSE(m.Replaced);
  EXPECT_TRUE(m.Revoked);
}

TEST(ClearFlags, LockHeldChangesNothingAndNoMarkerTakesNoLock) {
  testsupport::TempDir dir;
  setMarkers(dir.path(), {store::MarkerDisabled});
  auto ctx = base::Context::Background();
  // Another process holds the instance lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = store::TryLock(base::Context::Background(), dir.path());
    char c = lock ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = ClearFlagsOffline(ctx, dir.path());
  ASSERT_FALSE(busy);
  EXPECT_EQ(rpcErr(busy.error())->Code, -32004);
  EXPECT_EQ(rpcErr(busy.error())->Data.Code, "service_busy");
  EXPECT_TRUE(readMarkers(dir.path()).Disabled);

  // No marker to clear: the lock is never asked for, so the holder does not matter.
  testsupport::TempDir clean;
  setMarkers(clean.path(), {});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto held = store::TryLock(ctx, clean.path());
  ASSERT_TRUE(held);
  auto nothing = ClearFlagsOffline(ctx, clean.path());
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_TRUE(nothing->Cleared.empty());
  EXPECT_FALSE(nothing->Revoked);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(FinishBackgroundTest, LinesAndStatus) {
  AppBundle b{.Root = "/Applications/Ostrel Local.app", .Info = {{"CFBundleDisplayName", "Ostrel \"Local\""}}};
  const std::string created = "Added the ostrel command: ~/.local/bin/ostrel\n";
  struct Case {
    BackgroundResult r;
    std::string out;
    int code;
  };
  const std::vector<Case> cases = {
      {{"off", ""}, "Ostrel starts the service while it runs; nothing was registered to run in the background.\n", 0},
      {{"enabled", "created"}, "The service runs in the background and starts when you log in.\n" + created, 0},
      {{"enabled", "exists"}, "The service runs in the background and starts when you log in.\n", 0},
      {{"unavailable", ""},
       "Not registered to run in the background: that needs the signed app, which only macOS has.\n", 0},
      {{"not_installed", ""},
       "Not registered to run in the background: this app is on a disk that cannot be written to (it was opened "
       "from the disk image, or has not been moved since it was downloaded). Copy it to the Applications folder, "
       "open it from there, then run this command again.\n",
       1},
      {{"requires_approval", "conflict"},
       "Running in the background needs your approval: open System Settings > General > Login Items & Extensions "
       "and allow \"Ostrel \\\"Local\\\"\".\n~/.local/bin/ostrel already exists and is not this app's ostrel. It "
       "was left as it is; remove it and run this command again to use this app's ostrel.\n",
       0},
      {{"not_found", "failed"},
       "The service could not be registered to run in the background (not_found).\nThe ~/.local/bin/ostrel link "
       "could not be made.\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r.Background);
    int code = -1;
    EXPECT_EQ(captured([&](std::FILE* f) { code = FinishBackground(f, c.r, b); }), c.out);
    EXPECT_EQ(code, c.code);
  }
}

struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

// A bundle around copies of the real launcher and a stand-in service
// program, registered through the fake user service manager.
TEST(EnableBackgroundTest, RegistersThroughTheRealLauncher) {
  testsupport::TempDir dir;
  std::string root = dir.Join("Apps/Ostrel Local.app");
  fs::create_directories(root + "/Contents/MacOS");
  fs::create_directories(root + "/Contents/Library/LaunchAgents");
  std::ofstream(root + "/Contents/Info.plist")
      << "<plist><dict><key>CFBundleExecutable</key><string>OstrelLocal</string><key>CFBundleIdentifier</key><string>"
      << brand::BundleID() << "</string><key>CFBundleName</key><string>Ostrel Local</string></dict></plist>";
  std::ofstream(root + "/Contents/Library/LaunchAgents/" + brand::BundleID() + ".plist") << "<plist/>";
  fs::copy_file(OSTREL_LOCAL_PROGRAM, root + "/Contents/MacOS/OstrelLocal");
  std::ofstream(root + "/Contents/MacOS/ostrel") << "#!/bin/sh\necho \"$OSTREL_SUPERVISOR $*\" > \"$0.ran\"\nexec sleep 30\n";
  ::chmod((root + "/Contents/MacOS/ostrel").c_str(), 0755);
  fs::create_directories(dir.Join("state"));
  ScopedEnv state("FAKE_SYSTEMCTL_DIR", dir.Join("state"));
  ScopedEnv config("XDG_CONFIG_HOME", dir.Join("config"));
  ScopedEnv systemctl("OSTREL_SYSTEMCTL", testsupport::FakeProgram("systemctl"));
  BundleEnv env = DefaultBundleEnv();
  env.Platform = "linux";
  env.Home = dir.Join("home");
  auto b = ReadBundle(fs::canonical(root).string(), env);
  ASSERT_TRUE(b) << b.error().message();
  auto ctx = base::Context::Background();

  auto r = EnableBackground(ctx, *b, /*suppressStart=*/false, env);
  EXPECT_EQ(r.Background, "enabled");
  EXPECT_EQ(r.CLILink, "created");
  std::string unit = brand::LaunchdLabel() + ".service";
  EXPECT_TRUE(fs::exists(dir.Join("state/" + unit + ".enabled")));
  for (int i = 0; i < 500 && slurp(b->CLI + ".ran").empty(); ++i) ::usleep(10000);
  EXPECT_EQ(slurp(b->CLI + ".ran"), "launchd service run\n");
  EXPECT_TRUE(StandaloneManaged(ctx, env));
  // Again, the service already running: registered, the link is there, no start.
  auto again = EnableBackground(ctx, *b, /*suppressStart=*/true, env);
  EXPECT_EQ(again.Background, "enabled");
  EXPECT_EQ(again.CLILink, "exists");
  std::string calls = slurp(dir.Join("state/calls"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 8) << calls;
  ASSERT_TRUE(RunTool(ctx, env.Systemctl, {"--user", "stop", unit}));

  // No bundle, or an embedded one: nothing registered, no link.
  EXPECT_EQ(EnableBackground(ctx, std::nullopt, false, env).Background, "unavailable");
  AppBundle embedded{.Root = dir.Join("Desk.app/Contents/Helpers/Ostrel Local.app")};
  auto off = EnableBackground(ctx, embedded, false, env);
  EXPECT_EQ(off.Background, "off");
  EXPECT_EQ(off.CLILink, "");
}

TEST(StopServiceTest, WaitsForSocketAndProcess) {
  auto ctx = base::Context::Background();
  const base::Error notRunning = ipc::NewError(-32005, "service_not_running", "no service", false);
  EXPECT_EQ(rpcErr(StopService(ctx, 1, {}))->Message, "the service did not report its process id");

  std::atomic<int> probes = 0;
  std::vector<std::pair<pid_t, int>> signals;
  StopOps ops{
      .Kill = [&](pid_t pid, int sig) -> base::Error {
        signals.emplace_back(pid, sig);
        return {};
      },
      // The socket is gone from the first probe; the process lives for three.
      .Dial = [&](const base::Context&) -> base::Error { return notRunning; },
      .Alive = [&](pid_t) { return ++probes < 3; },
      .Wait = std::chrono::seconds(30),
      .Every = std::chrono::milliseconds(1),
  };
  EXPECT_FALSE(StopService(ctx, 4242, ops));
  EXPECT_EQ(signals, (std::vector<std::pair<pid_t, int>>{{4242, SIGTERM}}));
  EXPECT_EQ(probes.load(), 3);

  // A service that keeps answering until the deadline.
  StopOps stuck = ops;
  stuck.Dial = [](const base::Context&) -> base::Error { return {}; };
  stuck.Wait = std::chrono::milliseconds(30);
  auto timeout = StopService(ctx, 4242, stuck);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(rpcErr(timeout)->Code, -32004);
  EXPECT_EQ(rpcErr(timeout)->Data.Code, "stop_timeout");
  EXPECT_EQ(rpcErr(timeout)->Message, "the service (pid 4242) did not exit in time");

  StopOps refused = ops;
  refused.Kill = [](pid_t, int) { return base::Errno(EPERM); };
  EXPECT_EQ(rpcErr(StopService(ctx, 4242, refused))->Data.Code, "signal_failed");

  auto [cctx, cancel] = base::WithCancel(ctx);
  StopOps cancelled = stuck;
  cancelled.Wait = std::chrono::seconds(30);
  cancelled.Dial = [cancel = cancel](const base::Context&) -> base::Error {
    cancel();
    return {};
  };
  auto interrupted = StopService(cctx, 4242, cancelled);
  EXPECT_EQ(rpcErr(interrupted)->Data.Code, "interrupted");
  EXPECT_EQ(rpcErr(interrupted)->Message, "stopped waiting");
}

TEST(FullAccessOffline, WritesUnderTheLockAndReadsBack) {
  testsupport::TempDir dir;
  auto ctx = base::Context::Background();
  auto on = SetFullAccessOffline(ctx, dir.path(), true, "v");
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(on->S.FullAccessAllowed);
  EXPECT_TRUE(OfflineStatus(dir.path(), "v").S.FullAccessAllowed);
  auto held = store::TryLock(ctx, dir.path());
  ASSERT_TRUE(held);
  // In this process a second lock of the same folder is refused as well.
  auto busy = SetFullAccessOffline(ctx, dir.path(), false, "v");
  ASSERT_FALSE(busy);
  EXPECT_EQ(rpcErr(busy.error())->Data.Code, "service_busy");
  EXPECT_TRUE(OfflineStatus(dir.path(), "v").S.FullAccessAllowed);
}

}  // namespace
}  // namespace ostrel::cmd
