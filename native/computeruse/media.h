// The screen role's platform layer: the media-room client, the screen
// capture behind its track, the login session's events and the status-bar
// item, each behind a small interface.
//
//   auto room = platform.Rooms(cuhelper::media::RoomOptions{});
//   room->SetReceiver(receiver);                 // held weakly
//   if (auto err = room->Connect(ctx, url, token, cuhelper::media::ConnectSettings{})) ...
//
// On Linux there is no media-room client (its room fails every step), no
// screen capture, no session events (the screen is never locked), and the
// status bar is a headless model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace cuhelper::media {

// The capture of the main display behind a screen-share track.
struct CaptureSettings {
  int32_t Width = 1920, Height = 1080;
  int32_t FPS = 30;
  bool ShowCursor = true;
  bool AppAudio = false;
  std::optional<bool> BroadcastExtension;  // nullopt: the platform's default
  bool UseScreenCaptureKit = true;
  bool ExcludeOwnWindows = true;
  std::vector<std::string> ExcludedWindows;
  bool operator==(const CaptureSettings&) const = default;
};

struct RoomOptions {
  bool AdaptiveStream = false;
  bool Dynacast = true;
  bool SinglePeerConnection = true;
  bool EndToEndEncryption = false;
  bool RemoteTrackStatistics = false;
  bool StopLocalTrackOnUnpublish = true;
  bool SuspendLocalVideoInBackground = true;
  CaptureSettings DefaultScreenShareCapture;
  bool operator==(const RoomOptions&) const = default;
};

struct ConnectSettings {
  bool AutoSubscribe = false;
  int32_t ReconnectAttempts = 10;
  double ReconnectAttemptDelay = 0.3;  // seconds
  double ReconnectMaxDelay = 7;
  double SignalTimeout = 10;
  double PrimaryTransportTimeout = 10;
  double PublisherTransportTimeout = 10;
  std::vector<std::string> ICEServers;
  bool DSCP = false;
  bool Microphone = false;
  bool operator==(const ConnectSettings&) const = default;
};

struct VideoEncoding {
  int64_t MaxBitrate = 0;
  double MaxFPS = 0;
  bool operator==(const VideoEncoding&) const = default;
};

struct PublishSettings {
  std::optional<VideoEncoding> ScreenShareEncoding;
  std::optional<VideoEncoding> CameraEncoding;
  bool Simulcast = false;
  std::vector<VideoEncoding> SimulcastLayers;
  std::string PreferredCodec;
  std::optional<std::string> BackupCodec;
  std::optional<std::string> StreamName;
  bool operator==(const PublishSettings&) const = default;
};

enum class ConnectionState { Disconnected, Connecting, Connected, Reconnecting };

struct Participant {
  std::optional<std::string> Identity;
  std::optional<std::string> SID;  // assigned by the server, possibly later
};

struct TrackPermission {
  std::string ParticipantSID;
  bool AllTracks = true;
  bool operator==(const TrackPermission&) const = default;
};

// Receives a track's frames.
class FrameRenderer {
 public:
  virtual ~FrameRenderer() = default;
  virtual void RenderFrame() = 0;
  virtual bool AdaptiveStream() const { return false; }
  virtual int32_t Width() const { return 0; }
  virtual int32_t Height() const { return 0; }
};

// A local screen-share video track.
class ScreenTrack {
 public:
  virtual ~ScreenTrack() = default;
  virtual base::Error Start() = 0;
  virtual void Stop() = 0;
  virtual void AddRenderer(std::shared_ptr<FrameRenderer> r) = 0;
  virtual void RemoveRenderer(const std::shared_ptr<FrameRenderer>& r) = 0;
  // The size of the frames captured so far; nullopt before the first.
  virtual std::optional<std::pair<int32_t, int32_t>> Dimensions() = 0;
};

// A source of screen frames.
struct CaptureSource {
  std::string DisplayID;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The main display; nullopt when there is none to capture.
  virtual std::optional<CaptureSource> MainDisplay() = 0;
};

// A room's events, from the client's own threads.
class RoomReceiver {
 public:
  virtual ~RoomReceiver() = default;
  virtual void ParticipantJoined(const Participant& p) = 0;
  virtual void ParticipantLeft(const Participant& p) = 0;
  virtual void TrackSubscribed(const Participant& p) = 0;
  virtual void DataReceived(const Participant* from, const std::string& payload,
                            const std::optional<std::string>& topic) = 0;
  virtual void ConnectionStateChanged(ConnectionState old, ConnectionState now) = 0;
};

class MediaRoom {
 public:
  virtual ~MediaRoom() = default;
  // Held weakly; null stops the events.
  virtual void SetReceiver(std::weak_ptr<RoomReceiver> r) = 0;
  // Blocks until connected, failed, or ctx ends.
  virtual base::Error Connect(const base::Context& ctx, const std::string& url, const std::string& token,
                              const ConnectSettings& settings) = 0;
  virtual std::string Name() = 0;
  virtual std::string LocalIdentity() = 0;
  virtual std::vector<Participant> RemoteParticipants() = 0;
  virtual base::Error SetTrackSubscriptionPermissions(bool allParticipants, std::vector<TrackPermission> list) = 0;
  virtual base::Result<std::shared_ptr<ScreenTrack>> CreateScreenShareTrack(const base::Context& ctx,
                                                                            const CaptureSource& source,
                                                                            const CaptureSettings& settings,
                                                                            bool reportStatistics) = 0;
  virtual base::Error Publish(const std::shared_ptr<ScreenTrack>& track, const PublishSettings& settings) = 0;
  virtual base::Error SendData(const std::string& payload, const std::vector<std::string>& identities,
                               const std::string& topic, bool reliable) = 0;
  virtual void Disconnect() = 0;
};

using RoomFactory = std::function<std::shared_ptr<MediaRoom>(const RoomOptions&)>;

// The login session's events that end a share.
enum class SessionEvent { WillSleep, SessionResigned, ScreenLocked };

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // One observer; null removes it. It may be called from any thread.
  virtual void SetObserver(std::function<void(SessionEvent)> fn) = 0;
  virtual bool ScreenIsLocked() = 0;
};

// The status-bar item as a model: what it shows and its menu.
struct MenuEntry {
  std::string Title;
  bool Separator = false;
  std::function<void()> Action;  // none for the status line and the separator
};

struct StatusItemView {
  std::string Image;
  std::string AccessibilityDescription;
  std::string ToolTip;
  std::vector<MenuEntry> Menu;
};

// The status bar, headless: it keeps the items shown. Changed on the main
// thread only; tests read copies from theirs.
class StatusBar {
 public:
  std::shared_ptr<StatusItemView> Add(std::shared_ptr<StatusItemView> v) {
    std::lock_guard lk(mu_);
    items_.push_back(v);
    return v;
  }
  void Remove(const std::shared_ptr<StatusItemView>& v) {
    std::lock_guard lk(mu_);
    std::erase(items_, v);
  }
  void Update(const std::shared_ptr<StatusItemView>& v, const std::function<void(StatusItemView&)>& fn) {
    std::lock_guard lk(mu_);
    fn(*v);
  }
  std::vector<StatusItemView> Shown() {
    std::lock_guard lk(mu_);
    std::vector<StatusItemView> out;
    for (const auto& v : items_) out.push_back(*v);
    return out;
  }

 private:
  base::Mutex mu_;
  std::vector<std::shared_ptr<StatusItemView>> items_ GUARDED_BY(mu_);
};

}  // namespace cuhelper::media
