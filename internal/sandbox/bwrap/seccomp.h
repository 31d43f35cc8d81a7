// The system-call filters of confined Linux commands.
//
// Every filter refuses new namespaces (unshare, setns, namespace flags of
// clone, and clone3, whose flags cannot be inspected, so the C library falls
// back to clone), mounts, kernel modules, injecting input into a terminal
// (TIOCSTI, TIOCLINUX) and the kernel keyrings (keyctl, add_key,
// request_key: a key of the person's session or user keyring is theirs,
// not the command's). The filter without network ("@seccomp") also refuses
// every new socket, Unix ones included (socketpair of AF_UNIX stays
// allowed), and io_uring, which can open sockets without the socket system
// call.
//
// The Landlock companion's filters (Shared: the command shares the host's
// namespaces) also refuse System V IPC (no IPC namespace of its own), every
// change of a file's mode, owner, times, extended attributes or inode flags
// (chmod, chown, utime and xattr calls in all their forms; Landlock has no
// right for them), and inotify and fanotify watches (they would report the
// names and events of hidden folders), and
// with the network on still refuse new Unix sockets and io_uring: Landlock
// does not govern connects to named sockets, so any socket the command can
// name (a session bus, a display, an agent) would be a way out.
//
// Refused calls fail with EPERM (EAFNOSUPPORT for sockets, ENOSYS for
// clone3); other architectures' calls kill the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::sandbox::bwrap {

inline const base::Error ErrFilter = base::New("bwrap: system-call filter cannot be built");

// Which filter: the session's network, and whether the command shares the
// host's namespaces (the Landlock companion) or runs in bubblewrap's.
struct FilterSpec {
  bool Net = false;
  bool Shared = false;
};

// The compiled filter (classic BPF, as bubblewrap's --seccomp reads it).
base::Result<std::string> FilterProgram(bool net);

// In the process about to exec a bubblewrap vector: for the first
// "--seccomp" before "--" followed by a filter word, writes that filter to a
// memory file that stays open across exec and puts its descriptor number in
// the word's place. A vector without a filter word is left as it is.
base::Error ResolveFilters(std::vector<std::string>& argv);

// In the process about to exec a bubblewrap vector (after ResolveFilters):
// moves every option before its "--" into a sealed memory file that stays
// open across exec and leaves "--args <descriptor>" in their place, so that
// the command line other users read in /proc holds only bubblewrap's path
// and the command's own arguments. A vector that is not bubblewrap's, or
// has no "--", is left as it is.
base::Error SealOptions(std::vector<std::string>& argv);

// Installs the filter on this process (and what it execs). Sets no_new_privs.
base::Error LoadFilter(FilterSpec spec);

}  // namespace ostrel::sandbox::bwrap
