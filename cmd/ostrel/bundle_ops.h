// The app-bundle pieces that `service update` and `service uninstall` use,
// reached through one record of operations so that the commands run on real
// folders in tests with scripted launchers and swaps.
//
//   BundleOps ops = DefaultBundleOps(e);
//   if (auto b = ops.Current()) word = ops.Background(ctx, *b, FlagUnregister);
//
// The shapes (AppBundle, SwapResult, the launcher's words) are the install
// module's (internal/install/bundle.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/ostrel/cli.h"

#include "internal/install/bundle.h"

namespace ostrel::cmd {

// The bundle operations' defaults with the command's operations (outside
// programs, home folder, platform and executable) in place.
install::BundleEnv BundleEnvOf(Env& e);

struct BundleOps {
  // The running program's bundle.
  std::function<std::optional<install::AppBundle>()> Current;
  std::function<base::Result<install::AppBundle>(const std::string& root)> Read;
  // The launcher with one flag: a state word, never an error.
  std::function<std::string(const base::Context&, const install::AppBundle&, std::string_view flag)> Background;
  // Starts the service job; the answer is informational.
  std::function<bool(const base::Context&)> StartJob;
  // Exchanges the folders at a and b, telling where it left them.
  std::function<install::SwapResult(const std::string& a, const std::string& b)> Swap;
  // Signals the service and waits for it to be gone.
  std::function<base::Error(const base::Context&, Env&, const config::Config&, int64_t pid)> Stop;
  // Unpairs while no service runs, under the instance lock: the server word.
  std::function<base::Result<std::string>(const base::Context&, Env&, const config::Config&)> UnpairOffline;
  // $HOME/.local/bin/ostrel, and whether a link there leads to a target.
  std::function<base::Result<std::string>()> LinkPath;
  std::function<bool(const std::string& path, const std::string& target)> LinksTo;
};

// The operations of the bundle module for this command's environment. The
// one place where they are connected.
BundleOps DefaultBundleOps(Env& e);

}  // namespace ostrel::cmd
