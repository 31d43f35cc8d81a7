// Session folders under the session files root (made, last used, recycled)
// and the ledger of uploaded outputs. The operations are methods of DB
// (db.h).
#pragma once

#include <string>

#include "base/clock.h"

namespace ostrel::store {

struct SessionDir {
  std::string ID;                // the agent session id
  base::TimePoint CreatedAt;
  base::TimePoint LastActiveAt;  // CreatedAt when no process used it yet
  base::TimePoint RecycledAt;    // the zero time while not recycled
};

}  // namespace ostrel::store
