// The parameter schemas of the agent tools the SDK describes: the question
// tool, the computer step description and the computer tools (completed at
// start-up by the agent layer's schema builder).
#include "qev-executor-sdk/channel/tables.h"

namespace qevexecutor::detail {

std::string_view askUserQuestionSchemaText() {
  return R"json({
  "type": "object",
  "properties": {
    "questions": {
      "type": "array",
      "description": "The questions, asked together.",
      "minItems": 1,
      "maxItems": 4,
      "items": {
        "type": "object",
        "additionalProperties": false,
        "required": ["question", "options"],
        "properties": {
          "question": {"type": "string", "description": "The complete question, ending with a question mark."},
          "header": {"type": "string", "description": "A very short label for the question (at most 12 characters)."},
          "multiSelect": {"type": "boolean", "description": "The user may pick several options."},
          "options": {
            "type": "array",
            "minItems": 2,
            "maxItems": 4,
            "items": {
              "type": "object",
              "additionalProperties": false,
              "required": ["label"],
              "properties": {
                "label": {"type": "string", "description": "The option as shown (1-5 words)."},
                "description": {"type": "string", "description": "What choosing it means."}
              }
            }
          }
        }
      }
    }
  },
  "required": ["questions"]
})json";
}

std::string_view computerStepDescriptionText() {
  return R"json({
  "type": "string",
  "description": "What this step does, in one sentence in the user's language, naming the app and the object, for example \"Search for contact Q in Slack\". At most 40 characters; no coordinates."
})json";
}

std::string_view computerObserveSchemaText() {
  return R"json({
  "type": "object",
  "properties": {
    "pid": {"type": "integer", "description": "Process id of the window to observe (with window_id)."},
    "window_id": {"type": "integer", "description": "Window id from the window list (with pid)."},
    "region": {
      "type": "array",
      "description": "[x0, y0, x1, y1]: the top-left and bottom-right corners, in pixels of the last screenshot of the same target, of the area to return at full resolution (zoom). Coordinates of later actions stay those of the full screenshot.",
      "items": {"type": "number"},
      "minItems": 4,
      "maxItems": 4
    }
  }
})json";
}

namespace {

// The action properties other than action and actions; the full schema adds
// app and menu_path.
constexpr std::string_view actionCommonProperties = R"json(
    "coordinate": {"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 2, "description": "[x, y] for click, scroll and the end of drag."},
    "start_coordinate": {"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 2, "description": "[x, y] where drag starts."},
    "text": {"type": "string", "description": "Text to type (any language), or a key or chord such as Return or ctrl+s; for clipboard_write the text to put on the clipboard."},
    "button": {"type": "string", "enum": ["left", "right", "middle"]},
    "click_count": {"type": "integer", "minimum": 1, "maximum": 3},
    "scroll_direction": {"type": "string", "enum": ["up", "down", "left", "right"]},
    "scroll_amount": {"type": "integer", "minimum": 1, "maximum": 50},
    "pid": {"type": "integer", "description": "Process id of the target window (with window_id)."},
    "window_id": {"type": "integer", "description": "Target window id (with pid); input then goes to that window in the background."},
    "duration": {"type": "number", "exclusiveMinimum": 0, "maximum": 10, "description": "Seconds to hold the keys (hold_key) or to wait (wait)."})json";

constexpr std::string_view fullOnlyProperties = R"json(,
    "app": {"type": "string", "description": "App to open with open_app: its name such as \"TextEdit\", or its bundle id such as \"com.apple.TextEdit\"."},
    "menu_path": {"type": "array", "items": {"type": "string", "minLength": 1, "maxLength": 200}, "minItems": 2, "maxItems": 16, "description": "Menu labels from the menu bar to the item for menu, exactly as shown, the item last, for example [\"File\", \"Save As...\"]; a top-level label alone is refused."})json";

constexpr std::string_view fullActions =
    R"json("click", "type", "key", "scroll", "drag", "mouse_move", "hold_key", "wait", "batch", "clipboard_read", "clipboard_write", "open_app", "menu")json";
constexpr std::string_view fullStepActions =
    R"json("click", "type", "key", "scroll", "drag", "mouse_move", "hold_key", "wait", "clipboard_read", "clipboard_write", "open_app", "menu")json";
constexpr std::string_view nativeActions =
    R"json("click", "type", "key", "scroll", "drag", "mouse_move", "hold_key", "wait", "batch", "clipboard_read", "clipboard_write")json";
constexpr std::string_view nativeStepActions =
    R"json("click", "type", "key", "scroll", "drag", "mouse_move", "hold_key", "wait", "clipboard_read", "clipboard_write")json";

// One action schema: the top-level properties, then the batch steps with
// the same properties but no batch.
std::string actionSchema(std::string_view actions, std::string_view stepActions, bool full) {
  std::string props(actionCommonProperties);
  if (full) props += fullOnlyProperties;
  std::string s = R"json({
  "type": "object",
  "required": ["action"],
  "properties": {
    "action": {"type": "string", "enum": [)json";
  s += actions;
  s += "]},";
  s += props;
  s += R"json(,
    "actions": {
      "type": "array",
      "description": "The steps of action batch (each a computer_action input other than batch), run in order; the first failure stops the batch and the rest are not executed. The result reports every step and ends with a screenshot of the last step's target.",
      "minItems": 1,
      "maxItems": 20,
      "items": {"type": "object", "required": ["action"], "properties": {"action": {"type": "string", "enum": [)json";
  s += stepActions;
  s += "]},";
  s += props;
  s += "}}\n    }\n  }\n}";
  return s;
}

}  // namespace

std::string_view computerActionSchemaText() {
  static const std::string text = actionSchema(fullActions, fullStepActions, true);
  return text;
}

std::string_view nativeComputerActionSchemaText() {
  static const std::string text = actionSchema(nativeActions, nativeStepActions, false);
  return text;
}

}  // namespace qevexecutor::detail
