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
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "qev-executor-sdk/core.h"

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

struct ProcessOptions {
  // Added to every command's environment over the explicit variables.
  std::map<std::string, std::string> Env;
  // None refuses git_credentials.
  std::shared_ptr<GitCredentialGranter> GitCredentials;
  // Every command passes it when set.
  LaunchFunc Launch;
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
