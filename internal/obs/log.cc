#include "internal/obs/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/json.h"
#include "internal/obs/redact.h"

namespace ostrel::obs {

namespace {

std::atomic<int> levelVar{static_cast<int>(Level::Info)};

const std::vector<Attr>& emptyGroup() {
  static const std::vector<Attr> g;
  return g;
}

// Local time as RFC 3339 with nanoseconds (trailing zeros dropped) and the
// zone offset. The second-resolution prefix is cached per thread: most
// records share their second with the previous one.
void appendTime(std::string& out, base::TimePoint t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  struct Cache {
    int64_t sec = INT64_MIN;
    char prefix[32];
    size_t prefixLen = 0;
    char zone[8];
    size_t zoneLen = 0;
  };
  thread_local Cache c;
  if (c.sec != sec) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&tt, &tm);
    c.prefixLen = static_cast<size_t>(std::snprintf(c.prefix, sizeof c.prefix, "%04d-%02d-%02dT%02d:%02d:%02d",
                                                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                                    tm.tm_min, tm.tm_sec));
    long off = tm.tm_gmtoff;
    if (off == 0) {
      c.zone[0] = 'Z';
      c.zoneLen = 1;
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      c.zoneLen = static_cast<size_t>(
          std::snprintf(c.zone, sizeof c.zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60));
    }
    c.sec = sec;
  }
  out.append(c.prefix, c.prefixLen);
  if (frac != 0) {
    char digits[10];
    int n = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --n;
    }
    for (int i = n - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  out.append(c.zone, c.zoneLen);
}

// A JSON string: quotes, backslashes and control characters escaped, invalid
// UTF-8 replaced by U+FFFD, U+2028 and U+2029 escaped; <, > and & stay as
// they are in log lines.
void appendString(std::string& out, std::string_view s) { base::json::AppendString(out, s, /*escapeHTML=*/false); }

void appendValue(std::string& out, const Value& v, bool redact);

template <class T>
void appendInt(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ',' + the quoted name + ':'. Names are nearly always plain ASCII: then in
// one write.
void appendKey(std::string& out, std::string_view key) {
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      out.push_back(',');
      appendString(out, key);
      out.push_back(':');
      return;
    }
  }
  const size_t at = out.size();
  const size_t n = key.size();
  out.resize_and_overwrite(at + n + 4, [&](char* buf, size_t) {
    buf[at] = ',';
    buf[at + 1] = '"';
    if (n) std::memcpy(buf + at + 2, key.data(), n);
    buf[at + n + 2] = '"';
    buf[at + n + 3] = ':';
    return at + n + 4;
  });
}

// With redact, the filter's rules apply while encoding (the same line the
// filter's copy of the record would give, without making that copy):
// dropped names are left out, texts redacted, errors written as their kind
// word and groups that lose every member left out.
void appendAttrs(std::string& out, std::span<const Attr> attrs, bool redact) {
  for (const Attr& a : attrs) {
    if (redact && DroppedKey(a.Key)) continue;
    const size_t mark = out.size();
    appendKey(out, a.Key);
    if (redact && a.Val.kind() == Value::Kind::Group) {
      const size_t open = out.size();
      appendValue(out, a.Val, true);
      if (out.size() == open + 2) out.resize(mark);  // "{}": nothing kept
      continue;
    }
    appendValue(out, a.Val, redact);
  }
}

void appendValue(std::string& out, const Value& v, bool redact) {
  switch (v.kind()) {
    case Value::Kind::Empty: out.append("null"); break;
    case Value::Kind::String: appendString(out, redact ? RedactedText(v.str()) : std::string_view(v.str())); break;
    case Value::Kind::Int: appendInt(out, v.i64()); break;
    case Value::Kind::Uint: appendInt(out, v.u64()); break;
    case Value::Kind::Float: {
      const double d = v.f64();
      if (std::isnan(d)) {
        out.append("\"NaN\"");
      } else if (std::isinf(d)) {
        out.append(d > 0 ? "\"+Inf\"" : "\"-Inf\"");
      } else {
        fmt::format_to(std::back_inserter(out), "{}", d);
      }
      break;
    }
    case Value::Kind::Bool: out.append(v.boolean() ? "true" : "false"); break;
    case Value::Kind::Duration: appendInt(out, static_cast<int64_t>(v.duration().count())); break;
    case Value::Kind::Time:
      out.push_back('"');
      appendTime(out, v.time());
      out.push_back('"');
      break;
    case Value::Kind::Error:
      if (redact) {
        appendString(out, ErrKind(v.error()));
      } else {
        appendString(out, v.error() ? v.error().message() : std::string());
      }
      break;
    case Value::Kind::Group: {
      out.push_back('{');
      const size_t mark = out.size();
      appendAttrs(out, v.group(), redact);
      if (out.size() > mark) out.erase(mark, 1);  // the leading comma
      out.push_back('}');
      break;
    }
    case Value::Kind::Raw: out.append(v.raw().Text.empty() ? "null" : v.raw().Text); break;
  }
}

void encodeInto(std::string& out, const Record& r, bool redact) {
  out.append("{\"time\":\"");
  appendTime(out, r.Time);
  out.append("\",\"level\":\"");
  out.append(LevelName(r.Lvl));
  out.append("\",\"msg\":");
  appendString(out, redact ? RedactedText(r.Message) : r.Message);
  appendAttrs(out, r.Attrs, redact);
  out.append("}\n");
}

std::string encode(const Record& r, bool redact) {
  std::string out;
  out.reserve(256);
  encodeInto(out, r, redact);
  return out;
}

// Each thread encodes its records into a buffer of its own that it keeps, so
// that a record allocates nothing. A writer that logs from inside its Write
// (the buffer is busy then) gets a fresh one; a buffer that grew past the
// size of ordinary lines is given back after use.
class LineBuffer {
 public:
  LineBuffer() {
    if (!tl_.busy) {
      tl_.busy = true;
      buf_ = &tl_.text;
    } else {
      buf_ = &own_;
    }
    buf_->clear();
    buf_->reserve(256);
  }
  ~LineBuffer() {
    if (buf_ != &tl_.text) return;
    if (tl_.text.capacity() > kKeep) std::string().swap(tl_.text);
    tl_.busy = false;
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& text() { return *buf_; }

 private:
  static constexpr size_t kKeep = 16 * 1024;
  struct Shared {
    std::string text;
    bool busy = false;
  };
  static thread_local Shared tl_;
  std::string own_;
  std::string* buf_;
};

thread_local LineBuffer::Shared LineBuffer::tl_;

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Levels between the named ones print as the nearest one below, as
  // DEBUG+n would be unreadable to the readers of these files.
  const int v = static_cast<int>(l);
  if (v < 0) return "DEBUG";
  if (v < 4) return "INFO";
  if (v < 8) return "WARN";
  return "ERROR";
}

Value::Value(std::vector<Attr> group) : v_(std::make_shared<const std::vector<Attr>>(std::move(group))) {}

const std::vector<Attr>& Value::group() const {
  const auto& p = std::get<std::shared_ptr<const std::vector<Attr>>>(v_);
  return p ? *p : emptyGroup();
}

base::Result<size_t> FdWriter::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SyscallError("write", base::LastErrno());
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::shared_ptr<Writer> Stderr() {
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

base::Result<size_t> TeeWriter::Write(std::string_view bytes) {
  base::Error first;
  for (const auto& w : ws_) {
    auto r = w->Write(bytes);
    if (!r && !first) first = r.error();
  }
  if (first) return first;
  return bytes.size();
}

base::Error TeeWriter::Flush() {
  base::Error first;
  for (const auto& w : ws_) {
    base::Error err = w->Flush();
    if (err && !first) first = err;
  }
  return first;
}

Level CurrentLevel() { return static_cast<Level>(levelVar.load(std::memory_order_relaxed)); }
void SetLevel(Level l) { levelVar.store(static_cast<int>(l), std::memory_order_relaxed); }

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  const base::TimePoint now = clock_ ? clock_->Now() : std::chrono::system_clock::now();
  (void)h_->Handle(Record{.Time = now, .Lvl = l, .Message = msg, .Attrs = std::span<const Attr>(attrs)});
}

void Logger::Log(Level l, std::string_view msg, std::vector<Attr> attrs) const {
  Log(l, msg, std::span<const Attr>(attrs));
}

void Logger::Log(Level l, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(l)) return;
  const base::TimePoint now = clock_ ? clock_->Now() : std::chrono::system_clock::now();
  (void)h_->Handle(Record{.Time = now, .Lvl = l, .Message = msg, .Attrs = attrs});
}

Logger New(std::shared_ptr<Writer> w, Level level, base::Clock* clock) {
  SetLevel(level);
  return Logger(NewRedactHandler(std::make_shared<JSONHandler>(std::move(w))), clock);
}

bool JSONHandler::Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(CurrentLevel()); }

std::string JSONHandler::Encode(const Record& r) { return encode(r, false); }

base::Error JSONHandler::Handle(const Record& r) {
  LineBuffer line;
  encodeInto(line.text(), r, false);
  return write(line.text(), r.Lvl);
}

base::Error JSONHandler::HandleRedacted(const Record& r) {
  LineBuffer line;
  encodeInto(line.text(), r, true);
  return write(line.text(), r.Lvl);
}

base::Error JSONHandler::write(const std::string& line, Level l) {
  std::lock_guard lock(mu_);
  auto res = w_->Write(line);
  if (!res) return res.error();
  // An error is what a reader looks for after a crash: it and every line
  // before it reach the file before the caller goes on.
  if (static_cast<int>(l) >= static_cast<int>(Level::Error)) return w_->Flush();
  return {};
}

}  // namespace ostrel::obs
