// One screen share in a media room: connect, capture the main display,
// publish it, let only the admitted viewer subscribe, report peers and
// milestones, relay the viewer's input, and tell the owner when the
// connection is lost.
//
//   auto pub = cuhelper::Publication::Create(command, deps);
//   pub->SetAllowed("viewer_1"); pub->RequestPermission();
//   auto failure = pub->Start();   // blocks; then, whatever it gave:
//   pub->Close();
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "native/computeruse/ComputerUseCore/pipe_lines.h"
#include "native/computeruse/ComputerUseCore/viewer_input.h"
#include "native/computeruse/main_queue.h"
#include "native/computeruse/media.h"
#include "native/computeruse/platform.h"
#include "native/computeruse/viewer_lane.h"

namespace cuhelper {

// The screen role's own refusal codes.
enum class ScreenError { Locked, Permission, Mismatch };
std::string_view ScreenErrorWord(ScreenError e);

inline constexpr std::string_view PermissionNotUpdatedMessage =
    "OstrelComputerUse: subscription permission not updated; ending the stream\n";

// Why a start failed: one of the role's codes, else a media-room error.
struct StartFailure {
  std::optional<ScreenError> Code;
  base::Error Media;
  // The word the publisher prints: the code's, else "media".
  std::string_view Word() const { return Code ? ScreenErrorWord(*Code) : "media"; }
};

// A value set once that others wait for or chain on.
template <class T>
class Promise {
 public:
  void Set(T v) {
    std::vector<std::function<void(const T&)>> then;
    {
      std::lock_guard lk(mu_);
      if (value_) return;
      value_ = v;
      then.swap(then_);
      cv_.Broadcast();
    }
    for (auto& fn : then) fn(v);
  }
  // Runs fn with the value once set (at once when it is).
  void Then(std::function<void(const T&)> fn) {
    std::optional<T> now;
    {
      std::lock_guard lk(mu_);
      if (!value_) {
        then_.push_back(std::move(fn));
        return;
      }
      now = value_;
    }
    fn(*now);
  }
  T Wait() {
    std::lock_guard lk(mu_);
    while (!value_) cv_.Wait(mu_);
    return *value_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
  std::vector<std::function<void(const T&)>> then_ GUARDED_BY(mu_);
};

// What a publication needs of the role, all outliving it.
struct PublicationDeps {
  media::RoomFactory Rooms;
  std::shared_ptr<media::ScreenCapture> Capture;
  std::shared_ptr<PermissionProbe> Probe;
  std::shared_ptr<InputLane> Lane;
  std::shared_ptr<Out> Output;
  int ErrFd = 2;
  std::shared_ptr<MainQueue> Main;  // the renderer is removed there
  base::TaskGroup* Tasks = nullptr;  // the input, permission and capture tasks
};

// The settings every share uses.
media::CaptureSettings ShareCaptureSettings();
media::RoomOptions ShareRoomOptions();
media::ConnectSettings ShareConnectSettings();
media::PublishSettings SharePublishSettings();

// Renders nothing; tells once that the first frame arrived.
class FirstFrame final : public media::FrameRenderer {
 public:
  explicit FirstFrame(std::function<void()> onFirst) : onFirst_(std::move(onFirst)) {}
  void RenderFrame() override;

 private:
  base::Mutex mu_;
  bool seen_ GUARDED_BY(mu_) = false;
  std::function<void()> onFirst_;
};

class Publication final : public media::RoomReceiver, public std::enable_shared_from_this<Publication> {
 public:
  // Prepares the room; does not connect.
  static std::shared_ptr<Publication> Create(cucore::ScreenCommand command, PublicationDeps deps);
  ~Publication() override;

  const cucore::ScreenCommand& Command() const { return command_; }
  void SetAllowed(std::string identity);
  // Asks for one more application of the subscription permission.
  void RequestPermission();
  // Called from any thread; set before Start.
  void SetOnLost(std::function<void()> fn);

  // Connects, captures and publishes. Stops at its next step once closed.
  std::optional<StartFailure> Start();
  // Never fails; idempotent.
  void Close();

  // Relays one viewer input and acknowledges it to that viewer.
  void Forward(const std::string& identity, const cucore::ViewerInput& input);

  // Room events.
  void ParticipantJoined(const media::Participant& p) override;
  void ParticipantLeft(const media::Participant& p) override;
  void TrackSubscribed(const media::Participant& p) override;
  void DataReceived(const media::Participant* from, const std::string& payload,
                    const std::optional<std::string>& topic) override;
  void ConnectionStateChanged(media::ConnectionState old, media::ConnectionState now) override;

 private:
  using Inputs = NewestQueue<std::pair<std::string, cucore::ViewerInput>>;
  using Track = base::Result<std::shared_ptr<media::ScreenTrack>>;
  struct Permits {
    base::Notify Kick;
    std::atomic<bool> Finished{false};
  };
  Publication(cucore::ScreenCommand command, PublicationDeps deps);
  void timing(cucore::TimingStep step);
  base::Error applyPermission();
  Track startCapture(const base::Context& ctx);
  base::Error startInputTask(std::shared_ptr<Inputs> inputs);
  std::optional<StartFailure> joinRoom();
  base::Error startPermissionTask();
  bool closed();
  void lost();

  const cucore::ScreenCommand command_;
  const PublicationDeps deps_;
  std::shared_ptr<media::MediaRoom> room_;
  std::shared_ptr<Permits> permits_ = std::make_shared<Permits>();
  base::Context ctx_;  // ends at Close: a step that waits gives up
  base::CancelFunc cancel_;

  base::Mutex lock_;  // allowed only
  std::string allowed_ GUARDED_BY(lock_);

  base::Mutex stateMu_;
  bool closed_ GUARDED_BY(stateMu_) = false;
  std::shared_ptr<media::ScreenTrack> track_ GUARDED_BY(stateMu_);
  std::shared_ptr<FirstFrame> firstFrame_ GUARDED_BY(stateMu_);
  std::shared_ptr<Inputs> inputs_ GUARDED_BY(stateMu_);
  std::function<void()> onLost_ GUARDED_BY(stateMu_);
};

}  // namespace cuhelper
