// The control-channel watch: the status connection the dial watch puts
// around each control connection, and the busy watch, which notices turn
// requests the agent runtime refused because every turn slot was taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/obs/log.h"
#include "qev-executor-sdk/channel/transport.h"

namespace ostrel::executor {

class Turns;
struct ControlWatch;

// Remembers the ids of up to busyPendingMax "turn.start" requests and writes
// the busy record when one is answered -32009.
struct BusyWatch {
  obs::Logger log;
  std::shared_ptr<Turns> turns;
  int64_t max = 0;

  // A frame from the cloud; a frame from this computer.
  void read(std::string_view frame) EXCLUDES(mu);
  void write(std::string_view frame) EXCLUDES(mu);

  base::Mutex mu;
  // Request id's JSON text -> agent session id.
  std::map<std::string, std::string, std::less<>> pending GUARDED_BY(mu);
};

void logBrainBusy(const obs::Logger& log, std::string_view session, int64_t running, int64_t max);

// A connection whose frames pass the watches: on Write the process watch,
// the busy watch and the desktop-control watch's response side; on Read the
// busy watch and the control filter (a read error passes with no watch).
// Read and Write may run at once.
std::unique_ptr<qevexecutor::Conn> newStatusConn(std::unique_ptr<qevexecutor::Conn> next,
                                                 std::function<void(std::string_view)> processWatch,
                                                 std::shared_ptr<BusyWatch> busy,
                                                 std::shared_ptr<ControlWatch> control);

// The desktop-control watch's two sides; until that watch exists they pass
// every frame unchanged.
std::string controlFilter(ControlWatch* w, std::string frame);
void controlResponse(ControlWatch* w, std::string_view frame);

}  // namespace ostrel::executor
