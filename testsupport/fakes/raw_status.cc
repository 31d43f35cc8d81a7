// raw_status <socket>: the smallest client of the service socket, the
// reference of the status command's bench. It connects, says rpc.hello,
// asks service.status and prints the answer line; exit 1 on any failure.
// No checks of the peer, no JSON parsing: only the two line exchanges.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool readLine(int fd, std::string& buf, std::string& line) {
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      return true;
    }
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: raw_status <socket>\n");
    return 2;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || std::strlen(argv[1]) >= sizeof addr.sun_path) return 1;
  std::strcpy(addr.sun_path, argv[1]);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  std::string buf, line;
  if (!writeAll(fd, R"({"jsonrpc":"2.0","id":1,"method":"rpc.hello","params":{"protocol":"ostrel.ipc.v1","client":"raw"}})"
                    "\n") ||
      !readLine(fd, buf, line))
    return 1;
  if (!writeAll(fd, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"service.status\"}\n") || !readLine(fd, buf, line)) return 1;
  std::fputs(line.c_str(), stdout);
  ::close(fd);
  return 0;
}
