// `service uninstall`: unpairs this computer, stops the service, removes the
// background item, the command link, the saved credentials and the
// service's folders, and moves the app to the Trash, in that order.
//
//   UninstallEnv u = DefaultUninstallEnv(e);
//   base::Error err = RunUninstall(ctx, e, /*keepIdentity=*/false, u);
//
// The Trash is ~/.Trash on "darwin" and the XDG Trash (files/ and an info
// file) on "linux". Folders are removed only when they stand well clear of
// the home folder (install::Removable).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/ostrel/bundle_ops.h"
#include "cmd/ostrel/cli.h"

namespace ostrel::cmd {

struct UninstallEnv {
  std::string Platform;  // "darwin" or "linux"; empty: the host's
  // The XDG data folder of the Trash on "linux"; empty: $XDG_DATA_HOME,
  // else <home>/.local/share.
  std::string DataHome;
  BundleOps Bundle;
};
UninstallEnv DefaultUninstallEnv(Env& e);

struct UninstallResult {
  std::string Server;
  bool Stopped = false;
  std::string Background = "unavailable";
  std::string CLILink = "none";
  bool Cleared = false;
  bool IdentityKept = false;
  std::string App = "none";
  std::string AppPath;
};
base::json::Value ToJSON(const UninstallResult& r);

base::Error RunUninstall(const base::Context& ctx, Env& e, bool keepIdentity, const UninstallEnv& u);

// The question asked on the terminal.
std::string UninstallPrompt(bool inApp, bool keepIdentity);

// Moves the app to the Trash; a name already there gets the time of day.
base::Error TrashApp(Env& e, const UninstallEnv& u, const std::string& root, const std::string& home);

}  // namespace ostrel::cmd
