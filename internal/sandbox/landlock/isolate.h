// What the task launcher and the Landlock companion do to a sandboxed
// command's process just before it starts, whichever backend confines it.
//
//   landlock::CloseInherited();            // nothing above standard error crosses exec
//   TRY(landlock::NewSessionKeyring());    // the caller's keyrings stay behind
//   (void)landlock::ScopeAbstractSockets(); // host abstract sockets out of reach, where offered
#pragma once

#include "base/error.h"

namespace ostrel::sandbox::landlock {

// Marks every descriptor above standard error close-on-exec, so that a
// descriptor the caller left open does not reach the command; descriptors
// made afterwards (bubblewrap's filter) are the caller's to keep.
void CloseInherited();

// Joins a new, empty session keyring. The caller's session keyring, and
// the user keyring a login links into it, are no longer reachable through
// the session; the filters refuse the key calls besides. A kernel without
// keyrings has nothing to leave behind and is no error.
base::Error NewSessionKeyring();

// Restricts this process and what it starts from connecting to abstract
// Unix sockets made outside it (Landlock's abstract-socket scope, kernel
// 6.12 and later; ErrUnavailable before). Sets no_new_privs, so it is for a
// process about to exec a program that needs no set-user-ID privilege.
base::Error ScopeAbstractSockets();

}  // namespace ostrel::sandbox::landlock
