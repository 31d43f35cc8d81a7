// Listing the daily log files; shared by the writer and the readers.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::obs::detail {

struct LogInfo {
  std::string name;
  std::string path;
  int64_t size = 0;
  struct timespec mod {};
  std::string date;  // eight digits
  int64_t seq = 1;
};

// Recognises "ostrel-YYYYMMDD[-n].log" (n >= 1; none means 1).
bool ParseLogName(std::string_view name, std::string* date, int64_t* seq);

// dir joined with name; "log file name" for a name that would leave dir.
base::Result<std::string> LogPath(const std::string& dir, std::string_view name);

// The recognised regular files of dir, in directory order. Failures are
// "open log dir: <kind>".
base::Result<std::vector<LogInfo>> ListLogs(const std::string& dir);

// File order: date as text, then sequence as a number.
bool LogLess(const LogInfo& a, const LogInfo& b);
int CompareNames(std::string_view dateA, int64_t seqA, std::string_view dateB, int64_t seqB);

}  // namespace ostrel::obs::detail
