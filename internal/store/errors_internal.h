// The store's own fixed errors, for the module and its tests; callers
// outside the module see them only by their text ("store: invalid" ...).
// Kept out of db.h so that a new one rebuilds the module, not its users.
#pragma once

#include "base/error.h"

namespace ostrel::store {

inline const base::Error errWouldBlock = base::New("store: lock would block");
inline const base::Error errVersion = base::New("store: version");
inline const base::Error errMigrate = base::New("store: migrate");
inline const base::Error errPragma = base::New("store: pragma");
inline const base::Error errReadOnly = base::New("store: read only");
inline const base::Error errInvalid = base::New("store: invalid");
inline const base::Error errSymlink = base::New("store: symlink");
inline const base::Error errOwner = base::New("store: owner");
inline const base::Error errNotDir = base::New("store: not a directory");

}  // namespace ostrel::store
