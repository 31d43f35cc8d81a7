// Reading, writing and editing single files inside a folder for an agent's
// file tools, and the path routines they share with the workspace search.
//
//   auto text = TRY(files::WorkspaceRead(ctx, "/home/me/proj", "src/main.c", /*offset=*/40, /*limit=*/20));
//   auto n = TRY(files::WorkspaceWrite(ctx, "/home/me/proj", "notes/todo.md", body, authorize));
//   auto m = TRY(files::WorkspaceEdit(ctx, "/home/me/proj", "src/main.c", "old", "new", authorize));
//
// A path never leaves its folder; no folder on the way to a written file may
// be a link or change while it is opened; only regular files with one hard
// link are read or edited; protected places are never written; a written file
// appears whole and only after the commit guard of the context and the
// caller's authorize agreed; an edit of a file that changed after it was read
// is refused. Every failure carries a files::Error for the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/confined_dir.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"

namespace ostrel::files {

// Reason codes of the workspace tools (besides those of errors.h).
inline constexpr std::string_view CodeFileNotFound = "file_not_found";
inline constexpr std::string_view CodeFilePermission = "file_permission";
inline constexpr std::string_view CodeEditMatch = "edit_match";
inline constexpr std::string_view CodeFileChanged = "file_changed";
inline constexpr std::string_view CodeSearchPattern = "search_pattern";

// Largest file an edit takes, and the most a read scans from a file's start.
inline constexpr int64_t MaxEditBytes = 67108864;
inline constexpr int64_t MaxReadScanBytes = 67108864;
// Most text one read returns before its truncation note.
inline constexpr size_t MaxReadText = 8192;
// Bytes a read takes at most as one piece of a line.
inline constexpr size_t ReadPieceBytes = 4096;
inline constexpr std::string_view ReadTruncatedNote =
    "\n[Output truncated. Use offset and limit to read a smaller range.]";

// Asked at the commit point of a write or edit; its error aborts the commit
// and is returned unchanged. May be empty.
using AuthorizeCommit = std::function<base::Error()>;

// Lines offset.. (from 1; 0 or less is 1) of the file, at most limit lines
// (0 or less: no limit), at most 8192 bytes and then a note.
base::Result<std::string> WorkspaceRead(const base::Context& ctx, std::string_view folder, std::string_view raw,
                                        int64_t offset, int64_t limit);
// Replaces (or makes) the file with content; missing folders are made 0700,
// a new file 0600, a replaced file keeps its bits. Returns the bytes written.
base::Result<int64_t> WorkspaceWrite(const base::Context& ctx, std::string_view folder, std::string_view raw,
                                     std::string_view content, const AuthorizeCommit& authorize);
// Replaces the one occurrence of oldText by newText. Returns the bytes written.
base::Result<int64_t> WorkspaceEdit(const base::Context& ctx, std::string_view folder, std::string_view raw,
                                    std::string_view oldText, std::string_view newText,
                                    const AuthorizeCommit& authorize);

// ---- Path routines shared with the search ----

// raw (relative to folder, or absolute below it) as a clean relative path,
// lexically; links are left to the opens.
base::Result<std::string> workspacePath(std::string_view folder, std::string_view raw);
// workspacePath, refusing protected places.
base::Result<std::string> workspaceWritePath(std::string_view folder, std::string_view raw);
// message + the wording for a missing path, a denial or any other failure.
base::Error workspaceReadFailure(std::string_view message, const base::Error& err);
// A handle on folder (its path followed as the system does).
base::Result<base::fs::ConfinedDir> openWorkspaceFolder(std::string_view folder);
// The handle of dir below folder ("." is folder itself), opened one name at
// a time, never through a link; with create, missing folders are made 0700
// through the commit guard.
base::Result<base::fs::ConfinedDir> workspaceParent(const base::Context& ctx, std::string_view folder,
                                                    std::string_view dir, bool create);
// One folder step of workspaceParent.
base::Result<base::fs::ConfinedDir> workspaceSubdir(const base::Context& ctx, const base::fs::ConfinedDir& dir,
                                                    std::string_view name, bool create);
// rel below dir, opened for reading when it is a regular file with one hard
// link (checked again on the open descriptor); never waits on a pipe.
base::Result<base::fs::File> openWorkspaceRead(const base::fs::ConfinedDir& dir, std::string_view rel);

namespace detail {
// Called between examining an entry and opening it (a file to read or a
// folder on the way), with the name examined; for tests of swaps. Returns the
// previous hook; nullptr removes it.
using ExamineHook = void (*)(std::string_view name);
ExamineHook SetExamineHookForTesting(ExamineHook hook);
}  // namespace detail

}  // namespace ostrel::files
