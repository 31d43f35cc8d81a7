#include "internal/obs/readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/fs.h"
#include "internal/obs/logfiles.h"

namespace ostrel::obs {

namespace {

constexpr int sessionLimitMax = 200;
constexpr int tailLimitDefault = 200;
constexpr int tailLimitMax = 500;
constexpr size_t maxSessionLine = 1 << 20;
constexpr size_t sessionChunk = 4 << 20;
constexpr int64_t tailWindow = 4 << 20;
constexpr int64_t afterBudget = 4 << 20;

// Reads exactly n bytes at off, fewer only at end of file.
base::Result<std::string> readAt(int fd, int64_t off, int64_t n) {
  std::string buf(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, off + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrLogs;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

// The log files of dir in file order; a missing folder has none.
base::Result<std::vector<detail::LogInfo>> sortedLogs(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<detail::LogInfo>{};
    return ErrLogs;
  }
  if (!S_ISDIR(st.st_mode)) return ErrLogs;  // a link is not a folder here
  auto logs = detail::ListLogs(dir);
  if (!logs) return ErrLogs;
  // By name first, so that files of equal date and sequence keep one order
  // whatever order the folder lists them in.
  std::sort(logs->begin(), logs->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::stable_sort(logs->begin(), logs->end(), detail::LogLess);
  return std::move(*logs);
}

int clampLimit(int limit) {
  if (limit <= 0) return tailLimitDefault;
  return std::min(limit, tailLimitMax);
}

bool validSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto ok = [](char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return !first && (c == '_' || c == '.' || c == '-');
  };
  for (size_t i = 0; i < id.size(); ++i)
    if (!ok(id[i], i == 0)) return false;
  return true;
}

struct Tail {
  std::string data;
  int64_t end = 0;
};

// The complete lines within the last budget bytes of the file; a window that
// begins inside the file drops its first (possibly partial) line.
base::Result<Tail> tailBytes(const std::string& path, int64_t budget) {
  auto f = base::fs::Open(path, O_RDONLY);
  if (!f) return ErrLogs;
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return ErrLogs;
  const int64_t size = st.st_size;
  const int64_t start = std::max<int64_t>(0, size - budget);
  std::string buf = TRY(readAt(f->fd(), start, size - start));
  const size_t last = buf.rfind('\n');
  Tail t;
  if (last == std::string::npos) {
    t.end = start;
    return t;
  }
  buf.resize(last + 1);
  t.end = start + static_cast<int64_t>(buf.size());
  if (start > 0) buf.erase(0, buf.find('\n') + 1);
  t.data = std::move(buf);
  return t;
}

void splitLines(std::string_view data, std::vector<std::string>& out) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    if (nl > pos) out.emplace_back(data.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

struct Cursor {
  std::string name;
  std::string date;
  int64_t seq = 0;
  int64_t offset = 0;
};

base::Result<Cursor> parseCursor(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return ErrCursor;
  Cursor c;
  c.name = std::string(s.substr(0, colon));
  if (!detail::ParseLogName(c.name, &c.date, &c.seq)) return ErrCursor;
  std::string_view num = s.substr(colon + 1);
  if (num.empty()) return ErrCursor;
  int64_t v = 0;
  for (char ch : num) {
    if (ch < '0' || ch > '9') return ErrCursor;
    if (v > (INT64_MAX - (ch - '0')) / 10) return ErrCursor;
    v = v * 10 + (ch - '0');
  }
  c.offset = v;
  return c;
}

// The offset of the first line break at or after pos, read a piece at a
// time; nullopt when the file ends first.
base::Result<std::optional<int64_t>> lineBreakFrom(int fd, int64_t pos) {
  constexpr int64_t piece = 64 << 10;
  for (;;) {
    const std::string buf = TRY(readAt(fd, pos, piece));
    if (buf.empty()) return std::optional<int64_t>();
    if (const size_t nl = buf.find('\n'); nl != std::string::npos) return pos + static_cast<int64_t>(nl);
    pos += static_cast<int64_t>(buf.size());
  }
}

std::string cursorOf(std::string_view name, int64_t offset) { return fmt::format("{}:{}", name, offset); }

// The start of the first line in [0, end) longer than maxSessionLine, or end
// when there is none. Jumps a window at a time: only the last line break of
// each window is looked for.
size_t firstOverlongLine(const char* data, size_t end) {
  size_t p = 0;
  while (p < end) {
    const size_t win = std::min(end - p, maxSessionLine + 1);
    const void* nl = ::memrchr(data + p, '\n', win);
    if (!nl) return win == maxSessionLine + 1 ? p : end;
    p = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
  }
  return end;
}

// Keeps the lines of one file that hold `":"<id>"` right after
// `"session_id` or `"session`. A line over the limit ends the file early.
base::Error scanSessionFile(const std::string& path, std::string_view core,
                            std::deque<std::string>& kept, size_t limit) {
  auto f = base::fs::Open(path, O_RDONLY);
  if (!f) return ErrLogs;
  // Uninitialised storage: a whole chunk is read into it each time.
  std::unique_ptr<char[]> buf(new char[sessionChunk + maxSessionLine + 1]);
  size_t len = 0;  // bytes held: a carried partial line, then what was read
  int64_t off = 0;
  auto keyBefore = [&](const char* data, size_t lineStart, size_t hit) {
    const std::string_view before(data + lineStart, hit - lineStart);
    return before.ends_with("\"session_id") || before.ends_with("\"session");
  };
  for (;;) {
    ssize_t r;
    do {
      r = ::pread(f->fd(), buf.get() + len, sessionChunk, off);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return ErrLogs;
    len += static_cast<size_t>(r);
    off += r;
    const char* data = buf.get();
    const void* lastNL = len ? ::memrchr(data, '\n', len) : nullptr;
    const size_t whole = lastNL ? static_cast<size_t>(static_cast<const char*>(lastNL) - data) + 1 : 0;
    const size_t cutoff = firstOverlongLine(data, whole);
    size_t from = 0;
    while (from < cutoff) {
      const void* hitp = ::memmem(data + from, cutoff - from, core.data(), core.size());
      if (!hitp) break;
      const size_t hit = static_cast<size_t>(static_cast<const char*>(hitp) - data);
      const void* startp = hit ? ::memrchr(data, '\n', hit) : nullptr;
      const size_t lineStart = startp ? static_cast<size_t>(static_cast<const char*>(startp) - data) + 1 : 0;
      if (!keyBefore(data, lineStart, hit)) {
        from = hit + 1;
        continue;
      }
      const size_t lineEnd =
          static_cast<size_t>(static_cast<const char*>(::memchr(data + hit, '\n', whole - hit)) - data);
      if (kept.size() >= limit) kept.pop_front();
      kept.emplace_back(data + lineStart, lineEnd - lineStart);
      from = lineEnd + 1;
    }
    if (cutoff < whole) return {};  // a line over the limit ends this file
    std::memmove(buf.get(), data + whole, len - whole);
    len -= whole;
    if (len > maxSessionLine) return {};  // the carried line is already too long
    if (r == 0) return {};  // a last piece without a line break is still being written
  }
}

}  // namespace

base::Result<std::vector<std::string>> SessionLines(const std::string& dir, std::string_view sessionID,
                                                    int limit) {
  if (!validSessionID(sessionID)) return ErrSessionID;
  if (limit <= 0 || limit > sessionLimitMax) limit = sessionLimitMax;
  auto logs = TRY(sortedLogs(dir));
  const std::string core = fmt::format("\":\"{}\"", sessionID);
  std::deque<std::string> kept;
  for (const auto& l : logs) TRY(scanSessionFile(l.path, core, kept, static_cast<size_t>(limit)));
  return std::vector<std::string>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

base::Result<LinesResult> TailLines(const std::string& dir, int limit) {
  const size_t n = static_cast<size_t>(clampLimit(limit));
  auto logs = TRY(sortedLogs(dir));
  LinesResult res;
  std::vector<std::string> gathered;
  for (auto it = logs.rbegin(); it != logs.rend() && gathered.size() < n; ++it) {
    Tail t = TRY(tailBytes(it->path, tailWindow));
    if (it == logs.rbegin()) res.Cursor = cursorOf(it->name, t.end);
    std::vector<std::string> lines;
    splitLines(t.data, lines);
    lines.insert(lines.end(), std::make_move_iterator(gathered.begin()), std::make_move_iterator(gathered.end()));
    gathered = std::move(lines);
  }
  if (gathered.size() > n) gathered.erase(gathered.begin(), gathered.end() - static_cast<ptrdiff_t>(n));
  res.Lines = std::move(gathered);
  return res;
}

base::Result<LinesResult> LinesAfter(const std::string& dir, std::string_view cursor, int limit) {
  auto logs = TRY(sortedLogs(dir));
  std::optional<Cursor> cur;
  if (!cursor.empty()) cur = TRY(parseCursor(cursor));
  const size_t n = static_cast<size_t>(clampLimit(limit));
  int64_t budget = afterBudget;
  LinesResult res;
  res.Cursor = std::string(cursor);
  for (const auto& l : logs) {
    int64_t offset = 0;
    if (cur) {
      // Files of equal date and sequence are listed in name order.
      const int c = detail::CompareNames(l.date, l.seq, cur->date, cur->seq);
      if (c < 0 || (c == 0 && l.name < cur->name)) continue;
      if (l.name == cur->name) offset = cur->offset;
    }
    auto f = base::fs::Open(l.path, O_RDONLY);
    if (!f) return ErrLogs;
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0) return ErrLogs;
    // A file now shorter than the cursor was replaced: read it from the start.
    if (st.st_size < offset) offset = 0;
    const std::string data = TRY(readAt(f->fd(), offset, std::min<int64_t>(budget, st.st_size - offset)));
    size_t consumed = 0;
    while (res.Lines.size() < n) {
      const size_t nl = data.find('\n', consumed);
      if (nl == std::string::npos) break;
      if (nl > consumed) res.Lines.emplace_back(data, consumed, nl - consumed);
      consumed = nl + 1;
    }
    if (consumed == 0 && budget == afterBudget && static_cast<int64_t>(data.size()) == afterBudget) {
      // A complete line longer than the whole budget would hold every later
      // call at this cursor: skip it. A line still being written stays.
      if (auto nl = TRY(lineBreakFrom(f->fd(), offset + static_cast<int64_t>(data.size())))) {
        consumed = static_cast<size_t>(*nl + 1 - offset);
      }
    }
    if (consumed > 0 || res.Cursor.empty()) res.Cursor = cursorOf(l.name, offset + static_cast<int64_t>(consumed));
    if (res.Lines.size() >= n) break;
    budget -= static_cast<int64_t>(data.size());
    if (budget <= 0) break;
  }
  return res;
}

base::Result<std::string> Stamp(const std::string& dir) {
  auto logs = TRY(sortedLogs(dir));
  if (logs.empty()) return std::string();
  return cursorOf(logs.back().name, logs.back().size);
}

base::Result<std::vector<TailFile>> TailFiles(const std::string& dir, int64_t budget) {
  auto logs = TRY(sortedLogs(dir));
  std::vector<TailFile> out;
  for (auto it = logs.rbegin(); it != logs.rend() && budget > 0; ++it) {
    Tail t = TRY(tailBytes(it->path, budget));
    budget -= static_cast<int64_t>(t.data.size());
    out.push_back(TailFile{.Name = it->name, .Data = std::move(t.data)});
  }
  return out;
}

}  // namespace ostrel::obs
