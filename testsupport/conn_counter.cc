#include "testsupport/conn_counter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {
namespace {

int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all of buf; false when the peer is gone.
bool writeAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, buf, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<ConnCounter>> ConnCounter::Start(uint16_t targetPort) {
  std::unique_ptr<ConnCounter> c(new ConnCounter());
  c->target_ = targetPort;
  c->listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  c->wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (c->listenFd_ < 0 || c->wakeFd_ < 0) return base::Wrap(base::LastErrno(), "conn counter: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(c->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(c->listenFd_, 64) != 0 ||
      getsockname(c->listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return base::Wrap(base::LastErrno(), "conn counter: listen");
  c->port_ = ntohs(a.sin_port);
  ConnCounter* self = c.get();
  if (auto err = c->tasks_.Go([self](const base::Context& ctx) { self->accept(ctx); })) return err;
  return c;
}

ConnCounter::~ConnCounter() {
  Close();
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

std::string ConnCounter::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

int ConnCounter::Open() const {
  std::lock_guard lk(mu_);
  return open_;
}

bool ConnCounter::WaitOpen(int n, base::Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lk(mu_);
  while (open_ != n) {
    if (!cv_.WaitUntil(mu_, deadline)) return open_ == n;
  }
  return true;
}

void ConnCounter::Close() {
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  tasks_.Cancel();
  tasks_.Wait();
}

void ConnCounter::accept(const base::Context& ctx) {
  while (!ctx.Done()) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = connectLoopback(target_);
    if (server < 0) {
      close(client);
      continue;
    }
    {
      std::lock_guard lk(mu_);
      open_++;
      cv_.Broadcast();
    }
    if (tasks_.Go([this, client, server](const base::Context& c) { relay(c, client, server); })) {
      close(client);
      close(server);
      std::lock_guard lk(mu_);
      open_--;
      cv_.Broadcast();
    }
  }
}

void ConnCounter::relay(const base::Context&, int client, int server) {
  char buf[16 << 10];
  bool up = true;  // both sides still open
  while (up) {
    pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents) break;
    for (int i = 0; i < 2 && up; i++) {
      if (!p[i].revents) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // Either side closing (or failing) ends the relayed connection.
      up = n > 0 && writeAll(p[1 - i].fd, buf, static_cast<size_t>(n));
    }
  }
  close(client);
  close(server);
  std::lock_guard lk(mu_);
  open_--;
  cv_.Broadcast();
}

}  // namespace testsupport
