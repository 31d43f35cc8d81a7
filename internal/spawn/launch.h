// The task launcher role: `ostrel --internal-spawn --mode <mode> -- <cmd…>`.
//
//   auto argv = TRY(spawn::Wrap("ro", sandboxedArgv));   // what the runner starts
//   ...
//   // in the launcher copy, after the pid-socket report:
//   if (base::Error err = spawn::Dispatch(args)) return 1;
//
// The launcher checks its own command line against the service's answer on
// the pid socket (AuthorizeDesktopPrivacy), then replaces itself in place
// (same pid, same process group) with the command.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::spawn {

inline const base::Error ErrUsage = base::New("spawn: malformed internal start");
inline const base::Error ErrNoSession = base::New("spawn: session marker missing");
inline const base::Error ErrTarget = base::New("spawn: command is not allowed for this mode");
inline const base::Error ErrAbsoluteTarget = base::New("spawn: command executable must be an absolute path");
inline const base::Error ErrNoDisclaim = base::New("spawn: disclaim symbol not available");
inline const base::Error ErrDisclaim = base::New("spawn: disclaim call failed");
inline const base::Error ErrSpawn = base::New("spawn: posix_spawn failed");

inline constexpr std::string_view DisclaimSymbol = "responsibility_spawnattrs_setdisclaim";

// The sandbox launchers accepted for "ro" and "rw" on this platform.
std::vector<std::string> Launchers();

// The launcher test: argv starts with one of Launchers(); a bubblewrap vector
// must also name a filter word after "--seccomp" before its "--".
bool Sandboxed(const std::vector<std::string>& argv);

// Records the path this program was started by, as main's argv[0]: joined
// to the working folder when relative, looked up on PATH when a bare name,
// cleaned, links kept. Wrap uses it, so that a service whose file was
// replaced by an update launches the new file. Call it once, at start.
void RecordStartPath(std::string_view argv0);

// This executable's path, mode, and argv as the launcher command line.
base::Result<std::vector<std::string>> Wrap(std::string_view mode, const std::vector<std::string>& argv);

// Runs the internal role named by args[1] and returns only on its failure
// (logged); any other start returns no error at once.
base::Error Dispatch(const std::vector<std::string>& args);

// Records the service's answer. Any mode but "ro", "rw", "full" records none.
void AuthorizeDesktopPrivacy(std::string_view mode, int64_t pid);
std::string Authorized();

base::Result<pid_t> ResponsiblePID(pid_t pid);
bool DesktopResponsible(pid_t pid);

// Replaces this process with path; returns only the error of a failed start.
base::Error ExecWith(const std::string& path, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, bool allowWeak, std::string_view symbol);

namespace detail {
// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnv();
// The task role with an explicit environment; launch replaces the process.
using LaunchFn = base::Error (*)(const std::vector<std::string>& argv, const std::vector<std::string>& env);
base::Error RunTaskRole(const std::vector<std::string>& args, const std::vector<std::string>& env, LaunchFn launch);
// The real launch (ExecWith or a plain exec, by the recorded privacy pid).
base::Error ExecTaskLaunch(const std::vector<std::string>& argv, const std::vector<std::string>& env);
// "disclaim" or "spawn".
std::string_view ErrorClass(const base::Error& err);
}  // namespace detail

}  // namespace ostrel::spawn
