// Session folders under the session files root (made, last used, recycled)
// and the ledger of uploaded outputs. The operations are free functions
// on the DB handle, below.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/store/db.h"

namespace ostrel::store {

struct SessionDir {
  std::string ID;                // the agent session id
  base::TimePoint CreatedAt;
  base::TimePoint LastActiveAt;  // CreatedAt when no process used it yet
  base::TimePoint RecycledAt;    // the zero time while not recycled
};

// ---- Operations (session_dirs.cc) ----

// The session's folder exists and was used at `at`; clears a recycling.
base::Error TouchSessionDir(DB& db, const base::Context& ctx, std::string_view sessionID, base::TimePoint at);
// Every session folder, by creation time, then id.
base::Result<std::vector<SessionDir>> SessionDirs(DB& db, const base::Context& ctx);
// The session's folder was recycled at `at`; the first time stays.
base::Error MarkSessionDirRecycled(DB& db, const base::Context& ctx, std::string_view sessionID, base::TimePoint at);
// The output with this path key was uploaded with this digest at `at`.
base::Error RecordOutputUpload(DB& db, const base::Context& ctx, std::string_view sessionID, std::string_view pathKey,
                               std::string_view digest, base::TimePoint at);
// The session's ledger: path key to digest.
base::Result<std::map<std::string, std::string>> OutputUploads(DB& db, const base::Context& ctx,
                                                               std::string_view sessionID);
base::Error DeleteOutputUploads(DB& db, const base::Context& ctx, std::string_view sessionID);

}  // namespace ostrel::store
