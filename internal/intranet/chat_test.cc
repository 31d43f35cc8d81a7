#include "internal/intranet/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/net/httpserver.h"
#include "internal/intranet/address.h"
#include "internal/intranet/probe.h"
#include "testsupport/fake_server.h"

namespace ostrel::intranet {
namespace {

using base::json::Value;

TEST(ChatPure, FailureCodes) {
  Value withTools = Value::parse(R"({"model":"m","tools":[]})");
  Value plain = Value::parse(R"({"model":"m"})");
  struct Case {
    int status;
    std::string_view text;
    const Value* body;
    const char* want;
  };
  const Case cases[] = {
      {404, "anything", &plain, "model_not_found"},
      {400, "tools are not supported", &withTools, "tool_calling_unsupported"},
      {422, "function calling off", &withTools, "tool_calling_unsupported"},
      {400, "tools are not supported", &plain, "request_rejected"},
      {400, "bad request", &withTools, "request_rejected"},
      {401, "tool", &withTools, "auth_failed"},
      {403, "", &plain, "auth_failed"},
      {302, "", &plain, "request_rejected"},
      {503, "", &plain, "unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(chatFailure(c.status, statusCode(c.status), c.text, *c.body), c.want);
  }
}

TEST(ChatPure, ServiceMessage) {
  std::string long300(300, 'x');
  std::string want200 = std::string(200, 'x') + "\xE2\x80\xA6";
  struct Case {
    std::string body;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {R"({"error":{"message":"bad key sk-123"}})", "sk-123", "bad key ***"},
      {R"({"error":{"message":"bad key sk-123"}})", " sk-123\n", "bad key ***"},  // masked as sent
      {R"({"error":"model  is\tloading"})", "", "model is loading"},
      {R"({"error":{"message":""},"message":"top level"})", "", "top level"},
      {R"({"error":{"code":1}})", "", R"({"error":{"code":1}})"},
      {"plain\r\ntext\x01with\x7f controls", "", "plain text with controls"},
      {"bad \xff\xfe utf8 \xc3\xa9", "", "bad utf8 \xc3\xa9"},
      {long300, "", want200},
      {"  ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(serviceMessage(c.body, c.key), c.want);
  }
}

TEST(ChatPure, ScanStream) {
  std::string huge = "data: {\"x\":\"" + std::string(maxStreamLine + 10, 'a') + "\"}\n";
  struct Case {
    const char* name;
    std::string stream;
    bool stopAtText;
    StreamScan want;
  };
  const Case cases[] = {
      {"tool call", "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"1\"}]}}]}\n\ndata: {}\n", false,
       {.events = 1, .tool = true}},
      {"text without stop", "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: {}\n\ndata: [DONE]\n",
       false, {.events = 2, .text = true}},
      {"text with stop", "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: {}\n", true,
       {.events = 1, .text = true}},
      {"finish reason alone", "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n", true,
       {.events = 1, .text = true}},
      {"only done", "data: [DONE]\n\n", false, {}},
      {"error event", "data: {\"choices\":[]}\n\ndata: {\"error\":{\"message\":\"x\"}}\n", false,
       {.events = 1, .failed = true}},
      {"null error counts", "data: {\"error\":null}\n", false, {.events = 1}},
      {"empty content and tool list", "data: {\"choices\":[{\"delta\":{\"content\":\"\",\"tool_calls\":[]}}]}\n",
       true, {.events = 1}},
      {"skipped lines", ": comment\nevent: x\ndata:\ndata: not json\n  data: {} \n", false, {.events = 1}},
      {"last line without newline", "data: {\"choices\":[{\"delta\":{\"reasoning\":\"r\"}}]}", true,
       {.events = 1, .text = true}},
      {"line over the limit", huge, false, {.failed = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::http::StringReader r(c.stream);
    StreamScan s = scanStream(r, c.stopAtText);
    EXPECT_EQ(s.events, c.want.events);
    EXPECT_EQ(s.tool, c.want.tool);
    EXPECT_EQ(s.text, c.want.text);
    EXPECT_EQ(s.failed, c.want.failed);
  }
}

std::string sse(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += "data: " + e + "\n\n";
  return out;
}

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::FakeServer::Start();
    ASSERT_TRUE(s.has_value());
    srv = std::move(*s);
    auto c = newClient();
    ASSERT_TRUE(c.has_value());
    env.hc = std::move(*c);
    env.tasks = &tasks;
    env.loadWait = std::chrono::milliseconds(10);
    env.warmup = std::chrono::seconds(5);
  }
  void TearDown() override {
    tasks.Cancel();
    tasks.Wait();
    release = true;  // a handler still waiting ends before the server closes
    srv->Close();
  }
  void reply(const std::string& path, int status, std::string body, std::string type = "text/event-stream") {
    srv->Handle("POST", path, [=](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
      (void)base::httpserver::Reply(w, status, body, type);
    });
  }
  std::string url(const std::string& path) { return srv->URL() + path; }

  // Shared with the fake's handlers, which may still run after a test body
  // returned (an abandoned request reaches the server late): fixture members
  // outlive the server, a test body's locals do not.
  std::atomic<bool> release = false;
  std::atomic<int> calls = 0, finished = 0;
  std::unique_ptr<testsupport::FakeServer> srv;
  base::TaskGroup tasks;
  ChatEnv env;
  Value hello = Value::parse(R"({"model":"m","stream":true,"messages":[]})");
  Value tool = Value::parse(R"({"model":"m","stream":true,"messages":[],"tools":[{"type":"function"}]})");
};

TEST_F(ChatTest, Outcomes) {
  reply("/tool", 200, sse({R"({"choices":[{"delta":{"tool_calls":[{"id":"c"}]}}]})", "[DONE]"}));
  reply("/text", 200, sse({R"({"choices":[{"delta":{"content":"hello"}}]})", "[DONE]"}));
  reply("/done", 200, sse({"[DONE]"}));
  reply("/errev", 200, sse({R"({"error":{"message":"boom"}})"}));
  reply("/s404", 404, R"({"error":"whatever"})", "application/json");
  reply("/s400", 400, R"({"error":{"message":"This model does not support Tools"}})", "application/json");
  reply("/s401", 401, R"({"error":{"message":"invalid key: SECRET-KEY"}})", "application/json");
  srv->Handle("POST", "/cut", [](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n");
    w.Abort();
  });
  struct Case {
    const char* path;
    const Value* body;
    ChatResult want;
  };
  const Case cases[] = {
      {"/tool", &tool, {.events = 1, .tool = true}},
      {"/text", &tool, {.events = 1}},
      {"/done", &hello, {}},
      {"/errev", &hello, {.streamError = true}},
      {"/cut", &tool, {.events = 1}},
      {"/s404", &hello, {.code = "model_not_found", .detail = "whatever", .status = 404}},
      {"/s400", &tool, {.code = "tool_calling_unsupported", .detail = "This model does not support Tools", .status = 400}},
      {"/s400", &hello, {.code = "request_rejected", .detail = "This model does not support Tools", .status = 400}},
      {"/s401", &hello, {.code = "auth_failed", .detail = "invalid key: ***", .status = 401}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ChatResult r = chat(base::Context::Background(), env, url(c.path), "SECRET-KEY\n", *c.body, {});
    EXPECT_EQ(r.code, c.want.code);
    EXPECT_EQ(r.detail, c.want.detail);
    EXPECT_EQ(r.status, c.want.status);
    EXPECT_EQ(r.events, c.want.events);
    EXPECT_EQ(r.tool, c.want.tool);
    EXPECT_EQ(r.streamError, c.want.streamError);
    EXPECT_FALSE(r.timeout);
  }
  EXPECT_EQ(srv->Requests().front().Header.Get("Authorization"), "Bearer SECRET-KEY");
  EXPECT_EQ(srv->Requests().front().Header.Get("Accept"), "text/event-stream");

  EXPECT_EQ(chat(base::Context::Background(), env, "http://203.0.113.7/v1/chat/completions", "k", hello, {}).code,
            "intranet_address_public");
  EXPECT_EQ(chat(base::Context::Background(), env, "ftp://127.0.0.1/x", "k", hello, {}).code, "invalid_url");
}

TEST_F(ChatTest, WaitsWhileLoading) {
  srv->Handle("POST", "/load", [this](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
    if (++calls <= 3) {
      (void)base::httpserver::Reply(w, 503, R"({"error":{"message":"Model is LOADING"}})", "application/json");
      return;
    }
    (void)base::httpserver::Reply(w, 200, sse({R"({"choices":[{"delta":{"content":"hi"}}]})"}), "text/event-stream");
  });
  ChatResult r = chat(base::Context::Background(), env, url("/load"), "k", hello, {.stopAtText = true});
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.events, 1);
  EXPECT_EQ(calls.load(), 4);

  calls = -1000;  // loading for ever: the check's time runs out
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(150));
  r = chat(ctx, env, url("/load"), "k", hello, {});
  cancel();
  EXPECT_TRUE(r.timeout);
  EXPECT_EQ(r.code, "");
}

// The check's time runs out after a 503's headers came but before its body
// (which would say "loading"): nothing is settled, so it is a timeout, not
// an unreachable service with an empty message.
TEST_F(ChatTest, TimeoutWhileReadingErrorAnswer) {
  srv->Handle("POST", "/slowbody", [this](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    if (w.WriteHeader(503)) return;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)w.Write(R"({"error":{"message":"Model is loading"}})");
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  ChatResult r = chat(ctx, env, url("/slowbody"), "k", hello, {});
  cancel();
  release = true;
  EXPECT_TRUE(r.timeout);
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ChatTest, WarmRequestOutlivesCheck) {
  srv->Handle("POST", "/slow", [this](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished++;  // before the answer: the client may end before this thread runs on
    (void)base::httpserver::Reply(w, 200, sse({R"({"choices":[{"delta":{"content":"hi"}}]})"}), "text/event-stream");
  });
  for (bool warm : {true, false}) {
    SCOPED_TRACE(warm);
    release = false;
    int before = finished;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
    ChatResult r = chat(ctx, env, url("/slow"), "k", hello, {.warm = warm, .stopAtText = true});
    cancel();
    EXPECT_TRUE(r.timeout);
    if (warm) {
      // The checker's view is gone; the request still runs in the group.
      env.hc.reset();
      EXPECT_GT(tasks.Running(), 0u);
      release = true;
      EXPECT_TRUE(tasks.WaitFor(std::chrono::seconds(5)));
      EXPECT_EQ(finished.load(), before + 1);
      auto c = newClient();
      ASSERT_TRUE(c.has_value());
      env.hc = *c;
    } else {
      // Cancelled with the check: the abandoned task ends on its own.
      EXPECT_TRUE(tasks.WaitFor(std::chrono::seconds(5)));
      release = true;
    }
  }
}

}  // namespace
}  // namespace ostrel::intranet
