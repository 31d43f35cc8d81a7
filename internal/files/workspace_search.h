// The agent's three search tools inside a folder: grep (matching lines),
// glob (matching paths) and list_files (one folder's entries).
//
//   files::SearchInput in{.Tool = "grep", .Path = "src", .Pattern = "TODO\\(\\w+\\)", .Glob = "*.c"};
//   auto text = TRY(files::WorkspaceSearch(ctx, "/home/me/proj", "src", in));
//   // "src/main.c:12:// TODO(ann): ..." one result a line
//
// A search never leaves the folder, lists links without following them,
// reads only regular files with one hard link, and stops at 8192 bytes of
// results, 10000 entries visited or 64 MiB read, answering what it found and
// a note asking to narrow the search. Result lines name files in the form of
// the path the agent gave (in.Path).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::files {

struct SearchInput {
  std::string Tool;     // "grep", "glob" or "list_files"
  std::string Path;     // the search root as the agent wrote it; may be empty
  std::string Pattern;  // the regular expression (grep) or path pattern (glob)
  std::string Glob;     // grep's file-name filter; may be empty
};

inline constexpr size_t MaxSearchText = 8192;
inline constexpr int64_t MaxSearchEntries = 10000;
inline constexpr int64_t MaxSearchScanBytes = 67108864;
// Longest line grep takes; a longer one ends the search of its file.
inline constexpr size_t MaxSearchLine = 65536;
inline constexpr std::string_view SearchLimitNote = "[Search limit reached. Narrow the folder or pattern.]";

// raw is the search root below folder ("" or "." for folder itself).
base::Result<std::string> WorkspaceSearch(const base::Context& ctx, std::string_view folder, std::string_view raw,
                                          const SearchInput& in);

}  // namespace ostrel::files
