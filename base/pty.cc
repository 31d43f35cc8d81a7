#include "base/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace base {

Result<Pty> OpenPty(WindowSize size) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return PathError("open", "/dev/ptmx", LastErrno());
  fs::File master(fd, "/dev/ptmx");
  if (::grantpt(fd) != 0) return SyscallError("grantpt", LastErrno());
  if (::unlockpt(fd) != 0) return SyscallError("unlockpt", LastErrno());
  char name[128];
  if (int e = ::ptsname_r(fd, name, sizeof name); e != 0) return SyscallError("ptsname", Errno(e));
  if (size.Rows != 0 || size.Cols != 0) TRY(SetWindowSize(fd, size));
  return Pty{.Master = std::move(master), .TerminalPath = name};
}

Error SetWindowSize(int fd, WindowSize size) {
  struct winsize ws {};
  ws.ws_row = size.Rows;
  ws.ws_col = size.Cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return SyscallError("ioctl TIOCSWINSZ", LastErrno());
  return {};
}

Result<WindowSize> GetWindowSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return SyscallError("ioctl TIOCGWINSZ", LastErrno());
  return WindowSize{.Rows = ws.ws_row, .Cols = ws.ws_col};
}

Result<std::shared_ptr<PtyReader>> PtyReader::New() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return SyscallError("eventfd", LastErrno());
  return std::make_shared<PtyReader>(fs::File(fd, "eventfd"));
}

void PtyReader::Run(int fd, size_t chunk, const std::function<void(std::string_view)>& sink,
                    const std::function<void()>& done) {
  std::vector<char> buf(chunk);
  for (;;) {
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the terminal side has closed (EIO)
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (done) done();
  ended_.Close();
}

void PtyReader::Stop() {
  uint64_t one = 1;
  (void)!::write(stop_.fd(), &one, sizeof one);
}

void PtyReader::Drain(const Context& ctx, Duration d, Clock& clock) {
  std::optional<std::monostate> slot;
  (void)WaitAny(ctx, d, {Ended(slot)}, clock);
  Stop();
}

}  // namespace base
