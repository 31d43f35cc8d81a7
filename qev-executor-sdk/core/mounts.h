// Session mounts: the per-session folders under the session files root
// (uploads, skills, outputs, memory) that a local agent session sees beside
// its workspace. A mount's folder is only ever opened through a chain of
// child opens that refuse links and check that each folder opened is the one
// examined, so swapping a folder for a link between checks cannot redirect a
// tool.
//
//   auto mounts = TRY(qevexecutor::sessionMountsFor("/var/sf", "sess_1", std::nullopt));
//   auto [rel, inside] = mounts[2].rel("/var/sf/sess_1/outputs/report.md");   // "report.md", true
//   auto dir = TRY(mounts[2].open());                                          // a confined folder
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/confined_dir.h"
#include "base/error.h"

namespace qevexecutor {

// One mount of one session.
struct LocalSessionMount {
  std::string name;     // "uploads", "skills", "outputs" or "memory"
  std::string root;     // the session files root, absolute and cleaned
  std::string session;  // the session id (a safe folder name)
  std::string dir;      // root/session/name
  bool writable = false;  // only "outputs" as a whole

  // p relative to the mount folder (or its resolved real path), and whether
  // the mount contains p ("." for the folder itself).
  std::pair<std::string, bool> rel(std::string_view p) const;
  // Whether a write at rel is allowed in a mount that is not writable as a
  // whole: only in "memory", inside a store the marker lists as writable.
  bool writableAt(std::string_view rel) const;
  // The mount folder, opened root -> session -> name with openChildRoot.
  base::Result<base::fs::ConfinedDir> open() const;
};

// The mounts of one session in the order uploads, skills, outputs, memory;
// with names given (even empty) only those named. Errors:
// "session files root %q is not an absolute path",
// "session id %q is not a safe directory name".
base::Result<std::vector<LocalSessionMount>> sessionMountsFor(std::string_view root, std::string_view sessionID,
                                                         const std::optional<std::vector<std::string>>& names);

// Opens the folder `name` directly in parent without following links:
// examined first (a link or non-folder fails with
// "<name> is not a directory (links are not followed)", matching
// base::fs::ErrNotDir), opened without following a final link, and checked
// to be the same device and inode as examined ("<name> changed while it was
// opened", matching base::fs::ErrChanged). The session files share it.
base::Result<base::fs::ConfinedDir> openChildRoot(const base::fs::ConfinedDir& parent, std::string_view name);

// ---- Path rules shared with the file tools ----

// A confined handle on a root folder named by the host (a workspace, the
// session files root): links in its own path are followed, nothing beneath.
base::Result<base::fs::ConfinedDir> openRootDir(const std::string& dir);

// A relative path is local when, cleaned, it is neither ".." nor begins
// with "../" (and is not absolute); "." is local.
bool isLocalPath(std::string_view rel);
// dir and, when resolving its links succeeds and gives another path, that
// resolved path too.
std::vector<std::string> dirAndReal(const std::string& dir);
// p (cleaned) relative to the first of roots that contains it.
std::pair<std::string, bool> relUnder(std::string_view p, const std::vector<std::string>& roots);

}  // namespace qevexecutor
