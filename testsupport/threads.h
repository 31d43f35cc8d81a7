// Waiting for another thread to sleep in a given system call: the exact
// event a test needs before it acts on a blocked operation.
//
// Header-only like TempDir: tests of base use it without linking
// testsupport.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

namespace testsupport {

// The system call the thread is blocked in, or -1.
inline long BlockedSyscall(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(f >> nr)) return -1;
  return nr;
}

// True once the thread whose id tid will hold (0 until it is known) sleeps in
// one of calls; false after the time-out.
inline bool WaitBlockedIn(const std::atomic<pid_t>& tid, std::initializer_list<long> calls,
                          std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pid_t t = tid.load()) {
      const long nr = BlockedSyscall(t);
      for (long c : calls)
        if (nr == c) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace testsupport
