#include "native/registrar/registrar_core.h"

#include <gtest/gtest.h>

namespace registrar {
namespace {

TEST(RegistrarCore, ParseArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Command> want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, Command::Interactive},
           {{"--register-service"}, Command::Register},
           {{"--unregister-service"}, Command::Unregister},
           {{"--service-status"}, Command::Status},
           {{"--register-service", "--service-status"}, std::nullopt},
           {{"--service-status", "--service-status"}, std::nullopt},
           {{""}, std::nullopt},
           {{"--help"}, std::nullopt},
           {{"--Register-Service"}, std::nullopt},
           {{"register-service"}, std::nullopt},
           {{"--register-service="}, std::nullopt},
       }) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(ParseArguments(c.args), c.want);
  }
}

TEST(RegistrarCore, StatusLinesAndExitCodes) {
  struct Case {
    int64_t platform;
    ServiceStatus status;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{{0, ServiceStatus::NotRegistered, "status=notRegistered"},
                                         {1, ServiceStatus::Enabled, "status=enabled"},
                                         {2, ServiceStatus::RequiresApproval, "status=requiresApproval"},
                                         {3, ServiceStatus::NotFound, "status=notFound"},
                                         {4, ServiceStatus::NotFound, "status=notFound"},
                                         {-1, ServiceStatus::NotFound, "status=notFound"}}) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(ServiceStatusOf(c.platform), c.status);
    EXPECT_EQ(Line(c.status), c.line);
  }
  // Rows: command; columns: enabled, requiresApproval, notRegistered, notFound.
  const ServiceStatus columns[] = {ServiceStatus::Enabled, ServiceStatus::RequiresApproval,
                                   ServiceStatus::NotRegistered, ServiceStatus::NotFound};
  struct Row {
    Command command;
    int32_t codes[4];
  };
  for (const auto& r : std::vector<Row>{{Command::Interactive, {0, 0, 1, 1}},
                                        {Command::Register, {0, 0, 1, 1}},
                                        {Command::Unregister, {1, 1, 0, 0}},
                                        {Command::Status, {0, 0, 0, 0}}}) {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(r.command) << " " << RawValue(columns[i]));
      EXPECT_EQ(ExitCodeFor(r.command, columns[i]), r.codes[i]);
    }
  }
  EXPECT_EQ(ExitCode::NotInApp, 2);
  EXPECT_EQ(ExitCode::NotInstalled, 3);
  EXPECT_EQ(ExitCode::Usage, 64);
}

TEST(RegistrarCore, BundleChecks) {
  for (auto [cmd, ro, want] : std::vector<std::tuple<Command, bool, bool>>{{Command::Interactive, true, true},
                                                                          {Command::Register, true, true},
                                                                          {Command::Unregister, true, false},
                                                                          {Command::Status, true, false},
                                                                          {Command::Interactive, false, false},
                                                                          {Command::Register, false, false}}) {
    EXPECT_EQ(MustBeInstalledFirst(cmd, ro), want);
  }
  EXPECT_EQ(LaunchAgentPlistName("com.example.local"), "com.example.local.plist");
  EXPECT_EQ(LaunchAgentPlistPath("/Applications/Ostrel Local.app", "com.example.local"),
            "/Applications/Ostrel Local.app/Contents/Library/LaunchAgents/com.example.local.plist");
  std::string seen;
  auto exists = [&](const std::string& p) {
    seen = p;
    return p == "/A/X.app/Contents/Library/LaunchAgents/id.plist";
  };
  EXPECT_TRUE(IsInsideApp("/A/X.app", "id", exists));
  EXPECT_EQ(seen, "/A/X.app/Contents/Library/LaunchAgents/id.plist");
  EXPECT_FALSE(IsInsideApp("/A/X.app", "other", exists));
  seen.clear();
  EXPECT_FALSE(IsInsideApp("/A/X.app", "", exists));
  EXPECT_FALSE(IsInsideApp("/A/X", "id", exists));
  EXPECT_FALSE(IsInsideApp("", "id", exists));
  EXPECT_EQ(seen, "");  // the file is not looked at when the other tests fail
}

TEST(RegistrarCore, PickLanguage) {
  struct Case {
    std::vector<std::string> preferred;
    Language want;
  };
  for (const auto& c : std::vector<Case>{{{"zh-Hant-TW"}, Language::Zh},
                                         {{"ZH_cn"}, Language::Zh},
                                         {{"zh"}, Language::Zh},
                                         {{"en-CN", "zh-CN"}, Language::En},
                                         {{"en"}, Language::En},
                                         {{}, Language::En},
                                         {{""}, Language::En},
                                         {{"z"}, Language::En}}) {
    SCOPED_TRACE(c.preferred.empty() ? "(none)" : c.preferred[0]);
    EXPECT_EQ(PickLanguage(c.preferred), c.want);
  }
}

TEST(RegistrarCore, WindowTexts) {
  const AppNames names{.Zh = "奥斯特本地", .En = "Ostrel Local"};
  struct Case {
    ServiceStatus status;
    Language language;
    int os;
    WindowText want;
  };
  const std::vector<Case> cases = {
      {ServiceStatus::Enabled, Language::En, 14,
       {"Ostrel Local is on", "It runs in the background after you log in to this Mac.", std::nullopt, "OK"}},
      {ServiceStatus::RequiresApproval, Language::En, 14,
       {"Allow Ostrel Local to run in the background",
        "Open System Settings → General → Login Items and turn on Ostrel Local under “Allow in the Background”.",
        "Open System Settings", "Later"}},
      {ServiceStatus::RequiresApproval, Language::En, 15,
       {"Allow Ostrel Local to run in the background",
        "Open System Settings → General → Login Items & Extensions and turn on Ostrel Local under “Allow in the "
        "Background”.",
        "Open System Settings", "Later"}},
      {ServiceStatus::NotRegistered, Language::En, 15,
       {"Ostrel Local could not be turned on", "Reinstall the app and try again. (Status: notRegistered)",
        std::nullopt, "OK"}},
      {ServiceStatus::NotFound, Language::En, 0,
       {"Ostrel Local could not be turned on", "Reinstall the app and try again. (Status: notFound)", std::nullopt,
        "OK"}},
      {ServiceStatus::Enabled, Language::Zh, 15,
       {"奥斯特本地已开启", "登录这台电脑后，它会自动在后台运行。", std::nullopt, "好"}},
      {ServiceStatus::RequiresApproval, Language::Zh, 14,
       {"需要你允许奥斯特本地在后台运行", "请打开“系统设置 → 通用 → 登录项”，在“允许在后台”里打开“奥斯特本地”。",
        "打开系统设置", "稍后"}},
      {ServiceStatus::RequiresApproval, Language::Zh, 16,
       {"需要你允许奥斯特本地在后台运行",
        "请打开“系统设置 → 通用 → 登录项与扩展”，在“允许在后台”里打开“奥斯特本地”。", "打开系统设置", "稍后"}},
      {ServiceStatus::NotRegistered, Language::Zh, 14,
       {"没能开启奥斯特本地", "请重新安装后再试。（状态：notRegistered）", std::nullopt, "好"}},
      {ServiceStatus::NotFound, Language::Zh, 15,
       {"没能开启奥斯特本地", "请重新安装后再试。（状态：notFound）", std::nullopt, "好"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.Title + " " + std::to_string(c.os));
    WindowText got = WindowTextFor(c.status, c.language, c.os, names);
    EXPECT_EQ(got.Title, c.want.Title);
    EXPECT_EQ(got.Body, c.want.Body);
    EXPECT_EQ(got.SettingsButton, c.want.SettingsButton);
    EXPECT_EQ(got.CloseButton, c.want.CloseButton);
  }
  EXPECT_EQ(InstallFirstText(Language::En, names),
            (WindowText{"Move Ostrel Local to the Applications folder first",
                        "It was opened straight from the disk image, so it cannot be turned on yet. Drag it to "
                        "Applications, then open it from there.",
                        std::nullopt, "OK"}));
  EXPECT_EQ(InstallFirstText(Language::Zh, names),
            (WindowText{"请先把奥斯特本地拖到“应用程序”文件夹",
                        "现在是从安装盘里直接打开的，还不能开启。拖过去之后，再从“应用程序”里打开它。", std::nullopt,
                        "好"}));
}

}  // namespace
}  // namespace registrar
