// The account a session's commands run as. None (an empty optional) means
// the service's own account.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qevexecutor {

struct RunAs {
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::vector<uint32_t> Groups;  // supplementary group ids
  std::string Home;
  std::string User;
  friend bool operator==(const RunAs&, const RunAs&) = default;
};

}  // namespace qevexecutor
