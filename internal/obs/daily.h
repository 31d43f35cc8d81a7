// The service's daily log files: one file per UTC day in the log folder,
// rolled to "-2", "-3"… once a file holds the roll size, old files deleted by
// age and total size when the writer opens.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "internal/obs/log.h"

namespace ostrel::obs {

inline const base::Error ErrLogDirSymlink = base::New("log directory is a symlink");
inline const base::Error ErrLogDirNotDir = base::New("log directory is not a directory");
inline const base::Error ErrLogFileName = base::New("log file name");
inline const base::Error ErrLogClosed = base::New("log file is closed");

inline constexpr int64_t DefaultRollSize = 50LL << 20;        // 52,428,800 bytes
inline constexpr int64_t DefaultRetentionTotal = 200LL << 20;  // 209,715,200 bytes
inline constexpr base::Duration DefaultRetentionAge = std::chrono::hours(7 * 24);

struct DailyOptions {
  int64_t RollSize = DefaultRollSize;
  int64_t RetentionTotal = DefaultRetentionTotal;
  base::Duration RetentionAge = DefaultRetentionAge;
  base::Clock* Clock = nullptr;  // nullptr: the real clock
};

class DailyFile final : public Writer {
 public:
  ~DailyFile() override;
  // Writes one line to the current file, rolling or changing the day first.
  base::Result<size_t> Write(std::string_view bytes) override;
  // Closes the current file; later writes fail with "log file is closed".
  base::Error Close();

  // The name of the open file ("" once closed). For tests and diagnostics.
  std::string CurrentName();

 private:
  friend base::Result<std::shared_ptr<DailyFile>> OpenDaily(const std::string& dir, DailyOptions opts);
  DailyFile() = default;
  base::Error openAt(const std::string& date, int64_t seq);
  base::Error openDate(const std::string& date);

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
};

// Applies retention, then opens (creating if needed) today's current file.
base::Result<std::shared_ptr<DailyFile>> OpenDaily(const std::string& dir, DailyOptions opts = {});

// "ostrel-" + date + ".log" for seq 1, else "ostrel-" + date + "-" + seq + ".log".
std::string LogFileName(std::string_view date, int64_t seq);

}  // namespace ostrel::obs
