// Structured logging: one JSON object per line, every record redacted first.
//
//   obs::Logger log = obs::New(obs::Stderr(), obs::Level::Info);
//   log.Info("store opened", {{"event", "store"}, {"ms", 12}, {"err", err}});
//
// Messages are fixed wording; variable parts go into attributes. A message or
// text value that looks like a path or a secret is replaced before writing
// (see redact.h), and an error value is written as its kind word only.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace ostrel::obs {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level l);

struct Attr;

// A list of already encoded JSON, written as it is (lists and records logged
// as one value). Callers must not put paths or secrets in it: it is not
// redacted.
struct RawJSON {
  std::string Text;
};

// One attribute value. Built implicitly from texts, numbers, flags,
// durations, times, errors, groups and values with their own log form.
class Value {
 public:
  enum class Kind { Empty, String, Int, Uint, Float, Bool, Duration, Time, Error, Group, Raw };

  Value() = default;
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}             // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  Value(bool b) : v_(b) {}                               // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  template <std::floating_point T>
  Value(T f) : v_(static_cast<double>(f)) {}  // NOLINT
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)  // NOLINT
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(base::TimePoint t) : v_(t) {}            // NOLINT
  Value(base::Error e) : v_(std::move(e)) {}     // NOLINT
  Value(RawJSON r) : v_(std::move(r)) {}         // NOLINT
  Value(std::vector<Attr> group);                // NOLINT
  // A value that supplies its own log form (a record that prints a fixed
  // redacted form of its secrets) is replaced by that form.
  template <class T>
    requires requires(const T& t) {
      { t.LogValue() } -> std::convertible_to<Value>;
    }
  Value(const T& t) : Value(t.LogValue()) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& str() const { return std::get<std::string>(v_); }
  int64_t i64() const { return std::get<int64_t>(v_); }
  uint64_t u64() const { return std::get<uint64_t>(v_); }
  double f64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds duration() const { return std::get<std::chrono::nanoseconds>(v_); }
  base::TimePoint time() const { return std::get<base::TimePoint>(v_); }
  const base::Error& error() const { return std::get<base::Error>(v_); }
  const std::vector<Attr>& group() const;
  const RawJSON& raw() const { return std::get<RawJSON>(v_); }

 private:
  // The order matches Kind.
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
               base::TimePoint, base::Error, std::shared_ptr<const std::vector<Attr>>, RawJSON>
      v_;
};

struct Attr {
  std::string Key;
  Value Val;
};

// A group: a nested object under key.
inline Attr Group(std::string key, std::vector<Attr> members) {
  return Attr{std::move(key), Value(std::move(members))};
}

// One record as handed to a handler. Attrs points at the caller's storage for
// the duration of Handle.
struct Record {
  base::TimePoint Time;
  Level Lvl = Level::Info;
  std::string_view Message;
  std::span<const Attr> Attrs;
};

// Where encoded lines go. Write gets one whole line per call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
  // A writer that holds lines back writes them now. The JSON line writer
  // calls it after every record at error level or above.
  virtual base::Error Flush() { return {}; }
};

// A writer on a descriptor it does not own (standard error by default).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view bytes) override;

 private:
  int fd_;
};
std::shared_ptr<Writer> Stderr();

// Each line to every writer in turn; the first failure is returned after all
// have been tried.
class TeeWriter final : public Writer {
 public:
  explicit TeeWriter(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  base::Result<size_t> Write(std::string_view bytes) override;
  base::Error Flush() override;

 private:
  std::vector<std::shared_ptr<Writer>> ws_;
};

// A record sink. The logger hands records to one of these.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual base::Error Handle(const Record& r) = 0;
};

// The process-wide level shared by every logger New made.
Level CurrentLevel();
void SetLevel(Level l);

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> h, base::Clock* clock = nullptr)
      : h_(std::move(h)), clock_(clock) {}

  bool Enabled(Level l) const { return h_ && h_->Enabled(l); }
  // Logging never fails the caller: a failed write is dropped.
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level l, std::string_view msg, std::vector<Attr> attrs) const;
  // Attributes the caller keeps (a fixed array on its stack, say).
  void Log(Level l, std::string_view msg, std::span<const Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

  Handler* handler() const { return h_.get(); }

 private:
  std::shared_ptr<Handler> h_;
  base::Clock* clock_ = nullptr;
};

// Sets the process-wide level to level and returns a logger that writes JSON
// lines to w, each record passing the redacting filter first. clock is for
// tests (the record's time); nullptr is the real clock.
Logger New(std::shared_ptr<Writer> w, Level level, base::Clock* clock = nullptr);

// A logger that writes nothing (the command-line program without -v).
inline Logger Discard() { return Logger(); }

// The JSON line writer on its own, without redaction: encodes one record as
// one line and writes it with one call. Exposed for the filter and for tests.
class JSONHandler final : public Handler {
 public:
  explicit JSONHandler(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  bool Enabled(Level l) const override;
  base::Error Handle(const Record& r) override;
  // The line for r, line break included.
  static std::string Encode(const Record& r);
  // Handle for r as the redacting filter would pass it on, the filter's rules
  // applied while encoding (see redact.h); what the filter in front of a
  // JSON handler calls.
  base::Error HandleRedacted(const Record& r);

 private:
  base::Error write(const std::string& line, Level l);
  base::Mutex mu_;  // serialises whole records
  std::shared_ptr<Writer> w_;  // written to only under mu_
};

}  // namespace ostrel::obs
