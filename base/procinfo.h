// Process information read from /proc: parentage, group, session, terminal,
// start time and the executable's identity.
//
// A process that does not exist, or that vanishes while it is being read,
// is always reported as ESRCH: test with IsNoProcess(err) (or
// base::Is(err, base::Errno(ESRCH))).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// The fields of /proc/<pid>/stat that the system uses.
struct ProcStat {
  pid_t Pid = 0;
  std::string Comm;         // the command name, without the parentheses
  char State = 0;           // 'R', 'S', 'Z', ...
  pid_t PPid = 0;
  pid_t Pgid = 0;
  pid_t Sid = 0;
  int TtyNr = 0;            // device number of the controlling terminal; 0 = none
  int64_t NumThreads = 0;
  uint64_t StartTicks = 0;  // clock ticks after boot

  // Still running: not a zombie, or a zombie leader whose other threads run.
  bool Live() const { return (State != 'Z' && State != 'X') || NumThreads > 1; }
};

// Parses one /proc/<pid>/stat line. The command name may hold spaces and
// parentheses, so it ends at the last ')'.
Result<ProcStat> ParseProcStat(std::string_view line);

struct ProcInfo {
  pid_t Pid = 0;
  std::string Comm;
  char State = 0;
  pid_t PPid = 0;
  pid_t Pgid = 0;
  pid_t Sid = 0;
  int TtyNr = 0;
  uint64_t StartTicks = 0;
  TimePoint StartTime;  // absolute: boot time + StartTicks
  // Device and inode of the executable. Unknown (HasExe false) for kernel
  // threads, zombies and processes whose executable this user may not see.
  bool HasExe = false;
  dev_t ExeDev = 0;
  ino_t ExeIno = 0;

  bool HasTerminal() const { return TtyNr != 0; }
  bool Zombie() const { return State == 'Z' || State == 'X'; }
};

// Everything above for one pid, read through one handle on /proc/<pid> so a
// reused pid can never mix two processes' data.
Result<ProcInfo> ReadProcInfo(pid_t pid);

// The absolute start time of pid (10 ms resolution on most systems).
Result<TimePoint> ProcessStartTime(pid_t pid);

// Whether a process with this pid exists (a zombie counts; a process of
// another user counts). Fails only on unexpected errors.
Result<bool> ProcessExists(pid_t pid);

// The pids whose process group is pgid and that have not exited yet
// (zombies left out). Processes that vanish during the scan are skipped.
Result<std::vector<pid_t>> LiveGroupMembers(pid_t pgid);

// The system's boot time from /proc/stat "btime", read once per program so
// start times stay stable while the clock is adjusted.
Result<TimePoint> BootTime();

// True when err says the process does not exist.
bool IsNoProcess(const Error& err);

}  // namespace base
