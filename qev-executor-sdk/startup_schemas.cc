// The parameter schemas of the agent tools the SDK describes: the question
// tool, the computer step description and the computer tools (completed at
// start-up by the agent layer's schema builder).
#include "qev-executor-sdk/tables.h"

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
  "description": "What this step does, in one sentence in the user's language: name the app and the object (for example \"Open Notes\" or \"Click Send in Mail\"), at most 40 characters, no coordinates."
})json";
}

std::string_view computerObserveSchemaText() {
  return R"json({
  "type": "object",
  "properties": {
    "pid": {"type": "integer", "description": "Process id of the window to observe; give it with window_id."},
    "window_id": {"type": "integer", "description": "Window to observe; give it with pid."},
    "region": {
      "type": "array",
      "description": "[x0, y0, x1, y1] in pixels of the last screenshot of the same target: return that area at full resolution.",
      "items": {"type": "number"},
      "minItems": 4,
      "maxItems": 4
    }
  }
})json";
}

namespace {

// The action properties shared by both action schemas; the full one adds
// open_app, menu, app and menu_path.
constexpr std::string_view actionCommonProperties = R"json(
    "coordinate": {"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 2, "description": "[x, y] in pixels of the last screenshot."},
    "start_coordinate": {"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 2, "description": "[x, y] where a drag starts."},
    "text": {"type": "string", "description": "Text to type, key combination to press, or clipboard text."},
    "button": {"type": "string", "enum": ["left", "right", "middle"]},
    "click_count": {"type": "integer", "minimum": 1, "maximum": 3},
    "scroll_direction": {"type": "string", "enum": ["up", "down", "left", "right"]},
    "scroll_amount": {"type": "integer", "minimum": 1, "maximum": 50},
    "pid": {"type": "integer", "description": "Process id of the target window; give it with window_id."},
    "window_id": {"type": "integer", "description": "Target window; give it with pid."},
    "duration": {"type": "number", "exclusiveMinimum": 0, "maximum": 10, "description": "Seconds to wait or hold."},)json";

// Puts the shared properties after the action property of head.
std::string actionSchema(std::string_view head, std::string_view tail) {
  std::string s(head);
  s += actionCommonProperties;
  s += tail;
  return s;
}

}  // namespace

std::string_view computerActionSchemaText() {
  static const std::string text = actionSchema(R"json({
  "type": "object",
  "required": ["action"],
  "properties": {
    "action": {"type": "string", "enum": ["click", "type", "key", "scroll", "drag", "mouse_move", "hold_key", "wait", "batch", "clipboard_read", "clipboard_write", "open_app", "menu"]},)json", R"json(
    "app": {"type": "string", "description": "The app to open, by name or bundle id."},
    "menu_path": {"type": "array", "items": {"type": "string", "minLength": 1, "maxLength": 200}, "minItems": 2, "maxItems": 16, "description": "Menu labels from the menu bar down to the item."},
    "actions": {
      "type": "array",
      "description": "The steps of a batch, each an action input other than batch. The first failure stops the batch.",
      "items": {"type": "object", "required": ["action"], "properties": {"action": {"type": "string", "enum": ["click", "type", "key", "scroll", "drag", "mouse_move", "hold_key", "wait", "clipboard_read", "clipboard_write", "open_app", "menu"]}}}
    }
  }
})json");
  return text;
}

std::string_view nativeComputerActionSchemaText() {
  static const std::string text = actionSchema(R"json({
  "type": "object",
  "required": ["action"],
  "properties": {
    "action": {"type": "string", "enum": ["click", "type", "key", "scroll", "drag", "mouse_move", "hold_key", "wait", "batch", "clipboard_read", "clipboard_write"]},)json", R"json(
    "actions": {
      "type": "array",
      "description": "The steps of a batch, each an action input other than batch. The first failure stops the batch.",
      "items": {"type": "object", "required": ["action"], "properties": {"action": {"type": "string", "enum": ["click", "type", "key", "scroll", "drag", "mouse_move", "hold_key", "wait", "clipboard_read", "clipboard_write"]}}}
    }
  }
})json");
  return text;
}

}  // namespace qevexecutor::detail
