// What the fake agent programs share: JSON lines written whole to standard
// output, one at a time, and lenient member access on what they are sent.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"

extern char** environ;

namespace fakes {

inline base::Mutex outMu;  // one line at a time on standard output
inline int recordFd = -1;  // where record() appends, when a test asks for records

// Writes all of s; a closed standard output ends the program.
inline void putRaw(std::string_view s) {
  std::lock_guard lk(outMu);
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    off += static_cast<size_t>(n);
  }
}

inline void send(const base::json::Value& v) {
  auto text = base::json::Encode(v);
  if (text) putRaw(*text + "\n");
}

// Appends entry, with this process's pid, as one line of the record file.
inline void record(const base::json::Value& entry) {
  if (recordFd < 0) return;
  base::json::Value v = entry;
  v["pid"] = ::getpid();
  auto text = base::json::Encode(v);
  if (!text) return;
  *text += "\n";
  (void)!::write(recordFd, text->data(), text->size());
}

// Sleeps in steps of at most 100 ms.
inline void sleepMs(int64_t ms) {
  while (ms > 0) {
    int64_t step = std::min<int64_t>(ms, 100);
    ::usleep(static_cast<useconds_t>(step) * 1000);
    ms -= step;
  }
}

// The member named key, or null when v is no object or lacks it.
inline const base::json::Value& member(const base::json::Value& v, const char* key) {
  static const base::json::Value null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}

inline std::string str(const base::json::Value& v, const char* key) {
  const base::json::Value& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline base::json::Value envList() {
  base::json::Value env = base::json::Value::array();
  for (char** e = environ; *e; ++e) env.push_back(*e);
  return env;
}

// Standard input as lines: each call reads once and hands every whole line
// it completes to onLine; false once the input ended.
class StdinLines {
 public:
  template <class F>
  bool readOnce(F&& onLine) {
    ssize_t n;
    do n = ::read(0, buf_.data(), buf_.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    pending_.append(buf_.data(), static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      onLine(line);
    }
    return true;
  }

 private:
  std::string pending_;
  std::vector<char> buf_ = std::vector<char>(1 << 16);
};

}  // namespace fakes
