#include "cmd/ostrel/display.h"

#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace ostrel::cmd {

std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto d = base::DecodeRune(s, i);
    if (d.Size <= 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    char32_t r = d.Rune;
    bool hidden = r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
    if (hidden)
      out += '?';
    else
      out.append(s.substr(i, d.Size));
    i += d.Size;
  }
  return out;
}

std::string Dash(std::string_view s) { return s.empty() ? std::string("-") : std::string(s); }

std::string Stamp(base::TimePoint t) {
  if (t == base::ZeroTime) return {};
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace ostrel::cmd
