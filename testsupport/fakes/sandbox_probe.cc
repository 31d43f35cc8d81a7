// Tries one connection from inside a sandbox and says how it went.
//
//   sandbox_probe unix <socket path>
//   sandbox_probe tcp <port>          (to 127.0.0.1)
//   sandbox_probe socketpair -        (a connected Unix pair)
//
// Prints "connected" and exits 0, or "refused <errno name>" and exits 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sandbox_probe unix|tcp|socketpair <target>\n");
    return 2;
  }
  std::string kind = argv[1];
  int fd = -1;
  int rc = -1;
  if (kind == "socketpair") {
    int sv[2];
    rc = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    fd = rc == 0 ? sv[0] : -1;
  } else if (kind == "unix") {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, argv[2], sizeof(a.sun_path) - 1);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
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
