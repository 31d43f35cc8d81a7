// The helper app's command line and the records every role shares: the
// roles (Command), the permission words, exit statuses, the status line and
// the one JSON line writer.
//
//   auto cmd = cucore::ParseArguments({"point", "0", "10", "20"}, hostBundleID);
//   if (!cmd) { write Usage + "\n" to standard error; exit ExitUsage; }
//   out += cucore::JsonLine(cucore::ToJSON(status));  // {"accessibility":true,"interface":3,...}\n
//
// Pure functions: nothing here reads or writes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace cucore {

enum class Permission { Accessibility, ScreenRecording };
// Every permission, in this order.
inline constexpr Permission AllPermissions[] = {Permission::Accessibility, Permission::ScreenRecording};
// "accessibility" or "screen_recording".
std::string_view PermissionValue(Permission p);
// Exact, case-sensitive match of one of the two values.
std::optional<Permission> PermissionFrom(std::string_view text);

inline constexpr int32_t ExitOK = 0;
inline constexpr int32_t ExitFailed = 1;
inline constexpr int32_t ExitUsage = 64;

// The version of the helper's command line and line formats.
inline constexpr int InterfaceVersion = 3;

struct PermissionStatus {
  bool Accessibility = false;
  bool ScreenRecording = false;
  int64_t Interface = InterfaceVersion;

  bool Granted(Permission p) const { return p == Permission::Accessibility ? Accessibility : ScreenRecording; }
  bool operator==(const PermissionStatus&) const = default;
};
base::json::Value ToJSON(const PermissionStatus& s);
// Needs all three members, exactly named, of the right types (an integral
// interface); other members are ignored. nullopt otherwise.
std::optional<PermissionStatus> PermissionStatusFrom(const base::json::Value& v);
// One line of text (surrounding white space ignored) as a status.
std::optional<PermissionStatus> ParsePermissionStatus(std::string_view text);

// The roles, one alternative each, in the order of the usage text.
namespace command {
struct Status {
  bool operator==(const Status&) const = default;
};
struct Request {
  Permission Which;
  bool operator==(const Request&) const = default;
};
struct RequestComputerUse {
  bool operator==(const RequestComputerUse&) const = default;
};
struct OpenSettings {
  Permission Which;
  bool operator==(const OpenSettings&) const = default;
};
struct Driver {
  std::vector<std::string> Args;
  bool operator==(const Driver&) const = default;
};
struct DriverBrowserRelay {
  std::string Socket;
  std::vector<std::string> Args;
  bool operator==(const DriverBrowserRelay&) const = default;
};
struct Point {
  int32_t Pid = 0;
  double X = 0, Y = 0;
  bool operator==(const Point&) const = default;
};
struct Input {
  bool operator==(const Input&) const = default;
};
struct Screen {
  bool operator==(const Screen&) const = default;
};
}  // namespace command

using Command = std::variant<command::Status, command::Request, command::RequestComputerUse, command::OpenSettings,
                             command::Driver, command::DriverBrowserRelay, command::Point, command::Input,
                             command::Screen>;

// The longest socket path the relay role accepts, in bytes.
inline constexpr size_t MaxSocketPath = 100;

// args: the process arguments without the program path. hostBundleID: the
// helper's own bundle identifier, "" when it has none. nullopt when the
// command line is not valid.
std::optional<Command> ParseArguments(const std::vector<std::string>& args, std::string_view hostBundleID);

// The usage text: nine lines, no line feed after the last.
extern const std::string_view Usage;

// One JSON line: compact, members sorted, "/" and "<>&" as is, a line feed
// at the end; "{}\n" when v holds a non-finite number or a text that is not
// valid UTF-8.
std::string JsonLine(const base::json::Value& v);

}  // namespace cucore
