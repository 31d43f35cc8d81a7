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

}  // namespace ostrel::store
