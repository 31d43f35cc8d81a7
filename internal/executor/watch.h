// The control-channel watch: the status connection the dial watch puts
// around each control connection, and the busy watch, which notices turn
// requests the agent runtime refused because every turn slot was taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/obs/log.h"
#include "qev-executor-sdk/channel/records.h"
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

// ---- The desktop-control watch (control_watch.cc) ----

// What became of one screen.control command, handed to ScreenControlDone.
struct ControlOutcome {
  qevexecutor::DesktopControlCommand Cmd;  // as the cloud sent it, never the rewritten one
  std::string Preflight;                   // "skipped", "allowed" or "refused"
  std::string Step;                        // the preflight's step word when it refused
  std::string Result;                      // "ok", "error" or "no_reply"
  std::string Err;                         // controlErrName of the answer's message, for "error"
  int64_t RPCCode = 0;
  std::string SDKReason;  // the gate's logged reason, when learned within sdkReasonTTL
  int64_t SDKRemainingMS = 0;
  bool HasRemaining = false;
  int64_t LeaseMS = 0;  // grant and renew with expires_at_ms: lease end minus receipt
  bool HasLease = false;
  int64_t TookMS = 0;  // receipt to answer or to giving up, at least 0
};

// A command seen on its way to the gate and not answered yet.
struct ControlReq {
  std::string id;
  qevexecutor::DesktopControlCommand cmd;
  std::string preflight = "skipped";
  std::string step;
  base::TimePoint at;
  int64_t leaseMS = 0;
  bool hasLease = false;
};

// A rejection reason the gate logged for an action.
struct SDKReject {
  std::string reason;
  int64_t remaining = 0;
  bool has = false;
  base::TimePoint at;
};

using ControlCheck = std::function<std::pair<bool, std::string>(const qevexecutor::DesktopControlCommand&)>;
using ControlEncode = std::function<base::Result<std::string>(const base::json::Value&)>;

// The preflight: a frame the channel would serve as "screen.control" is
// decoded as the channel decodes it and, when check refuses the command,
// rewritten with the action "refused" (which the gate refuses). Any other
// frame is handed on unchanged with no command. encode is the JSON encoder
// (replaced by tests to make it fail).
struct Preflighted {
  std::string frame;
  std::optional<ControlReq> req;
};
Preflighted filterScreenControlCheck(std::string frame, const ControlCheck& check, const ControlEncode& encode = {});

// The outcome's error name of an answer's error message.
std::string_view controlErrName(std::string_view message);

// One per runner with screen control: preflights every command the cloud
// sends, pairs it with the answer written back and with the rejection the
// gate logged, and hands one ControlOutcome per command to done. Neither
// hook runs under mu.
struct ControlWatch {
  ControlCheck check;
  std::function<void(const ControlOutcome&)> done;
  base::Clock* clock = nullptr;

  // A frame read from the control channel; the frame to hand on.
  std::string filter(std::string frame) EXCLUDES(mu);
  // A frame written to the control channel.
  void response(std::string_view frame) EXCLUDES(mu);
  // The message of every log event of the executor client.
  void sdkMessage(std::string_view message) EXCLUDES(mu);
  ControlOutcome outcome(const ControlReq& req, std::string_view result, std::string_view err, int64_t code,
                         base::TimePoint now) EXCLUDES(mu);

  base::Mutex mu;
  std::map<std::string, ControlReq, std::less<>> pending GUARDED_BY(mu);
  std::map<std::string, SDKReject, std::less<>> reasons GUARDED_BY(mu);
};

// The watch's two sides as the status connection calls them (nothing
// without a watch).
std::string controlFilter(ControlWatch* w, std::string frame);
void controlResponse(ControlWatch* w, std::string_view frame);

}  // namespace ostrel::executor
