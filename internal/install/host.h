// What the update and the uninstall reach through the program that runs
// them: the outside tools, the configuration, the credentials, the running
// service and the person's terminal. The command line fills these hooks; the
// install module never prints or dials by itself.
//
//   install::Host h{.RunTool = install::RunTool, .Say = sayLine, .Connect = dial};
//   install::UpdateEnv u{.Host = h, .Bundle = ops};
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/config/config.h"
#include "internal/install/bundle.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/log.h"

namespace ostrel::install {

// The exit status of `ostrel service status` when the service is up but
// does not take tasks.
inline constexpr int StatusUnavailable = 6;

// One connection to the running service.
class ServiceConn {
 public:
  virtual ~ServiceConn() = default;
  virtual base::Result<base::json::Value> Call(const base::Context& ctx, std::string_view method,
                                               const std::optional<base::json::Value>& params = std::nullopt) = 0;
  // The class the service gave this caller: local, terminal, desktop or ui.
  virtual const std::string& Class() const = 0;
  virtual base::Error Close() = 0;
};

struct Host {
  RunToolFunc RunTool;
  std::function<base::Result<config::Config>()> LoadConfig;
  std::function<base::Result<std::string>()> Home;
  std::function<std::shared_ptr<keychain::Secrets>(const config::Config&)> Secrets;
  // Wall time (the Trash's names and dates); null: the real clock.
  base::Clock* Clock = nullptr;
  obs::Logger Log;
  // One progress line for the person; an error when it cannot be written.
  std::function<base::Error(std::string_view line)> Say;
  // Outside text (a version, a process name) made safe for the terminal.
  std::function<std::string(std::string_view)> Clean;
  // Loads the configuration into cfg and dials the service: conn stays
  // null when no service runs; any other failure is the error.
  std::function<base::Error(const base::Context&, config::Config& cfg, std::unique_ptr<ServiceConn>& conn)> Connect;
  base::Duration StopWait = std::chrono::seconds(15);
  base::Duration StopEvery = std::chrono::milliseconds(100);
  base::Duration UpdateEvery = std::chrono::seconds(1);
  base::Duration UpdateVerify = std::chrono::seconds(60);

  base::Clock& WallClock() const { return Clock ? *Clock : base::RealClock(); }
};

// The app-bundle operations and the service's stop and offline unpairing,
// in one record so that the flows run on real folders in tests with
// scripted launchers and swaps.
struct BundleOps {
  // The running program's bundle.
  std::function<std::optional<AppBundle>()> Current;
  std::function<base::Result<AppBundle>(const std::string& root)> Read;
  // The launcher with one flag: a state word, never an error.
  std::function<std::string(const base::Context&, const AppBundle&, std::string_view flag)> Background;
  // Starts the service job; the answer is informational.
  std::function<bool(const base::Context&)> StartJob;
  // Exchanges the folders at a and b, telling where it left them.
  std::function<SwapResult(const std::string& a, const std::string& b)> Swap;
  // Signals the service and waits for it to be gone.
  std::function<base::Error(const base::Context&, const config::Config&, int64_t pid)> Stop;
  // Unpairs while no service runs, under the instance lock: the server word.
  std::function<base::Result<std::string>(const base::Context&, const config::Config&)> UnpairOffline;
  // $HOME/.local/bin/ostrel, and whether a link there leads to a target.
  std::function<base::Result<std::string>()> LinkPath;
  std::function<bool(const std::string& path, const std::string& target)> LinksTo;
};

// The bundle module's operations for env; Stop and UnpairOffline are the
// caller's.
BundleOps DefaultBundleOps(const BundleEnv& env);

}  // namespace ostrel::install
