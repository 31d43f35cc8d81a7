// Network allowances: for one agent session, or for a folder and so for
// every session whose grant is bound to it.
#pragma once

#include <string>

#include "base/clock.h"

namespace ostrel::store {

// A folder whose sessions may use the network.
struct NetworkAllowance {
  std::string FolderRef;
  std::string FolderName;  // shown when listing; the ref when none was usable
  base::TimePoint CreatedAt;

  friend bool operator==(const NetworkAllowance&, const NetworkAllowance&) = default;
};

}  // namespace ostrel::store
