// The file work of installing and removing the local app: the service's
// folders removed only where they stand clear of the home folder, and the
// state database copied with its journal files.
//
//   if (!install::RemoveDir(cfg.DataDir, home)) left.push_back(cfg.DataDir);
//   TRY(install::CopyState(cfg.DataDir, "state.db", "state.db.bak"));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::install {

// Something is at path (a link counts as itself).
bool Present(const std::string& path);

// True when folder may be removed: absolute, not home nor directly inside
// it, not holding it, at least three elements.
bool Removable(const std::string& folder, const std::string& home);
// Removes folder (keeping the entry named keep, when given); a missing
// folder counts as removed.
bool RemoveDir(const std::string& folder, const std::string& home, const std::string& keep = "");
// Opens every folder below folder (without leaving it) to its owner, then
// removes it.
bool RemoveSessionFiles(const std::string& folder, const std::string& home);

// Copies state.db and its -wal and -shm files from one name to another in
// the data folder (a missing source removes the target).
base::Error CopyState(const std::string& dataDir, std::string_view from, std::string_view to);

}  // namespace ostrel::install
