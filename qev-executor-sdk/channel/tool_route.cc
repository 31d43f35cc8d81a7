#include "qev-executor-sdk/channel/tool_route.h"

namespace qevexecutor {

std::pair<std::string, std::string> BrowserRouteInput(const std::map<std::string, base::json::Value>& input) {
  // Written out and read back, so that an input the wire cannot carry counts
  // as no browser request.
  base::json::Value obj = base::json::Value::object();
  for (const auto& [k, v] : input) obj[k] = v;
  auto text = base::json::Encode(obj);
  if (!text) return {};
  auto v = base::json::Parse(*text, text->size());
  if (!v) return {};
  std::string action;
  std::optional<base::json::Value> browser;
  base::json::Fields f(*v);
  f.Get("action", action).Get("browser", browser);
  if (f.Err() || action != "browser") return {};
  if (!browser || browser->is_null()) return {};
  if (!browser->is_object()) return {};
  std::string mode;
  base::json::Value method;
  base::json::Fields b(*browser);
  b.Get("method", method).Get("mode", mode);
  if (b.Err()) return {};
  return {method.is_string() ? method.get<std::string>() : std::string(), mode};
}

}  // namespace qevexecutor
