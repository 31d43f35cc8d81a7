// A line round trip over a Unix-domain socket through base::unixsock (line
// reader on both ends) against a raw read/write echo on the same kind of
// socket, in the same run.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/net/unix_socket.h"
#include "bench/compare.h"

namespace {

constexpr size_t LineLength = 200;  // a typical JSON-RPC line
constexpr size_t MaxLine = 1 << 20;

std::string tempSocketPath(const char* name) {
  char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
  char* dir = ::mkdtemp(tmpl);
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

void removeSocket(const std::string& path) {
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

void systemLineRoundTrip(benchmark::State& state) {
  std::string path = tempSocketPath("sys.sock");
  auto listener = std::move(*base::unixsock::Listener::Listen(path));
  auto ctx = base::Context::Background();
  std::thread server([&] {
    auto conn = listener->Accept(ctx);
    if (!conn) return;
    for (;;) {
      auto line = (*conn)->ReadLine(ctx, MaxLine);
      if (!line) return;
      line->push_back('\n');
      if ((*conn)->Write(ctx, *line)) return;
    }
  });
  auto client = std::move(*base::unixsock::Conn::Dial(ctx, path));
  std::string line(LineLength, 'l');
  line.push_back('\n');
  for (auto _ : state) {
    if (client->Write(ctx, line)) state.SkipWithError("write");
    auto back = client->ReadLine(ctx, MaxLine);
    if (!back || back->size() != LineLength) state.SkipWithError("read");
  }
  client->Close();
  server.join();
  listener->Close();
  removeSocket(path);
}

// Reads up to and including the next '\n' with plain read calls.
bool rawReadLine(int fd, std::string& buf, std::string& line) {
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      line.assign(buf, 0, nl + 1);
      buf.erase(0, nl + 1);
      return true;
    }
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

bool rawWriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void referenceLineRoundTrip(benchmark::State& state) {
  std::string path = tempSocketPath("ref.sock");
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 || ::listen(lfd, 8) != 0) {
    state.SkipWithError("listen");
    return;
  }
  std::thread server([lfd] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string buf, line;
    while (rawReadLine(fd, buf, line) && rawWriteAll(fd, line)) {
    }
    ::close(fd);
  });
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) state.SkipWithError("connect");
  std::string line(LineLength, 'l');
  line.push_back('\n');
  std::string buf, back;
  for (auto _ : state) {
    if (!rawWriteAll(fd, line)) state.SkipWithError("write");
    if (!rawReadLine(fd, buf, back) || back.size() != LineLength + 1) state.SkipWithError("read");
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  server.join();
  ::close(lfd);
  removeSocket(path);
}

BENCHMARK(systemLineRoundTrip)->Name("system/unix_line_round_trip_200B")->UseRealTime();
BENCHMARK(referenceLineRoundTrip)->Name("reference/unix_line_round_trip_200B")->UseRealTime();

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
