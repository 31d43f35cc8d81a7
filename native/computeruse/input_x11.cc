// Input posted through XTEST on the display named by DISPLAY, the main
// display being its default screen from (0, 0). Key posts carry Mac key
// codes: each presses the X keycode of the code's base keysym, so capitals
// come from a held Shift as on the Mac. Xlib stays in this file.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>

#include "base/mutex.h"
#include "native/computeruse/platform_x11.h"

namespace cuhelper {

namespace {

int quietXError(Display*, XErrorEvent*) { return 0; }

constexpr KeySym KeysymTab = 0xFF09, KeysymReturn = 0xFF0D, KeysymShiftL = 0xFFE1;

// The keysym that types one scalar.
KeySym keysymOf(char32_t r) {
  if (r == '\t') return KeysymTab;
  if (r == '\n' || r == '\r') return KeysymReturn;
  if ((r >= 0x20 && r <= 0x7E) || (r >= 0xA0 && r <= 0xFF)) return KeySym(r);
  return KeySym(0x1000000 | r);
}

// Scalars of UTF-16 units; a lone surrogate reads as U+FFFD.
std::vector<char32_t> scalars(const std::u16string& units) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

class X11Poster final : public InputPoster {
 public:
  ~X11Poster() override {
    std::lock_guard lk(mu_);
    if (d_ == nullptr) return;
    // Spare keycodes go back to carrying nothing.
    for (const auto& [keysym, code] : bound_) unbindLocked(code);
    XSync(d_, False);
    XCloseDisplay(d_);
  }

  cucore::Rect MainDisplayBounds() override {
    std::lock_guard lk(mu_);
    if (!openLocked()) return {};
    int s = DefaultScreen(d_);
    return {0, 0, double(DisplayWidth(d_, s)), double(DisplayHeight(d_, s))};
  }

  bool Post(const cucore::Post& p) override {
    std::lock_guard lk(mu_);
    if (!openLocked()) return false;
    bool ok = std::visit(
        [this](const auto& x) {
          mu_.AssertHeld();  // held by the caller, around the visit
          return postLocked(x);
        },
        p);
    XFlush(d_);
    return ok;
  }

 private:
  bool openLocked() REQUIRES(mu_) {
    if (d_ != nullptr) return true;
    if (tried_) return false;
    tried_ = true;
    XSetErrorHandler(quietXError);
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) return false;
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d_, &ev, &err, &major, &minor)) {
      XCloseDisplay(d_);
      d_ = nullptr;
      return false;
    }
    XDisplayKeycodes(d_, &minCode_, &maxCode_);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d_, KeyCode(minCode_), maxCode_ - minCode_ + 1, &per);
    perCode_ = per;
    if (map != nullptr) {
      for (int c = minCode_; c <= maxCode_; ++c) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(c - minCode_) * per + i] == NoSymbol;
        if (empty) spare_.push_back(KeyCode(c));
      }
      XFree(map);
    }
    return true;
  }

  bool postLocked(const cucore::post::Key& k) REQUIRES(mu_) {
    auto keysym = cucore::BaseKeysym(k.Code);
    if (!keysym) return false;
    KeyCode code = XKeysymToKeycode(d_, KeySym(*keysym));
    if (code == 0) return false;
    // The modifier flags are the modifier keys this lane holds down.
    return XTestFakeKeyEvent(d_, code, k.Down, CurrentTime) != 0;
  }

  bool postLocked(const cucore::post::Mouse& m) REQUIRES(mu_) {
    unsigned button = m.Button == 0 ? 1 : m.Button == 2 ? 2 : m.Button == 1 ? 3 : 0;
    if (button == 0 || !std::isfinite(m.X) || !std::isfinite(m.Y)) return false;
    bool press = false, release = false;
    switch (m.Type) {
      case cucore::mouse::LeftDown:
      case cucore::mouse::RightDown:
      case cucore::mouse::OtherDown:
        press = true;
        break;
      case cucore::mouse::LeftUp:
      case cucore::mouse::RightUp:
      case cucore::mouse::OtherUp:
        release = true;
        break;
      case cucore::mouse::Moved:
      case cucore::mouse::LeftDragged:
      case cucore::mouse::RightDragged:
      case cucore::mouse::OtherDragged:
        break;
      default:
        return false;
    }
    int x = int(std::floor(m.X)), y = int(std::floor(m.Y));
    if (XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, CurrentTime) == 0) return false;
    if (press || release) return XTestFakeButtonEvent(d_, button, press, CurrentTime) != 0;
    return true;
  }

  bool postLocked(const cucore::post::Wheel& w) REQUIRES(mu_) {
    unsigned button = w.Lines > 0 ? 4 : 5;  // 4 scrolls up
    for (int32_t i = 0; i < std::abs(w.Lines); ++i) {
      if (XTestFakeButtonEvent(d_, button, True, CurrentTime) == 0 ||
          XTestFakeButtonEvent(d_, button, False, CurrentTime) == 0) {
        return false;
      }
    }
    return true;
  }

  // Types each scalar with the modifiers this lane holds lifted, as a Mac
  // text event carries no flags.
  bool postLocked(const cucore::post::Text& t) REQUIRES(mu_) {
    auto runes = scalars(t.Units);
    // Every scalar must find or get a keycode before anything is typed.
    size_t toBind = 0;
    for (char32_t r : runes) {
      if (!bound_.contains(keysymOf(r)) && !levelOf(keysymOf(r))) ++toBind;
    }
    if (toBind > 0 && spare_.empty() && bound_.empty()) return false;
    std::vector<KeyCode> held = heldModifiersLocked();
    for (KeyCode c : held) XTestFakeKeyEvent(d_, c, False, CurrentTime);
    bool ok = true;
    for (char32_t r : runes) ok = typeLocked(keysymOf(r)) && ok;
    for (KeyCode c : held) XTestFakeKeyEvent(d_, c, True, CurrentTime);
    return ok;
  }

  // The keycode and Shift level that type keysym in the display's own map.
  struct Level {
    KeyCode Code;
    bool Shift;
  };
  std::optional<Level> levelOf(KeySym keysym) REQUIRES(mu_) {
    KeyCode code = XKeysymToKeycode(d_, keysym);
    if (code == 0) return std::nullopt;
    if (XkbKeycodeToKeysym(d_, code, 0, 0) == keysym) return Level{code, false};
    if (XkbKeycodeToKeysym(d_, code, 0, 1) == keysym) return Level{code, true};
    return std::nullopt;
  }

  bool typeLocked(KeySym keysym) REQUIRES(mu_) {
    std::optional<Level> at;
    if (auto it = bound_.find(keysym); it != bound_.end()) {
      at = Level{it->second, false};
    } else {
      at = levelOf(keysym);
    }
    if (!at) at = bindLocked(keysym);
    if (!at) return false;
    KeyCode shift = at->Shift ? XKeysymToKeycode(d_, KeysymShiftL) : 0;
    if (at->Shift && shift == 0) return false;
    if (shift != 0) XTestFakeKeyEvent(d_, shift, True, CurrentTime);
    XTestFakeKeyEvent(d_, at->Code, True, CurrentTime);
    XTestFakeKeyEvent(d_, at->Code, False, CurrentTime);
    if (shift != 0) XTestFakeKeyEvent(d_, shift, False, CurrentTime);
    return true;
  }

  // Binds keysym to a spare keycode (the one bound longest ago when none is
  // free). Bindings stay until the lane ends: a client reads the keymap
  // after the key event reaches it, and an earlier restore would have it
  // read the wrong key.
  std::optional<Level> bindLocked(KeySym keysym) REQUIRES(mu_) {
    KeyCode code = 0;
    if (!spare_.empty()) {
      code = spare_.front();
      spare_.erase(spare_.begin());
    } else if (!order_.empty()) {
      KeySym oldest = order_.front();
      order_.pop_front();
      code = bound_[oldest];
      bound_.erase(oldest);
    } else {
      return std::nullopt;
    }
    std::vector<KeySym> syms(size_t(std::max(perCode_, 1)), keysym);
    XChangeKeyboardMapping(d_, code, int(syms.size()), syms.data(), 1);
    bound_[keysym] = code;
    order_.push_back(keysym);
    return Level{code, false};
  }

  void unbindLocked(KeyCode code) REQUIRES(mu_) {
    std::vector<KeySym> syms(size_t(std::max(perCode_, 1)), NoSymbol);
    XChangeKeyboardMapping(d_, code, int(syms.size()), syms.data(), 1);
  }

  // The modifier keys that are down now.
  std::vector<KeyCode> heldModifiersLocked() REQUIRES(mu_) {
    std::vector<KeyCode> out;
    char keys[32];
    XQueryKeymap(d_, keys);
    XModifierKeymap* mods = XGetModifierMapping(d_);
    if (mods == nullptr) return out;
    for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
      KeyCode c = mods->modifiermap[i];
      if (c != 0 && (keys[c / 8] & (1 << (c % 8))) != 0 && std::find(out.begin(), out.end(), c) == out.end()) {
        out.push_back(c);
      }
    }
    XFreeModifiermap(mods);
    return out;
  }

  base::Mutex mu_;
  Display* d_ GUARDED_BY(mu_) = nullptr;
  bool tried_ GUARDED_BY(mu_) = false;
  int minCode_ GUARDED_BY(mu_) = 0, maxCode_ GUARDED_BY(mu_) = 0, perCode_ GUARDED_BY(mu_) = 0;
  std::vector<KeyCode> spare_ GUARDED_BY(mu_);         // keycodes that carry no keysym
  std::map<KeySym, KeyCode> bound_ GUARDED_BY(mu_);    // keysyms bound to spare keycodes
  std::list<KeySym> order_ GUARDED_BY(mu_);            // bound_, oldest first
};

}  // namespace

std::shared_ptr<InputPoster> NewX11Poster() { return std::make_shared<X11Poster>(); }

}  // namespace cuhelper
