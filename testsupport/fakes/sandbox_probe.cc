// Tries one connection from inside a sandbox and says how it went.
//
//   sandbox_probe unix <socket path>
//   sandbox_probe tcp <port>          (to 127.0.0.1)
//   sandbox_probe socketpair -        (a connected Unix pair)
//   sandbox_probe abstract <name>     (an abstract Unix socket)
//
// Prints "connected" and exits 0, or "refused <errno name>" and exits 1.
// Other routes out, each printing what it reached or "refused <errno name>":
//
//   sandbox_probe keys <description>  (a "user" key in the session or user keyring)
//   sandbox_probe tiocsti -           (one byte pushed into standard input's terminal)
//   sandbox_probe shm <id>            (a System V shared memory segment, overwritten)
//   sandbox_probe msg <id>            (a System V message queue, read)
//   sandbox_probe fd <number>         (an inherited descriptor)
//
// Metadata writes and watches on a file, one system call form each, printing
// "done" or "refused <errno name>":
//
//   sandbox_probe chmod|fchmod|fchmodat|chown|fchown|lchown|fchownat|
//                 utime|utimes|futimesat|utimensat|futimens|
//                 setxattr|lsetxattr|fsetxattr|removexattr|lremovexattr|
//                 fremovexattr|inotify <path>
//   sandbox_probe fanotify -
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/keyctl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <termios.h>

extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

int refused() {
  std::printf("refused %s\n", strerrorname_np(errno));
  return 1;
}

// Looks the key up by description where a command's keyrings lead, and
// prints its payload when it can be read.
int keys(const char* desc) {
  long id = ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", desc, 0);
  if (id < 0) id = ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, "user", desc, 0);
  if (id < 0) id = ::syscall(SYS_request_key, "user", desc, nullptr, 0);
  if (id < 0) return refused();
  char buf[256] = {};
  long n = ::syscall(SYS_keyctl, KEYCTL_READ, id, buf, sizeof buf - 1);
  if (n < 0) return refused();
  std::printf("read %.*s\n", static_cast<int>(n), buf);
  return 0;
}

int tiocsti() {
  char c = '#';
  if (::ioctl(0, TIOCSTI, &c) != 0) return refused();
  std::printf("injected\n");
  return 0;
}

int shm(int id) {
  void* p = ::shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return refused();
  std::memcpy(p, "OVERWRITTEN", 12);
  std::printf("overwritten\n");
  return 0;
}

int msg(int id) {
  struct {
    long type;
    char text[128];
  } m{};
  ssize_t n = ::msgrcv(id, &m, sizeof m.text, 0, IPC_NOWAIT);
  if (n < 0) return refused();
  std::printf("read %.*s\n", static_cast<int>(n), m.text);
  return 0;
}

// One metadata call form on path: the mode and owner set to what they are,
// the times to now, a "user.probe" attribute added (the remove forms take
// it away again). Returns -1 for an unknown form.
int metadata(const std::string& form, const char* path) {
  static const char* const kForms[] = {"chmod",    "fchmod",   "fchmodat",  "chown",     "fchown",      "lchown",
                                      "fchownat", "utime",    "utimes",    "futimesat", "utimensat",   "futimens",
                                      "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr",
                                      "fremovexattr", "inotify"};
  if (std::find(std::begin(kForms), std::end(kForms), form) == std::end(kForms)) return -1;
  struct stat st {};
  if (::lstat(path, &st) != 0) return refused();
  // A file the command may not read is still named by path; the forms
  // on a descriptor then fail on the bare path descriptor.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return refused();
  const mode_t mode = st.st_mode & 07777;
  timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  long rc;
  if (form == "chmod") rc = ::syscall(SYS_chmod, path, mode);
  else if (form == "fchmod") rc = ::syscall(SYS_fchmod, fd, mode);
  else if (form == "fchmodat") rc = ::syscall(SYS_fchmodat, AT_FDCWD, path, mode);
  else if (form == "chown") rc = ::syscall(SYS_chown, path, st.st_uid, st.st_gid);
  else if (form == "fchown") rc = ::syscall(SYS_fchown, fd, st.st_uid, st.st_gid);
  else if (form == "lchown") rc = ::syscall(SYS_lchown, path, st.st_uid, st.st_gid);
  else if (form == "fchownat") rc = ::syscall(SYS_fchownat, AT_FDCWD, path, st.st_uid, st.st_gid, 0);
  else if (form == "utime") rc = ::syscall(SYS_utime, path, nullptr);
  else if (form == "utimes") rc = ::syscall(SYS_utimes, path, nullptr);
  else if (form == "futimesat") rc = ::syscall(SYS_futimesat, AT_FDCWD, path, nullptr);
  else if (form == "utimensat") rc = ::syscall(SYS_utimensat, AT_FDCWD, path, ts, 0);
  else if (form == "futimens") rc = ::syscall(SYS_utimensat, fd, nullptr, ts, 0);
  else if (form == "setxattr") rc = ::syscall(SYS_setxattr, path, "user.probe", "1", 1, 0);
  else if (form == "lsetxattr") rc = ::syscall(SYS_lsetxattr, path, "user.probe", "1", 1, 0);
  else if (form == "fsetxattr") rc = ::syscall(SYS_fsetxattr, fd, "user.probe", "1", 1, 0);
  else if (form == "removexattr") rc = ::syscall(SYS_removexattr, path, "user.probe");
  else if (form == "lremovexattr") rc = ::syscall(SYS_lremovexattr, path, "user.probe");
  else if (form == "fremovexattr") rc = ::syscall(SYS_fremovexattr, fd, "user.probe");
  else if (form == "inotify") {
    int in = ::inotify_init1(IN_CLOEXEC);
    rc = in < 0 ? -1 : ::inotify_add_watch(in, path, IN_ALL_EVENTS);
  } else rc = -1;
  if (rc < 0) return refused();
  std::printf("done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sandbox_probe <kind> <target>\n");
    return 2;
  }
  std::string kind = argv[1];
  if (kind == "keys") return keys(argv[2]);
  if (kind == "tiocsti") return tiocsti();
  if (kind == "shm") return shm(std::atoi(argv[2]));
  if (kind == "msg") return msg(std::atoi(argv[2]));
  if (kind == "fanotify") {
    if (::syscall(SYS_fanotify_init, FAN_CLASS_NOTIF | FAN_REPORT_FID, O_RDONLY) < 0) return refused();
    std::printf("done\n");
    return 0;
  }
  if (int rc = metadata(kind, argv[2]); rc >= 0) return rc;
  if (kind == "fd") {
    if (::fcntl(std::atoi(argv[2]), F_GETFD) < 0) return refused();
    std::printf("open\n");
    return 0;
  }
  int fd = -1;
  int rc = -1;
  if (kind == "socketpair") {
    int sv[2];
    rc = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    fd = rc == 0 ? sv[0] : -1;
  } else if (kind == "unix" || kind == "abstract") {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // An abstract name starts with a NUL byte and is as long as the address says.
      size_t off = kind == "abstract" ? 1 : 0;
      std::strncpy(a.sun_path + off, argv[2], sizeof(a.sun_path) - 1 - off);
      socklen_t len = kind == "abstract" ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(argv[2]))
                                         : static_cast<socklen_t>(sizeof a);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
    }
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  if (fd >= 0 && rc == 0) {
    std::printf("connected\n");
    return 0;
  }
  std::printf("refused %s\n", strerrorname_np(errno));
  return 1;
}
