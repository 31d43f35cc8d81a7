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
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/computeruse/ComputerUseCore/placement.h"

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

struct Platform {
  std::shared_ptr<PermissionProbe> Probe;
  std::shared_ptr<SettingsOpener> Opener;
  std::shared_ptr<Desktop> Windows;
  std::function<std::vector<std::string>()> Languages;  // most preferred first
};

// The real platform of this machine.
Platform PlatformForHost();

}  // namespace cuhelper
