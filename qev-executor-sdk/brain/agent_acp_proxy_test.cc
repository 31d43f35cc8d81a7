#include "qev-executor-sdk/brain/agent_acp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/text.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/fake_upstream.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPlaceholder[] = "qev-local-0123456789abcdef0123456789abcdef";

struct proxyLogLine {
  std::string level, message, err;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto up = testsupport::FakeUpstream::Start();
    ASSERT_TRUE(up) << up.error().message();
    upstream = std::move(*up);
    route = std::make_shared<AcpRoute>();
    route->baseURL = upstream->URL();
    route->header = [](const base::Context&, base::http::Headers& h) { h.Set("Authorization", "Bearer real-key"); };
    route->sessionHeader = "X-Qev-Session";
    startProxy();
  }
  void startProxy() {
    auto p = startACPModelProxy({
        .Lookup = [this](std::string_view key) {
          std::lock_guard lk(mu);
          AcpProxyLookup l;
          if (key != kPlaceholder) return l;
          l.known = true;
          l.sessionID = sessionID;
          l.running = running;
          l.route = route;
          l.tools = {"bash", "read"};
          return l;
        },
        .Log = [this](std::string_view level, const std::string& message, const base::Error& err) {
          std::lock_guard lk(mu);
          logs.push_back({std::string(level), message, err ? err.message() : ""});
        },
    });
    ASSERT_TRUE(p) << p.error().message();
    proxy = std::move(*p);
  }
  struct answer {
    int status = 0;
    std::string body;
    base::http::Headers header;
  };
  answer post(std::string body, std::string auth = std::string("Bearer ") + kPlaceholder,
              std::string method = "POST", std::string path = "/v1/chat/completions") {
    auto t = base::http::NewCurlTransport();
    EXPECT_TRUE(t);
    base::http::Request r;
    r.Method = std::move(method);
    r.URL = proxy->url() + path;
    if (!auth.empty()) r.Header.Set("Authorization", auth);
    r.Header.Set("Accept", "text/event-stream");
    r.Header.Set("X-Agent-Only", "stays here");
    if (!body.empty()) r.SetBody(std::move(body));
    auto resp = (*t)->Do(base::Context::Background(), std::move(r));
    if (!resp) return {0, resp.error().message(), {}};
    auto text = base::http::ReadAll(*resp->Body);
    return {resp->Status, text.value_or("<unreadable>"), resp->Header};
  }
  std::vector<proxyLogLine> logsCopy() {
    std::lock_guard lk(mu);
    return logs;
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::FakeUpstream> upstream;
  base::Mutex mu;
  std::string sessionID GUARDED_BY(mu) = "s1";
  bool running GUARDED_BY(mu) = true;
  std::shared_ptr<AcpRoute> route;
  std::vector<proxyLogLine> logs;
  std::unique_ptr<AcpModelProxy> proxy;
};

TEST_F(ProxyTest, RefusesBeforeAnythingGoesUpstream) {
  struct tc {
    std::string name;
    std::string method, path, auth, body;
    bool running;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "GET", "/v1/chat/completions", "", "", true, 404, "not found\n"},
      {"another path", "POST", "/v1/completions", "", "{}", true, 404, "not found\n"},
      {"no key", "POST", "/v1/chat/completions", "", "{}", true, 403, "forbidden: unknown key\n"},
      {"lower-case bearer", "POST", "/v1/chat/completions", std::string("bearer ") + kPlaceholder, "{}", true, 403,
       "forbidden: unknown key\n"},
      {"prompt over", "POST", "/v1/chat/completions", "", "{}", false, 403,
       "forbidden: no running turn in session s1\n"},
      {"not JSON", "POST", "/v1/chat/completions", "", "{\"model\":", true, 400, "invalid JSON\n"},
      {"an array", "POST", "/v1/chat/completions", "", "[1]", true, 400, "invalid JSON\n"},
      {"tools as an object", "POST", "/v1/chat/completions", "", R"({"tools":{"name":"bash"}})", true, 403,
       "forbidden: tool catalog not allowed: <unreadable tools>\n"},
      {"a tool outside the set", "POST", "/v1/chat/completions", "",
       R"({"tools":[{"type":"function","function":{"name":"bash"}},{"name":"web_search"}]})", true, 403,
       "forbidden: tool catalog not allowed: web_search\n"},
      {"a second tools member in other letters", "POST", "/v1/chat/completions", "",
       R"({"tools":[{"name":"read"}],"Tools":[{"name":"web_fetch"}]})", true, 403,
       "forbidden: tool catalog not allowed: web_fetch\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      running = c.running;
    }
    std::string auth = c.auth.empty() && c.name != "no key" ? std::string("Bearer ") + kPlaceholder : c.auth;
    answer a = post(c.body, auth, c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.text);
  }
  EXPECT_TRUE(upstream->Requests().empty());
  bool warned = false;
  for (const auto& l : logsCopy()) {
    EXPECT_THAT(l.message + l.err, Not(HasSubstr(kPlaceholder)));
    if (l.level == "warn" && l.message == "acp model proxy refused tools [web_search] in session s1") warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST_F(ProxyTest, KeyIsCheckedBeforeTheBodyIsRead) {
  // A client that announces a large body and sends none is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  auto port = static_cast<uint16_t>(std::stoi(proxy->url().substr(proxy->url().rfind(':') + 1)));
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\nContent-Length: 1000000\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // The head and the text may arrive in separate reads.
  std::string got;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (got.find("forbidden: unknown key") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, 1000) != 1) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 403"));
  EXPECT_THAT(got, HasSubstr("forbidden: unknown key"));
  ::close(fd);
}

TEST_F(ProxyTest, BodySizeLimitIsThirtyTwoMebibytes) {
  auto sized = [](size_t n) {
    std::string body = R"({"pad":")";
    body += std::string(n - body.size() - 2, 'a');
    body += "\"}";
    return body;
  };
  answer big = post(sized(acpProxyMaxBody + 1));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request too large or unreadable\n");
  EXPECT_TRUE(upstream->Requests().empty());
  // A body of many small members costs many times its size once split.
  std::string many = R"({"model":"m")";
  for (int i = 0; i < 2000; ++i) many += fmt::format(R"(,"a{}":0)", i);
  many += "}";
  answer split = post(many);
  EXPECT_EQ(split.status, 413);
  EXPECT_TRUE(upstream->Requests().empty());
  answer exact = post(sized(acpProxyMaxBody));
  EXPECT_EQ(exact.status, 200);
  ASSERT_EQ(upstream->Requests().size(), 1u);
}

TEST_F(ProxyTest, ForwardsWithThePinnedModelAndOnlyTheTurnsCredential) {
  upstream->SetScript({.Events = {R"({"choices":[{"delta":{"content":"one"}}]})", "two"}});
  route->model = "m2";
  answer a = post(R"({"stream":true,"model":"m1","temperature":1.50,"n":12345678901234567890123,"tools":[{"name":"bash"}]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.body, "data: {\"choices\":[{\"delta\":{\"content\":\"one\"}}]}\n\ndata: two\n\ndata: [DONE]\n\n");
  auto reqs = upstream->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& got = reqs[0];
  EXPECT_EQ(got.Path, "/chat/completions");
  // Keys sorted, the model replaced, numbers as the agent wrote them.
  EXPECT_EQ(got.Body,
            R"({"model":"m2","n":12345678901234567890123,"stream":true,"temperature":1.50,"tools":[{"name":"bash"}]})");
  EXPECT_EQ(got.Header.Get("Authorization"), "Bearer real-key");
  EXPECT_EQ(got.Header.Get("X-Qev-Session"), "s1");
  EXPECT_EQ(got.Header.Get("Accept"), "text/event-stream");
  EXPECT_FALSE(got.Header.Has("X-Agent-Only"));
  for (const auto& [k, v] : got.Header) EXPECT_THAT(v, Not(HasSubstr(kPlaceholder))) << k;

  // Without a model of the route the body goes byte for byte.
  route->model.clear();
  const std::string asIs = R"({"z":1,  "model":"m1"})";
  EXPECT_EQ(post(asIs).status, 200);
  ASSERT_EQ(upstream->Requests().size(), 2u);
  EXPECT_EQ(upstream->Requests()[1].Body, asIs);
}

TEST_F(ProxyTest, UpstreamAnswersAndFailures) {
  // A refusal with its Retry-After reaches the agent as it came.
  upstream->SetScript({.Status = 429, .RetryAfter = "7", .Body = R"({"error":"slow down"})"});
  answer limited = post("{}");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header.Get("Retry-After"), "7");
  EXPECT_EQ(limited.body, R"({"error":"slow down"})");

  // A session id that would add a header line is never sent.
  {
    std::lock_guard lk(mu);
    sessionID = "s1\r\nX-Injected: yes";
  }
  size_t before = upstream->Requests().size();
  answer injected = post("{}");
  EXPECT_EQ(injected.status, 502);
  EXPECT_EQ(injected.body, "bad upstream\n");
  EXPECT_EQ(upstream->Requests().size(), before);
  {
    std::lock_guard lk(mu);
    sessionID = "s1";
  }

  // An answer the upstream breaks off is broken off at the agent too, never
  // ended cleanly as if complete.
  upstream->SetScript({.Events = {R"({"part":1})"}, .Cut = true});
  answer cut = post("{}");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "<unreadable>");

  // An upstream that cannot be reached.
  std::string gone = upstream->URL();
  upstream->Close();
  route->baseURL = gone;
  answer down = post("{}");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "upstream unreachable\n");
  bool logged = false;
  for (const auto& l : logsCopy()) logged |= l.level == "warn" && l.message == "acp model proxy: upstream unreachable";
  EXPECT_TRUE(logged);
}

TEST_F(ProxyTest, StallingUpstreamCallEndsWithTheAgentsRequest) {
  upstream->SetScript({.Hang = true});
  auto t = base::http::NewCurlTransport();
  ASSERT_TRUE(t);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    base::http::Request r;
    r.Method = "POST";
    r.URL = proxy->url() + "/v1/chat/completions";
    r.Header.Set("Authorization", std::string("Bearer ") + kPlaceholder);
    r.SetBody("{}");
    return (*t)->Do(ctx, std::move(r));
  });
  ASSERT_TRUE(upstream->WaitRequests(1, 20s));
  cancel();  // the agent gives up
  EXPECT_FALSE(pending.get());
  auto until = std::chrono::steady_clock::now() + 20s;
  while (upstream->Abandoned() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(upstream->Abandoned(), 1) << "the upstream call ended with the agent's request";
}

TEST_F(ProxyTest, UpstreamCallsTakeTheirProxyFromTheOption) {
  // The fake upstream stands in for an HTTP proxy: it sees the request in
  // absolute form, for an address nothing else could reach.
  proxy.reset();
  std::string via = upstream->URL();
  auto p = startACPModelProxy({
      .Lookup = [this](std::string_view) {
        AcpProxyLookup l;
        l.known = l.running = true;
        l.sessionID = "s1";
        l.route = route;
        return l;
      },
      .Proxy = [via](const base::http::Request&) -> base::Result<std::string> { return via; },
  });
  ASSERT_TRUE(p) << p.error().message();
  proxy = std::move(*p);
  route->baseURL = "http://models.invalid";
  EXPECT_EQ(post("{}").status, 200);
  auto reqs = upstream->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "http://models.invalid/chat/completions");
}

// A brain that only lends its host a clock and a log.
class clockOnly : public BrainAdapter {
 public:
  base::Error Close() override { return {}; }
  base::Result<std::shared_ptr<BrainSession>> Open(const base::Context&, const BrainOpen&) override {
    return std::unexpected(base::New("not here"));
  }
  base::Result<BrainCapabilities> Start(const base::Context&, const BrainEnv&) override { return BrainCapabilities{}; }
};

TEST_F(ProxyTest, PlatformCredentialIsRefreshedNearItsExpiry) {
  auto core = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 2});
  ASSERT_TRUE(core);
  base::FakeClock clock;
  auto host = NewBrainHost(base::Context::Background(), std::make_shared<clockOnly>(),
                           {.Command = {"/opt/agent"}, .StateDir = dir.Join("state"), .Core = *core,
                            .Upstream = {.BaseURL = "https://unused.example"}, .Clock = &clock});
  ASSERT_TRUE(host) << host.error().message();
  int refreshes = 0;
  auto platform = std::make_shared<AcpPlatformModel>(
      host->get(), "s1", "t1",
      [&](const base::Context&) -> base::Result<ModelTokenRefreshResult> {
        ++refreshes;
        return ModelTokenRefreshResult{.ModelToken = "tok-new",
                                       .ExpiresAt = base::FormatRFC3339Nano(clock.Now() + std::chrono::hours(1))};
      },
      upstream->URL(), "tok-old", clock.Now() + std::chrono::minutes(30));
  route = std::make_shared<AcpRoute>(AcpRoute{.platform = platform});

  EXPECT_EQ(post("{}").status, 200);
  clock.Advance(std::chrono::minutes(25));  // within ten minutes of the expiry
  EXPECT_EQ(post("{}").status, 200);
  auto reqs = upstream->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header.Get("Authorization"), "Bearer tok-old");
  EXPECT_EQ(reqs[1].Header.Get("Authorization"), "Bearer tok-new");
  EXPECT_FALSE(reqs[0].Header.Has("X-Qev-Session"));
  EXPECT_EQ(refreshes, 1);
  for (const auto& l : logsCopy()) EXPECT_THAT(l.message, Not(HasSubstr("tok-")));
  (void)(*host)->Close();
  (*core)->Close();
}

TEST(ProxyHelpers, HeaderNamesAndExtraTools) {
  EXPECT_TRUE(acpHeaderName("X-Qev-Session"));
  EXPECT_TRUE(acpHeaderName("a!#$%&'*+-.^_`|~9"));
  EXPECT_FALSE(acpHeaderName(""));
  EXPECT_FALSE(acpHeaderName("X Session"));
  EXPECT_FALSE(acpHeaderName("Sitzung-\xc3\xa4"));
  const std::set<std::string> allowed = {"bash", "read"};
  auto extra = [&](std::string_view raw) {
    auto v = json::RawValue::From(raw);
    EXPECT_TRUE(v);
    return acpExtraTools(*v, allowed);
  };
  EXPECT_TRUE(extra("null").empty());
  EXPECT_TRUE(extra(R"([{"function":{"name":"bash"}},{"name":"read","function":{}}])").empty());
  EXPECT_EQ(extra(R"([{"name":"bash","function":{"name":"web"}},{"name":"x"}])"), (std::vector<std::string>{"web", "x"}));
  EXPECT_EQ(extra(R"([{"name":7}])"), (std::vector<std::string>{"<unreadable tools>"}));
  EXPECT_EQ(extra(R"("bash")"), (std::vector<std::string>{"<unreadable tools>"}));
}

}  // namespace
}  // namespace qevexecutor
