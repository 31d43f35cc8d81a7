#include "base/net/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace base::unixsock {

namespace {

constexpr size_t ReadChunk = 64 * 1024;

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

Result<sockaddr_un> socketAddress(const std::string& op, const std::string& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.empty()) return PathError(op, path, New("unix socket: empty path"));
  if (path.size() > MaxPathLength()) {
    return PathError(op, path,
                     Mask(ErrPathTooLong, fmt::format("unix socket: path of {} bytes is too long (at most {})",
                                                      path.size(), MaxPathLength())));
  }
  if (path.find('\0') != std::string::npos) return PathError(op, path, New("unix socket: path contains NUL"));
  std::memcpy(sun.sun_path, path.data(), path.size());
  return sun;
}

// Reads the peer's credentials right after the connection is made, so that
// the pidfd (and through it the executable) names the process that connected.
PeerCred readPeer(int fd) {
  PeerCred p;
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0) {
    p.UID = cr.uid;
    p.GID = cr.gid;
    p.PID = cr.pid;
  }
  int pidfd = -1;
  len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) pidfd = -1;
  if (pidfd < 0 && p.PID > 0) pidfd = openPidfd(p.PID);
  p.PidFD = pidfd;
  if (pidfd >= 0 && p.PID > 0) {
    struct stat sb {};
    std::string exe = fmt::format("/proc/{}/exe", p.PID);
    // The stat counts only if the process is still alive afterwards: then
    // the pid was not reused in between.
    if (::stat(exe.c_str(), &sb) == 0 && pidfdSignal(pidfd, 0) == 0) {
      p.HaveExe = true;
      p.ExeDev = sb.st_dev;
      p.ExeIno = sb.st_ino;
    }
  }
  return p;
}

int socketPollTimeout(std::optional<TimePoint> deadline) {
  if (!deadline) return -1;
  auto rem = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::system_clock::now()).count();
  if (rem <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(rem, INT_MAX));
}

}  // namespace

size_t MaxPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

namespace detail {
// A context's cancellation can still be running a wake-up callback after the
// operation that registered it has returned and its owner is being
// destroyed. The callback runs the wake-up under this lock, and the owner
// clears it before anything of the owner goes, so the two never overlap.
struct WakeGuard {
  std::mutex mu;
  std::function<void()> wake;
  void clear() {
    std::lock_guard lk(mu);
    wake = nullptr;
  }
};
}  // namespace detail

namespace {
std::function<void()> wakeCallback(const std::shared_ptr<detail::WakeGuard>& g) {
  return [g] {
    std::lock_guard lk(g->mu);
    if (g->wake) g->wake();
  };
}
}  // namespace

// ---- Conn ----

Conn::Conn(int fd) : fd_(fd), wake_(std::make_shared<detail::WakeGuard>()) {
  wake_->wake = [this] {
    std::lock_guard lk(mu_);
    if (!closed_) shutdownLocked();
  };
}

Conn::~Conn() {
  wake_->clear();
  if (fd_ >= 0) ::close(fd_);
  if (peer_.PidFD >= 0) ::close(peer_.PidFD);
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& path) {
  auto sun = TRY(socketAddress("dial", path));
  if (ctx.Done()) return PathError("dial", path, ctx.Err());
  // Non-blocking only while connecting, so that a full backlog cannot hold
  // the caller past its context.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SyscallError("socket", LastErrno());
  std::unique_ptr<Conn> c(new Conn(fd));
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      // The listener's backlog is full: try again shortly.
      if (!ctx.Sleep(std::chrono::milliseconds(5))) return PathError("dial", path, ctx.Err());
      continue;
    }
    return PathError("dial", path, Errno(e));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  c->peer_ = readPeer(fd);
  return c;
}

void Conn::shutdownLocked() { ::shutdown(fd_, SHUT_RDWR); }

bool Conn::isClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

Error Conn::waitReady(const Context& ctx, short events, std::optional<TimePoint> deadline) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return ErrClosed;
    }
    if (ctx.Done()) return ctx.Err();
    int timeout = socketPollTimeout(deadline);
    if (deadline && timeout == 0) return ErrDeadline;
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyscallError("poll", LastErrno());
    }
    if (n > 0) return Error();
  }
}

Result<size_t> Conn::Read(const Context& ctx, std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (rbeg_ < rend_) {
    // Bytes the line reader already took off the socket come first.
    size_t n = std::min(buf.size(), rend_ - rbeg_);
    std::memcpy(buf.data(), rbuf_.data() + rbeg_, n);
    rbeg_ += n;
    if (rbeg_ == rend_) rbeg_ = rend_ = 0;
    return n;
  }
  return recvSome(ctx, buf);
}

Result<size_t> Conn::recvSome(const Context& ctx, std::span<char> buf) {
  // A context that ends meanwhile shuts the connection down.
  Registration reg = ctx.OnDone(wakeCallback(wake_));
  for (;;) {
    std::optional<TimePoint> deadline;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ErrClosed;
      deadline = readDeadline_;
    }
    if (ctx.Done()) return ctx.Err();
    // Blocking unless a deadline needs the poll; Close and an ending context
    // wake a blocked call by shutting the socket down.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), deadline ? MSG_DONTWAIT : 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      if (isClosed()) return ErrClosed;
      if (ctx.Done()) return ctx.Err();
      return ErrEOF;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      if (isClosed()) return ErrClosed;
      if (ctx.Done()) return ctx.Err();
      return Wrap(Errno(e), "unix socket: read");
    }
    if (deadline && socketPollTimeout(deadline) == 0) return ErrDeadline;
    TRY(waitReady(ctx, POLLIN, deadline));
  }
}

Error Conn::Write(const Context& ctx, std::string_view data) {
  Registration reg = ctx.OnDone(wakeCallback(wake_));
  while (!data.empty()) {
    std::optional<TimePoint> deadline;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ErrClosed;
      deadline = writeDeadline_;
    }
    if (ctx.Done()) return ctx.Err();
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      if (isClosed()) return ErrClosed;
      if (ctx.Done()) return ctx.Err();
      return Wrap(Errno(e), "unix socket: write");
    }
    if (deadline && socketPollTimeout(deadline) == 0) return ErrDeadline;
    TRY(waitReady(ctx, POLLOUT, deadline));
  }
  return Error();
}

Result<std::string> Conn::ReadLine(const Context& ctx, size_t maxLen) { return readLine(ctx, maxLen, true); }

Result<std::string> Conn::ReadTerminatedLine(const Context& ctx, size_t maxLen) {
  return readLine(ctx, maxLen, false);
}

Result<std::string> Conn::readLine(const Context& ctx, size_t maxLen, bool unterminatedLast) {
  if (lineFailed_) return ErrLineTooLong;
  size_t scanned = rbeg_;
  for (;;) {
    char* base = rbuf_.data();
    char* nl = rend_ > scanned ? static_cast<char*>(std::memchr(base + scanned, '\n', rend_ - scanned)) : nullptr;
    if (nl) {
      size_t len = static_cast<size_t>(nl - base) - rbeg_;
      if (len > maxLen) {
        lineFailed_ = true;
        return ErrLineTooLong;
      }
      std::string line(base + rbeg_, len);
      rbeg_ += len + 1;
      if (rbeg_ == rend_) rbeg_ = rend_ = 0;
      return line;
    }
    size_t pending = rend_ - rbeg_;
    if (pending > maxLen) {
      lineFailed_ = true;
      return ErrLineTooLong;
    }
    // Never more than the limit allows: the refusal comes as soon as the line
    // passes maxLen, and an over-long line is never held whole.
    size_t want = std::min(ReadChunk, maxLen + 1 - pending);
    if (rend_ + want > rbuf_.size()) {
      if (rbeg_ > 0) {
        std::memmove(base, base + rbeg_, pending);
        rbeg_ = 0;
        rend_ = pending;
      }
      if (rend_ + want > rbuf_.size()) rbuf_.resize(rend_ + want);
    }
    scanned = rend_;
    auto n = recvSome(ctx, std::span<char>(rbuf_.data() + rend_, want));
    if (!n) {
      if (unterminatedLast && Is(n.error(), ErrEOF) && pending > 0) {
        std::string line(rbuf_.data() + rbeg_, pending);
        rbeg_ = rend_ = 0;
        return line;
      }
      return n.error();
    }
    rend_ += *n;
  }
}

bool Conn::HasBufferedLine() const {
  return rend_ > rbeg_ && std::memchr(rbuf_.data() + rbeg_, '\n', rend_ - rbeg_) != nullptr;
}

void Conn::SetReadDeadline(std::optional<TimePoint> t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
}

void Conn::SetWriteDeadline(std::optional<TimePoint> t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
}

Error Conn::CloseWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return SyscallError("shutdown", LastErrno());
  return Error();
}

void Conn::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  shutdownLocked();
}

Error Conn::CloseDescriptor() {
  Close();
  std::lock_guard lk(mu_);
  if (fd_ < 0) return Error();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return SyscallError("close", LastErrno());
  return Error();
}

// ---- Listener ----

Listener::Listener(int fd, std::string path, dev_t dev, ino_t ino)
    : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino), wake_(std::make_shared<detail::WakeGuard>()) {
  wake_->wake = [this] {
    std::lock_guard lk(mu_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
  };
}

Listener::~Listener() {
  wake_->clear();
  Close();
  ::close(fd_);
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path) {
  auto sun = TRY(socketAddress("listen", path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SyscallError("socket", LastErrno());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    Error e = PathError("listen", path, LastErrno());
    ::close(fd);
    return e;
  }
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    Error e = PathError("listen", path, LastErrno());
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  return std::unique_ptr<Listener>(new Listener(fd, path, sb.st_dev, sb.st_ino));
}

bool Listener::TransientFailure(const Error& err) {
  switch (ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return true;
    default: return false;
  }
}

Result<std::unique_ptr<Conn>> Listener::Accept(const Context& ctx) {
  Registration reg = ctx.OnDone(wakeCallback(wake_));
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return ErrClosed;
    }
    if (ctx.Done()) return ctx.Err();
    // Blocking: Close and an ending context shut the listener down, which
    // wakes the call.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      std::unique_ptr<Conn> c(new Conn(fd));
      c->peer_ = readPeer(fd);
      return c;
    }
    int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ErrClosed;
    }
    if (ctx.Done()) return ctx.Err();
    return SyscallError("accept", Errno(e));
  }
}

void Listener::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  struct stat sb {};
  if (::lstat(path_.c_str(), &sb) == 0 && sb.st_dev == dev_ && sb.st_ino == ino_) ::unlink(path_.c_str());
}

}  // namespace base::unixsock
