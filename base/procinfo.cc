#include "base/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include "base/fs.h"

namespace base {

namespace {

Error invalidPid(pid_t pid) { return Errorf("procinfo: invalid pid {}", pid); }

// The process is gone when /proc says ENOENT (no such entry) or ESRCH (the
// entry's process ended while we held it).
bool goneErrno(int e) { return e == ENOENT || e == ESRCH; }

Error procError(std::string op, std::string path, int e) {
  if (goneErrno(e)) e = ESRCH;
  return PathError(std::move(op), std::move(path), Errno(e));
}

// Reads a small /proc file relative to dir. Errors keep the errno.
Result<std::string> readAt(int dir, const char* name, const std::string& shownPath) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return procError("open", shownPath, errno);
  fs::File owner(fd, {});
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return procError("read", shownPath, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1 << 20)) return PathError("read", shownPath, New("unexpectedly large"));
  }
  return out;
}

template <class T>
bool parseNum(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

Result<ProcStat> readStatAt(int dir, pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = TRY(readAt(dir, "stat", path));
  // An empty read means the process was released between open and read.
  if (text.empty()) return procError("read", path, ESRCH);
  auto st = ParseProcStat(text);
  if (!st) return Wrap(st.error(), path);
  return st;
}

Result<int> openProcDir(pid_t pid) {
  if (pid <= 0) return invalidPid(pid);
  std::string path = "/proc/" + std::to_string(pid);
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return procError("open", path, errno);
  return fd;
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view line) {
  auto bad = [](std::string_view why) { return Errorf("procinfo: malformed stat: {}", why); };
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return bad("no command name");
  ProcStat st;
  std::string_view pidText = line.substr(0, open);
  while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
  if (!parseNum(pidText, st.Pid)) return bad("pid");
  st.Comm = std::string(line.substr(open + 1, close - open - 1));

  // Fields after the name, numbered as in proc(5): the first is field 3.
  std::vector<std::string_view> f;
  std::string_view rest = line.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) f.push_back(rest.substr(i, j - i));
    i = j;
  }
  auto field = [&](int n) { return f[static_cast<size_t>(n - 3)]; };
  if (f.size() < 20) return bad("too few fields");
  if (field(3).size() != 1) return bad("state");
  st.State = field(3)[0];
  if (!parseNum(field(4), st.PPid) || !parseNum(field(5), st.Pgid) || !parseNum(field(6), st.Sid) ||
      !parseNum(field(7), st.TtyNr) || !parseNum(field(20), st.NumThreads) ||
      !parseNum(field(22), st.StartTicks))
    return bad("number");
  return st;
}

Result<TimePoint> BootTime() {
  static std::mutex mu;
  static std::optional<TimePoint> cached;
  std::lock_guard lk(mu);
  if (cached) return *cached;
  int fd = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", "/proc", LastErrno());
  fs::File owner(fd, {});
  auto text = TRY(readAt(fd, "stat", "/proc/stat"));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view l(text.data() + at, end - at);
    if (l.starts_with("btime ")) {
      int64_t secs = 0;
      if (!parseNum(l.substr(6), secs)) break;
      cached = TimePoint(std::chrono::seconds(secs));
      return *cached;
    }
    at = end + 1;
  }
  return New("procinfo: no btime in /proc/stat");
}

Result<ProcInfo> ReadProcInfo(pid_t pid) {
  int dir = TRY(openProcDir(pid));
  fs::File owner(dir, {});
  ProcStat st = TRY(readStatAt(dir, pid));
  TimePoint boot = TRY(BootTime());
  static const long hz = ::sysconf(_SC_CLK_TCK);
  ProcInfo info{
      .Pid = st.Pid,
      .Comm = std::move(st.Comm),
      .State = st.State,
      .PPid = st.PPid,
      .Pgid = st.Pgid,
      .Sid = st.Sid,
      .TtyNr = st.TtyNr,
      .StartTicks = st.StartTicks,
  };
  const uint64_t tick = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  info.StartTime = boot + std::chrono::seconds(st.StartTicks / tick) +
                   std::chrono::nanoseconds((st.StartTicks % tick) * 1'000'000'000ull / tick);
  struct stat exe;
  if (::fstatat(dir, "exe", &exe, 0) == 0) {
    info.HasExe = true;
    info.ExeDev = exe.st_dev;
    info.ExeIno = exe.st_ino;
  } else {
    // No executable to show: a zombie, a kernel thread, someone else's
    // process, or one that just ended. Only the last is an error.
    int e = errno;
    if (goneErrno(e)) TRY(readStatAt(dir, pid));
  }
  return info;
}

Result<TimePoint> ProcessStartTime(pid_t pid) {
  auto info = TRY(ReadProcInfo(pid));
  return info.StartTime;
}

Result<bool> ProcessExists(pid_t pid) {
  if (pid <= 0) return invalidPid(pid);
  if (::kill(pid, 0) == 0) return true;
  int e = errno;
  if (e == EPERM) return true;
  if (e == ESRCH) return false;
  return SyscallError("kill", Errno(e));
}

Result<std::vector<pid_t>> LiveGroupMembers(pid_t pgid) {
  if (pgid <= 0) return invalidPid(pgid);
  DIR* d = ::opendir("/proc");
  if (!d) return PathError("opendir", "/proc", LastErrno());
  std::vector<pid_t> out;
  int dfd = ::dirfd(d);
  while (dirent* ent = ::readdir(d)) {
    pid_t pid = 0;
    if (!parseNum(std::string_view(ent->d_name), pid) || pid <= 0) continue;
    int fd = ::openat(dfd, ent->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;  // ended since the listing
    fs::File owner(fd, {});
    auto st = readStatAt(fd, pid);
    if (!st) continue;  // ended, or not readable: it cannot be ours to wait for
    if (st->Pgid == pgid && st->Live()) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

bool IsNoProcess(const Error& err) { return ErrnoOf(err) == ESRCH; }

}  // namespace base
