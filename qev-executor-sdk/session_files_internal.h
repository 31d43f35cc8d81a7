// Helpers the session files share between their loading, their uploads and
// outputs, and their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/confined_dir.h"
#include "base/error.h"

namespace qevexecutor::detail {

// The child folder name of parent as a confined handle: examined without
// following a link, then opened and checked to be the same folder (device
// and inode). Fails with "<name> is not a directory (links are not
// followed)" or "<name> changed while it was opened".
base::Result<base::fs::ConfinedDir> openChildRoot(const base::fs::ConfinedDir& parent, std::string_view name);

// The entry names of the folder rel beneath dir ("." for dir itself), in
// byte order, without "." and "..".
base::Result<std::vector<std::string>> readDirNames(const base::fs::ConfinedDir& dir, std::string_view rel);

// Makes the folder rel beneath dir and its missing parents with mode.
base::Error mkdirAllIn(const base::fs::ConfinedDir& dir, std::string_view rel, mode_t mode);

}  // namespace qevexecutor::detail
