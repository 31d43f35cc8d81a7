// File-tool targets, root handles, the access check and the commit step.
// Every path an agent gives is turned into a target: a root folder (the
// session's workspace, one of its mounts, or "/" for an outside file) and a
// path relative to it. The host's FileAccess hook judges the target; every
// file operation goes through a confined handle on the root; every change
// passes the commit step, which asks the hook again at the moment of writing
// and lets the host's commit hook wrap (serialise or refuse) the write.
//
//   ctx = qevexecutor::withWriteApproval(ctx, "write");
//   if (auto err = qevexecutor::checkFileAccess(core, ctx, s, agent, callID, "write", in)) return refusalError(err);
//   auto commit = qevexecutor::writeCommit(core, ctx, s, agent, callID, "write", in);
//   TRY(qevexecutor::withRoot(s, in.Path, true, [&](const base::fs::ConfinedDir& d, const std::string& rel) {...}));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/confined_dir.h"
#include "base/context.h"
#include "base/error.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/mounts.h"
#include "qev-executor-sdk/core/tools.h"

namespace qevexecutor {

// One file-tool access as the host's FileAccess hook sees it.
struct FileAccessRequest {
  std::string SessionID;
  std::string AgentSessionID;  // may be empty
  std::string Tool;            // "read", "write", "edit", "glob" or "grep"
  std::string ToolCallID;
  std::string Operation;  // "read" or "write"
  // Relative to the workspace ("." for itself) or to the mount folder; for
  // an outside target the absolute, cleaned path.
  std::string Path;
  std::string Mount;  // the mount's name, or empty
  bool Outside = false;
};

// A resolved path: the root it lies under and the path relative to it.
struct FileTarget {
  std::optional<LocalSessionMount> mount;
  std::string outside;  // "/" for an outside target, else empty
  std::string rel;      // cleaned, local; "." for the root itself

  // The path as the agent is shown it: relative to the workspace, or
  // absolute for a mount or an outside target.
  std::string show(std::string_view relPath) const;
};

// A refusal by the FileAccess hook; its text is the hook's error's text and
// it wraps that error.
struct FileAccessError : base::ErrorDetail {};

// The text when a write names a path read-only in its mount.
// relPath of a session: empty -> "."; "path %q is outside the session workspace".
base::Result<std::string> relPath(const CoreSession& s, std::string_view p);
// The outside target of an absolute path.
FileTarget outsideTarget(std::string_view p);
// Resolves p for a session (workspace first, then mounts, then outside).
base::Result<FileTarget> target(const CoreSession& s, std::string_view p, bool write);
// A confined handle on the target's root.
base::Result<base::fs::ConfinedDir> openTarget(const CoreSession& s, const FileTarget& t);
// Resolves p, opens its root, runs fn with the handle and the relative path,
// and closes the root.
base::Error withRoot(const CoreSession& s, std::string_view p, bool write,
                     const std::function<base::Error(const base::fs::ConfinedDir&, const std::string&)>& fn);

// The guard every file tool passes: a run-as session is refused.
base::Error withFileIdentity(const CoreSession& s);

// The hook's judgement of one call's accesses (none when allowed).
base::Error checkFileAccess(Core& core, const base::Context& ctx, const CoreSession& s, std::string_view agentSessionID,
                            std::string_view toolCallID, std::string_view tool, const ToolInput& in);
// (code, detail) of a refusal by the hook, or nothing when err is none.
std::optional<std::pair<std::string, std::string>> fileAccessRefusal(const base::Error& err);
// A refusal as "code: detail"; any other error unchanged.
base::Error refusalError(const base::Error& err);
// Marks the context as already checked by the caller (the local route).
base::Context withFileAccessChecked(const base::Context& ctx);

// Gives "write" and "edit" calls one approval cell for their lifetime.
base::Context withWriteApproval(const base::Context& ctx, std::string_view tool);
// For the host's hook: at the first check an empty path and a function that
// records an approved path; at the commit step the recorded path and no
// function; without a cell, neither.
std::pair<std::string, std::function<void(const std::string&)>> FileWriteApproval(const base::Context& ctx);

// A mutation changes the file and returns an error; a commit function runs
// one mutation through the commit step.
using FileMutation = std::function<base::Error()>;
using FileCommitFunc = std::function<base::Error(const FileMutation&)>;
// The commit function of one call.
FileCommitFunc writeCommit(Core& core, const base::Context& ctx, const CoreSession& s, std::string agentSessionID,
                           std::string toolCallID, std::string tool, ToolInput in);
// The commit-time re-check.
base::Error checkWriteCommit(Core& core, const base::Context& ctx, const CoreSession& s,
                             std::string_view agentSessionID, std::string_view toolCallID, std::string_view tool,
                             const ToolInput& in);

}  // namespace qevexecutor
