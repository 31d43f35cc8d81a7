// A stand-in for the service's pid socket: accepts task launchers' reports,
// records each, and answers a scripted mode line (or closes without one).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/net/unix_socket.h"

namespace testsupport {

struct PidReport {
  std::string Line;  // as received, without the newline
  std::string ProcessID;
  int64_t Pid = 0;
  int64_t Pgid = 0;
};

class PidServer {
 public:
  // Listens at path. answer is written (with "\n") to every reporter;
  // nullopt closes the connection unanswered.
  PidServer(std::string path, std::optional<std::string> answer);
  ~PidServer();
  PidServer(const PidServer&) = delete;
  PidServer& operator=(const PidServer&) = delete;

  const std::string& Path() const { return path_; }
  // Every report so far.
  std::vector<PidReport> Reports() EXCLUDES(mu_);

 private:
  void serve() EXCLUDES(mu_);
  std::string path_;
  std::optional<std::string> answer_;
  std::unique_ptr<base::unixsock::Listener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Mutex mu_;
  std::vector<PidReport> reports_ GUARDED_BY(mu_);
  base::TaskGroup tasks_;
};

}  // namespace testsupport
