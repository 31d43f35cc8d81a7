// Folder bookmarks: bytes kept in a folder's row from which the folder is
// found again after the person moved it or gave it another name. Never logged.
//
//   auto bm = TRY(admission::CreateBookmark("/home/me/project"));
//   auto r = TRY(admission::ResolveBookmark(bm));   // r.Path, r.Stale
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::admission {

// The answer of both operations on a platform without bookmarks; Linux has
// them (the emulation) and never gives it.
inline const base::Error ErrBookmarkUnsupported =
    base::New("admission: folder bookmarks are not supported on this platform");

struct ResolvedBookmark {
  std::string Path;
  bool Stale = false;
};

base::Result<std::vector<uint8_t>> CreateBookmark(std::string_view path);
base::Result<ResolvedBookmark> ResolveBookmark(const std::vector<uint8_t>& data);

// The replaceable entries the root code calls (tests swap them).
extern std::function<base::Result<std::vector<uint8_t>>(std::string_view)> createBookmark;
extern std::function<base::Result<ResolvedBookmark>(const std::vector<uint8_t>&)> resolveBookmark;

}  // namespace ostrel::admission
