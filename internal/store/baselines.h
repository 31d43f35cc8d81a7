// Session baselines (a snapshot of the session's folder taken at its first
// launch) and change lists (the paths changed since). The operations are
// methods of DB (db.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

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

}  // namespace ostrel::store
