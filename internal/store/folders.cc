// Folder rows (local_folders).
#include "internal/store/folders.h"

#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/tx.h"

namespace ostrel::store {

namespace {

// Every query that answers folders selects these columns in this order
// (see scanFolder).
#define FOLDER_COLUMNS                                                                                      \
  "idem_key, ref, scope, project_id, employee_id, task_id, name, path, bookmark, mode, trust, state, " \
  "owner_user_id, created_at, delete_pending, space_id"

constexpr std::string_view putFolder =
    "INSERT INTO local_folders (idem_key, ref, scope, project_id, employee_id, task_id, name, path, bookmark, "
    "mode, trust, state, owner_user_id, created_at, space_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(idem_key) DO UPDATE SET ref = excluded.ref, scope = excluded.scope, "
    "project_id = excluded.project_id, employee_id = excluded.employee_id, task_id = excluded.task_id, "
    "name = excluded.name, path = excluded.path, bookmark = excluded.bookmark, mode = excluded.mode, "
    "trust = excluded.trust, state = excluded.state, owner_user_id = excluded.owner_user_id, "
    "space_id = excluded.space_id, "
    // A removed row keeps what it owes the server; a live one owes nothing.
    "delete_pending = CASE WHEN excluded.state = 'removed' THEN local_folders.delete_pending ELSE 0 END";
constexpr std::string_view selectByRef = "SELECT " FOLDER_COLUMNS " FROM local_folders WHERE ref = ?";
constexpr std::string_view selectTaskFolder = "SELECT " FOLDER_COLUMNS
                                              " FROM local_folders WHERE scope = 'task' AND task_id = ? "
                                              "ORDER BY created_at DESC, idem_key DESC LIMIT 1";
constexpr std::string_view findProjectFolder =
    "SELECT " FOLDER_COLUMNS
    " FROM local_folders WHERE state <> 'removed' AND path = ? AND scope = 'project' AND project_id = ? "
    "AND employee_id IS NULL LIMIT 1";
constexpr std::string_view findEmployeeFolder =
    "SELECT " FOLDER_COLUMNS
    " FROM local_folders WHERE state <> 'removed' AND path = ? AND scope = 'employee_default' "
    "AND employee_id = ? AND project_id IS NULL LIMIT 1";
constexpr std::string_view listLive =
    "SELECT " FOLDER_COLUMNS " FROM local_folders WHERE state <> 'removed' ORDER BY created_at, idem_key";
constexpr std::string_view stateByRef = "SELECT state FROM local_folders WHERE ref = ?";
constexpr std::string_view deleteByRef =
    "UPDATE local_folders SET state = 'removed', delete_pending = 0 WHERE ref = ?";
constexpr std::string_view updateLocation = "UPDATE local_folders SET path = ?, bookmark = ? WHERE ref = ?";
constexpr std::string_view updateTrust = "UPDATE local_folders SET trust = ? WHERE ref = ?";
constexpr std::string_view selectLiveByIdem =
    "SELECT " FOLDER_COLUMNS " FROM local_folders WHERE idem_key = ? AND state <> 'removed'";
constexpr std::string_view markRemoved =
    "UPDATE local_folders SET state = 'removed', delete_pending = (ref IS NOT NULL) "
    "WHERE idem_key = ? AND state <> 'removed'";
constexpr std::string_view removeAllLive =
    "UPDATE local_folders SET state = 'removed', delete_pending = (ref IS NOT NULL) WHERE state <> 'removed'";
constexpr std::string_view deleteAllowances = "DELETE FROM network_allowances";
constexpr std::string_view deleteRevokedMarker = "DELETE FROM markers WHERE kind = 'revoked'";
constexpr std::string_view deletePairedSettings =
    "DELETE FROM settings WHERE key IN ('remote_screen_enabled', 'full_access_enabled')";
constexpr std::string_view selectLiveByPath = "SELECT " FOLDER_COLUMNS
                                              " FROM local_folders WHERE path = ? AND state <> 'removed' "
                                              "ORDER BY created_at, idem_key";
constexpr std::string_view selectPendingDeletes = "SELECT " FOLDER_COLUMNS
                                                  " FROM local_folders WHERE delete_pending = 1 "
                                                  "ORDER BY created_at, idem_key";
constexpr std::string_view clearPending =
    "UPDATE local_folders SET delete_pending = 0 WHERE ref = ? AND delete_pending = 1";
constexpr std::string_view refExists = "SELECT 1 FROM local_folders WHERE ref = ?";

#undef FOLDER_COLUMNS

Folder scanFolder(Stmt& st) {
  Folder f;
  f.IdemKey = st.Text(0);
  f.Ref = st.Text(1);
  f.Scope = st.Text(2);
  f.ProjectID = st.Text(3);
  f.EmployeeID = st.Text(4);
  f.TaskID = st.Text(5);
  f.Name = st.Text(6);
  f.Path = st.Text(7);
  if (!st.IsNull(8)) f.Bookmark = st.Bytes(8);
  f.Mode = st.Text(9);
  f.Trust = st.Text(10);
  f.State = st.Text(11);
  f.OwnerUserID = st.Text(12);
  f.CreatedAt = st.Time(13);
  f.DeletePending = st.Bool(14);
  f.SpaceID = st.Text(15);
  return f;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (v == w) return true;
  }
  return false;
}

bool validTrust(std::string_view t) { return oneOf(t, {FolderTrusted, FolderRestricted, FolderRevoked}); }

base::Error validateFolder(const Folder& f) {
  if (f.IdemKey.empty() || f.Name.empty() || f.Path.empty() || f.OwnerUserID.empty()) return errInvalid;
  if (!f.Ref.empty() && !validFolderRef(f.Ref)) return errInvalid;
  bool p = !f.ProjectID.empty(), e = !f.EmployeeID.empty(), t = !f.TaskID.empty();
  bool idsFit = (f.Scope == ScopeTask && t && !p && !e) || (f.Scope == ScopeProject && p && !e && !t) ||
                (f.Scope == ScopeEmployeeDefault && e && !p && !t);
  if (!idsFit) return errInvalid;
  if (!oneOf(f.Mode, {FolderReadOnly, FolderReadWrite})) return errInvalid;
  if (!validTrust(f.Trust)) return errInvalid;
  if (!oneOf(f.State, {FolderRegistering, FolderActive, FolderRemoved})) return errInvalid;
  return {};
}

// The single-row reader: an empty argument is refused before any log line.
base::Result<Folder> oneFolder(const base::Context& ctx, DB* db, std::string_view op, std::string_view query,
                               std::string_view arg) {
  if (arg.empty()) return errInvalid;
  Folder out;
  TRY(withRead(ctx, db, {.Op = op}, [&](Tx& tx) -> base::Result<int64_t> {
    TRY(tx.QueryRow(query, [&](Stmt& st) { out = scanFolder(st); }, arg));
    return 1;
  }));
  return out;
}

// The list reader; without a database the list is empty.
template <class... A>
base::Result<std::vector<Folder>> listFolders(const base::Context& ctx, DB* db, std::string_view op,
                                              std::string_view query, const A&... args) {
  std::vector<Folder> out;
  if (!hasDB(db)) {
    logRead(ctx, db, 0, {}, {.Op = op});
    return out;
  }
  TRY(withRead(ctx, db, {.Op = op}, [&](Tx& tx) {
    return tx.QueryEach(query, [&](Stmt& st) { out.push_back(scanFolder(st)); }, args...);
  }));
  return out;
}

}  // namespace

base::Error PutFolder(DB& db, const base::Context& ctx, const Folder& folder) {
  return withWrite(ctx, &db, {.Op = "put_folder", .Ref = logRef(folder.Ref)}, [&](Tx& tx) -> base::Result<int64_t> {
    TRY(validateFolder(folder));
    base::TimePoint created = isZero(folder.CreatedAt) ? clockOf(&db).Now() : folder.CreatedAt;
    std::optional<Blob> bookmark;
    if (folder.Bookmark) bookmark = Blob{*folder.Bookmark};
    return tx.Exec(putFolder, folder.IdemKey, NullIfEmpty{folder.Ref}, folder.Scope, NullIfEmpty{folder.ProjectID},
                   NullIfEmpty{folder.EmployeeID}, NullIfEmpty{folder.TaskID}, folder.Name, folder.Path, bookmark,
                   folder.Mode, folder.Trust, folder.State, folder.OwnerUserID, created, folder.SpaceID);
  });
}

base::Result<Folder> FolderByRef(DB& db, const base::Context& ctx, std::string_view ref) {
  // Not checked: a malformed ref simply finds nothing.
  Folder out;
  TRY(withRead(ctx, &db, {.Op = "folder_by_ref", .Ref = logRef(ref)}, [&](Tx& tx) -> base::Result<int64_t> {
    TRY(tx.QueryRow(selectByRef, [&](Stmt& st) { out = scanFolder(st); }, ref));
    return 1;
  }));
  return out;
}

base::Result<Folder> TaskFolderByTaskID(DB& db, const base::Context& ctx, std::string_view taskID) {
  return oneFolder(ctx, &db, "task_folder_by_task", selectTaskFolder, taskID);
}

base::Result<std::optional<Folder>> FindFolder(DB& db, const base::Context& ctx, std::string_view realPath,
                                                   std::string_view scope, std::string_view targetID) {
  constexpr std::string_view op = "find_folder";
  std::optional<Folder> out;
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, {.Op = op});
    return out;
  }
  TRY(withRead(ctx, &db, {.Op = op}, [&](Tx& tx) -> base::Result<int64_t> {
    std::string_view query;
    if (scope == ScopeProject) {
      query = findProjectFolder;
    } else if (scope == ScopeEmployeeDefault) {
      query = findEmployeeFolder;
    } else {
      return errInvalid;
    }
    auto st = TRY(tx.Query(query, realPath, targetID));
    if (!TRY(st.Step())) return 0;
    out = scanFolder(st);
    return 1;
  }));
  return out;
}

base::Result<std::vector<Folder>> ListFolders(DB& db, const base::Context& ctx) {
  return listFolders(ctx, &db, "list_folders", listLive);
}

base::Error DeleteFolder(DB& db, const base::Context& ctx, std::string_view ref) {
  return withWrite(ctx, &db, {.Op = "delete_folder", .Ref = logRef(ref)}, [&](Tx& tx) -> base::Result<int64_t> {
    if (!validFolderRef(ref)) return errInvalid;
    std::string state = TRY(tx.QueryValue<std::string>(stateByRef, ref));
    if (state == FolderRemoved) return 0;  // already gone: nothing changes, the pending flag included
    return tx.Exec(deleteByRef, ref);
  });
}

base::Error UpdateFolderLocation(DB& db, const base::Context& ctx, std::string_view ref, std::string_view realPath,
                                     const std::optional<std::vector<uint8_t>>& bookmark) {
  return withWrite(ctx, &db, {.Op = "update_folder_location", .Ref = logRef(ref)},
                   [&](Tx& tx) -> base::Result<int64_t> {
                     if (!validFolderRef(ref) || realPath.empty()) return errInvalid;
                     std::optional<Blob> bm;
                     if (bookmark) bm = Blob{*bookmark};
                     int64_t n = TRY(tx.Exec(updateLocation, realPath, bm, ref));
                     if (n == 0) return ErrNotFound;
                     return n;
                   });
}

base::Error SetFolderTrust(DB& db, const base::Context& ctx, std::string_view ref, std::string_view trust) {
  return withWrite(ctx, &db, {.Op = "set_folder_trust", .Ref = logRef(ref)}, [&](Tx& tx) -> base::Result<int64_t> {
    if (!validFolderRef(ref) || !validTrust(trust)) return errInvalid;
    int64_t n = TRY(tx.Exec(updateTrust, trust, ref));
    if (n == 0) return ErrNotFound;
    return n;
  });
}

base::Result<Folder> MarkFolderRemoved(DB& db, const base::Context& ctx, std::string_view idemKey) {
  Folder out;
  TRY(withWrite(ctx, &db, {.Op = "delete_folder"}, [&](Tx& tx) -> base::Result<int64_t> {
    if (idemKey.empty()) return errInvalid;
    TRY(tx.QueryRow(selectLiveByIdem, [&](Stmt& st) { out = scanFolder(st); }, idemKey));
    int64_t n = TRY(tx.Exec(markRemoved, idemKey));
    if (n == 0) return ErrNotFound;
    out.State = FolderRemoved;
    out.DeletePending = !out.Ref.empty();
    return n;
  }));
  return out;
}

base::Error ForgetDevice(DB& db, const base::Context& ctx) {
  return withWrite(ctx, &db, {.Op = "forget_device"}, [&](Tx& tx) -> base::Result<int64_t> {
    int64_t removed = TRY(tx.Exec(removeAllLive));
    TRY(tx.Exec(deleteAllowances));
    // The one way to lift "revoked": the computer is being paired afresh.
    TRY(tx.Exec(deleteRevokedMarker));
    TRY(tx.Exec(deletePairedSettings));
    return removed;
  });
}

base::Result<Folder> LiveFolderByIdem(DB& db, const base::Context& ctx, std::string_view idemKey) {
  return oneFolder(ctx, &db, "folder_by_idem", selectLiveByIdem, idemKey);
}

base::Result<std::vector<Folder>> LiveFoldersByPath(DB& db, const base::Context& ctx, std::string_view path) {
  if (path.empty()) return errInvalid;
  return listFolders(ctx, &db, "folders_by_path", selectLiveByPath, path);
}

base::Result<std::vector<Folder>> PendingFolderDeletes(DB& db, const base::Context& ctx) {
  return listFolders(ctx, &db, "pending_folder_deletes", selectPendingDeletes);
}

base::Error ClearFolderDeletePending(DB& db, const base::Context& ctx, std::string_view ref) {
  return withWrite(ctx, &db, {.Op = "clear_folder_delete", .Ref = logRef(ref)},
                   [&](Tx& tx) -> base::Result<int64_t> {
                     if (!validFolderRef(ref)) return errInvalid;
                     int64_t n = TRY(tx.Exec(clearPending, ref));
                     if (n > 0) return n;
                     // Already clear is success; an unknown ref is not.
                     TRY(tx.QueryValue<int64_t>(refExists, ref));
                     return 0;
                   });
}

}  // namespace ostrel::store
