// Keep-alive and reconnect of the executor client over the fake executor
// service, on a fake clock: every close and refusal, token renewal, the
// suspend check, the lease, heartbeats and a soak of mixed faults with tool
// calls running throughout.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"
#include "qev-executor-sdk/channel/client_impl.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testsupport::FakeChannel;
using testsupport::FakeExecutor;
using testsupport::TokenScript;
using KA = detail::ClientTestAccess;

constexpr const char* registerAnswer =
    R"({"executor_id":"exe_fake","connection_id":"conn_fake","server_time":"2026-01-01T00:00:00Z",)"
    R"("heartbeat_interval_ms":0,"lease_ttl_ms":0,"protocol":"qev.executor.v1.1"})";

// A listening socket that never accepts: a dial to it is never answered.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      ADD_FAILURE() << "black hole socket";
    port_ = ntohs(a.sin_port);
  }
  ~BlackHole() { ::close(fd_); }
  std::string URL() const { return fmt::format("ws://127.0.0.1:{}/v1/executor/ws", port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class KeepAliveTest : public ::testing::Test {
 protected:
  void SetUp() override { fx = FakeExecutor::Start({}).value(); }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lock(mu);
      for (const auto& e : logs) std::fprintf(stderr, "log %s %s %s\n", e.Level.c_str(), e.Message.c_str(), e.Err.message().c_str());
    }
    if (client) (void)client->Stop(base::Context::Background(), "test over");
  }

  Options options() {
    return Options{.EnvironmentKey = "env-key",
                   .EnvironmentID = "env_1",
                   .Executor = {.Name = "mac", .OS = "linux"},
                   .BaseURL = fx->BaseURL(),
                   // Long on the fake clock: the driver moves it much faster than real I/O.
                   .RequestTimeout = 600s,
                   .ReconnectBaseDelay = 1s,
                   .ReconnectMaxDelay = 8s,
                   .Random =
                       [this] {
                         std::lock_guard lock(mu);
                         double r = script[draws++ % script.size()];
                         return r;
                       },
                   .ToolResultRetryAttempts = 5,
                   .ToolResultRetryBaseDelay = 1s,
                   .OnToolResultLost =
                       [this](const ToolResultParams& r, const base::Error&) {
                         std::lock_guard lock(mu);
                         lostResults[r.ToolCallID]++;
                       },
                   .OnLog =
                       [this](const LogEvent& e) {
                         std::lock_guard lock(mu);
                         logs.push_back(e);
                       },
                   .Clock = &clock,
                   .Suspend = &suspend,
                   .LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
  }

  void start(std::function<void(Options&)> edit = nullptr) {
    Options o = options();
    if (edit) edit(o);
    client = NewClient(std::move(o)).value();
    auto reg = client->Start(base::Context::Background());
    ASSERT_TRUE(reg.has_value()) << reg.error().message();
    channels.push_back(fx->WaitChannel(5s));
  }

  // Moves the fake clock in small steps (giving real I/O time to happen)
  // until done holds or maxFake has passed.
  bool drive(const std::function<bool()>& done, base::Duration maxFake = 300s, base::Duration step = 100ms) {
    for (base::Duration t{0}; t <= maxFake; t += step) {
      if (done()) return true;
      clock.Advance(step);
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  // Moves the fake clock by exactly d, in steps.
  void pass(base::Duration d, base::Duration step = 100ms) {
    for (; d >= step; d -= step) {
      clock.Advance(step);
      std::this_thread::sleep_for(2ms);
    }
    if (d > base::Duration::zero()) clock.Advance(d);
  }
  // Waits, the fake clock standing still, until the loops a fresh client
  // starts on its own tasks have armed their first waits: the heartbeat and
  // the stable-connection mark (one heartbeat period each), the suspend
  // check and the token renewal (0.7 of the token's life). Moving the clock
  // before that would shift their schedules by however late their tasks ran.
  bool armed(base::Duration heartbeat, base::Duration renewal) {
    auto first = clock.WaitTimer(heartbeat);
    return first &&
           clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.Delay == heartbeat && w.ID != first->ID; }) &&
           clock.WaitTimer(SuspendCheckPeriod) && clock.WaitTimer(renewal);
  }
  // Drives until the client registered on a channel after the ones seen.
  bool reconnected(base::Duration maxFake = 300s) {
    size_t before = fx->Channels();
    bool ok = drive(
        [&] {
          return fx->Channels() > before && client->State() == ConnectionState::Ready &&
                 !KA::KeepAliveState(*client).ReconnectBusy;
        },
        maxFake);
    // Every channel since, the refused attempts' too; the last is the live one.
    while (auto ch = fx->WaitChannel(0s)) channels.push_back(std::move(ch));
    return ok;
  }
  // Waits in real time, the fake clock standing still.
  bool waitReal(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // A suspend check, then the reconnect must follow without waiting out a
  // back-off: the clock moves to the check's armed wait and no further.
  bool reconnectedAtOnce() {
    size_t before = fx->Channels();
    auto done = [&] {
      return fx->Channels() > before && client->State() == ConnectionState::Ready &&
             !KA::KeepAliveState(*client).ReconnectBusy;
    };
    auto check = clock.WaitTimer(SuspendCheckPeriod);
    if (!check) return false;
    clock.AdvanceTo(check->Due);
    bool ok = waitReal(done);
    while (auto ch = fx->WaitChannel(0s)) channels.push_back(std::move(ch));
    return ok;
  }
  bool ended(base::Duration maxFake = 300s) { return drive([&] { return client->Done()->Raised(); }, maxFake); }

  size_t countLogs(std::string_view level, std::string_view prefix) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& e : logs) n += e.Level == level && e.Message.starts_with(prefix);
    return n;
  }
  // The delays the client announced, in order.
  std::vector<std::string> delays() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : logs)
      if (e.Message.starts_with("reconnecting executor channel in ")) out.push_back(e.Message.substr(33));
    return out;
  }

  base::FakeClock clock{base::TimePoint(std::chrono::seconds(1'800'000'000))};
  FakeSuspendClocks suspend;
  std::unique_ptr<FakeExecutor> fx;
  std::shared_ptr<Client> client;
  std::vector<std::shared_ptr<FakeChannel>> channels;
  base::Mutex mu;
  std::vector<double> script{0.0};
  size_t draws GUARDED_BY(mu) = 0;
  std::vector<LogEvent> logs;
  std::map<std::string, int> lostResults GUARDED_BY(mu);
};

TEST_F(KeepAliveTest, ClosesOfTheService) {
  struct Case {
    const char* name;
    int code;  // 0: dropped without a close
    const char* reason;
    bool ends;
    int streak;  // refusals in a row afterwards (unstable connection)
  };
  const Case cases[] = {
      {"drop", 0, "", false, 0},
      {"1011", 1011, "internal", false, 0},
      {"4002 refusal mixed case", 4002, "Registration REFUSED: no capability", false, 1},
      {"4002 other", 4002, "policy", false, 0},
      {"4003", 4003, "terminal", true, 0},
      {"4004", 4004, "replaced elsewhere", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channels.clear();
    start();
    if (c.code == 0) {
      channels.back()->Drop();
    } else {
      channels.back()->Close(c.code, c.reason);
    }
    if (c.ends) {
      ASSERT_TRUE(ended());
      EXPECT_EQ(client->State(), ConnectionState::Closed);
      if (c.code == 4004) {
        EXPECT_TRUE(base::Is(client->Err(), ErrReplaced)) << client->Err().message();
      } else {
        const auto* ce = base::As<CloseError>(client->Err());
        ASSERT_NE(ce, nullptr) << client->Err().message();
        EXPECT_EQ(ce->Code, 4003);
      }
    } else {
      ASSERT_TRUE(reconnected());
      EXPECT_EQ(KA::KeepAliveState(*client).RefusedStreak, c.streak);
      EXPECT_EQ(KA::KeepAliveState(*client).ReconnectAttempts, 0);
      EXPECT_FALSE(KA::KeepAliveState(*client).ReconnectBusy);
    }
    (void)client->Stop(base::Context::Background(), "case over");
  }
  // A 4002 refusal on a connection that stayed registered one heartbeat period is no refusal.
  channels.clear();
  start();
  drive([] { return false; }, 16s);
  channels.back()->Close(4002, "registration refused");
  ASSERT_TRUE(reconnected());
  EXPECT_EQ(KA::KeepAliveState(*client).RefusedStreak, 0);
}

TEST_F(KeepAliveTest, RefusedRegistrations) {
  start();
  auto refuse = [&] { fx->Answer("executor.register", R"({"code":-32012,"message":"capability_unavailable"})", true); };
  auto accept = [&] { fx->Answer("executor.register", registerAnswer); };
  // Twice refused, then accepted: goes on.
  refuse();
  channels.back()->Drop();
  ASSERT_TRUE(drive([&] { return KA::KeepAliveState(*client).RefusedStreak == 2; }));
  accept();
  ASSERT_TRUE(reconnected());
  // Stable for one heartbeat period: the streak starts again; two more refusals still go on.
  ASSERT_TRUE(drive([&] { return KA::KeepAliveState(*client).RefusedStreak == 0; }, 20s));
  refuse();
  channels.back()->Drop();
  ASSERT_TRUE(drive([&] { return KA::KeepAliveState(*client).RefusedStreak == 2; }));
  accept();
  ASSERT_TRUE(reconnected());
  EXPECT_FALSE(client->Done()->Raised());

  // Three in a row end the client.
  refuse();
  channels.back()->Drop();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(base::Is(client->Err(), ErrRegistrationRefused));
  EXPECT_NE(client->Err().message().find(": 3 registrations in a row (a machine-scoped executor must declare the "
                                         "process or agent capability): "),
            std::string::npos)
      << client->Err().message();
  const auto* cause = base::As<detail::CauseDetail>(client->Err());
  ASSERT_NE(cause, nullptr);
  ASSERT_NE(base::As<RPCError>(cause->Cause), nullptr);
  EXPECT_EQ(countLogs("error", "executor registration refused; not reconnecting"), 1u);
}

TEST_F(KeepAliveTest, BackOffStaysInRangeAndAttemptsEnd) {
  script = {0.0, 0.999, 0.5};
  start([](Options& o) { o.MaxReconnectAttempts = 5; });
  fx->RefuseUpgrade(503);
  channels.back()->Drop();
  ASSERT_TRUE(ended(600s));
  EXPECT_TRUE(base::Is(client->Err(), ErrReconnectExhausted)) << client->Err().message();
  EXPECT_EQ(client->Err().message().rfind("qevexecutor: executor reconnect attempts exhausted: ", 0), 0u);
  // Base 1 s, cap 8 s; r cycles 0, 0.999, 0.5.
  EXPECT_EQ(delays(), (std::vector<std::string>{"500ms", "1.999s", "3s", "4s", "7.996s"}));
  EXPECT_EQ(countLogs("error", "executor reconnect attempts exhausted"), 1u);
}

TEST_F(KeepAliveTest, HangingTokenAndHandshakeAreFailedAttempts) {
  start([](Options& o) { o.RequestTimeout = 30s; });
  BlackHole hole;
  fx->QueueToken({.Delay = 600s});  // real time: outlives the request limit however slowly the fake clock moves
  fx->QueueToken({.WSURL = hole.URL()});            // a handshake nobody answers
  fx->QueueToken({.Status = 500, .Body = "oops"});  // a failed token answer
  fx->QueueToken({.Body = "garbage"});              // an answer that does not decode
  channels.back()->Drop();
  ASSERT_TRUE(reconnected(600s));
  EXPECT_EQ(countLogs("warn", "executor reconnect token request failed"), 3u);
  EXPECT_EQ(countLogs("warn", "executor reconnect failed"), 1u);
  EXPECT_EQ(delays().size(), 5u);
}

TEST_F(KeepAliveTest, CredentialRejectedEnds) {
  start();
  fx->QueueToken({.Status = 401, .Body = "no"});
  channels.back()->Drop();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(base::Is(client->Err(), ErrCredentialRejected)) << client->Err().message();
}

TEST_F(KeepAliveTest, TokenRenewal) {
  fx->QueueToken({.ExpiresIn = 100});
  // Hours pass in large fake steps: a heartbeat's real round trip could then
  // outlast its request limit and reconnect, which renews afresh. Heartbeats
  // are not what this checks, so none falls due.
  start([](Options& o) { o.HeartbeatInterval = 24h; });
  ASSERT_TRUE(armed(24h, 70s));
  size_t tokens = fx->TokenRequests().size();
  // Renewed at 70 s; the new token is handed over. The request is real I/O:
  // waited for with the clock standing at 70 s.
  pass(69s, 500ms);
  EXPECT_EQ(fx->TokenRequests().size(), tokens);
  pass(1s, 500ms);
  ASSERT_TRUE(waitReal([&] { return fx->TokenRequests().size() > tokens; }));
  auto peerFrames = [&] {
    std::vector<json::Value> out;
    for (const auto& f : channels.back()->All()) {
      auto v = json::Parse(f, 1 << 20).value();
      if (v.value("method", "") == "executor.token.refresh") out.push_back(v);
    }
    return out;
  };
  // The fetch and the hand-over are real I/O: wait for them, not the clock.
  ASSERT_TRUE(waitReal([&] { return !peerFrames().empty(); }));
  EXPECT_TRUE(peerFrames()[0]["params"]["token"].get<std::string>().starts_with("exec-token-"));

  // The service does not renew: stop renewing, log once, keep the connection.
  fx->Answer("executor.token.refresh", R"({"code":-32601,"message":"method not found"})", true);
  ASSERT_TRUE(drive([&] { return countLogs("info", "harness does not refresh executor tokens") == 1; }, 3700s, 1s));
  size_t after = fx->TokenRequests().size();
  drive([] { return false; }, 10000s, 10s);
  EXPECT_EQ(fx->TokenRequests().size(), after);
  EXPECT_EQ(countLogs("info", "harness does not refresh executor tokens"), 1u);
  EXPECT_EQ(client->State(), ConnectionState::Ready);

  // An expired token refused at the handshake is a failed attempt, then a fresh one works.
  fx->RefuseUpgrade(401);
  channels.back()->Drop();
  ASSERT_TRUE(drive([&] { return countLogs("warn", "executor reconnect failed") >= 1; }));
  fx->RefuseUpgrade(0);
  ASSERT_TRUE(reconnected());
}

TEST_F(KeepAliveTest, TokenRenewalFailuresHalveTheWait) {
  fx->QueueToken({.ExpiresIn = 100});
  start();
  // Renewals fail at 70 s, then half the remaining life later each time
  // (85 s, 92.5 s, 96.25 s, 98.125 s), until less than 2 s remains.
  for (int i = 0; i < 8; i++) fx->QueueToken({.Status = 500, .Body = "down"});
  ASSERT_TRUE(armed(client->options().HeartbeatInterval, 70s));
  const base::TimePoint t0 = clock.Now();
  // The clock stops at each renewal until its failure is handled and the
  // next wait (half the remaining life) is armed: fake time passing during
  // the real fetch would shorten every later wait.
  const base::Duration at[] = {70s, 85s, 92500ms, 96250ms, 98125ms};
  base::Duration now{0};
  for (size_t i = 0; i < std::size(at); i++) {
    SCOPED_TRACE(i);
    pass(at[i] - now - 100ms);
    pass(100ms);
    now = at[i];
    ASSERT_TRUE(waitReal([&] { return countLogs("warn", "executor token refresh failed") == i + 1; }));
    if (i + 1 < std::size(at)) {
      // Told by its due time too: a heartbeat's wait may have the same delay.
      ASSERT_TRUE(clock.WaitTimer([&](const base::FakeClock::Waiting& w) {
        return w.Delay == at[i + 1] - at[i] && w.Due == t0 + at[i + 1];
      }));
    }
  }
  pass(120s - now);
  EXPECT_EQ(countLogs("warn", "executor token refresh failed"), 5u);
  EXPECT_EQ(client->State(), ConnectionState::Ready);
}

TEST_F(KeepAliveTest, HeartbeatsDrainAndTimeout) {
  fx->Answer("executor.register",
             R"({"executor_id":"exe_fake","connection_id":"conn_fake","heartbeat_interval_ms":5000,"lease_ttl_ms":0,"protocol":"qev.executor.v1.1"})");
  start([](Options& o) {
    o.HeartbeatLoad = [] { return ExecutorLoad{.CPUPercent = 12.5}; };
  });
  client->AddSession("s1");
  auto beats = [&] {
    std::vector<json::Value> out;
    for (const auto& f : channels.back()->All()) {
      auto v = json::Parse(f, 1 << 20).value();
      if (v.value("method", "") == "executor.heartbeat") out.push_back(v);
    }
    return out;
  };
  // Every 5 s: none at 4.9 s, one at 5 s.
  ASSERT_TRUE(armed(5s, 2520s));
  pass(4900ms);
  EXPECT_TRUE(beats().empty());
  pass(100ms);
  ASSERT_TRUE(waitReal([&] { return beats().size() == 1; }));
  json::Value p = beats()[0]["params"];
  EXPECT_EQ(p["connection_id"], "conn_fake");
  EXPECT_EQ(p["active_sessions"], json::Value::array({"s1"}));
  EXPECT_EQ(p["load"], json::Parse(R"({"cpu_percent":12.5})", 100).value());
  EXPECT_FALSE(p.contains("session_files"));

  // drain turns ready into draining; an error answer changes nothing.
  // Each answer is awaited in real time once its beat went out: the next beat
  // is only due after the loop has handled this one's answer.
  fx->Answer("executor.heartbeat", R"({"drain":true})");
  ASSERT_TRUE(drive([&] { return beats().size() >= 2; }, 20s));
  ASSERT_TRUE(waitReal([&] { return client->State() == ConnectionState::Draining; }));
  fx->Answer("executor.heartbeat", R"({"code":-32000,"message":"busy"})", true);
  ASSERT_TRUE(drive([&] { return countLogs("warn", "executor heartbeat failed") >= 1; }, 20s));
  EXPECT_EQ(client->State(), ConnectionState::Draining);

  // An unanswered heartbeat closes 1001 "heartbeat timeout"; the reconnect is "ready" again.
  fx->NoAnswer("executor.heartbeat");
  auto old = channels.back();
  // The request limit is 600 s; the margin is for the close's real I/O.
  ASSERT_TRUE(drive([&] { return old->ClientClose().has_value(); }, 1200s, 1s));
  EXPECT_EQ(old->ClientClose()->Code, 1001);
  EXPECT_EQ(old->ClientClose()->Reason, "heartbeat timeout");
  fx->Answer("executor.heartbeat", R"({"drain":false})");
  ASSERT_TRUE(reconnected());
  EXPECT_EQ(client->State(), ConnectionState::Ready);
}

TEST_F(KeepAliveTest, SuspendForcesAnImmediateReconnect) {
  start();
  // 1.9 s more on the sleep-counting clock is no suspension.
  suspend.Sleep(1900ms);
  drive([] { return false; }, 2s);
  EXPECT_EQ(countLogs("info", "host resumed"), 0u);
  EXPECT_EQ(fx->Channels(), 1u);

  // The check must be waiting before the sleep is counted, or a tick the
  // drive above set off may see it first, before reconnectedAtOnce looks.
  ASSERT_TRUE(clock.WaitTimer(SuspendCheckPeriod));
  suspend.Sleep(3723s);
  auto old = channels.back();
  ASSERT_TRUE(reconnectedAtOnce());  // no back-off
  ASSERT_TRUE(old->ClientClose());
  EXPECT_EQ(old->ClientClose()->Code, 1001);
  EXPECT_EQ(old->ClientClose()->Reason, "host resumed from suspend");
  EXPECT_EQ(countLogs("info", "host resumed after about 1h2m3s suspended; reconnecting now"), 1u);
  EXPECT_EQ(delays(), std::vector<std::string>{"0s"});

  // A wake-up while a reconnect waits out its back-off starts it at once and resets the count.
  script = {0.999};
  fx->RefuseUpgrade(503);
  channels.back()->Drop();
  ASSERT_TRUE(drive([&] { return KA::KeepAliveState(*client).ReconnectAttempts == 4; }));
  fx->RefuseUpgrade(0);
  ASSERT_TRUE(clock.WaitTimer(SuspendCheckPeriod));
  suspend.Sleep(10s);
  ASSERT_TRUE(reconnectedAtOnce());
  EXPECT_EQ(KA::KeepAliveState(*client).ReconnectAttempts, 0);
}

TEST_F(KeepAliveTest, LeaseGivesUpSessionsOnce) {
  start();
  std::vector<std::vector<std::string>> handed;
  client->OnSessionsLost([&](const std::vector<std::string>& ids) {
    std::lock_guard lock(mu);
    handed.push_back(ids);
  });
  client->AddSession("s1");
  client->AddSession("s2");
  // An outage within the lease keeps them.
  fx->RefuseUpgrade(503);
  channels.back()->Drop();
  drive([] { return false; }, 30s);
  fx->RefuseUpgrade(0);
  ASSERT_TRUE(reconnected());
  EXPECT_EQ(client->ActiveSessions().size(), 2u);
  // A longer one hands both over at the first scheduling after 60 s, once.
  fx->RefuseUpgrade(503);
  channels.back()->Drop();
  ASSERT_TRUE(drive([&] {
    std::lock_guard lock(mu);
    return !handed.empty();
  }));
  drive([] { return false; }, 60s);
  fx->RefuseUpgrade(0);
  ASSERT_TRUE(reconnected());
  std::lock_guard lock(mu);
  ASSERT_EQ(handed.size(), 1u);
  std::sort(handed[0].begin(), handed[0].end());
  EXPECT_EQ(handed[0], (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(client->ActiveSessions().empty());
}

// A core attached to the client loses its sessions with the lease: an outage
// longer than the cloud's short lease_ttl_ms stops them without session.ended,
// each teardown runs once, and a later assignment opens the session afresh.
TEST_F(KeepAliveTest, LeaseLossTearsDownTheCoreSessions) {
  fx->Answer("executor.register",
             R"({"executor_id":"exe_fake","connection_id":"conn_fake","heartbeat_interval_ms":0,)"
             R"("lease_ttl_ms":2000,"protocol":"qev.executor.v1.1"})");
  fx->Answer("session.ready", R"({"accepted":true})");
  fx->Answer("session.ended", R"({"accepted":true})");
  testsupport::TempDir dir;
  std::map<std::string, int> ended;
  auto made = NewCore({.WorkRoot = dir.Join("work"), .OnLog = [this](const LogEvent& e) {
                         std::lock_guard lock(mu);
                         logs.push_back(e);
                       }});
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<Core> core = *made;
  ASSERT_FALSE(core->Register({.OnSessionEnd = [&](CoreSession& s) {
    std::lock_guard lock(mu);
    ended[s.ID()]++;
  }}));
  client = NewClient(options()).value();
  ASSERT_FALSE(core->Attach("cloud", client));
  ASSERT_TRUE(client->Start(base::Context::Background()));
  channels.push_back(fx->WaitChannel(5s));
  ASSERT_TRUE(channels.back());

  // Assigns id on the live channel; true once the client answered accepted.
  auto assign = [&](const std::string& id) {
    auto& ch = channels.back();
    if (ch->Send(R"({"jsonrpc":"2.0","id":"a-)" + id + R"(","method":"session.assign","params":{"session_id":")" +
                 id + R"(","work_id":"w","lease":{"token":"lease-)" + id + R"("}}})"))
      return false;
    while (auto f = ch->Next(10s)) {
      auto v = json::Parse(*f, 1 << 20);
      if (v && v->value("id", "") == "a-" + id) return v->contains("result") && (*v)["result"].value("accepted", false);
    }
    return false;
  };
  ASSERT_TRUE(assign("s1"));
  ASSERT_TRUE(assign("s2"));
  auto first = core->session("cloud", "s1");
  ASSERT_TRUE(first && core->session("cloud", "s2"));

  const base::TimePoint droppedAt = clock.Now();
  fx->RefuseUpgrade(503);
  channels.back()->Drop();
  auto stopped = [&](const char* id) {
    return countLogs(LogInfo, fmt::format("session {} stopped: executor lease expired", id));
  };
  ASSERT_TRUE(drive([&] { return !core->session("cloud", "s1") && !core->session("cloud", "s2"); }));
  // The short lease, not the default minute, decided it.
  EXPECT_LT(clock.Now() - droppedAt, 60s);
  EXPECT_TRUE(client->ActiveSessions().empty());
  // Each logged once, after its teardown.
  EXPECT_TRUE(waitReal([&] { return stopped("s1") > 0 && stopped("s2") > 0; }));
  EXPECT_EQ(stopped("s1"), 1u);
  EXPECT_EQ(stopped("s2"), 1u);

  fx->RefuseUpgrade(0);
  ASSERT_TRUE(reconnected());
  ASSERT_TRUE(assign("s1"));
  auto again = core->session("cloud", "s1");
  ASSERT_TRUE(again);
  EXPECT_NE(again, first);
  // The core's hooks on the client die with the core: stop the client first.
  (void)client->Stop(base::Context::Background(), "test over");
  core->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(ended, (std::map<std::string, int>{{"s1", 2}, {"s2", 1}}));
  for (const auto& f : fx->Server().Frames())
    EXPECT_FALSE(f.FromClient && f.Data.find(R"("method":"session.ended")") != std::string::npos) << f.Data;
}

// Mixed faults in a fixed number of rounds, a tool call running across each:
// every call's result reaches the service exactly once, or is handed to
// OnToolResultLost exactly once when the outage outlasts the report retries.
TEST_F(KeepAliveTest, SoakOfFaultsWithToolCalls) {
  script = {0.0, 0.37, 0.999, 0.5, 0.81};
  base::Mutex gateMu;
  std::map<std::string, std::shared_future<void>> gates;
  std::map<std::string, std::promise<void>> releases;
  auto gateOf = [&](const std::string& id) {
    std::lock_guard lock(gateMu);
    if (!gates.contains(id)) gates[id] = releases[id].get_future().share();
    return gates[id];
  };
  start();
  std::vector<std::vector<std::string>> handed;
  client->OnSessionsLost([&](const std::vector<std::string>& ids) {
    std::lock_guard lock(mu);
    handed.push_back(ids);
  });
  client->SetToolHandler("echo", [&](const base::Context&, const ToolCallParams& call, const ProgressFunc&)
                                     -> base::Result<ToolResultParams> {
    gateOf(call.ToolCallID).wait();
    return ToolResultParams{.SessionID = call.SessionID, .ToolCallID = call.ToolCallID, .Outcome = "succeeded"};
  });

  // The frames each channel sent, read as they come; tool.result answered on the live channel.
  std::map<FakeChannel*, std::vector<json::Value>> seen;
  std::map<std::string, int> delivered;
  auto pump = [&] {
    for (auto& ch : channels) {
      while (auto f = ch->Next(0s)) {
        auto v = json::Parse(*f, 64 << 20).value();
        if (v.value("method", "") == "tool.result" && ch == channels.back()) {
          delivered[v["params"].value("tool_call_id", "")]++;
          (void)ch->Send(R"({"jsonrpc":"2.0","id":")" + v.value("id", "") + R"(","result":{"accepted":true}})");
        }
        seen[ch.get()].push_back(std::move(v));
      }
    }
  };

  enum Fault { Drop, Close1011, Refused4002, Other4002, Suspend, LongOutage };
  const Fault plan[] = {Drop, Refused4002, Close1011, Suspend, Other4002, LongOutage,
                        Drop, Suspend,     Refused4002, Close1011, LongOutage, Drop};
  int round = 0;
  for (Fault f : plan) {
    SCOPED_TRACE(round);
    std::string id = "tc-" + std::to_string(round++);
    client->AddSession("ses_" + id);
    gateOf(id);
    ASSERT_FALSE(channels.back()->Send(R"({"jsonrpc":"2.0","id":"call-)" + id +
                                       R"(","method":"tool.call","params":{"session_id":"ses_)" + id +
                                       R"(","tool_call_id":")" + id + R"(","tool":"echo","input":{}}})"));
    ASSERT_TRUE(waitReal([&] {
      pump();
      for (const auto& v : seen[channels.back().get()])
        if (v.value("id", "") == "call-" + id) return true;
      return false;
    }));
    switch (f) {
      case Drop:
        channels.back()->Drop();
        break;
      case Close1011:
        channels.back()->Close(1011, "internal error");
        break;
      case Refused4002:
        channels.back()->Close(4002, "Registration Refused for now");
        break;
      case Other4002:
        channels.back()->Close(4002, "try elsewhere");
        break;
      case Suspend:
        suspend.Sleep(30s);
        break;
      case LongOutage:
        fx->RefuseUpgrade(503);
        channels.back()->Drop();
        break;
    }
    releases[id].set_value();  // the result is reported while the connection is down
    if (f == LongOutage) {
      // Past the 60 s lease: the next scheduling hands the sessions over.
      size_t before = [&] {
        std::lock_guard lock(mu);
        return handed.size();
      }();
      ASSERT_TRUE(drive(
          [&] {
            std::lock_guard lock(mu);
            return handed.size() > before;
          },
          600s, 500ms));
      fx->RefuseUpgrade(0);
    }
    if (f == Suspend) {
      ASSERT_TRUE(reconnectedAtOnce());
    } else if (f == LongOutage) {
      ASSERT_TRUE(reconnected(600s));
    } else {
      // Fake time passing while the client notices the loss, or while the
      // reconnect does its real I/O, would eat into the report retries and
      // lose a result the outage should not lose: the clock moves only for
      // the back-off.
      ASSERT_TRUE(waitReal([&] { return KA::KeepAliveState(*client).ReconnectBusy; }));
      size_t before = fx->Channels(), tokens = fx->TokenRequests().size();
      ASSERT_TRUE(drive([&] { return fx->TokenRequests().size() > tokens; }, 60s));
      ASSERT_TRUE(waitReal([&] {
        return fx->Channels() > before && client->State() == ConnectionState::Ready &&
               !KA::KeepAliveState(*client).ReconnectBusy;
      }));
      while (auto ch = fx->WaitChannel(0s)) channels.push_back(std::move(ch));
    }
    ASSERT_TRUE(drive(
        [&] {
          pump();
          std::lock_guard lock(mu);
          return delivered[id] + lostResults[id] >= 1;
        },
        120s));
    drive([&] { return pump(), false; }, 20s);  // nothing more arrives for it
    std::lock_guard lock(mu);
    EXPECT_EQ(delivered[id] + lostResults[id], 1) << delivered[id] << " " << lostResults[id];
    EXPECT_EQ(lostResults[id], f == LongOutage ? 1 : 0);
    EXPECT_FALSE(client->Done()->Raised());
  }
  pump();

  // Back-offs within range and never above the cap.
  for (const auto& d : delays()) {
    SCOPED_TRACE(d);
    // Below a minute the text is "<n>ms" or "<n>s".
    ASSERT_EQ(d.find('m', 0) == std::string::npos || d.ends_with("ms"), true);
    double secs = d.ends_with("ms") ? std::stod(d) / 1000 : std::stod(d);
    EXPECT_GE(secs, 0);
    EXPECT_LE(secs, 8.0);
  }
  // Request ids keep rising across reconnects.
  int64_t last = 0;
  for (const auto& ch : channels) {
    for (const auto& v : seen[ch.get()]) {
      if (!v.contains("method") || !v.contains("id")) continue;
      int64_t n = std::stoll(v.value("id", "req_0").substr(4));
      EXPECT_GT(n, last);
      last = n;
    }
  }
  // The long outages handed their sessions over once each.
  std::lock_guard lock(mu);
  EXPECT_EQ(handed.size(), 2u);
}

TEST_F(KeepAliveTest, OpensMCPChannels) {
  fx->Answer("executor.register",
             R"({"executor_id":"exe_fake","connection_id":"conn_fake","max_mcp_frame_bytes":1048576,"protocol":"qev.executor.v1.1"})");
  start();
  EXPECT_EQ(ClientImpl::Of(*client).mcpFrameLimit(), 1048576u);
  auto ch = client->OpenMCPChannel(base::Context::Background(), "s1", "fs");
  ASSERT_TRUE(ch) << ch.error().message();
  auto fch = fx->WaitChannel(5s);
  ASSERT_TRUE(fch);
  EXPECT_EQ(fch->Channel, "mcp");
  EXPECT_EQ(fch->Subprotocol, "qev.executor.v1.1");
  EXPECT_EQ(fch->UpgradeRequest().Header.Get("Sec-WebSocket-Protocol"), "qev.executor.v1.1");
  (void)(*ch)->Close();
  (void)client->Stop(base::Context::Background(), "over");
  EXPECT_TRUE(base::Is(client->OpenMCPChannel(base::Context::Background(), "s1", "fs").error(), ErrClientStopped));
}

}  // namespace
}  // namespace qevexecutor
