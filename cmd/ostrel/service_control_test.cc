#include "cmd/ostrel/service_control.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "cmd/ostrel/pair.h"
#include "cmd/ostrel/service_cmds_testing.h"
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

void setStateMarkers(const std::string& dir, const std::vector<std::string_view>& kinds) {
  auto ctx = base::Context::Background();
  auto lock = store::TryLock(ctx, dir);
  ASSERT_TRUE(lock);
  auto db = store::DB::Open(ctx, {.DataDir = dir});
  ASSERT_TRUE(db) << db.error().message();
  for (auto k : kinds) ASSERT_FALSE(store::SetMarker(**db, ctx, k, "test", {}));
  ASSERT_FALSE((*db)->Close());
  ASSERT_FALSE(lock->Close());
}

store::Markers readStateMarkers(const std::string& dir) {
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
  std::string out = StatusText(*st, true);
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
                LocalDateTime("2026-01-02T03:04:05Z") + ")\n");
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
    std::string out = StatusText(*st, true);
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
  EXPECT_EQ(StatusText(none, false),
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
  setStateMarkers(dir.path(), {store::MarkerRevoked, store::MarkerDisabled});
  auto both = OfflineStatus(dir.path(), "9.9.9");
  EXPECT_EQ(both.S.Disabled, "user");
  EXPECT_EQ(both.S.AccountUserID, "usr_9");
  EXPECT_EQ(both.JSON["server"], "https://api.example");
  std::string text = StatusText(both, false);
  EXPECT_NE(text.find("Paired:      yes (device dev_9, owner usr_9)\nSwitched off: user\n"), std::string::npos);

  testsupport::TempDir revoked;
  setStateMarkers(revoked.path(), {store::MarkerRevoked});
  std::string removed = StatusText(OfflineStatus(revoked.path(), "v"), false);
  EXPECT_NE(removed.find("Removed:     this computer was removed from the account; pair it again with: ostrel "
                         "service pair\n"),
            std::string::npos);
}

TEST(FinishBackgroundTest, LinesAndStatus) {
  install::AppBundle b{.Root = "/Applications/Ostrel Local.app", .Info = {{"CFBundleDisplayName", "Ostrel \"Local\""}}};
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
    Finish f = FinishBackground(c.r, b);
    EXPECT_EQ(f.Text, c.out);
    EXPECT_EQ(f.Code, c.code);
  }
}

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
  svctest::ScopedEnv state("FAKE_SYSTEMCTL_DIR", dir.Join("state"));
  svctest::ScopedEnv config("XDG_CONFIG_HOME", dir.Join("config"));
  svctest::ScopedEnv systemctl("OSTREL_SYSTEMCTL", testsupport::FakeProgram("systemctl"));
  install::BundleEnv env = install::DefaultBundleEnv();
  env.Systemctl = testsupport::FakeProgram("systemctl");
  env.Platform = "linux";
  env.Home = dir.Join("home");
  auto b = install::ReadBundle(fs::canonical(root).string(), env);
  ASSERT_TRUE(b) << b.error().message();
  auto ctx = base::Context::Background();

  auto r = EnableBackground(ctx, *b, /*suppressStart=*/false, env);
  EXPECT_EQ(r.Background, "enabled");
  EXPECT_EQ(r.CLILink, "created");
  std::string unit = brand::LaunchdLabel() + ".service";
  EXPECT_TRUE(fs::exists(dir.Join("state/" + unit + ".enabled")));
  for (int i = 0; i < 500 && svctest::Slurp(b->CLI + ".ran").empty(); ++i) ::usleep(10000);
  EXPECT_EQ(svctest::Slurp(b->CLI + ".ran"), "launchd service run\n");
  EXPECT_TRUE(install::StandaloneManaged(ctx, env));
  // Again, the service already running: registered, the link is there, no start.
  auto again = EnableBackground(ctx, *b, /*suppressStart=*/true, env);
  EXPECT_EQ(again.Background, "enabled");
  EXPECT_EQ(again.CLILink, "exists");
  std::string calls = svctest::Slurp(dir.Join("state/calls"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 8) << calls;
  ASSERT_TRUE(install::RunTool(ctx, env.Systemctl, {"--user", "stop", unit}));

  // No bundle, or an embedded one: nothing registered, no link.
  EXPECT_EQ(EnableBackground(ctx, std::nullopt, false, env).Background, "unavailable");
  install::AppBundle embedded{.Root = dir.Join("Desk.app/Contents/Helpers/Ostrel Local.app")};
  auto off = EnableBackground(ctx, embedded, false, env);
  EXPECT_EQ(off.Background, "off");
  EXPECT_EQ(off.CLILink, "");
}

// ---- The commands over a scripted service ----

using svctest::Harness;

json::Value runningStatus(int64_t processes = 0, std::string disabled = "") {
  json::Value v{{"version", "1.0.0"}, {"pid", 4242},       {"paired", true},   {"device_id", "dev_1"},
                {"owner_user_id", "usr_1"}, {"connection", "registered"}, {"credential", "ok"},
                {"processes", processes}, {"folders", 1},   {"full_access_allowed", false}};
  if (!disabled.empty()) v["disabled"] = disabled;
  return v;
}

void answerStatus(Harness& h, const std::string& method, json::Value v) {
  h.Service->Methods[method] = [v](const std::optional<json::Value>&) { return base::Result<json::Value>(v); };
}

TEST(StatusCommand, RunningAndStopped) {
  Harness h;
  answerStatus(h, "service.status", runningStatus(2));
  auto r = h.Run({"service", "status"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(r.Out.starts_with("Service:     running (pid 4242, version 1.0.0)\nConnection:  registered\n")) << r.Out;
  EXPECT_NE(r.Out.find("Processes:   2\nFolders:     1\n"), std::string::npos);
  auto j = h.Run({"--json", "service", "status"});
  EXPECT_EQ(j.Out, runningStatus(2).dump() + "\n");
  EXPECT_EQ(h.Service->Calls[0].second, json::Value()) << "no parameters";

  h.Service->Running = false;
  auto off = h.Run({"service", "status"});
  EXPECT_EQ(off.Status, 6);
  EXPECT_EQ(off.Err, "");
  EXPECT_TRUE(off.Out.ends_with("Start it with: ostrel service run\n"));
  h.App.LegacyPairing = [](const std::string&, std::string_view) { return std::string("retained"); };
  auto offJSON = h.Run({"--json", "service", "status"});
  EXPECT_EQ(offJSON.Status, 6);
  auto v = json::Parse(offJSON.Out, 1 << 20);
  ASSERT_TRUE(v) << offJSON.Out;
  EXPECT_EQ((*v)["pid"], 0);
  EXPECT_EQ((*v)["connection"], "stopped");
  EXPECT_EQ((*v)["credential"], "unknown");
  EXPECT_EQ((*v)["legacy_pairing"], "retained");
  EXPECT_EQ(offJSON.Err, "");
  EXPECT_EQ(h.Run({"service", "status", "extra"}).Status, 2);
}

TEST(EnableCommand, OfflineMarkers) {
  struct Case {
    std::string name;
    std::vector<std::string_view> markers;
    std::string out, json;
  };
  const std::string noBundle =
      "Start the service with: ostrel service run\nNot registered to run in the background: that needs the signed "
      "app, which only macOS has.\n";
  const std::vector<Case> cases = {
      {"nothing set", {}, "Nothing to switch on: the service was not switched off.\n" + noBundle,
       R"({"running":false,"cleared":[],"revoked":false,"background":"unavailable"})"},
      {"both set", {store::MarkerReplaced, store::MarkerDisabled}, "Cleared: disabled, replaced.\n" + noBundle,
       R"({"running":false,"cleared":["disabled","replaced"],"revoked":false,"background":"unavailable"})"},
      {"only revoked", {store::MarkerRevoked},
       noBundle.substr(0, noBundle.find('\n') + 1) +
           "This computer was removed from the account. Pair it again with: ostrel service pair\n" +
           noBundle.substr(noBundle.find('\n') + 1),
       R"({"running":false,"cleared":[],"revoked":true,"background":"unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Service->Running = false;
    setStateMarkers(h.Cfg.DataDir, c.markers);
    auto r = h.Run({"service", "enable"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, c.out);
    auto m = readStateMarkers(h.Cfg.DataDir);
    EXPECT_FALSE(m.Disabled);
    EXPECT_FALSE(m.Replaced);
    setStateMarkers(h.Cfg.DataDir, c.markers);
    auto j = h.Run({"--json", "service", "enable"});
    EXPECT_EQ(j.Out, c.json + "\n");
  }
}

TEST(EnableCommand, LockHeldChangesNothing) {
  Harness h;
  h.Service->Running = false;
  setStateMarkers(h.Cfg.DataDir, {store::MarkerDisabled});
  auto held = store::TryLock(base::Context::Background(), h.Cfg.DataDir);
  ASSERT_TRUE(held);
  auto r = h.Run({"service", "enable"});
  EXPECT_EQ(r.Status, 5);
  EXPECT_EQ(r.Err, "error: another ostrel process is using the state; try again in a moment\n");
  EXPECT_TRUE(readStateMarkers(h.Cfg.DataDir).Disabled);
  // With nothing to clear the lock is never asked for.
  Harness clean;
  clean.Service->Running = false;
  setStateMarkers(clean.Cfg.DataDir, {});
  auto cleanHeld = store::TryLock(base::Context::Background(), clean.Cfg.DataDir);
  ASSERT_TRUE(cleanHeld);
  EXPECT_EQ(clean.Run({"service", "enable"}).Status, 0);
}

TEST(EnableCommand, RunningServiceAndCallerClass) {
  struct Case {
    std::string name, cls, disabled;
    bool bundle, trust;
    std::string method, out;
  };
  const std::vector<Case> cases = {
      {"terminal", "terminal", "", false, false, "service.enable", "The service is switched on.\n"},
      {"still off", "terminal", "replaced", false, false, "service.enable",
       "The service is still switched off (replaced). Switch it on from a terminal: ostrel service enable\n"},
      {"revoked", "ui", "revoked", false, false, "service.enable",
       "This computer was removed from the account. Pair it again with: ostrel service pair\n"},
      {"a task without a bundle", "local", "", false, false, "service.enable", "The service is switched on.\n"},
      {"a task inside a bundle", "local", "", true, false, "service.status", "The service is switched on.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Service->Class = c.cls;
    answerStatus(h, "service.enable", runningStatus(0, c.disabled));
    answerStatus(h, "service.status", runningStatus(0, c.disabled));
    if (c.bundle) h.UseBundle("Apps", "echo status=enabled");
    auto r = h.Run({"service", "enable"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(h.Service->Called(), std::vector<std::string>{c.method});
    EXPECT_EQ(h.Service->Calls[0].second, json::Value::object());
    EXPECT_TRUE(r.Out.starts_with(c.out)) << r.Out;
    EXPECT_EQ(h.Service->Closed, 1);
    if (c.bundle) {
      EXPECT_NE(r.Out.find("The service runs in the background and starts when you log in.\n"
                           "Added the ostrel command: ~/.local/bin/ostrel\n"),
                std::string::npos)
          << r.Out;
      auto j = h.Run({"--json", "service", "enable"});
      auto v = json::Parse(j.Out, 1 << 20);
      ASSERT_TRUE(v);
      EXPECT_EQ((*v)["pid"], 4242);
      EXPECT_EQ((*v)["background"], "enabled");
      EXPECT_EQ((*v)["cli_link"], "exists");
    }
  }
}

TEST(EnableCommand, RefusalsAndFailedRegistration) {
  Harness h;
  h.App.Platform = "darwin";
  auto darwin = h.Run({"service", "enable", "--trust-desktop"});
  EXPECT_EQ(darwin.Status, 2);
  EXPECT_EQ(darwin.Err,
            "error: --trust-desktop is for Windows and Linux; on macOS the desktop is recognised by its signature\n");
  EXPECT_TRUE(h.Service->Called().empty());

  // A bundle on a volume that cannot be written: its launcher exits 3.
  Harness ro;
  ro.Service->Running = false;
  ro.UseBundle("Volumes", "exit 3");
  auto r = ro.Run({"service", "enable"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Out.ends_with("open it from there, then run this command again.\n")) << r.Out;
  EXPECT_EQ(r.Err, "");

  // An embedded copy while the standalone service's job runs.
  Harness emb;
  emb.UseBundle("Desk.app/Contents/Helpers", "echo status=enabled");
  std::string state = emb.Dir.Join("systemd-state");
  std::filesystem::create_directories(state);
  // The job's recorded process is this test program: alive.
  svctest::WriteFile(state + "/" + brand::LaunchdLabel() + ".service.pid", std::to_string(::getpid()) + "\n");
  svctest::ScopedEnv st("FAKE_SYSTEMCTL_DIR", state);
  svctest::ScopedEnv sc("OSTREL_SYSTEMCTL", testsupport::FakeProgram("systemctl"));
  emb.App.Systemctl = testsupport::FakeProgram("systemctl");
  auto refused = emb.Run({"service", "enable"});
  EXPECT_EQ(refused.Status, 5);
  EXPECT_EQ(refused.Err, "error: a separately installed " + brand::LocalName() +
                             " runs this computer; this copy does not start\n");
  EXPECT_TRUE(emb.Service->Called().empty());
  // Without that job the embedded copy registers nothing.
  std::filesystem::remove(state + "/" + brand::LaunchdLabel() + ".service.pid");
  answerStatus(emb, "service.enable", runningStatus());
  auto off = emb.Run({"service", "enable"});
  EXPECT_EQ(off.Status, 0);
  EXPECT_EQ(off.Out, "The service is switched on.\nOstrel starts the service while it runs; nothing was registered to "
                     "run in the background.\n");
}

TEST(StopCommand, ConfirmsWhileCommandsRun) {
  struct Case {
    std::string name;
    int64_t processes;
    bool terminal;
    std::string typed;
    std::vector<std::string> args;
    int status;
    std::string err;
    bool signalled;
  };
  const std::vector<Case> cases = {
      {"idle", 0, false, "", {}, 0, "", true},
      {"busy, no terminal", 2, false, "", {}, 5,
       "error: commands are still running; confirm in a terminal or use --yes\n", false},
      {"busy, --yes", 2, false, "", {"--yes"}, 0, "", true},
      {"busy, yes typed", 2, true, "yes\n", {}, 0, "", true},
      {"busy, no typed", 2, true, "no\n", {}, 1, "error: cancelled; the service keeps running\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.HasTerminal = c.terminal;
    h.TerminalInput = c.typed;
    answerStatus(h, "service.status", runningStatus(c.processes));
    auto killed = std::make_shared<std::vector<pid_t>>();
    h.App.Kill = [killed](pid_t p) {
      killed->push_back(p);
      return base::Error{};
    };
    // The socket goes with the signal; the process a probe later.
    auto alive = std::make_shared<int>(2);
    h.Service->StillRunning = [killed] { return killed->empty(); };
    h.App.Alive = [alive](pid_t) { return --*alive > 0; };
    std::vector<std::string> args = {"service", "stop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = h.Run(args);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Err, c.err);
    EXPECT_EQ(!killed->empty(), c.signalled);
    if (c.signalled) {
      EXPECT_EQ((*killed)[0], 4242);
      EXPECT_EQ(r.Out, "The service stopped.\n");
      EXPECT_EQ(*alive, 0);
    }
    if (c.terminal) {
      EXPECT_EQ(r.Typed, "2 command(s) are still running and will be stopped. Type yes to stop the service: ");
    }
    EXPECT_EQ(h.Service->Closed, 1) << "only the status connection; probes that fail make none";
  }
}

TEST(StopCommand, TimeoutAndNotRunning) {
  Harness h;
  answerStatus(h, "service.status", runningStatus());
  h.App.StopWait = std::chrono::milliseconds(50);
  h.App.Alive = [](pid_t) { return true; };
  auto r = h.Run({"--json", "service", "stop"});
  EXPECT_EQ(r.Status, 5);
  EXPECT_EQ(r.Out, R"({"error":{"code":"stop_timeout","message":"the service (pid 4242) did not exit in time","retryable":false}})"
                   "\n");
  answerStatus(h, "service.status", json::Value{{"pid", 0}});
  EXPECT_EQ(h.Run({"service", "stop"}).Err, "error: the service did not report its process id\n");
  h.Service->Running = false;
  auto off = h.Run({"service", "stop"});
  EXPECT_EQ(off.Status, 6);
  EXPECT_EQ(off.Err, "error: the service is not running\nStart it first with: ostrel service run\n");
}

TEST(FullAccessCommand, OnlineAndOffline) {
  {
    Harness h;
    h.Service->Running = false;
    h.TerminalInput = "yes\n";
    auto on = h.Run({"service", "full-access", "on"});
    EXPECT_EQ(on.Status, 0) << on.Err;
    EXPECT_EQ(on.Typed, FullAccessQuestion);
    EXPECT_EQ(on.Out, "Full access is allowed. Tasks that ask for it run without a sandbox.\nThe setting is saved and "
                      "applies when the service starts.\n");
    EXPECT_TRUE(OfflineStatus(h.Cfg.DataDir, "v").S.FullAccessAllowed);
    h.HasTerminal = false;
    auto off = h.Run({"--json", "service", "full-access", "off"});
    EXPECT_EQ(off.Status, 0);
    EXPECT_EQ(off.Err, "The setting is saved and applies when the service starts.\n");
    EXPECT_NE(off.Out.find("\"full_access_allowed\":false"), std::string::npos);
    EXPECT_FALSE(OfflineStatus(h.Cfg.DataDir, "v").S.FullAccessAllowed);
    auto held = store::TryLock(base::Context::Background(), h.Cfg.DataDir);
    auto busy = h.Run({"service", "full-access", "off"});
    EXPECT_EQ(busy.Status, 5);
  }
  struct Case {
    std::string name, sub, cls, typed;
    bool terminal;
    int status;
    std::string out, err;
    bool called;
  };
  const std::vector<Case> cases = {
      {"on, terminal", "on", "terminal", "yes\n", true, 0,
       "Full access is allowed. Tasks that ask for it run without a sandbox.\n", "", true},
      {"on, refused answer", "on", "terminal", "Yes\n", true, 1, "", "error: cancelled; nothing was authorized\n",
       false},
      {"on, no terminal", "on", "terminal", "", false, 10, "",
       "error: allowing full access needs a terminal to confirm in\n", false},
      {"on, a task", "on", "local", "yes\n", true, 10, "",
       "error: the service does not treat this command as running in a terminal\n", false},
      {"off, a task without a terminal", "off", "local", "", false, 0, "Full access is not allowed.\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Service->Class = c.cls;
    h.HasTerminal = c.terminal;
    h.TerminalInput = c.typed;
    auto st = runningStatus();
    st["full_access_allowed"] = c.sub == "on";
    answerStatus(h, "service.full_access.set", st);
    auto r = h.Run({"service", "full-access", c.sub});
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Out, c.out);
    EXPECT_EQ(r.Err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(!h.Service->Called().empty(), c.called);
    if (c.called) {
      EXPECT_EQ(h.Service->Calls[0].second, (json::Value{{"enabled", c.sub == "on"}}));
    }
  }
  Harness h;
  auto bare = h.Run({"service", "full-access"});
  EXPECT_EQ(bare.Status, 2);
  EXPECT_EQ(bare.Err, "error: say on or off: ostrel service full-access on\n");
}

}  // namespace
}  // namespace ostrel::cmd
