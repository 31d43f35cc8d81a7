// The screen role's viewer side: its line writer, the input lane that
// relays viewer inputs to the host and waits for its answers, who is
// watching, and the status-bar item that says so.
//
//   auto lane = cuhelper::InputLane::Create(out, viewer, clock, uptime);
//   cuhelper::InputAnswer a = lane->Send("viewer_1", input, {1920, 1080});  // blocks up to 2 s
//   lane->Answer(result);                                                   // on the reader thread
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "native/computeruse/ComputerUseCore/host_line.h"
#include "native/computeruse/ComputerUseCore/viewer_input.h"
#include "native/computeruse/ComputerUseCore/viewing.h"
#include "native/computeruse/media.h"

namespace cuhelper {

// At most this many inputs wait for the host at once.
inline constexpr size_t MaxPendingInputs = 32;
// How long an input waits for the host's answer.
inline constexpr base::Duration InputAnswerWait = std::chrono::seconds(2);
// A publication keeps the newest this many viewer inputs not yet forwarded.
inline constexpr size_t ViewerQueueDepth = 32;

inline constexpr std::string_view InputTimeoutMessage =
    "OstrelComputerUse: screen input got no answer from Local in 2 s; the viewer is told false\n";

// The role's standard output: each line written whole under one lock, so
// lines from different threads never interleave.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  void Line(std::string_view line);
  void JSON(const base::json::Value& v);

 private:
  base::Mutex mu_;
  int fd_;
};

// Seconds of system uptime; the role's clock gives it.
using Uptime = std::function<double()>;
double UptimeOf(base::Clock& clock);
int64_t WallMS(base::Clock& clock);

// Who the admitted viewer is and when the host last accepted its input.
class ViewerState {
 public:
  cucore::Viewing Viewing(double uptime);
  void Clear();
  void SetName(std::string name);
  void Touch(double uptime);

 private:
  base::Mutex mu_;
  std::optional<std::string> name_ GUARDED_BY(mu_);
  double lastInput_ GUARDED_BY(mu_) = 0;
};

struct InputAnswer {
  bool OK = false;
  std::optional<std::string> Code;
  bool operator==(const InputAnswer&) const = default;
};

// One per process, shared by every share: ids continue across shares.
class InputLane : public std::enable_shared_from_this<InputLane> {
 public:
  static std::shared_ptr<InputLane> Create(std::shared_ptr<Out> out, int errFd, std::shared_ptr<ViewerState> viewer,
                                           base::Clock& clock);
  // Writes the screen_input line and blocks until the host answers, the
  // wait expires or FailAll runs.
  InputAnswer Send(const std::string& identity, const cucore::ViewerInput& input, cucore::FrameSize size);
  // The host's answer; an id that is not waiting changes nothing.
  void Answer(const cucore::hostline::InputResult& r);
  // Every waiting input gets ok false; no line is written.
  void FailAll();
  size_t Pending();

 private:
  struct Waiter;
  InputLane(std::shared_ptr<Out> out, int errFd, std::shared_ptr<ViewerState> viewer, base::Clock& clock)
      : out_(std::move(out)), errFd_(errFd), viewer_(std::move(viewer)), clock_(clock) {}
  void expire(const std::string& id);

  std::shared_ptr<Out> out_;
  int errFd_;
  std::shared_ptr<ViewerState> viewer_;
  base::Clock& clock_;
  base::Mutex mu_;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<Waiter>> pending_ GUARDED_BY(mu_);
};

// A queue that keeps the newest entries: a push when full drops the oldest.
template <class T>
class NewestQueue {
 public:
  explicit NewestQueue(size_t depth) : depth_(depth) {}
  // False once finished.
  bool Push(T v) {
    std::lock_guard lk(mu_);
    if (finished_) return false;
    if (items_.size() == depth_) items_.pop_front();
    items_.push_back(std::move(v));
    cv_.Signal();
    return true;
  }
  // Blocks for the next entry; nullopt once finished (entries left are dropped).
  std::optional<T> Pop() {
    std::lock_guard lk(mu_);
    while (items_.empty() && !finished_) cv_.Wait(mu_);
    if (finished_) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void Finish() {
    std::lock_guard lk(mu_);
    finished_ = true;
    items_.clear();
    cv_.Broadcast();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  size_t depth_;
};

// The status-bar item: shown while a share is live. Main thread only.
class StatusItem {
 public:
  StatusItem(std::shared_ptr<media::StatusBar> bar, std::shared_ptr<ViewerState> viewer,
             std::function<std::vector<std::string>()> languages, Uptime uptime)
      : bar_(std::move(bar)), viewer_(std::move(viewer)), languages_(std::move(languages)), uptime_(std::move(uptime)) {}
  void Show(bool on);
  void Refresh();
  // The menu's two actions; the entries hold them weakly.
  struct Actions {
    std::function<void()> Stop, TurnOff;
  };
  void SetActions(Actions a) { *actions_ = std::move(a); }

 private:
  cucore::ViewingText texts();
  std::shared_ptr<media::StatusBar> bar_;
  std::shared_ptr<ViewerState> viewer_;
  std::function<std::vector<std::string>()> languages_;
  Uptime uptime_;
  std::shared_ptr<Actions> actions_ = std::make_shared<Actions>();
  std::shared_ptr<media::StatusItemView> item_;
};

inline constexpr std::string_view StatusImage = "rectangle.inset.filled.on.rectangle";

}  // namespace cuhelper
