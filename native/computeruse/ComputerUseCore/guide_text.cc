#include "native/computeruse/ComputerUseCore/guide_text.h"

#include "base/text.h"

namespace cucore {

Language PickLanguage(const std::vector<std::string>& preferred) {
  if (preferred.empty()) return Language::English;
  return base::HasPrefixFoldASCII(preferred.front(), "zh") ? Language::Chinese : Language::English;
}

base::Duration GrantCheckInterval(Permission p) {
  return p == Permission::Accessibility ? std::chrono::seconds(1) : std::chrono::seconds(3);
}

std::string_view SettingsURL(Permission p) {
  return p == Permission::Accessibility
             ? "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"
             : "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
}

GuideText GuideTextFor(Permission p, Language lang) {
  const bool ax = p == Permission::Accessibility;
  if (lang == Language::English) {
    const std::string list = ax ? "Accessibility" : "Screen & System Audio Recording";
    return GuideText{
        .Title = ax ? "Allow Accessibility" : "Allow Screen Recording",
        .Body = "Drag the app into " + list + ", then turn it on.",
        .AlreadyListed = ax ? "If it\u2019s already listed, turn it on there. If access still fails, replace the old "
                              "entry with this app."
                            : "If it\u2019s already listed, turn it on there. Choose Quit & Reopen if macOS asks. If "
                              "access still fails, replace the old entry with this app.",
        .AfterDrop = "Turn on Ostrel Computer Use in System Settings.",
        .Recheck = "Check again",
        .OpenSettings = "Open Settings",
        .Close = "Close guide",
        .Drag = "Drag to list",
    };
  }
  const std::string list = ax ? "辅助功能" : "录屏与系统录音";
  return GuideText{
      .Title = ax ? "开启辅助功能" : "开启屏幕录制",
      .Body = "将应用拖进「" + list + "」列表，再打开开关。",
      .AlreadyListed = ax ? "同名条目已开启但仍未通过？移除旧条目，再拖入这里的助手。"
                          : "若系统提示「退出并重新打开」，按提示操作。同名条目已开启但仍未通过时，移除旧条目，再拖入这里的助手。",
      .AfterDrop = "请在系统设置打开 Ostrel Computer Use 的开关。",
      .Recheck = "重新检查",
      .OpenSettings = "打开设置",
      .Close = "关闭引导",
      .Drag = "拖入列表",
  };
}

CombinedGuideText CombinedGuideTextFor(Language lang) {
  if (lang == Language::English) {
    return CombinedGuideText{
        .Title = "Let your agent use this Mac",
        .Body = "Ostrel checks each permission after you allow it in System Settings.",
        .NeedsAccess = "Permission needed",
        .Allowed = "Allowed",
        .OpenAccessibility = "Open Accessibility settings",
        .OpenScreenRecording = "Open Screen Recording settings",
        .Accessibility = "Accessibility",
        .ScreenRecording = "Screen Recording",
        .AccessibilityDetail = "Click, type, and scroll in apps",
        .ScreenRecordingDetail = "See the screen to find where to act",
    };
  }
  return CombinedGuideText{
      .Title = "允许 Agent 操作此 Mac",
      .Body = "在系统设置中授权后，Ostrel 会自动检查。",
      .NeedsAccess = "待授权",
      .Allowed = "已授权",
      .OpenAccessibility = "打开辅助功能设置",
      .OpenScreenRecording = "打开屏幕录制设置",
      .Accessibility = "辅助功能",
      .ScreenRecording = "屏幕录制",
      .AccessibilityDetail = "在应用里点击、输入和滚动",
      .ScreenRecordingDetail = "查看屏幕，识别需要操作的位置",
  };
}

std::vector<Permission> GuideProgress::Pending() const {
  std::vector<Permission> out;
  for (Permission p : requested_) {
    if (!status_.Granted(p)) out.push_back(p);
  }
  return out;
}

std::optional<Permission> GuideProgress::Refresh(const PermissionStatus& next, Permission viewing) {
  const bool wasGranted = status_.Granted(viewing);
  status_ = next;
  if (wasGranted || !status_.Granted(viewing)) return std::nullopt;
  auto pending = Pending();
  if (pending.empty()) return std::nullopt;
  return pending.front();
}

}  // namespace cucore
