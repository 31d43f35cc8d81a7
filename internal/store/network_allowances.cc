// Network allowances (network_allowances, network_task_allows).
#include "internal/store/network_allowances.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "internal/store/db.h"
#include "internal/store/tx.h"

namespace ostrel::store {

namespace {

constexpr std::string_view selectOpenAllowances =
    "SELECT EXISTS (SELECT 1 FROM network_task_allows WHERE agent_session_id = ?) "
    "OR EXISTS (SELECT 1 FROM network_allowances a JOIN sessions s ON s.folder_ref = a.folder_ref "
    "WHERE s.agent_session_id = ?)";
constexpr std::string_view insertTask =
    "INSERT INTO network_task_allows (agent_session_id, created_at) VALUES (?, ?) "
    "ON CONFLICT(agent_session_id) DO NOTHING";
constexpr std::string_view upsertProject =
    "INSERT INTO network_allowances (folder_ref, folder_name, created_at) VALUES (?, ?, ?) "
    "ON CONFLICT(folder_ref) DO UPDATE SET folder_name = excluded.folder_name";
constexpr std::string_view selectAll =
    "SELECT folder_ref, folder_name, created_at FROM network_allowances ORDER BY created_at, folder_ref";
constexpr std::string_view deleteProject = "DELETE FROM network_allowances WHERE folder_ref = ?";
constexpr std::string_view selectAllowanceSessionFolder = "SELECT folder_ref FROM sessions WHERE agent_session_id = ?";

constexpr size_t maxFolderName = 200;

// 1 to 200 characters (an invalid byte counts as one) and no control
// character below U+0020 or U+007F.
bool validFolderName(std::string_view name) {
  if (name.empty()) return false;
  size_t count = 0;
  for (size_t i = 0; i < name.size();) {
    auto r = base::DecodeRune(name, i);
    if (r.Rune < 0x20 || r.Rune == 0x7f) return false;
    if (++count > maxFolderName) return false;
    i += r.Size;
  }
  return true;
}

}  // namespace

base::Result<bool> NetworkOpen(DB& db, const base::Context& ctx, std::string_view sessionID) {
  constexpr std::string_view op = "network_open";
  if (!validSessionID(sessionID) || !hasDB(&db)) {
    logRead(ctx, &db, 0, {}, {.Op = op, .SessionID = validSessionID(sessionID) ? sessionID : std::string_view()});
    return false;
  }
  bool open = false;
  TRY(withRead(ctx, &db, {.Op = op, .SessionID = sessionID}, [&](Tx& tx) -> base::Result<int64_t> {
    open = TRY(tx.QueryValue<bool>(selectOpenAllowances, sessionID, sessionID));
    return open ? 1 : 0;
  }));
  return open;
}

base::Error AllowTask(DB& db, const base::Context& ctx, std::string_view sessionID) {
  if (!validSessionID(sessionID)) return errInvalid;
  return withWrite(ctx, &db, {.Op = "network_allow_task", .SessionID = sessionID},
                   [&](Tx& tx) { return tx.Exec(insertTask, sessionID, clockOf(&db).Now()); });
}

base::Error AllowProject(DB& db, const base::Context& ctx, std::string_view folderRef, std::string_view folderName) {
  if (!validFolderRef(folderRef)) return errInvalid;
  std::string_view name = validFolderName(folderName) ? folderName : folderRef;
  return withWrite(ctx, &db, {.Op = "network_allow_project", .Ref = folderRef},
                   [&](Tx& tx) { return tx.Exec(upsertProject, folderRef, name, clockOf(&db).Now()); });
}

base::Result<std::vector<NetworkAllowance>> ListNetworkAllowances(DB& db, const base::Context& ctx) {
  constexpr std::string_view op = "network_allowances";
  std::vector<NetworkAllowance> out;
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, {.Op = op});
    return out;
  }
  TRY(withRead(ctx, &db, {.Op = op}, [&](Tx& tx) {
    return tx.QueryEach(selectAll, [&](Stmt& st) {
      out.push_back(NetworkAllowance{.FolderRef = st.Text(0), .FolderName = st.Text(1), .CreatedAt = st.Time(2)});
    });
  }));
  return out;
}

base::Error RevokeNetworkAllowance(DB& db, const base::Context& ctx, std::string_view folderRef) {
  if (!validFolderRef(folderRef)) return errInvalid;
  // A folder without an allowance is no error; session allowances stay.
  return withWrite(ctx, &db, {.Op = "network_revoke", .Ref = folderRef},
                   [&](Tx& tx) { return tx.Exec(deleteProject, folderRef); });
}

base::Result<std::string> SessionFolderRef(DB& db, const base::Context& ctx, std::string_view sessionID) {
  constexpr std::string_view op = "session_folder";
  if (!validSessionID(sessionID)) {
    logRead(ctx, &db, 0, errInvalid, {.Op = op});
    return errInvalid;
  }
  std::string ref;
  TRY(withRead(ctx, &db, {.Op = op, .SessionID = sessionID}, [&](Tx& tx) -> base::Result<int64_t> {
    ref = TRY(tx.QueryValue<std::string>(selectAllowanceSessionFolder, sessionID));
    return 1;
  }));
  return ref;
}

}  // namespace ostrel::store
