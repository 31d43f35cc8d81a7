#include "qev-executor-sdk/brain/computer_tools.h"

#include "qev-executor-sdk/brain/turn_tools.h"

namespace qevexecutor {

namespace json = base::json;

json::Value browserInputSchema() {
  auto str = [](const char* d = nullptr) {
    json::Value v{{"type", "string"}};
    if (d) v["description"] = d;
    return v;
  };
  json::Value props = json::Value::object();
  props["method"] = json::Value{{"type", "string"},
                                {"enum", {"prepare", "bind", "observe", "navigate", "click", "type", "select", "pointer"}}};
  props["pid"] = json::Value{{"type", "integer"}, {"minimum", 1}, {"description", "Process id of the browser to bind."}};
  props["window_id"] =
      json::Value{{"type", "integer"}, {"minimum", 1}, {"description", "Window id of the browser to bind."}};
  props["target_id"] = str();
  props["tab_id"] = str();
  props["ref"] = str();
  props["url"] = str();
  props["text"] = str();
  props["replace"] = json::Value{{"type", "boolean"}};
  props["label"] = str();
  props["value"] = str();
  props["pointer_action"] =
      json::Value{{"type", "string"}, {"enum", {"hover", "right_click", "double_click", "scroll", "drag"}}};
  props["destination_ref"] = str();
  props["delta_x"] = json::Value{{"type", "number"}};
  props["delta_y"] = json::Value{{"type", "number"}};
  props["query"] = str();
  props["include_screenshot"] = json::Value{{"type", "boolean"}};
  return json::Value{{"type", "object"},
                     {"additionalProperties", false},
                     {"required", {"method"}},
                     {"properties", std::move(props)}};
}

namespace {

// Replaces the shared opening paragraph of a computer_action description.
std::string replaceOpening(const std::string& description, std::string_view with) {
  size_t n = acpComputerActionBrowserParagraph.size();
  if (description.compare(0, n, acpComputerActionBrowserParagraph) != 0) return description;
  return std::string(with) + description.substr(n);
}

constexpr std::string_view existingProfileParagraph =
    "For browser tasks, prefer action browser with the typed browser object. By default prepare with mode "
    "isolated_new: it launches an isolated temporary Chrome; bind its prepared_pid, observe its target_id and tab_id, "
    "and use only current refs for navigate/click/type/select/pointer. Choose mode existing_profile (with url, the "
    "site) only when the user explicitly asks for their signed-in Chrome; then use only the approved Chrome tab. Do "
    "not substitute another browser or use native desktop or shell tools for it. The host may append a fresh "
    "observation after an action; use those new refs. Never repeat a mutation because capture failed. ";

}  // namespace

BrainTool localComputerAction(ComputerUseBackend* backend, bool existingProfileOffered) {
  if (browserAvailable(backend)) {
    BrainTool t = acpComputerAction();
    if (!existingProfileOffered) return t;
    json::Value& browser = t.Parameters["properties"]["browser"];
    browser["properties"]["mode"] = json::Value{{"type", "string"}, {"enum", {"isolated_new", "existing_profile"}}};
    browser["properties"]["url"] =
        json::Value{{"type", "string"}, {"description", "The site to open in the signed-in Chrome."}};
    t.Description = replaceOpening(t.Description, existingProfileParagraph);
    return t;
  }
  BrainTool t = acpNativeComputerAction();
  if (t.Parameters.is_object() && t.Parameters.contains("properties")) {
    json::Value& props = t.Parameters["properties"];
    props.erase("browser");
    if (props.contains("action") && props["action"].contains("enum")) {
      json::Value kept = json::Value::array();
      for (const auto& a : props["action"]["enum"])
        if (a != "browser") kept.push_back(a);
      props["action"]["enum"] = std::move(kept);
    }
  }
  t.Description = replaceOpening(t.Description, "Use the native desktop tools. ");
  return t;
}

std::vector<BrainTool> existingBrowserTurnTools(std::vector<BrainTool> tools) {
  std::vector<BrainTool> out;
  for (auto& t : tools) {
    if (t.Name == "computer_observe") continue;
    if (t.Name == "computer_action") {
      json::Value browser = browserInputSchema();
      browser["properties"].erase("pid");
      browser["properties"].erase("window_id");
      browser["properties"]["method"]["enum"] =
          json::Value::array({"prepare", "observe", "navigate", "click", "type", "select", "pointer"});
      browser["properties"]["mode"] = json::Value{{"type", "string"}, {"enum", {"existing_profile"}}};
      browser["properties"]["url"] =
          json::Value{{"type", "string"}, {"description", "The site to open in the signed-in Chrome."}};
      t.Parameters = json::Value{
          {"type", "object"},
          {"required", {"action", "browser"}},
          {"properties",
           {{"action", json::Value{{"type", "string"}, {"enum", {"browser"}}}}, {"browser", std::move(browser)}}}};
      t.Description =
          "Use the person's signed-in Chrome. First call browser prepare with mode existing_profile and the "
          "requested site (url) so the person can approve the tab; then use only that Chrome tab with observe, "
          "navigate, click, type, select and pointer, with the refs of the latest observation.";
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace qevexecutor
