// The system-call filters of confined Linux commands.
//
// Both filters refuse new namespaces (unshare, setns, namespace flags of
// clone, and clone3, whose flags cannot be inspected, so the C library falls
// back to clone), mounts, kernel modules and injecting input into a
// terminal (TIOCSTI, TIOCLINUX). The filter without network ("@seccomp")
// also refuses every new socket, Unix ones included (socketpair of AF_UNIX
// stays allowed), and io_uring, which can open sockets without the socket
// system call. Refused calls fail with
// EPERM (EAFNOSUPPORT for sockets, ENOSYS for clone3); other architectures'
// calls kill the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::sandbox::bwrap {

inline const base::Error ErrFilter = base::New("bwrap: system-call filter cannot be built");

// The compiled filter (classic BPF, as bubblewrap's --seccomp reads it).
base::Result<std::string> FilterProgram(bool net);

// In the process about to exec a bubblewrap vector: for the first
// "--seccomp" before "--" followed by a filter word, writes that filter to a
// memory file that stays open across exec and puts its descriptor number in
// the word's place. A vector without a filter word is left as it is.
base::Error ResolveFilters(std::vector<std::string>& argv);

// Installs the filter on this process (and what it execs). Sets no_new_privs.
base::Error LoadFilter(bool net);

}  // namespace ostrel::sandbox::bwrap
