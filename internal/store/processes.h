// Process rows: one row of the processes table per command the executor
// runner launches for an agent session. The operations on them are methods
// of DB (db.h); the start-up sweep of leftover groups is in sweep.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/clock.h"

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

}  // namespace ostrel::store
