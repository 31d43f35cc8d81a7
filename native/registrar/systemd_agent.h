// The background item on Linux: a systemd user unit for the bundle's
// service, written to (and removed from) the user's systemd folder and
// loaded, enabled or disabled through `systemctl --user`.
//
//   registrar::SystemdAgent agent({.UnitName = "com.example.local.service",
//                                  .Program = app + "/Contents/MacOS/ostrel"});
//   if (auto err = agent.Register()) ...;   // err.message(): systemctl's last error line
//   int state = agent.Status();             // 0 not registered, 1 enabled, 2 masked, 3 not found
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace registrar {

struct SystemdOptions {
  // The unit's file name: the bundle identifier and ".service".
  std::string UnitName;
  // The service program the unit runs with "service run".
  std::string Program;
  // The unit's description: the app's name.
  std::string Description;
  // systemctl, run by this path (no PATH search).
  std::string Systemctl = "/usr/bin/systemctl";
  // The user's systemd folder; empty: $XDG_CONFIG_HOME/systemd/user, else
  // $HOME/.config/systemd/user.
  std::string UnitDir;
  // The environment systemctl runs with ("NAME=value"); this process's own
  // when empty.
  std::vector<std::string> Env;
  // How long one systemctl call may take before it is killed.
  base::Duration Timeout = std::chrono::seconds(20);
  // How long all the calls of one agent may take together, counted from its
  // construction: one registrar command makes one agent, and the command
  // line waits 30 s for the command's answer, so the answer must come first.
  base::Duration Limit = std::chrono::seconds(25);
};

// What `systemctl --user is-enabled` answered, as the platform's value:
// "enabled" 1; "masked" 2 (the person blocked the unit and must unmask it);
// "disabled", "linked" or no such unit 0; anything else, or no user manager,
// 3.
int StateFromIsEnabled(bool ran, std::string_view out, std::string_view err);

// The unit file's text; an error when the program path or the description
// cannot be written into a unit safely.
base::Result<std::string> UnitText(const SystemdOptions& opts);

// A unit name made of a bundle identifier; an error when the identifier
// cannot name a unit file (a folder part, an option-like or empty name).
base::Result<std::string> UnitNameFor(std::string_view bundleID);

// The user's systemd folder as the options give it.
std::string UserUnitDir(const SystemdOptions& opts);

class SystemdAgent {
 public:
  explicit SystemdAgent(SystemdOptions opts);
  // Writes the unit, reloads the manager and enables the unit.
  base::Error Register();
  // Disables the unit, removes its file and reloads the manager.
  base::Error Unregister();
  // The platform's value (see StateFromIsEnabled).
  int Status();

 private:
  struct Ran {
    bool Started = false;
    bool Success = false;
    std::string Out, Err;
    base::Error Failure;  // why it did not run or did not succeed
  };
  Ran systemctl(const std::vector<std::string>& args);
  SystemdOptions opts_;
  std::chrono::steady_clock::time_point deadline_;
};

// Whether the volume holding path is mounted read-only (statvfs ST_RDONLY);
// a failed read counts as writable.
bool IsReadOnlyVolume(const std::string& path);

}  // namespace registrar
