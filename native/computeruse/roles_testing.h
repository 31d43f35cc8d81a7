// In-process fakes of the helper's platform layer, and a runner of a role
// on pipes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "native/computeruse/roles.h"

namespace cuhelper {

class FakeProbe final : public PermissionProbe {
 public:
  void Set(bool ax, bool sr) {
    ax_ = ax;
    sr_ = sr;
  }
  bool AccessibilityTrusted() override { return ax_; }
  bool ScreenCapturePreflight() override { return sr_; }

 private:
  std::atomic<bool> ax_{false}, sr_{false};
};

class FakeOpener final : public SettingsOpener {
 public:
  bool Answer = true;
  std::vector<std::string> Opened;
  bool Open(std::string_view url) override {
    Opened.emplace_back(url);
    return Answer;
  }
};

class FakeDesktop final : public Desktop {
 public:
  std::vector<int64_t> PIDs;
  std::optional<std::vector<WindowEntry>> List = std::vector<WindowEntry>{};
  std::vector<ScreenInfo> ScreenList = {{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
  std::optional<size_t> Main = 0;
  std::vector<int64_t> SettingsPIDs() override { return PIDs; }
  std::optional<std::vector<WindowEntry>> Windows() override { return List; }
  std::vector<ScreenInfo> Screens() override { return ScreenList; }
  std::optional<size_t> MainScreen() override { return Main; }
};

struct RoleResult {
  int Code = -1;
  std::string Out, Err;
};

// Reads everything there is on a non-blocking pipe.
inline std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

struct FakeWorld {
  std::shared_ptr<FakeProbe> Grants = std::make_shared<FakeProbe>();
  std::shared_ptr<FakeOpener> Opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeDesktop> Screens = std::make_shared<FakeDesktop>();
  std::vector<std::string> Languages = {"en-US"};
  std::string HostBundleID = "ai.test.computer-use";

  Env MakeEnv(int in, int out, int err) {
    Env env;
    env.Stdin = in;
    env.Stdout = out;
    env.Stderr = err;
    env.P = Platform{.Probe = Grants, .Opener = Opener, .Windows = Screens,
                     .Languages = [langs = Languages] { return langs; }};
    env.HostBundleID = HostBundleID;
    // A reading from "another process" sees the same grants.
    env.FreshStatus = [grants = Grants] { return std::optional(ReadStatus(*grants)); };
    return env;
  }

  // Runs a role that writes little (less than a pipe holds) to completion.
  RoleResult Run(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Env env = MakeEnv(devnull, out[1], err[1]);
    RoleResult r;
    r.Code = cuhelper::Run(args, env);
    ::close(out[1]);
    ::close(err[1]);
    r.Out = drain(out[0]);
    r.Err = drain(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    ::close(devnull);
    return r;
  }
};

}  // namespace cuhelper

#include "base/process.h"

namespace cuhelper {

// A private X server (Xvfb), started with -displayfd so it picks a free
// display number. Started() is false (and the test should skip) when
// Xvfb is not installed or did not come up.
class PrivateXvfb {
 public:
  // resetting: the server's default, a reset whenever its last client
  // leaves, which refuses the next connection for a moment.
  explicit PrivateXvfb(bool resetting = false) {
    std::vector<std::string> args = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
    if (!resetting) args.insert(args.begin() + 3, "-noreset");
    auto p = base::Process::Spawn({.Path = "Xvfb",
                                   .Args = args,
                                   .Env = {"PATH=/usr/bin:/bin"},
                                   .Stdout = base::Stdio::Pipe(),
                                   .Stderr = base::Stdio::Null()});
    if (!p) return;
    proc_ = std::move(*p);
    // The server writes its display number and a line feed once it listens.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    std::string line;
    char c;
    while (line.size() < 16) {
      ssize_t n = ::read(proc_->Stdout().fd(), &c, 1);
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    cancel();
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + line;
  }
  ~PrivateXvfb() {
    if (proc_) (void)proc_->Stop(base::Context::Background(), {.Grace = std::chrono::seconds(2)});
  }
  bool Started() const { return !display_.empty(); }
  const std::string& Display() const { return display_; }

 private:
  std::unique_ptr<base::Process> proc_;
  std::string display_;
};

}  // namespace cuhelper
