// Session grants: the grant each agent session is bound to (sessions), the
// token ids a renewal replaced (renewed_grants) and the sessions stopped on
// this computer (revoked_sessions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/store/db.h"

namespace ostrel::store {

// A bound grant that nears its expiry.
struct GrantToRenew {
  std::string SessionID;
  std::string JTI;
  std::string FolderRef;
  base::TimePoint Expiry;

  friend bool operator==(const GrantToRenew&, const GrantToRenew&) = default;
};

// ---- Operations (grants.cc) ----

// Binds a verified grant to the session, or renews the session's grant.
// ErrConflict for a reused, replaced or non-extending grant.
base::Error BindGrantInSpace(DB& db, const base::Context& ctx, std::string_view jti, std::string_view sessionID,
                             std::string_view folderRef, std::string_view spaceID, base::TimePoint expiry);
base::Result<std::string> SessionSpace(DB& db, const base::Context& ctx, std::string_view sessionID);
// Grants expiring in (now, before] of sessions not revoked, soonest first.
base::Result<std::vector<GrantToRenew>> GrantsToRenew(DB& db, const base::Context& ctx, base::TimePoint now,
                                                      base::TimePoint before);
// Deletes grants that expired before the time; answers the sessions deleted.
base::Result<int64_t> PruneGrants(DB& db, const base::Context& ctx, base::TimePoint expiredBefore);
// Records the session as stopped and deletes its "starting" process rows.
base::Error RevokeSession(DB& db, const base::Context& ctx, std::string_view sessionID);
// Revoked, or its grant has expired.
base::Result<bool> SessionRevoked(DB& db, const base::Context& ctx, std::string_view sessionID);
// Expired sessions not yet revoked or still with live processes.
base::Result<std::vector<std::string>> ExpiredSessionsToStop(DB& db, const base::Context& ctx, base::TimePoint now);

}  // namespace ostrel::store
