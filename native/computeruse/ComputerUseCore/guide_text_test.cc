#include "native/computeruse/ComputerUseCore/guide_text.h"

#include <gtest/gtest.h>

#include "native/computeruse/ComputerUseCore/placement.h"

namespace cucore {
namespace {

constexpr Permission AX = Permission::Accessibility;
constexpr Permission SR = Permission::ScreenRecording;

TEST(GuideText, PickLanguageLooksAtTheFirstEntryOnly) {
  struct Case {
    std::vector<std::string> preferred;
    Language want;
  } cases[] = {
      {{}, Language::English},
      {{"zh-Hans-CN"}, Language::Chinese},
      {{"ZH-HK"}, Language::Chinese},
      {{"zh-CN"}, Language::Chinese},  // what bundle::PreferredLanguages makes of zh_CN.UTF-8
      {{"en-US", "zh-Hans"}, Language::English},
      {{"fr-FR", "zh"}, Language::English},
      {{"en"}, Language::English},  // the C locale
      {{""}, Language::English},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred.empty() ? "(empty)" : c.preferred.front());
    EXPECT_EQ(PickLanguage(c.preferred), c.want);
  }
}

TEST(GuideText, TablesAreExact) {
  struct Case {
    Permission p;
    Language lang;
    GuideText want;
  } cases[] = {
      {AX, Language::English,
       {"Allow Accessibility", "Drag the app into Accessibility, then turn it on.",
        "If it’s already listed, turn it on there. If access still fails, replace the old entry with this app.",
        "Turn on Ostrel Computer Use in System Settings.", "Check again", "Open Settings", "Close guide",
        "Drag to list"}},
      {SR, Language::English,
       {"Allow Screen Recording", "Drag the app into Screen & System Audio Recording, then turn it on.",
        "If it’s already listed, turn it on there. Choose Quit & Reopen if macOS asks. If access still fails, "
        "replace the old entry with this app.",
        "Turn on Ostrel Computer Use in System Settings.", "Check again", "Open Settings", "Close guide",
        "Drag to list"}},
      {AX, Language::Chinese,
       {"开启辅助功能", "将应用拖进「辅助功能」列表，再打开开关。",
        "同名条目已开启但仍未通过？移除旧条目，再拖入这里的助手。", "请在系统设置打开 Ostrel Computer Use 的开关。",
        "重新检查", "打开设置", "关闭引导", "拖入列表"}},
      {SR, Language::Chinese,
       {"开启屏幕录制", "将应用拖进「录屏与系统录音」列表，再打开开关。",
        "若系统提示「退出并重新打开」，按提示操作。同名条目已开启但仍未通过时，移除旧条目，再拖入这里的助手。",
        "请在系统设置打开 Ostrel Computer Use 的开关。", "重新检查", "打开设置", "关闭引导", "拖入列表"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(PermissionValue(c.p)) + (c.lang == Language::English ? " en" : " zh"));
    EXPECT_EQ(GuideTextFor(c.p, c.lang), c.want);
  }
  EXPECT_EQ(GuideTextFor(SR, Language::English).Body.size(), 67u);
  EXPECT_EQ(GuideTextFor(AX, Language::English).AlreadyListed.substr(5, 3), "\xE2\x80\x99");  // U+2019

  EXPECT_EQ(CombinedGuideTextFor(Language::English),
            (CombinedGuideText{"Let your agent use this Mac",
                               "Ostrel checks each permission after you allow it in System Settings.",
                               "Permission needed", "Allowed", "Open Accessibility settings",
                               "Open Screen Recording settings", "Accessibility", "Screen Recording",
                               "Click, type, and scroll in apps", "See the screen to find where to act"}));
  CombinedGuideText zh = CombinedGuideTextFor(Language::Chinese);
  EXPECT_EQ(zh, (CombinedGuideText{"允许 Agent 操作此 Mac", "在系统设置中授权后，Ostrel 会自动检查。", "待授权",
                                   "已授权", "打开辅助功能设置", "打开屏幕录制设置", "辅助功能", "屏幕录制",
                                   "在应用里点击、输入和滚动", "查看屏幕，识别需要操作的位置"}));
  EXPECT_EQ(zh.Name(SR), "屏幕录制");
  EXPECT_EQ(zh.Detail(AX), "在应用里点击、输入和滚动");
  EXPECT_EQ(zh.OpenLabel(SR), "打开屏幕录制设置");

  EXPECT_EQ(SettingsURL(AX), "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  EXPECT_EQ(SettingsURL(SR), "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  EXPECT_EQ(GrantCheckInterval(AX), std::chrono::seconds(1));
  EXPECT_EQ(GrantCheckInterval(SR), std::chrono::seconds(3));
  EXPECT_EQ(RequestTimeout, std::chrono::seconds(600));
  EXPECT_EQ(AppName, "Ostrel Computer Use");
}

PermissionStatus st(bool ax, bool sr) { return {.Accessibility = ax, .ScreenRecording = sr}; }

TEST(GuideProgress, PendingAndRefresh) {
  std::vector<Permission> both = {AX, SR};
  EXPECT_EQ(GuideProgress(both, st(true, false)).Pending(), std::vector<Permission>{SR});
  EXPECT_EQ(GuideProgress(both, st(true, true)).Pending(), std::vector<Permission>{});
  EXPECT_EQ(GuideProgress(both, st(false, false)).Pending(), both);
  EXPECT_EQ(GuideProgress({SR}, st(true, false)).Pending(), std::vector<Permission>{SR});

  struct Case {
    std::string name;
    PermissionStatus old, next;
    Permission viewing;
    std::optional<Permission> want;
  } cases[] = {
      {"shown permission just granted", st(false, false), st(true, false), AX, SR},
      {"everything granted at once", st(false, false), st(true, true), AX, std::nullopt},
      {"only the shown permission counts", st(false, false), st(true, false), SR, std::nullopt},
      {"granted before", st(true, false), st(true, true), AX, std::nullopt},
      {"still not granted", st(false, false), st(false, true), AX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuideProgress p(both, c.old);
    EXPECT_EQ(p.Refresh(c.next, c.viewing), c.want);
    EXPECT_EQ(p.Status(), c.next);
  }
}

TEST(Placement, GuideOriginExamples) {
  const Size panel{438, 158};
  const Rect screen{0, 0, 1440, 900};
  struct Case {
    std::string name;
    Size size;
    std::optional<Rect> settings;
    Rect visible;
    Point want;
  } cases[] = {
      {"below", panel, Rect{400, 300, 700, 500}, screen, {662, 134}},
      {"above", panel, Rect{400, 20, 700, 500}, screen, {662, 528}},
      {"nothing fits, bottom", panel, Rect{0, 20, 1440, 870}, screen, {1002, 8}},
      {"right", panel, Rect{100, 100, 500, 700}, screen, {608, 642}},
      {"left", panel, Rect{900, 100, 500, 700}, screen, {454, 642}},
      {"corner without a window", panel, std::nullopt, Rect{0, 0, 1440, 875}, {986, 16}},
      {"corner of an offset screen", panel, std::nullopt, Rect{1440, 40, 1280, 760}, {2266, 56}},
      {"wider than the screen", Size{2000, 158}, std::nullopt, screen, {0, 16}},
      {"taller than the screen", Size{438, 1000}, Rect{400, 300, 700, 500}, screen, {662, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GuideOrigin(c.size, c.settings, c.visible), c.want);
  }
  EXPECT_EQ(Intersection({0, 0, 10, 10}, {5, 5, 10, 10}), (Rect{5, 5, 5, 5}));
  EXPECT_EQ(Intersection({0, 0, 10, 10}, {20, 20, 10, 10}).Area(), 0);
}

}  // namespace
}  // namespace cucore
