// What starting a coding agent's process needs: the pinned program, its
// command line and environment, and the limits of the line protocol spoken
// with it. Both adapters start their process from this one record; the
// fields under "claude" and "app-server" are read by that adapter alone.
//
//   auto proc = TRY(qevexecutor::CliProc::start({.path = cmd[0], .execFd = exe->fd(), .args = argv}));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/core/run_as.h"

namespace qevexecutor {

struct CodingAgentLaunch {
  std::string path;  // the program, named in errors
  int execFd = -1;   // the open pinned file it runs from
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
  std::optional<RunAs> runAs;
  BrainLogFunc log;
  // claude: how long the interrupt request of a cancelled prompt may wait for its answer.
  base::Duration cancelGrace = std::chrono::seconds(10);
  base::Duration killGrace = std::chrono::seconds(3);
  // claude: what the process was started with.
  std::string model, effort;
  std::vector<BrainTool> turnTools;
  // claude: runs on the waiting task once the process has ended (removing
  // its private files); may be empty.
  std::function<void()> onExit;
  size_t maxLine = size_t{64} << 20;
  size_t maxRequests = 64;
  // app-server: a request of the process, on a worker task: the answer's
  // result, or an error (a CodexRPCError's code and message are sent).
  // Empty: every request is refused as an unknown method.
  std::function<base::Result<base::json::Value>(const std::string& method, const base::json::RawValue& params)>
      onRequest;
  // app-server: a notification, on the reading task, in order.
  std::function<void(const std::string& method, const base::json::RawValue& params)> onNotification;
  // app-server: requests and notifications go to the process's current
  // prompt (in place of the two functions above).
  bool turns = false;
};

}  // namespace qevexecutor
