// The permission guide's views as a headless view-model: what each panel,
// label, icon, button and row shows, the layout numbers as data, and
// whether a panel is on screen. Nothing is drawn; tests read it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "native/computeruse/ComputerUseCore/command.h"
#include "native/computeruse/ComputerUseCore/placement.h"

namespace cuhelper {

struct LabelView {
  std::string Text;
  bool Hidden = false;
  double FontSize = 0;
  std::string Weight;  // "regular", "medium", "semibold"
  std::string Colour;  // "label", "secondary", "green", "accent"
  bool Wraps = false;
};

struct ButtonView {
  std::string Title;
  std::string Action;  // the guide action it sends
  bool Hidden = false;
  std::string Image;   // symbol name, "" for none
  std::string ToolTip, AccessibilityLabel, AccessibilityHelp, KeyEquivalent;
  int BezelStyle = 0;
  double MinWidth = 0, MinHeight = 0;
};

struct PanelView {
  std::string Title;
  cucore::Rect Frame;      // screen coordinates
  uint64_t StyleMask = 0;
  int Level = 0;
  uint64_t CollectionBehavior = 0;
  bool Visible = false;
  bool Closed = false;
  int OrderedFront = 0;    // times brought to the front (without activating)
  int Moves = 0;           // times its origin changed
};

struct DragCardView {
  std::string AppName;
  std::string DragLabel;
  std::string Help;        // accessibility help
  std::string AccessibilityRole = "group";
  double Height = 49;
  cucore::Size IconSize{30, 30};
  std::string HandSymbol = "hand.point.up.left";
  std::string Operation = "copy";  // the only drag operation offered
  std::function<void()> DidDrop;   // set by the guide
};

struct PermissionRowView {
  cucore::Permission Which{};
  LabelView Name, Detail, Status;
  std::string Icon;        // symbol name
  std::string Tint;        // "indigo" or "teal"
  ButtonView Open;
  double Height = 68;
};

struct OverviewView {
  PanelView Panel;
  LabelView Title, Body;
  cucore::Size IconSize{48, 48};
  std::vector<PermissionRowView> Rows;
  double BoxHeight = 137;
  double CornerRadius = 12;
};

struct GuideView {
  PanelView Panel;
  std::string PermissionIcon;  // "accessibility" or "record.circle"
  LabelView Title, Body, Note;
  ButtonView OpenSettings, Recheck, Close;
  DragCardView Drag;
  std::optional<OverviewView> Overview;
};

// The guide panel's and the overview's fixed geometry and window settings.
inline constexpr cucore::Size GuidePanelSize{438, 158};
inline constexpr uint64_t GuidePanelStyle = 0x8083;  // titled, closable, non-activating, full-size content
inline constexpr uint64_t GuidePanelCollection = 322;
inline constexpr cucore::Size OverviewSize{444, 246};
inline constexpr uint64_t OverviewStyle = 3;          // titled, closable
inline constexpr uint64_t OverviewCollection = 258;
inline constexpr int FloatingLevel = 3;
inline constexpr double OverviewLeftInset = 32;      // from the visible frame's left edge

}  // namespace cuhelper
