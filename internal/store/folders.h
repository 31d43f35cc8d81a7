// Rows of registered folders (local_folders). A row is written before the
// folder is registered with the server and completed once the server gave
// it a reference; rows are never deleted, a folder that goes away stays as a
// "removed" row, flagged while its deletion on the server is still owed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/store/db.h"

namespace ostrel::store {

// Scopes.
inline constexpr std::string_view ScopeProject = "project";
inline constexpr std::string_view ScopeEmployeeDefault = "employee_default";
inline constexpr std::string_view ScopeTask = "task";
// Modes.
inline constexpr std::string_view FolderReadOnly = "ro";
inline constexpr std::string_view FolderReadWrite = "rw";
// Trust.
inline constexpr std::string_view FolderTrusted = "trusted";
inline constexpr std::string_view FolderRestricted = "restricted";
inline constexpr std::string_view FolderRevoked = "revoked";
// States.
inline constexpr std::string_view FolderRegistering = "registering";
inline constexpr std::string_view FolderActive = "active";
inline constexpr std::string_view FolderRemoved = "removed";

struct Folder {
  std::string IdemKey;      // chosen by the writer; a repeated put updates the same row
  std::string Ref;          // the server's reference; empty while registering
  std::string ProjectID;    // scope "project" only
  std::string EmployeeID;   // scope "employee_default" only
  std::string Name;
  std::string Path;         // resolved absolute path
  std::string TaskID;       // scope "task" only
  std::optional<std::vector<uint8_t>> Bookmark;
  std::string Scope;
  std::string Mode;
  std::string Trust;
  std::string State;
  std::string OwnerUserID;
  base::TimePoint CreatedAt;  // zero: the time of the first put
  bool DeletePending = false;
  std::string SpaceID;      // empty for none

  friend bool operator==(const Folder&, const Folder&) = default;
};

// ---- Operations (folders.cc) ----

// Inserts the folder or overwrites the row with its IdemKey (all but the
// key and the creation time). ErrConflict on a clash of ref or live path.
base::Error PutFolder(DB& db, const base::Context& ctx, const Folder& folder);
// The row with that ref, in any state.
base::Result<Folder> FolderByRef(DB& db, const base::Context& ctx, std::string_view ref);
// The newest "task" row of that task, in any state.
base::Result<Folder> TaskFolderByTaskID(DB& db, const base::Context& ctx, std::string_view taskID);
// The live row of that path for a project or employee; nullopt when none.
base::Result<std::optional<Folder>> FindFolder(DB& db, const base::Context& ctx, std::string_view realPath,
                                               std::string_view scope, std::string_view targetID);
// Every live row, oldest first.
base::Result<std::vector<Folder>> ListFolders(DB& db, const base::Context& ctx);
// Removes the row without owing a deletion to the server.
base::Error DeleteFolder(DB& db, const base::Context& ctx, std::string_view ref);
base::Error UpdateFolderLocation(DB& db, const base::Context& ctx, std::string_view ref, std::string_view realPath,
                                 const std::optional<std::vector<uint8_t>>& bookmark);
base::Error SetFolderTrust(DB& db, const base::Context& ctx, std::string_view ref, std::string_view trust);
// Removes the live row, owing its deletion to the server when it has a
// ref; answers the row as it now stands.
base::Result<Folder> MarkFolderRemoved(DB& db, const base::Context& ctx, std::string_view idemKey);
// Unpairing: every live folder removed, folder network allowances, the
// "revoked" marker and the remote-screen and full-access settings gone.
base::Error ForgetDevice(DB& db, const base::Context& ctx);
base::Result<Folder> LiveFolderByIdem(DB& db, const base::Context& ctx, std::string_view idemKey);
base::Result<std::vector<Folder>> LiveFoldersByPath(DB& db, const base::Context& ctx, std::string_view path);
// Rows whose deletion is still owed to the server.
base::Result<std::vector<Folder>> PendingFolderDeletes(DB& db, const base::Context& ctx);
base::Error ClearFolderDeletePending(DB& db, const base::Context& ctx, std::string_view ref);

}  // namespace ostrel::store
