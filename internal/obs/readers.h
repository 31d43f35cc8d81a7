// Reading the daily log files back while the writer may still append to them.
// Readers take no lock and never hand out an incomplete last line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::obs {

inline const base::Error ErrSessionID = base::New("obs: session id");
inline const base::Error ErrCursor = base::New("obs: cursor");
// Every failure to list or read the folder or a file (the cause is not kept).
inline const base::Error ErrLogs = base::New("obs: logs");

struct TailFile {
  std::string Name;
  std::string Data;
};

struct LinesResult {
  std::vector<std::string> Lines;
  std::string Cursor;  // log file name + ":" + byte offset; "" for an empty folder
};

// The last lines (at most limit, 200 by default and at most) that carry
// "session_id" or "session" equal to sessionID, oldest first.
base::Result<std::vector<std::string>> SessionLines(const std::string& dir, std::string_view sessionID,
                                                    int limit = 0);
// The last lines (limit clamped to 1..500, 0 or less gives 200) and a cursor
// just after them.
base::Result<LinesResult> TailLines(const std::string& dir, int limit = 0);
// The complete lines written after cursor, and the new cursor.
base::Result<LinesResult> LinesAfter(const std::string& dir, std::string_view cursor, int limit = 0);
// The newest file's name + ":" + its size, to notice changes; "" when none.
base::Result<std::string> Stamp(const std::string& dir);
// The raw tails of the newest files within budget bytes, newest first.
base::Result<std::vector<TailFile>> TailFiles(const std::string& dir, int64_t budget);

}  // namespace ostrel::obs
