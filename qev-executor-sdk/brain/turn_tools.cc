#include "qev-executor-sdk/brain/turn_tools.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/brain/computer_tools.h"
#include "qev-executor-sdk/core/core.h"

namespace qevexecutor {

namespace json = base::json;

const std::string_view acpComputerActionBrowserParagraph =
    "For browser tasks, prefer action browser with the typed browser object: prepare launches an isolated temporary "
    "Chrome, then bind its prepared_pid (window_id is optional when there is one native window), observe its "
    "target_id and tab_id, and use only current refs for navigate/click/type/select/pointer. If the user "
    "specifically asks for their signed-in Chrome, tell them this browser mode is unavailable. Do not substitute "
    "another browser or use native desktop or shell tools for it. The host may append a fresh observation after an "
    "action; use those new refs. Never repeat a mutation because capture failed. ";

namespace {

constexpr std::string_view askUserDescription =
    "Ask the user one to four questions when you need a decision or information only they have, and wait for the "
    "answer. Give each question 2-4 concrete options; the user may also answer in their own words. Do not use it to "
    "ask for permission to use a tool (tools ask on their own), and do not treat an answer as such a permission.";

constexpr std::string_view observeDescription =
    "Take a screenshot of this computer's screen with the list of its windows (pid, window_id, app, title), or of "
    "one window (pid and window_id) with its accessibility tree. Coordinates for computer_action are pixels of the "
    "screenshot. For a desktop app, use these tools rather than bash: open it with computer_action open_app, then "
    "observe its window by pid and window_id. Do not look for apps or read environment variables with bash. region "
    "zooms: it returns that part of the last screenshot at full resolution, to read small text or controls.";

constexpr std::string_view nativeObserveDescription =
    "Take a screenshot of this computer's screen. Coordinates for computer_action are pixels of the screenshot. "
    "region zooms: it returns that part of the last screenshot at full resolution, to read small text or controls.";

constexpr std::string_view nativeActionRest =
    "Use this computer's mouse and keyboard: click (button right for a context menu, click_count 2 or 3), type, "
    "key, scroll, drag, mouse_move (hover), hold_key or wait; batch with actions runs several steps in one call, in "
    "order, stops at the first failure and ends with a screenshot; clipboard_read returns the clipboard's text and "
    "clipboard_write (text) replaces it. Coordinates are pixels of the last screenshot. The result of an action ends "
    "with a screenshot of the screen after it, so observe only when you need another look.";

constexpr std::string_view fullActionRest =
    "Use this computer's mouse and keyboard: click (button right for a context menu, click_count 2 or 3), type, "
    "key, scroll, drag, mouse_move (hover), hold_key or wait; open_app opens an app by name or bundle id, brings it "
    "to the front and returns its pid and usable windows; menu runs a menu-bar item by its labels (menu_path) with "
    "the pid and window_id of one of the app's windows; batch with actions runs several steps in one call, in "
    "order, stops at the first failure and ends with a screenshot; clipboard_read returns the clipboard's text and "
    "clipboard_write (text) replaces the clipboard; type already pastes non-ASCII text through the clipboard. "
    "Observe before acting and after it.\n"
    "Rules:\n"
    "- Send input with the pid and window_id of its window and coordinates from that window's screenshot.\n"
    "- Act only on windows the window list shows; bring minimized, hidden or other-Space windows back with open_app "
    "or the Window menu.\n"
    "- type ends with a line \"typed: verified\", \"typed: mismatch\" or \"typed: unverified\"; anything but "
    "verified must be checked, completed or retyped once before any Return or send, then reported.\n"
    "- Never press Return in a message box before reading it.\n"
    "- Check the recipient or target before sending, submitting or paying.\n"
    "- After two failures of one approach try another; after three different approaches stop and ask the user, "
    "without experimenting with the tool.\n"
    "- Open apps with open_app, never with bash, osascript or open.";

struct definitions {
  BrainTool ask, observe, nativeObserve, action, nativeAction;
};

const definitions& defs() {
  static const definitions d = [] {
    const Tables& t = StartupTables();
    definitions d;
    d.ask = BrainTool{.Name = "ask_user_question",
                      .Description = std::string(askUserDescription),
                      .Parameters = t.AskUserQuestionSchema,
                      .Kind = "other",
                      .Permission = "allow"};
    // Completed here from the generated texts, whether or not the start-up
    // tables got the fillers.
    d.observe = BrainTool{.Name = "computer_observe",
                          .Description = std::string(observeDescription),
                          .Parameters = computerInputSchema(detail::computerObserveSchemaText()),
                          .ReadOnly = true,
                          .Kind = "read",
                          .Permission = "allow"};
    d.nativeObserve = d.observe;
    d.nativeObserve.Description = std::string(nativeObserveDescription);
    d.action = BrainTool{.Name = "computer_action",
                         .Description = std::string(acpComputerActionBrowserParagraph) + std::string(fullActionRest),
                         .Parameters = withBrowser(computerInputSchema(detail::computerActionSchemaText())),
                         .Kind = "other",
                         .Permission = "ask"};
    d.nativeAction = d.action;
    d.nativeAction.Description = std::string(acpComputerActionBrowserParagraph) + std::string(nativeActionRest);
    d.nativeAction.Parameters = withBrowser(computerInputSchema(detail::nativeComputerActionSchemaText()));
    return d;
  }();
  return d;
}

bool objectSchema(const json::Value& schema) {
  if (!schema.is_object()) return false;
  auto it = schema.find("type");
  return it != schema.end() && it->is_string() && it->get<std::string>() == "object";
}

}  // namespace

const BrainTool& acpAskUserQuestion() { return defs().ask; }
const BrainTool& acpComputerObserve() { return defs().observe; }
const BrainTool& acpNativeComputerObserve() { return defs().nativeObserve; }
const BrainTool& acpComputerAction() { return defs().action; }
const BrainTool& acpNativeComputerAction() { return defs().nativeAction; }

json::Value stringLists(json::Value v) {
  // Arrays and objects are walked so that every string-only array, at any
  // depth, stays a plain list of strings that required and enum can extend.
  if (v.is_object()) {
    for (auto& [k, x] : v.items()) x = stringLists(std::move(x));
  } else if (v.is_array()) {
    bool allStrings = true;
    for (const auto& x : v) allStrings = allStrings && x.is_string();
    if (allStrings) {
      json::Value list = json::Value::array();
      for (const auto& x : v) list.push_back(x.get<std::string>());
      return list;
    }
    for (auto& x : v) x = stringLists(std::move(x));
  }
  return v;
}

json::Value completeComputerSchema(json::Value schema, const json::Value& stepDescription) {
  schema = stringLists(std::move(schema));
  schema["properties"]["description"] = stepDescription;
  if (!schema.contains("required") || !schema["required"].is_array()) schema["required"] = json::Value::array();
  schema["required"].push_back("description");
  return schema;
}

json::Value computerInputSchema(std::string_view text) {
  auto decode = [](std::string_view t) -> json::Value {
    auto v = json::Parse(t, t.size());
    base::Error err = v ? base::Error() : v.error();
    if (!err && !v->is_object()) err = base::New("not a JSON object");
    if (err) {
      std::fprintf(stderr, "qevexecutor: generated computer schema: %s\n", err.message().c_str());
      std::abort();
    }
    return *v;
  };
  return completeComputerSchema(decode(text), decode(detail::computerStepDescriptionText()));
}

json::Value withBrowser(json::Value schema) {
  schema["properties"]["browser"] = browserInputSchema();
  json::Value& action = schema["properties"]["action"];
  if (!action.contains("enum") || !action["enum"].is_array()) action["enum"] = json::Value::array();
  action["enum"].push_back("browser");
  return schema;
}

void AddTurnToolFillers(TableFillers& f) {
  f.ComputerSchema = completeComputerSchema;
  f.BrowserExtension = withBrowser;
}

bool BrainHost::localBrowserProfileAvailable() const {
  return caps_.HostTools && adapter_->localBrowserProfile() && opts_.Core &&
         browserExistingProfileAvailable(opts_.Core->options().ComputerUse.get());
}

base::Result<std::vector<BrainTool>> BrainHost::turnTools(bool remote, const AgentTurnConfig& config) const {
  std::vector<BrainTool> tools;
  if (!config.HostTools.empty() && (!remote || !caps_.HostTools))
    return std::unexpected(NewRPCError(
        base::rpc::InvalidParams,
        "invalid params: host_tools are only for an executor that declared agent.host_tools, with tools_mcp_*"));
  if (caps_.HostTools && opts_.AskUserQuestion) {
    bool replaced = false;
    for (const auto& c : config.CustomTools) replaced = replaced || c.Name == "ask_user_question";
    if (!replaced) tools.push_back(acpAskUserQuestion());
  }
  if (caps_.HostTools) {
    std::set<std::string> seen;
    for (const auto& h : config.HostTools) {
      bool ok = (h.Name == "computer_observe" || h.Name == "computer_action") && !seen.contains(h.Name) &&
                !base::TrimSpaceASCII(h.Description).empty() && objectSchema(h.InputSchema) &&
                (h.Permission.empty() || h.Permission == "allow" || h.Permission == "ask");
      if (!ok)
        return std::unexpected(NewRPCError(base::rpc::InvalidParams, "invalid params: host_tools entry " + h.Name +
                                                       " is not a computer use tool with a description, an object "
                                                       "input_schema and permission allow or ask, once"));
      seen.insert(h.Name);
      tools.push_back(BrainTool{.Name = h.Name,
                                .Description = h.Description,
                                .Parameters = h.InputSchema,
                                .ReadOnly = h.ReadOnly,
                                .Kind = h.ReadOnly ? "read" : "other",
                                .Permission = h.Permission.empty() ? "ask" : h.Permission});
    }
    ComputerUseBackend* backend = opts_.Core ? opts_.Core->options().ComputerUse.get() : nullptr;
    if (!remote && backend) {
      tools.push_back(computerWindowsAvailable(backend) ? acpComputerObserve() : acpNativeComputerObserve());
      tools.push_back(localComputerAction(backend, localBrowserProfileAvailable()));
    }
  }
  if (!config.CustomTools.empty() && !caps_.CustomTools)
    return std::unexpected(NewRPCError(base::rpc::executor::CapabilityUnavailable,
                                       "capability_unavailable: custom tools are not offered by this brain",
                                       JSONRPCErrorData{.Capability = "custom_tools"}));
  const StringSet& core = StartupTables().CoreTools;
  for (const auto& c : config.CustomTools) {
    bool taken = core.contains(c.Name);
    for (const auto& t : tools) taken = taken || t.Name == c.Name;
    if (taken)
      return std::unexpected(NewRPCError(base::rpc::InvalidParams, "invalid params: custom tool " + c.Name +
                                                                       " has the name of one of the executor's tools"));
    tools.push_back(BrainTool{.Name = c.Name,
                              .Description = c.Description,
                              .Parameters = c.InputSchema,
                              .Kind = "other",
                              .Custom = true});
  }
  return withPlatformTools(std::move(tools), config.PlatformTools, remote);
}

}  // namespace qevexecutor
