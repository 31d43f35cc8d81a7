#include "native/computeruse/roles.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "internal/config/helper_app.h"
#include "internal/spawn/helper.h"
#include "native/computeruse/roles_testing.h"
#include "testsupport/temp_dir.h"

namespace cuhelper {
namespace {

using cucore::ExitUsage;

TEST(Roles, StatusWritesOneSortedLine) {
  struct Case {
    bool ax, sr;
    std::string want;
  } cases[] = {
      {true, true, "{\"accessibility\":true,\"interface\":3,\"screen_recording\":true}\n"},
      {false, true, "{\"accessibility\":false,\"interface\":3,\"screen_recording\":true}\n"},
      {false, false, "{\"accessibility\":false,\"interface\":3,\"screen_recording\":false}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeWorld w;
    w.Grants->Set(c.ax, c.sr);
    auto r = w.Run({"status"});
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Out, c.want);
    EXPECT_EQ(r.Err, "");
  }
}

TEST(Roles, BadCommandLinesWriteTheUsageToStandardError) {
  const std::vector<std::string> cases[] = {
      {}, {"Status"}, {"status", "x"}, {"request", "Accessibility"}, {"request", "screen-recording"},
      {"driver"}, {"driver", "--"}, {"--"}, {"point", "-1", "1", "2"}, {"point", "0", "nan", "2"},
      {"point", "+2147483648", "1", "2"}, {"point", " 10", "1", "2"}, {"point", "0", "1e999", "2"},
      {"point", "0", "inf", "2"}, {"open-settings"}, {"request-computer-use", "x"},
  };
  for (const auto& args : cases) {
    std::string trace;
    for (const auto& a : args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    FakeWorld w;
    auto r = w.Run(args);
    EXPECT_EQ(r.Code, ExitUsage);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, std::string(cucore::Usage) + "\n");
  }
}

// Outside a bundle there is no driver to run: one line and status 1.
TEST(Roles, ADriverOutsideABundleExitsOneWithOneLine) {
  const std::vector<std::string> cases[] = {
      {"driver", "--", "serve"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    FakeWorld w;
    auto r = w.Run(args);
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(r.Err.starts_with("OstrelComputerUse: ")) << r.Err;
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
  }
}

// ---- the real program ----

std::vector<std::string> envWithout(std::initializer_list<std::string_view> drop,
                                    std::vector<std::string> add = {}) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    bool skip = false;
    for (auto d : drop) skip = skip || kv.starts_with(std::string(d) + "=");
    if (!skip) out.emplace_back(kv);
  }
  for (auto& a : add) out.push_back(std::move(a));
  return out;
}

base::RunResult runProgram(const std::string& exe, std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), exe);
  auto r = base::RunCapture(base::Context::Background(), {.Path = exe, .Args = args, .Env = std::move(env)});
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : base::RunResult{};
}

TEST(Program, WithoutADisplayNothingIsGranted) {
  auto env = envWithout({"DISPLAY", "WAYLAND_DISPLAY"});
  auto r = runProgram(OSTREL_HELPER_BIN, {"status"}, env);
  EXPECT_EQ(r.Status.Code, 0);
  EXPECT_EQ(r.Stdout.Data, "{\"accessibility\":false,\"interface\":3,\"screen_recording\":false}\n");
  EXPECT_EQ(r.Stderr.Data, "");

  // Linux has no System Settings: nothing opens.
  auto open = runProgram(OSTREL_HELPER_BIN, {"open-settings", "accessibility"}, env);
  EXPECT_EQ(open.Status.Code, 1);
  EXPECT_EQ(open.Stdout.Data, "");

  for (std::vector<std::string> bad : {std::vector<std::string>{}, {"status", "x"}, {"point", "0", "nan", "1"}}) {
    auto u = runProgram(OSTREL_HELPER_BIN, bad, env);
    EXPECT_EQ(u.Status.Code, 64);
    EXPECT_EQ(u.Stdout.Data, "");
    EXPECT_EQ(u.Stderr.Data, std::string(cucore::Usage) + "\n");
  }
}

TEST(Program, UnderAPrivateDisplayBothAreGranted) {
  PrivateXvfb x;
  if (!x.Started()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  auto env = envWithout({"DISPLAY", "WAYLAND_DISPLAY"}, {"DISPLAY=" + x.Display()});
  auto r = runProgram(OSTREL_HELPER_BIN, {"status"}, env);
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr.Data;
  EXPECT_EQ(r.Stdout.Data, "{\"accessibility\":true,\"interface\":3,\"screen_recording\":true}\n");

  // Both granted: the combined request writes one line and shows no guide.
  auto req = runProgram(OSTREL_HELPER_BIN, {"request-computer-use"}, env);
  EXPECT_EQ(req.Status.Code, 0) << req.Stderr.Data;
  EXPECT_EQ(req.Stdout.Data, "{\"accessibility\":true,\"interface\":3,\"screen_recording\":true}\n");
  EXPECT_EQ(req.Stderr.Data, "");
}

TEST(Program, StatusIsStableUnderAServerThatResets) {
  PrivateXvfb x(/*resetting=*/true);
  if (!x.Started()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  auto env = envWithout({"DISPLAY", "WAYLAND_DISPLAY"}, {"DISPLAY=" + x.Display()});
  // Each run's checks are the server's only client, so with a connection per
  // check the server resets between them.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    auto r = runProgram(OSTREL_HELPER_BIN, {"status"}, env);
    EXPECT_EQ(r.Status.Code, 0) << r.Stderr.Data;
    EXPECT_EQ(r.Stdout.Data, "{\"accessibility\":true,\"interface\":3,\"screen_recording\":true}\n");
  }
}

TEST(Program, TheBuildLaysOutASignedHelperThatTheCLIStarts) {
  testsupport::TempDir home;
  auto env = envWithout({"DISPLAY", "WAYLAND_DISPLAY", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"},
                        {"HOME=" + home.path()});
  // What the service's helper launch does first: install the build's helper
  // (it must pass the signature check) under the home folder.
  const std::string src = std::filesystem::path(OSTREL_BIN).parent_path().parent_path().string() + "/Helpers/" +
                          ostrel::spawn::HelperApp();
  EXPECT_EQ(ostrel::spawn::detail::SourceHelperOf(OSTREL_BIN), src);
  ostrel::spawn::Installer installer({.Team = [] { return std::string(); }});
  ASSERT_FALSE(installer.Ensure(base::Context::Background(), src, ostrel::config::HelperAppIn(home.path())));

  auto r = runProgram(OSTREL_BIN, {"--internal-helper", "--", "status"}, env);
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr.Data;
  EXPECT_EQ(r.Stdout.Data, "{\"accessibility\":false,\"interface\":3,\"screen_recording\":false}\n");

  // The installed copy reads its own bundle identifier: the relay role's
  // identifier check passes (and the role, not built yet, exits 1), where
  // the bare program, in no bundle, refuses the command line.
  std::vector<std::string> relay = {"driver-browser-relay", "--", "serve", "--embedded", "--no-permissions-gate",
                                    "--socket", "/tmp/s.sock", "--pid-file", "/tmp/pid", "--host-bundle-id",
                                    ostrel::spawn::HelperBundleID()};
  std::vector<std::string> viaCLI = {"--internal-helper", "--"};
  viaCLI.insert(viaCLI.end(), relay.begin(), relay.end());
  auto installed = runProgram(OSTREL_BIN, viaCLI, env);
  EXPECT_EQ(installed.Status.Code, 1) << installed.Stderr.Data;
  auto bare = runProgram(OSTREL_HELPER_BIN, relay, env);
  EXPECT_EQ(bare.Status.Code, 64);
}

}  // namespace
}  // namespace cuhelper
