// Unix-domain stream sockets: listen and dial with a checked path length,
// read and write deadlines, a line reader with a hard line limit, and the
// peer's credentials (uid, gid, pid, a pidfd and its executable's identity).
// Every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base::unixsock {

namespace detail {
// What a context's wake-up callback reaches its connection or listener
// through; the owner clears it on destruction.
struct WakeGuard;
}  // namespace detail

inline const Error ErrPathTooLong = New("unix socket: path too long");
inline const Error ErrLineTooLong = New("unix socket: line too long");
inline const Error ErrEOF = New("unix socket: end of stream");
inline const Error ErrClosed = New("unix socket: use of closed connection");
inline const Error ErrDeadline = NewTimeout("unix socket: i/o deadline reached");

// The longest socket path the kernel takes (sun_path less its terminator).
size_t MaxPathLength();

// The process at the other end, as the kernel reported it when the
// connection was made.
struct PeerCred {
  uid_t UID = 0;
  gid_t GID = 0;
  pid_t PID = 0;
  // A pidfd naming the peer process (owned by the connection), or -1 when the
  // kernel gives none.
  int PidFD = -1;
  // Device and inode of the peer's executable, when it could be read while
  // the peer was known to be alive.
  bool HaveExe = false;
  dev_t ExeDev = 0;
  ino_t ExeIno = 0;
};

// One reader and one writer may work at once. A context that ends during an
// operation shuts the connection down (later operations fail).
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& path);

  // Some bytes (at least one), or ErrEOF at the end of the stream.
  Result<size_t> Read(const Context& ctx, std::span<char> buf);
  // All of data.
  Error Write(const Context& ctx, std::string_view data);
  // The next line without its "\n". A line longer than maxLen bytes is
  // refused with ErrLineTooLong as soon as maxLen is passed, without waiting
  // for its end; the connection then reads no further. A last line without
  // "\n" is returned at the end of the stream, then ErrEOF.
  Result<std::string> ReadLine(const Context& ctx, size_t maxLen);
  // As ReadLine, but a last line without "\n" is ErrEOF too: for a peer
  // that must end every line it sends.
  Result<std::string> ReadTerminatedLine(const Context& ctx, size_t maxLen);

  // Operations after the deadline fail with ErrDeadline (IsTimeout); the
  // connection stays usable. nullopt removes it.
  void SetReadDeadline(std::optional<TimePoint> t);
  void SetWriteDeadline(std::optional<TimePoint> t);
  void SetDeadline(std::optional<TimePoint> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  const PeerCred& Peer() const { return peer_; }
  int FD() const { return fd_; }
  // A whole line the line reader already took off the socket waits: the
  // next ReadLine returns without reading the socket. For the reader only.
  bool HasBufferedLine() const;
  // Ends the writing half: the peer reads the end of the stream.
  Error CloseWrite();
  // Wakes any blocked operation; they and later ones fail with ErrClosed.
  void Close();
  // Close, then releases the descriptor at once and reports the failure of
  // doing so. No operation may be running or follow.
  Error CloseDescriptor();

 private:
  friend class Listener;
  explicit Conn(int fd);
  Result<size_t> recvSome(const Context& ctx, std::span<char> buf);
  Result<std::string> readLine(const Context& ctx, size_t maxLen, bool unterminatedLast);
  Error waitReady(const Context& ctx, short events, std::optional<TimePoint> deadline);
  void shutdownLocked() REQUIRES(mu_);
  bool isClosed();

  int fd_;
  PeerCred peer_;
  std::shared_ptr<detail::WakeGuard> wake_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<TimePoint> readDeadline_ GUARDED_BY(mu_);
  std::optional<TimePoint> writeDeadline_ GUARDED_BY(mu_);
  // Line reader state (one reader at a time).
  std::vector<char> rbuf_;  // bytes [rbeg_, rend_) are read but not yet handed out
  size_t rbeg_ = 0;
  size_t rend_ = 0;
  bool lineFailed_ = false;
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens at path, which must not exist yet.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& path);

  Result<std::unique_ptr<Conn>> Accept(const Context& ctx);
  // Whether an Accept failure passes: the process or the system is short of
  // descriptors or memory, or the peer gave up before it was accepted. The
  // listener is still good; its owner waits a little and accepts again.
  static bool TransientFailure(const Error& err);
  const std::string& Path() const { return path_; }
  int FD() const { return fd_; }
  // Stops accepting and removes the socket file (only while it is still ours).
  void Close();

 private:
  Listener(int fd, std::string path, dev_t dev, ino_t ino);
  int fd_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  std::shared_ptr<detail::WakeGuard> wake_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace base::unixsock
