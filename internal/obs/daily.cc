#include "internal/obs/daily.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "internal/obs/logfiles.h"
#include "internal/obs/redact.h"

namespace ostrel::obs {

namespace {

base::Clock& clockOf(const DailyOptions& o) { return o.Clock ? *o.Clock : base::RealClock(); }

int64_t utcDay(base::TimePoint t) {
  return std::chrono::floor<std::chrono::days>(t.time_since_epoch()).count();
}

std::string utcDate(base::TimePoint t) {
  const time_t tt = static_cast<time_t>(utcDay(t) * 86400);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

base::TimePoint toTimePoint(const struct timespec& ts) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

base::Error removeLog(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return KindError("remove old log", base::LastErrno());
}

// Deletes files older than the retention age, then the oldest until the rest
// fit the retention total.
base::Error cleanupLogs(const std::string& dir, base::TimePoint now, const DailyOptions& o) {
  auto logs = TRY(detail::ListLogs(dir));
  const base::TimePoint cutoff = now - o.RetentionAge;
  std::vector<detail::LogInfo> kept;
  for (auto& l : logs) {
    if (toTimePoint(l.mod) < cutoff) {
      TRY(removeLog(l.path));
    } else {
      kept.push_back(std::move(l));
    }
  }
  std::sort(kept.begin(), kept.end(), [](const detail::LogInfo& a, const detail::LogInfo& b) {
    const auto ta = toTimePoint(a.mod), tb = toTimePoint(b.mod);
    if (ta != tb) return ta < tb;
    return a.name < b.name;
  });
  int64_t total = 0;
  for (const auto& l : kept) total += l.size;
  for (const auto& l : kept) {
    if (total <= o.RetentionTotal) break;
    TRY(removeLog(l.path));
    total -= l.size;
  }
  return {};
}

// The day number of an eight-digit UTC date.
int64_t dayOf(const std::string& date) {
  const int y = std::stoi(date.substr(0, 4)), m = std::stoi(date.substr(4, 2)), d = std::stoi(date.substr(6, 2));
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

}  // namespace

std::string LogFileName(std::string_view date, int64_t seq) {
  if (seq <= 1) return fmt::format("ostrel-{}.log", date);
  return fmt::format("ostrel-{}-{}.log", date, seq);
}

base::Result<std::shared_ptr<DailyFile>> OpenDaily(const std::string& dir, DailyOptions opts) {
  if (opts.RollSize <= 0) opts.RollSize = DefaultRollSize;
  if (opts.RetentionTotal <= 0) opts.RetentionTotal = DefaultRetentionTotal;
  if (opts.RetentionAge <= base::Duration::zero()) opts.RetentionAge = DefaultRetentionAge;

  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return KindError("open log dir", base::LastErrno());
  if (S_ISLNK(st.st_mode)) return ErrLogDirSymlink;
  if (!S_ISDIR(st.st_mode)) return ErrLogDirNotDir;

  const base::TimePoint now = clockOf(opts).Now();
  TRY(cleanupLogs(dir, now, opts));

  if (opts.FlushInterval <= base::Duration::zero()) opts.FlushInterval = DefaultFlushInterval;
  std::shared_ptr<DailyFile> f(new DailyFile());
  f->dir_ = dir;
  f->opts_ = opts;
  {
    std::lock_guard lock(f->mu_);  // not shared yet: taken for the analysis
    TRY(f->openDate(utcDate(now)));
    if (opts.BufferBytes > 0) {
      std::lock_guard q(f->qmu_);
      f->queue_.reserve(static_cast<size_t>(opts.BufferBytes));
      f->spare_.reserve(static_cast<size_t>(opts.BufferBytes));
    }
  }
  if (opts.BufferBytes > 0) {
    f->drainer_ = std::make_unique<base::TaskGroup>();
    DailyFile* raw = f.get();
    TRY(f->drainer_->Go([raw](const base::Context& ctx) { raw->drainLoop(ctx); }));
  }
  return f;
}

DailyFile::~DailyFile() { (void)Close(); }

// Chooses the file of date: the highest sequence, or the next one once that
// is full.
base::Error DailyFile::openDate(const std::string& date) {
  auto logs = TRY(detail::ListLogs(dir_));
  int64_t seq = 0;
  int64_t size = 0;
  for (const auto& l : logs) {
    if (l.date != date) continue;
    if (l.seq >= seq) {  // equal sequences: the one listed later
      seq = l.seq;
      size = l.size;
    }
  }
  if (seq == 0) {
    seq = 1;
  } else if (size >= opts_.RollSize) {
    ++seq;
  }
  return openAt(date, seq);
}

base::Error DailyFile::openAt(const std::string& date, int64_t seq) {
  const std::string path = TRY(detail::LogPath(dir_, LogFileName(date, seq)));
  // Never through a link: the folder is ours, a link in it is not.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return KindError("open log file", base::LastErrno());
  struct stat st {};
  if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0) {
    base::Error err = base::LastErrno();
    ::close(fd);
    return KindError("open log file", err);
  }
  if (fd_ >= 0) {
    const int old = fd_;
    fd_ = -1;
    if (::close(old) != 0) {
      base::Error err = base::LastErrno();
      ::close(fd);
      return KindError("open log file", err);
    }
  }
  fd_ = fd;
  size_ = st.st_size;
  date_ = date;
  seq_ = seq;
  day_ = dayOf(date);
  return {};
}

bool DailyFile::needsSwitch(base::TimePoint t, int64_t pending) const {
  // The date text changes once a day; most lines compare day numbers only.
  return utcDay(t) != day_ || size_ + pending >= opts_.RollSize;
}

base::Error DailyFile::switchFor(base::TimePoint t) {
  if (utcDay(t) == day_) return openAt(date_, seq_ + 1);
  return openDate(utcDate(t));
}

base::Error DailyFile::writeAll(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SyscallError("write", base::LastErrno());
    }
    done += static_cast<size_t>(n);
    size_ += n;
  }
  return {};
}

// Writes the lines in runs, one system call per run, switching files between
// lines exactly where writing them one by one would.
base::Error DailyFile::writeBatch(std::string_view text, const std::vector<Queued>& lines) {
  if (fd_ < 0) return ErrLogClosed;
  size_t runStart = 0, lineStart = 0;
  for (const auto& q : lines) {
    if (needsSwitch(q.at, static_cast<int64_t>(lineStart - runStart))) {
      TRY(writeAll(text.substr(runStart, lineStart - runStart)));
      runStart = lineStart;
      TRY(switchFor(q.at));
    }
    lineStart = q.end;
  }
  return writeAll(text.substr(runStart, lineStart - runStart));
}

base::Error DailyFile::drainLocked(std::string_view extra, base::TimePoint at) {
  // The queue and the spare swap places, so that no round allocates.
  spare_.clear();
  spareLines_.clear();
  {
    std::lock_guard q(qmu_);
    if (!extra.empty()) {
      if (closed_) return ErrLogClosed;
      queue_.append(extra);
      queued_.push_back({queue_.size(), at});
    }
    if (queued_.empty()) return {};
    spare_.swap(queue_);
    spareLines_.swap(queued_);
  }
  return writeBatch(spare_, spareLines_);
}

void DailyFile::drainLoop(const base::Context& ctx) {
  base::Clock& clock = clockOf(opts_);
  for (;;) {
    auto woke = base::WaitAny(ctx, {urgent_, wake_});
    if (!woke) return;
    // A line waits at most the interval, less once the buffer is half full.
    if (*woke != 0) (void)base::WaitAny(ctx, opts_.FlushInterval, {urgent_}, clock);
    if (ctx.Done()) return;  // Close writes what is left
    std::lock_guard lock(mu_);
    if (base::Error err = drainLocked()) drainErr_ = err;
  }
}

base::Result<size_t> DailyFile::Write(std::string_view bytes) {
  const base::TimePoint now = clockOf(opts_).Now();
  if (opts_.BufferBytes > 0) {
    bool queued = false, first = false, half = false;
    {
      std::lock_guard q(qmu_);
      if (closed_) return ErrLogClosed;
      const size_t before = queue_.size();
      const size_t cap = static_cast<size_t>(opts_.BufferBytes);
      if (before + bytes.size() <= cap) {
        queue_.append(bytes);
        queued_.push_back({queue_.size(), now});
        queued = true;
        first = before == 0;
        half = before * 2 < cap && queue_.size() * 2 >= cap;
      }
    }
    if (queued) {
      if (first) wake_.Signal();
      if (half) urgent_.Signal();
      return bytes.size();
    }
    // Full: this caller writes what waits and its own line rather than
    // dropping anything.
    std::lock_guard lock(mu_);
    TRY(drainLocked(bytes, now));
    return bytes.size();
  }
  std::lock_guard lock(mu_);
  if (fd_ < 0) return ErrLogClosed;
  if (needsSwitch(now, 0)) TRY(switchFor(now));
  TRY(writeAll(bytes));
  return bytes.size();
}

base::Error DailyFile::Flush() {
  if (opts_.BufferBytes <= 0) return {};
  std::lock_guard lock(mu_);
  base::Error err = drainLocked();
  if (!err) err = std::exchange(drainErr_, base::Error());
  return err;
}

base::Error DailyFile::Close() {
  {
    std::lock_guard q(qmu_);
    closed_ = true;
  }
  // The task ends first, so that it never writes to a closed file.
  if (drainer_) {
    drainer_->Cancel();
    drainer_->Wait();
  }
  std::lock_guard lock(mu_);
  base::Error err;
  if (fd_ >= 0 && opts_.BufferBytes > 0) {
    err = drainLocked();
    if (!err) err = std::exchange(drainErr_, base::Error());
  }
  if (fd_ < 0) return err;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && !err) return KindError("close log file", base::LastErrno());
  return err;
}

std::string DailyFile::CurrentName() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return "";
  return LogFileName(date_, seq_);
}

}  // namespace ostrel::obs
