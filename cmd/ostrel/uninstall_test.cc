// service uninstall in-process: the question on a pseudo-terminal, real
// folders, the file credential store and the Trash in a temporary home; the
// service connection and the launcher scripted.
#include "cmd/ostrel/install_cmds.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/signals.h"
#include "cmd/ostrel/app_bundle_testing.h"
#include "base/crypto.h"
#include "internal/keychain/keychain.h"
#include "internal/store/lock.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

using bundletest::EffectLog;
using bundletest::FakeClient;
using bundletest::makeAppFolder;
using bundletest::fileText;
using bundletest::ScriptedBundle;
using bundletest::putFile;
using testsupport::TempDir;

[[maybe_unused]] const bool uninstallSignalsReady = !base::InitSignals();

// A pseudo-terminal: the command gets the other side as its terminal.
struct TestPty {
  int master = -1;
  std::string slaveName;
  TestPty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slaveName = ::ptsname(master);
  }
  ~TestPty() { ::close(master); }
  void Type(std::string_view s) { EXPECT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads what the command wrote until text appears.
  std::string ReadUntil(std::string_view text) {
    std::string got;
    while (got.find(text) == std::string::npos) {
      pollfd p{.fd = master, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

struct UninstallRig {
  TempDir dir;
  std::string home = dir.Join("home");
  std::string dataDir = home + "/.local/share/ostrel";
  std::string runDir = home + "/.cache/ostrel/run";
  std::string logDir = home + "/.local/state/ostrel/logs";
  std::string sessions = dir.Join("sessions/files");
  std::string app = dir.Join("Applications/Ostrel Local.app");
  std::string support = home + "/Library/Application Support/" + brand::DirName();
  std::string trashData = home + "/.local/share";
  ScriptedBundle bundle;
  std::shared_ptr<FakeClient::Handler> service = std::make_shared<FakeClient::Handler>();
  std::shared_ptr<TestPty> pty = std::make_shared<TestPty>();
  std::shared_ptr<StringOutput> out = std::make_shared<StringOutput>();
  std::shared_ptr<StringOutput> err = std::make_shared<StringOutput>();
  std::string sessionsRoot = sessions;
  // 2026-01-01 09:41:27 local time: the Trash names and dates read it.
  base::FakeClock clock{[] {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mday = 1;
    tm.tm_hour = 9;
    tm.tm_min = 41;
    tm.tm_sec = 27;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }()};
  AppEnv appEnv;
  UninstallEnv u;

  UninstallRig() {
    makeAppFolder(app);
    putFile(dataDir + "/state.db", "state");
    putFile(runDir + "/pid", "1");
    putFile(logDir + "/ostrel.log", "log");
    putFile(sessions + "/s1/locked/file", "x");
    putFile(support + "/local/previous.app/x", "x");
    putFile(support + "/Computer Use/helper", "x");
    putFile(dir.Join("outside/keep"), "outside");
    std::filesystem::create_symlink(dir.Join("outside"), sessions + "/s1/out");
    ::chmod((sessions + "/s1/locked").c_str(), 0);
    auto creds = keychain::Open(keychain::ServiceName(), "file", dataDir);
    auto ctx = base::Context::Background();
    for (const char* item : {"token_key", "machine_token", "device_key"})
      EXPECT_FALSE(creds->Put(ctx, item, base::crypto::AsBytes(std::string_view("secret"))));
    bundle.current = app;
    bundle.linkPath = home + "/.local/bin/ostrel";
    appEnv.Log = obs::Discard();
    appEnv.Home = [h = home]() -> base::Result<std::string> { return h; };
    appEnv.Clock = &clock;
    appEnv.Secrets = [](const config::Config& cfg) {
      return keychain::Open(keychain::ServiceName(), "file", cfg.DataDir);
    };
    u.Platform = "linux";
    u.DataHome = trashData;
  }

  void wire() {
    auto cfgFn = [dd = dataDir, rd = runDir, ld = logDir, sr = sessionsRoot]() -> base::Result<config::Config> {
      config::Config c;
      c.DataDir = dd;
      c.RunDir = rd;
      c.LogDir = ld;
      c.SessionFilesRoot = sr;
      return c;
    };
    appEnv.LoadConfig = cfgFn;
    auto svc = service;
    auto log = bundle.log;
    appEnv.Dial = [svc, log](const base::Context&, const std::string&) -> base::Result<std::unique_ptr<RPCClient>> {
      if (!*svc) return std::unexpected(bundletest::serviceDown());
      return std::make_unique<FakeClient>(*svc, log);
    };
    auto p = pty;
    appEnv.OpenTTY = [p]() -> base::Result<base::fs::File> {
      int fd = ::open(p->slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(base::Errno(errno));
      return base::fs::File(fd, p->slaveName);
    };
    u.Bundle = bundle.Ops();
  }

  base::Error run(bool keepIdentity = false, bool json = false) {
    wire();
    Env e{.App = appEnv, .JSON = json, .Out = out, .Err = err};
    auto er = RunUninstall(base::Context::Background(), e, keepIdentity, u);
    ReportError(e, er);
    return er;
  }

  void runningService() {
    *service = [](const base::Context&, std::string_view method,
                  const std::optional<base::json::Value>&) -> base::Result<base::json::Value> {
      if (method == "service.unpair") return base::json::Value::parse(R"({"server":"done"})");
      return base::json::Value::parse(R"({"pid":555})");
    };
  }

  bool exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
  }
};

TEST(Uninstall, RunningServiceInOrderAndEverythingRemoved) {
  UninstallRig r;
  r.runningService();
  putFile(r.home + "/.local/bin/keep", "");
  std::filesystem::create_symlink(r.app + "/Contents/MacOS/ostrel", r.home + "/.local/bin/ostrel");
  r.pty->Type("yes\n");
  auto err = r.run();
  ASSERT_FALSE(err) << err.message() << r.err->text;
  EXPECT_EQ(r.out->text,
            "This computer is unpaired.\n"
            "The service stopped.\n"
            "The service no longer runs in the background.\n"
            "Removed the ostrel command: ~/.local/bin/ostrel\n"
            "Deleted the saved credentials and the service's state. The logs were kept.\n"
            "Moved the app to the Trash.\n");
  auto log = r.bundle.log->Get();
  EXPECT_EQ(log, (std::vector<std::string>{"call service.unpair", "call service.status", "stop 555",
                                           "background --unregister-service 1.0.0"}));
  for (const auto& p : {r.dataDir, r.runDir, r.sessions, r.support + "/local", r.support + "/Computer Use", r.app,
                        r.home + "/.local/bin/ostrel"})
    EXPECT_FALSE(r.exists(p)) << p;
  EXPECT_EQ(fileText(r.logDir + "/ostrel.log"), "log");
  EXPECT_EQ(fileText(r.dir.Join("outside/keep")), "outside");
  EXPECT_TRUE(r.exists(r.trashData + "/Trash/files/Ostrel Local.app/Contents/MacOS/ostrel"));
  std::string info = fileText(r.trashData + "/Trash/info/Ostrel Local.app.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + r.dir.Join("Applications/Ostrel%20Local.app") +
                               "\nDeletionDate=2026-01-01T09:41:27\n"))
      << info;
}

TEST(Uninstall, SecondAppInTheTrashGetsTheTimeOfDay) {
  for (std::string platform : {"linux", "darwin"}) {
    SCOPED_TRACE(platform);
    UninstallRig r;
    r.u.Platform = platform;
    std::string trash = platform == "linux" ? r.trashData + "/Trash/files" : r.home + "/.Trash";
    putFile(trash + "/Ostrel Local.app/old", "earlier");
    r.pty->Type("yes\n");
    auto err = r.run(false, true);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(fileText(trash + "/Ostrel Local.app/old"), "earlier");
    EXPECT_TRUE(r.exists(trash + "/Ostrel Local 09.41.27.app/Contents/Info.plist"));
    auto v = base::json::Value::parse(r.out->text);
    EXPECT_EQ(v.dump(), R"({"server":"pending","stopped":false,"background":"not_registered","cli_link":"none","cleared":true,"identity_kept":false,"app":"trashed"})");
    EXPECT_NE(r.err->text.find("This computer is unpaired.\n"), std::string::npos);
  }
}

TEST(Uninstall, KeepIdentityKeepsTheKeyAndItsFolder) {
  UninstallRig r;
  r.pty->Type("yes\n");
  auto err = r.run(true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(r.out->text.find("This computer's identity key was kept.\n"), std::string::npos);
  EXPECT_FALSE(r.exists(r.dataDir + "/state.db"));
  auto creds = keychain::Open(keychain::ServiceName(), "file", r.dataDir);
  auto ctx = base::Context::Background();
  EXPECT_TRUE(creds->Get(ctx, "device_key").has_value());
  EXPECT_FALSE(creds->Get(ctx, "token_key").has_value());
  std::vector<std::string> left;
  for (const auto& ent : std::filesystem::directory_iterator(r.dataDir)) left.push_back(ent.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"credentials"});
}

TEST(Uninstall, AnythingButYesRemovesNothing) {
  for (std::string answer : {"no\n", "\n", "ctrl-c"}) {
    SCOPED_TRACE(answer);
    UninstallRig r;
    r.runningService();
    std::thread interrupter;
    if (answer == "ctrl-c") {
      auto p = r.pty;
      interrupter = std::thread([p] {
        p->ReadUntil("Type yes to continue: ");
        ::kill(::getpid(), SIGINT);
      });
    } else {
      r.pty->Type(answer);
    }
    auto err = r.run();
    if (interrupter.joinable()) interrupter.join();
    EXPECT_EQ(ExitCode(err), 1);
    EXPECT_EQ(r.err->text, "error: cancelled; nothing was removed\n");
    EXPECT_TRUE(r.bundle.log->Get().empty());
    EXPECT_TRUE(r.exists(r.dataDir + "/state.db"));
    EXPECT_TRUE(r.exists(r.app));
  }
}

TEST(Uninstall, NoTerminalAsksNothing) {
  UninstallRig r;
  r.wire();
  r.appEnv.OpenTTY = []() -> base::Result<base::fs::File> { return std::unexpected(base::Errno(ENXIO)); };
  Env e{.App = r.appEnv, .Out = r.out, .Err = r.err};
  auto err = RunUninstall(base::Context::Background(), e, false, r.u);
  EXPECT_EQ(ExitCode(err), 10);
  EXPECT_TRUE(r.exists(r.dataDir));
}

TEST(Uninstall, OutsideTheAppAndForeignLink) {
  UninstallRig r;
  r.bundle.current.reset();
  r.pty->Type("yes\n");
  auto err = r.run(false, true);
  ASSERT_FALSE(err);
  EXPECT_NE(r.err->text.find(
                "This ostrel is not inside the app, so there was no background item, link or app to remove.\n"),
            std::string::npos);
  auto v = base::json::Value::parse(r.out->text);
  EXPECT_EQ(v["background"], "unavailable");
  EXPECT_EQ(v["cli_link"], "none");
  EXPECT_EQ(v["app"], "none");
  EXPECT_TRUE(r.exists(r.app));

  UninstallRig k;
  putFile(k.dir.Join("other/ostrel"), "", 0755);
  ASSERT_FALSE(base::fs::MkdirAll(k.home + "/.local/bin", 0755));
  std::filesystem::create_symlink(k.dir.Join("other/ostrel"), k.home + "/.local/bin/ostrel");
  k.pty->Type("yes\n");
  ASSERT_FALSE(k.run());
  EXPECT_NE(k.out->text.find("~/.local/bin/ostrel is not this app's link. It was left as it is.\n"), std::string::npos);
  EXPECT_TRUE(k.exists(k.home + "/.local/bin/ostrel"));
}

TEST(Uninstall, ServiceWithoutUnpairIsStoppedThenUnpairedOffline) {
  UninstallRig r;
  *r.service = [](const base::Context&, std::string_view method,
                  const std::optional<base::json::Value>&) -> base::Result<base::json::Value> {
    if (method == "service.unpair")
      return std::unexpected(ipc::NewError(base::rpc::MethodNotFound, "method_not_found", "method not found", false));
    return base::json::Value::parse(R"({"pid":9})");
  };
  r.pty->Type("yes\n");
  ASSERT_FALSE(r.run());
  auto log = r.bundle.log->Get();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"call service.unpair", "call service.status", "stop 9", "unpair offline"}));
  EXPECT_NE(r.out->text.find("The server could not be told"), std::string::npos);
}

TEST(Uninstall, UnsafeSessionRootsAreKeptAndListed) {
  struct Case {
    std::string Name, Root;
  };
  const std::vector<Case> cases = {
      {"the home folder", "@home"},
      {"directly inside home", "@home/sessions"},
      {"holding home", "@dir"},
      {"two elements", "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UninstallRig r;
    std::string root = c.Root;
    if (root.starts_with("@home")) root = r.home + root.substr(5);
    if (root == "@dir") root = r.dir.path();
    ASSERT_FALSE(base::fs::MkdirAll(root, 0700));
    r.sessionsRoot = root;
    r.pty->Type("yes\n");
    auto err = r.run();
    EXPECT_EQ(ExitCode(err), 1);
    EXPECT_NE(r.out->text.find("Some of the service's files could not be deleted. Delete them yourself:\n  " + root +
                               "\n"),
              std::string::npos)
        << r.out->text;
    EXPECT_TRUE(r.exists(root));
    EXPECT_FALSE(r.exists(r.dataDir));
  }
}

TEST(Uninstall, CredentialFailureTouchesNoFolder) {
  UninstallRig r;
  r.appEnv.Secrets = [](const config::Config&) -> std::shared_ptr<keychain::Secrets> { return nullptr; };
  r.pty->Type("yes\n");
  auto err = r.run();
  const auto* x = base::As<ipc::Error>(err);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Data.Code, "credential_store_failed");
  EXPECT_TRUE(r.exists(r.dataDir + "/state.db"));
  EXPECT_TRUE(r.exists(r.app));

  // The state in use by another process: service_busy, nothing removed.
  UninstallRig b;
  auto held = store::TryLock(base::Context::Background(), b.dataDir);
  ASSERT_TRUE(held.has_value());
  b.pty->Type("yes\n");
  err = b.run();
  EXPECT_EQ(ExitCode(err), 5);
  EXPECT_TRUE(b.exists(b.dataDir + "/state.db"));
  (void)held->Close();
}

TEST(UninstallPieces, PromptTexts) {
  std::string p = UninstallPrompt(true, true);
  EXPECT_EQ(p, "\nUninstall " + brand::LocalName() +
                   " from this computer?\n\nThis computer leaves the account and its tasks stop. The saved "
                   "credentials, the folders added\nhere and the service's state are deleted. The app is moved to "
                   "the Trash.\nThis computer's identity key is kept.\n\nType yes to continue: ");
  EXPECT_EQ(UninstallPrompt(false, false).find("Trash"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::cmd
