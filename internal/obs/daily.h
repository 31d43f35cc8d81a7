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
  base::Result<size_t> Write(std::string_view bytes) override;
  // Writes every buffered line now; reports a failure the background task met
  // since the last Flush.
  base::Error Flush() override;
  // Writes what is buffered and closes the current file; later writes fail
  // with "log file is closed".
  base::Error Close();

  // The name of the open file ("" once closed). For tests and diagnostics.
  std::string CurrentName();

 private:
  friend base::Result<std::shared_ptr<DailyFile>> OpenDaily(const std::string& dir, DailyOptions opts);
  DailyFile() = default;
  base::Error openAt(const std::string& date, int64_t seq);
  base::Error openDate(const std::string& date);
  // Whether a line of time t goes to another file than the current one, with
  // pending bytes not yet written to it.
  bool needsSwitch(base::TimePoint t, int64_t pending) const;
  base::Error switchFor(base::TimePoint t);
  base::Error writeAll(std::string_view bytes);
  // Buffered lines: the end of each in the text and the time it was logged.
  struct Queued {
    size_t end;
    base::TimePoint at;
  };
  base::Error writeBatch(std::string_view text, const std::vector<Queued>& lines);
  // Takes the queue (appending extra, if any, as one more line of time at)
  // and writes it. Called with mu_ held.
  base::Error drainLocked(std::string_view extra = {}, base::TimePoint at = {});
  void drainLoop(const base::Context& ctx);

  std::mutex mu_;
  std::string dir_;
  DailyOptions opts_;
  std::string date_;
  int64_t day_ = INT64_MIN;  // date_ as days since 1970-01-01
  int64_t seq_ = 0;
  int fd_ = -1;
  // The open file's size: read once at opening, then counted here, so that
  // the roll check costs no system call. This writer is the only one
  // appending to the service's folder.
  int64_t size_ = 0;

  // Buffered writing: the queue is taken under qmu_, always after mu_ when a
  // task holds both, and written under mu_, so lines keep their order.
  std::mutex qmu_;
  std::string queue_;
  std::vector<Queued> queued_;
  bool closed_ = false;        // under qmu_
  std::string spare_;              // under mu_: the text being written
  std::vector<Queued> spareLines_;  // under mu_
  base::Error drainErr_;       // under mu_: the background task's last failure
  base::Notify wake_;          // the queue stopped being empty
  base::Notify urgent_;        // the queue reached half the buffer
  std::unique_ptr<base::TaskGroup> drainer_;
};

// Applies retention, then opens (creating if needed) today's current file.
base::Result<std::shared_ptr<DailyFile>> OpenDaily(const std::string& dir, DailyOptions opts = {});

// "ostrel-" + date + ".log" for seq 1, else "ostrel-" + date + "-" + seq + ".log".
std::string LogFileName(std::string_view date, int64_t seq);

}  // namespace ostrel::obs
