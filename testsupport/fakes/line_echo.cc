// A raw Unix-socket line echo, the reference of the service benchmark.
//
//   line_echo <socket path>
//
// Listens on the path, then answers each line of each connection (one at a
// time) with the same line. Ends by itself after 60 seconds.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "usage: line_echo <socket path>\n");
    return 2;
  }
  ::alarm(60);
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, argv[1]);
  ::unlink(argv[1]);
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 8) != 0) {
    std::perror("line_echo");
    return 1;
  }
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        if (::write(c, line.data(), line.size()) < 0) break;
      }
    }
    ::close(c);
  }
}
