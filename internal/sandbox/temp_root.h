// The root of the session temporary folders: a folder of this user's that
// no other user can create first or redirect.
//
//   std::string root = TRY(sandbox::SessionTempRoot(::geteuid()));
//   std::string temp = root + "/" + sessionID;    // the driver makes it
//   if (base::Error err = sandbox::CheckTempRoot(PreferredTempRoot(uid), uid, false)) ...  // the doctor
//
// The base is $TMPDIR, or "/tmp" when that is empty. In a base that only
// this user can write the root is "ostrel-sessions"; in a shared one
// (Linux's /tmp) it is "ostrel-sessions-<uid>". A root that exists must be
// a folder (not a link, FIFO or anything else) owned by this user and
// writable by nobody else. When that name is taken, the root is a fresh
// folder of an unpredictable name beside it, made for this run.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace ostrel::sandbox {

inline const base::Error ErrTempRootRefused =
    base::New("sandbox: the session temporary root is not a private folder of this user");

// The name the root should have for owner.
std::string PreferredTempRoot(uid_t owner);

// Checks dir as a root for owner: a folder of owner's that nobody else can
// write. With create set, a missing one is made and a good one gets mode
// 0700; without it nothing changes (a missing one is ENOENT). Anything else
// is ErrTempRootRefused.
base::Error CheckTempRoot(const std::string& dir, uid_t owner, bool create);

// The root to use: the preferred one, or when it is refused a private
// folder made beside it with an unpredictable name, the same one for the
// rest of this run.
base::Result<std::string> SessionTempRoot(uid_t owner);

}  // namespace ostrel::sandbox
