// The permission probe and screens of an X11 desktop. Xlib stays in this
// file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "native/computeruse/platform_x11.h"

namespace cuhelper {

namespace {

// Xlib's default handler ends the process on a protocol error (a refused
// XGetImage among them); a probe answers false instead.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// One connection for the whole process, opened at the first check and kept:
// with a connection per check, an X server that resets when its last client
// leaves refuses the next check's connection for a moment, and a status
// read right then says false. A failed open is tried again at the next use.
class DisplayConn {
 public:
  DisplayConn() : lk_(mu()) {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(ignoreXError); });
    if (shared() == nullptr) shared() = openDisplay();
  }
  DisplayConn(const DisplayConn&) = delete;
  DisplayConn& operator=(const DisplayConn&) = delete;
  Display* get() const { return shared(); }

 private:
  // The display named by DISPLAY. A server resetting after its last client
  // left refuses connections for a moment: a few more tries, 0.3 s at most.
  static Display* openDisplay() {
    Display* d = XOpenDisplay(nullptr);
    const char* name = std::getenv("DISPLAY");
    for (int i = 0; d == nullptr && name != nullptr && *name != '\0' && i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      d = XOpenDisplay(nullptr);
    }
    return d;
  }
  // Xlib calls on one connection do not overlap: one check at a time.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static Display*& shared() {
    static Display* d = nullptr;
    return d;
  }
  std::lock_guard<std::mutex> lk_;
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
