// Unpacking an update's zip where no ditto does it.
//
//   if (auto err = install::Unzip("/tmp/new.zip", emptyDir)) return err;
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ostrel::install {

// What one unpacking may write before it stops with ErrUnzipTooLarge. The
// bytes written may be at most MaxRatio times the zip's own size, or
// RatioFloor where that is more, so that a small zip cannot fill the disk
// before its signature was looked at.
struct UnzipLimits {
  uint64_t MaxBytes = uint64_t(4) << 30;     // 4 GiB in all
  uint64_t MaxEntries = 200000;              // files, folders and links
  uint64_t MaxRatio = 100;                   // bytes written per byte of zip
  uint64_t RatioFloor = uint64_t(64) << 20;  // 64 MiB
};

inline const base::Error ErrUnzipTooLarge = base::New("unzip: the zip unpacks to more than allowed");
inline const base::Error ErrUnzipLink = base::New("unzip: a link may lead out of the folder");

// Unpacks a zip into dir (an empty folder), refusing absolute names, "..",
// links whose target is absolute or holds "..", and zips past the limits.
// A refused zip may leave a part of itself in dir, never anything outside.
base::Error Unzip(const std::string& zip, const std::string& dir, const UnzipLimits& limits = {});

}  // namespace ostrel::install
