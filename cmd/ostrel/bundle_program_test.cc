// App bundles built in temporary folders around the real ostrel and
// OstrelLocal, with the fake user service manager: `service enable`
// registers the background item, starts the job, makes the command link and
// prints the closing lines; the job's service then answers.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "cmd/ostrel/service_cmds_testing.h"
#include "internal/brand/brand.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int Code = -1;
  std::string Out, Err;
};

// A home folder with a state folder for the fake manager, and the
// environment every program of the case runs with.
struct BundleWorld {
  testsupport::TempDir Dir;
  std::string Home = Dir.Join("home");
  std::string State = Dir.Join("systemd");
  std::string Unit = brand::LaunchdLabel() + ".service";

  BundleWorld() {
    fs::create_directories(Home);
    fs::create_directories(State);
  }
  ~BundleWorld() {
    // The started service, whatever the case did.
    std::string pid = svctest::Slurp(State + "/" + Unit + ".pid");
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  }

  std::vector<std::string> env() const {
    return {"HOME=" + Home, "XDG_CONFIG_HOME=" + Home + "/.config", "FAKE_SYSTEMCTL_DIR=" + State,
            "OSTREL_SYSTEMCTL=" + testsupport::FakeProgram("systemctl"), "PATH=/usr/bin:/bin",
            "TMPDIR=" + Dir.path()};
  }

  ProgramRun run(const std::string& program, std::vector<std::string> args) const {
    args.insert(args.begin(), program);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto r = base::RunCapture(ctx, {.Path = program, .Args = args, .Env = env(), .Dir = Dir.path()});
    cancel();
    if (!r) return {.Err = r.error().message()};
    return {.Code = r->Status.Exited() ? r->Status.Code : -1, .Out = r->Stdout.Data, .Err = r->Stderr.Data};
  }

  // <at>/Ostrel Local.app around copies of the real programs.
  std::string makeBundle(const std::string& at) const {
    std::string root = at + "/Ostrel Local.app";
    svctest::WriteFile(root + "/Contents/Info.plist",
                       "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>"
                       "OstrelLocal</string><key>CFBundleIdentifier</key><string>" +
                           brand::BundleID() +
                           "</string><key>CFBundleName</key><string>Ostrel Local</string></dict></plist>\n");
    svctest::WriteFile(root + "/Contents/Library/LaunchAgents/" + brand::BundleID() + ".plist", "<plist/>\n");
    fs::create_directories(root + "/Contents/MacOS");
    fs::copy_file(OSTREL_LOCAL_PROGRAM, root + "/Contents/MacOS/OstrelLocal");
    fs::copy_file(OSTREL_BIN, root + "/Contents/MacOS/ostrel");
    return fs::canonical(root).string();
  }
};

TEST(BundleProgram, EnableRegistersStartsAndLinks) {
  BundleWorld w;
  std::string app = w.makeBundle(w.Dir.Join("Applications"));
  auto first = w.run(app + "/Contents/MacOS/ostrel", {"service", "enable"});
  EXPECT_EQ(first.Code, 0) << first.Err;
  EXPECT_EQ(first.Out,
            "Nothing to switch on: the service was not switched off.\n"
            "The service runs in the background and starts when you log in.\n"
            "Added the ostrel command: ~/.local/bin/ostrel\n");
  // The launcher wrote and enabled the unit; the job was started.
  std::string unit = svctest::Slurp(w.Home + "/.config/systemd/user/" + w.Unit);
  EXPECT_NE(unit.find("ExecStart=\"" + app + "/Contents/MacOS/ostrel\" service run\n"), std::string::npos) << unit;
  EXPECT_TRUE(fs::exists(w.State + "/" + w.Unit + ".enabled"));
  std::string calls = svctest::Slurp(w.State + "/calls");
  EXPECT_NE(calls.find("--user enable " + w.Unit + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--user start " + w.Unit + "\n"), std::string::npos) << calls;
  std::string link = w.Home + "/.local/bin/ostrel";
  EXPECT_EQ(fs::read_symlink(link).string(), app + "/Contents/MacOS/ostrel");

  // The job's service answers through the link once its socket is up.
  ProgramRun status;
  for (int i = 0; i < 600; ++i) {
    status = w.run(link, {"service", "status"});
    if (status.Code == 0) break;
    ASSERT_EQ(status.Code, 6) << status.Err;
    ::usleep(50000);
  }
  ASSERT_EQ(status.Code, 0) << status.Out << status.Err;
  EXPECT_TRUE(status.Out.starts_with("Service:     running (pid ")) << status.Out;
  EXPECT_EQ(svctest::Slurp(w.State + "/" + w.Unit + ".pid"),
            status.Out.substr(status.Out.find("pid ") + 4, status.Out.find(',') - status.Out.find("pid ") - 4) + "\n");

  // Again, through the link: the running service is asked (this caller is
  // no terminal, so only its status), the link is there, nothing restarts.
  auto again = w.run(link, {"--json", "service", "enable"});
  EXPECT_EQ(again.Code, 0) << again.Err;
  EXPECT_NE(again.Out.find("\"background\":\"enabled\",\"cli_link\":\"exists\"}"), std::string::npos) << again.Out;
  EXPECT_EQ(again.Err, "The service runs in the background and starts when you log in.\n");
  std::string later = svctest::Slurp(w.State + "/calls");
  EXPECT_EQ(later.find("--user start", calls.size()), std::string::npos) << "no second start";

  // And stopped with the command, which waits for it to go.
  auto stop = w.run(link, {"service", "stop", "--yes"});
  EXPECT_EQ(stop.Code, 0) << stop.Err;
  EXPECT_EQ(stop.Out, "The service stopped.\n");
  EXPECT_EQ(w.run(link, {"service", "status"}).Code, 6);
}

TEST(BundleProgram, BareCopyAndEmbeddedCopy) {
  BundleWorld w;
  std::string bare = w.Dir.Join("bin/ostrel");
  fs::create_directories(w.Dir.Join("bin"));
  fs::copy_file(OSTREL_BIN, bare);
  auto b = w.run(bare, {"service", "enable"});
  EXPECT_EQ(b.Code, 0) << b.Err;
  EXPECT_EQ(b.Out,
            "Nothing to switch on: the service was not switched off.\n"
            "Start the service with: ostrel service run\n"
            "Not registered to run in the background: that needs the signed app, which only macOS has.\n");

  std::string inner = w.makeBundle(w.Dir.Join("Desk.app/Contents/Helpers"));
  auto e = w.run(inner + "/Contents/MacOS/ostrel", {"service", "enable"});
  EXPECT_EQ(e.Code, 0) << e.Err;
  EXPECT_EQ(e.Out,
            "Nothing to switch on: the service was not switched off.\n"
            "Ostrel starts the service while it runs; nothing was registered to run in the background.\n");
  // The manager was only asked whether a separately installed service runs.
  EXPECT_EQ(svctest::Slurp(w.State + "/calls"), "--user is-active " + w.Unit + "\n");
  EXPECT_FALSE(fs::exists(w.Home + "/.local/bin/ostrel"));
}

// The commands' edge cases without a service, through the real program.
TEST(BundleProgram, WithoutAServiceThroughTheProgram) {
  BundleWorld w;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string offline =
      "Service:     not running\nConnection:  stopped\nPaired:      no\nCredential:  unknown\n"
      "Full access: not allowed\nStart it with: ostrel service run\n";
  const std::vector<Case> cases = {
      {{"service", "status"}, 6, offline, ""},
      {{"service", "status", "extra"}, 2, "", "error: expected 0 argument(s), got 1\n"},
      {{"service", "full-access"}, 2, "", "error: say on or off: ostrel service full-access on\n"},
      {{"service", "full-access", "off"}, 0,
       "Full access is not allowed.\nThe setting is saved and applies when the service starts.\n", ""},
      {{"service", "stop"}, 6, "", "error: the service is not running\nStart it first with: ostrel service run\n"},
      {{"service", "pair"}, 6, "", "error: the service is not running\nStart it first with: ostrel service run\n"},
      {{"service", "unpair", "--legacy"}, 5, "", "error: there is no older pairing for this product server\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = w.run(OSTREL_BIN, c.args);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Out, c.out);
    EXPECT_EQ(r.Err, c.err);
  }
  auto j = w.run(OSTREL_BIN, {"--json", "service", "status"});
  EXPECT_EQ(j.Code, 6);
  EXPECT_NE(j.Out.find("\"pid\":0,\"paired\":false,\"connection\":\"stopped\",\"credential\":\"unknown\""),
            std::string::npos)
      << j.Out;
}

}  // namespace
}  // namespace ostrel::cmd
