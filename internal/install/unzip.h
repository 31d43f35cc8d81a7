// Unpacking an update's zip where no ditto does it.
//
//   if (auto err = install::Unzip("/tmp/new.zip", emptyDir)) return err;
#pragma once

#include <string>

#include "base/error.h"

namespace ostrel::install {

// Unpacks a zip into dir (an empty folder), refusing absolute names, ".."
// and links that lead out of dir.
base::Error Unzip(const std::string& zip, const std::string& dir);

}  // namespace ostrel::install
