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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/keyctl.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sandbox_probe unix|tcp|socketpair|abstract|keys|tiocsti|shm|msg|fd <target>\n");
    return 2;
  }
  std::string kind = argv[1];
  if (kind == "keys") return keys(argv[2]);
  if (kind == "tiocsti") return tiocsti();
  if (kind == "shm") return shm(std::atoi(argv[2]));
  if (kind == "msg") return msg(std::atoi(argv[2]));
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
