#include <cstdlib>

#include "native/bundle/languages.h"
#include "native/computeruse/platform.h"

namespace cuhelper {

namespace {

// No display yet: nothing is granted.
class NoProbe final : public PermissionProbe {
 public:
  bool AccessibilityTrusted() override { return false; }
  bool ScreenCapturePreflight() override { return false; }
};

// Linux has no System Settings and no privacy lists.
class NoSettings final : public SettingsOpener {
 public:
  bool Open(std::string_view) override { return false; }
};

class NoDesktop final : public Desktop {
 public:
  std::vector<int64_t> SettingsPIDs() override { return {}; }
  std::optional<std::vector<WindowEntry>> Windows() override { return std::vector<WindowEntry>{}; }
  std::vector<ScreenInfo> Screens() override { return {}; }
  std::optional<size_t> MainScreen() override { return std::nullopt; }
};

}  // namespace

Platform PlatformForHost() {
  return Platform{.Probe = std::make_shared<NoProbe>(),
                  .Opener = std::make_shared<NoSettings>(),
                  .Windows = std::make_shared<NoDesktop>(),
                  .Languages = [] { return bundle::PreferredLanguages(); }};
}

}  // namespace cuhelper
