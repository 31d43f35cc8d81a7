#include "native/computeruse/relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "native/computeruse/ComputerUseCore/browser_relay.h"

namespace cuhelper {

namespace BR = cucore::BrowserRelay;

std::expected<std::optional<std::string>, RelayError> RelayLineReader::Next(size_t limit,
                                                                             const std::function<bool()>& interrupted) {
  while (!interrupted || !interrupted()) {
    size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl > limit) return std::unexpected(RelayError::InvalidFrame);
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > limit) return std::unexpected(RelayError::InvalidFrame);
    if (interrupted) {
      struct pollfd p = {fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (interrupted()) return std::nullopt;
      if (r == 0 || (r < 0 && errno == EINTR)) continue;
      if (r < 0) return std::unexpected(RelayError::PipeClosed);
    }
    ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(RelayError::PipeClosed);
    if (n == 0) {
      if (buffer_.empty()) return std::nullopt;
      return std::unexpected(RelayError::PipeClosed);
    }
    buffer_.append(chunk_.data(), size_t(n));
  }
  return std::nullopt;
}

bool WriteLine(std::string_view data, int fd) {
  char lf = '\n';
  struct iovec iov[2] = {{const_cast<char*>(data.data()), data.size()}, {&lf, 1}};
  int first = 0;
  while (first < 2) {
    ssize_t n = ::writev(fd, iov + first, 2 - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t done = size_t(n);
    while (first < 2 && done >= iov[first].iov_len) {
      done -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return true;
}

int ConnectToDriver(const std::string& path, pid_t pid, base::Duration timeout) {
  struct sockaddr_un addr {};
  // The address holds the path and its terminating zero in 104 bytes, the
  // limit of the system the helper is made for.
  if (path.empty() || path.size() > 103) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  struct ucred peer {};
  socklen_t len = sizeof peer;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  struct timeval tv = {
      .tv_sec = static_cast<time_t>(secs.count()),
      .tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs).count())};
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == pid &&
            peer.uid == ::geteuid() && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::shared_ptr<BrowserDriverRelay> BrowserDriverRelay::New(Options opts) {
  if (opts.Clock == nullptr) opts.Clock = &base::RealClock();
  return std::shared_ptr<BrowserDriverRelay>(new BrowserDriverRelay(std::move(opts)));
}

void BrowserDriverRelay::signalLocked(int sig) {
  // Through the pidfd: it names this driver even once its pid is free.
  if (!driverExited_ && opts_.DriverPidfd >= 0) ::syscall(SYS_pidfd_send_signal, opts_.DriverPidfd, sig, nullptr, 0);
}

void BrowserDriverRelay::stopLocked() {
  if (stopping_ || driverExited_) return;
  stopping_ = true;
  forceStop_ = opts_.Clock->Schedule(opts_.ForceStopAfter, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->lock_);
    self->signalLocked(SIGKILL);
  });
  if (connection_ < 0) {
    signalLocked(SIGTERM);
  } else {
    // The driver sees the end of the requests; the loop's clean-up sends
    // SIGTERM once the driver has closed the connection.
    ::shutdown(connection_, SHUT_WR);
  }
}

void BrowserDriverRelay::Stop() {
  std::lock_guard lk(lock_);
  stopLocked();
}

void BrowserDriverRelay::MarkExited() {
  std::lock_guard lk(lock_);
  driverExited_ = true;
  if (forceStop_ != 0) {
    opts_.Clock->Cancel(forceStop_);
    forceStop_ = 0;
  }
}

bool BrowserDriverRelay::ended() {
  std::lock_guard lk(lock_);
  return endedLocked();
}

int BrowserDriverRelay::OpenSocket() {
  int fd = ConnectToDriver(opts_.SocketPath, opts_.DriverPID, opts_.SocketTimeout);
  if (fd < 0) return -1;
  std::lock_guard lk(lock_);
  if (endedLocked()) {
    ::close(fd);
    return -1;
  }
  connection_ = fd;
  return fd;
}

void BrowserDriverRelay::Run(bool authorized) {
  RelayLineReader requests(opts_.In);
  const std::function<bool()> interrupted = [this] { return ended(); };
  int conn = -1;
  std::optional<RelayLineReader> answers;
  auto refuse = [this](const BR::Refusal& r) { return WriteLine(BR::RefusalLine(r), opts_.Out); };
  for (;;) {
    auto line = requests.Next(BR::RequestLimit, interrupted);
    if (!line || !*line || ended()) break;
    if (!authorized) {
      if (!refuse(BR::RefusalUnsigned)) break;
      continue;
    }
    auto forward = BR::Request(**line);
    if (!forward) {
      if (!refuse(BR::RefusalUnsupported)) break;
      continue;
    }
    if (conn < 0) {
      conn = OpenSocket();
      if (conn < 0) {
        if (!refuse(BR::RefusalUnavailable)) break;
        continue;
      }
      answers.emplace(conn);
    }
    if (!WriteLine(*forward, conn)) break;
    auto answer = answers->Next(BR::ResponseLimit);
    if (!answer || ended()) break;
    if (!*answer || !BR::IsResponse(**answer)) {
      (void)refuse(BR::RefusalInvalidResponse);
      break;
    }
    if (!WriteLine(**answer, opts_.Out)) break;
  }
  cleanUp(conn);
}

void BrowserDriverRelay::cleanUp(int conn) {
  Stop();
  if (conn < 0) return;
  // What the driver still sends is dropped; its end of stream says it has
  // finished with the connection.
  char buf[4096];
  bool atEnd = false;
  for (;;) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    atEnd = n == 0;
    break;
  }
  std::lock_guard lk(lock_);
  connection_ = -1;
  ::close(conn);
  if (atEnd) signalLocked(SIGTERM);
}

}  // namespace cuhelper
