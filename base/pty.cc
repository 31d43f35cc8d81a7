#include "base/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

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

}  // namespace base
