#include "internal/sandbox/landlock/isolate.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/fs.h"
#include "internal/sandbox/landlock/landlock.h"

namespace ostrel::sandbox::landlock {

void CloseInherited() {
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
  // Kernels before 5.11: one by one.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(d);
}

base::Error NewSessionKeyring() {
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0) return {};
  if (errno == ENOSYS) return {};
  return base::Wrap(base::LastErrno(), "landlock: new session keyring");
}

base::Error ScopeAbstractSockets() {
  if (ABI() < 6) return ErrUnavailable;
  struct {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
  } attr{0, 0, 0x1 /* LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET */};
  int rs = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (rs < 0) return base::Wrap(base::LastErrno(), "landlock: create ruleset");
  base::fs::File rsFile(rs, "ruleset");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::Wrap(base::LastErrno(), "landlock: no_new_privs");
  if (::syscall(SYS_landlock_restrict_self, rs, 0) != 0) return base::Wrap(base::LastErrno(), "landlock: restrict");
  return {};
}

}  // namespace ostrel::sandbox::landlock
