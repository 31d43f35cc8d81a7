// Where the computer-use helper app is installed; the configuration derives
// the default driver path from it.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::config {

// <home>/Library/Application Support/<dirName>/Computer Use/<dirName> Computer Use.app
// for the current brand; "" when the home folder ($HOME) is unknown, empty or
// not absolute. Builds the path only; the app need not exist.
std::string InstalledHelperApp();
// The same for a given home folder.
std::string HelperAppIn(std::string_view home);

}  // namespace ostrel::config
