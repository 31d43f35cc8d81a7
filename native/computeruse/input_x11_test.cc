// The real helper's input and point roles: without a display, and under a
// private X server (Xvfb) whose events a test window reads.
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "native/computeruse/input_testing.h"
#include "native/computeruse/roles_testing.h"

// Xlib last: it defines Status, Bool and None as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#undef Status  // the process's exit status below

namespace cuhelper {
namespace {

using namespace std::chrono_literals;

TEST(RealInput, WithoutADisplayInputAndPointFail) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"input"}, "{\"ok\":false}\n"},
      {{"point", "0", "10", "20"}, "{\"error\":-25200}\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    c.args.insert(c.args.begin(), OSTREL_HELPER_BIN);
    auto r = base::RunCapture(base::Context::Background(),
                              {.Path = OSTREL_HELPER_BIN, .Args = c.args, .Env = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status.Code, 1);
    EXPECT_EQ(r->Stdout.Data, c.out);
    EXPECT_EQ(r->Stderr.Data, "");
  }
}

// A window covering the screen, focused, that reports keys, buttons and
// motion.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    int s = DefaultScreen(d_);
    w_ = XCreateSimpleWindow(d_, RootWindow(d_, s), 0, 0, DisplayWidth(d_, s), DisplayHeight(d_, s), 0, 0, 0);
    XSelectInput(d_, w_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask);
    XMapRaised(d_, w_);
    if (!Next(MapNotify, [](const XEvent&) { return true; })) return;
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
    ready_ = true;
  }
  ~TestWindow() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool Ready() const { return ready_; }
  Display* D() { return d_; }

  // The next event of this type that pick accepts (others are passed
  // over); nullopt after 30 s. Keyboard mapping changes are taken in as
  // they come, before the key events that follow them.
  template <class F>
  std::optional<XEvent> Next(int type, F pick) {
    auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type == type && pick(ev)) return ev;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      struct pollfd p = {ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, int(left.count()));
    }
  }

  bool KeyDown(KeySym ks) {
    char keys[32];
    XQueryKeymap(d_, keys);
    KeyCode c = XKeysymToKeycode(d_, ks);
    return c != 0 && (keys[c / 8] & (1 << (c % 8))) != 0;
  }
  // The pointer's position and button mask.
  std::tuple<int, int, unsigned> Pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry, mask};
  }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
  bool ready_ = false;
};

// The real helper's input role on the display.
class RealLane {
 public:
  explicit RealLane(const std::string& display) {
    auto p = base::Process::Spawn({.Path = OSTREL_HELPER_BIN,
                                   .Args = {OSTREL_HELPER_BIN, "input"},
                                   .Env = {"PATH=/usr/bin:/bin", "DISPLAY=" + display},
                                   .Stdin = base::Stdio::Pipe(),
                                   .Stdout = base::Stdio::Pipe(),
                                   .Stderr = base::Stdio::Null()});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return;
    proc_ = std::move(*p);
    out_ = FdLines(proc_->Stdout().fd());
  }
  std::string Send(const std::string& line) {
    EXPECT_FALSE(proc_->Stdin().WriteAll(line + "\n"));
    return out_.Next();
  }
  std::string Line() { return out_.Next(); }
  int Finish() {
    (void)proc_->Stdin().Close();
    auto st = proc_->Wait(base::Context::Background(), 60s);
    EXPECT_TRUE(st);
    return st ? st->Code : -1;
  }

 private:
  std::unique_ptr<base::Process> proc_;
  FdLines out_{-1};
};

std::string utf8OfKeysym(KeySym ks) {
  char32_t r = ks < 0x100 ? char32_t(ks) : (ks & 0xFF000000) == 0x01000000 ? char32_t(ks & 0xFFFFFF) : 0;
  std::string out;
  if (r != 0) base::AppendRune(out, r);
  return out;
}

bool isModifier(XEvent& ev) {
  KeySym ks = XLookupKeysym(&ev.xkey, 0);
  return IsModifierKey(ks);
}

TEST(RealInput, UnderAPrivateDisplay) {
  PrivateXvfb x;
  if (!x.Started()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  TestWindow win(x.Display());
  ASSERT_TRUE(win.Ready());
  RealLane lane(x.Display());
  ASSERT_EQ(lane.Line(), OK);

  // The pointer lands at the mapped position of the 320x240 screen.
  ASSERT_EQ(lane.Send(R"({"type":"pointer","x":50,"y":25,"w":100,"h":100})"), OK);
  ASSERT_TRUE(win.Next(MotionNotify, [](const XEvent& e) { return e.xmotion.x_root == 160 && e.xmotion.y_root == 60; }));
  EXPECT_EQ(std::get<0>(win.Pointer()), 160);
  EXPECT_EQ(std::get<1>(win.Pointer()), 60);

  // Shift and "a" held, then let go by release_all.
  ASSERT_EQ(lane.Send(R"({"type":"key","keysym":65505,"down":true})"), OK);
  ASSERT_EQ(lane.Send(R"({"type":"key","keysym":97,"down":true})"), OK);
  ASSERT_TRUE(win.Next(KeyPress, [](const XEvent& e) { return (e.xkey.state & ShiftMask) != 0; }));
  EXPECT_TRUE(win.KeyDown(0xFFE1));
  EXPECT_TRUE(win.KeyDown('a'));
  ASSERT_EQ(lane.Send(R"({"type":"release_all"})"), OK);
  KeyCode shift = XKeysymToKeycode(win.D(), 0xFFE1);
  ASSERT_TRUE(win.Next(KeyRelease, [shift](const XEvent& e) { return e.xkey.keycode == shift; }));
  EXPECT_FALSE(win.KeyDown(0xFFE1));
  EXPECT_FALSE(win.KeyDown('a'));

  // One text event types a capital, a Latin-1 letter and an emoji, and a
  // Shift the lane holds is lifted around it.
  ASSERT_EQ(lane.Send(R"({"type":"key","keysym":65505,"down":true})"), OK);
  ASSERT_EQ(lane.Send(R"({"type":"text","text":"Hé🙂a"})"), OK);
  std::string typed;
  while (typed.size() < std::string("Hé🙂a").size()) {
    auto ev = win.Next(KeyPress, [](const XEvent&) { return true; });
    ASSERT_TRUE(ev) << "typed so far: " << typed;
    if (isModifier(*ev)) continue;
    typed += utf8OfKeysym(XLookupKeysym(&ev->xkey, (ev->xkey.state & ShiftMask) != 0 ? 1 : 0));
  }
  EXPECT_EQ(typed, "Hé🙂a");
  // Held again after the text.
  ASSERT_TRUE(win.Next(KeyPress, [shift](const XEvent& e) { return e.xkey.keycode == shift; }));
  EXPECT_TRUE(win.KeyDown(0xFFE1));
  ASSERT_EQ(lane.Send(R"({"type":"release_all"})"), OK);
  ASSERT_TRUE(win.Next(KeyRelease, [shift](const XEvent& e) { return e.xkey.keycode == shift; }));

  // A held left button is let go when the input ends.
  ASSERT_EQ(lane.Send(R"({"type":"pointer","x":10,"y":10,"w":100,"h":100,"buttons":1})"), OK);
  ASSERT_TRUE(win.Next(ButtonPress, [](const XEvent& e) { return e.xbutton.button == 1; }));
  EXPECT_NE(std::get<2>(win.Pointer()) & Button1Mask, 0u);
  EXPECT_EQ(lane.Finish(), 0);
  ASSERT_TRUE(win.Next(ButtonRelease, [](const XEvent& e) { return e.xbutton.button == 1; }));
  EXPECT_EQ(std::get<2>(win.Pointer()) & Button1Mask, 0u);
}

}  // namespace
}  // namespace cuhelper
