#include "internal/admission/ov_bookmark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

namespace {

constexpr char kMagic[4] = {'O', 'V', 'B', 'M'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeader = 4 + 1 + 8 + 8 + 4;
constexpr uint32_t kMaxPath = 4096;

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The folder itself: a directory (not a link) with that identity.
bool isTarget(const std::string& path, uint64_t dev, uint64_t ino) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && static_cast<uint64_t>(st.st_dev) == dev &&
         static_cast<uint64_t>(st.st_ino) == ino;
}

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// Breadth-first below start, on the folder's device, never through a link.
bool search(const std::string& start, uint64_t dev, uint64_t ino, int& budget, std::string& found) {
  struct stat st{};
  if (::lstat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_dev) != dev)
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
      if (static_cast<uint64_t>(cs.st_dev) != dev) continue;
      std::string child = dir == "/" ? "/" + std::string(e->d_name) : dir + "/" + e->d_name;
      if (static_cast<uint64_t>(cs.st_ino) == ino) {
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
  struct stat st{};
  if (::stat(path, &st) != 0) {
    *code = errno;
    return 2;
  }
  if (!S_ISDIR(st.st_mode)) {
    *code = ENOTDIR;
    return 2;
  }
  size_t total = kHeader + n;
  auto* buf = static_cast<uint8_t*>(std::malloc(total));
  if (!buf) return 3;
  std::memcpy(buf, kMagic, 4);
  buf[4] = kVersion;
  put64(buf + 5, static_cast<uint64_t>(st.st_dev));
  put64(buf + 13, static_cast<uint64_t>(st.st_ino));
  uint32_t len = static_cast<uint32_t>(n);
  for (int i = 0; i < 4; ++i) buf[21 + i] = static_cast<uint8_t>(len >> (8 * i));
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
  if (n < kHeader || std::memcmp(data, kMagic, 4) != 0 || data[4] != kVersion) {
    *code = EINVAL;
    return 2;
  }
  uint32_t plen = 0;
  for (int i = 0; i < 4; ++i) plen |= static_cast<uint32_t>(data[21 + i]) << (8 * i);
  if (plen == 0 || plen > kMaxPath || kHeader + plen != n || data[kHeader] != '/' ||
      std::memchr(data + kHeader, 0, plen) != nullptr) {
    *code = EINVAL;
    return 2;
  }
  uint64_t dev = get64(data + 5), ino = get64(data + 13);
  std::string recorded(reinterpret_cast<const char*>(data + kHeader), plen);
  std::string found;
  if (isTarget(recorded, dev, ino)) {
    found = recorded;
  } else {
    int budget = ostrel::admission::detail::bookmarkSearchDirs;
    bool ok = search(parentOf(recorded), dev, ino, budget, found);
    if (!ok) {
      const char* home = std::getenv("HOME");
      if (home && home[0] == '/') ok = search(home, dev, ino, budget, found);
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
