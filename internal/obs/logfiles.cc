#include "internal/obs/logfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "internal/obs/daily.h"
#include "internal/obs/redact.h"

namespace ostrel::obs::detail {

namespace {
constexpr std::string_view namePrefix = "ostrel-";
constexpr std::string_view nameSuffix = ".log";

bool digitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

bool ParseLogName(std::string_view name, std::string* date, int64_t* seq) {
  if (!name.starts_with(namePrefix) || !name.ends_with(nameSuffix)) return false;
  std::string_view mid = name.substr(namePrefix.size(), name.size() - namePrefix.size() - nameSuffix.size());
  if (mid.size() < 8) return false;
  std::string_view d = mid.substr(0, 8);
  if (!digitsOnly(d)) return false;
  int64_t n = 1;
  std::string_view rest = mid.substr(8);
  if (!rest.empty()) {
    if (rest[0] != '-') return false;
    std::string_view num = rest.substr(1);
    if (!digitsOnly(num)) return false;
    n = 0;
    for (char c : num) {
      if (n > (INT64_MAX - (c - '0')) / 10) return false;  // does not read as a number
      n = n * 10 + (c - '0');
    }
    if (n < 1) return false;
  }
  if (date) *date = std::string(d);
  if (seq) *seq = n;
  return true;
}

base::Result<std::string> LogPath(const std::string& dir, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "..") return ErrLogFileName;
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

base::Result<std::vector<LogInfo>> ListLogs(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return KindError("open log dir", base::LastErrno());
  const int dfd = ::dirfd(d.get());
  std::vector<LogInfo> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d.get());
    if (!ent) {
      if (errno != 0) return KindError("open log dir", base::LastErrno());
      break;
    }
    LogInfo info;
    info.name = ent->d_name;
    if (!ParseLogName(info.name, &info.date, &info.seq)) continue;
    struct stat st {};
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since the folder was read: it is simply not there any more.
      if (errno == ENOENT) continue;
      return KindError("open log dir", base::LastErrno());
    }
    if (!S_ISREG(st.st_mode)) continue;
    info.path = TRY(LogPath(dir, info.name));
    info.size = st.st_size;
    info.mod = st.st_mtim;
    out.push_back(std::move(info));
  }
  return out;
}

int CompareNames(std::string_view dateA, int64_t seqA, std::string_view dateB, int64_t seqB) {
  if (int c = dateA.compare(dateB)) return c < 0 ? -1 : 1;
  return seqA < seqB ? -1 : (seqA > seqB ? 1 : 0);
}

bool LogLess(const LogInfo& a, const LogInfo& b) { return CompareNames(a.date, a.seq, b.date, b.seq) < 0; }

}  // namespace ostrel::obs::detail
