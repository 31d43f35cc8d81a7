// The X11 side of the platform layer (the display named by DISPLAY): the
// calls share one connection, opened at the first and kept, and answer false
// or nothing without one.
#pragma once

#include <memory>
#include <vector>

#include "native/computeruse/platform.h"

namespace cuhelper {

// The display answers and has the XTEST extension.
bool X11AccessibilityTrusted();
// One pixel of the root window reads.
bool X11ScreenCapturePreflight();
// Each screen of the display as a frame at the origin.
std::vector<ScreenInfo> X11Screens();
// Input through XTEST; the display is opened at the first use and kept.
std::shared_ptr<InputPoster> NewX11Poster();

}  // namespace cuhelper
