// `service update`: replaces the installed local app with a newer build and
// brings the service back up on it, or puts the previous version back.
//
//   UpdateEnv u = DefaultUpdateEnv(e);
//   base::Error err = RunUpdate(ctx, e, {.From = "/tmp/new.zip", .SHA256 = digest}, u);
//
// Phase 1 changes nothing: the candidate is opened and checked, the service
// is drained and stopped. Phase 2 saves the app and the state, swaps the new
// app in, registers and starts it and probes it; a failure after the swap
// rolls back. On "darwin" ditto, codesign and ps run by their paths; on
// "linux" the copy is the helper installation's, zips are unpacked here,
// signatures are the signature layer's and process names come from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/ostrel/bundle_ops.h"
#include "cmd/ostrel/cli.h"

namespace ostrel::cmd {

struct UpdateOptions {
  std::string From;
  bool Wait = false;
  std::string SHA256;  // 64 hexadecimal digits of the candidate zip
};

// What the update reaches outside the program besides AppEnv.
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
  // The requirement's anchor check on "linux" uses the signature layer's anchor.
  base::Duration CopyLimit = std::chrono::minutes(5);
  base::Duration ToolLimit = std::chrono::seconds(30);
  base::Duration ReleaseLimit = std::chrono::seconds(5);
  // Write access to a path; empty: access(2) with W_OK.
  std::function<bool(const std::string&)> Writable;
  // SIGINT and SIGTERM cancel phase 1 (off in tests that cancel ctx).
  bool CatchSignals = true;
  BundleOps Bundle;
};

UpdateEnv DefaultUpdateEnv(Env& e);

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

// The whole command.
base::Error RunUpdate(const base::Context& ctx, Env& e, const UpdateOptions& o, const UpdateEnv& u);

// ---- Pieces, exposed for their tests ----

// A code signature as read: identifier and team (empty when unsigned).
struct Signature {
  std::string Identifier;
  std::string Team;
};
// codesign -d's role: of an app folder or of a program inside one.
Signature SignatureOf(const base::Context& ctx, Env& e, const UpdateEnv& u, const std::string& path);
// codesign --verify --strict's role: the whole signature holds.
bool VerifySignature(const base::Context& ctx, Env& e, const UpdateEnv& u, const std::string& path);

// "exited", the process's name, or "unknown".
std::string ProcessName(const base::Context& ctx, Env& e, const UpdateEnv& u, int64_t pid);

}  // namespace ostrel::cmd
