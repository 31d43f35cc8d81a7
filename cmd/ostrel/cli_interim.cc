#include "cmd/ostrel/cli_interim.h"

#include <ctime>

#include "base/text.h"
#include "internal/ipc/protocol.h"

namespace ostrel::cli {

base::Error exitOnly(int code) {
  auto d = std::make_shared<ExitOnly>();
  d->Code = code;
  return base::WithDetail(std::move(d), fmt::format("exit {}", code));
}

base::Error usageErr(std::string_view message) { return ipc::NewError(-32602, "invalid_request", message, false); }

base::Error generalErr(std::string_view kind, std::string_view message) {
  return ipc::NewError(-32603, kind, message, false);
}

int exitCode(const base::Error& err) {
  if (!err) return 0;
  if (const auto* e = base::As<ExitOnly>(err)) return e->Code;
  const auto* e = base::As<ipc::Error>(err);
  if (!e) return 2;
  switch (e->Code) {
    case -32602:
    case -32600:
      return 2;
    case -32001:
      return 10;
    case -32002:
      return 3;
    case -32003:
      return 4;
    case -32004:
      return 5;
    case -32005:
      return 6;
    case -32006:
      return 7;
    default:
      return 1;
  }
}

void reportError(App& app, const base::Error& err) {
  if (!err || base::As<ExitOnly>(err)) return;
  const auto* e = base::As<ipc::Error>(err);
  std::string kind = e ? e->Data.Code : "invalid_request";
  std::string message = e ? e->Message : err.message();
  bool retryable = e && e->Data.Retryable;
  if (app.JSON) {
    (void)printJSON(*app.Out, base::json::Value{
                                  {"error", {{"code", kind}, {"message", message}, {"retryable", retryable}}}});
    return;
  }
  *app.Err << "error: " << message << '\n';
  app.Err->flush();
}

void sayLine(App& app, std::string_view line) {
  std::ostream& w = app.JSON ? *app.Err : *app.Out;
  w << line << '\n';
  w.flush();
}

base::Error printJSON(std::ostream& w, const base::json::Value& v) {
  auto text = base::json::Encode(v, {.EscapeHTML = false});
  if (!text) return generalErr("internal", "cannot write the output");
  w << *text << '\n';
  w.flush();
  if (!w) return generalErr("internal", "cannot write the output");
  return {};
}

base::Result<bool> confirmOnTTY(base::fs::File& tty, std::string_view prompt) {
  TRY(tty.WriteAll(prompt));
  std::string line;
  for (;;) {
    uint8_t c = 0;
    auto n = TRY(tty.Read(std::span<uint8_t>(&c, 1)));
    if (n == 0 || c == '\n' || line.size() >= 4096) break;
    line.push_back(static_cast<char>(c));
  }
  auto b = line.find_first_not_of(" \t\r\v\f");
  auto e = line.find_last_not_of(" \t\r\v\f");
  return b != std::string::npos && line.substr(b, e - b + 1) == "yes";
}

std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    char32_t c = r.Rune;
    bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (bad)
      out.push_back('?');
    else
      base::AppendRune(out, c);
    i += r.Size;
  }
  return out;
}

std::string dash(std::string_view s) { return s.empty() ? std::string("-") : std::string(s); }

std::string stamp(base::TimePoint t) {
  if (t == base::ZeroTime) return "";
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace ostrel::cli
