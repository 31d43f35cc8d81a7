#include "internal/executor/watch.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/executor/executor_testing.h"
#include "internal/executor/runner.h"
#include "internal/executor/turns.h"
#include "internal/obs/log_capture.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;
using testing::RunnerTest;
using A = detail::RunnerTestAccess;

// A connection that answers scripted reads and keeps what was written.
struct ScriptConn final : qevexecutor::Conn {
  std::deque<base::Result<std::string>> reads;
  std::vector<std::string> written;
  base::Error Close(int, std::string_view) override { return {}; }
  base::Result<std::string> Read(const base::Context&) override {
    if (reads.empty()) return base::New("no more");
    auto r = std::move(reads.front());
    reads.pop_front();
    return r;
  }
  std::string Subprotocol() const override { return "p"; }
  base::Error Write(const base::Context&, std::string_view data) override {
    written.emplace_back(data);
    return {};
  }
};

std::string turnStart(std::string_view id, std::string_view session = "s-1") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"turn.start","params":{"session_id":")" +
         std::string(session) + R"("}})";
}
std::string busyAnswer(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":-32009,"message":"busy"}})";
}

// The busy watch's edge cases through a status connection: frames in, frames
// out unchanged, and the busy records written.
TEST(ExecutorBusyWatch, Edges) {
  struct Case {
    const char* name;
    std::vector<std::string> in;   // read from the cloud, in order
    std::vector<std::string> out;  // then written to it
    std::vector<std::string> busySessions;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 64; i++) many.push_back(turnStart(std::to_string(i)));
  auto plus65 = many;
  plus65.push_back(turnStart("64", "s-65"));
  const Case cases[] = {
      {"a refused turn", {turnStart("7")}, {busyAnswer("7")}, {"s-1"}},
      {"a string id", {turnStart(R"("t7")", "s-2")}, {busyAnswer(R"("t7")")}, {"s-2"}},
      {"numeric 7 is not the string \"7\"", {turnStart("7")}, {busyAnswer(R"("7")")}, {}},
      {"the 65th request is not remembered", plus65, {busyAnswer("64")}, {}},
      {"64 requests are", many, {busyAnswer("63")}, {"s-1"}},
      {"success clears without a record", {turnStart("7")},
       {R"({"jsonrpc":"2.0","id":7,"result":{}})", busyAnswer("7")}, {}},
      {"a notification holding -32009 is skipped", {turnStart("7")},
       {R"({"jsonrpc":"2.0","method":"session.event","params":{"id":7,"error":{"code":-32009}}})", busyAnswer("7")},
       {"s-1"}},
      {"a request without an id", {R"({"jsonrpc":"2.0","method":"turn.start","params":{"session_id":"s"}})"},
       {busyAnswer("null")}, {}},
      {"not JSON", {R"({"method":"turn.start",)"}, {busyAnswer("7")}, {}},
      {"the marker inside a string", {R"({"jsonrpc":"2.0","id":7,"method":"x","params":{"m":"turn.start"}})"},
       {busyAnswer("7")}, {}},
      {"an error of another code", {turnStart("7")},
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32001,"message":"no"}})"}, {}},
  };
  auto turns = NewTurns();
  auto b = Begin(turns.get(), base::Context::Background(), "s-run", "t");
  ASSERT_TRUE(b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = std::make_shared<obs::testing::LogCapture>();
    auto busy = std::make_shared<BusyWatch>();
    busy->log = obs::New(cap, obs::Level::Info);
    busy->turns = turns;
    busy->max = 3;
    auto raw = std::make_unique<ScriptConn>();
    ScriptConn* script = raw.get();
    for (const auto& f : c.in) script->reads.push_back(f);
    int ended = 0;
    auto conn = newStatusConn(std::move(raw), [&](std::string_view) { ++ended; }, busy, nullptr);
    auto bg = base::Context::Background();
    for (const auto& f : c.in) {
      auto got = conn->Read(bg);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, f);
    }
    for (const auto& f : c.out) ASSERT_FALSE(conn->Write(bg, f));
    EXPECT_EQ(script->written, c.out);
    EXPECT_EQ(ended, static_cast<int>(c.out.size()));
    std::vector<std::string> sessions;
    for (const auto& rec : cap->Records()) {
      ASSERT_EQ(rec.value("event", ""), "brain_busy");
      EXPECT_EQ(rec["level"], "WARN");
      EXPECT_EQ(rec["msg"], "brain turn refused: all turn slots are in use");
      EXPECT_EQ(rec["turns_running"], 1);
      EXPECT_EQ(rec["turns_max"], 3);
      sessions.push_back(rec["session"]);
    }
    EXPECT_EQ(sessions, c.busySessions);
  }
  b->End();

  // A read error passes unchanged with no watch run; without a busy watch
  // frames pass too.
  auto busy = std::make_shared<BusyWatch>();
  auto raw = std::make_unique<ScriptConn>();
  raw->reads.push_back(base::New("read failed"));
  raw->reads.push_back(turnStart("1"));
  auto conn = newStatusConn(std::move(raw), [](std::string_view) {}, busy, nullptr);
  auto got = conn->Read(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read failed");
  {
    std::lock_guard lk(busy->mu);
    EXPECT_TRUE(busy->pending.empty());
  }
  auto bare = newStatusConn(std::make_unique<ScriptConn>(), [](std::string_view) {}, nullptr, nullptr);
  EXPECT_FALSE(bare->Write(base::Context::Background(), busyAnswer("1")));
  EXPECT_EQ(bare->Subprotocol(), "p");
}

// The watches through a real client whose dialer the runner wrapped: a turn
// refused -32009 by a test handler writes the busy record, a process ended
// in a "process.status" notification writes its end record; an MCP channel
// is left unwrapped.
TEST_F(RunnerTest, WatchesOnTheControlChannel) {
  auto turns = NewTurns();
  auto running = Begin(turns.get(), base::Context::Background(), "s-run", "t");
  ASSERT_TRUE(running);
  Options o = Opts();
  o.Turns = turns;
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  A::SetBusyWatch(**r, 5);
  A::Client(**r).OnRequest("turn.start", [](const base::Context&, const base::json::RawValue&)
                                             -> base::Result<base::json::Value> {
    return qevexecutor::NewRPCError(-32009, "all turn slots are in use");
  });
  A::ProcStarted(**r, "p-1", {.session = "s-1", .mode = "rw"}, 4242);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = RunPass(**r, ctx);
  ASSERT_TRUE(states->WaitFor("registered"));
  auto ch = fx->WaitChannel(5s);
  ASSERT_TRUE(ch);
  ASSERT_FALSE(ch->Send(R"({"jsonrpc":"2.0","id":"turn-1","method":"turn.start","params":{"session_id":"s-9"}})"));
  ASSERT_FALSE(A::Client(**r).Notify(base::Context::Background(), "process.status",
                                     {{"session_id", "s-1"}, {"process_id", "p-1"}, {"state", "exited"}, {"exit_code", 3}}));
  auto seen = [&](std::string_view event) {
    for (const auto& rec : cap->Records())
      if (rec.value("event", "") == event) return rec;
    return nlohmann::json();
  };
  for (auto until = std::chrono::steady_clock::now() + 20s; seen("brain_busy").is_null() || seen("process_end").is_null();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(seen("brain_busy")["session"], "s-9");
  EXPECT_EQ(seen("brain_busy")["turns_running"], 1);
  EXPECT_EQ(seen("brain_busy")["turns_max"], 5);
  EXPECT_EQ(seen("process_end")["exit"], 3);
  cancel();
  EXPECT_FALSE(run.get());
  running->End();

  // The dial watch wraps control channels only.
  qevexecutor::Conn* made = nullptr;
  auto dial = A::WatchDial(**r, [&made](const base::Context&, const qevexecutor::ExecutorTokenResponse&,
                                        const std::string&, const qevexecutor::ChannelTarget&)
                                    -> base::Result<std::unique_ptr<qevexecutor::Conn>> {
    auto c = std::make_unique<ScriptConn>();
    made = c.get();
    return std::unique_ptr<qevexecutor::Conn>(std::move(c));
  });
  auto mcp = dial(base::Context::Background(), {}, "p", {.Channel = "mcp", .SessionID = "s-1"});
  ASSERT_TRUE(mcp);
  EXPECT_EQ(mcp->get(), made);
  auto control = dial(base::Context::Background(), {}, "p", {.Channel = "control"});
  ASSERT_TRUE(control);
  EXPECT_NE(control->get(), made);
}

}  // namespace
}  // namespace ostrel::executor
