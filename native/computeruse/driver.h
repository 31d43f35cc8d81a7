// The driver roles: cua-driver from the helper's own Resources folder, run
// from the file that was opened and checked against the helper's signature,
// supervised until it ends; the helper then exits with its status. With a
// relay socket the browser relay lane runs beside it (relay.h).
//
//   return cuhelper::RunDriver({"serve", "--socket", sock, ...}, std::nullopt, env);
//
// Stop signals (SIGTERM, SIGINT, SIGHUP) must be handled by the signal task
// (base::InitSignals, first thing in main): they are blocked from the start,
// so none ends the helper before the driver, and each is forwarded (driver
// role) or begins the relay's stop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "native/computeruse/roles.h"

namespace cuhelper {

// Where the driver program sits in the helper's bundle.
inline constexpr std::string_view DriverPath = "Contents/Resources/cua-driver";

// The parent watch: every tick (the first one tick after the start) it
// reads the parent pid; when that changed since the start or is 1, it
// calls fn, and with stdinHangUp also when standard input reports a
// hang-up, an error or an invalid descriptor. It keeps calling on every
// tick while that holds, until cancelled.
class ParentWatch {
 public:
  struct Options {
    bool StdinHangUp = false;
    int Stdin = 0;
    base::Duration Tick = std::chrono::seconds(1);
    base::Clock* Clock = nullptr;      // the real clock when null
    std::function<pid_t()> ParentPID;  // getppid when unset
  };
  static std::unique_ptr<ParentWatch> Start(Options opts, std::function<void()> fn);
  ~ParentWatch() { Cancel(); }
  // No call after this returns, except one already running.
  void Cancel();

  struct State;

 private:
  explicit ParentWatch(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs the driver with args; relaySocket set runs the relay lane too.
// Returns the exit status: the driver's code, 128 + N when signal N ended
// it, 1 when it could not be started or its wait failed.
int32_t RunDriver(const std::vector<std::string>& args, const std::optional<std::string>& relaySocket, Env& env);

}  // namespace cuhelper
