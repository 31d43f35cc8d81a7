// `service update` and `service uninstall`: the commands over the install
// module's flows (internal/install/update.h, uninstall.h). The commands fill
// the flows' hooks from the command's environment (progress lines, the
// service connection, the question on the terminal) and print the results.
//
//   install::UpdateEnv u = DefaultUpdateEnv(e);
//   base::Error err = RunUpdate(ctx, e, {.From = "/tmp/new.zip", .SHA256 = digest}, u);
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/ostrel/cli.h"
#include "internal/install/bundle.h"
#include "internal/install/host.h"
#include "internal/install/uninstall.h"
#include "internal/install/update.h"

namespace ostrel::cmd {

using install::BundleOps;
using install::UninstallEnv;
using install::UninstallResult;
using install::UpdateEnv;
using install::UpdateOptions;
using install::UpdateResult;

// The bundle operations' defaults with the command's operations (outside
// programs, home folder, platform and executable) in place.
install::BundleEnv BundleEnvOf(Env& e);
// The bundle module's operations for this command's environment, with the
// command's stop and offline unpairing. The one place where they are
// connected.
BundleOps DefaultBundleOps(Env& e);
// What the flows reach through the command: its tools, configuration,
// credentials, clock, log, progress lines and service connection.
install::Host HostOf(Env& e);

UpdateEnv DefaultUpdateEnv(Env& e);
// u with the command's host and this build's processor words.
UpdateEnv UpdateEnvFor(Env& e, UpdateEnv u);
// The whole command: the update, then its result printed (a failure after
// the swap began is told here and ends with status 1).
base::Error RunUpdate(const base::Context& ctx, Env& e, const UpdateOptions& o, const UpdateEnv& u);

UninstallEnv DefaultUninstallEnv(Env& e);
// The whole command: asks on the terminal, removes, prints the result.
base::Error RunUninstall(const base::Context& ctx, Env& e, bool keepIdentity, const UninstallEnv& u);
// The question asked on the terminal.
std::string UninstallPrompt(bool inApp, bool keepIdentity);

}  // namespace ostrel::cmd
