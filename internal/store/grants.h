// Session grants: the grant each agent session is bound to (sessions), the
// token ids a renewal replaced (renewed_grants) and the sessions stopped on
// this computer (revoked_sessions).
#pragma once

#include <string>

#include "base/clock.h"

namespace ostrel::store {

// A bound grant that nears its expiry.
struct GrantToRenew {
  std::string SessionID;
  std::string JTI;
  std::string FolderRef;
  base::TimePoint Expiry;

  friend bool operator==(const GrantToRenew&, const GrantToRenew&) = default;
};

}  // namespace ostrel::store
