#include <cstdlib>

#include "native/bundle/languages.h"
#include "native/computeruse/platform.h"
#include "native/computeruse/platform_x11.h"

namespace cuhelper {

namespace {

class X11Probe final : public PermissionProbe {
 public:
  bool AccessibilityTrusted() override { return X11AccessibilityTrusted(); }
  bool ScreenCapturePreflight() override { return X11ScreenCapturePreflight(); }
};

// Linux has no System Settings and no privacy lists.
class NoSettings final : public SettingsOpener {
 public:
  bool Open(std::string_view) override { return false; }
};

// No System Settings and no window of it; the display's screens.
class X11Desktop final : public Desktop {
 public:
  std::vector<int64_t> SettingsPIDs() override { return {}; }
  std::optional<std::vector<WindowEntry>> Windows() override { return std::vector<WindowEntry>{}; }
  std::vector<ScreenInfo> Screens() override { return X11Screens(); }
  std::optional<size_t> MainScreen() override {
    if (X11Screens().empty()) return std::nullopt;
    return 0;
  }
};

// The Linux equivalent (AT-SPI) needs a session bus and an accessibility
// registry; without them every hit test finds nothing.
class NoTree final : public AccessibilityTree {
 public:
  ax::Element SystemWide() override { return {}; }
  ax::Element Application(int32_t) override { return {}; }
  int32_t SetMessagingTimeout(ax::Element, float) override { return ax::ErrFailure; }
  std::expected<std::optional<ax::Element>, int32_t> ElementAtPosition(ax::Element, float, float) override {
    return std::optional<ax::Element>();
  }
  std::expected<ax::Value, int32_t> Attribute(ax::Element, std::string_view) override {
    return std::unexpected(ax::ErrFailure);
  }
  std::optional<int32_t> Pid(ax::Element) override { return std::nullopt; }
};

// No media-room client library is available here: every step fails.
const base::Error ErrNoMediaClient = base::New("no media-room client on this system");

class NoRoom final : public media::MediaRoom {
 public:
  void SetReceiver(std::weak_ptr<media::RoomReceiver>) override {}
  base::Error Connect(const base::Context&, const std::string&, const std::string&,
                      const media::ConnectSettings&) override {
    return ErrNoMediaClient;
  }
  std::string Name() override { return {}; }
  std::string LocalIdentity() override { return {}; }
  std::vector<media::Participant> RemoteParticipants() override { return {}; }
  base::Error SetTrackSubscriptionPermissions(bool, std::vector<media::TrackPermission>) override {
    return ErrNoMediaClient;
  }
  base::Result<std::shared_ptr<media::ScreenTrack>> CreateScreenShareTrack(const base::Context&,
                                                                          const media::CaptureSource&,
                                                                          const media::CaptureSettings&,
                                                                          bool) override {
    return std::unexpected(ErrNoMediaClient);
  }
  base::Error Publish(const std::shared_ptr<media::ScreenTrack>&, const media::PublishSettings&) override {
    return ErrNoMediaClient;
  }
  base::Error SendData(const std::string&, const std::vector<std::string>&, const std::string&, bool) override {
    return ErrNoMediaClient;
  }
  void Disconnect() override {}
};

// An X11 capture would feed a track that no room here can carry.
class NoCapture final : public media::ScreenCapture {
 public:
  std::optional<media::CaptureSource> MainDisplay() override { return std::nullopt; }
};

// Sleep and lock signals exist on Linux, but with no share ever live
// there is nothing for them to end.
class NoSessionEvents final : public media::SessionEvents {
 public:
  void SetObserver(std::function<void(media::SessionEvent)>) override {}
  bool ScreenIsLocked() override { return false; }
};

}  // namespace

media::RoomFactory UnavailableRooms() {
  return [](const media::RoomOptions&) { return std::make_shared<NoRoom>(); };
}

Platform PlatformForHost() {
  return Platform{.Probe = std::make_shared<X11Probe>(),
                  .Opener = std::make_shared<NoSettings>(),
                  .Windows = std::make_shared<X11Desktop>(),
                  .Languages = [] { return bundle::PreferredLanguages(); },
                  .Poster = NewX11Poster(),
                  .Tree = std::make_shared<NoTree>(),
                  .Rooms = UnavailableRooms(),
                  .Capture = std::make_shared<NoCapture>(),
                  .Session = std::make_shared<NoSessionEvents>(),
                  .Bar = std::make_shared<media::StatusBar>()};
}

}  // namespace cuhelper
