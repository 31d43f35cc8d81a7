// Process rows: one row of the processes table per command the executor
// runner launches for an agent session. The operations on them are methods
// free functions on the DB handle, below; the start-up sweep of leftover groups is in sweep.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/store/db.h"

namespace ostrel::store {

// Row states.
inline constexpr std::string_view ProcessStarting = "starting";
inline constexpr std::string_view ProcessRunning = "running";
inline constexpr std::string_view ProcessEnded = "ended";

struct Process {
  std::string ProcessID;       // the executor's id of the launched command
  std::string AgentSessionID;  // the owning agent session
  std::string SessionMark;     // a required mark of the owning session
  pid_t PID = 0;               // 0 until started
  pid_t PGID = 0;              // 0 until started
  base::TimePoint StartedAt;   // the zero time until started
  std::string State;           // "starting", "running" or "ended"
  base::TimePoint CreatedAt;   // the zero time on insert means now
};

// ---- Operations (processes.cc) ----

// Makes the "starting" row. InsertProcess: an existing row of the same
// process id and session is success; ReserveProcess: any existing row of
// that id is ErrConflict. A revoked session: ErrSessionRevoked.
base::Error InsertProcess(DB& db, const base::Context& ctx, const Process& p);
base::Error ReserveProcess(DB& db, const base::Context& ctx, const Process& p);
// "starting" to "running"; ErrNotFound when no such "starting" row.
base::Error SetProcessStarted(DB& db, const base::Context& ctx, std::string_view processID, pid_t pid, pid_t pgid,
                              base::TimePoint at);
// "running" to "ended" (an "ended" row stays so); ErrConflict on "starting".
base::Error EndProcess(DB& db, const base::Context& ctx, std::string_view processID);
// Removes the row in any state; a missing row is success.
base::Error DeleteProcess(DB& db, const base::Context& ctx, std::string_view processID);
// Removes the row only while it is "starting" without a pid.
base::Error DeleteStartingProcess(DB& db, const base::Context& ctx, std::string_view processID);
// The "starting" and "running" rows, oldest first, then by process id.
base::Result<std::vector<Process>> ListLiveProcesses(DB& db, const base::Context& ctx);
// The session's "running" rows.
base::Result<int64_t> RunningCount(DB& db, const base::Context& ctx, std::string_view agentSessionID);
// The process groups (above 0) of live rows.
base::Result<std::set<pid_t>> RegisteredPgids(DB& db, const base::Context& ctx);

}  // namespace ostrel::store
