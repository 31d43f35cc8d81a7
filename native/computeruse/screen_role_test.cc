// The screen role in-process: on pipes, with the fake room, capture,
// session events and status bar, on a fake clock; the test plays the host.
#include "native/computeruse/screen_role.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "native/computeruse/screen_testing.h"

extern char** environ;

namespace cuhelper {
namespace {

using fakes::RoomWorld;
using fakes::Step;
using namespace std::chrono_literals;

constexpr std::string_view Token = "tok_abcdefghijklmnopqrstuvwxyz";

// A screen_live_command line for stream s1, expiring 10 s after nowMS.
std::string CommandLine(std::string_view id, std::string_view type, int64_t gen, int64_t nowMS) {
  return "{\"type\":\"screen_live_command\",\"id\":\"" + std::string(id) + "\",\"command\":{\"type\":\"" +
         std::string(type) + "\",\"request_id\":\"r" + std::to_string(gen) +
         "\",\"session_id\":\"s1\",\"machine_id\":\"m1\",\"generation\":" + std::to_string(gen) +
         ",\"room\":\"room_1\",\"url\":\"wss://media.test\",\"token\":\"" + std::string(Token) +
         "\",\"publisher_identity\":\"mac_1\",\"expires_at_ms\":" + std::to_string(nowMS + 10000) + "}}";
}

class ScreenRun {
 public:
  explicit ScreenRun(std::vector<std::string> langs = {"en-US"}) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_, O_CLOEXEC), 0);
    Grants->Set(true, true);
    env_.Stdin = in_[0];
    env_.Stdout = out_[1];
    env_.Stderr = err_[1];
    env_.Clock = &Clock;
    env_.P = Platform{.Probe = Grants,
                      .Languages = [langs] { return langs; },
                      .Rooms = World->Factory(),
                      .Capture = std::make_shared<fakes::FakeCapture>(),
                      .Session = Session,
                      .Bar = Bar};
    Out = std::make_unique<fakes::LineSink>(out_[0]);
    Err = std::make_unique<fakes::LineSink>(err_[0]);
    EXPECT_FALSE(role_.Go([this](const base::Context&) {
      code_ = RunScreen(env_);
      ::close(out_[1]);
      ::close(err_[1]);
    }));
  }
  ~ScreenRun() {
    CloseInput();
    role_.Wait();
    Out.reset();
    Err.reset();
    ::close(in_[0]);
    ::close(out_[0]);
    ::close(err_[0]);
  }

  void Send(const std::string& line) { WriteAll(in_[1], line + "\n"); }
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  int Finish() {
    CloseInput();
    role_.Wait();
    return code_;
  }

  int64_t NowMS() { return WallMS(Clock); }
  std::string Command(std::string_view id, std::string_view type, int64_t gen = 1) {
    return CommandLine(id, type, gen, NowMS());
  }
  std::string Start(std::string_view id, int64_t gen = 1) { return Command(id, "screen_live_start", gen); }
  static std::string Grant(std::string_view identity, std::string_view name = "", int64_t gen = 1) {
    return "{\"type\":\"screen_viewer\",\"session_id\":\"s1\",\"generation\":" + std::to_string(gen) +
           ",\"identity\":\"" + std::string(identity) + "\",\"viewer_name\":\"" + std::string(name) + "\"}";
  }
  static std::string Result(std::string_view id, bool ok) {
    return "{\"id\":\"" + std::string(id) + "\",\"ok\":" + std::string(ok ? "true" : "false") + "}";
  }
  // Advances the clock by one tick and waits until its work ran: the next
  // tick is armed only after the current one ran on the main queue.
  void Tick() {
    uint64_t before = Clock.LastID();
    ASSERT_TRUE(Clock.WaitTimer([](const base::FakeClock::Waiting& w) { return w.Delay == ScreenTick; }));
    Clock.Advance(ScreenTick);
    ASSERT_TRUE(Clock.WaitTimer([before](const base::FakeClock::Waiting& w) {
      return w.Delay == ScreenTick && w.ID > before;
    }));
  }
  // Waits until the role has handled every line sent so far: the lines
  // reach the publisher in order, and a command of no known type is
  // answered false at once.
  void Sync() {
    std::string id = "sync" + std::to_string(++syncs_);
    Send(Command(id, "screen_live_sync"));
    ASSERT_GE(Out->Wait({"screen_live_result", "\"id\":\"" + id + "\""}), 0);
  }
  // Starts a share and waits until it is live.
  void GoLive(std::string_view id = "c1") {
    StartedAt = Clock.Now();
    Send(Start(id));
    ASSERT_GE(Out->Wait({"screen_live_result", "\"id\":\"" + std::string(id) + "\"", "\"ok\":true"}), 0);
    ASSERT_TRUE(WaitShown(1));
  }
  std::vector<media::StatusItemView> Shown() { return Bar->Shown(); }
  // Waits for the status bar to hold n items (show and hide run on the main queue).
  bool WaitShown(size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (Bar->Shown().size() == n) return true;
      Tick();
    }
    return false;
  }

  base::FakeClock Clock;
  base::TimePoint StartedAt;
  std::shared_ptr<RoomWorld> World = std::make_shared<RoomWorld>();
  std::shared_ptr<FakeProbe> Grants = std::make_shared<FakeProbe>();
  std::shared_ptr<fakes::FakeSession> Session = std::make_shared<fakes::FakeSession>();
  std::shared_ptr<media::StatusBar> Bar = std::make_shared<media::StatusBar>();
  std::unique_ptr<fakes::LineSink> Out, Err;

 private:
  int syncs_ = 0;
  int in_[2] = {-1, -1}, out_[2] = {-1, -1}, err_[2] = {-1, -1};
  Env env_;
  std::atomic<int> code_{-1};
  base::TaskGroup role_;
};

std::string Input(std::string_view id, std::string_view kind = "key") {
  return "{\"id\":\"" + std::string(id) + "\",\"epoch\":1,\"lease_id\":\"l1\",\"packet\":{\"input\":{\"type\":\"" +
         std::string(kind) + "\"},\"tag\":\"" + std::string(id) + "\"}}";
}

TEST(ScreenRole, StartPublishesWithThePartsSettingsAndAdmitsOnlyTheGrantedViewer) {
  ScreenRun r;
  r.Send(ScreenRun::Grant("viewer_a", "Ann"));
  r.World->Join("viewer_b", "PB");
  r.GoLive();
  EXPECT_GE(r.Out->Wait({"screen_timing", "room_connected", "\"session_id\":\"s1\""}), 0);
  EXPECT_GE(r.Out->Wait({"screen_timing", "track_published"}), 0);
  EXPECT_GE(r.Out->Wait({"screen_peer", "viewer_b", "\"joined\":true"}), 0);

  // The viewer joins with its server id given late.
  r.World->Join("viewer_a", std::nullopt);
  EXPECT_GE(r.Out->Wait({"screen_peer", "viewer_a", "\"joined\":true"}), 0);
  EXPECT_FALSE(r.World->Subscribe("viewer_a"));
  size_t applied = r.World->Permissions().size();
  r.World->GiveSID("viewer_a", "PA");
  r.World->Join("viewer_c", "PC");  // another joining does not admit anybody
  r.World->Leave("viewer_a");
  r.World->Join("viewer_a", "PA");
  ASSERT_TRUE(r.World->WaitPermissions(applied + 1));
  ASSERT_TRUE(r.World->WaitMaySubscribe("viewer_a"));
  EXPECT_TRUE(r.World->Subscribe("viewer_a"));
  EXPECT_FALSE(r.World->Subscribe("viewer_b"));
  EXPECT_FALSE(r.World->Subscribe("viewer_c"));
  EXPECT_GE(r.Out->Wait({"screen_timing", "viewer_subscribed"}), 0);
  EXPECT_GE(r.Out->Wait({"screen_peer", "viewer_a", "\"joined\":false"}), 0);

  // First frame once.
  auto tracks = r.World->Tracks();
  ASSERT_EQ(tracks.size(), 1u);
  tracks[0]->Frame(1920, 1080);
  tracks[0]->Frame(1920, 1080);
  EXPECT_GE(r.Out->Wait({"screen_timing", "first_frame"}), 0);
  EXPECT_TRUE(r.WaitShown(1));
  EXPECT_EQ(r.Out->Count("first_frame"), 1u);
  EXPECT_TRUE(tracks[0]->WaitNoRenderers());  // the renderer leaves on the main queue

  // Every option and setting as the share needs them.
  media::RoomOptions wantOptions;
  EXPECT_EQ(r.World->Options(), std::vector{wantOptions});
  EXPECT_FALSE(wantOptions.AdaptiveStream);
  EXPECT_TRUE(wantOptions.Dynacast && wantOptions.SinglePeerConnection && wantOptions.StopLocalTrackOnUnpublish &&
              wantOptions.SuspendLocalVideoInBackground);
  auto connects = r.World->Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_FALSE(connects[0].AutoSubscribe);
  EXPECT_EQ(connects[0].ReconnectAttempts, 10);
  EXPECT_EQ(connects[0].ReconnectAttemptDelay, 0.3);
  EXPECT_EQ(connects[0].ReconnectMaxDelay, 7);
  EXPECT_EQ(connects[0].SignalTimeout, 10);
  EXPECT_EQ(connects[0].PublisherTransportTimeout, 10);
  EXPECT_TRUE(connects[0].ICEServers.empty());
  EXPECT_FALSE(connects[0].DSCP || connects[0].Microphone);
  EXPECT_EQ(r.World->Endpoints()[0], std::pair(std::string("wss://media.test"), std::string(Token)));
  auto captures = r.World->Captures();
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0], wantOptions.DefaultScreenShareCapture);
  EXPECT_EQ(captures[0].Width, 1920);
  EXPECT_EQ(captures[0].Height, 1080);
  EXPECT_EQ(captures[0].FPS, 30);
  EXPECT_TRUE(captures[0].ShowCursor && captures[0].ExcludeOwnWindows && !captures[0].AppAudio);
  auto pubs = r.World->Publishes();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].ScreenShareEncoding, (media::VideoEncoding{3'000'000, 30}));
  EXPECT_FALSE(pubs[0].CameraEncoding || pubs[0].Simulcast || pubs[0].BackupCodec || pubs[0].StreamName);
  EXPECT_TRUE(pubs[0].SimulcastLayers.empty());
  EXPECT_EQ(pubs[0].PreferredCodec, "h264");
  // The first two applications (before and after connecting) allow nobody
  // who is not yet in the room; none ever opens the room to all.
  auto perms = r.World->Permissions();
  ASSERT_GE(perms.size(), 2u);
  for (const auto& p : perms) EXPECT_FALSE(p.All);
  EXPECT_TRUE(perms[0].List.empty());
}

TEST(ScreenRole, ViewerInputRoundTripAndTimeout) {
  ScreenRun r;
  r.Send(ScreenRun::Grant("viewer_a", "Ann"));
  r.World->Join("viewer_a", "PA");
  r.World->Join("viewer_b", "PB");
  r.GoLive();
  ASSERT_TRUE(r.WaitShown(1));
  // A name comes with a grant for the live stream.
  r.Send(ScreenRun::Grant("viewer_a", "Ann"));
  r.Sync();
  r.Tick();
  r.Tick();
  EXPECT_EQ(r.Shown()[0].ToolTip, "“Ann” is watching this Mac");

  // Before any frame a pointer input is refused without asking the host;
  // a key goes on with a 0 x 0 frame.
  r.World->Data("viewer_a", Input("p0", "pointer"), "qev.input.v1");
  ASSERT_TRUE(r.World->WaitSent(1));
  EXPECT_EQ(r.World->SentData()[0].Payload, "{\"id\":\"p0\",\"ok\":false,\"code\":\"geometry_pending\"}");
  r.World->Data("viewer_a", Input("k0"), "qev.input.v1");
  ASSERT_GE(r.Out->Wait({"screen_input", "\"id\":\"i1\"", "\"width\":0", "\"height\":0"}), 0);
  r.Send(ScreenRun::Result("i1", false).insert(1, "\"type\":\"screen_input_result\","));
  ASSERT_TRUE(r.World->WaitSent(2));

  r.World->Tracks()[0]->Frame(1280, 720);
  r.World->Data("viewer_a", Input("k1"), "qev.input.v1");
  int at = r.Out->Wait({"screen_input", "\"id\":\"i2\"", "\"identity\":\"viewer_a\"", "\"width\":1280",
                        "\"height\":720", "\"lease_id\":\"l1\""});
  ASSERT_GE(at, 0);
  std::string answer = "{\"type\":\"screen_input_result\",\"id\":\"i2\",\"ok\":true,\"code\":\"applied_anyway\"}";
  r.Send(answer);
  ASSERT_TRUE(r.World->WaitSent(3));
  auto sent = r.World->SentData()[2];
  EXPECT_EQ(sent.Payload, "{\"id\":\"k1\",\"ok\":true}");  // no code with ok true
  EXPECT_EQ(sent.To, std::vector<std::string>{"viewer_a"});
  EXPECT_EQ(sent.Topic, "qev.input.ack.v1");
  EXPECT_TRUE(sent.Reliable);
  EXPECT_TRUE(r.World->Inbox("viewer_b").empty());
  // Controlling for 3 s after the accepted input, then watching again.
  r.Tick();
  r.Tick();
  EXPECT_EQ(r.Shown()[0].ToolTip, "“Ann” is controlling this Mac");
  EXPECT_EQ(r.Shown()[0].Menu[0].Title, "“Ann” is controlling this Mac");
  EXPECT_EQ(r.Shown()[0].AccessibilityDescription, "Ostrel is sharing the screen, waiting for a viewer");
  for (int i = 0; i < 6; ++i) r.Tick();
  EXPECT_EQ(r.Shown()[0].ToolTip, "“Ann” is watching this Mac");

  // No answer: after 2 s the viewer is told false and a late answer changes nothing.
  r.World->Data("viewer_a", Input("k2"), "qev.input.v1");
  ASSERT_GE(r.Out->Wait({"screen_input", "\"id\":\"i3\""}), 0);
  ASSERT_TRUE(r.Clock.WaitTimer(InputAnswerWait));
  r.Clock.Advance(InputAnswerWait);
  EXPECT_GE(r.Out->Wait({"screen_input_timeout", "\"waited_ms\":2000", "\"pending\":0"}), 0);
  EXPECT_GE(r.Err->Wait({"screen input got no answer from Local in 2 s; the viewer is told false"}), 0);
  ASSERT_TRUE(r.World->WaitSent(4));
  EXPECT_EQ(r.World->SentData()[3].Payload, "{\"id\":\"k2\",\"ok\":false}");
  r.Send("{\"type\":\"screen_input_result\",\"id\":\"i3\",\"ok\":true}");
  r.Send(ScreenRun::Grant("viewer_a", "", 1));  // an empty name keeps the name
  r.Sync();
  r.Tick();
  r.Tick();
  EXPECT_EQ(r.Shown()[0].ToolTip, "“Ann” is watching this Mac");
  EXPECT_EQ(r.World->SentData().size(), 4u);
  EXPECT_EQ(r.Out->Count("screen_input_timeout"), 1u);

  // Withdrawn: nobody may subscribe and the item waits for a viewer.
  size_t applied = r.World->Permissions().size();
  r.Send(ScreenRun::Grant("", "", 1));
  EXPECT_TRUE(r.World->WaitNobodyAllowed());
  EXPECT_GT(r.World->Permissions().size(), applied);
  r.Sync();
  r.Tick();
  r.Tick();
  EXPECT_EQ(r.Shown()[0].ToolTip, "Ostrel is sharing the screen, waiting for a viewer");
}

TEST(ScreenRole, BadViewerDataIsDroppedWithoutAnAnswer) {
  ScreenRun r;
  r.Send(ScreenRun::Grant("viewer_a"));
  r.World->Join("viewer_a", "PA");
  r.GoLive();
  struct Case {
    std::optional<std::string> from;
    std::string payload;
    std::optional<std::string> topic;
  } cases[] = {
      {"viewer_a", Input("k1"), "qev.other"},
      {"viewer_a", Input("k1"), std::nullopt},
      {"host_1", Input("k1"), "qev.input.v1"},
      {std::nullopt, Input("k1"), "qev.input.v1"},
      {"viewer_a", "{\"id\":\"k1\",\"pad\":\"" + std::string(20000, 'x') + "\"}", "qev.input.v1"},
      {"viewer_a", "not json", "qev.input.v1"},
      {"viewer_a", "{\"id\":\"" + std::string(41, 'x') + "\"}", "qev.input.v1"},
      {"viewer_a", "{\"id\":7}", "qev.input.v1"},
      {"viewer_a", "{\"id\":\"k\",\"packet\":" + std::string(100, '[') + std::string(100, ']') + "}", "qev.input.v1"},
  };
  for (const auto& c : cases) r.World->Data(c.from, c.payload, c.topic);
  // A good one after them is the first thing forwarded and answered.
  r.World->Data("viewer_a", Input("ok1"), "qev.input.v1");
  int at = r.Out->Wait({"screen_input", "\"id\":\"i1\""});
  ASSERT_GE(at, 0);
  EXPECT_NE(r.Out->Lines()[size_t(at)].find("ok1"), std::string::npos) << r.Out->Lines()[size_t(at)];
  r.Send("{\"type\":\"screen_input_result\",\"id\":\"i1\",\"ok\":true}");
  ASSERT_TRUE(r.World->WaitSent(1));
  EXPECT_EQ(r.World->SentData().size(), 1u);
  EXPECT_EQ(r.Out->Count("screen_input\""), 1u);

  // An acknowledgement that cannot be sent is dropped; the next goes on.
  r.World->Fail(Step::SendData);
  r.World->Data("viewer_a", Input("k2"), "qev.input.v1");
  ASSERT_GE(r.Out->Wait({"screen_input", "\"id\":\"i2\""}), 0);
  r.Send("{\"type\":\"screen_input_result\",\"id\":\"i2\",\"ok\":true}");
  ASSERT_TRUE(r.World->WaitSendAttempts(2));
  r.World->Fail(Step::SendData, false);
  r.World->Data("viewer_a", Input("k3"), "qev.input.v1");
  ASSERT_GE(r.Out->Wait({"screen_input", "\"id\":\"i3\""}), 0);
  r.Send("{\"type\":\"screen_input_result\",\"id\":\"i3\",\"ok\":true}");
  ASSERT_TRUE(r.World->WaitSent(2));
  EXPECT_EQ(r.World->SentData()[1].Payload, "{\"id\":\"k3\",\"ok\":true}");
}

TEST(ScreenRole, HostLinesThatAreBadAreSkippedOrAnsweredOnce) {
  ScreenRun r;
  r.Send(std::string(70000, 'x'));
  r.Send("{\"type\":\"screen_live_command\",\"id\":\"" + std::string(65600, 'a') + "\"}");
  r.Send("not json");
  r.Send("{\"type\":\"screen_live_command\",\"command\":{\"type\":\"screen_live_stop\"}}");  // no id
  r.Send("{\"type\":\"screen_live_command\",\"id\":\"n1\"}");                               // no command
  r.Send("{\"type\":\"screen_input_result\",\"id\":\"i99\",\"ok\":true}");                  // unknown id
  r.Send(ScreenRun::Grant("viewer_x", "X", 7));                                             // another stream
  r.Send(r.Command("b1", "screen_live_bogus"));
  int at = r.Out->Wait({"screen_live_result", "\"id\":\"n1\"", "\"ok\":false"});
  ASSERT_GE(at, 0);
  ASSERT_GE(r.Out->Wait({"screen_live_result", "\"id\":\"b1\"", "\"ok\":false"}), 0);
  r.GoLive();
  r.World->Join("viewer_x", "PX");
  EXPECT_FALSE(r.World->Subscribe("viewer_x"));
  EXPECT_EQ(r.Finish(), 0);
  auto lines = r.Out->Lines();
  EXPECT_EQ(r.Out->Count("screen_live_result"), 3u);
  EXPECT_EQ(r.Out->Count("\"id\":\"n1\""), 1u);
}

TEST(ScreenRole, RefusalsAndEndings) {
  struct Case {
    std::string name;
    std::function<void(ScreenRun&)> end;
    std::string reason;
  } cases[] = {
      {"lease not renewed",
       [](ScreenRun& r) {
         // Each tick's check reaches the publisher before the sync's command.
         for (int i = 0; i < 40 && r.Out->Count("screen_state") == 0; ++i) {
           r.Tick();
           r.Sync();
         }
         auto late = r.Clock.Now() - r.StartedAt;
         EXPECT_GE(late, 10s);
         EXPECT_LE(late, 10s + ScreenTick);
       },
       "lease_expired"},
      {"screen locked",
       [](ScreenRun& r) {
         r.Session->locked_ = true;
         r.Session->Fire(media::SessionEvent::ScreenLocked);
       },
       "screen_locked"},
      {"sleep", [](ScreenRun& r) { r.Session->Fire(media::SessionEvent::WillSleep); }, "sleep"},
      {"session switched", [](ScreenRun& r) { r.Session->Fire(media::SessionEvent::SessionResigned); },
       "session_inactive"},
      {"reconnecting",
       [](ScreenRun& r) { r.World->State(media::ConnectionState::Connected, media::ConnectionState::Reconnecting); },
       "media_connection_lost"},
      {"dropped",
       [](ScreenRun& r) { r.World->State(media::ConnectionState::Connected, media::ConnectionState::Disconnected); },
       "media_connection_lost"},
      {"permission update fails",
       [](ScreenRun& r) {
         r.World->FailPermissionFrom(int(r.World->Permissions().size()) + 1);
         r.Send(ScreenRun::Grant("viewer_a"));
         EXPECT_GE(r.Err->Wait({"OstrelComputerUse: subscription permission not updated; ending the stream"}), 0);
       },
       "media_connection_lost"},
      {"stop command", [](ScreenRun& r) { r.Send(r.Command("x1", "screen_live_stop")); }, "stopped"},
      {"stop action",
       [](ScreenRun& r) {
         ASSERT_TRUE(r.WaitShown(1));
         r.Shown()[0].Menu[2].Action();
       },
       "stopped_on_mac"},
      {"turn-off action",
       [](ScreenRun& r) {
         ASSERT_TRUE(r.WaitShown(1));
         EXPECT_EQ(r.Shown()[0].Menu[3].Title, "Disconnect and turn off remote screen");
         r.Shown()[0].Menu[3].Action();
         EXPECT_GE(r.Out->Wait({"{\"type\":\"screen_off\"}"}), 0);
       },
       "remote_screen_off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenRun r;
    r.GoLive();
    c.end(r);
    int at = r.Out->Wait({"screen_state", "\"published\":false", "\"reason\":\"" + c.reason + "\"",
                          "\"session_id\":\"s1\"", "\"generation\":1"});
    ASSERT_GE(at, 0);
    if (c.reason == "remote_screen_off") {
      EXPECT_LT(r.Out->Wait({"screen_off"}), at);
    }
    ASSERT_TRUE(r.WaitShown(0));  // hidden after the close
    EXPECT_FALSE(r.World->Connected());
    for (const auto& t : r.World->Tracks()) EXPECT_FALSE(t->Running());
    // A late loss report of the ended share changes nothing; the role goes on.
    r.World->State(media::ConnectionState::Connected, media::ConnectionState::Reconnecting);
    if (c.reason == "screen_locked") {
      r.Send(r.Start("c2", 2));
      EXPECT_GE(r.Err->Wait({"OstrelComputerUse: screen command screen_live_start refused: screen_locked"}), 0);
      EXPECT_GE(r.Out->Wait({"\"id\":\"c2\"", "\"ok\":false"}), 0);
    }
    EXPECT_EQ(r.Finish(), 0);
    EXPECT_EQ(r.Out->Count("screen_state"), 1u);
  }
}

TEST(ScreenRole, LeaseRefusalsWriteNoState) {
  ScreenRun r;
  r.GoLive();
  // A second stream while one is live is busy; an older generation's stop
  // leaves the share running.
  r.Send(r.Start("c2", 2).replace(r.Start("c2", 2).find("\"session_id\":\"s1\""), 17, "\"session_id\":\"s2\""));
  EXPECT_GE(r.Err->Wait({"OstrelComputerUse: screen command screen_live_start refused: publisher_busy"}), 0);
  r.Send(r.Command("x0", "screen_live_stop", 0));
  EXPECT_GE(r.Err->Wait({"OstrelComputerUse: screen command screen_live_stop refused: invalid_media_command"}), 0);
  r.Send(r.Command("n1", "screen_live_renew", 1));
  EXPECT_GE(r.Out->Wait({"\"id\":\"n1\"", "\"ok\":true"}), 0);
  r.Send(r.Command("x1", "screen_live_stop", 1));
  EXPECT_GE(r.Out->Wait({"screen_state", "\"reason\":\"stopped\""}), 0);
  EXPECT_GE(r.Out->Wait({"\"id\":\"x1\"", "\"ok\":true"}), 0);
  // The stopped generation cannot come back.
  r.Send(r.Start("c3", 1));
  EXPECT_GE(r.Err->Wait({"screen command screen_live_start refused: stale_generation"}), 0);
  EXPECT_GE(r.Out->Wait({"\"id\":\"c3\"", "\"ok\":false"}), 0);
  EXPECT_EQ(r.Finish(), 0);
  EXPECT_EQ(r.Out->Count("screen_state"), 1u);
}

TEST(ScreenRole, StopWhileConnectingLeavesNothingConnected) {
  ScreenRun r;
  r.World->Stall(Step::Connect);
  r.Send(r.Start("c1"));
  r.Send(r.Start("c1b"));  // the same start again while connecting
  ASSERT_TRUE(r.World->WaitConnecting(1));
  // A renew while connecting does not spoil the start.
  r.Send(r.Command("n1", "screen_live_renew", 1));
  ASSERT_GE(r.Out->Wait({"\"id\":\"n1\"", "\"ok\":true"}), 0);
  r.Send(r.Command("x1", "screen_live_stop"));
  ASSERT_GE(r.Out->Wait({"screen_state", "\"reason\":\"stopped\""}), 0);
  ASSERT_GE(r.Out->Wait({"\"id\":\"c1\"", "\"ok\":false"}), 0);
  ASSERT_GE(r.Out->Wait({"\"id\":\"c1b\"", "\"ok\":false"}), 0);
  int second = r.Out->Wait({"screen_state", "\"reason\":\"publish_failed\""});
  EXPECT_GE(second, 0);
  EXPECT_GE(r.Err->Wait({"OstrelComputerUse: publish failed: media"}), 0);
  EXPECT_FALSE(r.World->Connected());
  EXPECT_EQ(r.World->Connects().size(), 1u);
  EXPECT_TRUE(r.World->Publishes().empty());
  for (const auto& t : r.World->Tracks()) EXPECT_FALSE(t->Running());
  EXPECT_EQ(r.Out->Count("room_connected"), 0u);
  EXPECT_EQ(r.Finish(), 0);
}

TEST(ScreenRole, RenewDuringConnectKeepsTheShare) {
  ScreenRun r;
  r.World->Stall(Step::Connect);
  r.Send(r.Start("c1"));
  ASSERT_TRUE(r.World->WaitConnecting(1));
  r.Send(r.Command("n1", "screen_live_renew", 1));
  ASSERT_GE(r.Out->Wait({"\"id\":\"n1\""}), 0);
  r.World->Stall(Step::Connect, false);
  EXPECT_GE(r.Out->Wait({"\"id\":\"c1\"", "\"ok\":true"}), 0);
  EXPECT_EQ(r.Out->Count("screen_state"), 0u);
}

TEST(ScreenRole, StartFailures) {
  struct Case {
    std::string name;
    std::function<void(ScreenRun&)> setup;
    std::string code;
  } cases[] = {
      {"no screen recording", [](ScreenRun& r) { r.Grants->Set(true, false); }, "screen_permission_denied"},
      {"other room", [](ScreenRun& r) { r.World->SetRoom("room_2", "mac_1"); }, "room_mismatch"},
      {"other identity", [](ScreenRun& r) { r.World->SetRoom("room_1", "mac_2"); }, "room_mismatch"},
      {"connect", [](ScreenRun& r) { r.World->Fail(Step::Connect); }, "media"},
      {"permission", [](ScreenRun& r) { r.World->Fail(Step::Permission); }, "media"},
      {"capture", [](ScreenRun& r) { r.World->Fail(Step::Capture); }, "media"},
      {"track start", [](ScreenRun& r) { r.World->Fail(Step::TrackStart); }, "media"},
      {"publish", [](ScreenRun& r) { r.World->Fail(Step::Publish); }, "media"},
      {"mismatch with capture stalled",
       [](ScreenRun& r) {
         r.World->Stall(Step::Capture);
         r.World->SetRoom("room_2", "mac_1");
       },
       "room_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenRun r;
    c.setup(r);
    r.Send(r.Start("c1"));
    EXPECT_GE(r.Err->Wait({"OstrelComputerUse: publish failed: " + c.code}), 0);
    EXPECT_GE(r.Out->Wait({"screen_state", "\"reason\":\"publish_failed\""}), 0);
    EXPECT_GE(r.Out->Wait({"\"id\":\"c1\"", "\"ok\":false"}), 0);
    EXPECT_FALSE(r.World->Connected());
    for (const auto& t : r.World->Tracks()) EXPECT_FALSE(t->Running());
    if (c.code == "screen_permission_denied") {
      EXPECT_TRUE(r.World->Connects().empty());
    }
    // The lease ended: a new generation may start.
    r.World->SetRoom("room_1", "mac_1");
    r.Grants->Set(true, true);
    for (auto s : {Step::Connect, Step::Permission, Step::Capture, Step::TrackStart, Step::Publish}) {
      r.World->Fail(s, false);
      r.World->Stall(s, false);
    }
    r.Send(r.Start("c2", 2));
    EXPECT_GE(r.Out->Wait({"\"id\":\"c2\"", "\"ok\":true"}), 0);
    EXPECT_TRUE(r.WaitShown(1));
  }
}

TEST(ScreenRole, ClosingInputEndsTheLiveShareAndWaitingInputs) {
  ScreenRun r;
  r.Send(ScreenRun::Grant("viewer_a"));
  r.World->Join("viewer_a", "PA");
  r.GoLive();
  r.World->Data("viewer_a", Input("k1"), "qev.input.v1");
  ASSERT_GE(r.Out->Wait({"screen_input", "\"id\":\"i1\""}), 0);
  EXPECT_EQ(r.Finish(), 0);
  EXPECT_GE(r.Out->Wait({"screen_state", "\"reason\":\"stopped\""}), 0);
  EXPECT_FALSE(r.World->Connected());
  // The waiting input was answered false at once, not after 2 s.
  auto sent = r.World->SentData();
  if (!sent.empty()) {
    EXPECT_EQ(sent[0].Payload, "{\"id\":\"k1\",\"ok\":false}");
  }
  EXPECT_EQ(r.Out->Count("screen_input_timeout"), 0u);
}

TEST(ScreenRole, ChineseStatusTexts) {
  ScreenRun r({"zh-Hant-TW", "en"});
  r.GoLive();
  r.Send(ScreenRun::Grant("viewer_a", "小明"));
  r.Sync();
  ASSERT_TRUE(r.WaitShown(1));
  r.Tick();
  r.Tick();
  auto item = r.Shown()[0];
  EXPECT_EQ(item.Image, "rectangle.inset.filled.on.rectangle");
  ASSERT_EQ(item.Menu.size(), 4u);
  EXPECT_EQ(item.Menu[0].Title, "“小明”正在看这台电脑");
  EXPECT_EQ(item.AccessibilityDescription, "Ostrel 正在共享屏幕，等待观看设备");  // as first shown
  EXPECT_FALSE(item.Menu[0].Action);
  EXPECT_TRUE(item.Menu[1].Separator);
  EXPECT_EQ(item.Menu[2].Title, "停止这次共享");
  EXPECT_EQ(item.Menu[3].Title, "断开并关闭远程画面");
}

// ---- the real program ----

std::vector<std::string> environWithout(std::string_view drop, std::vector<std::string> add = {}) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(std::string(drop) + "=")) out.emplace_back(*e);
  }
  for (auto& a : add) out.push_back(std::move(a));
  return out;
}

// Linux has no media-room client: a start fails at the preflight without a
// display, and at the room with one; closing standard input ends the role.
void startRefused(std::vector<std::string> env, const std::string& code) {
  auto p = base::Process::Spawn({.Path = OSTREL_HELPER_BIN,
                                 .Args = {OSTREL_HELPER_BIN, "screen"},
                                 .Env = std::move(env),
                                 .Stdin = base::Stdio::Pipe(),
                                 .Stdout = base::Stdio::Pipe(),
                                 .Stderr = base::Stdio::Pipe()});
  ASSERT_TRUE(p) << p.error().message();
  fakes::LineSink out((*p)->Stdout().fd()), err((*p)->Stderr().fd());
  const int64_t now = WallMS(base::RealClock());
  WriteAll((*p)->Stdin().fd(), CommandLine("c1", "screen_live_start", 1, now) + "\n");
  EXPECT_GE(out.Wait({"screen_live_result", "\"id\":\"c1\"", "\"ok\":false"}), 0);
  EXPECT_GE(out.Wait({"screen_state", "\"reason\":\"publish_failed\""}), 0);
  EXPECT_GE(err.Wait({"OstrelComputerUse: publish failed: " + code}), 0);
  (void)(*p)->Stdin().Close();
  auto st = (*p)->Wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 0) << st->String();
}

TEST(ScreenProgram, WithoutADisplayTheStartIsRefused) {
  startRefused(environWithout("DISPLAY"), "screen_permission_denied");
}

TEST(ScreenProgram, UnderAPrivateDisplayTheRoomFails) {
  PrivateXvfb x;
  if (!x.Started()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  startRefused(environWithout("DISPLAY", {"DISPLAY=" + x.Display()}), "media");
}

}  // namespace
}  // namespace cuhelper
