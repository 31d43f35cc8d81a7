// Landlock confinement of read-only Linux commands through the companion
// program "ostrel-landlock", installed beside ostrel.
//
//   auto argv = TRY(landlock::Argv(landlock::LauncherBeside(exe), {.Read = r, .Write = w}, {"/bin/ls"}));
//   // "/.../ostrel-landlock" [--net] --read P ... --write P ... -- /bin/ls
//
// The companion confines itself to the listed paths (Confine), installs the
// system-call filter without network unless "--net" is given, and then
// executes the command; when a step fails it refuses to run the command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::sandbox::landlock {

inline const base::Error ErrEmptyCommand = base::New("landlock: empty command");
inline const base::Error ErrUnusablePath = base::New("landlock: unusable path");
inline const base::Error ErrLauncher = base::New("landlock: launcher is not an absolute path");
inline const base::Error ErrUnavailable = base::New("landlock: not available in this kernel");

inline constexpr std::string_view LauncherName = "ostrel-landlock";

struct Rules {
  std::vector<std::string> Read;
  std::vector<std::string> Write;
  // The session's network is open: the companion leaves sockets alone.
  bool Net = false;
};

// The companion's path beside the given executable ("" when exe is not an
// absolute path).
std::string LauncherBeside(std::string_view exe);

// launcher, "--net" when rules.Net, "--read" pairs, "--write" pairs, "--",
// then cmd unchanged.
base::Result<std::vector<std::string>> Argv(std::string_view launcher, const Rules& rules,
                                            const std::vector<std::string>& cmd);

// The Landlock version the kernel offers; 0 or less for none.
int ABI();

// Restricts this process (and what it execs) to reading the Read paths and
// reading and writing the Write paths. A path that cannot be opened is left
// out. Sets no_new_privs.
base::Error Confine(const Rules& rules);

// What the companion was asked to do.
struct Request {
  Rules R;
  std::vector<std::string> Command;
};
// Parses the companion's arguments (without argv[0]).
base::Result<Request> ParseArgs(const std::vector<std::string>& args);

}  // namespace ostrel::sandbox::landlock
