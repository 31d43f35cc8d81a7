// The folder bookmark C layer. On Linux a bookmark is a small versioned
// record of the folder's device, inode, birth time and path; resolving finds
// the folder at its recorded path, else by a bounded search (same device, no
// link followed) below the recorded parent and the home folder. A folder is
// the bookmarked one only when all three match: file systems hand a removed
// folder's inode to the next new one. Where the file system keeps no birth
// time (and for the older records without one) nothing matches.
//
// Statuses: create 0 ok, 1 bad path, 2 no bookmark made (code set), 3 no
// memory; resolve 0 ok, 1 no data, 2 cannot resolve (code set), 3 the path
// does not fit the buffer.
#pragma once

#include <cstdint>

extern "C" {

int ov_bookmark_create(const char* path, uint8_t** out, int64_t* outlen, int64_t* code);
int ov_bookmark_resolve(const uint8_t* data, int64_t len, uint64_t opts, char* buf, int64_t buflen, int* stale,
                        int64_t* code);
uint64_t ov_opts_scoped(void);
uint64_t ov_opts_unscoped(void);

}  // extern "C"

namespace ostrel::admission::detail {
// Bounds of the search for a moved folder.
inline constexpr int bookmarkSearchDepth = 4;
inline constexpr int bookmarkSearchDirs = 4096;
}  // namespace ostrel::admission::detail
