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
    env.Getenv = [](const char*) -> const char* { return nullptr; };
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
