// `service status`, `service enable`, `service stop` and `service
// full-access`: the status text, the status built from the state files when
// no service runs, clearing the switch-off markers, the background
// registration with its closing lines, and stopping the service.
//
//   auto st = cmd::OfflineStatus(cfg.DataDir, version);
//   TRY(e.Out->Write(cmd::StatusText(st, /*running=*/false)));
//   auto bg = cmd::EnableBackground(ctx, bundle, /*suppressStart=*/false, BundleEnvOf(e));
//   auto fin = cmd::FinishBackground(bg, bundle);   // fin.Text, fin.Code
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/install/bundle.h"
#include "cmd/ostrel/cli.h"
#include "internal/service/rpc.h"

namespace ostrel::cmd {

inline constexpr std::string_view EnableLongHelp =
    "Switch the service on again after it was switched off or replaced.\n"
    "When this ostrel is inside the Ostrel Local app, the command also registers the service to run\n"
    "in the background (it then starts when you log in) and adds the ostrel command at\n"
    "~/.local/bin/ostrel. macOS may ask you to allow it in System Settings > General > Login Items &\n"
    "Extensions. A standalone macOS binary needs the signed app for background registration.\n"
    "On Linux the background item is a systemd user service, which enable registers the same way.\n"
    "On Windows and Linux, --trust-desktop also lists the program that started this command (the Ostrel\n"
    "desktop) in trusted_desktop_executables of config.json. It is refused when that program may come\n"
    "from a task. A running service uses the list after it restarts.";
inline constexpr std::string_view FullAccessOnLongHelp =
    "Allow tasks that ask for full access to run as this user, without a sandbox.\n"
    "The command asks for confirmation in the terminal. Use full-access off to revoke this permission.";
inline constexpr std::string_view FullAccessOffLongHelp =
    "Refuse tasks that ask for full access. Tasks then stay inside the sandbox. This does not ask for confirmation.";
inline constexpr std::string_view FullAccessQuestion =
    "\nAllow full access on this computer?\n\nTasks that ask for full access, and terminals opened on this computer "
    "from Ostrel, run without a sandbox\nand can read and write any file this user can.\n\nUse ostrel service "
    "full-access off to revoke this permission.\n\nType yes to continue: ";

// A status as the commands show it: the record, whether it carries the
// local agent's part, and the object to print under --json.
struct StatusView {
  service::Status S;
  bool HasBrain = false;
  base::json::Value JSON;
};

// The status the service answered (unknown members ignored).
base::Result<StatusView> DecodeStatus(const base::json::Value& v);

// The status from the pairing record and the state database, read-only.
StatusView OfflineStatus(const std::string& dataDir, std::string_view version);
// The JSON object of a status built here.
base::json::Value OfflineStatusJSON(const service::Status& s);

// The status lines; running adds the pid and counts and drops the start hint.
std::string StatusText(const StatusView& st, bool running);

// The switch-off markers cleared offline.
struct ClearResult {
  std::vector<std::string> Cleared;
  bool Revoked = false;
};
// Clears "disabled" and "replaced" under the instance lock; never takes the
// lock when neither is set.
base::Result<ClearResult> ClearFlagsOffline(const base::Context& ctx, Env& e, const config::Config& cfg);

struct BackgroundResult {
  std::string Background;
  std::string CLILink;  // left out of JSON when empty
};
void AddBackgroundJSON(base::json::Value& v, const BackgroundResult& r);

// Registers the background item and the command link for a bundle (none:
// "unavailable"); starts the job unless suppressStart.
BackgroundResult EnableBackground(const base::Context& ctx, const std::optional<install::AppBundle>& bundle,
                                  bool suppressStart, const install::BundleEnv& env);
// The closing lines for the outcome and the exit status (1 when the
// registration failed).
struct Finish {
  std::string Text;
  int Code = 0;
};
Finish FinishBackground(const BackgroundResult& r, const std::optional<install::AppBundle>& bundle);

// SIGTERM to the service, then probes of its socket every StopEvery until
// the socket answers nothing and the process is gone, up to StopWait.
base::Error StopService(const base::Context& ctx, Env& e, const config::Config& cfg, int64_t pid);

// Writes the setting under the instance lock and reads the status back
// before the lock goes.
base::Result<StatusView> SetFullAccessOffline(const base::Context& ctx, Env& e, const config::Config& cfg, bool on);

}  // namespace ostrel::cmd
