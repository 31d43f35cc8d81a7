// What the input lane's tests share: its two answers and a reader of the
// lines a role writes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>

namespace cuhelper {

inline const std::string OK = "{\"ok\":true}", NO = "{\"ok\":false}";

// Lines from a descriptor, without their line feeds.
class FdLines {
 public:
  explicit FdLines(int fd) : fd_(fd) {}
  // The next line; "" at the end or after 60 s without one.
  std::string Next() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return "";
      char b[4096];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, size_t(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace cuhelper
