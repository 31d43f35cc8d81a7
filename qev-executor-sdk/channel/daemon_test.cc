#include "qev-executor-sdk/channel/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/net/urlcheck_testing.h"
#include "qev-executor-sdk/channel/options.h"
#include "qev-executor-sdk/testing/test_clock.h"
#include "testsupport/fake_daemon.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDaemon;
using Answer = FakeDaemon::Answer;

struct Doc {
  std::string ID;
  int N = 0;
};
base::Error DecodeJSON(const base::json::Value& v, Doc& d) {
  base::json::Fields f(v);
  f.Get("id", d.ID).Get("n", d.N);
  return f.Err();
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::FakeServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    daemon_ = std::make_unique<FakeDaemon>(*server_, "machine-token");
    auto t = base::http::NewCurlTransport();
    ASSERT_TRUE(t);
    http_ = *t;
  }
  DaemonOptions opts() {
    return {.BaseURL = server_->URL(),
            .EnvironmentKey = "machine-token",
            .HTTPClient = http_,
            .Random = [] { return 0.0; },
            .OnLog = [this](std::string_view level, std::string_view msg,
                            const base::Error&) { logs_.push_back(std::string(level) + " " + std::string(msg)); },
            .Clock = &clock_};
  }
  base::Error getDoc(DaemonAPI& api, const std::string& path, Doc& d, size_t limit = 65536) {
    // The retry waits are the only calls on the clock, each within the budget.
    return testing_clock::Drive(clock_, [&] { return api.JSON(base::Context::Background(), path, limit, d); },
                                testing_clock::Delays(1ns, daemonRetryBudget));
  }

  base::FakeClock clock_;
  std::unique_ptr<testsupport::FakeServer> server_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::shared_ptr<base::http::Transport> http_;
  std::vector<std::string> logs_;
};

TEST_F(DaemonTest, RefusesBeforeSendingWithoutAMachineTokenOrOverPlainHTTP) {
  struct Case {
    std::string name;
    std::function<void(DaemonOptions&)> change;
    base::Error want;  // empty: only the text is checked
  };
  std::vector<Case> cases = {
      {"environment id set", [](DaemonOptions& o) { o.EnvironmentID = "env-1"; }, ErrMachineTokenRequired},
      {"blank key", [](DaemonOptions& o) { o.EnvironmentKey = " \t\n"; }, ErrMachineTokenRequired},
      {"plain http elsewhere", [](DaemonOptions& o) { o.BaseURL = "http://10.1.2.3:1"; }, {}},
      {"not a URL", [](DaemonOptions& o) { o.BaseURL = "::"; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonOptions o = opts();
    c.change(o);
    DaemonAPI api(o);
    Doc d;
    base::Error err = api.JSON(base::Context::Background(), "/sessions/s1", 100, d);
    ASSERT_TRUE(err);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.message();
    } else {
      EXPECT_EQ(err.message(), "qevexecutor: the daemon API base URL must be https (or http to a loopback host)");
    }
    EXPECT_TRUE(api.PostJSON(base::Context::Background(), "/x", d));
  }
  EXPECT_EQ(daemon_->TotalHits(), 0);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST(SecureEndpointTest, HostReadAsTheConnectionReadsIt) {
  struct Case {
    std::string url;
    bool ok;
  };
  std::vector<Case> cases = {
      {"https://executor.example", true}, {"HTTPS://EXECUTOR.example/v1", true}, {"ws://127.0.0.1/", false},
      {"wss://executor.example", false},  {"ftp://executor.example", false},     {"https://", false},
      {"", false},
  };
  for (const auto& h : base::urlcheck::PlainHostCases())
    cases.push_back({h.URL, h.Want == base::urlcheck::HostVerdict::Loopback});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SecureEndpoint(c.url), c.ok);
  }
}

// A name that only starts like a loopback address is another host, even
// when it resolves to this computer: the token never reaches the listener.
TEST_F(DaemonTest, NoTokenForANonLoopbackNameOverPlainHTTP) {
  std::string port = server_->URL().substr(server_->URL().rfind(':') + 1);
  for (std::string name : {"127.0.0.1.x.example", "127.0.0.1x", "localhost.x.example"}) {
    SCOPED_TRACE(name);
    auto t = base::http::NewCurlTransport({.Resolve = {name + ":" + port + ":127.0.0.1"}});
    ASSERT_TRUE(t);
    DaemonOptions o = opts();
    o.BaseURL = "http://" + name + ":" + port;
    o.HTTPClient = *t;
    DaemonAPI api(o);
    Doc d;
    EXPECT_TRUE(api.JSON(base::Context::Background(), "/sessions/s1", 100, d));
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DaemonTest, RequestsCarryTheTokenAndTheirHeaders) {
  daemon_->Script("/doc", {Answer{200, {}, R"({"id":"a","n":1,"extra":true})"}});
  daemon_->Script("/post", {Answer{200, {}, R"({"id":"b"} trailing words)"}});
  DaemonAPI api(opts());
  Doc d;
  ASSERT_FALSE(getDoc(api, "/doc", d));
  EXPECT_EQ(d.ID, "a");
  EXPECT_EQ(d.N, 1);
  Doc p;
  ASSERT_FALSE(api.PostJSON(base::Context::Background(), "/post", p));
  EXPECT_EQ(p.ID, "b");

  // A caller's own Authorization and Content-Type are replaced.
  auto resp = api.Do(base::Context::Background(), "POST", "/post", std::make_unique<base::http::StringReader>("xy"), 2,
                     {{"Authorization", "Bearer other"}, {"Content-Type", "text/plain"}, {"X-Extra", "1"}});
  EXPECT_FALSE(resp);  // nothing scripted: the fake answers 404

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Path, "/api/v1/daemon/doc");
  EXPECT_EQ(reqs[0].Header.Get("Authorization"), "Bearer machine-token");
  EXPECT_EQ(reqs[0].Header.Get("Accept"), "application/json");
  EXPECT_EQ(reqs[1].Method, "POST");
  EXPECT_EQ(reqs[1].Header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[1].Header.Get("Content-Length"), "0");
  EXPECT_EQ(reqs[1].Header.Get("Accept"), "application/json");
  EXPECT_EQ(reqs[2].Header.Get("Authorization"), "Bearer machine-token");
  EXPECT_EQ(reqs[2].Header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[2].Header.Get("X-Extra"), "1");
  EXPECT_EQ(reqs[2].Body, "xy");
}

TEST_F(DaemonTest, ErrorAnswersBecomeDaemonHTTPErrors) {
  struct Case {
    std::string name;
    Answer answer;
    std::string code, message, text;
    base::Duration retryAfter;
    bool retryable, permanent;
  };
  std::vector<Case> cases = {
      {"redirect is not followed", {302, {{"Location", "/elsewhere"}}, ""}, "", "", "qevexecutor: daemon API returned 302",
       0s, false, false},
      {"code and message", {404, {}, R"({"code":"not_found","message":"gone"})"}, "not_found", "gone",
       "qevexecutor: daemon API returned 404: gone", 0s, false, false},
      {"code without message", {400, {}, R"( {"code":"bad","message":""} )"}, "", R"({"code":"bad","message":""})",
       R"(qevexecutor: daemon API returned 400: {"code":"bad","message":""})", 0s, false, true},
      {"plain text", {500, {}, "  broken \n"}, "", "broken", "qevexecutor: daemon API returned 500: broken", 0s, false,
       false},
      {"empty body", {429, {}, ""}, "", "", "qevexecutor: daemon API returned 429", 0s, false, false},
      {"503 without Retry-After", {503, {}, ""}, "", "", "qevexecutor: daemon API returned 503", 0s, false, false},
      {"503 with Retry-After", {503, {{"Retry-After", " 2 "}}, ""}, "", "", "qevexecutor: daemon API returned 503", 2s,
       true, false},
      {"529", {529, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, ""}, "", "",
       "qevexecutor: daemon API returned 529", 0s, true, false},
      {"403 is permanent", {403, {{"Retry-After", "-5"}}, "no"}, "", "no", "qevexecutor: daemon API returned 403: no", 0s,
       false, true},
  };
  DaemonAPI api(opts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->Script("/e", {c.answer});
    auto resp = api.Do(base::Context::Background(), "GET", "/e", nullptr, 0, {});
    ASSERT_FALSE(resp);
    const auto* d = base::As<DaemonHTTPError>(resp.error());
    ASSERT_NE(d, nullptr) << resp.error().message();
    EXPECT_EQ(d->StatusCode, c.answer.Status);
    EXPECT_EQ(d->Code, c.code);
    EXPECT_EQ(d->Message, c.message);
    EXPECT_EQ(resp.error().message(), c.text);
    EXPECT_EQ(d->RetryAfter, c.retryAfter);
    EXPECT_EQ(d->retryable(), c.retryable);
    EXPECT_EQ(d->permanent(), c.permanent);
  }
  for (int status : {404, 408, 409, 429}) {
    DaemonHTTPError d;
    d.StatusCode = status;
    EXPECT_FALSE(d.permanent()) << status;
  }

  // At most 64 KiB of an error body is kept.
  daemon_->Script("/e", {Answer{500, {}, std::string(100000, 'x')}});
  auto resp = api.Do(base::Context::Background(), "GET", "/e", nullptr, 0, {});
  ASSERT_FALSE(resp);
  EXPECT_EQ(base::As<DaemonHTTPError>(resp.error())->Message.size(), maxDaemonErrorBytes);
}

TEST(DaemonRetryAfter, ParsesWholePositiveSecondsAndSaturates) {
  struct Case {
    std::string value;
    base::Duration want;
  };
  for (const auto& c : std::vector<Case>{{"", 0s},
                                         {"2", 2s},
                                         {" 7 ", 7s},
                                         {"+3", 3s},
                                         {"0", 0s},
                                         {"-5", 0s},
                                         {"1.5", 0s},
                                         {"Wed, 21 Oct 2015 07:28:00 GMT", 0s}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value), c.want);
  }
  // Far beyond what a duration holds: the longest wait, never a negative one.
  EXPECT_GT(ParseRetryAfter("99999999999999999999999"), std::chrono::hours(24 * 365 * 100));
  EXPECT_GT(ParseRetryAfter("9223372036854775807"), std::chrono::hours(24 * 365 * 100));
}

TEST_F(DaemonTest, JSONReadLimitsAndDecoding) {
  DaemonAPI api(opts());
  const std::string exact = R"({"id":"x"})";  // 10 bytes
  struct Case {
    std::string name;
    std::string body;
    size_t limit;
    std::string wantText;  // "" for success
  };
  std::vector<Case> cases = {
      {"exactly the limit", exact, exact.size(), ""},
      {"one byte more", exact + " ", exact.size(), "qevexecutor: /j response is too large"},
      {"not JSON", "<html>", 100, "qevexecutor: decode /j: "},
      {"trailing data", exact + " {}", 100, "qevexecutor: decode /j: "},
      {"wrong shape", R"({"id":5})", 100, "qevexecutor: decode /j: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->Script("/j", {Answer{200, {}, c.body}});
    Doc d;
    base::Error err = getDoc(api, "/j", d, c.limit);
    if (c.wantText.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(d.ID, "x");
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.message().starts_with(c.wantText)) << err.message();
    }
  }
  // A POST answer past 4096 bytes fails as a truncated document.
  daemon_->Script("/p", {Answer{200, {}, R"({"id":")" + std::string(5000, 'a') + R"("})"}});
  Doc d;
  base::Error err = api.PostJSON(base::Context::Background(), "/p", d);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("qevexecutor: decode /p: ")) << err.message();
  EXPECT_EQ(daemon_->Hits("/p"), 1);
}

TEST_F(DaemonTest, ReadsAreRepeatedWhileOverloaded) {
  DaemonAPI api(opts());
  // 503 with Retry-After waits that long; 529 without it backs off with jitter.
  daemon_->Script("/r", {Answer{503, {{"Retry-After", "2"}}, ""}, Answer{529, {}, ""}, Answer{529, {}, ""},
                         Answer{200, {}, R"({"id":"ok"})"}});
  base::TimePoint start = clock_.Now();
  Doc d;
  ASSERT_FALSE(getDoc(api, "/r", d));
  EXPECT_EQ(d.ID, "ok");
  EXPECT_EQ(daemon_->Hits("/r"), 4);
  // 2 s, then 500 ms × 0.5, then 1 s × 0.5 (Random answers 0).
  EXPECT_EQ(clock_.Now() - start, 2750ms);
  ASSERT_EQ(logs_.size(), 3u);
  EXPECT_EQ(logs_[0], "warn daemon GET /r answered 503 (attempt 1), retrying in 2s");
  EXPECT_EQ(logs_[1], "warn daemon GET /r answered 529 (attempt 2), retrying in 250ms");

  // A 503 without Retry-After is not repeated.
  daemon_->Script("/once", {Answer{503, {}, ""}, Answer{200, {}, R"({"id":"late"})"}});
  EXPECT_TRUE(getDoc(api, "/once", d));
  EXPECT_EQ(daemon_->Hits("/once"), 1);
}

// The client's daemon API waits its retries on the client's clock.
TEST_F(DaemonTest, ClientOptionsKeepTheirClock) {
  Options o{.EnvironmentKey = "machine-token", .BaseURL = server_->URL(), .HTTPClient = http_, .Clock = &clock_};
  DaemonAPI api(DaemonOptionsFrom(o));
  daemon_->Script("/k", {Answer{503, {{"Retry-After", "2"}}, ""}, Answer{200, {}, R"({"id":"ok"})"}});
  base::TimePoint start = clock_.Now();
  Doc d;
  ASSERT_FALSE(getDoc(api, "/k", d));
  EXPECT_EQ(d.ID, "ok");
  EXPECT_EQ(clock_.Now() - start, 2s);
}

TEST_F(DaemonTest, RetriesStopAtTheBudget) {
  DaemonAPI api(opts());
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    int hits;
    std::string text;  // "" for success
  };
  std::vector<Case> cases = {
      {"persisting 529", std::vector<Answer>(40, Answer{529, {}, ""}), 15,
       "qevexecutor: /b is still unavailable after 15 attempts over 28.75s: qevexecutor: daemon API returned 529"},
      {"Retry-After beyond the budget", {Answer{529, {{"Retry-After", "40"}}, ""}}, 1,
       "qevexecutor: /b is still unavailable after 1 attempts over 0s: qevexecutor: daemon API returned 529"},
      {"huge Retry-After", {Answer{503, {{"Retry-After", "99999999999999999999"}}, ""}}, 1,
       "qevexecutor: /b is still unavailable after 1 attempts over 0s: qevexecutor: daemon API returned 503"},
      {"a wait exactly reaching the budget is taken",
       {Answer{529, {{"Retry-After", "30"}}, ""}, Answer{200, {}, R"({"id":"x"})"}}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_ = std::make_unique<FakeDaemon>(*server_, "machine-token");
    daemon_->Script("/b", c.answers);
    Doc d;
    base::Error err = getDoc(api, "/b", d);
    EXPECT_EQ(daemon_->Hits("/b"), c.hits);
    if (c.text.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.text);
      EXPECT_NE(base::As<DaemonHTTPError>(err), nullptr);
    }
  }
}

TEST_F(DaemonTest, CancelDuringARetryWaitReturnsTheContextError) {
  DaemonAPI api(opts());
  daemon_->Script("/c", {Answer{529, {{"Retry-After", "5"}}, ""}, Answer{200, {}, R"({"id":"x"})"}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto fut = std::async(std::launch::async, [&, ctx = ctx] {
    Doc d;
    return api.JSON(ctx, "/c", 100, d);
  });
  ASSERT_TRUE(clock_.WaitTimer(5s));  // the Retry-After wait
  cancel();
  base::Error err = fut.get();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
  EXPECT_EQ(base::As<DaemonHTTPError>(err), nullptr);
  EXPECT_EQ(daemon_->Hits("/c"), 1);
}

TEST(DaemonPathSegment, AcceptsOnlyOneSafeSegment) {
  struct Case {
    std::string id;
    bool ok;
  };
  std::vector<Case> cases = {{std::string(256, 'a'), true},
                             {"a.b", true},
                             {"...", true},
                             {"", false},
                             {".", false},
                             {"..", false},
                             {std::string(257, 'a'), false},
                             {"a/b", false},
                             {"a\\b", false},
                             {std::string("a\0b", 3), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    base::Error err = daemonPathSegment("process id", c.id);
    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_EQ(err.message(), "qevexecutor: invalid process id " + base::Quote(c.id));
    }
  }
  EXPECT_EQ(daemonPathSegment("session id", "a/b").message(), R"(qevexecutor: invalid session id "a/b")");
  EXPECT_EQ(EscapePathSegment("a b?#%é~-._"), "a%20b%3F%23%25%C3%A9~-._");
}

}  // namespace
}  // namespace qevexecutor
