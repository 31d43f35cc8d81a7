// The driver's Linux branch: choosing bubblewrap or Landlock and building
// the command line from the session's resolved paths.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "internal/sandbox/driver.h"

namespace ostrel::sandbox::detail {

// The session's paths with their links evaluated.
struct Resolved {
  std::string Home, Root, Files, Out, Temp, State, IPC;
  std::string Cwd;  // the launch folder: Root or a folder inside it
  std::vector<std::string> Keychain;
  std::vector<std::string> Skills;
};

// The system folders hidden under bubblewrap, in order.
inline const std::vector<std::string> HiddenSystemDirs = {"/home", "/root", "/tmp", "/var/tmp",
                                                          "/run",  "/mnt",  "/media"};
// The system paths readable under Landlock, in order.
inline const std::vector<std::string> LandlockSystemRead = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
    "/etc", "/opt", "/nix",  "/proc", "/sys", "/dev/random", "/dev/urandom"};
// The devices writable under Landlock, in order.
inline const std::vector<std::string> LandlockDevices = {"/dev/null", "/dev/zero", "/dev/full"};
inline constexpr const char* ResolverFile = "/etc/resolv.conf";

struct LinuxCommand {
  std::vector<std::string> Argv;
  std::string Backend;
};

// The Linux command line for a session in mode "ro" or "rw".
base::Result<LinuxCommand> LinuxLaunch(const LinuxSupport& sup, const std::string& landlockLauncher,
                                       const Session& s, const Resolved& r, const std::vector<std::string>& argv);

// realpath(3); an error carrying errno.
base::Result<std::string> EvalSymlinks(const std::string& path);

}  // namespace ostrel::sandbox::detail
