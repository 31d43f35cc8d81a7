#include "base/net/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/net/http.h"

namespace base::httpserver {
namespace {

using namespace std::chrono_literals;

class HTTPServer : public testing::Test {
 protected:
  void start(Options o) {
    auto s = NewServer(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    if (server_) server_->Close();
  }
  Result<http::Response> send(std::string method, std::string path, std::string body = "",
                              http::Headers h = {}) {
    auto t = http::NewCurlTransport();
    if (!t) return t.error();
    http::Request r;
    r.Method = std::move(method);
    r.URL = server_->URL() + path;
    r.Header = std::move(h);
    if (!body.empty()) r.SetBody(std::move(body));
    return (*t)->Do(Context::Background(), std::move(r));
  }
  // A raw TCP connection to the server.
  int dialRaw() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(server_->Port());
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    return fd;
  }

  std::unique_ptr<Server> server_;
};

Handler text(std::string body) {
  return [body](Request&, ResponseWriter& w) { (void)Reply(w, 200, body); };
}

TEST_F(HTTPServer, RoutesByPathAndMethod) {
  start({.Routes = {{"GET", "/exact", text("exact")},
                    {"", "/tree/", text("tree")},
                    {"POST", "/tree/deeper/", text("deeper")}}});
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const Case& tc : {Case{"GET", "/exact", 200, "exact"}, Case{"GET", "/exact/more", 404, "not found\n"},
                         Case{"POST", "/exact", 405, "method not allowed\n"}, Case{"GET", "/tree/a/b", 200, "tree"},
                         Case{"POST", "/tree/deeper/x", 200, "deeper"}, Case{"GET", "/tree/deeper/x", 200, "tree"},
                         Case{"GET", "/nothing", 404, "not found\n"}}) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = send(tc.method, tc.path, tc.method == "POST" ? "b" : "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, tc.status);
    EXPECT_EQ(http::ReadAll(*r->Body).value_or("?"), tc.body);
  }
}

TEST_F(HTTPServer, StreamedAnswerIsFlushedAtEveryWrite) {
  std::promise<void> clientGotFirst;
  auto gotFirst = clientGotFirst.get_future().share();
  start({.Routes = {{"GET", "/stream", [gotFirst](Request&, ResponseWriter& w) {
                       (void)w.Write("data: one\n\n");
                       // The second part goes only once the client has seen the first.
                       if (gotFirst.wait_for(2s) != std::future_status::ready) return;
                       (void)w.Write("data: two\n\n");
                     }}}});
  auto r = send("GET", "/stream");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Header.Get("Transfer-Encoding"), "chunked");
  char buf[64];
  auto n = r->Body->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "data: one\n\n");
  clientGotFirst.set_value();
  EXPECT_EQ(http::ReadAll(*r->Body).value_or("?"), "data: two\n\n");
}

TEST_F(HTTPServer, AbortTruncatesTheAnswer) {
  start({.Routes = {{"GET", "/abort", [](Request&, ResponseWriter& w) {
                       (void)w.Write("partial");
                       w.Abort();
                     }}}});
  auto r = send("GET", "/abort");
  ASSERT_TRUE(r) << r.error().message();
  auto body = http::ReadAll(*r->Body);
  EXPECT_FALSE(body) << "a clean end after an abort";
}

TEST_F(HTTPServer, RequestBodyLimit) {
  start({.Routes = {{"POST", "/upload", [](Request& req, ResponseWriter& w) {
                       auto b = req.ReadBody(16);
                       if (!b) {
                         (void)Reply(w, Is(b.error(), ErrBodyTooLarge) ? 413 : 400, "refused");
                         return;
                       }
                       (void)Reply(w, 200, *b);
                     }}}});
  auto ok = send("POST", "/upload", std::string(16, 'x'));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(http::ReadAll(*ok->Body).value_or("?"), std::string(16, 'x'));
  auto tooBig = send("POST", "/upload", std::string(17, 'x'));
  ASSERT_TRUE(tooBig) << tooBig.error().message();
  EXPECT_EQ(tooBig->Status, 413);
}

TEST_F(HTTPServer, HeaderLimits) {
  start({.Routes = {{"GET", "/", text("ok")}}, .ReadHeaderTimeout = 150ms, .MaxHeaderBytes = 2048});
  http::Headers big;
  big.Set("X-Big", std::string(4096, 'a'));
  auto r = send("GET", "/", "", big);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 431);

  // A client that never finishes its header is cut off.
  int fd = dialRaw();
  std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  auto start = std::chrono::steady_clock::now();
  char c;
  EXPECT_LE(::read(fd, &c, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(fd);

  // Within the default header-block limit, one name or value too long for the
  // parser ends only its own connection: 431, and the server serves on.
  server_->Close();
  this->start({.Routes = {{"GET", "/", text("ok")}}, .ReadHeaderTimeout = 5s});
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Big", std::string(65534, 'a')}, {"X-" + std::string(65534, 'n'), "v"}}) {
    SCOPED_TRACE(name.size());
    http::Headers h;
    h.Set(name, value);
    auto r = send("GET", "/", "", h);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 431);
    auto next = send("GET", "/");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->Status, 200);
  }
}

TEST_F(HTTPServer, KeepsConnectionsAliveBetweenRequests) {
  start({.Routes = {{"GET", "/", [](Request& req, ResponseWriter& w) { (void)Reply(w, 200, req.RemoteAddr); }}}});
  auto t = http::NewCurlTransport();
  ASSERT_TRUE(t);
  std::string first;
  for (int i = 0; i < 3; ++i) {
    http::Request r;
    r.URL = server_->URL() + "/";
    auto resp = (*t)->Do(Context::Background(), std::move(r));
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = http::ReadAll(*resp->Body).value_or("?");
    if (i == 0) first = body;
    EXPECT_EQ(body, first) << "the same client port: the connection was reused";
  }
}

TEST_F(HTTPServer, CrashingHandlerAnswersInternalError) {
  start({.Routes = {{"GET", "/boom", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); }},
                    {"GET", "/fine", text("fine")}}});
  auto r = send("GET", "/boom");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 500);
  r = send("GET", "/fine");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
}

TEST_F(HTTPServer, CloseLetsRunningAnswersFinishWithinGrace) {
  std::promise<void> entered;
  start({.Routes = {{"GET", "/work", [&](Request&, ResponseWriter& w) {
                       entered.set_value();
                       std::this_thread::sleep_for(100ms);
                       (void)Reply(w, 200, "finished");
                     }}}});
  auto pending = std::async(std::launch::async, [&] { return send("GET", "/work"); });
  entered.get_future().wait();
  server_->Close(2s);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(http::ReadAll(*r->Body).value_or("?"), "finished");
  EXPECT_FALSE(send("GET", "/work")) << "no longer listening";
}

TEST_F(HTTPServer, CloseEndsRequestContextsAfterGrace) {
  std::promise<void> entered;
  start({.Routes = {{"GET", "/wait", [&](Request& req, ResponseWriter& w) {
                       (void)w.Write("begun");
                       entered.set_value();
                       req.Ctx.Sleep(10s);
                     }}}});
  auto pending = std::async(std::launch::async, [&] {
    auto r = send("GET", "/wait");
    return r ? http::ReadAll(*r->Body) : Result<std::string>(r.error());
  });
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  server_->Close(50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
  EXPECT_FALSE(pending.get()) << "the answer was cut off";
}

TEST_F(HTTPServer, ConnectionsBeyondTheLimitWaitToBeAccepted) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  start({.Routes = {{"GET", "/hold", [&](Request&, ResponseWriter& w) {
                       ++entered;
                       released.wait();
                       (void)Reply(w, 200, "held");
                     }},
                    {"GET", "/quick", text("quick")}},
         .MaxConns = 1});
  auto first = std::async(std::launch::async, [&] { return send("GET", "/hold"); });
  for (int i = 0; i < 2000 && entered.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(entered.load(), 1);
  // The second client connects (the kernel queues it) but is not served
  // while the first connection holds the only place.
  auto second = std::async(std::launch::async, [&] { return send("GET", "/quick"); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  {
    auto a = first.get();
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(http::ReadAll(*a->Body).value_or("?"), "held");
  }  // the first connection ends with its client
  auto b = second.get();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(http::ReadAll(*b->Body).value_or("?"), "quick");
}

// How long a whole request on a fresh connection waits for its answer's
// first bytes (at most limit).
Duration timeToAnswer(int fd, Duration limit) {
  static constexpr std::string_view head = "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return limit;
  pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&pfd, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) != 1)
    return limit;
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 12 || std::string_view(buf, 12) != "HTTP/1.1 200") return limit;
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
}

TEST_F(HTTPServer, ConnectionsWithoutARequestMakeRoomForAWholeOne) {
  // 500 clients and the server's own descriptors at once.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  start({.Routes = {{"GET", "/quick", text("quick")}}, .ReadHeaderTimeout = 10s, .MaxConns = 16});
  std::vector<int> idle, slow;
  for (int i = 0; i < 300; ++i) idle.push_back(dialRaw());
  for (int i = 0; i < 200; ++i) slow.push_back(dialRaw());
  // The slow ones send their header a byte every 200 ms, never finishing it.
  std::atomic<bool> stop{false};
  std::thread trickle([&slow, &stop] {
    static constexpr std::string_view head = "GET /quick HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !stop.load(); ++i) {
      char c = i < head.size() ? head[i] : 'a';
      for (int fd : slow) (void)::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int t = 0; t < 20 && !stop.load(); ++t) std::this_thread::sleep_for(10ms);
    }
  });
  // Every client beyond the limit gets its turn and is closed in favour of
  // the next: wait until the server has gone through all but the last few.
  std::vector<pollfd> pfds;
  for (int fd : idle) pfds.push_back({.fd = fd, .events = POLLRDHUP, .revents = 0});
  for (int fd : slow) pfds.push_back({.fd = fd, .events = POLLRDHUP, .revents = 0});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pfds.size() > 16 && std::chrono::steady_clock::now() < deadline) {
    (void)::poll(pfds.data(), pfds.size(), 50);
    std::erase_if(pfds, [](const pollfd& p) { return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0; });
  }
  int good = dialRaw();
  Duration took = timeToAnswer(good, 5s);
  stop = true;
  trickle.join();
  EXPECT_LT(took, 1s) << "a whole request waited behind connections that sent none";
  std::printf("whole request answered after %lld us\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  ::close(good);
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
}

TEST_F(HTTPServer, ConnectionWithoutAnIOContextIsClosedAndTheServerGoesOn) {
  // Out of descriptors, a connection's I/O context cannot be made: that
  // connection is closed and its place freed, the server serves the next.
  start({.Routes = {{"GET", "/quick", text("quick")}}, .MaxConns = 1});
  detail::FailIOContextsForTesting(3);
  for (int i = 0; i < 3; ++i) {
    int fd = dialRaw();
    static constexpr std::string_view head = "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "connection " << i << " neither answered nor closed";
    char buf[64];
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0) << "connection " << i << " was served without a context";
    ::close(fd);
  }
  detail::FailIOContextsForTesting(0);
  auto r = send("GET", "/quick");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(http::ReadAll(*r->Body).value_or("?"), "quick");
}

TEST_F(HTTPServer, TricklingBodyTimesOut) {
  std::promise<std::string> got;
  start({.Routes = {{"POST", "/body", [&](Request& req, ResponseWriter& w) {
                       auto b = req.ReadBody();
                       got.set_value(b ? "read" : b.error().message());
                       (void)Reply(w, b ? 200 : 408, "");
                     }}},
         .ReadBodyTimeout = 300ms});
  int fd = dialRaw();
  std::string head = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_THAT(f.get(), testing::HasSubstr("timed out"));
  ::close(fd);
}

TEST_F(HTTPServer, PeerCloseEndsTheRequestContext) {
  std::promise<bool> ended;
  std::promise<void> entered;
  start({.Routes = {{"GET", "/wait", [&](Request& req, ResponseWriter&) {
                       entered.set_value();
                       ended.set_value(!req.Ctx.Sleep(30s));
                     }}},
         .EndOnPeerClose = true});
  int fd = dialRaw();
  std::string head = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  entered.get_future().wait();
  ::close(fd);
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(HTTPServerOptions, RefusesBadOptions) {
  EXPECT_FALSE(NewServer({.Addr = "127.0.0.1"}));
  EXPECT_FALSE(NewServer({.Addr = "example.com:80"}));
  EXPECT_FALSE(NewServer({.Routes = {{"GET", "noslash", text("")}}}));
  EXPECT_FALSE(NewServer({.Routes = {{"GET", "/", nullptr}}}));
  EXPECT_FALSE(NewServer({.Addr = "unix:/" + std::string(200, 'x')}));
  EXPECT_FALSE(NewServer({.TLSCertPEM = "not a certificate", .TLSKeyPEM = "nor a key"}));
  EXPECT_FALSE(NewServer({.ReadBodyTimeout = -1s}));
}

}  // namespace
}  // namespace base::httpserver
