// The point role: one hit test through the accessibility layer, every
// element given a short messaging timeout before it is asked anything, so
// a hung application costs the probe at most a quarter second per request.
#include "native/computeruse/input_lane.h"

namespace cuhelper {

namespace {

constexpr float ProbeTimeout = 0.25f;

// A text attribute, clipped; "" for a failed read or a value of another kind.
std::string textOf(AccessibilityTree& tree, ax::Element e, std::string_view name) {
  auto v = tree.Attribute(e, name);
  if (!v) return "";
  const auto* s = std::get_if<std::string>(&v->V);
  return s == nullptr ? "" : cucore::ClipText(*s);
}

// An element-valued attribute, given the probe's timeout.
std::optional<ax::Element> elementOf(AccessibilityTree& tree, ax::Element e, std::string_view name) {
  auto v = tree.Attribute(e, name);
  if (!v) return std::nullopt;
  const auto* el = std::get_if<ax::Element>(&v->V);
  if (el == nullptr || el->ID == 0) return std::nullopt;
  (void)tree.SetMessagingTimeout(*el, ProbeTimeout);
  return *el;
}

}  // namespace

std::optional<cucore::PointFrame> AXFrame(AccessibilityTree& tree, ax::Element e) {
  auto pos = tree.Attribute(e, "AXPosition");
  const auto* p = pos ? std::get_if<cucore::Point>(&pos->V) : nullptr;
  if (p == nullptr) return std::nullopt;  // the size alone makes no frame
  auto size = tree.Attribute(e, "AXSize");
  const auto* s = size ? std::get_if<cucore::Size>(&size->V) : nullptr;
  if (s == nullptr) return std::nullopt;
  return cucore::PointFrame{p->X, p->Y, s->Width, s->Height};
}

std::expected<cucore::PointResult, AXFailure> ReadPoint(AccessibilityTree& tree, int32_t pid, double x, double y) {
  ax::Element root = pid <= 0 ? tree.SystemWide() : tree.Application(pid);
  (void)tree.SetMessagingTimeout(root, ProbeTimeout);
  auto hit = tree.ElementAtPosition(root, float(x), float(y));
  if (!hit) return std::unexpected(AXFailure{hit.error()});
  if (!*hit || (*hit)->ID == 0) return std::unexpected(AXFailure{cucore::AXFailureCode});
  ax::Element cur = **hit;
  (void)tree.SetMessagingTimeout(cur, ProbeTimeout);

  cucore::PointResult r;
  r.Pid = tree.Pid(cur).value_or(0);
  std::optional<ax::Element> window = elementOf(tree, cur, "AXWindow");
  if (window) r.Window = AXFrame(tree, *window);
  for (;;) {
    cucore::PointElement el;
    el.Role = textOf(tree, cur, "AXRole");
    el.Texts[0] = textOf(tree, cur, "AXTitle");
    el.Texts[1] = textOf(tree, cur, "AXDescription");
    el.Texts[2] = textOf(tree, cur, "AXValue");
    el.Help = textOf(tree, cur, "AXHelp");
    std::string role = el.Role;
    r.Chain.push_back(std::move(el));
    if (role == "AXWindow") {
      // The window whose frame did not read already is not asked again.
      if (!r.Window && window != cur) r.Window = AXFrame(tree, cur);
      break;
    }
    if (role == "AXApplication") break;
    // The last element's parent would not be used: it is not asked for.
    if (r.Chain.size() >= cucore::MaxPointChain) break;
    auto parent = elementOf(tree, cur, "AXParent");
    if (!parent) break;
    cur = *parent;
  }
  return r;
}

int32_t RunPoint(Env& env, int32_t pid, double x, double y) {
  if (!env.P.Tree) {
    WriteAll(env.Stdout, cucore::JsonLine(cucore::ToJSON(cucore::PointError{cucore::AXFailureCode})));
    return cucore::ExitFailed;
  }
  auto r = ReadPoint(*env.P.Tree, pid, x, y);
  if (!r) {
    WriteAll(env.Stdout, cucore::JsonLine(cucore::ToJSON(cucore::PointError{r.error().Code})));
    return cucore::ExitFailed;
  }
  WriteAll(env.Stdout, cucore::JsonLine(cucore::ToJSON(*r)));
  return cucore::ExitOK;
}

}  // namespace cuhelper
