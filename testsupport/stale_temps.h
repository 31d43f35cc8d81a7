// Temporary files as an atomic writer leaves them, for the tests of the
// stores that sweep their own stale ones when they are opened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct PlantedTemp {
  std::string Name;
  bool Swept = false;  // whether the store's sweep must remove it
};

// Plants in dir, with this temporary prefix: the copy of a writer killed two
// minutes ago (swept), the copy of a writer still at work (kept), an old
// file whose name only starts like one (kept) and an old folder with a
// temporary name (kept). Empty when they could not be planted.
std::vector<PlantedTemp> PlantTemps(const std::string& dir, std::string_view prefix);

// Whether dir/name still exists (without following a link).
bool Present(const std::string& dir, const std::string& name);

}  // namespace testsupport
