// Removing the local app from this computer: unpairs it, stops the service,
// removes the background item, the command link, the saved credentials and
// the service's folders, and moves the app to the Trash, in that order.
//
//   install::UninstallEnv u{.Bundle = ops, .Host = host, .Confirm = ask};
//   auto res = install::RunUninstall(ctx, /*keepIdentity=*/false, u);
//
// The Trash is ~/.Trash on "darwin" and the XDG Trash (files/ and an info
// file) on "linux". Folders are removed only when they stand well clear of
// the home folder (Removable).
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/install/host.h"

namespace ostrel::install {

struct UninstallEnv {
  std::string Platform;  // "darwin" or "linux"; empty: the host's
  // The XDG data folder of the Trash on "linux"; empty: $XDG_DATA_HOME,
  // else <home>/.local/share.
  std::string DataHome;
  BundleOps Bundle;
  install::Host Host;
  // Asks the person before anything is done (inApp: the app goes to the
  // Trash too); an error unless the answer is yes.
  std::function<base::Error(bool inApp, bool keepIdentity)> Confirm;
};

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

// The whole removal. An error stopped it (what was done before stays
// done); the result tells what was removed, and Cleared is false when some
// of the service's files are left.
base::Result<UninstallResult> RunUninstall(const base::Context& ctx, bool keepIdentity, const UninstallEnv& u);

// Moves the app to the Trash; a name already there gets the time of day.
base::Error TrashApp(const UninstallEnv& u, const std::string& root, const std::string& home);

}  // namespace ostrel::install
