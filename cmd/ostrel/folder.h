// `folder add|list|remove`: which folders agents may use. Everything goes
// through the running service, which owns the folder table and the
// registration with the server. Adding asks for a typed "yes" on the
// controlling terminal.
//
//   TRY(cmd::RunFolderAdd(ctx, e, "~/src/app", {.Project = "prj_1"}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/ostrel/cli.h"

namespace ostrel::cmd {

// A folder as the service shows it; `CreatedAt` is kept as the service wrote
// it, so --json writes the record unchanged.
struct FolderView {
  std::string Ref;
  std::string Scope;
  std::string ProjectID;
  std::string EmployeeID;
  std::string TaskID;
  std::string Name;
  std::string Path;
  std::string Mode;
  std::string Trust;
  std::string State;
  std::string CreatedAt;
  std::string SpaceID;
};
base::Error DecodeJSON(const base::json::Value& v, FolderView& out);
base::json::Value ToJSON(const FolderView& f);

struct FolderAddFlags {
  std::string Project;
  std::string Employee;
};

base::Error RunFolderAdd(const base::Context& ctx, Env& e, std::string_view path, const FolderAddFlags& flags);
base::Error RunFolderList(const base::Context& ctx, Env& e);
base::Error RunFolderRemove(const base::Context& ctx, Env& e, std::string_view arg);

// The pieces, each usable alone.
std::string purpose(const FolderView& f);
std::string accessText(std::string_view mode);
// True for a path at or below Desktop, Documents, Downloads or
// Library/Mobile Documents of home (skipped when home is empty), or /Volumes.
bool privacyProtected(std::string_view path, std::string_view home);
std::string folderPrompt(std::string_view path, std::string_view scope, std::string_view id, bool protectedPlace);
base::Error folderAddError(base::Error err);
std::string folderTable(const std::vector<FolderView>& folders);

}  // namespace ostrel::cmd
