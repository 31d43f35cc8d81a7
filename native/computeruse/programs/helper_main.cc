// OstrelComputerUse: the computer-use helper app. The service starts it
// through `ostrel --internal-helper -- <role> …`; one role per process.
#include <climits>
#include <csignal>
#include <unistd.h>

#include <memory>

#include "base/signals.h"
#include "native/bundle/bundle.h"
#include "native/computeruse/driver.h"
#include "native/computeruse/roles.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a reader that went away ends a write, not the process
  // Stop signals go through the signal task from here on; one nobody has
  // subscribed to still takes its default action.
  (void)base::InitSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  bundle::MainBundle app = bundle::Main();
  char exe[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", exe, PATH_MAX);
  cuhelper::Env env{.P = cuhelper::PlatformForHost(),
                    .HostBundleID = app.Identifier,
                    .BundlePath = app.Path,
                    .LocalCLIIdentifier = app.InfoString("OstrelLocalCLIIdentifier"),
                    .SelfExe = n > 0 ? std::string(exe, size_t(n)) : std::string()};
  // The long roles end once the program that started them has gone.
  env.WatchParent = [](std::function<void()> onGone) -> std::function<void()> {
    std::shared_ptr<cuhelper::ParentWatch> w = cuhelper::ParentWatch::Start({}, std::move(onGone));
    return [w] { w->Cancel(); };
  };
  return cuhelper::Run(args, env);
}
