// The agent runtime's test rig: a real client on the loopback executor
// service with the platform's side scripted, and a handler each test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/agent/agent_runtime.h"
#include "qev-executor-sdk/channel/client.h"
#include "testsupport/fake_agent_platform.h"
#include "testsupport/fake_executor.h"

namespace qevexecutor::agenttest {

using namespace std::chrono_literals;
namespace json = base::json;
using testsupport::EventAnswer;
using testsupport::FakeAgentPlatform;
using testsupport::FakeExecutor;
using testsupport::RecordedEvent;

// A handler whose behaviour each test sets.
class TestHandler : public AgentHandler {
 public:
  std::function<base::Result<TurnStartResult>(const base::Context&, const TurnStartParams&)> open;
  std::function<base::Error(const base::Context&, AgentTurn&)> run;
  std::atomic<int> opens{0};
  std::atomic<int> runs{0};
  std::atomic<bool> sawClient{false};

  std::function<base::Error(const base::Context&, const std::string&, const std::string&)> close;
  base::Mutex closeMu;
  std::vector<std::pair<std::string, std::string>> closes GUARDED_BY(closeMu);  // session id, reason

  base::Error CloseSession(const base::Context& ctx, const std::string& id, const std::string& reason) override {
    {
      std::lock_guard lock(closeMu);
      closes.emplace_back(id, reason);
    }
    if (close) return close(ctx, id, reason);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> closed() {
    std::lock_guard lock(closeMu);
    return closes;
  }
  base::Result<TurnStartResult> OpenTurn(const base::Context& ctx, const TurnStartParams& p) override {
    opens++;
    sawClient = AgentClientFrom(ctx) != nullptr;
    if (open) return open(ctx, p);
    return TurnStartResult{.Accepted = true, .ExecutorSessionRef = "ref_" + p.SessionID};
  }
  base::Error RunTurn(const base::Context& ctx, AgentTurn& turn) override {
    runs++;
    if (run) return run(ctx, turn);
    return {};
  }
};

class CompactingHandler : public TestHandler, public AgentSessionCompactor {
 public:
  std::function<base::Result<SessionCompactCancelResult>(const base::Context&, const SessionCompactCancelParams&)>
      cancelCompaction;
  std::function<base::Result<SessionCompactResult>(const base::Context&, const SessionCompactParams&)> compact;
  std::atomic<int> compacts{0};
  std::atomic<int> cancels{0};

  base::Result<SessionCompactCancelResult> CancelSessionCompaction(const base::Context& ctx,
                                                                   const SessionCompactCancelParams& p) override {
    cancels++;
    if (cancelCompaction) return cancelCompaction(ctx, p);
    return base::New("unused");
  }
  base::Result<SessionCompactResult> CompactSession(const base::Context& ctx, const SessionCompactParams& p) override {
    compacts++;
    if (compact) return compact(ctx, p);
    return base::New("unused");
  }
};

// Polls pred every 5 ms until it holds or limit passes.
template <class F>
bool waitFor(F pred, base::Duration limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline json::Value startParams(const std::string& session, const std::string& turn, const std::string& input = "in_1") {
  return json::Value{{"session_id", session},
                     {"turn_id", turn},
                     {"input_id", input},
                     {"input", json::Value::array({json::Value{{"type", "text"}, {"text", "hi"}}})}};
}

inline std::string sha256Hex(std::string_view s) {
  auto d = base::crypto::Sha256(s);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

inline json::Value skillDoc(int i, const std::string& body = "do the thing") {
  return json::Value{{"skill_id", fmt::format("skl_{}", i)},
                     {"revision_id", "skr_1"},
                     {"name", "Skill"},
                     {"body", body},
                     {"body_sha256", sha256Hex(body)}};
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx = FakeExecutor::Start({}).value();
    platform = std::make_unique<FakeAgentPlatform>(*fx);
    handler = std::make_shared<TestHandler>();
  }
  void TearDown() override {
    if (client) (void)client->Stop(base::Context::Background(), "test over");
    client.reset();
    platform.reset();
  }

  void start(AgentCapability cap = {}, std::shared_ptr<AgentHandler> h = nullptr) {
    Options o{.EnvironmentKey = "env-key",
              .EnvironmentID = "env_1",
              .Executor = {.Name = "mac", .OS = "linux"},
              .BaseURL = fx->BaseURL(),
              .RequestTimeout = 5s,
              .ReconnectBaseDelay = 10ms,
              .ReconnectMaxDelay = 20ms,
              .OnLog =
                  [this](const LogEvent& e) {
                    std::lock_guard lock(mu);
                    logs.push_back(e);
                  },
              .LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
    client = NewClient(std::move(o)).value();
    ASSERT_FALSE(ServeAgent(*client, h ? h : handler, cap));
    auto reg = client->Start(base::Context::Background());
    ASSERT_TRUE(reg.has_value()) << reg.error().message();
    ASSERT_TRUE(fx->WaitChannel(5s));
  }

  // The answer of one request: the result, or the error's code and message.
  struct Answer {
    json::Value result;
    int64_t code = 0;
    std::string message;
    json::Value data;  // the error's data, when any
  };
  Answer call(const std::string& method, const json::Value& params) {
    auto r = platform->Call(method, params, 10s);
    EXPECT_TRUE(r.has_value()) << method << " not answered";
    Answer a;
    if (!r) return a;
    if (r->Result) a.result = *r->Result;
    if (r->Error) {
      a.code = r->Error->value("code", int64_t{0});
      a.message = r->Error->value("message", "");
      if (const json::Value* d = json::Member(*r->Error, "data")) a.data = *d;
    }
    return a;
  }

  size_t countLogs(std::string_view level, std::string_view prefix) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& e : logs) n += e.Level == level && e.Message.starts_with(prefix);
    return n;
  }

  // The acknowledged events of one session.
  std::vector<RecordedEvent> ackedOf(const std::string& session) {
    std::vector<RecordedEvent> out;
    for (auto& e : platform->Acked())
      if (e.SessionID == session) out.push_back(e);
    return out;
  }
  bool waitIdle(const std::string& session, size_t n = 1) {
    return platform->WaitAcked(
        [&](const std::vector<RecordedEvent>& evs) {
          size_t k = 0;
          for (auto& e : evs) k += e.SessionID == session && e.Type == "session.status_idle";
          return k >= n;
        },
        10s);
  }

  // Until the session has no turn (its task has finished it).
  bool waitNoTurn(const std::string& session) {
    for (int i = 0; i < 1000; i++) {
      auto s = detail::runtimeOf(*client)->session(session, false);
      {
        std::lock_guard lock(s->mu);
        if (!s->turn) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<FakeExecutor> fx;
  std::unique_ptr<FakeAgentPlatform> platform;
  std::shared_ptr<TestHandler> handler;
  std::shared_ptr<Client> client;
  base::Mutex mu;
  std::vector<LogEvent> logs;
};
}  // namespace qevexecutor::agenttest
