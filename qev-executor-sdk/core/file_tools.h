// The core's file tools: read, write, edit, glob and grep. Each works on a
// target resolved and opened by file_access.h, so it only ever sees a
// confined root handle and a path relative to it; write and edit change a
// file only inside the commit step, in one whole-file write. Results are
// plain texts meant for a model.
//
//   auto out = core->options().FileTool(ctx, session, call, input);   // serveFileTool unless one is given
//   auto out = TRY(qevexecutor::readTool(ctx, session, {.Path = "notes.md", .Offset = 4, .Limit = 3}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/file_access.h"
#include "qev-executor-sdk/core/tools.h"

namespace qevexecutor {

// One (path, line number) of a grep, handed beside the text so that paths
// holding ":" group right. A tool route that wants them puts an empty slot in
// the context; the file tools fill it.
struct GrepMatchesSlot {
  std::shared_ptr<std::optional<std::vector<GrepMatch>>> matches;
};
// Fills the context's slot, when there is one.
void reportGrepMatches(const base::Context& ctx, std::vector<GrepMatch> matches);

inline constexpr int64_t readDefaultLines = 2000;
inline constexpr size_t readMaxBytes = 131072;
inline constexpr int64_t readCountBytes = 67108864;
inline constexpr size_t grepMaxHits = 200;
inline constexpr size_t globMaxMatches = 1000;
// Largest file an edit reads.
inline constexpr int64_t editMaxBytes = 67108864;
inline constexpr size_t grepMaxLine = 65536;
inline constexpr mode_t fileToolFileMode = 0600;
inline constexpr mode_t fileToolDirMode = 0700;

// The route of one core file-tool call: the write-approval cell, the access
// check (a refusal fails the call with its text), then the tool with the
// commit function of this call.
base::Result<ToolOutput> serveFileTool(Core& core, const base::Context& ctx, CoreSession& s, const ToolCallParams& call,
                                       const ToolInput& in);

// The dispatcher: "edit", "glob", "read", "write", anything else grep.
// The tools stop within one buffer once ctx ends.
base::Result<ToolOutput> runFileTool(const base::Context& ctx, CoreSession& s, std::string_view tool,
                                     const FileCommitFunc& commit, const ToolInput& in);

base::Result<ToolOutput> readTool(const base::Context& ctx, CoreSession& s, const ToolInput& in);
// The line formatter of read, over an open file.
base::Result<ToolOutput> readFrom(const base::Context& ctx, base::fs::File& f, const ToolInput& in);
// Reads a file outside every root (a background command's output file). A
// final link is refused and the file must be a regular file, so a file
// swapped for a link or a pipe after the caller checked it is not read.
base::Result<ToolOutput> readPath(CoreSession& s, const std::string& absPath, const ToolInput& in);
base::Result<ToolOutput> writeTool(CoreSession& s, const FileCommitFunc& commit, const ToolInput& in);
base::Result<ToolOutput> editTool(const base::Context& ctx, CoreSession& s, const FileCommitFunc& commit,
                                  const ToolInput& in);
// The number of non-overlapping matches of old_string; the file is written
// only for exactly one match, or for any match with replaceAll. A file over
// editMaxBytes is refused before it is read.
base::Result<int> editFile(const base::Context& ctx, CoreSession& s, const FileCommitFunc& commit, const ToolInput& in,
                           bool replaceAll);
base::Result<ToolOutput> globFiles(const base::Context& ctx, CoreSession& s, const ToolInput& in);
base::Result<ToolOutput> grepFiles(const base::Context& ctx, CoreSession& s, const ToolInput& in);

}  // namespace qevexecutor
