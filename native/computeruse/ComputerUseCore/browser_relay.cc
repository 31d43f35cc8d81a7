#include "native/computeruse/ComputerUseCore/browser_relay.h"

#include <algorithm>
#include <initializer_list>

#include "base/json.h"

namespace cucore::BrowserRelay {

namespace {

using base::json::Value;

bool onlyKeys(const Value& obj, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, _] : obj.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  return true;
}

bool absentOrEmpty(const Value* args) { return args == nullptr || args->empty(); }

bool sessionBeginArgs(const Value* args) {
  if (args == nullptr || args->empty()) return false;
  auto mode = args->find("mode");
  if (mode == args->end() || !mode->is_string() || mode->get<std::string>() != "standard") return false;
  if (!onlyKeys(*args, {"mode", "public_session", "ttl_seconds", "idle_ttl_seconds", "capability_manifest_path",
                        "bounded_manifest_path"}))
    return false;
  for (const char* path : {"capability_manifest_path", "bounded_manifest_path"}) {
    auto it = args->find(path);
    if (it != args->end() && !it->is_null()) return false;
  }
  return true;
}

bool captureArgs(const Value* args) {
  if (args == nullptr || args->size() != 2) return false;
  auto tab = args->find("tab_id");
  auto save = args->find("save_browser_screenshots");
  return tab != args->end() && tab->is_string() && !tab->get<std::string>().empty() && save != args->end() &&
         save->is_boolean() && save->get<bool>();
}

// The table of accepted requests; name and args are null when absent.
bool accepted(const std::string& method, const Value* name, const Value* args) {
  if (method == "trusted_session_begin") return name == nullptr && sessionBeginArgs(args);
  if (method == "trusted_session_end") return name == nullptr && absentOrEmpty(args);
  if (method != "ostrel_task_tab" || name == nullptr) return false;
  const std::string& tab = name->get_ref<const std::string&>();
  if (tab == "capability") return absentOrEmpty(args);
  if (tab == "capture") return captureArgs(args);
  if (std::find(std::begin(TabMethods), std::end(TabMethods), tab) == std::end(TabMethods)) return false;
  return args != nullptr;
}

}  // namespace

std::string RefusalLine(const Refusal& r) {
  std::string out = "{\"error\":";
  base::json::AppendString(out, r.Error, false);
  out += ",\"exit_code\":" + std::to_string(r.ExitCode) + ",\"ok\":false}";
  return out;
}

std::optional<std::string> Request(std::string_view data) {
  if (data.size() > RequestLimit) return std::nullopt;
  auto v = base::json::Parse(data, RequestLimit);
  if (!v || !v->is_object()) return std::nullopt;
  auto method = v->find("method");
  if (method == v->end() || !method->is_string()) return std::nullopt;
  if (!onlyKeys(*v, {"method", "name", "args"})) return std::nullopt;
  const Value* name = nullptr;
  const Value* args = nullptr;
  if (auto it = v->find("name"); it != v->end()) {
    if (!it->is_string()) return std::nullopt;
    name = &*it;
  }
  if (auto it = v->find("args"); it != v->end()) {
    if (!it->is_object()) return std::nullopt;
    args = &*it;
  }
  if (!accepted(method->get<std::string>(), name, args)) return std::nullopt;
  auto text = base::json::Encode(*v, {.EscapeHTML = false, .SortKeys = true});
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool IsResponse(std::string_view data) {
  if (data.size() > ResponseLimit) return false;
  // Split, not parsed into a tree: an answer may be megabytes of image data.
  auto members = base::json::SplitObject(data);
  if (!members) return false;
  const base::json::RawValue* ok = nullptr;
  for (const auto& m : *members) {
    if (m.Key == "ok") ok = &m.Value;
  }
  return ok != nullptr && (ok->bytes() == "true" || ok->bytes() == "false");
}

}  // namespace cucore::BrowserRelay
