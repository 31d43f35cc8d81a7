#include "internal/intranet/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/net/httpserver.h"
#include "testsupport/conn_counter.h"
#include "testsupport/fake_server.h"

namespace ostrel::intranet {
namespace {

using testsupport::RecordedRequest;
using base::httpserver::ResponseWriter;

std::string checkSSE(const std::string& event) { return "data: " + event + "\n\ndata: [DONE]\n\n"; }
const std::string kText = R"({"choices":[{"delta":{"content":"hello"}}]})";
const std::string kTool = R"({"choices":[{"delta":{"tool_calls":[{"id":"c1"}]}}]})";

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::FakeServer::Start();
    ASSERT_TRUE(s.has_value());
    srv = std::move(*s);
    std::tie(hang, releaseHangs) = base::WithCancel(base::Context::Background());
    opts = {.Tasks = &tasks, .Overall = std::chrono::seconds(10), .LoadWait = std::chrono::milliseconds(10)};
  }
  void TearDown() override {
    releaseHangs();
    tasks.Cancel();
    tasks.Wait();
    srv->Close();
  }
  void list(const std::string& path, int status, const std::string& ids) {
    srv->Handle("GET", path, [=](const RecordedRequest&, ResponseWriter& w) {
      (void)base::httpserver::Reply(w, status, R"({"data":[)" + ids + "]}", "application/json");
    });
  }
  // Answers the hello with text and the tool request with toolAnswer.
  void chatAt(const std::string& path, std::string toolAnswer, base::Duration delay = base::Duration(0)) {
    srv->Handle("POST", path, [=, this](const RecordedRequest& r, ResponseWriter& w) {
      int now = ++inFlight;
      for (int m = maxInFlight; now > m && !maxInFlight.compare_exchange_weak(m, now);) {
      }
      if (delay.count()) std::this_thread::sleep_for(delay);
      bool tools = r.Body.find("\"tools\"") != std::string::npos;
      (void)base::httpserver::Reply(w, 200, checkSSE(tools ? toolAnswer : kText), "text/event-stream");
      --inFlight;
    });
  }
  size_t chatRequests() {
    size_t n = 0;
    for (const auto& r : srv->Requests()) n += r.Method == "POST";
    return n;
  }

  std::unique_ptr<testsupport::FakeServer> srv;
  // Handlers that hang wait on this; TearDown ends it before the server closes.
  base::Context hang;
  base::CancelFunc releaseHangs;
  base::TaskGroup tasks;
  CheckOptions opts;
  std::atomic<int> inFlight = 0, maxInFlight = 0;
};

TEST_F(CheckTest, ListOutcomes) {
  list("/v1/models", 200, R"({"id":"b"},{"id":"a"})");
  list("/bad/models", 401, "");
  list("/nov1/models", 404, "");
  list("/nov1/v1/models", 200, "");
  list("/c/models", 200, R"({"id":"m"})");
  chatAt("/c/chat/completions", kTool);
  std::vector<std::string> many(51, "m");

  CheckResult r = Check(base::Context::Background(), {.BaseURL = srv->URL() + "/v1/", .APIKey = "k"}, opts);
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(base::json::Encode(CheckResultJSON(r)).value_or(""), R"({"result":"ok","checks":[],"models":["a","b"]})");

  r = Check(base::Context::Background(), {.BaseURL = srv->URL() + "/v1", .APIKey = "k", .Models = many}, opts);
  EXPECT_EQ(r.result, "too_many_models");
  EXPECT_TRUE(r.checks.empty());
  EXPECT_EQ(r.models.size(), 2u);

  r = Check(base::Context::Background(), {.BaseURL = srv->URL() + "/bad", .APIKey = "k", .Models = {"x", "y"}}, opts);
  EXPECT_EQ(r.result, "auth_failed");
  ASSERT_EQ(r.checks.size(), 2u);
  for (const auto& c : r.checks) {
    EXPECT_FALSE(c.ok || c.items.auth || c.items.model || c.items.stream || c.items.toolCalling);
    EXPECT_EQ(c.message, "the service refused the key");
  }

  std::string hint = "the service answers at " + srv->URL() + "/nov1/v1, add /v1 to the address";
  r = Check(base::Context::Background(), {.BaseURL = srv->URL() + "/nov1", .APIKey = "k", .Models = {"x"}}, opts);
  EXPECT_EQ(r.result, "request_rejected");
  EXPECT_EQ(r.message, hint);
  ASSERT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(r.checks[0].code, "request_rejected");
  EXPECT_EQ(r.checks[0].message, hint);

  // A base given as the chat address; a model missing from a complete list
  // is refused without any chat request.
  r = Check(base::Context::Background(),
            {.BaseURL = srv->URL() + "/c/chat/completions", .APIKey = "k", .Models = {"m", "absent"}}, opts);
  EXPECT_EQ(r.result, "model_not_found");
  ASSERT_EQ(r.checks.size(), 2u);
  EXPECT_TRUE(r.checks[0].ok);
  EXPECT_TRUE(r.checks[0].items.toolCalling);
  EXPECT_FALSE(r.checks[1].ok);
  EXPECT_TRUE(r.checks[1].items.auth);
  EXPECT_FALSE(r.checks[1].items.model);
  EXPECT_EQ(chatRequests(), 2u);  // hello and tool for "m" only
  EXPECT_EQ(Check(base::Context::Background(), {.BaseURL = "ftp://127.0.0.1/v1", .Models = {"m"}}, opts).result,
            "invalid_url");
  EXPECT_EQ(Check(base::Context::Background(), {.BaseURL = "http://203.0.113.7/v1", .Models = {"m"}}, opts).result,
            "intranet_address_public");
}

TEST_F(CheckTest, ToolAnsweredInTextIsTriedTwice) {
  list("/t/models", 200, "");
  chatAt("/t/chat/completions", kText);
  CheckResult r = Check(base::Context::Background(), {.BaseURL = srv->URL() + "/t", .Models = {"m"}}, opts);
  EXPECT_EQ(r.result, "tool_calling_unsupported");
  ASSERT_EQ(r.checks.size(), 1u);
  const ModelCheck& c = r.checks[0];
  EXPECT_TRUE(c.items.auth && c.items.model && c.items.stream);
  EXPECT_FALSE(c.items.toolCalling);
  EXPECT_EQ(chatRequests(), 3u);
}

TEST_F(CheckTest, AtMostFourAtATime) {
  list("/p/models", 200, "");
  chatAt("/p/chat/completions", kTool, std::chrono::milliseconds(30));
  std::vector<std::string> models;
  for (int i = 0; i < 8; i++) models.push_back("m" + std::to_string(i));
  CheckResult r = Check(base::Context::Background(), {.BaseURL = srv->URL() + "/p", .Models = models}, opts);
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(chatRequests(), 16u);
  EXPECT_LE(maxInFlight.load(), 4);
  EXPECT_GE(maxInFlight.load(), 2);
}

TEST_F(CheckTest, LoadingUntilTheCheckEnds) {
  list("/l/models", 200, "");
  srv->Handle("POST", "/l/chat/completions", [](const RecordedRequest&, ResponseWriter& w) {
    (void)base::httpserver::Reply(w, 503, R"({"error":{"message":"Model is loading"}})", "application/json");
  });
  opts.Overall = std::chrono::seconds(1);
  CheckResult r = Check(base::Context::Background(), {.BaseURL = srv->URL() + "/l", .Models = {"m"}}, opts);
  EXPECT_EQ(r.result, "unreachable");
  ASSERT_EQ(r.checks.size(), 1u);
  EXPECT_TRUE(r.checks[0].message.starts_with("the service did not answer in time"));
  EXPECT_TRUE(r.checks[0].items.model);
}

}  // namespace
}  // namespace ostrel::intranet

namespace ostrel::intranet {
namespace {

// A model whose first request outlives the check keeps the check's client
// alive in the background; the connections the other model left for reuse
// are closed when the check returns, so only the pending request stays open.
TEST_F(CheckTest, NoIdleConnectionOutlivesTheCheck) {
  std::string direct = srv->URL();
  auto counter = testsupport::ConnCounter::Start(static_cast<uint16_t>(std::stoi(direct.substr(direct.rfind(':') + 1))));
  ASSERT_TRUE(counter.has_value()) << counter.error().message();
  list("/i/models", 200, "");
  base::Context hangs = hang;
  srv->Handle("POST", "/i/chat/completions", [hangs](const RecordedRequest& r, ResponseWriter& w) {
    bool tools = r.Body.find("\"tools\"") != std::string::npos;
    if (r.Body.find("\"slow\"") != std::string::npos && !tools) {
      (void)hangs.Sleep(std::chrono::minutes(5));
      return;
    }
    // A tool request answered in text is read to its end, so its connection
    // goes back for reuse.
    (void)base::httpserver::Reply(w, 200, checkSSE(kText), "text/event-stream");
  });
  opts.Overall = std::chrono::seconds(2);
  CheckResult r =
      Check(base::Context::Background(), {.BaseURL = (*counter)->URL() + "/i", .Models = {"slow", "quick"}}, opts);
  ASSERT_EQ(r.checks.size(), 2u);
  EXPECT_TRUE(r.checks[0].message.starts_with("the service did not answer in time"));
  EXPECT_EQ(r.checks[1].code, "tool_calling_unsupported");
  EXPECT_TRUE((*counter)->WaitOpen(1, std::chrono::seconds(5))) << (*counter)->Open() << " connections open";
  releaseHangs();
  EXPECT_TRUE((*counter)->WaitOpen(0, std::chrono::seconds(5))) << (*counter)->Open() << " connections open";
}

}  // namespace
}  // namespace ostrel::intranet
