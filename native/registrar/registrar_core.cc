#include "native/registrar/registrar_core.h"

#include "base/text.h"

namespace registrar {

std::optional<Command> ParseArguments(const std::vector<std::string>& args) {
  if (args.empty()) return Command::Interactive;
  if (args.size() != 1) return std::nullopt;
  if (args[0] == "--register-service") return Command::Register;
  if (args[0] == "--unregister-service") return Command::Unregister;
  if (args[0] == "--service-status") return Command::Status;
  return std::nullopt;
}

ServiceStatus ServiceStatusOf(int64_t platformValue) {
  switch (platformValue) {
    case 0: return ServiceStatus::NotRegistered;
    case 1: return ServiceStatus::Enabled;
    case 2: return ServiceStatus::RequiresApproval;
    default: return ServiceStatus::NotFound;
  }
}

std::string_view RawValue(ServiceStatus s) {
  switch (s) {
    case ServiceStatus::Enabled: return "enabled";
    case ServiceStatus::RequiresApproval: return "requiresApproval";
    case ServiceStatus::NotRegistered: return "notRegistered";
    case ServiceStatus::NotFound: break;
  }
  return "notFound";
}

std::string Line(ServiceStatus s) { return "status=" + std::string(RawValue(s)); }

int32_t ExitCodeFor(Command command, ServiceStatus status) {
  bool on = status == ServiceStatus::Enabled || status == ServiceStatus::RequiresApproval;
  switch (command) {
    case Command::Interactive:
    case Command::Register: return on ? ExitCode::Ok : ExitCode::WrongStatus;
    case Command::Unregister: return on ? ExitCode::WrongStatus : ExitCode::Ok;
    case Command::Status: break;
  }
  return ExitCode::Ok;
}

bool MustBeInstalledFirst(Command command, bool onReadOnlyVolume) {
  return onReadOnlyVolume && (command == Command::Interactive || command == Command::Register);
}

std::string LaunchAgentPlistName(std::string_view bundleID) { return std::string(bundleID) + ".plist"; }

std::string LaunchAgentPlistPath(std::string_view bundlePath, std::string_view bundleID) {
  return std::string(bundlePath) + "/Contents/Library/LaunchAgents/" + LaunchAgentPlistName(bundleID);
}

bool IsInsideApp(std::string_view bundlePath, std::string_view bundleID,
                 const std::function<bool(const std::string&)>& fileExists) {
  return bundlePath.ends_with(".app") && !bundleID.empty() && fileExists(LaunchAgentPlistPath(bundlePath, bundleID));
}

Language PickLanguage(const std::vector<std::string>& preferred) {
  if (!preferred.empty() && base::ToLowerASCII(preferred.front()).starts_with("zh")) return Language::Zh;
  return Language::En;
}

WindowText WindowTextFor(ServiceStatus status, Language language, int osMajorVersion, const AppNames& names) {
  const std::string& n = names.En;
  const std::string& m = names.Zh;
  const std::string s(RawValue(status));
  bool newer = osMajorVersion >= 15;
  if (language == Language::En) {
    std::string l = newer ? "Login Items & Extensions" : "Login Items";
    switch (status) {
      case ServiceStatus::Enabled:
        return {.Title = n + " is on",
                .Body = "It runs in the background after you log in to this Mac.",
                .CloseButton = "OK"};
      case ServiceStatus::RequiresApproval:
        return {.Title = "Allow " + n + " to run in the background",
                .Body = "Open System Settings \u2192 General \u2192 " + l + " and turn on " + n +
                        " under \u201cAllow in the Background\u201d.",
                .SettingsButton = "Open System Settings",
                .CloseButton = "Later"};
      case ServiceStatus::NotRegistered:
      case ServiceStatus::NotFound: break;
    }
    return {.Title = n + " could not be turned on",
            .Body = "Reinstall the app and try again. (Status: " + s + ")",
            .CloseButton = "OK"};
  }
  std::string l = newer ? "登录项与扩展" : "登录项";
  switch (status) {
    case ServiceStatus::Enabled:
      return {.Title = m + "已开启", .Body = "登录这台电脑后，它会自动在后台运行。", .CloseButton = "好"};
    case ServiceStatus::RequiresApproval:
      return {.Title = "需要你允许" + m + "在后台运行",
              .Body = "请打开“系统设置 → 通用 → " + l + "”，在“允许在后台”里打开“" + m + "”。",
              .SettingsButton = "打开系统设置",
              .CloseButton = "稍后"};
    case ServiceStatus::NotRegistered:
    case ServiceStatus::NotFound: break;
  }
  return {.Title = "没能开启" + m, .Body = "请重新安装后再试。（状态：" + s + "）", .CloseButton = "好"};
}

WindowText InstallFirstText(Language language, const AppNames& names) {
  if (language == Language::En) {
    return {.Title = "Move " + names.En + " to the Applications folder first",
            .Body = "It was opened straight from the disk image, so it cannot be turned on yet. Drag it to "
                    "Applications, then open it from there.",
            .CloseButton = "OK"};
  }
  return {.Title = "请先把" + names.Zh + "拖到“应用程序”文件夹",
          .Body = "现在是从安装盘里直接打开的，还不能开启。拖过去之后，再从“应用程序”里打开它。",
          .CloseButton = "好"};
}

}  // namespace registrar
