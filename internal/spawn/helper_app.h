// Where the computer-use helper app is installed.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::spawn {

// <home>/Library/Application Support/<dirName>/Computer Use/<dirName> Computer Use.app
// for the current brand; "" when the home folder ($HOME) is unknown, empty or
// not absolute. Builds the path only; the app need not exist.
std::string InstalledHelperApp();
// The same for a given home folder.
std::string HelperAppIn(std::string_view home);

}  // namespace ostrel::spawn
