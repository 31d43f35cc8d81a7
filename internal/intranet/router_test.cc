#include "internal/intranet/router.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "testsupport/fake_model.h"
#include "testsupport/fake_upstream.h"

namespace ostrel::intranet {
namespace {

namespace http = base::http;
using testsupport::ChatAnswer;
using testsupport::FakeIntranetModel;
using testsupport::FakeModelGateway;

// Keeps every record with its attributes as text.
class CaptureHandler final : public obs::Handler {
 public:
  struct Rec {
    std::string Msg;
    std::map<std::string, std::string> Attrs;
  };
  bool Enabled(obs::Level) const override { return true; }
  base::Error Handle(const obs::Record& r) override {
    Rec rec{std::string(r.Message), {}};
    for (const auto& a : r.Attrs) {
      switch (a.Val.kind()) {
        case obs::Value::Kind::String: rec.Attrs[a.Key] = a.Val.str(); break;
        case obs::Value::Kind::Int: rec.Attrs[a.Key] = std::to_string(a.Val.i64()); break;
        case obs::Value::Kind::Uint: rec.Attrs[a.Key] = std::to_string(a.Val.u64()); break;
        default: rec.Attrs[a.Key] = "?";
      }
    }
    std::lock_guard lk(mu_);
    recs_.push_back(std::move(rec));
    return {};
  }
  std::vector<Rec> Records() {
    std::lock_guard lk(mu_);
    return recs_;
  }

 private:
  base::Mutex mu_;
  std::vector<Rec> recs_ GUARDED_BY(mu_);
};

constexpr const char* kSessionHeader = "X-Ostrel-Usage-Session-ID";

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_ = std::move(FakeModelGateway::Start().value());
    capture_ = std::make_shared<CaptureHandler>();
    log_ = obs::Logger(capture_);
    client_ = http::NewCurlTransport().value();
  }

  void start(RouterOptions extra = {}) {
    RouterOptions o;
    o.Lookup = [this](std::string_view model, std::string_view session) -> std::pair<Route, Kind> {
      std::lock_guard lk(mu_);
      lookups_.emplace_back(model, session);
      if (auto it = routes_.find(std::string(model)); it != routes_.end()) return it->second;
      return {Route{}, Kind::Platform};
    };
    o.Gateway = [this](const base::Context&) -> base::Result<Gateway> {
      std::lock_guard lk(mu_);
      if (!gatewayOK_) return base::New("no model credential");
      return Gateway{gatewayURL_.empty() ? gw_->URL() + "/" : gatewayURL_, "sk-gateway-key"};
    };
    o.SessionHeader = kSessionHeader;
    o.Log = &log_;
    o.Clock = extra.Clock;
    o.GatewayTransport = extra.GatewayTransport;
    o.BodyReadLimit = extra.BodyReadLimit;
    if (extra.Lookup) o.Lookup = extra.Lookup;
    router_ = std::move(NewRouter(std::move(o)).value());
  }

  void route(const std::string& model, Route r, Kind k = Kind::Device) {
    std::lock_guard lk(mu_);
    routes_[model] = {std::move(r), k};
  }

  struct Answer {
    int Status = 0;
    http::Headers Header;
    std::string Body;
    base::Error BodyErr;
  };

  Answer post(std::string body, std::string session = "sess-1", std::string auth = "", std::string method = "POST",
              std::string path = "/chat/completions") {
    http::Request r;
    r.Method = method;
    r.URL = router_->URL() + path;
    router_->Header(base::Context::Background(), r.Header);
    if (!auth.empty()) r.Header.Set("Authorization", auth);
    if (!session.empty()) r.Header.Set(kSessionHeader, session);
    r.Header.Set("Accept", "text/event-stream");
    r.Header.Set("Content-Type", "application/json");
    if (method == "POST") r.SetBody(std::move(body));
    auto resp = client_->Do(base::Context::Background(), std::move(r));
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    Answer a{resp->Status, resp->Header, "", {}};
    char buf[16384];
    for (;;) {
      auto n = resp->Body->Read(buf);
      if (!n) {
        a.BodyErr = n.error();
        break;
      }
      if (*n == 0) break;
      a.Body.append(buf, *n);
    }
    return a;
  }

  std::vector<CaptureHandler::Rec> records(std::string_view msg) {
    std::vector<CaptureHandler::Rec> out;
    for (auto& r : capture_->Records())
      if (r.Msg == msg) out.push_back(r);
    return out;
  }

  std::string token() {
    http::Request r;
    router_->Header(base::Context::Background(), r.Header);
    return r.Header.Get("Authorization").substr(7);
  }

  // An unconnected TCP socket, and connecting it to the router.
  static int newSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  int connectTo(int fd) {
    const std::string url = router_->URL();
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  }

  std::unique_ptr<FakeModelGateway> gw_;
  std::shared_ptr<CaptureHandler> capture_;
  obs::Logger log_;
  std::shared_ptr<http::Transport> client_;
  std::unique_ptr<Router> router_;
  base::Mutex mu_;
  std::map<std::string, std::pair<Route, Kind>> routes_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> lookups_;
  bool gatewayOK_ = true;
  std::string gatewayURL_;
};

std::string errorBody(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":"{}","message":"{}","type":"{}"}}}})", code, message, code) + "\n";
}

TEST_F(RouterTest, StartsOnLoopbackWithARandomToken) {
  start();
  EXPECT_TRUE(std::regex_match(router_->URL(), std::regex(R"(^http://127\.0\.0\.1:[0-9]+/v1$)"))) << router_->URL();
  EXPECT_TRUE(std::regex_match(token(), std::regex("^[0-9a-f]{64}$")));
  EXPECT_FALSE(NewRouter({.Lookup = {}, .Gateway = {}}));
  auto err = NewRouter({}).error();
  EXPECT_EQ(err.message(), "intranet: router needs a lookup and a gateway");
}

TEST_F(RouterTest, RefusesBadRequests) {
  start();
  std::string tok = token();
  const std::string ok = R"({"model":"m"})";
  struct Case {
    const char* name;
    std::string method, path, auth, body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "GET", "/chat/completions", "", "", 404, "not found\n"},
      {"trailing slash", "POST", "/chat/completions/", "", ok, 404, "not found\n"},
      {"wrong path without token", "POST", "/models", "Bearer x", ok, 404, "not found\n"},
      {"lower-case bearer", "POST", "/chat/completions", "bearer " + tok, ok, 401,
       errorBody("unauthorized", "the model router needs its token")},
      {"token one short", "POST", "/chat/completions", "Bearer " + tok.substr(1), ok, 401,
       errorBody("unauthorized", "the model router needs its token")},
      {"token one long", "POST", "/chat/completions", "Bearer " + tok + "0", ok, 401,
       errorBody("unauthorized", "the model router needs its token")},
      {"token one off", "POST", "/chat/completions", "Bearer " + tok.substr(0, 63) + (tok[63] == 'a' ? "b" : "a"), ok,
       401, errorBody("unauthorized", "the model router needs its token")},
      {"array", "POST", "/chat/completions", "", R"([{"model":"m"}])", 400,
       errorBody("invalid_request", "the request has no model")},
      {"number model", "POST", "/chat/completions", "", R"({"model":5})", 400,
       errorBody("invalid_request", "the request has no model")},
      {"empty model", "POST", "/chat/completions", "", R"({"model":""})", 400,
       errorBody("invalid_request", "the request has no model")},
      {"no model", "POST", "/chat/completions", "", R"({"messages":[]})", 400,
       errorBody("invalid_request", "the request has no model")},
      {"not json", "POST", "/chat/completions", "", R"({"model":"m")", 400,
       errorBody("invalid_request", "the request has no model")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post(c.body, "", c.auth, c.method, c.path);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Body, c.want);
    if (c.status != 404) {
      EXPECT_EQ(a.Header.Get("Content-Type"), "application/json");
    }
  }
  EXPECT_TRUE(gw_->ChatRequests().empty());
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(RouterTest, BodyLimitIs32MiB) {
  start();
  gw_->SetChat(ChatAnswer::JSON(200, "{}"));
  const std::string head = R"({"model":"m","pad":")";
  std::string exact = head + std::string((32u << 20) - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 33554432u);
  EXPECT_EQ(post(exact).Status, 200);
  ASSERT_EQ(gw_->ChatRequests().size(), 1u);
  EXPECT_EQ(gw_->ChatRequests()[0].Body, exact);
  auto big = post(exact + " ");
  EXPECT_EQ(big.Status, 413);
  EXPECT_EQ(big.Body, errorBody("request_too_large", "the request is too large or unreadable"));
}

TEST_F(RouterTest, BodiesAreBoundedInMembersAndInFlight) {
  start();
  // A body of many small members costs many times its size once split.
  std::string many = R"({"model":"m")";
  for (int i = 0; i < 2000; ++i) many += fmt::format(R"(,"a{}":0)", i);
  many += "}";
  auto a = post(many);
  EXPECT_EQ(a.Status, 413);
  EXPECT_EQ(a.Body, errorBody("request_too_large", "the request is too large or unreadable"));
  EXPECT_TRUE(gw_->ChatRequests().empty());

  // Two callers announce 30 MiB bodies and wait to be asked for them (the
  // router asks once it has counted the body): a third body that would take
  // the total over 64 MiB is refused, a small one passes.
  std::vector<int> held;
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token() +
                           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(30 << 20) + "\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    int fd = newSocket();
    ASSERT_EQ(connectTo(fd), 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    held.push_back(fd);
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 100"));
  }
  auto small = post(R"({"model":"m"})");
  EXPECT_EQ(small.Status, 200) << small.Body;
  auto big = post(R"({"model":"m","pad":")" + std::string(5 << 20, 'x') + "\"}");
  EXPECT_EQ(big.Status, 413) << big.Body;
  for (int fd : held) ::close(fd);
}

TEST_F(RouterTest, SlowBodyIsCutAtTheLimit) {
  start({.BodyReadLimit = std::chrono::milliseconds(300)});
  const std::string url = router_->URL();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  // A whole header and the start of a body that never comes.
  const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token() +
                          "\r\nContent-Length: 100\r\n\r\n{\"model\":";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  const auto began = std::chrono::steady_clock::now();
  // The router ends the connection: whatever it answers, the stream ends.
  char buf[4096];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the router kept waiting for the body";
    if (::read(fd, buf, sizeof buf) <= 0) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_TRUE(gw_->ChatRequests().empty());
}

// Waits until the server has hung up at least `want` of the sockets (or the
// deadline passes); returns how many it did.
size_t waitForHangUps(const std::vector<int>& fds, size_t want, std::chrono::milliseconds within) {
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({.fd = fd, .events = POLLRDHUP, .revents = 0});
  auto deadline = std::chrono::steady_clock::now() + within;
  while (fds.size() - open.size() < want && std::chrono::steady_clock::now() < deadline) {
    (void)::poll(open.data(), open.size(), 50);
    std::erase_if(open, [](const pollfd& p) { return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0; });
  }
  return fds.size() - open.size();
}

TEST_F(RouterTest, ManyConnectionsStayWithinADescriptorBudget) {
  start();
  // The clients' sockets are made first; the router then has 600
  // descriptors to spare. Each connection it serves takes several, so 300
  // served at once would run out (and the sanitizers' own checks with them).
  std::vector<int> clients;
  for (int i = 0; i < 300; ++i) clients.push_back(newSocket());
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe + 600);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd : clients) EXPECT_EQ(connectTo(fd), 0);
  // At its limit the router closes the connections idle longest in favour
  // of those waiting: all but its 64 are closed.
  size_t dropped = waitForHangUps(clients, clients.size() - 64, std::chrono::seconds(10));
  auto a = post(R"({"model":"m"})");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(dropped, clients.size() - 64);
  EXPECT_EQ(a.Status, 200) << a.Body;
  for (int fd : clients) ::close(fd);
}

TEST_F(RouterTest, IdleAndSlowConnectionsDoNotKeepOutAWholeRequest) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  start();
  std::vector<int> idle, slow, all;
  for (int i = 0; i < 300; ++i) idle.push_back(newSocket());
  for (int i = 0; i < 200; ++i) slow.push_back(newSocket());
  for (int fd : idle) ASSERT_EQ(connectTo(fd), 0);
  for (int fd : slow) ASSERT_EQ(connectTo(fd), 0);
  all = idle;
  all.insert(all.end(), slow.begin(), slow.end());
  // The slow ones send a header a byte every 200 ms, never finishing it.
  std::atomic<bool> stop{false};
  std::thread trickle([&slow, &stop] {
    static constexpr std::string_view head = "POST /v1/chat/completions HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !stop.load(); ++i) {
      char c = i < head.size() ? head[i] : 'a';
      for (int fd : slow) (void)::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int t = 0; t < 20 && !stop.load(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // All but the last 64 are closed in favour of the ones after them.
  waitForHangUps(all, all.size() - 64, std::chrono::seconds(5));
  using std::chrono::microseconds;
  // One the router answers itself (no model), from a raw connection of its
  // own: the router's share alone, without the gateway's or the client's.
  http::Request own;
  router_->Header(base::Context::Background(), own.Header);
  std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n";
  for (const auto& [k, v] : own.Header) head += k + ": " + v + "\r\n";
  head += "\r\n{}";
  int ownFd = newSocket();
  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(connectTo(ownFd), 0);
  ASSERT_EQ(::send(ownFd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  pollfd pfd{.fd = ownFd, .events = POLLIN, .revents = 0};
  (void)::poll(&pfd, 1, 5000);
  auto ownTook = std::chrono::steady_clock::now() - began;
  char status[13] = {0};
  (void)::recv(ownFd, status, 12, 0);
  ::close(ownFd);
  began = std::chrono::steady_clock::now();
  auto a = post(R"({"model":"m"})");
  auto took = std::chrono::steady_clock::now() - began;
  stop = true;
  trickle.join();
  EXPECT_STREQ(status, "HTTP/1.1 400");
  EXPECT_EQ(a.Status, 200) << a.Body;
  EXPECT_LT(ownTook, std::chrono::seconds(1)) << "a whole request waited behind connections that sent none";
  EXPECT_LT(took, std::chrono::seconds(1)) << "a whole request waited behind connections that sent none";
  std::printf("whole request answered by the router after %lld us, forwarded and answered after %lld us\n",
              static_cast<long long>(std::chrono::duration_cast<microseconds>(ownTook).count()),
              static_cast<long long>(std::chrono::duration_cast<microseconds>(took).count()));
  for (int fd : all) ::close(fd);
}

TEST_F(RouterTest, PlatformPathForwardsAndStreams) {
  start();
  ChatAnswer a = ChatAnswer::Stream({R"({"n":1})", R"({"n":2})", "[DONE]"});
  a.RetryAfter = "7";
  gw_->SetChat(a);
  const std::string body = "{ \"model\" : \"platform-m\", \"stream\": true }";
  auto got = post(body);
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.Header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(got.Header.Get("Retry-After"), "7");
  EXPECT_EQ(got.Body, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: [DONE]\n\n");
  auto reqs = gw_->ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, body);  // byte for byte
  EXPECT_EQ(reqs[0].Path, "/chat/completions");
  EXPECT_EQ(reqs[0].Header.Get("Authorization"), "Bearer sk-gateway-key");
  EXPECT_EQ(reqs[0].Header.Get(kSessionHeader), "sess-1");
  EXPECT_EQ(reqs[0].Header.Get("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].Header.Get("Content-Type"), "application/json");
  ASSERT_EQ(lookups_.size(), 1u);
  EXPECT_EQ(lookups_[0], (std::pair<std::string, std::string>{"platform-m", "sess-1"}));

  // Without a session id no session header goes out; no usage report either way.
  post(R"({"model":"platform-m"})", "");
  EXPECT_FALSE(gw_->ChatRequests().back().Header.Has(kSessionHeader));
  EXPECT_TRUE(gw_->UsageReports().empty());
}

TEST_F(RouterTest, PlatformRefusalsAreLoggedAndRelayed) {
  start();
  struct Case {
    int status;
    std::string code, logged;
  } cases[] = {{402, "insufficient_credits", "insufficient_credits"},
               {403, "session_ended", "session_ended"},
               {403, "quota", "other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ChatAnswer a = ChatAnswer::Refusal(c.status, c.code);
    gw_->SetChat(a);
    auto got = post(R"({"model":"m"})");
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Body, a.Body);
    auto recs = records("model request refused");
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().Attrs["event"], "model_router");
    EXPECT_EQ(recs.back().Attrs["code"], c.logged);
    EXPECT_EQ(recs.back().Attrs["status"], std::to_string(c.status));
    EXPECT_EQ(recs.back().Attrs["model"], "m");
    EXPECT_EQ(recs.back().Attrs["session_id"], "sess-1");
  }
  // A refusal longer than the peek still arrives whole.
  ChatAnswer big = ChatAnswer::JSON(402, R"({"error":{"code":"insufficient_credits","pad":")" +
                                             std::string(20000, 'p') + "\"}}");
  gw_->SetChat(big);
  EXPECT_EQ(post(R"({"model":"m"})").Body, big.Body);
  EXPECT_EQ(records("model request refused").back().Attrs["code"], "other");
}

// The gateway key is a bearer credential: over plain http it goes only to
// a loopback host, read as the connection reads it. The names below resolve
// to the fake gateway, which must see neither a forward nor a report.
TEST_F(RouterTest, GatewayKeyNeverGoesInClearToAnotherHost) {
  auto svc = FakeIntranetModel::Start({}).value();
  std::string port = gw_->URL().substr(gw_->URL().rfind(':') + 1);
  for (std::string name : {"gateway.example", "127.0.0.1.x.example", "localhost.x.example"}) {
    SCOPED_TRACE(name);
    auto transport = http::NewCurlTransport({.Resolve = {name + ":" + port + ":127.0.0.1"}}).value();
    gatewayURL_ = "http://" + name + ":" + port + "/";
    start({.GatewayTransport = transport});
    auto a = post(R"({"model":"m"})");
    EXPECT_EQ(a.Status, 502);
    EXPECT_EQ(a.Body, errorBody("bad_upstream", "the model address is not valid"));
    route("dev", Route{.SourceID = "s", .RequestURL = svc->ChatURL(), .UpstreamModel = "u"});
    EXPECT_EQ(post(R"({"model":"dev","stream":true})").Status, 200);
    router_->Close();  // waits for the usage report
  }
  EXPECT_TRUE(gw_->ChatRequests().empty());
  EXPECT_TRUE(gw_->UsageReports().empty());
  EXPECT_EQ(records("device usage not reported").size(), 3u);  // not retried: the address stays refused
}

// Model names and session ids come from the caller: logged clean and capped.
TEST_F(RouterTest, CallerTextsAreLoggedCleanAndCapped) {
  start();
  const std::string model = "m\x1b[31m\n" + std::string(5000, 'x');
  const std::string session = "s\t\xff" + std::string(5000, 'y');
  route(model, Route{.SourceID = "src"}, Kind::DeviceMissing);
  gw_->SetChat(ChatAnswer::Refusal(402, "insufficient_credits"));
  route("paid", Route{}, Kind::Platform);
  EXPECT_EQ(post(nlohmann::json({{"model", model}}).dump()).Status, 502);
  EXPECT_EQ(post(R"({"model":"paid"})", session).Status, 402);
  auto missing = records("device model has no source");
  auto refused = records("model request refused");
  ASSERT_EQ(missing.size(), 1u);
  ASSERT_EQ(refused.size(), 1u);
  for (const std::string& text : {missing[0].Attrs["model"], refused[0].Attrs["session_id"]}) {
    EXPECT_LE(text.size(), 256u);
    EXPECT_EQ(text.find_first_of(std::string("\x1b\n\t\xff", 4)), std::string::npos) << text;
  }
  EXPECT_TRUE(missing[0].Attrs["model"].starts_with("m?[31m?xxx"));
}

TEST_F(RouterTest, PlatformFailures) {
  start();
  gatewayOK_ = false;
  auto a = post(R"({"model":"m"})");
  EXPECT_EQ(a.Status, 503);
  EXPECT_EQ(a.Body, errorBody("model_credential_unavailable", "this computer has no model credential"));

  gatewayOK_ = true;
  gatewayURL_ = "not a url";
  a = post(R"({"model":"m"})");
  EXPECT_EQ(a.Status, 502);
  EXPECT_EQ(a.Body, errorBody("bad_upstream", "the model address is not valid"));

  gatewayURL_ = "http://127.0.0.1:1";
  a = post(R"({"model":"m"})");
  EXPECT_EQ(a.Status, 502);
  EXPECT_EQ(a.Body, errorBody("upstream_unreachable", "the model gateway did not answer"));
  auto recs = records("gateway unreachable");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].Attrs["err_kind"].empty());

  route("gone", Route{.SourceID = "src"}, Kind::DeviceMissing);
  a = post(R"({"model":"gone"})");
  EXPECT_EQ(a.Status, 502);
  EXPECT_EQ(a.Body, errorBody("device_model_unavailable",
                              "this model is on an intranet service this computer does not have; sync again or "
                              "pick another model"));
  ASSERT_EQ(records("device model has no source").size(), 1u);
  EXPECT_EQ(records("device model has no source")[0].Attrs["model"], "gone");
}

TEST_F(RouterTest, DeviceBodies) {
  auto svc = FakeIntranetModel::Start().value();
  start();
  route("agent-m", Route{.SourceID = "src-1", .RequestURL = svc->ChatURL(), .UpstreamModel = "llama3:8b",
                         .Key = "  sk-intranet  "});
  struct Case {
    const char* name;
    std::string in, sent;
  } cases[] = {
      {"stream without options", R"({"stream":true,"model":"agent-m","messages":[ {"role":"user"} ]})",
       R"({"messages":[{"role":"user"}],"model":"llama3:8b","stream":true,"stream_options":{"include_usage":true}})"},
      {"include_usage false kept", R"({"model":"agent-m","stream":true,"stream_options":{"include_usage":false}})",
       R"({"model":"llama3:8b","stream":true,"stream_options":{"include_usage":false}})"},
      {"other options kept", R"({"model":"agent-m","stream":true,"stream_options":{"z":1,"a": [1, 2]}})",
       R"({"model":"llama3:8b","stream":true,"stream_options":{"a":[1,2],"include_usage":true,"z":1}})"},
      {"null options", R"({"model":"agent-m","stream":true,"stream_options":null})",
       R"({"model":"llama3:8b","stream":true,"stream_options":{"include_usage":true}})"},
      {"array options", R"({"model":"agent-m","stream":true,"stream_options":[1]})",
       R"({"model":"llama3:8b","stream":true,"stream_options":{"include_usage":true}})"},
      {"not streamed", R"({"model":"agent-m"})", R"({"model":"llama3:8b"})"},
      {"stream false", R"({"model":"agent-m","stream":false})", R"({"model":"llama3:8b","stream":false})"},
      {"stream as text", R"({"model":"agent-m","stream":"true"})", R"({"model":"llama3:8b","stream":"true"})"},
      // Raw values keep their bytes but go out with the wire's escaping, as every string does.
      {"raw values kept", R"({"model":"agent-m","t":1.50,"u":"\u00e9<"})",
       R"({"model":"llama3:8b","t":1.50,"u":"\u00e9\u003c"})"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post(c.in);
    EXPECT_EQ(a.Status, 200);
    auto reqs = svc->Requests();
    ASSERT_EQ(reqs.size(), ++n);
    EXPECT_EQ(reqs.back().Body, c.sent);
    EXPECT_EQ(reqs.back().Header.Get("Authorization"), "Bearer sk-intranet");
    EXPECT_EQ(reqs.back().Header.Get("Accept"), "text/event-stream");
    EXPECT_FALSE(reqs.back().Header.Has(kSessionHeader));
  }
  // A key of only spaces sends no Authorization header.
  route("agent-m", Route{.SourceID = "src-1", .RequestURL = svc->ChatURL(), .UpstreamModel = "x", .Key = "   "});
  post(R"({"model":"agent-m"})");
  EXPECT_FALSE(svc->Requests().back().Header.Has("Authorization"));
}

TEST_F(RouterTest, UsageOptionFallback) {
  for (int plainStatus : {200, 400}) {
    SCOPED_TRACE(plainStatus);
    auto svc = FakeIntranetModel::Start({.RejectIncludeUsage = 422, .Status = plainStatus}).value();
    start();
    route("m", Route{.SourceID = "src-f", .RequestURL = svc->ChatURL(), .UpstreamModel = "up"});
    auto a = post(R"({"model":"m","stream":true})");
    EXPECT_EQ(a.Status, plainStatus);
    auto reqs = svc->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].Body.find("include_usage"), std::string::npos);
    EXPECT_EQ(reqs[1].Body, R"({"model":"up","stream":true})");
    post(R"({"model":"m","stream":true})");
    reqs = svc->Requests();
    if (plainStatus == 200) {
      ASSERT_EQ(reqs.size(), 3u);  // remembered: no usage asked any more
      EXPECT_EQ(reqs[2].Body, R"({"model":"up","stream":true})");
    } else {
      ASSERT_EQ(reqs.size(), 4u);  // nothing remembered
      EXPECT_NE(reqs[2].Body.find("include_usage"), std::string::npos);
    }
    router_->Close();
  }
}

TEST_F(RouterTest, DeviceUsageIsReported) {
  struct Case {
    const char* name;
    FakeIntranetModel::Options opts;
    std::string session;
  } cases[] = {
      {"stream", {}, "sess-9"},
      {"stream without last newline", {.FinalNewline = false}, "sess-9"},
      {"no session", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = FakeIntranetModel::Start(c.opts).value();
    gw_ = std::move(FakeModelGateway::Start().value());
    start();
    route("agent-model", Route{.SourceID = "s", .RequestURL = svc->ChatURL(), .UpstreamModel = "upstream-name"});
    auto a = post(R"({"model":"agent-model","stream":true})", c.session);
    EXPECT_EQ(a.Status, 200);
    EXPECT_NE(a.Body.find("\"usage\""), std::string::npos);
    ASSERT_TRUE(gw_->WaitUsageReports(1, std::chrono::seconds(5)));
    auto rep = gw_->UsageReports()[0];
    auto body = nlohmann::json::parse(rep.Body);
    EXPECT_EQ(body["input_tokens"], 12);
    EXPECT_EQ(body["output_tokens"], 5);
    EXPECT_EQ(body["cache_read_tokens"], 4);
    EXPECT_EQ(body["model_id"], "agent-model");
    EXPECT_TRUE(std::regex_match(body["report_id"].get<std::string>(),
                                 std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
    EXPECT_TRUE(rep.Body.starts_with(R"({"cache_read_tokens":4,"input_tokens":12,"model_id":"agent-model",)"));
    EXPECT_EQ(rep.Header.Get("Authorization"), "Bearer sk-gateway-key");
    EXPECT_EQ(rep.Header.Get("Content-Type"), "application/json");
    EXPECT_EQ(rep.Header.Get(kSessionHeader), c.session);
    EXPECT_EQ(rep.Header.Has(kSessionHeader), !c.session.empty());
    router_->Close();
  }
}

TEST_F(RouterTest, NoReportWithoutUsageOrAWhole2xx) {
  struct Case {
    const char* name;
    FakeIntranetModel::Options opts;
  } cases[] = {
      {"all-zero usage", {.Usage = R"({"prompt_tokens":0,"completion_tokens":0})"}},
      {"undecodable usage", {.Usage = R"({"prompt_tokens":"many"})"}},
      {"error status", {.UsageAlways = true, .Status = 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = FakeIntranetModel::Start(c.opts).value();
    start();
    route("m", Route{.SourceID = "s", .RequestURL = svc->ChatURL(), .UpstreamModel = "u"});
    post(R"({"model":"m","stream":true})");
    router_->Close();  // waits for any report
  }
  EXPECT_TRUE(gw_->UsageReports().empty());
}

TEST_F(RouterTest, BrokenStreamIsAbortedAndNotReported) {
  auto svc = FakeIntranetModel::Start({.UsageAlways = true, .Cut = true}).value();
  start();
  route("m", Route{.SourceID = "src-cut", .RequestURL = svc->ChatURL(), .UpstreamModel = "u"});
  auto a = post(R"({"model":"m","stream":true})");
  EXPECT_EQ(a.Status, 200);
  EXPECT_TRUE(a.BodyErr);  // truncated: no final chunk
  EXPECT_NE(a.Body.find("hi"), std::string::npos);
  router_->Close();
  ASSERT_EQ(records("intranet source broke off an answer").size(), 1u);
  EXPECT_EQ(records("intranet source broke off an answer")[0].Attrs["source_id"], "src-cut");
  EXPECT_TRUE(gw_->UsageReports().empty());
}

TEST_F(RouterTest, UnreachableAndPublicSources) {
  start();
  struct Case {
    const char* url;
    const char* code;
    const char* message;
  } cases[] = {
      {"http://203.0.113.7:8000/v1/chat/completions", "intranet_address_public",
       "the intranet model service has a public address"},
      {"http://169.254.169.254/v1/chat/completions", "intranet_address_public",
       "the intranet model service has a public address"},
      {"http://127.0.0.1:1/v1/chat/completions", "device_model_unreachable",
       "this computer cannot reach the intranet model service"},
      {"not a url", "device_model_unreachable", "this computer cannot reach the intranet model service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    route("m", Route{.SourceID = "src-x", .RequestURL = c.url, .UpstreamModel = "u", .Key = "sk-secret"});
    auto a = post(R"({"model":"m","stream":true})");
    EXPECT_EQ(a.Status, 502);
    EXPECT_EQ(a.Body, errorBody(c.code, c.message));
    auto recs = records("intranet source unreachable");
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().Attrs["code"], c.code);
    EXPECT_EQ(recs.back().Attrs["source_id"], "src-x");
    EXPECT_EQ(recs.back().Attrs["event"], "model_router");
  }
  for (const auto& r : capture_->Records())
    for (const auto& [k, v] : r.Attrs) EXPECT_EQ(v.find("sk-"), std::string::npos) << k;
}

TEST_F(RouterTest, ReportRetriesOnceAfterTwoSecondsWithTheSameID) {
  base::FakeClock clock;
  auto svc = FakeIntranetModel::Start({.UsageAlways = true}).value();
  RouterOptions extra;
  extra.Clock = &clock;
  start(std::move(extra));
  route("m", Route{.SourceID = "s", .RequestURL = svc->ChatURL(), .UpstreamModel = "u"});

  gw_->ScriptUsage({500, 500});
  post(R"({"model":"m","stream":true})");
  ASSERT_TRUE(gw_->WaitUsageReports(1, std::chrono::seconds(5)));
  // The retry waits 2 s on the clock: nothing is sent while that wait stands.
  auto retry = clock.WaitTimer(std::chrono::seconds(2));
  ASSERT_TRUE(retry);
  clock.AdvanceTo(retry->Due - std::chrono::milliseconds(1));
  EXPECT_TRUE(clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.ID == retry->ID; },
                              std::chrono::seconds(0)));
  EXPECT_EQ(gw_->UsageReports().size(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(gw_->WaitUsageReports(2, std::chrono::seconds(5)));
  auto reps = gw_->UsageReports();
  EXPECT_EQ(nlohmann::json::parse(reps[0].Body)["report_id"], nlohmann::json::parse(reps[1].Body)["report_id"]);
  router_->Close();
  auto recs = records("device usage not reported");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Attrs["status"], "500");
  EXPECT_EQ(recs[0].Attrs["err_kind"], "other");
  EXPECT_EQ(recs[0].Attrs["model"], "m");

  // A 4xx is not retried.
  gw_ = std::move(FakeModelGateway::Start().value());
  capture_ = std::make_shared<CaptureHandler>();
  log_ = obs::Logger(capture_);
  RouterOptions extra2;
  extra2.Clock = &clock;
  start(std::move(extra2));
  route("m", Route{.SourceID = "s", .RequestURL = svc->ChatURL(), .UpstreamModel = "u"});
  gw_->ScriptUsage({401});
  post(R"({"model":"m","stream":true})");
  ASSERT_TRUE(gw_->WaitUsageReports(1, std::chrono::seconds(5)));
  router_->Close();
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(gw_->UsageReports().size(), 1u);
  ASSERT_EQ(records("device usage not reported").size(), 1u);
  EXPECT_EQ(records("device usage not reported")[0].Attrs["status"], "401");
}

TEST_F(RouterTest, CloseEndsAStreamingDeviceAnswerPromptly) {
  auto svc = FakeIntranetModel::Start({.ContentEvents = 1000, .EventDelay = std::chrono::milliseconds(20)}).value();
  start();
  route("m", Route{.SourceID = "s", .RequestURL = svc->ChatURL(), .UpstreamModel = "u"});
  std::thread caller([&] {
    auto a = post(R"({"model":"m","stream":true})");
    EXPECT_TRUE(a.BodyErr);  // cut off, not completed
  });
  for (int i = 0; i < 400 && svc->Active() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(svc->Active(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  router_->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  caller.join();
  router_->Close();  // again: harmless
  // The upstream answer was dropped with the router's connection.
  for (int i = 0; i < 400 && svc->Active() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(svc->Active(), 0);

  // The port is released: nothing answers there any more.
  http::Request r;
  r.Method = "POST";
  r.URL = router_->URL() + "/chat/completions";
  r.SetBody(R"({"model":"m"})");
  EXPECT_FALSE(client_->Do(base::Context::Background(), std::move(r)));
  EXPECT_TRUE(gw_->UsageReports().empty());
}

// A caller that leaves ends its forward: the upstream request is dropped at
// once on both paths, not when the router closes.
TEST_F(RouterTest, ForwardsEndWhenTheirCallersLeave) {
  for (Kind kind : {Kind::Platform, Kind::Device}) {
    SCOPED_TRACE(kind == Kind::Device ? "device" : "platform");
    auto up = testsupport::FakeUpstream::Start().value();
    up->SetScript({.Hang = true});
    gatewayURL_ = up->URL();
    start();
    route("m", Route{.SourceID = "s", .RequestURL = up->URL() + "/chat/completions", .UpstreamModel = "u"}, kind);
    constexpr int callers = 3;
    std::vector<std::pair<base::Context, base::CancelFunc>> ctxs;
    for (int i = 0; i < callers; ++i) ctxs.push_back(base::WithCancel(base::Context::Background()));
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([this, ctx = ctxs[i].first] {
        http::Request r;
        r.Method = "POST";
        r.URL = router_->URL() + "/chat/completions";
        router_->Header(base::Context::Background(), r.Header);
        r.SetBody(R"({"model":"m","stream":true})");
        EXPECT_FALSE(client_->Do(ctx, std::move(r)));  // left before any answer
      });
    }
    ASSERT_TRUE(up->WaitRequests(callers, std::chrono::seconds(30)));
    for (auto& c : ctxs) c.second();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(up->WaitAbandoned(callers, std::chrono::seconds(10))) << up->Abandoned();
    router_->Close();
  }
}

TEST_F(RouterTest, RunsWithoutALogger) {
  RouterOptions o;
  o.Lookup = [](std::string_view, std::string_view) { return std::pair<Route, Kind>{Route{}, Kind::DeviceMissing}; };
  o.Gateway = [](const base::Context&) -> base::Result<Gateway> { return base::New("none"); };
  router_ = std::move(NewRouter(std::move(o)).value());
  EXPECT_EQ(post(R"({"model":"m"})").Status, 502);
}

TEST(RouterForms, PrintNoSecrets) {
  Route r{.SourceID = "src-1", .RequestURL = "http://10.0.0.1/v1/chat/completions", .UpstreamModel = "x",
          .Key = "sk-live-secret"};
  Gateway g{.BaseURL = "https://gw.example/v1", .Key = "osk_secret"};
  std::ostringstream os;
  os << r << " " << g;
  EXPECT_EQ(os.str(), "intranet route source_id=src-1 model gateway [redacted]");
  EXPECT_EQ(r.String().find("10.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::intranet
