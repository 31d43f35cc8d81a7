#include "native/computeruse/ComputerUseCore/command.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace cucore {

std::string_view PermissionValue(Permission p) {
  return p == Permission::Accessibility ? "accessibility" : "screen_recording";
}

std::optional<Permission> PermissionFrom(std::string_view text) {
  for (Permission p : AllPermissions) {
    if (PermissionValue(p) == text) return p;
  }
  return std::nullopt;
}

base::json::Value ToJSON(const PermissionStatus& s) {
  base::json::Value v = base::json::Value::object();
  v["accessibility"] = s.Accessibility;
  v["interface"] = s.Interface;
  v["screen_recording"] = s.ScreenRecording;
  return v;
}

std::optional<PermissionStatus> PermissionStatusFrom(const base::json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto a = v.find("accessibility");
  auto s = v.find("screen_recording");
  auto i = v.find("interface");
  if (a == v.end() || s == v.end() || i == v.end()) return std::nullopt;
  if (!a->is_boolean() || !s->is_boolean() || !i->is_number_integer()) return std::nullopt;
  PermissionStatus out;
  out.Accessibility = a->get<bool>();
  out.ScreenRecording = s->get<bool>();
  out.Interface = i->is_number_unsigned() && i->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())
                      ? -1
                      : i->get<int64_t>();
  return out;
}

std::optional<PermissionStatus> ParsePermissionStatus(std::string_view text) {
  auto v = base::json::Parse(text, 1 << 16);
  if (!v) return std::nullopt;
  return PermissionStatusFrom(*v);
}

namespace {

// A decimal 32-bit integer: optional sign, digits only, in range.
std::optional<int32_t> strictInt32(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return int32_t(v);
}

// The C-locale text-to-double conversion over the whole text, finite only.
std::optional<double> strictDouble(const std::string& s) {
  if (s.empty()) return std::nullopt;
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // strtod skips leading white space; the whole text must be the number.
  char first = s[0];
  if (first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == '\f' || first == '\v') {
    return std::nullopt;
  }
  char* end = nullptr;
  double v = c != locale_t(0) ? strtod_l(s.c_str(), &end, c) : std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Command> ParseArguments(const std::vector<std::string>& args, std::string_view hostBundleID) {
  if (args.empty()) return std::nullopt;
  const std::string& role = args[0];
  const size_t rest = args.size() - 1;
  if (role == "status") {
    if (rest == 0) return command::Status{};
  } else if (role == "request") {
    if (rest == 1) {
      if (auto p = PermissionFrom(args[1])) return command::Request{*p};
    }
  } else if (role == "request-computer-use") {
    if (rest == 0) return command::RequestComputerUse{};
  } else if (role == "open-settings") {
    if (rest == 1) {
      if (auto p = PermissionFrom(args[1])) return command::OpenSettings{*p};
    }
  } else if (role == "driver") {
    if (rest >= 2 && args[1] == "--") return command::Driver{{args.begin() + 2, args.end()}};
  } else if (role == "driver-browser-relay") {
    if (rest != 10) return std::nullopt;
    const std::string& socket = args[6];
    const std::string& pidFile = args[8];
    const std::string& bundleID = args[10];
    if (args[1] != "--" || args[2] != "serve" || args[3] != "--embedded" || args[4] != "--no-permissions-gate" ||
        args[5] != "--socket" || !socket.starts_with("/") || socket.size() > MaxSocketPath ||
        args[7] != "--pid-file" || !pidFile.starts_with("/") || args[9] != "--host-bundle-id" ||
        hostBundleID.empty() || bundleID != hostBundleID) {
      return std::nullopt;
    }
    return command::DriverBrowserRelay{socket, {args.begin() + 2, args.end()}};
  } else if (role == "point") {
    if (rest != 3) return std::nullopt;
    auto pid = strictInt32(args[1]);
    auto x = strictDouble(args[2]);
    auto y = strictDouble(args[3]);
    if (!pid || *pid < 0 || !x || !y) return std::nullopt;
    return command::Point{*pid, *x, *y};
  } else if (role == "input") {
    if (rest == 0) return command::Input{};
  } else if (role == "screen") {
    if (rest == 0) return command::Screen{};
  }
  return std::nullopt;
}

const std::string_view Usage =
    "usage: OstrelComputerUse status\n"
    "       OstrelComputerUse request accessibility|screen_recording\n"
    "       OstrelComputerUse request-computer-use\n"
    "       OstrelComputerUse open-settings accessibility|screen_recording\n"
    "       OstrelComputerUse driver -- <cua-driver arguments>\n"
    "       OstrelComputerUse driver-browser-relay -- serve --embedded --no-permissions-gate --socket <path> "
    "--pid-file <path> --host-bundle-id <this app's bundle id>\n"
    "       OstrelComputerUse point <pid> <x> <y>\n"
    "       OstrelComputerUse input\n"
    "       OstrelComputerUse screen";

namespace {

// True when every text in v (object keys included) is valid UTF-8 and every
// number finite. Checked before encoding: the encoder would repair texts.
bool encodable(const base::json::Value& v) {
  switch (v.type()) {
    case base::json::Value::value_t::string:
      return base::ValidUTF8(v.get_ref<const std::string&>());
    case base::json::Value::value_t::number_float:
      return std::isfinite(v.get<double>());
    case base::json::Value::value_t::object:
      for (const auto& [k, m] : v.items()) {
        if (!base::ValidUTF8(k) || !encodable(m)) return false;
      }
      return true;
    case base::json::Value::value_t::array:
      for (const auto& m : v) {
        if (!encodable(m)) return false;
      }
      return true;
    case base::json::Value::value_t::binary:
    case base::json::Value::value_t::discarded:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string JsonLine(const base::json::Value& v) {
  if (!encodable(v)) return "{}\n";
  auto text = base::json::Encode(v, {.EscapeHTML = false, .SortKeys = true});
  if (!text || !base::ValidUTF8(*text)) return "{}\n";
  return *text + "\n";
}

}  // namespace cucore
