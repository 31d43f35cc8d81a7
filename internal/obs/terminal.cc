#include "internal/obs/terminal.h"

#include <ctime>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace ostrel::obs {

namespace {

// Bare when it reads unambiguously, else quoted.
std::string shownText(std::string_view s) {
  if (s.empty() || s.find_first_of(" \t\"=\\") != std::string_view::npos) return base::Quote(s);
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return base::Quote(s);
  return std::string(s);
}

void appendAttrs(std::string& out, const std::string& prefix, const base::json::Value& obj) {
  for (const auto& [key, v] : obj.items()) {
    const std::string name = prefix.empty() ? key : prefix + "." + key;
    if (v.is_object()) {
      appendAttrs(out, name, v);
      continue;
    }
    out += ' ';
    out += name;
    out += '=';
    if (v.is_string()) {
      out += shownText(v.get_ref<const std::string&>());
    } else {
      auto enc = base::json::Encode(v);
      out += enc ? *enc : std::string("?");
    }
  }
}

std::string localClock(std::string_view stamp) {
  auto tp = base::ParseRFC3339(stamp);
  if (!tp) return std::string(stamp);
  std::time_t t = std::chrono::system_clock::to_time_t(*tp);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::string(stamp);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string TerminalWriter::Format(std::string_view line) {
  std::string_view body = line;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto v = base::json::Parse(body, 1 << 22);
  if (!v || !v->is_object()) return std::string(line);
  base::json::Value rest = *v;
  auto take = [&](const char* key) -> std::string {
    auto it = rest.find(key);
    if (it == rest.end()) return "";
    std::string s = it->is_string() ? it->get<std::string>() : it->dump();
    rest.erase(it);
    return s;
  };
  // The state database's routine operations are for the log file; a person
  // watching sees them only when one fails.
  if (rest.value("event", "") == "store" && rest.value("result", "") == "ok") return "";
  const std::string when = take("time");
  const std::string level = take("level");
  const std::string msg = take("msg");
  std::string out = fmt::format("{} {:<5} {}", when.empty() ? std::string("--:--:--") : localClock(when), level, msg);
  appendAttrs(out, "", rest);
  out += '\n';
  return out;
}

base::Result<size_t> TerminalWriter::Write(std::string_view line) {
  const std::string shown = Format(line);
  if (!shown.empty()) TRY(inner_->Write(shown));
  return line.size();
}

}  // namespace ostrel::obs
