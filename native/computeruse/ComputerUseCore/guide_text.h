// The permission guide without a display: which requested permissions are
// still pending, how a new reading moves the guide on, every text it shows
// in English and Simplified Chinese, the language choice, the System
// Settings addresses of the two privacy lists and the guide's timing.
//
//   auto lang = cucore::PickLanguage(preferred);
//   cucore::GuideProgress progress(requested, status);
//   auto next = progress.Refresh(reading, shown);  // set only when `shown` was just granted
//   label = cucore::GuideTextFor(shown, lang).Title;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "native/computeruse/ComputerUseCore/command.h"

namespace cucore {

enum class Language { Chinese, English };

// Only the first entry counts: Chinese when it begins with "zh" in any case.
Language PickLanguage(const std::vector<std::string>& preferred);

inline constexpr std::string_view AppName = "Ostrel Computer Use";
// The guide's deadline, counted from its construction.
inline constexpr base::Duration RequestTimeout = std::chrono::seconds(600);
// Time between status checks: 1 s for Accessibility, 3 s for Screen Recording.
base::Duration GrantCheckInterval(Permission p);
// The address that opens the permission's privacy list in System Settings.
std::string_view SettingsURL(Permission p);

struct GuideText {
  std::string Title, Body, AlreadyListed, AfterDrop, Recheck, OpenSettings, Close, Drag;
  bool operator==(const GuideText&) const = default;
};
GuideText GuideTextFor(Permission p, Language lang);

struct CombinedGuideText {
  std::string Title, Body, NeedsAccess, Allowed, OpenAccessibility, OpenScreenRecording, Accessibility,
      ScreenRecording, AccessibilityDetail, ScreenRecordingDetail;
  const std::string& Name(Permission p) const { return p == Permission::Accessibility ? Accessibility : ScreenRecording; }
  const std::string& Detail(Permission p) const {
    return p == Permission::Accessibility ? AccessibilityDetail : ScreenRecordingDetail;
  }
  const std::string& OpenLabel(Permission p) const {
    return p == Permission::Accessibility ? OpenAccessibility : OpenScreenRecording;
  }
  bool operator==(const CombinedGuideText&) const = default;
};
CombinedGuideText CombinedGuideTextFor(Language lang);

// The requested permissions and the last status reading.
class GuideProgress {
 public:
  GuideProgress(std::vector<Permission> requested, PermissionStatus status)
      : requested_(std::move(requested)), status_(status) {}

  const std::vector<Permission>& Requested() const { return requested_; }
  const PermissionStatus& Status() const { return status_; }
  bool IsGranted(Permission p) const { return status_.Granted(p); }
  // The requested permissions not granted, in the order requested.
  std::vector<Permission> Pending() const;
  // Stores the new reading; returns the first pending permission only when
  // viewing has just turned from not granted to granted.
  std::optional<Permission> Refresh(const PermissionStatus& next, Permission viewing);

 private:
  std::vector<Permission> requested_;
  PermissionStatus status_;
};

}  // namespace cucore
