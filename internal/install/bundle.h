// The app bundle this program is shipped in and the background item that
// runs the service: finding and reading the bundle, its launcher, the
// service job, the ~/.local/bin/ostrel link and the atomic folder swap.
//
//   install::BundleEnv env = install::DefaultBundleEnv();
//   if (auto b = install::CurrentBundle(env)) word = install::BackgroundItem(ctx, *b, install::FlagRegister, env);
//   std::string link = install::EnsureCLILink(*b, env);   // "created", "exists", "conflict", "failed"
//
// On "darwin" the bundle's plutil and launchctl run by their paths; on
// "linux" a binary Info.plist is read in-process and the service job is a
// systemd user unit driven through `systemctl --user` (the launcher writes
// it; see native/registrar).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace ostrel::install {

// "not a <local name> app": every way a folder is not a usable bundle.
const base::Error& ErrNotBundle();

// The launcher's flags.
inline constexpr std::string_view FlagRegister = "--register-service";
inline constexpr std::string_view FlagUnregister = "--unregister-service";
inline constexpr std::string_view FlagServiceStatus = "--service-status";

// Background-item state words.
inline constexpr std::string_view BackgroundEnabled = "enabled";
inline constexpr std::string_view BackgroundRequiresApproval = "requires_approval";
inline constexpr std::string_view BackgroundNotRegistered = "not_registered";
inline constexpr std::string_view BackgroundNotFound = "not_found";
inline constexpr std::string_view BackgroundNotInstalled = "not_installed";
inline constexpr std::string_view BackgroundFailed = "failed";

// Command-link words.
inline constexpr std::string_view LinkExists = "exists";
inline constexpr std::string_view LinkConflict = "conflict";
inline constexpr std::string_view LinkCreated = "created";
inline constexpr std::string_view LinkFailed = "failed";

struct AppBundle {
  std::string Root;  // the ".app" folder, links resolved
  std::string Main;  // Contents/MacOS/<CFBundleExecutable>: the launcher
  std::string CLI;   // Contents/MacOS/ostrel
  std::map<std::string, std::string> Info;  // top-level strings of Info.plist

  // Lies directly in Contents/Helpers of another app.
  bool Embedded() const;
  // CFBundleDisplayName, CFBundleName, else the folder's name without ".app".
  std::string DisplayName() const;
};

// What an outside tool printed and how it ended.
struct ToolOutput {
  std::string Out;
  std::string Err;
  int Code = 0;
};

using RunToolFunc = std::function<base::Result<ToolOutput>(const base::Context& ctx, const std::string& program,
                                                           const std::vector<std::string>& args)>;

// What the bundle operations reach outside the program; tests point the
// paths at fakes.
struct BundleEnv {
  std::string Platform;  // "darwin" or "linux"; empty: the host's
  std::string Plutil = "/usr/bin/plutil";
  std::string Launchctl = "/bin/launchctl";
  std::string Systemctl = "/usr/bin/systemctl";
  // The home folder of the command link; empty: $HOME.
  std::string Home;
  // The running program's path; empty: the kernel's (/proc/self/exe).
  std::string Executable;
  // Every outside program runs through this; empty: RunTool.
  RunToolFunc Run;
  base::Duration ToolLimit = std::chrono::seconds(30);
  base::Duration PlutilLimit = std::chrono::seconds(10);
  uid_t UID = static_cast<uid_t>(-1);  // -1: the real user id
};

BundleEnv DefaultBundleEnv();

// Runs program directly (no shell) with args, output captured up to 1 MiB
// each; the process group is killed when ctx ends (Code -1, as for any end
// by a signal). Only a failure to start or to wait is an error.
base::Result<ToolOutput> RunTool(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args);

// The bundle of the running program, of an executable path, of a folder.
std::optional<AppBundle> CurrentBundle(const BundleEnv& env);
std::optional<AppBundle> BundleOf(const std::string& executable, const BundleEnv& env);
base::Result<AppBundle> ReadBundle(const std::string& root, const BundleEnv& env);

// The top-level strings of an Info.plist file (XML or binary).
base::Result<std::map<std::string, std::string>> ReadInfoPlist(const std::string& path, const BundleEnv& env);

// Runs the launcher with one flag (30 s) and maps its "status=" line to a
// state word; never fails.
std::string BackgroundItem(const base::Context& ctx, const AppBundle& b, std::string_view flag, const BundleEnv& env);
// Starts the service job now; true when the manager accepted.
bool StartBackground(const base::Context& ctx, const BundleEnv& env);
// Whether the service manager runs the job.
bool StandaloneManaged(const base::Context& ctx, const BundleEnv& env);
// Decides from launchctl's "print" output (exit status 0 only).
bool LaunchdRunning(const ToolOutput& r);

// $HOME/.local/bin/ostrel; "no home directory" when unknown.
base::Result<std::string> CLILinkPath(const BundleEnv& env);
// Whether the link at path leads to target.
bool LinksTo(const std::string& path, const std::string& target);
// Makes the link to b.CLI unless something is at its path (never replaced).
std::string EnsureCLILink(const AppBundle& b, const BundleEnv& env);

// Where a swap left the two folders.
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
struct SwapOptions {
  // Skip the one-step exchange (tests of the fallback).
  bool NoExchange = false;
  // The plain rename; empty: rename(2).
  std::function<base::Error(const std::string& from, const std::string& to)> Rename;
};
// Exchanges the folders at a and b: renameat2(RENAME_EXCHANGE), else three
// renames through b + ".swap".
SwapResult SwapDirs(const std::string& a, const std::string& b, const SwapOptions& opts = {});

}  // namespace ostrel::install
