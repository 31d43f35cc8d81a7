// The service's daily log files: one file per UTC day in the log folder,
// rolled to "-2", "-3"… once a file holds the roll size, old files deleted by
// age and total size when the writer opens.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "internal/obs/log.h"

namespace ostrel::obs {

inline const base::Error ErrLogDirSymlink = base::New("log directory is a symlink");
inline const base::Error ErrLogDirNotDir = base::New("log directory is not a directory");
inline const base::Error ErrLogFileName = base::New("log file name");
inline const base::Error ErrLogClosed = base::New("log file is closed");

inline constexpr int64_t DefaultRollSize = 50LL << 20;        // 52,428,800 bytes
inline constexpr int64_t DefaultRetentionTotal = 200LL << 20;  // 209,715,200 bytes
inline constexpr base::Duration DefaultRetentionAge = std::chrono::hours(7 * 24);
inline constexpr int64_t DefaultBufferBytes = 1LL << 20;
inline constexpr base::Duration DefaultFlushInterval = std::chrono::milliseconds(200);

struct DailyOptions {
  int64_t RollSize = DefaultRollSize;
  int64_t RetentionTotal = DefaultRetentionTotal;
  base::Duration RetentionAge = DefaultRetentionAge;
  base::Clock* Clock = nullptr;  // nullptr: the real clock
  // Above 0, lines wait in memory (up to this many bytes) and one background
  // task writes them, so that logging costs the caller no system call. The
  // task writes at least every FlushInterval and once the lines fill half the
  // buffer; a caller that finds it full writes everything itself (nothing is
  // dropped); Flush, Close and a record at error level write at once. 0: each
  // caller writes its own line. The service uses DefaultBufferBytes.
  int64_t BufferBytes = 0;
  base::Duration FlushInterval = DefaultFlushInterval;
};

class DailyFile final : public Writer {
 public:
  ~DailyFile() override;
  // Writes one line to the current file, rolling or changing the day first;
  // buffered, queues it with its time, which chooses its file when written.
  base::Result<size_t> Write(std::string_view bytes) override EXCLUDES(mu_, qmu_);
  // Writes every buffered line now; reports a failure the background task met
  // since the last Flush.
  base::Error Flush() override EXCLUDES(mu_, qmu_);
  // Writes what is buffered and closes the current file; later writes fail
  // with "log file is closed".
  base::Error Close() EXCLUDES(mu_, qmu_);

  // The name of the open file ("" once closed). For tests and diagnostics.
  std::string CurrentName() EXCLUDES(mu_);

 private:
  friend base::Result<std::shared_ptr<DailyFile>> OpenDaily(const std::string& dir, DailyOptions opts);
  DailyFile() = default;
  base::Error openAt(const std::string& date, int64_t seq) REQUIRES(mu_);
  base::Error openDate(const std::string& date) REQUIRES(mu_);
  // Whether a line of time t goes to another file than the current one, with
  // pending bytes not yet written to it.
  bool needsSwitch(base::TimePoint t, int64_t pending) const REQUIRES(mu_);
  base::Error switchFor(base::TimePoint t) REQUIRES(mu_);
  base::Error writeAll(std::string_view bytes) REQUIRES(mu_);
  // Buffered lines: the end of each in the text and the time it was logged.
  struct Queued {
    size_t end;
    base::TimePoint at;
  };
  base::Error writeBatch(std::string_view text, const std::vector<Queued>& lines) REQUIRES(mu_);
  // Takes the queue (appending extra, if any, as one more line of time at)
  // and writes it.
  base::Error drainLocked(std::string_view extra = {}, base::TimePoint at = {}) REQUIRES(mu_) EXCLUDES(qmu_);
  void drainLoop(const base::Context& ctx) EXCLUDES(mu_, qmu_);

  // Held while writing: it orders the lines in the file and guards the
  // descriptor, so the writes happen under it.
  base::Mutex mu_;
  std::string dir_;     // set once, before the writer is shared
  DailyOptions opts_;   // set once, before the writer is shared
  std::string date_ GUARDED_BY(mu_);
  int64_t day_ GUARDED_BY(mu_) = INT64_MIN;  // date_ as days since 1970-01-01
  int64_t seq_ GUARDED_BY(mu_) = 0;
  int fd_ GUARDED_BY(mu_) = -1;
  // The open file's size: read once at opening, then counted here, so that
  // the roll check costs no system call. This writer is the only one
  // appending to the service's folder.
  int64_t size_ GUARDED_BY(mu_) = 0;

  // Buffered writing: the queue is taken under qmu_, and written under mu_,
  // so lines keep their order.
  base::Mutex qmu_ ACQUIRED_AFTER(mu_);
  std::string queue_ GUARDED_BY(qmu_);
  std::vector<Queued> queued_ GUARDED_BY(qmu_);
  bool closed_ GUARDED_BY(qmu_) = false;
  std::string spare_ GUARDED_BY(mu_);               // the text being written
  std::vector<Queued> spareLines_ GUARDED_BY(mu_);
  base::Error drainErr_ GUARDED_BY(mu_);  // the background task's last failure
  base::Notify wake_;          // the queue stopped being empty
  base::Notify urgent_;        // the queue reached half the buffer
  std::unique_ptr<base::TaskGroup> drainer_;
};

// Applies retention, then opens (creating if needed) today's current file.
base::Result<std::shared_ptr<DailyFile>> OpenDaily(const std::string& dir, DailyOptions opts = {});

// "ostrel-" + date + ".log" for seq 1, else "ostrel-" + date + "-" + seq + ".log".
std::string LogFileName(std::string_view date, int64_t seq);

}  // namespace ostrel::obs
