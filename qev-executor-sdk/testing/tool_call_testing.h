// Test fixture: a core attached as brain "cloud" to a client of the loopback
// fake executor service, with helpers that assign sessions, send tool calls
// and read back results, notifications and log lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/mutex.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor::testing {

using namespace std::chrono_literals;

class CoreChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx = testsupport::FakeExecutor::Start({}).value();
    fx->Answer("session.ended", R"({"accepted":true})");
    fx->Answer("session.ready", R"({"accepted":true})");
    fx->Answer("tool.result", R"({"accepted":true})");
  }
  void TearDown() override {
    if (client) (void)client->Stop(base::Context::Background(), "test over");
    if (core) core->Close();
    client.reset();
    core.reset();
  }

  void makeCore(const std::function<void(CoreOptions&)>& edit = nullptr) {
    CoreOptions o{.WorkRoot = dir.Join("work"), .OnLog = [this](const LogEvent& e) {
                    std::lock_guard lk(logMu);
                    logs.push_back(e);
                  }};
    if (edit) edit(o);
    auto c = NewCore(std::move(o));
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
  }

  void connect() {
    Options o{.EnvironmentKey = "env-key",
              .Executor = {.Name = "mac", .OS = "linux"},
              .BaseURL = fx->BaseURL(),
              .RequestTimeout = 5s,
              .ToolResultRetryBaseDelay = 1ms,
              .LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
    client = NewClient(std::move(o)).value();
    ASSERT_FALSE(core->Attach("cloud", client));
    auto r = client->Start(base::Context::Background());
    ASSERT_TRUE(r) << r.error().message();
    ch = fx->WaitChannel(5s);
    ASSERT_TRUE(ch);
  }

  static base::json::Value parse(const std::string& frame) { return base::json::Parse(frame, 64 << 20).value(); }

  // Sends a request on the control channel and waits for its answer.
  base::json::Value call(const std::string& method, base::json::Value params) {
    std::string id = "t" + std::to_string(++serial);
    base::json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    EXPECT_FALSE(ch->Send(base::json::Encode(req).value()));
    return waitFrame([&](const base::json::Value& v) { return !v.contains("method") && v.value("id", "") == id; });
  }

  // The first frame the client sent on the control channel that matches.
  base::json::Value waitFrame(const std::function<bool(const base::json::Value&)>& want,
                              base::Duration timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& f : ch->All()) {
        auto v = parse(f);
        if (want(v)) return v;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "no such frame";
    return base::json::Value::object();
  }

  // How many frames of a method the client sent on the control channel.
  int sent(const std::string& method) {
    int n = 0;
    for (const auto& f : ch->All()) n += parse(f).value("method", "") == method;
    return n;
  }

  base::json::Value assign(const std::string& id, base::json::Value extra = base::json::Value::object()) {
    base::json::Value p = {{"session_id", id}, {"work_id", "w-" + id}, {"lease", {{"token", "lease-" + id}}}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return call("session.assign", p);
  }

  // Sends a tool call in session s1 and waits for its tool.result params.
  base::json::Value toolCall(const std::string& id, base::json::Value input, const std::string& session = "s1") {
    base::json::Value p = {{"session_id", session}, {"tool_call_id", id}, {"tool", "bash"}, {"input", input}};
    auto ack = call("tool.call", p);
    EXPECT_EQ(ack["result"]["accepted"], true) << ack.dump();
    return result(id);
  }

  base::json::Value result(const std::string& id, base::Duration timeout = 20s) {
    return waitFrame(
               [&](const base::json::Value& v) {
                 return v.value("method", "") == "tool.result" && v["params"].value("tool_call_id", "") == id;
               },
               timeout)
        .value("params", base::json::Value::object());
  }

  // Log lines so far (copies).
  std::vector<LogEvent> logLines() {
    std::lock_guard lk(logMu);
    return logs;
  }
  // Waits for a log line containing text; the line, or none.
  std::optional<LogEvent> waitLog(const std::string& text, base::Duration timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& e : logLines()) {
        if (e.Message.find(text) != std::string::npos) return e;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::FakeExecutor> fx;
  std::shared_ptr<Core> core;
  std::shared_ptr<Client> client;
  std::shared_ptr<testsupport::FakeChannel> ch;
  int serial = 0;
  base::Mutex logMu;
  std::vector<LogEvent> logs;
};

}  // namespace qevexecutor::testing
