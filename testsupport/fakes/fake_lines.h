// What the fake agent programs share: JSON lines written whole to standard
// output, one at a time, and lenient member access on what they are sent.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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

// Forks a child that outlives nothing on purpose: in a session of its own
// when newSession (so it leaves the agent's process group), its pid written
// to pidFile (renamed into place, so a reader never sees half of it), then
// writing `repeat` to standard output until that fails, or, with nothing to
// repeat, sleeping. It ends by itself within 60 s. Only system calls run in
// the child, since other threads may hold locks at the fork.
inline void forkAside(bool newSession, const std::string& pidFile, const std::string& repeat) {
  std::string tmp = pidFile + ".tmp";
  pid_t pid = ::fork();
  if (pid != 0) return;
  if (newSession) ::setsid();
  ::alarm(60);
  if (!pidFile.empty()) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%d", static_cast<int>(::getpid()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, buf, static_cast<size_t>(n));
      ::close(fd);
      ::rename(tmp.c_str(), pidFile.c_str());
    }
  }
  for (;;) {
    if (repeat.empty()) {
      ::pause();
      continue;
    }
    if (::write(1, repeat.data(), repeat.size()) < 0 && errno != EINTR) ::_exit(0);
  }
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
