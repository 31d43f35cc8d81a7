#include "native/computeruse/guide.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/task_group.h"
#include "native/computeruse/roles_testing.h"
#include "testsupport/temp_dir.h"

namespace cuhelper {
namespace {

using cucore::Permission;
constexpr Permission AX = Permission::Accessibility;
constexpr Permission SR = Permission::ScreenRecording;
using namespace std::chrono_literals;

// A guide on a fake clock whose main queue the test drains.
struct Harness {
  FakeWorld W;
  base::FakeClock Clock;
  std::shared_ptr<MainQueue> Q = std::make_shared<MainQueue>();
  std::shared_ptr<Guide> G;
  std::shared_ptr<std::optional<bool>> Result = std::make_shared<std::optional<bool>>();
  std::shared_ptr<int> FreshCalls = std::make_shared<int>(0);
  std::shared_ptr<bool> FreshAnswers = std::make_shared<bool>(true);

  Harness(std::vector<Permission> requested, bool ax, bool sr, std::vector<std::string> langs = {"en-US"}) {
    W.Grants->Set(ax, sr);
    W.Languages = std::move(langs);
    GuideDeps deps{.P = W.MakeEnv(-1, -1, -1).P, .Clock = &Clock, .Queue = Q};
    deps.FreshStatus = [grants = W.Grants, calls = FreshCalls, answers = FreshAnswers]() {
      ++*calls;
      return *answers ? std::optional(ReadStatus(*grants)) : std::nullopt;
    };
    cucore::PermissionStatus first = GuideStatus(requested, std::nullopt, deps);
    G = Guide::Make(deps, cucore::GuideProgress(requested, first));
  }
  void Start() {
    G->Start([r = Result](bool granted) { *r = granted; });
  }
  // Moves the clock in 100 ms steps, running what falls due on the main queue.
  void Advance(base::Duration d) {
    for (base::Duration done{}; done < d; done += 100ms) {
      Clock.Advance(100ms);
      Q->RunPending();
    }
  }
  const GuideView& V() const { return G->View(); }
  const PermissionRowView& Row(Permission p) const {
    for (const auto& r : V().Overview->Rows) {
      if (r.Which == p) return r;
    }
    throw std::runtime_error("no row");
  }
};

TEST(Guide, CombinedRequestWalksThroughBothPermissions) {
  Harness h({AX, SR}, false, false);
  h.Start();
  EXPECT_EQ(h.G->Shown(), AX);
  ASSERT_TRUE(h.V().Overview);
  EXPECT_TRUE(h.V().Overview->Panel.Visible);
  EXPECT_EQ(h.V().Overview->Panel.Frame, (cucore::Rect{32, 437.5 - 123, 444, 246}));
  EXPECT_EQ(h.V().Title.Text, "Allow Accessibility");
  EXPECT_EQ(h.V().PermissionIcon, "accessibility");
  EXPECT_EQ(h.W.Opener->Opened, std::vector<std::string>{std::string(cucore::SettingsURL(AX))});
  EXPECT_FALSE(h.Row(AX).Open.Hidden);
  EXPECT_TRUE(h.Row(AX).Status.Hidden);

  h.G->DragEnded(true);  // dropped into the list: the after-drop text
  EXPECT_EQ(h.V().Body.Text, "Turn on Ostrel Computer Use in System Settings.");

  h.W.Grants->Set(true, false);
  h.Advance(3s);  // checks every 3 s with screen recording requested
  EXPECT_EQ(h.G->Shown(), SR);
  EXPECT_FALSE(h.G->DidDrop());
  EXPECT_EQ(h.V().Body.Text, "Drag the app into Screen & System Audio Recording, then turn it on.");
  EXPECT_EQ(h.V().PermissionIcon, "record.circle");
  EXPECT_EQ(h.W.Opener->Opened.back(), cucore::SettingsURL(SR));
  EXPECT_TRUE(h.Row(AX).Open.Hidden);
  EXPECT_FALSE(h.Row(AX).Status.Hidden);
  EXPECT_EQ(h.Row(AX).Status.Text, "Allowed");
  EXPECT_FALSE(h.Result->has_value());

  h.W.Grants->Set(true, true);
  h.Advance(3s);
  ASSERT_TRUE(h.Result->has_value());
  EXPECT_TRUE(**h.Result);
  EXPECT_TRUE(h.V().Panel.Closed);
  EXPECT_TRUE(h.V().Overview->Panel.Closed);
  EXPECT_FALSE(h.G->Running());
}

TEST(Guide, EdgeCasesReadFromTheViewModel) {
  {
    SCOPED_TRACE("accessibility already granted: starts on screen recording");
    Harness h({AX, SR}, true, false);
    h.Start();
    EXPECT_EQ(h.G->Shown(), SR);
    EXPECT_EQ(h.Row(AX).Status.Text, "Allowed");
    EXPECT_TRUE(h.Row(AX).Open.Hidden);
    EXPECT_FALSE(h.Row(SR).Open.Hidden);
  }
  {
    SCOPED_TRACE("screen recording granted while accessibility shows: no switch");
    Harness h({AX, SR}, false, false);
    h.Start();
    h.W.Grants->Set(false, true);
    h.Advance(3s);
    EXPECT_EQ(h.G->Shown(), AX);
    EXPECT_EQ(h.Row(SR).Status.Text, "Allowed");
    h.W.Grants->Set(true, true);
    h.Advance(3s);
    EXPECT_EQ(*h.Result, true);
  }
  {
    SCOPED_TRACE("the user picks screen recording; granting accessibility does not switch back");
    Harness h({AX, SR}, false, false);
    h.Start();
    h.G->DragEnded(true);
    h.G->OpenScreenRecording();
    EXPECT_EQ(h.G->Shown(), SR);
    EXPECT_FALSE(h.G->DidDrop());
    EXPECT_EQ(h.V().Title.Text, "Allow Screen Recording");
    h.W.Grants->Set(true, false);
    h.Advance(3s);
    EXPECT_EQ(h.G->Shown(), SR);
    EXPECT_FALSE(h.Result->has_value());
    h.W.Grants->Set(true, true);
    h.Advance(3s);
    EXPECT_EQ(*h.Result, true);
  }
  {
    SCOPED_TRACE("a drop checks at once; a rejected drag changes nothing");
    Harness h({SR}, false, false);
    h.Start();
    int before = *h.FreshCalls;
    h.G->DragEnded(false);
    EXPECT_EQ(*h.FreshCalls, before);
    EXPECT_EQ(h.V().Body.Text, "Drag the app into Screen & System Audio Recording, then turn it on.");
    h.G->DragEnded(true);
    EXPECT_EQ(*h.FreshCalls, before + 1);
    EXPECT_EQ(h.V().Body.Text, "Turn on Ostrel Computer Use in System Settings.");
  }
  {
    SCOPED_TRACE("reopen raises the overview and opens the shown list again");
    Harness h({AX, SR}, false, false);
    h.Start();
    int front = h.V().Overview->Panel.OrderedFront;
    size_t opened = h.W.Opener->Opened.size();
    h.G->Reopen();
    EXPECT_EQ(h.V().Overview->Panel.OrderedFront, front + 1);
    ASSERT_EQ(h.W.Opener->Opened.size(), opened + 1);
    EXPECT_EQ(h.W.Opener->Opened.back(), cucore::SettingsURL(AX));
    EXPECT_FALSE(h.Result->has_value());
  }
  {
    SCOPED_TRACE("one permission: no overview, no rows");
    Harness h({AX}, false, false);
    h.Start();
    EXPECT_FALSE(h.V().Overview);
  }
  {
    SCOPED_TRACE("closing the overview ends the guide and closes the panel");
    Harness h({AX, SR}, false, false);
    h.Start();
    h.G->WindowWillClose(Guide::Window::Overview);
    EXPECT_EQ(*h.Result, false);
    EXPECT_TRUE(h.V().Panel.Closed);
    h.G->GiveUp();  // finishes once
    EXPECT_EQ(*h.Result, false);
  }
  {
    SCOPED_TRACE("the deadline ends the guide at the first check at or after it");
    Harness h({AX}, false, false);
    h.Start();
    h.Advance(599s);
    EXPECT_FALSE(h.Result->has_value());
    h.Advance(1s);
    EXPECT_EQ(*h.Result, false);
  }
  {
    SCOPED_TRACE("Chinese texts");
    Harness h({AX, SR}, false, false, {"zh-Hans-CN"});
    h.Start();
    EXPECT_EQ(h.V().Title.Text, "开启辅助功能");
    EXPECT_EQ(h.V().Body.Text, "将应用拖进「辅助功能」列表，再打开开关。");
    EXPECT_EQ(h.V().Overview->Title.Text, "允许 Agent 操作此 Mac");
    EXPECT_EQ(h.Row(SR).Name.Text, "屏幕录制");
  }
}

TEST(Guide, ChecksEveryOneOrThreeSecondsAndKeepsTheLastReading) {
  {
    SCOPED_TRACE("accessibility alone: no status child, a check every second");
    Harness h({AX}, false, false);
    h.Start();
    h.W.Grants->Set(true, false);
    h.Advance(900ms);
    EXPECT_FALSE(h.Result->has_value());
    h.Advance(100ms);
    EXPECT_EQ(*h.Result, true);
    EXPECT_EQ(*h.FreshCalls, 0);
  }
  {
    SCOPED_TRACE("screen recording: a child every 3 s; no reading keeps the previous value");
    Harness h({SR}, false, false);
    h.Start();
    EXPECT_EQ(*h.FreshCalls, 1);  // the guide's first reading
    *h.FreshAnswers = false;
    h.W.Grants->Set(false, true);  // granted, but only a child can see it
    h.Advance(2900ms);
    EXPECT_EQ(*h.FreshCalls, 1);
    h.Advance(100ms);
    EXPECT_EQ(*h.FreshCalls, 2);
    EXPECT_FALSE(h.G->Progress().Status().ScreenRecording);  // the previous value
    EXPECT_FALSE(h.Result->has_value());
    *h.FreshAnswers = true;
    h.Advance(3s);
    EXPECT_EQ(*h.Result, true);
  }
}

TEST(Guide, PlacementBesideSystemSettings) {
  {
    SCOPED_TRACE("the list did not open: the corner at once");
    Harness h({AX}, false, false);
    h.W.Opener->Answer = false;
    h.Start();
    EXPECT_TRUE(h.V().Panel.Visible);
    EXPECT_EQ(h.V().Panel.Frame, (cucore::Rect{986, 16, 438, 158}));
  }
  {
    SCOPED_TRACE("no settings window: hidden for two seconds, then the corner");
    Harness h({AX}, false, false);
    h.Start();
    h.Advance(1900ms);
    EXPECT_FALSE(h.V().Panel.Visible);
    h.Advance(200ms);
    EXPECT_TRUE(h.V().Panel.Visible);
    EXPECT_EQ(h.V().Panel.Frame, (cucore::Rect{986, 16, 438, 158}));
  }
  {
    SCOPED_TRACE("docked: follows the largest window, hides while none shows, never the corner again");
    Harness h({AX}, false, false);
    h.W.Screens->PIDs = {42};
    // Window-list coordinates: y from the top of the 900-high primary display.
    h.W.Screens->List = std::vector<WindowEntry>{{42, 0, {400, 100, 700, 500}},   // screen y 300
                                                 {42, 0, {0, 0, 100, 100}},      // smaller
                                                 {7, 0, {0, 0, 1440, 900}},      // another app
                                                 {42, 3, {0, 0, 1440, 900}}};    // another layer
    h.Start();
    EXPECT_TRUE(h.G->HasDocked());
    EXPECT_TRUE(h.V().Panel.Visible);
    EXPECT_EQ(h.V().Panel.Frame, (cucore::Rect{662, 134, 438, 158}));
    int moves = h.V().Panel.Moves;
    h.Advance(1s);
    EXPECT_EQ(h.V().Panel.Moves, moves);  // a still window moves nothing
    h.W.Screens->List = std::vector<WindowEntry>{};
    h.Advance(200ms);
    EXPECT_FALSE(h.V().Panel.Visible);
    h.Advance(5s);
    EXPECT_FALSE(h.V().Panel.Visible);
    h.W.Screens->List = std::vector<WindowEntry>{{42, 0, {400, 380, 700, 500}}};  // screen y 20: above
    h.Advance(200ms);
    EXPECT_TRUE(h.V().Panel.Visible);
    EXPECT_EQ(h.V().Panel.Frame, (cucore::Rect{662, 528, 438, 158}));
  }
  {
    SCOPED_TRACE("equal areas: the front-most; a second screen holding most of the window");
    Harness h({AX}, false, false);
    h.W.Screens->PIDs = {42};
    h.W.Screens->ScreenList = {{{0, 0, 1440, 900}, {0, 0, 1440, 875}}, {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}}};
    h.W.Screens->List = std::vector<WindowEntry>{{42, 0, {1300, 200, 700, 500}}, {42, 0, {0, 0, 700, 500}}};
    h.Start();
    // Screen y = 900 - 700 = 200; 140 wide on the first screen, 560 on the second.
    EXPECT_EQ(h.V().Panel.Frame, (cucore::Rect{1562, 34, 438, 158}));
  }
  EXPECT_EQ(SettingsWindowFrame(*std::make_shared<FakeDesktop>()), std::nullopt);
}

TEST(Roles, RequestWithEverythingGrantedWritesOneLine) {
  for (std::vector<std::string> args : {std::vector<std::string>{"request", "accessibility"},
                                        std::vector<std::string>{"request-computer-use"}}) {
    SCOPED_TRACE(args[0]);
    FakeWorld w;
    w.Grants->Set(true, true);
    auto r = w.Run(args);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Out, "{\"accessibility\":true,\"interface\":3,\"screen_recording\":true}\n");
    EXPECT_TRUE(w.Opener->Opened.empty());  // no guide
  }
}

TEST(Roles, OpenSettingsAnswersWhatTheDesktopSays) {
  FakeWorld w;
  auto r = w.Run({"open-settings", "screen_recording"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(w.Opener->Opened, std::vector<std::string>{std::string(cucore::SettingsURL(SR))});
  w.Opener->Answer = false;
  EXPECT_EQ(w.Run({"open-settings", "accessibility"}).Code, 1);
}

// ---- the status child ----

std::string script(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Join(name);
  EXPECT_FALSE(base::fs::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", {.Mode = 0755, .Sync = false}));
  return path;
}

TEST(FreshStatus, ReadsOneLineOfThisInterfaceOrNothing) {
  testsupport::TempDir dir;
  struct Case {
    std::string name, body;
    std::optional<cucore::PermissionStatus> want;
  } cases[] = {
      {"a reading", R"(test "$1" = status && echo '{"accessibility":false,"interface":3,"screen_recording":true}')",
       cucore::PermissionStatus{.Accessibility = false, .ScreenRecording = true}},
      {"exit status not looked at", R"(echo '{"accessibility":true,"interface":3,"screen_recording":true}'; exit 3)",
       cucore::PermissionStatus{.Accessibility = true, .ScreenRecording = true}},
      {"garbage", "echo hello", std::nullopt},
      {"nothing", "exit 0", std::nullopt},
      {"another interface", R"(echo '{"accessibility":true,"interface":2,"screen_recording":true}')", std::nullopt},
      {"too much", "head -c 1000000 /dev/zero", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FreshStatusOf(script(dir, "s", c.body), base::RealClock(), 10s), c.want);
  }
  EXPECT_EQ(FreshStatusOf(dir.Join("missing"), base::RealClock(), 10s), std::nullopt);
}

TEST(FreshStatus, AHungChildIsKilledAtTheLimit) {
  testsupport::TempDir dir;
  // The child prints a reading but never ends; its own child holds the pipe
  // too. It hands its pid over a FIFO, which the test reads: the exact event.
  std::string fifo = dir.Join("pid");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string exe = script(dir, "hang", "echo $$ > '" + fifo +
                                            R"('; echo '{"accessibility":true,"interface":3,"screen_recording":true}'; sleep 1000 & wait)");
  auto clock = std::make_shared<base::FakeClock>();
  auto got = std::make_shared<std::optional<std::optional<cucore::PermissionStatus>>>();
  base::TaskGroup tasks;
  ASSERT_FALSE(tasks.Go([got, exe, clock](const base::Context&) { *got = FreshStatusOf(exe, *clock, 5s); }));
  // Wait for the exact timer: the 5 s limit armed by this read.
  ASSERT_TRUE(clock->WaitTimer([](const base::FakeClock::Waiting& w) { return w.Delay == 5s; }));
  auto pid = base::fs::ReadFile(fifo, 64);  // blocks until the child has written it
  ASSERT_TRUE(pid);
  clock->Advance(5s);
  tasks.Wait();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, std::nullopt);
  // The child was killed and reaped: its pid is gone.
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);
}

}  // namespace
}  // namespace cuhelper
