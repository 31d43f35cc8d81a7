// Atomic replacement of a file below a confined folder, and the commit guard
// through which every change of a folder passes.
//
//   auto dir = TRY(base::fs::ConfinedDir::OpenNoSymlinks(base));
//   auto w = files::writeRootFile(ctx, dir, "out/report.txt", body,
//                                 {.size = n, .max = files::MaxFileBytes, .digest = d, .mode = 0666});
//   if (w.err) ...   // the old file is untouched and no temporary file is left
//
// A caller of a whole request attaches a guard with WithCommit; the guard
// decides whether the final step (the rename, a folder creation) may run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/confined_dir.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "internal/files/errors.h"

namespace ostrel::files {

using CommitAction = std::function<base::Error()>;
// Runs the action (or refuses it); its result is the commit's.
using CommitGuard = std::function<base::Error(const base::Context&, const CommitAction&)>;

// A new context carrying guard for every commit made under it.
base::Context WithCommit(const base::Context& ctx, CommitGuard guard);
// The context's error when it ended; else the guard's answer; else the
// action's own result.
base::Error commitFile(const base::Context& ctx, const CommitAction& action);

struct RootWrite {
  int64_t size = -1;  // expected bytes; negative: unknown
  int64_t max = MaxFileBytes;
  std::string digest;  // expected "sha256:..."; empty: none
  mode_t mode = 0666;  // for a new file (the umask applies)
  CommitAction beforeRename;
};

struct WriteResult {
  std::string digest;
  int64_t bytes = 0;  // copied so far, also on failure
  base::Error err;
};

// Writes body to rel below dir through an exclusive ".ostrel-<16 hex>.tmp"
// file beside it, renamed over rel in a commit. On failure the old file and
// its mode are untouched and the temporary file is gone.
WriteResult writeRootFile(const base::Context& ctx, const base::fs::ConfinedDir& dir, std::string_view rel,
                          base::http::Reader& body, const RootWrite& opts);

struct ExistingFile {
  mode_t perm = 0;
  bool existed = false;
};
// The destination's permission bits when it is a regular file; a folder,
// link or special file is refused.
base::Result<ExistingFile> existingPerm(const base::fs::ConfinedDir& dir, std::string_view rel);

// Creates every missing folder of relFolder below dir (0777 less the umask)
// in one commit.
base::Error makeFolders(const base::Context& ctx, const base::fs::ConfinedDir& dir, std::string_view relFolder);

}  // namespace ostrel::files
