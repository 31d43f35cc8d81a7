// The registrar's logic as pure functions: the command line, the state of
// the background item and its "status=" line, the exit codes, where the
// agent's property list sits in the bundle, the language and the alert
// texts. The program entry (registrar.h) performs the platform calls.
//
//   auto cmd = registrar::ParseArguments(args);   // nullopt: usage, 64
//   auto st = registrar::ServiceStatusOf(platformValue);
//   puts(registrar::Line(st).c_str()); return registrar::ExitCodeFor(*cmd, st);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registrar {

enum class Command { Interactive, Register, Unregister, Status };

// The agent's state.
enum class ServiceStatus { Enabled, RequiresApproval, NotRegistered, NotFound };

// The process exit codes.
namespace ExitCode {
inline constexpr int32_t Ok = 0;
inline constexpr int32_t WrongStatus = 1;
inline constexpr int32_t NotInApp = 2;
inline constexpr int32_t NotInstalled = 3;
inline constexpr int32_t Usage = 64;
}  // namespace ExitCode

enum class Language { Zh, En };

// The app's display names per language.
struct AppNames {
  std::string Zh;
  std::string En;
};

// The content of one alert.
struct WindowText {
  std::string Title;
  std::string Body;
  std::optional<std::string> SettingsButton;
  std::string CloseButton;
  bool operator==(const WindowText&) const = default;
};

inline constexpr std::string_view UsageText =
    "usage: OstrelLocal [--register-service | --unregister-service | --service-status]";
inline constexpr std::string_view NotInAppMessage =
    "OstrelLocal: not running inside the app bundle; nothing was registered";
inline constexpr std::string_view ReadOnlyMessage =
    "OstrelLocal: the app is on a volume that cannot be written; copy it to Applications first. Nothing was "
    "registered";

// No argument: Interactive; exactly one known flag: its command; anything
// else: nullopt.
std::optional<Command> ParseArguments(const std::vector<std::string>& args);
// The platform's value: 0 not registered, 1 enabled, 2 requires approval,
// 3 and every other value not found.
ServiceStatus ServiceStatusOf(int64_t platformValue);
// "enabled", "requiresApproval", "notRegistered" or "notFound".
std::string_view RawValue(ServiceStatus s);
// "status=" and the raw value.
std::string Line(ServiceStatus s);
int32_t ExitCodeFor(Command command, ServiceStatus status);
bool MustBeInstalledFirst(Command command, bool onReadOnlyVolume);
std::string LaunchAgentPlistName(std::string_view bundleID);
std::string LaunchAgentPlistPath(std::string_view bundlePath, std::string_view bundleID);
bool IsInsideApp(std::string_view bundlePath, std::string_view bundleID,
                 const std::function<bool(const std::string&)>& fileExists);
// Zh when the first preferred language, lower-cased, begins with "zh".
Language PickLanguage(const std::vector<std::string>& preferred);
WindowText WindowTextFor(ServiceStatus status, Language language, int osMajorVersion, const AppNames& names);
WindowText InstallFirstText(Language language, const AppNames& names);

}  // namespace registrar
