// App bundles built in temporary folders around the program's test build
// (ostrel_scripted) and OstrelLocal's, with the fake user service manager: `service enable`
// registers the background item, starts the job, makes the command link and
// prints the closing lines; the job's service then answers. `service update`
// replaces such an app, its job's service running, with a zip of a newer one
// (a second link of the program stamped with a higher version), or puts the
// old one back when the new one cannot come up.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "cmd/ostrel/app_bundle_testing.h"
#include "cmd/ostrel/service_cmds_testing.h"
#include "internal/brand/brand.h"
#include "internal/config/config.h"
#include "internal/version/version.h"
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
                           "</string><key>CFBundleName</key><string>Ostrel Local</string><key>OstrelAPIEnvironment</key><string>" +
                           std::string(config::APIEnv) + "</string></dict></plist>\n");
    svctest::WriteFile(root + "/Contents/Library/LaunchAgents/" + brand::BundleID() + ".plist", "<plist/>\n");
    fs::create_directories(root + "/Contents/MacOS");
    fs::copy_file(OSTREL_LOCAL_PROGRAM, root + "/Contents/MacOS/OstrelLocal");
    fs::copy_file(OSTREL_SCRIPTED_BIN, root + "/Contents/MacOS/ostrel");
    return fs::canonical(root).string();
  }

  // service status through program until the service answers (exit 6
  // while its socket is not up yet).
  ProgramRun waitRunning(const std::string& program, std::vector<std::string> args = {"service", "status"}) const {
    ProgramRun status;
    for (int i = 0; i < 600; ++i) {
      status = run(program, args);
      if (status.Code != 6) break;
      ::usleep(50000);
    }
    return status;
  }

  // The pid the fake manager started the job with.
  std::string jobPID() const { return svctest::Slurp(State + "/" + Unit + ".pid"); }

  // A zip of a newer app: the higher-stamped program beside a copy of the
  // launcher, or the launcher script given. Sets sha to its SHA-256.
  std::string candidateZip(std::string& sha, const std::string& launcherScript = "") const {
    std::string root = makeBundle(Dir.Join("new"));
    fs::remove(root + "/Contents/MacOS/ostrel");
    fs::copy_file(OSTREL_NEXT_BIN, root + "/Contents/MacOS/ostrel");
    if (!launcherScript.empty()) {
      std::string main = root + "/Contents/MacOS/OstrelLocal";
      fs::remove(main);
      svctest::WriteFile(main, launcherScript);
      fs::permissions(main, fs::perms::owner_all);
    }
    std::string zip = Dir.Join("new.zip");
    bundletest::zipTree(zip, root, "Ostrel Local.app", /*stored=*/true);
    sha = bundletest::sha256Of(zip);
    fs::remove_all(Dir.Join("new"));
    return zip;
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
  ProgramRun status = w.waitRunning(link);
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
  fs::copy_file(OSTREL_SCRIPTED_BIN, bare);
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

// The running job's service is drained and stopped, the app swapped, the
// new version registered, started and probed; the job answers again, now
// with the new version, and the old app is kept as previous.app.
TEST(BundleProgram, UpdateSwapsTheRunningService) {
  BundleWorld w;
  std::string app = w.makeBundle(w.Dir.Join("Applications"));
  const std::string cli = app + "/Contents/MacOS/ostrel", link = w.Home + "/.local/bin/ostrel";
  ASSERT_EQ(w.run(cli, {"service", "enable"}).Code, 0);
  ASSERT_EQ(w.waitRunning(link).Code, 0);
  const std::string oldPID = w.jobPID();
  std::string sha;
  std::string zip = w.candidateZip(sha);
  const std::string calls = svctest::Slurp(w.State + "/calls");

  auto r = w.run(cli, {"service", "update", "--from", zip, "--sha256", sha});
  ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out, "Checking the new version...\n"
                   "The new version is " OSTREL_NEXT_VERSION " (installed: " +
                       std::string(version::Version) +
                       ").\n"
                       "Stopping the service...\n"
                       "Saving the installed version...\n"
                       "Unregistering the previous background item...\n"
                       "Replacing the app...\n"
                       "Registering the new version...\n"
                       "Waiting for the new version to start...\n"
                       "Updated to " OSTREL_NEXT_VERSION ".\n");
  EXPECT_EQ(r.Err, "");
  // The old item was unregistered before the new one was registered and
  // its job started.
  std::string later = svctest::Slurp(w.State + "/calls").substr(calls.size());
  size_t disable = later.find("--user disable " + w.Unit + "\n");
  ASSERT_NE(disable, std::string::npos) << later;
  EXPECT_NE(later.find("--user start " + w.Unit + "\n", disable), std::string::npos) << later;
  EXPECT_NE(w.jobPID(), oldPID);
  // The old service logged the drain the update asked for.
  bool drained = false;
  for (auto it = fs::recursive_directory_iterator(w.Home); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().extension() == ".app") it.disable_recursion_pending();
    if (it->is_regular_file() && it->path().string().find("log") != std::string::npos &&
        svctest::Slurp(it->path().string()).find("update_drain") != std::string::npos)
      drained = true;
  }
  EXPECT_TRUE(drained);
  EXPECT_EQ(fs::file_size(cli), fs::file_size(OSTREL_NEXT_BIN));
  const std::string previous =
      w.Home + "/Library/Application Support/" + brand::DirName() + "/local/previous.app/Contents/MacOS/ostrel";
  EXPECT_EQ(fs::file_size(previous), fs::file_size(OSTREL_SCRIPTED_BIN));
  EXPECT_FALSE(fs::exists(fs::path(app).parent_path() / ".Ostrel Local.app.update"));

  // The job's service answers through the link with the new version.
  auto st = w.waitRunning(link, {"--json", "service", "status"});
  EXPECT_EQ(st.Code, 0) << st.Err;
  EXPECT_NE(st.Out.find("\"version\":\"" OSTREL_NEXT_VERSION "\""), std::string::npos) << st.Out;
}

// A new version that cannot come up (its launcher reports the background
// item waiting for the user's approval): after the swap the old app is put
// back, registered and its job started; --json gives the result object and
// the progress on standard error.
TEST(BundleProgram, UpdateRollsBackANewVersionThatDoesNotComeUp) {
  BundleWorld w;
  std::string app = w.makeBundle(w.Dir.Join("Applications"));
  const std::string cli = app + "/Contents/MacOS/ostrel", link = w.Home + "/.local/bin/ostrel";
  ASSERT_EQ(w.run(cli, {"service", "enable"}).Code, 0);
  ASSERT_EQ(w.waitRunning(link).Code, 0);
  const std::string oldPID = w.jobPID();
  std::string sha;
  std::string zip = w.candidateZip(sha,
                                   "#!/bin/sh\n"
                                   "if [ \"$1\" = --register-service ]; then echo status=requiresApproval; exit 1; fi\n"
                                   "echo status=notRegistered\n");

  auto r = w.run(cli, {"--json", "service", "update", "--from", zip, "--sha256", sha});
  EXPECT_EQ(r.Code, 1) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("\"updated\":false,\"from_version\":\"" + std::string(version::Version) +
                       "\",\"to_version\":\"" OSTREL_NEXT_VERSION
                       "\",\"step\":\"register\",\"reason\":\"background_requires_approval\",\"rolled_back\":true"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Err.find("Registering the new version...\n"
                       "The step \"register\" failed (background_requires_approval). Putting the previous version "
                       "back...\n"
                       "error: the update failed at the step \"register\" (background_requires_approval). The "
                       "previous version is in place.\n"),
            std::string::npos)
      << r.Err;
  // The old programs are back in place and the job runs the old version.
  EXPECT_EQ(fs::file_size(cli), fs::file_size(OSTREL_SCRIPTED_BIN));
  EXPECT_EQ(fs::file_size(app + "/Contents/MacOS/OstrelLocal"), fs::file_size(OSTREL_LOCAL_PROGRAM));
  auto st = w.waitRunning(link, {"--json", "service", "status"});
  EXPECT_EQ(st.Code, 0) << st.Err;
  EXPECT_NE(st.Out.find("\"version\":\"" + std::string(version::Version) + "\""), std::string::npos) << st.Out;
  EXPECT_NE(w.jobPID(), oldPID);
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
    auto r = w.run(OSTREL_SCRIPTED_BIN, c.args);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Out, c.out);
    EXPECT_EQ(r.Err, c.err);
  }
  auto j = w.run(OSTREL_SCRIPTED_BIN, {"--json", "service", "status"});
  EXPECT_EQ(j.Code, 6);
  EXPECT_NE(j.Out.find("\"pid\":0,\"paired\":false,\"connection\":\"stopped\",\"credential\":\"unknown\""),
            std::string::npos)
      << j.Out;
}

}  // namespace
}  // namespace ostrel::cmd
