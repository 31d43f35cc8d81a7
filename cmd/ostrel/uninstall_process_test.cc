// service uninstall and update through the built program, in a temporary
// home: the question on a pseudo-terminal that is the program's controlling
// terminal, and the refusals of an ostrel that is not inside an app.
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/pty.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

struct UninstallProgramRun {
  int Code = -1;
  std::string Out, Err, Terminal;
};

// Runs the program on a new pseudo-terminal; answer is typed once the
// question has appeared (empty: nothing is asked).
UninstallProgramRun runOnTerminal(const testsupport::TempDir& dir, const std::vector<std::string>& args,
                         const std::string& answer) {
  UninstallProgramRun r;
  auto pty = base::OpenPty({.Rows = 24, .Cols = 100});
  EXPECT_TRUE(pty.has_value());
  if (!pty) return r;
  const char* path = std::getenv("PATH");
  base::SpawnOptions o{.Path = OSTREL_BIN};
  o.Args = {OSTREL_BIN};
  o.Args.insert(o.Args.end(), args.begin(), args.end());
  o.Env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + dir.Join("home"),
           "TMPDIR=" + dir.Join("tmp"), "XDG_DATA_HOME=" + dir.Join("home/.local/share")};
  o.NewSession = true;
  o.Terminal = pty->TerminalPath;
  o.Stdout = base::Stdio::Pipe();
  o.Stderr = base::Stdio::Pipe();
  auto p = base::Process::Spawn(std::move(o));
  EXPECT_TRUE(p.has_value());
  if (!p) return r;
  if (!answer.empty()) {
    while (r.Terminal.find("Type yes to continue: ") == std::string::npos) {
      pollfd pf{.fd = pty->Master.fd(), .events = POLLIN, .revents = 0};
      if (::poll(&pf, 1, 30000) <= 0) break;
      char buf[512];
      ssize_t n = ::read(pty->Master.fd(), buf, sizeof buf);
      if (n <= 0) break;
      r.Terminal.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(::write(pty->Master.fd(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  }
  auto ctx = base::Context::Background();
  auto out = base::ReadCapped(ctx, (*p)->Stdout().fd(), 1 << 20);
  auto err = base::ReadCapped(ctx, (*p)->Stderr().fd(), 1 << 20);
  auto st = (*p)->Wait(ctx);
  if (out) r.Out = out->Data;
  if (err) r.Err = err->Data;
  if (st) r.Code = st->Exited() ? st->Code : -1;
  return r;
}

struct UninstallProgramHome {
  testsupport::TempDir dir;
  UninstallProgramHome() {
    for (const char* d : {"home", "tmp"}) std::filesystem::create_directories(dir.Join(d));
  }
};

TEST(UninstallProgram, OutsideAnAppWithoutService) {
  UninstallProgramHome h;
  auto r = runOnTerminal(h.dir, {"service", "uninstall", "--json"}, "yes\n");
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Terminal.find("Uninstall"), std::string::npos);
  EXPECT_EQ(r.Out, R"({"server":"none","stopped":false,"background":"unavailable","cli_link":"none","cleared":true,"identity_kept":false,"app":"none"})"
                   "\n");
  EXPECT_NE(r.Err.find("This ostrel is not inside the app, so there was no background item, link or app to remove."),
            std::string::npos)
      << r.Err;

  UninstallProgramHome n;
  r = runOnTerminal(n.dir, {"service", "uninstall"}, "no\n");
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "error: cancelled; nothing was removed\n");
  r = runOnTerminal(n.dir, {"service", "uninstall", "now"}, "");
  EXPECT_EQ(r.Code, 2);
  EXPECT_EQ(r.Err, "error: expected 0 argument(s), got 1\n");
}

TEST(UpdateProgram, RefusalsOutsideAnApp) {
  UninstallProgramHome h;
  auto r = runOnTerminal(h.dir, {"service", "update"}, "");
  EXPECT_EQ(r.Code, 2);
  EXPECT_EQ(r.Err, "error: say where the new version is: --from <path to the app or its zip>\n");
  r = runOnTerminal(h.dir, {"service", "update", "--from", h.dir.Join("new.zip"), "--json"}, "");
  EXPECT_EQ(r.Code, 5);
  EXPECT_EQ(r.Out,
            R"({"error":{"code":"not_in_app","message":"service update replaces the installed app; this ostrel is not inside one","retryable":false}})"
            "\n");
}

}  // namespace
}  // namespace ostrel::cmd
