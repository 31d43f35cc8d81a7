#include "native/computeruse/ComputerUseCore/placement.h"

#include <algorithm>

namespace cucore {

Rect Intersection(const Rect& a, const Rect& b) {
  double x0 = std::max(a.MinX(), b.MinX()), x1 = std::min(a.MaxX(), b.MaxX());
  double y0 = std::max(a.MinY(), b.MinY()), y1 = std::min(a.MaxY(), b.MaxY());
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

Point GuideOrigin(Size size, std::optional<Rect> settings, Rect v) {
  const double w = size.Width, h = size.Height;
  double x, y;
  if (!settings) {
    x = v.MaxX() - w - GuideCornerMargin;
    y = v.MinY() + GuideCornerMargin;
  } else {
    const Rect& a = *settings;
    if (a.MinY() - GuideGap - h >= v.MinY()) {
      x = a.MaxX() - w;
      y = a.MinY() - GuideGap - h;
    } else if (a.MaxX() + GuideGap + w <= v.MaxX()) {
      x = a.MaxX() + GuideGap;
      y = a.MaxY() - h;
    } else if (a.MinX() - GuideGap - w >= v.MinX()) {
      x = a.MinX() - GuideGap - w;
      y = a.MaxY() - h;
    } else {
      x = a.MaxX() - w;
      y = a.MaxY() + GuideGap + h <= v.MaxY() ? a.MaxY() + GuideGap : v.MinY() + GuideGap;
    }
  }
  // The upper bound first: a panel larger than v ends at v's minimum edge.
  x = std::max(v.MinX(), std::min(v.MaxX() - w, x));
  y = std::max(v.MinY(), std::min(v.MaxY() - h, y));
  return Point{x, y};
}

}  // namespace cucore
