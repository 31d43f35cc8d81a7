// The browser relay lane of the driver-browser-relay role: request lines
// from the service on standard input, each checked by the filter, forwarded
// over one connection to the driver daemon's socket, its answer line passed
// back on standard output; a refusal line stands in where none may pass.
//
//   auto relay = cuhelper::BrowserDriverRelay::New({.DriverPidfd = fd, .DriverPID = pid, .SocketPath = sock});
//   tasks.Go([relay, ok](const base::Context&) { relay->Run(ok); });
//   relay->Stop();          // a stop signal, the parent gone: SIGTERM now or after the half-close
//   relay->MarkExited();    // the driver has ended: no signal reaches its pid any more
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace cuhelper {

enum class RelayError {
  InvalidFrame,  // a line longer than its limit
  PipeClosed,    // a read, poll or write failed, or the stream ended inside a line
};

// Lines from a descriptor, read through one reused 16 KiB chunk; each
// line-feed search resumes where the last one stopped.
class RelayLineReader {
 public:
  static constexpr size_t ChunkSize = 16384;
  explicit RelayLineReader(int fd) : fd_(fd), chunk_(ChunkSize) {}

  // The next line without its line feed; nullopt at the end of the stream
  // (nothing left over) or once interrupted gives true, which is asked at
  // least every 100 ms while waiting for input. Without a test the read
  // blocks (a socket's receive time-out bounds it).
  std::expected<std::optional<std::string>, RelayError> Next(size_t limit,
                                                              const std::function<bool()>& interrupted = {});

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  std::vector<char> chunk_;
};

// Writes data and one line feed, through partial writes and EINTR; false
// when a write fails or accepts nothing.
bool WriteLine(std::string_view data, int fd);

// A connection to the Unix socket at path whose peer is process pid of this
// user, with both time-outs set; -1 when the path is longer than 103 bytes,
// the connection fails or the peer is another.
int ConnectToDriver(const std::string& path, pid_t pid, base::Duration timeout);

class BrowserDriverRelay : public std::enable_shared_from_this<BrowserDriverRelay> {
 public:
  struct Options {
    int DriverPidfd = -1;  // signals go through it, never by pid
    pid_t DriverPID = 0;   // the peer the socket must belong to
    std::string SocketPath;
    int In = 0, Out = 1;
    base::Clock* Clock = nullptr;  // the real clock when null
    base::Duration ForceStopAfter = std::chrono::seconds(8);
    base::Duration SocketTimeout = std::chrono::seconds(180);
  };
  static std::shared_ptr<BrowserDriverRelay> New(Options opts);

  // The lane, until it ends; authorized is the parent check's result.
  void Run(bool authorized);
  // Begins the stop once: the SIGKILL backstop, then SIGTERM at once
  // without a connection, or the connection's write side shut so the
  // driver ends the exchange first.
  void Stop() EXCLUDES(lock_);
  // The driver has ended: no signal goes to it any more.
  void MarkExited() EXCLUDES(lock_);
  // Connects to the driver and records the connection; -1 when there is
  // none or a stop has begun.
  int OpenSocket() EXCLUDES(lock_);

 private:
  explicit BrowserDriverRelay(Options opts) : opts_(std::move(opts)) {}
  void stopLocked() REQUIRES(lock_);
  void signalLocked(int sig) REQUIRES(lock_);
  bool endedLocked() const REQUIRES(lock_) { return stopping_ || driverExited_; }
  bool ended() EXCLUDES(lock_);
  void cleanUp(int conn) EXCLUDES(lock_);

  const Options opts_;
  base::Mutex lock_;
  int connection_ GUARDED_BY(lock_) = -1;
  bool stopping_ GUARDED_BY(lock_) = false;
  bool driverExited_ GUARDED_BY(lock_) = false;
  uint64_t forceStop_ GUARDED_BY(lock_) = 0;  // the clock's id of the SIGKILL backstop
};

}  // namespace cuhelper
