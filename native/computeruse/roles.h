// The helper app's roles: each is a function of its standard streams, its
// platform layer and a clock, so tests run them in-process on pipes with
// fakes and a fake clock; the program's main wires the real ones.
//
//   cuhelper::Env env{.P = cuhelper::PlatformForHost(), .Clock = &base::RealClock()};
//   return cuhelper::Run({"status"}, env);
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "native/computeruse/ComputerUseCore/command.h"
#include "native/computeruse/platform.h"

namespace cuhelper {

inline constexpr std::string_view ProgramName = "OstrelComputerUse";

// How long a fresh status reading may take: the service's own limit for
// the status role.
inline constexpr base::Duration StatusLimit = std::chrono::seconds(5);

// The driver roles' settings; tests shorten the times and inject failures.
struct DriverOptions {
  base::Duration ParentTick = std::chrono::seconds(1);       // the parent watch
  base::Duration ForceStopAfter = std::chrono::seconds(8);   // the relay's SIGKILL backstop
  base::Duration SocketTimeout = std::chrono::seconds(180);  // each read or write on the driver's socket
  // The wait for the driver's end that leaves it unreaped, on its pidfd;
  // waitid(P_PIDFD, …, WEXITED | WNOWAIT) when unset. -1 and errno on failure.
  std::function<int(int pidfd, siginfo_t* info)> WaitNoReap;
  std::function<pid_t()> ParentPID;  // getppid when unset
};

struct Env {
  int Stdin = 0, Stdout = 1, Stderr = 2;
  Platform P;
  base::Clock* Clock = nullptr;  // the real clock when null
  std::string HostBundleID;      // "" when the program is in no bundle
  std::string BundlePath;        // the helper's ".app" folder; "" when in no bundle
  std::string LocalCLIIdentifier;  // Info.plist OstrelLocalCLIIdentifier, as written there
  DriverOptions Driver;
  std::string SelfExe;           // this program, started for fresh status readings
  // The request roles also read "reopen" lines and the end of input from
  // Stdin. Only the scripted test build sets it; the shipped program reads
  // no test switch from its environment.
  bool GuideReadsStdin = false;
  // A fresh status reading from a new process; the status child of SelfExe
  // (FreshStatusOf) when unset.
  std::function<std::optional<cucore::PermissionStatus>()> FreshStatus;
  base::Duration FreshStatusLimit = StatusLimit;
  base::Duration RequestTimeout = std::chrono::seconds(600);
  // Watches the parent process for the long roles: calls onGone (from any
  // thread, possibly repeatedly) once the parent has gone; the result
  // cancels the watch. No watch when unset.
  std::function<std::function<void()>(std::function<void()> onGone)> WatchParent;
};

// Parses the arguments (the process arguments without the program path)
// and runs the role; returns the exit status.
int32_t Run(const std::vector<std::string>& args, Env& env);

// The status line of this process's own readings.
cucore::PermissionStatus ReadStatus(PermissionProbe& probe);

// Runs exe with the single argument "status", its output into a pipe and
// its standard error to /dev/null, and reads one status line of interface
// 3; a child that has not finished within limit on clock is killed and
// reaped; it, one that cannot start, and output that does not read give
// nullopt.
std::optional<cucore::PermissionStatus> FreshStatusOf(const std::string& exe, base::Clock& clock,
                                                      base::Duration limit);

// Writes all of data to fd with as few writes as it takes (one, normally).
void WriteAll(int fd, std::string_view data);

}  // namespace cuhelper
