// Session workspaces: where a session's folder lies under the work root, how
// it is created and handed to the session's account, and how paths and
// working directories that tools name are kept inside it. The core's
// sessions call these with their own fields.
//
//   auto dir = qevexecutor::workspaceFolder(root, "cloud", "sess_1");   // root/cloud/sess_1
//   TRY(qevexecutor::createWorkspace(dir, runAs, /*sessionRunAs=*/true));
//   auto cwd = TRY(qevexecutor::resolveCwd(dir, {root}, "sub"));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "qev-executor-sdk/core/run_as.h"

namespace qevexecutor {

// One ASCII letter or digit, then up to 127 letters, digits, "_", "." or "-".
// Session ids that match name their folder as they are; brain names must match.
bool validSessionID(std::string_view id);

// The folder name of a session: the id when it matches the pattern, else the
// "_" and the lower-case hexadecimal of its bytes ("a/b" -> "_612f62"), a
// form no valid id can take.
std::string workspaceName(std::string_view id);

// workRoot/brain/workspaceName(id), cleaned.
std::string workspaceFolder(std::string_view workRoot, std::string_view brain, std::string_view id);

// Creates the workspace folder and its missing parents. An existing folder
// is left as it is. With sessionRunAs the missing intermediate folders get
// mode 0711 (the account passes through, the service keeps them); the
// workspace (and, without sessionRunAs, every created folder) gets 0700 and
// is handed to runAs without following links.
base::Error createWorkspace(const std::string& folder, const std::optional<RunAs>& runAs, bool sessionRunAs);

// A path kept inside the workspace without following links: empty means the
// workspace, a relative path is joined to it; "path %q is outside the
// session workspace" otherwise.
base::Result<std::string> resolveInWorkspace(const std::string& workspace, std::string_view path);

// Whether path (links followed) is the same file as one of the work roots.
bool isWorkRoot(const std::vector<std::string>& workRoots, const std::string& path);

// A working directory inside the workspace after following links; a work
// root (or alias) means the workspace itself. Errors: "work root: " + cause,
// "cwd: " + cause, "cwd must be under the executor work root".
base::Result<std::string> resolveCwd(const std::string& workspace, const std::vector<std::string>& workRoots,
                                     std::string_view cwd);

// Whether target (clean, absolute) is root or lies beneath it.
bool pathWithin(std::string_view root, std::string_view target);
// The path with every link followed (realpath); a missing path is a
// PathError "lstat".
base::Result<std::string> followLinks(const std::string& path);

}  // namespace qevexecutor
