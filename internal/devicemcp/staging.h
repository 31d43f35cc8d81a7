// Staging of node programs: before a stdio server that is node running a
// JavaScript file starts, the program (its package, or the file alone) is
// copied into a private folder and the command points at the copy, so the
// process runs from a copy nobody else can change. Other commands pass
// unchanged.
//
//   auto staged = TRY(devicemcp::StageNodeEntry(ctx, argv, base, protectedPaths));
//   ... run staged.Argv ...; staged.Cleanup();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::devicemcp {

inline constexpr size_t MaxStagedEntries = 8192;
inline constexpr int64_t MaxStagedFileBytes = int64_t{32} << 20;
inline constexpr int64_t MaxStagedBytes = int64_t{128} << 20;
inline constexpr size_t MaxPackageJSONBytes = 131072;
inline constexpr int MaxPackageSearch = 8;

struct StagedProgram {
  std::vector<std::string> Argv;
  // Removes the staging folder (never following a link); does nothing when
  // nothing was staged.
  std::function<void()> Cleanup;
};

// ErrConfig or ErrDenied on failure; no staging folder is left then.
base::Result<StagedProgram> StageNodeEntry(const base::Context& ctx, const std::vector<std::string>& argv,
                                           const std::string& stagingBase,
                                           const std::vector<std::string>& protectedPaths);

namespace detail {
bool isJSEntry(std::string_view path);
bool withinPath(std::string_view path, std::string_view folder);
// Runs, when set, with a file's path relative to its source folder between
// its size check and its copy: tests change the file there. Set only while
// nothing is staged.
std::function<void(const std::string& rel)>& copyHookForTest();
}  // namespace detail

}  // namespace ostrel::devicemcp
