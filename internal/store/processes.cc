// Process rows: the life of every launched command from "starting" through
// "running" to "ended", and the reads that count and list live work.
#include <climits>

#include "internal/store/db.h"
#include "internal/store/processes.h"
#include "internal/store/tx.h"

namespace ostrel::store {

namespace {

// Revoked: listed in revoked_sessions, or the bound grant expired at or
// before now.
constexpr std::string_view selectRevokedProcesses =
    "SELECT EXISTS (SELECT 1 FROM revoked_sessions WHERE session_id = ?1) "
    "OR EXISTS (SELECT 1 FROM sessions WHERE agent_session_id = ?1 AND grant_exp <= ?2)";
constexpr std::string_view selectOwner = "SELECT agent_session_id FROM processes WHERE process_id = ?";
constexpr std::string_view insertProcess =
    "INSERT INTO processes (process_id, agent_session_id, session_mark, pid, pgid, started_at, state, created_at) "
    "VALUES (?, ?, ?, NULL, NULL, NULL, 'starting', ?)";
constexpr std::string_view updateStarted =
    "UPDATE processes SET pid = ?, pgid = ?, started_at = ?, state = 'running' "
    "WHERE process_id = ? AND state = 'starting'";
constexpr std::string_view selectState = "SELECT state FROM processes WHERE process_id = ?";
constexpr std::string_view updateEnded =
    "UPDATE processes SET state = 'ended' WHERE process_id = ? AND state = 'running'";
constexpr std::string_view deleteRow = "DELETE FROM processes WHERE process_id = ?";
constexpr std::string_view deleteStartingProcesses =
    "DELETE FROM processes WHERE process_id = ? AND state = 'starting' AND (pid IS NULL OR pid = 0)";
constexpr std::string_view selectLive =
    "SELECT process_id, agent_session_id, session_mark, pid, pgid, started_at, state, created_at "
    "FROM processes WHERE state IN ('starting', 'running') ORDER BY created_at, process_id";
constexpr std::string_view countRunning =
    "SELECT COUNT(*) FROM processes WHERE agent_session_id = ? AND state = 'running'";
constexpr std::string_view selectPgids =
    "SELECT DISTINCT pgid FROM processes "
    "WHERE state IN ('starting', 'running') AND pgid IS NOT NULL AND pgid > 0";

// A stored pid or group outside pid_t's range reads as -1 ("none"), never
// as some other, truncated, number that could name a real process.
pid_t readPid(const Stmt& st, int c) {
  if (st.IsNull(c)) return 0;
  int64_t v = st.Int(c);
  return v < INT_MIN || v > INT_MAX ? -1 : static_cast<pid_t>(v);
}

base::Error makeRow(const base::Context& ctx, DB* db, const Process& p, bool reserve) {
  LogFields f{.Op = "insert_process", .ProcessID = p.ProcessID, .SessionID = logSession(p.AgentSessionID)};
  return withWrite(ctx, db, f, [&](Tx& tx) -> base::Result<int64_t> {
    base::TimePoint now = clockOf(db).Now();
    if (TRY(tx.QueryValue<bool>(selectRevokedProcesses, p.AgentSessionID, now))) return ErrSessionRevoked;
    if (p.ProcessID.empty() || p.AgentSessionID.empty() || p.SessionMark.empty()) return errInvalid;
    auto st = TRY(tx.Query(selectOwner, p.ProcessID));
    if (TRY(st.Step())) {
      if (reserve || st.Text(0) != p.AgentSessionID) return ErrConflict;
      return 0;
    }
    return tx.Exec(insertProcess, p.ProcessID, p.AgentSessionID, p.SessionMark,
                   isZero(p.CreatedAt) ? now : p.CreatedAt);
  });
}

}  // namespace

base::Error InsertProcess(DB& db, const base::Context& ctx, const Process& p) { return makeRow(ctx, &db, p, false); }

base::Error ReserveProcess(DB& db, const base::Context& ctx, const Process& p) { return makeRow(ctx, &db, p, true); }

base::Error SetProcessStarted(DB& db, const base::Context& ctx, std::string_view processID, pid_t pid, pid_t pgid,
                                  base::TimePoint at) {
  return withWrite(ctx, &db, {.Op = "set_process_started", .ProcessID = processID},
                   [&](Tx& tx) -> base::Result<int64_t> {
                     if (processID.empty() || pid <= 0 || pgid <= 0 || isZero(at)) return errInvalid;
                     int64_t n = TRY(tx.Exec(updateStarted, pid, pgid, at, processID));
                     if (n == 0) return ErrNotFound;
                     return n;
                   });
}

base::Error EndProcess(DB& db, const base::Context& ctx, std::string_view processID) {
  return withWrite(ctx, &db, {.Op = "end_process", .ProcessID = processID}, [&](Tx& tx) -> base::Result<int64_t> {
    if (processID.empty()) return errInvalid;
    std::string state = TRY(tx.QueryValue<std::string>(selectState, processID));  // no row: ErrNotFound
    if (state == ProcessEnded) return 0;
    // A row that never started is deleted, not ended.
    if (state != ProcessRunning) return ErrConflict;
    return tx.Exec(updateEnded, processID);
  });
}

base::Error DeleteProcess(DB& db, const base::Context& ctx, std::string_view processID) {
  return withWrite(ctx, &db, {.Op = "delete_process", .ProcessID = processID}, [&](Tx& tx) -> base::Result<int64_t> {
    if (processID.empty()) return errInvalid;
    return tx.Exec(deleteRow, processID);
  });
}

base::Error DeleteStartingProcess(DB& db, const base::Context& ctx, std::string_view processID) {
  return withWrite(ctx, &db, {.Op = "delete_starting_process", .ProcessID = processID},
                   [&](Tx& tx) -> base::Result<int64_t> {
                     if (processID.empty()) return errInvalid;
                     return tx.Exec(deleteStartingProcesses, processID);
                   });
}

base::Result<std::vector<Process>> ListLiveProcesses(DB& db, const base::Context& ctx) {
  std::vector<Process> out;
  const LogFields f{.Op = "list_live_processes"};
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, f);
    return out;
  }
  TRY(withRead(ctx, &db, f, [&](Tx& tx) {
    out.clear();
    return tx.QueryEach(selectLive, [&](Stmt& st) {
      out.push_back(Process{
          .ProcessID = st.Text(0),
          .AgentSessionID = st.Text(1),
          .SessionMark = st.Text(2),
          .PID = readPid(st, 3),
          .PGID = readPid(st, 4),
          .StartedAt = st.Time(5),
          .State = st.Text(6),
          .CreatedAt = st.Time(7),
      });
    });
  }));
  return out;
}

base::Result<int64_t> RunningCount(DB& db, const base::Context& ctx, std::string_view agentSessionID) {
  const LogFields f{.Op = "running_count", .SessionID = logSession(agentSessionID)};
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, f);
    return 0;
  }
  int64_t n = 0;
  TRY(withRead(ctx, &db, f, [&](Tx& tx) -> base::Result<int64_t> {
    n = TRY(tx.QueryValue<int64_t>(countRunning, agentSessionID));
    return n;
  }));
  return n;
}

base::Result<std::set<pid_t>> RegisteredPgids(DB& db, const base::Context& ctx) {
  std::set<pid_t> out;
  const LogFields f{.Op = "registered_pgids"};
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, f);
    return out;
  }
  TRY(withRead(ctx, &db, f, [&](Tx& tx) -> base::Result<int64_t> {
    out.clear();
    TRY(tx.QueryEach(selectPgids, [&](Stmt& st) {
      pid_t g = readPid(st, 0);
      if (g > 0) out.insert(g);
    }));
    return static_cast<int64_t>(out.size());
  }));
  return out;
}

}  // namespace ostrel::store
