// Session baselines (a snapshot of the session's folder taken at its first
// launch) and change lists (the paths changed since). The operations are
// free functions on the DB handle, below.
#pragma once

#include <cstddef>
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

// Limits of one baseline and one change list.
inline constexpr size_t MaxBaselineFiles = 2000;
inline constexpr size_t MaxSessionChanges = 2000;
inline constexpr size_t MaxBaselineContent = 262144;
inline constexpr size_t MaxRelLength = 512;

// Change kinds.
inline constexpr std::string_view ChangeAdded = "added";
inline constexpr std::string_view ChangeModified = "modified";
inline constexpr std::string_view ChangeDeleted = "deleted";

struct BaselineMeta {
  std::string FolderRef;
  int64_t FileCount = 0;
  bool Truncated = false;  // the walk stopped early at its file cap
  base::TimePoint At;      // when the baseline was saved
};

struct BaselineFile {
  std::string Rel;         // a path for which ValidRel holds
  int64_t Size = 0;        // the file's size in bytes
  bool Binary = false;     // a binary file has no content
  bool Truncated = false;  // the file is larger than its content
  std::string Digest;      // 64 lower-case hex digits
  std::string Content;     // the text content (bytes), at most MaxBaselineContent
};

struct SessionChange {
  int64_t Seq = 0;     // 1 upward; ignored when storing
  std::string Kind;    // "added", "modified" or "deleted"
  std::string Rel;
  base::TimePoint At;  // when the list was stored; ignored when storing
};

// Whether rel is a valid path relative to a folder root: 1 to 512 bytes, no
// backslash, parts separated by single "/" that are neither empty, "." nor
// "..", and no control character (below U+0020, or U+007F).
bool ValidRel(std::string_view rel);

// ---- Operations (baselines.cc) ----

// The session's baseline, nullopt when none was saved.
base::Result<std::optional<BaselineMeta>> Baseline(DB& db, const base::Context& ctx, std::string_view sessionID);
// Saves the session's first baseline; a later save changes nothing.
base::Error SaveBaseline(DB& db, const base::Context& ctx, std::string_view sessionID, std::string_view folderRef,
                         bool truncated, const std::vector<store::BaselineFile>& files);
// The baseline's files by path (byte order), without their content.
base::Result<std::vector<store::BaselineFile>> ListBaseline(DB& db, const base::Context& ctx,
                                                            std::string_view sessionID);
// One baseline file with its content, nullopt when there is none.
base::Result<std::optional<store::BaselineFile>> ReadBaselineFile(DB& db, const base::Context& ctx,
                                                                  std::string_view sessionID, std::string_view rel);
// The folder reference of the session's grant; ErrNotFound without one.
base::Result<std::string> SessionFolder(DB& db, const base::Context& ctx, std::string_view sessionID);
// Replaces the session's change list (only Kind and Rel are used).
base::Error ReplaceSessionChanges(DB& db, const base::Context& ctx, std::string_view sessionID,
                                  const std::vector<SessionChange>& changes);
base::Result<std::vector<SessionChange>> ListSessionChanges(DB& db, const base::Context& ctx,
                                                            std::string_view sessionID);

}  // namespace ostrel::store
