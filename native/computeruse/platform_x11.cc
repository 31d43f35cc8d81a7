// The permission probe and screens of an X11 desktop. Xlib stays in this
// file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>

#include "native/computeruse/platform_x11.h"

namespace cuhelper {

namespace {

// Xlib's default handler ends the process on a protocol error (a refused
// XGetImage among them); a probe answers false instead.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

class DisplayConn {
 public:
  DisplayConn() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(ignoreXError); });
    d_ = XOpenDisplay(nullptr);  // the display named by DISPLAY; none without it
  }
  ~DisplayConn() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  DisplayConn(const DisplayConn&) = delete;
  DisplayConn& operator=(const DisplayConn&) = delete;
  Display* get() const { return d_; }

 private:
  Display* d_ = nullptr;
};

}  // namespace

bool X11AccessibilityTrusted() {
  DisplayConn conn;
  if (conn.get() == nullptr) return false;
  // Any client of a display with XTEST may post input to every window.
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(conn.get(), "XTEST", &opcode, &event, &error) != 0;
}

bool X11ScreenCapturePreflight() {
  DisplayConn conn;
  if (conn.get() == nullptr) return false;
  XImage* img = XGetImage(conn.get(), DefaultRootWindow(conn.get()), 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  XDestroyImage(img);
  return true;
}

std::vector<ScreenInfo> X11Screens() {
  DisplayConn conn;
  if (conn.get() == nullptr) return {};
  int n = ScreenCount(conn.get());
  std::vector<ScreenInfo> out;
  for (int i = 0; i < n; ++i) {
    cucore::Rect r{0, 0, double(DisplayWidth(conn.get(), i)), double(DisplayHeight(conn.get(), i))};
    out.push_back({r, r});  // no menu bar or Dock to leave out
  }
  return out;
}

}  // namespace cuhelper
