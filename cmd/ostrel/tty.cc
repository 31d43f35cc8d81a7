#include "cmd/ostrel/tty.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/fs.h"
#include "base/signals.h"
#include "base/text.h"
#include "cmd/ostrel/cli.h"

namespace ostrel::cmd {

namespace {

base::Error writeAllFd(int fd, std::string_view b) { return FdOutput(fd)->Write(b); }

std::string trimSpace(std::string_view s) { return std::string(base::TrimSpaceASCII(s)); }

}  // namespace

base::Result<std::string> AskOnTTY(int fd, std::string_view prompt) {
  // The signal task reads SIGINT and SIGTERM from here on (nothing when it
  // already runs); a command asks before it starts threads of its own.
  if (auto err = base::InitSignals({SIGINT, SIGTERM}))
    return std::unexpected(base::Wrap(err, "watch signals"));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected(base::Wrap(base::Errno(errno), "eventfd"));
  base::fs::File wakeFile(wake, "eventfd");
  // The subscription ends before the descriptor it writes to closes.
  auto sub = base::SubscribeSignals({SIGINT, SIGTERM}, [wake](int) {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  if (!sub) return std::unexpected(base::Wrap(sub.error(), "watch signals"));
  // Only once the signals are watched: a Ctrl+C right after the prompt
  // must refuse, not end the program.
  if (auto err = writeAllFd(fd, prompt)) return std::unexpected(base::Wrap(err, "write prompt"));
  std::string line;
  bool interrupted = false;
  for (;;) {
    pollfd fds[2] = {{.fd = fd, .events = POLLIN}, {.fd = wake, .events = POLLIN}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Wrap(base::Errno(errno), "poll terminal"));
    }
    if (fds[1].revents) {
      interrupted = true;
      break;
    }
    if (!fds[0].revents) continue;
    char buf[256];
    size_t room = MaxAnswerBytes - line.size();
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, room));
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // the terminal went away: what was typed so far
    }
    if (r == 0) break;
    line.append(buf, static_cast<size_t>(r));
    if (line.find('\n') != std::string::npos || line.size() >= MaxAnswerBytes) break;
  }
  sub->Stop();
  if (interrupted) {
    (void)writeAllFd(fd, "\n");
    return std::string();
  }
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
  return trimSpace(line);
}

base::Result<bool> ConfirmOnTTY(int fd, std::string_view prompt) {
  auto answer = TRY(AskOnTTY(fd, prompt));
  return answer == "yes";
}

}  // namespace ostrel::cmd
