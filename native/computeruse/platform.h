// The helper app's platform layer: the services of the desktop that its
// roles use, each behind a small interface. PlatformForHost() gives the
// real ones of this machine; tests and the scripted build hand in their own.
//
//   cuhelper::Platform p = cuhelper::PlatformForHost();
//   bool trusted = p.Probe->AccessibilityTrusted();
//
// On Linux: the permission probe asks the X display named by DISPLAY (no
// display: nothing granted, never a prompt); there are no System Settings
// and no privacy lists, so the opener opens nothing and the window list
// holds no settings window; screens come from the display's root window.
// Input is posted through XTEST on that display. The accessibility tree
// finds nothing: its Linux counterpart needs a session bus and a registry
// this build does not have. There is no media-room client to link (every
// step of its room fails), hence no screen capture to feed a track and no
// session events (no share is ever live); the status bar is headless.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native/computeruse/ComputerUseCore/input.h"
#include "native/computeruse/ComputerUseCore/placement.h"
#include "native/computeruse/media.h"

namespace cuhelper {

class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  // May this process post input to other programs? Never prompts.
  virtual bool AccessibilityTrusted() = 0;
  // May this process read the screen? Never prompts.
  virtual bool ScreenCapturePreflight() = 0;
};

class SettingsOpener {
 public:
  virtual ~SettingsOpener() = default;
  // Asks the desktop to open the address; true when it reports it opened it.
  virtual bool Open(std::string_view url) = 0;
};

// One entry of the desktop's window list, front-most first, with the
// origin at the top-left of the primary display.
struct WindowEntry {
  int64_t OwnerPID = 0;
  int64_t Layer = 0;
  cucore::Rect Bounds;
};

struct ScreenInfo {
  cucore::Rect Frame;    // y grows upwards, the primary display first
  cucore::Rect Visible;  // without menu bar and Dock
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Process ids of the running System Settings applications.
  virtual std::vector<int64_t> SettingsPIDs() = 0;
  // The on-screen windows, desktop elements left out; nullopt when the list
  // cannot be read.
  virtual std::optional<std::vector<WindowEntry>> Windows() = 0;
  // The screens, the primary display first; Main is the index of the main
  // screen, nullopt when there is none.
  virtual std::vector<ScreenInfo> Screens() = 0;
  virtual std::optional<size_t> MainScreen() = 0;
};

// Posts input events as if they came from the hardware.
class InputPoster {
 public:
  virtual ~InputPoster() = default;
  // The main display's origin and size in global coordinates (top-left
  // origin).
  virtual cucore::Rect MainDisplayBounds() = 0;
  // Posts one event; false when it could not be created (nothing posted).
  virtual bool Post(const cucore::Post& p) = 0;
};

// The accessibility tree of the desktop's applications.
namespace ax {
// A handle the tree hands out; 0 is no element.
struct Element {
  uint64_t ID = 0;
  bool operator==(const Element&) const = default;
};
struct Value;
using List = std::vector<Value>;
// An attribute's value: nothing, a text, a number, a truth value, a list,
// an element, or a point, size or rectangle.
struct Value {
  std::variant<std::monostate, std::string, double, bool, List, Element, cucore::Point, cucore::Size, cucore::Rect> V;
};
// Failure codes of the accessibility layer.
inline constexpr int32_t ErrFailure = -25200, ErrCannotComplete = -25204, ErrAttributeUnsupported = -25205,
                         ErrNoValue = -25212;
}  // namespace ax

class AccessibilityTree {
 public:
  virtual ~AccessibilityTree() = default;
  virtual ax::Element SystemWide() = 0;
  virtual ax::Element Application(int32_t pid) = 0;
  // How long later requests about the element wait for its application.
  virtual int32_t SetMessagingTimeout(ax::Element e, float seconds) = 0;
  // The element at a point (global coordinates) as seen from root;
  // nullopt when the hit test succeeds without one, else a failure code.
  virtual std::expected<std::optional<ax::Element>, int32_t> ElementAtPosition(ax::Element root, float x, float y) = 0;
  virtual std::expected<ax::Value, int32_t> Attribute(ax::Element e, std::string_view name) = 0;
  // The process that owns the element.
  virtual std::optional<int32_t> Pid(ax::Element e) = 0;
};

struct Platform {
  std::shared_ptr<PermissionProbe> Probe;
  std::shared_ptr<SettingsOpener> Opener;
  std::shared_ptr<Desktop> Windows;
  std::function<std::vector<std::string>()> Languages;  // most preferred first
  std::shared_ptr<InputPoster> Poster;
  std::shared_ptr<AccessibilityTree> Tree;
  // The screen role's: a new media room per share, the capture behind its
  // track, the login session's events and the status bar.
  media::RoomFactory Rooms;
  std::shared_ptr<media::ScreenCapture> Capture;
  std::shared_ptr<media::SessionEvents> Session;
  std::shared_ptr<media::StatusBar> Bar;
};

// The real platform of this machine.
Platform PlatformForHost();
// Rooms of a machine without a media-room client: every step fails.
media::RoomFactory UnavailableRooms();

}  // namespace cuhelper
