#include "native/computeruse/ComputerUseCore/point.h"

#include "base/text.h"

namespace cucore {

base::json::Value ToJSON(const PointResult& r) {
  base::json::Value v = base::json::Value::object();
  base::json::Value chain = base::json::Value::array();
  for (const auto& e : r.Chain) {
    base::json::Value el = base::json::Value::object();
    el["help"] = e.Help;
    el["role"] = e.Role;
    el["texts"] = base::json::Value::array({e.Texts[0], e.Texts[1], e.Texts[2]});
    chain.push_back(std::move(el));
  }
  v["chain"] = std::move(chain);
  v["pid"] = r.Pid;
  if (r.Window) {
    v["window"] = base::json::Value::object({{"h", r.Window->H}, {"w", r.Window->W}, {"x", r.Window->X}, {"y", r.Window->Y}});
  }
  return v;
}

base::json::Value ToJSON(const PointError& e) {
  base::json::Value v = base::json::Value::object();
  v["error"] = e.Error;
  return v;
}

std::string ClipText(std::string_view text) {
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    auto r = base::DecodeRune(text, i);
    i += r.Size == 0 ? 1 : r.Size;
    size_t n = r.Rune > 0xFFFF ? 2 : 1;
    if (units + n > MaxPointText) {
      // Only the high half of the pair fits: it stands alone as U+FFFD.
      if (units < MaxPointText) base::AppendRune(out, base::RuneError);
      return out;
    }
    units += n;
    base::AppendRune(out, r.Rune);
  }
  return out;
}

}  // namespace cucore
