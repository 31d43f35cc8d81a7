#include "internal/executor/log_records.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/executor/executor_testing.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/channel/transport.h"

namespace ostrel::executor {
namespace {

using testing::RunnerTest;

// Each library event becomes one "sdk" record: the level word as given, the
// message only as its kind; neither the message nor the error is written.
TEST(ExecutorSDKLog, KindsAndLevelsWithoutTexts) {
  struct Case {
    std::string level;
    std::string message;
    std::string kind;
    std::string wantLevel;
  };
  const Case cases[] = {
      {"info", "host resumed from suspend after 3s", "host_resumed", "INFO"},
      {"info", "executor registered exec-1 /home/u/x", "registered", "INFO"},
      {"warn", "session s-1 stopped: executor lease expired", "lease_expired", "WARN"},
      {"warn", "session stopped", "other", "WARN"},
      {"error", "acp agent did not end a canceled turn; killed", "turn_killed", "ERROR"},
      {"error", "acp agent exited: status 2", "agent_exited", "ERROR"},
      {"info", "replaced by another connection", "replaced", "INFO"},
      {"info", "credential_rejected: token 401", "credential_rejected", "INFO"},
      {"info", "reconnecting executor channel in 1s", "reconnecting", "INFO"},
      {"error", "registration_refused 3 times", "registration_refused", "ERROR"},
      {"warn", "desktop control rejected action=grant reason=x remaining_ms=1", "desktop_control_rejected", "WARN"},
      {"debug", "frame read", "other", "DEBUG"},
      {"notice", "executor connection lost", "connection_lost", "INFO"},
      {"", "", "other", "INFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto cap = std::make_shared<obs::testing::LogCapture>();
    obs::Logger log = obs::New(cap, obs::Level::Debug);
    sdkLog(log)(qevexecutor::LogEvent{
        .Level = c.level, .Message = c.message, .Err = base::New("dial tcp /run/secret.sock: boom")});
    auto recs = cap->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["msg"], "sdk");
    EXPECT_EQ(recs[0]["level"], c.wantLevel);
    EXPECT_EQ(recs[0]["event"], "sdk");
    EXPECT_EQ(recs[0]["kind"], c.kind);
    EXPECT_EQ(recs[0].value("sdk_level", "?"), c.level);
    // time, level, msg and the three; a lost connection also its reason
    // (and its address, when the runner gave one).
    EXPECT_EQ(recs[0].size(), c.kind == "connection_lost" ? 7u : 6u) << recs[0].dump();
    std::string line = cap->Lines()[0];
    EXPECT_EQ(line.find("boom"), std::string::npos) << line;
    if (c.message.size() > 12) {
      EXPECT_EQ(line.find(c.message), std::string::npos) << line;
    }
  }
  // Without a logger nothing is written and nothing fails.
  sdkLog(obs::Logger())(qevexecutor::LogEvent{.Level = "error", .Message = "x"});
}

TEST(ExecutorSDKLog, ADisconnectNamesTheAddressAndTheReason) {
  struct Case {
    std::string message;
    base::Error err;
    std::string kind, reason;
  } cases[] = {
      {"executor connection lost", base::New("read tcp /run/x.sock: boom"), "connection_lost", "other"},
      {"executor reconnect failed", base::Errno(ECONNREFUSED), "reconnect_failed", "connection_refused"},
      {"executor heartbeat timed out; closing the connection to reconnect", {}, "heartbeat_timeout",
       "heartbeat_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto cap = std::make_shared<obs::testing::LogCapture>();
    obs::Logger log = obs::New(cap, obs::Level::Debug);
    sdkLog(log, hostPort("wss://user:pw@127.0.0.1:4000/v1/ws?x=1"))(
        qevexecutor::LogEvent{.Level = "warn", .Message = c.message, .Err = c.err});
    auto recs = cap->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["kind"], c.kind);
    EXPECT_EQ(recs[0]["address"], "127.0.0.1:4000");
    if (c.reason != "connection_refused") {
      EXPECT_EQ(recs[0]["reason"], c.reason);
    }
    EXPECT_FALSE(recs[0]["reason"].get<std::string>().empty());
    const std::string line = cap->Lines()[0];
    EXPECT_EQ(line.find("boom"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw"), std::string::npos) << line;
  }
}

TEST(ExecutorSafeReason, KeepsPrintableASCIIUpToTheLimit) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string hundred(100, 'r');
  const Case cases[] = {
      {hundred, std::string(64, 'r')},
      {"\n\r\t", ""},
      {"\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "t  "},
      {"Registration\nREFUSED", "RegistrationREFUSED"},
      {"", ""},
      {std::string(63, 'a') + "\x7f" + "bc", std::string(63, 'a') + "b"},
      {" ~", " ~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeReason(c.in), c.want);
  }
}

TEST(ExecutorClientErrKind, FixedErrorsCloseAndKindWords) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"refused", base::Wrap(qevexecutor::ErrRegistrationRefused, "x"), "registration_refused"},
      {"exhausted", qevexecutor::ErrReconnectExhausted, "reconnect_exhausted"},
      {"close 4003", qevexecutor::NewCloseError(4003, "terminal"), "close_4003"},
      {"close 4002", qevexecutor::NewCloseError(4002, "no"), "other"},
      {"timeout", base::Errno(ETIMEDOUT), "timeout"},
      {"permission", base::PathError("open", "/x", base::Errno(EACCES)), "permission"},
      {"plain", base::New("something"), "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clientErrKind(c.err), c.want);
  }
}

TEST(ExecutorLogOp, AttributesInOrder) {
  auto cap = std::make_shared<obs::testing::LogCapture>();
  obs::Logger log = obs::New(cap, obs::Level::Info);
  logOp(log, "register", "ok", "exec-1", "", 0, 60000, 15000);
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string line = lines[0];
  size_t at = line.find("\"msg\":\"executor\"");
  ASSERT_NE(at, std::string::npos) << line;
  for (std::string_view key : {"event", "op", "result", "exit_code", "lease_ttl_ms", "heartbeat_ms", "err_kind",
                               "executor_id"}) {
    size_t next = line.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(next, std::string::npos) << key << " in " << line;
    at = next;
  }
  auto rec = cap->Records()[0];
  EXPECT_EQ(rec["event"], "executor");
  EXPECT_EQ(rec["lease_ttl_ms"], 60000);
  EXPECT_EQ(rec["heartbeat_ms"], 15000);
  logOp(obs::Logger(), "start", "ok", "", "", 0, 0, 0);  // no logger: nothing
}

// The process records of a runner: one start and at most one end per
// process, whoever notices the end; the watch decodes only frames that name
// "process.status" and skips everything it cannot use.
TEST_F(RunnerTest, ProcessRecordsAndTheFrameWatch) {
  Options o = Opts();
  o.NoCommands = true;
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  using A = detail::RunnerTestAccess;
  A::ProcStarted(**r, "p-1", {.session = "s-1", .mode = "rw"}, 4242);
  A::ProcStarted(**r, "p-2", {.session = "s-2", .mode = "full"}, 4343);
  A::ProcStarted(**r, "p-3", {.session = "s-3", .mode = "ro"}, 4444);
  A::ProcStarted(**r, "p-4", {.session = "s-4", .mode = "ro"}, 4545);

  auto status = [](std::string params) {
    return R"({"jsonrpc":"2.0","method":"process.status","params":)" + params + "}";
  };
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case skipped[] = {
      {"no marker", R"({"jsonrpc":"2.0","method":"tool.result","params":{"process_id":"p-1","state":"exited"}})"},
      {"marker in a text", R"({"jsonrpc":"2.0","method":"tool.result","params":{"text":"\"process.status\""}})"},
      {"not JSON", R"("process.status" {{{)"},
      {"unknown process", status(R"({"process_id":"p-9","state":"exited","exit_code":0})")},
      {"still running", status(R"({"process_id":"p-1","state":"running"})")},
      {"exit code of the wrong type", status(R"({"process_id":"p-1","state":"exited","exit_code":"0"})")},
      {"request, not notification", R"({"jsonrpc":"2.0","id":"r1","method":"process.status","params":[]})"},
  };
  for (const auto& c : skipped) {
    SCOPED_TRACE(c.name);
    A::WatchFrame(**r, c.frame);
  }
  A::WatchFrame(**r, status(R"({"session_id":"s-1","process_id":"p-1","state":"exited","exit_code":3})"));
  A::WatchFrame(**r, status(R"({"process_id":"p-2","state":"exited","exit_code":0,"exit_signal":"SIGTERM"})"));
  A::WatchFrame(**r, status(R"({"process_id":"p-3","state":"failed"})"));
  // The reaper and the watch both see p-4 end: one record.
  A::ProcEnded(**r, "p-4", -1);
  A::WatchFrame(**r, status(R"({"process_id":"p-4","state":"killed","exit_code":137})"));
  A::WatchFrame(**r, status(R"({"process_id":"p-1","state":"exited","exit_code":3})"));

  std::vector<std::string> got;
  for (const auto& rec : LogRecords()) {
    if (rec.value("msg", "") != "process") continue;
    std::string line = rec["event"].get<std::string>() + " " + rec["session"].get<std::string>() + " " +
                       rec["process"].get<std::string>() + " " + rec["mode"].get<std::string>();
    if (rec.contains("exit")) {
      line += " exit=" + std::to_string(rec["exit"].get<int64_t>());
      EXPECT_GE(rec["ms"].get<int64_t>(), 0);
    }
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "process_start s-1 p-1 rw",
                     "process_start s-2 p-2 full",
                     "process_start s-3 p-3 ro",
                     "process_start s-4 p-4 ro",
                     "process_end s-1 p-1 rw exit=3",
                     "process_end s-2 p-2 full exit=-1",
                     "process_end s-3 p-3 ro exit=-1",
                     "process_end s-4 p-4 ro exit=-1",
                 }));
}

}  // namespace
}  // namespace ostrel::executor
