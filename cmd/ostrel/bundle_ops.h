// The app-bundle pieces that `service update` and `service uninstall` use,
// reached through one record of operations so that the commands run on real
// folders in tests with scripted launchers and swaps.
//
//   BundleOps ops = DefaultBundleOps(e);
//   if (auto b = ops.Current()) word = ops.Background(ctx, *b, FlagUnregister);
//
// The shapes (AppBundle, SwapResult, the launcher's words) are the bundle
// module's (bundle.h); where that module is not part of the build yet the
// same shapes are declared here and DefaultBundleOps answers "no bundle".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/ostrel/cli.h"

#if __has_include("cmd/ostrel/bundle.h")
#include "cmd/ostrel/bundle.h"
#define OSTREL_HAVE_BUNDLE_MODULE 1
#else
#include <map>

namespace ostrel::cmd {

inline constexpr std::string_view FlagRegister = "--register-service";
inline constexpr std::string_view FlagUnregister = "--unregister-service";
inline constexpr std::string_view FlagServiceStatus = "--service-status";

inline constexpr std::string_view BackgroundEnabled = "enabled";
inline constexpr std::string_view BackgroundRequiresApproval = "requires_approval";
inline constexpr std::string_view BackgroundNotRegistered = "not_registered";
inline constexpr std::string_view BackgroundNotFound = "not_found";
inline constexpr std::string_view BackgroundNotInstalled = "not_installed";
inline constexpr std::string_view BackgroundFailed = "failed";

struct AppBundle {
  std::string Root;
  std::string Main;
  std::string CLI;
  std::map<std::string, std::string> Info;

  bool Embedded() const;
  std::string DisplayName() const;
};

enum class SwapState {
  Exchanged,  // a holds what b held and the reverse
  Unchanged,  // both as before
  NewAtB,     // the last rename failed: a's content at b, b's old one at b + ".swap", nothing at a
  Stranded,   // restoring failed: a unchanged, b's old content at b + ".swap", nothing at b
};
struct [[nodiscard]] SwapResult {
  SwapState State = SwapState::Unchanged;
  base::Error Err;
};

}  // namespace ostrel::cmd
#endif

namespace ostrel::cmd {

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
