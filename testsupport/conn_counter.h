// A loopback TCP relay that counts the connections a client holds open to a
// server: the client connects to the relay, which opens one connection to
// the server for each and passes bytes both ways until either side closes.
// A test reads, from the server's side, how many connections are still open
// (idle kept-alive ones included), without looking at the machine's sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace testsupport {

class ConnCounter {
 public:
  // Relays 127.0.0.1:<free port> to 127.0.0.1:targetPort.
  static base::Result<std::unique_ptr<ConnCounter>> Start(uint16_t targetPort);
  ~ConnCounter();  // Close()
  ConnCounter(const ConnCounter&) = delete;
  ConnCounter& operator=(const ConnCounter&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Client connections open now.
  int Open() const EXCLUDES(mu_);
  // Waits until exactly n client connections are open; false after timeout.
  bool WaitOpen(int n, base::Duration timeout) const EXCLUDES(mu_);
  // Stops accepting and drops every relayed connection.
  void Close();

 private:
  ConnCounter() = default;
  void accept(const base::Context& ctx);
  void relay(const base::Context& ctx, int client, int server) EXCLUDES(mu_);

  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: readable once the relay closes
  uint16_t port_ = 0;
  uint16_t target_ = 0;
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  int open_ GUARDED_BY(mu_) = 0;
  base::TaskGroup tasks_;
};

}  // namespace testsupport
