#include "cmd/ostrel/computer_use.h"

#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/pty.h"
#include "cmd/ostrel/cmd_testing.h"
#include "internal/brand/brand.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/store/settings.h"

namespace ostrel::cmd {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using cmdtest::Captured;
using cmdtest::FakeService;
using cmdtest::FakeTTY;
using cmdtest::messageOf;

const std::string riskyLine = "Approval:     risky (only a step that may send, submit, pay or delete is approved first)\n";
const std::string eachLine = "Approval:     each (every step is approved first)\n";
const std::string startHint = "Start the service with: ostrel service run\n";
const std::string rsDefault = "; default: on when Screen Recording and Accessibility are both allowed";

// The tests run with TZ=UTC (see the test program's entry).
TEST(ComputerUseText, Lines) {
  struct Case {
    const char* name;
    ComputerUseStatus s;
    bool running;
    std::string want;
  };
  ComputerUseStatus active{.Enabled = true, .State = "ready", .Declared = true};
  active.Active = ComputerUseActive{.SessionID = "sess_\x1b" "1", .AppName = "Mail\u202e", .At = "2025-01-02T03:04:05Z"};
  const Case cases[] = {
      {"offline, switched on",
       {.Enabled = true, .State = "unavailable", .Reason = "service_not_running"},
       false,
       "Computer use: on, unavailable (service_not_running)\n              " + startHint + riskyLine},
      {"offline, nothing stored", {}, false, "Computer use: off\n" + riskyLine},
      {"not macOS", {.State = "unavailable", .Reason = "unsupported_platform"}, true,
       "Computer use: not available (unsupported_platform)\n              Computer use works on macOS only.\n" +
           riskyLine},
      {"no desktop session", {.Enabled = true, .State = "unavailable", .Reason = "no_gui_session", .Approval = "each"},
       true,
       "Computer use: on, unavailable (no_gui_session)\n              Computer use needs a logged-in desktop "
       "session on this Mac.\n" +
           eachLine},
      {"a reason without a hint", {.Enabled = true, .State = "unavailable", .Reason = "permission_status_unknown"},
       true, "Computer use: on, unavailable (permission_status_unknown)\n" + riskyLine},
      {"waiting to be offered", {.Enabled = true, .State = "ready", .PendingReconnect = true}, true,
       "Computer use: on, ready\n" + riskyLine +
           "Platform:     not offered yet; takes effect after a reconnect when idle\n"},
      {"waiting to be withdrawn", {.State = "off", .PendingReconnect = true}, true,
       "Computer use: off\n" + riskyLine +
           "Platform:     still offered; stops after a reconnect when idle (each call is refused meanwhile)\n"},
      {"offered, with a last action", active, true,
       "Computer use: on, ready\n" + riskyLine +
           "Platform:     computer use is offered to the platform\nLast action:  sess_?1 in Mail? at 03:04:05\n"},
      {"platform lines only online", active, false, "Computer use: on, ready\n" + riskyLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(computerUseText(c.s, c.running), c.want);
  }
}

TEST(RemoteScreenText, Lines) {
  struct Case {
    const char* name;
    RemoteScreenStatus s;
    std::string want;
  };
  RemoteScreenStatus watched{.Enabled = true, .EnabledSource = "user", .State = "ready", .Control = true};
  watched.Active = RemoteScreenViewer{.ViewerName = "Bo \"B\"\r\\x", .Control = true, .Since = "2025-01-02T03:04:05Z"};
  RemoteScreenStatus viewOnly{.Enabled = true, .EnabledSource = "user", .State = "ready", .PendingReconnect = true};
  viewOnly.Active = RemoteScreenViewer{.ViewerName = "Al", .Since = "2025-01-02T13:00:00Z"};
  const Case cases[] = {
      {"nothing stored", {}, "Remote screen: off" + rsDefault + "\n"},
      {"offline, switched on", {.Enabled = true, .EnabledSource = "user", .State = "unavailable",
                                .Reason = "service_not_running"},
       "Remote screen: on, unavailable (service_not_running)\n               " + startHint},
      {"helper missing", {.Enabled = true, .State = "unavailable", .Reason = "helper_unavailable"},
       "Remote screen: on, unavailable (helper_unavailable)" + rsDefault + "\n               " +
           brand::ComputerUseName() + " is missing or not the expected app (remote screen works on macOS only). "
           "Reinstall " + brand::LocalName() + ".\n"},
      {"controlled, name quoted and cleaned", watched,
       "Remote screen: on, ready\nNow:           \"Bo \\\"B\\\"?\\\\x\" is controlling since 03:04:05\n"},
      {"view only, reconnect pending", viewOnly,
       "Remote screen: on, ready\n               View only: allow " + brand::ComputerUseName() +
           " in Accessibility to let devices control.\nPlatform:      changes after a reconnect when idle\n"
           "Now:           \"Al\" is watching since 13:00:00\n"},
      {"last stream", {.EnabledSource = "user", .LastStopReason = "viewer_left\x1b"},
       "Remote screen: off\nLast stream:   ended (viewer_left?)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remoteScreenText(c.s), c.want);
  }
}

TEST(ComputerUseJSON, OfflineStatesHaveEveryKeyInOrder) {
  EXPECT_EQ(json::Encode(ToJSON(ComputerUseStatus{})).value(),
            R"({"enabled":false,"state":"off","reason":"","approval":"risky","declared":false,)"
            R"("pending_reconnect":false,"active":null})");
  EXPECT_EQ(json::Encode(ToJSON(RemoteScreenStatus{})).value(),
            R"({"enabled":false,"enabled_source":"default","state":"off","reason":"","control":false,)"
            R"("declared":false,"pending_reconnect":false,"active":null,"last_stop_reason":""})");
  ComputerUseStatus s;
  ASSERT_TRUE(json::Decode(json::Value::parse(R"({"enabled":true,"state":"ready","approval":"each",
      "active":{"session_id":"s","bundle_id":"b","app_name":"A","at":"2025-01-02T03:04:05.123+02:00"},
      "permission_wait_sessions":["s1"],"later_key":1})"),
                           s)
                  .ok());
  EXPECT_EQ(json::Encode(ToJSON(s)).value(),
            R"({"enabled":true,"state":"ready","reason":"","approval":"each","declared":false,)"
            R"("pending_reconnect":false,"active":{"session_id":"s","bundle_id":"b","app_name":"A",)"
            R"("at":"2025-01-02T03:04:05.123+02:00"},"permission_wait_sessions":["s1"]})");
}

// The settings as the offline view reads them from dataDir.
ComputerUseStatus storedCU(const std::string& dataDir) {
  Captured c;
  config::Config cfg;
  cfg.DataDir = dataDir;
  return offlineComputerUse(base::Context::Background(), c.env, cfg);
}
RemoteScreenStatus storedScreen(const std::string& dataDir) {
  Captured c;
  config::Config cfg;
  cfg.DataDir = dataDir;
  return offlineRemoteScreen(base::Context::Background(), c.env, cfg);
}

// Offline: the service socket does not exist.
struct Offline : ::testing::Test {
  FakeService svc;  // never started
  FakeTTY tty;
  Captured t;
  void SetUp() override {
    svc.Install(t.app);
    tty.Install(t.app, "yes\n");
  }
  ComputerUseStatus stored() { return storedCU(svc.DataDir()); }
  RemoteScreenStatus storedRS() { return storedScreen(svc.DataDir()); }
};

TEST_F(Offline, ShowingExitsSix) {
  base::Error err = RunComputerUseStatus(base::Context::Background(), t.env);
  EXPECT_EQ(ExitCode(err), 6);
  err = RunRemoteScreenStatus(base::Context::Background(), t.env);
  EXPECT_EQ(ExitCode(err), 6);
  EXPECT_EQ(t.Out(), "Computer use: off\n" + riskyLine + "Remote screen: off" + rsDefault + "\n");
  EXPECT_EQ(t.Err(), "");
  EXPECT_EQ(tty.opens, 0);

  Captured j(true);
  svc.Install(j.app);
  EXPECT_EQ(ExitCode(RunComputerUseStatus(base::Context::Background(), j.env)), 6);
  EXPECT_EQ(j.Out(), json::Encode(ToJSON(ComputerUseStatus{})).value() + "\n");
}

TEST_F(Offline, ChangesAskThenWriteUnderTheLock) {
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(RunComputerUseApproval(ctx, t.env, {"each"}).ok());
  EXPECT_EQ(tty.opens, 0);
  EXPECT_EQ(stored().Approval, "each");

  ASSERT_TRUE(RunComputerUseChange(ctx, t.env, {.Enabled = true}).ok());
  EXPECT_NE(tty.Written().find("Allow computer use on this computer?"), std::string::npos);
  EXPECT_TRUE(stored().Enabled);

  ASSERT_TRUE(RunComputerUseApproval(ctx, t.env, {"risky"}).ok());
  EXPECT_NE(tty.Written().find("Ask only before risky computer use steps"), std::string::npos);
  EXPECT_EQ(stored().Approval, "risky");

  ASSERT_TRUE(RunRemoteScreenSet(ctx, t.env, true).ok());
  EXPECT_NE(tty.Written().find("Turn remote screen on?"), std::string::npos);
  EXPECT_TRUE(storedRS().Enabled);
  EXPECT_EQ(storedRS().EnabledSource, "user");
  EXPECT_EQ(tty.opens, 3);

  // Turning off never opens the terminal.
  ASSERT_TRUE(RunRemoteScreenSet(ctx, t.env, false).ok());
  ASSERT_TRUE(RunComputerUseChange(ctx, t.env, {.Enabled = false}).ok());
  EXPECT_EQ(tty.opens, 3);
  EXPECT_FALSE(stored().Enabled);
  EXPECT_FALSE(storedRS().Enabled);
  EXPECT_EQ(storedRS().EnabledSource, "user");
  EXPECT_TRUE(t.Out().ends_with("Computer use: off\n" + riskyLine)) << t.Out();
}

TEST_F(Offline, RefusalsWriteNothing) {
  const auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::function<base::Error(Env&)> run;
    bool tty;
    std::string answer;
    bool lockHeld;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"on without a terminal", [&](Env& a) { return RunComputerUseChange(ctx, a, {.Enabled = true}); }, false,
       "yes\n", false, 10, "this change needs a terminal to confirm in"},
      {"risky without a terminal", [&](Env& a) { return RunComputerUseApproval(ctx, a, {"risky"}); }, false,
       "yes\n", false, 10, "this change needs a terminal to confirm in"},
      {"remote on without a terminal", [&](Env& a) { return RunRemoteScreenSet(ctx, a, true); }, false, "yes\n",
       false, 10, "turning remote screen on needs a terminal to confirm in"},
      {"answered no", [&](Env& a) { return RunComputerUseChange(ctx, a, {.Enabled = true}); }, true, "no\n", false,
       1, "cancelled; nothing was authorized"},
      {"lock held", [&](Env& a) { return RunComputerUseChange(ctx, a, {.Enabled = true}); }, true, "yes\n", true,
       5, "another ostrel process is using the state; try again in a moment"},
      {"off, lock held", [&](Env& a) { return RunRemoteScreenSet(ctx, a, false); }, true, "", true, 5,
       "another ostrel process is using the state; try again in a moment"},
      {"approval maybe", [&](Env& a) { return RunComputerUseApproval(ctx, a, {"maybe"}); }, true, "yes\n", false, 2,
       "expected risky or each"},
      {"approval with two words", [&](Env& a) { return RunComputerUseApproval(ctx, a, {"each", "each"}); }, true,
       "yes\n", false, 2, "expected risky or each"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fresh;
    Captured a;
    fresh.Install(a.app);
    FakeTTY term;
    term.present = c.tty;
    term.Install(a.app, c.answer);
    std::optional<base::Result<store::Lock>> lock;
    if (c.lockHeld) lock = store::TryLock(ctx, fresh.DataDir());
    base::Error err = c.run(a.env);
    EXPECT_EQ(ExitCode(err), c.status);
    EXPECT_EQ(messageOf(err), c.message);
    EXPECT_EQ(a.Out(), "");
    // Nothing was stored: no database at all.
    EXPECT_FALSE(std::filesystem::exists(fresh.DataDir() + "/" + std::string(store::DBFileName)));
  }
}

// computer_use.* and remote_screen.* as the service answers them.
struct Online : ::testing::Test {
  FakeService svc;
  ComputerUseStatus cu{.Enabled = false, .State = "off", .Declared = true};
  RemoteScreenStatus rs{.EnabledSource = "default", .State = "off"};
  std::mutex mu;
  static bool mayLoosen(ipc::Class c) { return c == ipc::Class::Terminal || c == ipc::Class::UI || c == ipc::Class::Desktop; }
  // The handlers reach this fixture: the service stops first.
  void TearDown() override { svc.Stop(); }
  void SetUp() override {
    svc.Handle("computer_use.status", ipc::GroupRead, [this](auto&) -> base::Result<json::Value> {
      std::lock_guard lk(mu);
      return ToJSON(cu);
    });
    svc.Handle("computer_use.set", ipc::GroupStop, [this](const json::Value& p) -> base::Result<json::Value> {
      if (!p.contains("enabled") && !p.contains("approval"))
        return cmdtest::ServiceError(-32602, "invalid_params", "enabled or approval is required");
      std::string approval = p.value("approval", "");
      if (p.contains("approval") && approval != "risky" && approval != "each")
        return cmdtest::ServiceError(-32602, "invalid_params", "approval must be risky or each");
      if ((p.value("enabled", false) || approval == "risky") && !mayLoosen(svc.cls))
        return cmdtest::ServiceError(-32001, "ipc_forbidden", "turning computer use on needs a terminal");
      std::lock_guard lk(mu);
      if (!approval.empty()) cu.Approval = approval;
      if (p.contains("enabled")) cu.Enabled = p["enabled"].get<bool>();
      cu.State = cu.Enabled ? "ready" : "off";
      cu.PendingReconnect = true;
      return ToJSON(cu);
    });
    svc.Handle("remote_screen.status", ipc::GroupRead, [this](auto&) -> base::Result<json::Value> {
      std::lock_guard lk(mu);
      return ToJSON(rs);
    });
    svc.Handle("remote_screen.set", ipc::GroupStop, [this](const json::Value& p) -> base::Result<json::Value> {
      if (!p.contains("enabled")) return cmdtest::ServiceError(-32602, "invalid_params", "enabled is required");
      if (p["enabled"].get<bool>() && !mayLoosen(svc.cls))
        return cmdtest::ServiceError(-32001, "ipc_forbidden", "turning remote screen on needs a terminal");
      std::lock_guard lk(mu);
      rs.Enabled = p["enabled"].get<bool>();
      rs.EnabledSource = "user";
      rs.State = rs.Enabled ? "ready" : "off";
      rs.Control = true;
      return ToJSON(rs);
    });
    svc.Start();
  }
};

TEST_F(Online, ShowAndChange) {
  struct Case {
    const char* name;
    std::function<base::Error(Env&)> run;
    ipc::Class cls = ipc::Class::Terminal;
    std::string answer = "yes\n";
    int status = 0;
    std::string out;           // the output, or the error's message
    std::string sent;          // the set call's params, empty for none
    bool asked = false;
  };
  const auto ctx = base::Context::Background();
  const Case cases[] = {
      {"status", [&](Env& a) { return RunComputerUseStatus(ctx, a); }, ipc::Class::Local, "", 0,
       "Computer use: off\n" + riskyLine + "Platform:     computer use is offered to the platform\n"},
      {"approval without a word shows", [&](Env& a) { return RunComputerUseApproval(ctx, a, {}); },
       ipc::Class::Local, "", 0,
       "Computer use: off\n" + riskyLine + "Platform:     computer use is offered to the platform\n"},
      {"approval each does not ask", [&](Env& a) { return RunComputerUseApproval(ctx, a, {"each"}); },
       ipc::Class::Local, "", 0,
       "Computer use: off\n" + eachLine + "Platform:     still offered; stops after a reconnect when idle (each "
       "call is refused meanwhile)\n",
       R"({"approval":"each"})"},
      {"on asks first", [&](Env& a) { return RunComputerUseChange(ctx, a, {.Enabled = true}); }, ipc::Class::Terminal,
       "yes\n", 0,
       "Computer use: on, ready\n" + eachLine +
           "Platform:     not offered yet; takes effect after a reconnect when idle\n",
       R"({"enabled":true})", true},
      {"on from a connection that is no terminal", [&](Env& a) { return RunComputerUseChange(ctx, a, {.Enabled = true}); },
       ipc::Class::Local, "yes\n", 10, "the service does not treat this command as running in a terminal", "", true},
      {"on refused at the question", [&](Env& a) { return RunComputerUseChange(ctx, a, {.Enabled = true}); },
       ipc::Class::Terminal, "y\n", 1, "cancelled; nothing was authorized", "", true},
      {"remote on", [&](Env& a) { return RunRemoteScreenSet(ctx, a, true); }, ipc::Class::Terminal, "yes\n", 0,
       "Remote screen: on, ready\n", R"({"enabled":true})", true},
      {"remote off from any class", [&](Env& a) { return RunRemoteScreenSet(ctx, a, false); }, ipc::Class::Local, "",
       0, "Remote screen: off\n", R"({"enabled":false})"},
      {"remote status", [&](Env& a) { return RunRemoteScreenStatus(ctx, a); }, ipc::Class::Local, "", 0,
       "Remote screen: off\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.cls = c.cls;
    size_t before = svc.Calls().size();
    Captured a;
    svc.Install(a.app);
    FakeTTY term;
    term.Install(a.app, c.answer);
    base::Error err = c.run(a.env);
    EXPECT_EQ(ExitCode(err), c.status);
    EXPECT_EQ(err ? messageOf(err) : a.Out(), c.out);
    EXPECT_EQ(term.opens > 0, c.asked);
    std::string sent;
    auto calls = svc.Calls();
    for (size_t i = before; i < calls.size(); ++i)
      if (calls[i].first.ends_with(".set")) sent = json::Encode(calls[i].second).value();
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(Online, JSONIsTheStateOnly) {
  Captured a(true);
  svc.Install(a.app);
  ASSERT_TRUE(RunRemoteScreenStatus(base::Context::Background(), a.env).ok());
  EXPECT_EQ(a.Out(), json::Encode(ToJSON(rs), {.EscapeHTML = false}).value() + "\n");
  EXPECT_EQ(a.Err(), "");
}

// The commands as real processes on a pseudo-terminal, in a temporary HOME
// where no service runs.
struct OfflineProcess : ::testing::Test {
  testsupport::TempDir home;
  std::string data = home.Join("data");

  struct Run {
    int status = -1;
    std::string out, err, terminal;
  };
  // Runs the command; with a terminal, answers the question with answer once
  // it is asked.
  Run run(std::vector<std::string> words, bool terminal, const std::string& answer = "yes\n") {
    Run r;
    std::vector<std::string> args = {"ostrel"};
    args.insert(args.end(), words.begin(), words.end());
    std::optional<base::Pty> pty;
    if (terminal) {
      auto p = base::OpenPty({.Rows = 24, .Cols = 200});
      EXPECT_TRUE(p.has_value());
      if (!p) return r;
      pty = std::move(*p);
    }
    auto p = base::Process::Spawn({.Path = cmdtest::ProgramPath(),
                                   .Args = args,
                                   .Env = {"HOME=" + home.path(), "OSTREL_DATA_DIR=" + data, "TZ=UTC"},
                                   .NewSession = true,
                                   .Terminal = pty ? pty->TerminalPath : "",
                                   .Stdout = base::Stdio::Pipe(),
                                   .Stderr = base::Stdio::Pipe()});
    EXPECT_TRUE(p.has_value()) << p.error().message();
    if (!p) return r;
    std::thread outReader([&] { r.out = base::ReadCapped(base::Context::Background(), (*p)->Stdout().fd(), 1 << 20)->Data; });
    std::thread errReader([&] { r.err = base::ReadCapped(base::Context::Background(), (*p)->Stderr().fd(), 1 << 20)->Data; });
    if (pty) {
      // Read the terminal until the question's last words, then answer.
      const auto until = std::chrono::steady_clock::now() + 60s;
      bool answered = false;
      while (std::chrono::steady_clock::now() < until) {
        pollfd pfd{.fd = pty->Master.fd(), .events = POLLIN};
        if (::poll(&pfd, 1, 100) > 0) {
          char buf[4096];
          ssize_t n = ::read(pty->Master.fd(), buf, sizeof buf);
          if (n <= 0) break;
          r.terminal.append(buf, static_cast<size_t>(n));
        }
        if (!answered && r.terminal.find("Type yes to continue: ") != std::string::npos) {
          EXPECT_EQ(::write(pty->Master.fd(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
          answered = true;
        }
        if (auto st = (*p)->TryWait(); st && *st) break;
      }
    }
    auto st = (*p)->Wait(base::Context::Background());
    outReader.join();
    errReader.join();
    if (st) r.status = st->Code;
    return r;
  }
  ComputerUseStatus stored() { return storedCU(data); }
  RemoteScreenStatus storedRS() { return storedScreen(data); }
};

TEST_F(OfflineProcess, ChangesOnATerminal) {
  auto r = run({"computer-use", "on"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.terminal.find("Allow computer use on this computer?"), std::string::npos) << r.terminal;
  EXPECT_EQ(r.out, "Computer use: on, unavailable (service_not_running)\n              " + startHint + riskyLine);
  EXPECT_TRUE(stored().Enabled);

  r = run({"computer-use", "approval", "risky"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.terminal.find("Ask only before risky computer use steps"), std::string::npos);

  r = run({"remote-screen", "on"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(storedRS().Enabled);

  // Shown offline: exit 6, and under --json the state object only.
  r = run({"remote-screen"}, false);
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, "Remote screen: on, unavailable (service_not_running)\n               " + startHint);
  r = run({"computer-use", "status", "--json"}, false);
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, R"({"enabled":true,"state":"unavailable","reason":"service_not_running","approval":"risky",)"
                   R"("declared":false,"pending_reconnect":false,"active":null})"
                   "\n");
  EXPECT_EQ(r.err, "");

  // Off needs no terminal.
  r = run({"computer-use", "off"}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(stored().Enabled);
}

TEST_F(OfflineProcess, WithoutATerminalOrWithTheLockHeld) {
  for (auto words : std::vector<std::vector<std::string>>{
           {"computer-use", "on"}, {"computer-use", "approval", "risky"}, {"remote-screen", "on"}}) {
    SCOPED_TRACE(words.back());
    auto r = run(words, false);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(data));

  ASSERT_TRUE(base::fs::EnsurePrivateDir(data).ok());
  auto lock = store::TryLock(base::Context::Background(), data);
  ASSERT_TRUE(lock.has_value());
  auto r = run({"computer-use", "on"}, true);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "error: another ostrel process is using the state; try again in a moment\n");
  EXPECT_FALSE(stored().Enabled);
}

}  // namespace
}  // namespace ostrel::cmd
