// Where the permission guide's panel goes beside the System Settings window.
//
//   cucore::Point at = cucore::GuideOrigin({438, 158}, settings, screen.Visible);
//
// Rectangles are origin plus size in points, y growing upwards (screen
// coordinates) unless said otherwise.
#pragma once

#include <optional>
#include <vector>

namespace cucore {

struct Point {
  double X = 0, Y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double Width = 0, Height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  double X = 0, Y = 0, Width = 0, Height = 0;
  double MinX() const { return X; }
  double MinY() const { return Y; }
  double MaxX() const { return X + Width; }
  double MaxY() const { return Y + Height; }
  double MidY() const { return Y + Height / 2; }
  double Area() const { return Width * Height; }
  bool operator==(const Rect&) const = default;
};

// The overlap of two rectangles; zero size when they do not meet.
Rect Intersection(const Rect& a, const Rect& b);

// The gap between the panel and the settings window, and the corner margin.
inline constexpr double GuideGap = 8;
inline constexpr double GuideCornerMargin = 16;

// The panel's origin for a panel of size beside settings (screen
// coordinates) within visible: below, right of, left of, above the window,
// else at the bottom; the bottom-right corner without a window; clamped
// into visible.
Point GuideOrigin(Size size, std::optional<Rect> settings, Rect visible);

}  // namespace cucore
