// Replacing the installed local app with a newer build and bringing the
// service back up on it, or putting the previous version back.
//
//   install::UpdateEnv u{.Host = host, .Bundle = ops};
//   auto res = install::RunUpdate(ctx, {.From = "/tmp/new.zip", .SHA256 = digest}, u);
//
// Phase 1 changes nothing: the candidate is opened and checked, the service
// is drained and stopped. Phase 2 saves the app and the state, swaps the new
// app in, registers and starts it and probes it; a failure after the swap
// rolls back. On "darwin" ditto, codesign and ps run by their paths; on
// "linux" the copy is the helper installation's, zips are unpacked here,
// signatures are the signature layer's and process names come from /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/install/host.h"

namespace ostrel::install {

struct UpdateOptions {
  std::string From;
  bool Wait = false;
  std::string SHA256;  // 64 hexadecimal digits of the candidate zip
};

// What the update reaches outside the program.
struct UpdateEnv {
  std::string Platform;  // "darwin" or "linux"; empty: the host's
  std::string Ditto = "/usr/bin/ditto";
  std::string Codesign = "/usr/bin/codesign";
  std::string Ps = "/bin/ps";
  std::string ProcDir = "/proc";
  // Where a zip is unpacked; empty: $TMPDIR, else /tmp.
  std::string TempDir;
  // The saved app: <home>/Library/Application Support/<dir name>/local/previous.app
  // when empty.
  std::string Previous;
  // This program's version and environment; empty: the build's.
  std::string Version;
  std::string APIEnv;
  // The processor words this program was built for ("amd64"); the caller's.
  std::string Arch;
  // The requirement's anchor check on "linux" uses the signature layer's anchor.
  base::Duration CopyLimit = std::chrono::minutes(5);
  base::Duration ToolLimit = std::chrono::seconds(30);
  base::Duration ReleaseLimit = std::chrono::seconds(5);
  // Write access to a path; empty: access(2) with W_OK.
  std::function<bool(const std::string&)> Writable;
  // SIGINT and SIGTERM cancel phase 1 (off in tests that cancel ctx).
  bool CatchSignals = true;
  BundleOps Bundle;
  install::Host Host;
};

// The result object of an update.
struct UpdateResult {
  bool Updated = false;
  std::string FromVersion;
  std::string ToVersion;
  std::string Step;
  std::string Reason;
  bool RolledBack = false;
  std::string Background;
  std::string Holder;
};
base::json::Value ToJSON(const UpdateResult& r);

// The whole update. An error is a refusal or a failure of phase 1, when
// nothing was changed; once phase 2 began the result says how it ended
// (Updated, or the step that failed and whether the previous version is
// back).
base::Result<UpdateResult> RunUpdate(const base::Context& ctx, const UpdateOptions& o, const UpdateEnv& u);

// A code signature as read: identifier and team (empty when unsigned).
struct Signature {
  std::string Identifier;
  std::string Team;
};
// codesign -d's role: of an app folder or of a program inside one.
Signature SignatureOf(const base::Context& ctx, const UpdateEnv& u, const std::string& path);
// codesign --verify --strict's role: the whole signature holds.
bool VerifySignature(const base::Context& ctx, const UpdateEnv& u, const std::string& path);

// "exited", the process's name, or "unknown".
std::string ProcessName(const base::Context& ctx, const UpdateEnv& u, int64_t pid);

}  // namespace ostrel::install
