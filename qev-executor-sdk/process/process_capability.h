// The process capability: runs the cloud's commands on this computer. It
// serves process.start, .read, .write, .interrupt, .terminate and .list
// within a core session (and session_files.sync without one), keeps one
// table of processes per session with their output in 1 MiB rings, and
// reports every end with the notification process.status.
//
//   auto cap = qevexecutor::NewProcessCapability(*core, {.Launch = hook, .SessionFiles = files});
//   TRY(core->Register(std::move(cap)));   // before Attach
//   TRY(core->Attach("cloud", client));
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/launch.h"
#include "qev-executor-sdk/process/file_transfer.h"

namespace qevexecutor {

class SessionFiles;

// What a Git credential grant lends one command: the environment it runs
// with, and the function that takes the credentials back once it has ended.
struct GitCredentialGrant {
  std::vector<std::string> Env;
  std::function<void()> Release;
};

// The host's lender of Git credentials.
class GitCredentialGranter {
 public:
  virtual ~GitCredentialGranter() = default;
  virtual base::Result<GitCredentialGrant> Grant(const std::string& processID, const std::vector<std::string>& env) = 0;
};

// The command that installs packages for one process.
struct PackageInstallCommand {
  std::vector<std::string> Argv;
  std::string Dir;                              // empty: the service's own working directory
  std::optional<std::vector<std::string>> Env;  // none: nobody chose one
  bool Privileged = false;                      // runs as the service's account, not the session's
};

// The host's installer: the command for a package install, or an error
// (answered as invalid parameters with its text).
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  virtual base::Result<qevexecutor::PackageInstallCommand> PackageInstallCommand(
      const std::string& processID, const ProcessPackageInstall& install) = 0;
};

struct ProcessOptions {
  // Added to every command's environment over the explicit variables.
  std::map<std::string, std::string> Env;
  // None refuses git_credentials.
  std::shared_ptr<GitCredentialGranter> GitCredentials;
  // Every command and install passes it when set.
  LaunchFunc Launch;
  // None refuses file_transfer; a SessionFileTransferer is given the whole
  // process context.
  std::shared_ptr<FileTransferer> FileTransfer;
  // None refuses package_install.
  std::shared_ptr<qevexecutor::PackageInstaller> PackageInstaller;
  // Only advertised.
  base::Duration ConsentWait{0};
  // Whether agent commands may ask for a write approval.
  bool BashWriteApproval = false;
  // The per-session files manager; none shows no session files.
  std::shared_ptr<qevexecutor::SessionFiles> SessionFiles;
  // Run-time limits, grace periods and read waits (the real clock when none).
  base::Clock* Clock = nullptr;
};

// The capability to register with the core; the core must outlive it. With
// SessionFiles it also hands the manager to the core's tools.
Capability NewProcessCapability(Core& core, ProcessOptions opts);

}  // namespace qevexecutor
