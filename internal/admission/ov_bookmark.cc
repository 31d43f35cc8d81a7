#include "internal/admission/ov_bookmark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

namespace {

constexpr char kMagic[4] = {'O', 'V', 'B', 'M'};
// Version 1 recorded device and inode only: a removed folder's inode goes to
// the next new one, so such a bookmark can no longer prove a folder is the
// registered one and is never adopted.
constexpr uint8_t kVersion1 = 1;
constexpr uint8_t kVersion = 2;
constexpr size_t kHeader1 = 4 + 1 + 8 + 8 + 4;
constexpr size_t kHeader = 4 + 1 + 8 + 8 + 8 + 4 + 4;
constexpr uint32_t kMaxPath = 4096;
// The nanoseconds of a birth time the file system does not keep.
constexpr uint32_t kNoBirth = 0xFFFFFFFFu;

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// A folder's identity: device, inode and birth time.
struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t birthSec = 0;
  uint32_t birthNsec = kNoBirth;
  bool operator==(const Identity&) const = default;
};

// The identity of a directory (flags: AT_SYMLINK_NOFOLLOW or 0); false when
// it is not one. errno is set on a failed call.
bool identify(int dirfd, const char* path, int flags, Identity& out) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return false;
  if (!S_ISDIR(sx.stx_mode)) {
    errno = ENOTDIR;
    return false;
  }
  out.dev = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.ino = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME) {
    out.birthSec = sx.stx_btime.tv_sec;
    out.birthNsec = sx.stx_btime.tv_nsec;
  } else {
    out.birthSec = 0;
    out.birthNsec = kNoBirth;
  }
  return true;
}

// The registered folder itself: same device, inode and a known, equal birth
// time. Without a birth time nothing proves an inode was not handed on.
bool same(const Identity& got, const Identity& want) { return want.birthNsec != kNoBirth && got == want; }

bool isTarget(const std::string& path, const Identity& want) {
  Identity got;
  return identify(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, got) && same(got, want);
}

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// Breadth-first below start, on the folder's device, never through a link.
bool search(const std::string& start, const Identity& want, int& budget, std::string& found) {
  struct stat st{};
  if (::lstat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_dev) != want.dev)
    return false;
  std::deque<std::pair<std::string, int>> queue{{start, 0}};
  while (!queue.empty() && budget > 0) {
    auto [dir, depth] = std::move(queue.front());
    queue.pop_front();
    --budget;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat cs{};
      if (::fstatat(fd, e->d_name, &cs, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(cs.st_mode)) continue;
      if (static_cast<uint64_t>(cs.st_dev) != want.dev) continue;
      std::string child = dir == "/" ? "/" + std::string(e->d_name) : dir + "/" + e->d_name;
      Identity got;
      if (static_cast<uint64_t>(cs.st_ino) == want.ino && identify(fd, e->d_name, AT_SYMLINK_NOFOLLOW, got) &&
          same(got, want)) {
        found = child;
        ::closedir(d);
        return true;
      }
      if (depth + 1 < ostrel::admission::detail::bookmarkSearchDepth) queue.emplace_back(std::move(child), depth + 1);
    }
    ::closedir(d);
  }
  return false;
}

}  // namespace

extern "C" {

int ov_bookmark_create(const char* path, uint8_t** out, int64_t* outlen, int64_t* code) {
  *code = 0;
  if (!path || path[0] != '/') return 1;
  size_t n = std::strlen(path);
  if (n > kMaxPath) return 1;
  Identity id;
  if (!identify(AT_FDCWD, path, 0, id)) {
    *code = errno;
    return 2;
  }
  size_t total = kHeader + n;
  auto* buf = static_cast<uint8_t*>(std::malloc(total));
  if (!buf) return 3;
  std::memcpy(buf, kMagic, 4);
  buf[4] = kVersion;
  put64(buf + 5, id.dev);
  put64(buf + 13, id.ino);
  put64(buf + 21, static_cast<uint64_t>(id.birthSec));
  put32(buf + 29, id.birthNsec);
  put32(buf + 33, static_cast<uint32_t>(n));
  std::memcpy(buf + kHeader, path, n);
  *out = buf;
  *outlen = static_cast<int64_t>(total);
  return 0;
}

int ov_bookmark_resolve(const uint8_t* data, int64_t len, uint64_t, char* buf, int64_t buflen, int* stale,
                        int64_t* code) {
  *stale = 0;
  *code = 0;
  if (!data || len <= 0) return 1;
  size_t n = static_cast<size_t>(len);
  if (n < kHeader1 || std::memcmp(data, kMagic, 4) != 0 || (data[4] != kVersion && data[4] != kVersion1)) {
    *code = EINVAL;
    return 2;
  }
  const bool v1 = data[4] == kVersion1;
  const size_t header = v1 ? kHeader1 : kHeader;
  if (n < header) {
    *code = EINVAL;
    return 2;
  }
  uint32_t plen = get32(data + header - 4);
  if (plen == 0 || plen > kMaxPath || header + plen != n || data[header] != '/' ||
      std::memchr(data + header, 0, plen) != nullptr) {
    *code = EINVAL;
    return 2;
  }
  if (v1) {
    *code = ENOENT;  // the missing case: no folder can be proven to be it
    return 2;
  }
  Identity want{.dev = get64(data + 5),
                .ino = get64(data + 13),
                .birthSec = static_cast<int64_t>(get64(data + 21)),
                .birthNsec = get32(data + 29)};
  std::string recorded(reinterpret_cast<const char*>(data + header), plen);
  std::string found;
  if (isTarget(recorded, want)) {
    found = recorded;
  } else {
    int budget = ostrel::admission::detail::bookmarkSearchDirs;
    bool ok = search(parentOf(recorded), want, budget, found);
    if (!ok) {
      const char* home = std::getenv("HOME");
      if (home && home[0] == '/') ok = search(home, want, budget, found);
    }
    if (!ok) {
      *code = ENOENT;
      return 2;
    }
    *stale = 1;
  }
  if (static_cast<int64_t>(found.size()) + 1 > buflen) return 3;
  std::memcpy(buf, found.c_str(), found.size() + 1);
  return 0;
}

uint64_t ov_opts_scoped(void) { return 0x700; }
uint64_t ov_opts_unscoped(void) { return 0x300; }

}  // extern "C"
