#include "base/net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/httpserver.h"
#include "base/mutex.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

class HTTPClient : public testing::Test {
 protected:
  void serve(std::vector<httpserver::Route> routes) {
    httpserver::Options o;
    o.Routes = std::move(routes);
    auto s = httpserver::NewServer(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    if (server_) server_->Close();
  }
  std::shared_ptr<Transport> transport(CurlOptions o = {}) {
    auto t = NewCurlTransport(std::move(o));
    EXPECT_TRUE(t) << t.error().message();
    return *t;
  }
  std::string url(std::string_view path) const { return server_->URL() + std::string(path); }
  static Request get(std::string u) {
    Request r;
    r.URL = std::move(u);
    return r;
  }

  std::unique_ptr<httpserver::Server> server_;
};

TEST_F(HTTPClient, StreamsTheBodyAndHeaders) {
  serve({{"GET", "/s", [](httpserver::Request&, httpserver::ResponseWriter& w) {
            w.Header().Set("X-Kind", "stream");
            for (int i = 0; i < 3; ++i) (void)w.Write("part" + std::to_string(i) + ";");
          }}});
  auto resp = transport()->Do(Context::Background(), get(url("/s")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Header.Get("x-kind"), "stream");
  auto body = ReadAll(*resp->Body);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "part0;part1;part2;");
}

// Bytes go straight into the reader's buffer when it waits, into the
// transfer's own buffer when they outrun it, and stay in the socket once a
// waiting reader's buffer is full: every mix must keep them whole and in order.
TEST_F(HTTPClient, LargeBodyArrivesWholeForEveryReadSize) {
  std::string want(3 << 20, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  serve({{"GET", "/big", [want](httpserver::Request&, httpserver::ResponseWriter& w) {
            // Pieces of uneven sizes, so frames and reads never line up.
            for (size_t off = 0, piece = 1; off < want.size(); off += piece, piece = piece * 3 % 200003 + 1)
              if (w.Write(std::string_view(want).substr(off, piece))) return;
          }}});
  struct Case {
    size_t receive;  // the transport's receive buffer (0: libcurl's)
    size_t read;     // the reader's buffer
  };
  for (const Case& c : {Case{0, 1}, Case{0, 4093}, Case{0, 64 << 10}, Case{256 << 10, 100}, Case{256 << 10, 256 << 10},
                        Case{256 << 10, 3 << 20}}) {
    SCOPED_TRACE(testing::Message() << "receive " << c.receive << " read " << c.read);
    auto resp = transport({.ReceiveBufferBytes = c.receive})->Do(Context::Background(), get(url("/big")));
    ASSERT_TRUE(resp) << resp.error().message();
    std::string got;
    std::vector<char> buf(c.read);
    for (;;) {
      auto n = resp->Body->Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      ASSERT_LE(*n, c.read);
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the body's bytes differ";
  }
}

TEST_F(HTTPClient, SendsABodyOfExactLength) {
  serve({{"", "/echo", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
            auto b = req.ReadBody();
            w.Header().Set("X-Method", req.Method);
            w.Header().Set("X-Type", req.Header.Get("Content-Type"));
            (void)httpserver::Reply(w, 200, b ? *b : "error", "");
          }}});
  auto t = transport();
  struct Case {
    std::string method;
    std::string body;
    int64_t declared;
    bool ok;
  };
  std::string big(300 * 1024, 'z');
  for (const Case& tc : {Case{"POST", "hello", 5, true}, Case{"PUT", big, static_cast<int64_t>(big.size()), true},
                         Case{"POST", "", 0, true}, Case{"POST", "short", 9, false},
                         Case{"POST", "too long", 3, false}}) {
    SCOPED_TRACE(tc.method + " declared " + std::to_string(tc.declared));
    Request r = get(url("/echo"));
    r.Method = tc.method;
    r.Body = std::make_unique<StringReader>(tc.body);
    r.BodyLength = tc.declared;
    auto resp = t->Do(Context::Background(), std::move(r));
    if (!tc.ok) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(Is(resp.error(), ErrBodyLength)) << resp.error().message();
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Header.Get("X-Method"), tc.method);
    EXPECT_EQ(resp->Header.Get("X-Type"), "");  // no form type made up by the transport
    EXPECT_EQ(ReadAll(*resp->Body).value_or("?"), tc.body);
  }
}

TEST_F(HTTPClient, DoesNotFollowRedirectsUnlessAsked) {
  serve({{"GET", "/a", [](httpserver::Request&, httpserver::ResponseWriter& w) {
            w.Header().Set("Location", "/b");
            (void)httpserver::Reply(w, 302, "moved");
          }},
         {"GET", "/b", [](httpserver::Request&, httpserver::ResponseWriter& w) {
            (void)httpserver::Reply(w, 200, "here");
          }}});
  auto t = transport();
  auto resp = t->Do(Context::Background(), get(url("/a")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 302);
  EXPECT_EQ(resp->Header.Get("Location"), "/b");
  EXPECT_EQ(ReadAll(*resp->Body).value_or("?"), "moved");

  Request follow = get(url("/a"));
  follow.FollowRedirects = true;
  resp = t->Do(Context::Background(), std::move(follow));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(ReadAll(*resp->Body).value_or("?"), "here");
}

TEST_F(HTTPClient, CancelledContextAbortsMidBodyAtOnce) {
  serve({{"GET", "/slow", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
            (void)w.Write("first");
            req.Ctx.Sleep(10s);  // until the server closes
          }}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto resp = transport()->Do(ctx, get(url("/slow")));
  ASSERT_TRUE(resp) << resp.error().message();
  char buf[64];
  auto n = resp->Body->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "first");

  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto more = resp->Body->Read(buf);
  canceller.join();
  ASSERT_FALSE(more);
  EXPECT_TRUE(Is(more.error(), Canceled)) << more.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(HTTPClient, TimesOutWaitingForHeaders) {
  serve({{"GET", "/late", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
            req.Ctx.Sleep(10s);
            (void)httpserver::Reply(w, 200, "late");
          }}});
  auto start = std::chrono::steady_clock::now();
  auto resp = transport({.ResponseHeaderTimeout = 100ms})->Do(Context::Background(), get(url("/late")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrHeaderTimeout)) << resp.error().message();
  EXPECT_TRUE(IsTimeout(resp.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(HTTPClient, WholeRequestTimeoutAndContextDeadline) {
  serve({{"GET", "/late", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
            (void)w.Write("x");
            req.Ctx.Sleep(10s);
          }}});
  auto t = transport();
  // The limit may strike before or after the headers: either way it is a time-out.
  auto fetch = [&](const Context& ctx, Duration timeout) -> Error {
    Request r = get(url("/late"));
    r.Timeout = timeout;
    auto resp = t->Do(ctx, std::move(r));
    if (!resp) return resp.error();
    auto body = ReadAll(*resp->Body);
    return body ? Error() : body.error();
  };
  auto start = std::chrono::steady_clock::now();
  Error err = fetch(Context::Background(), 100ms);
  EXPECT_TRUE(Is(err, ErrTimeout)) << err.message();
  EXPECT_TRUE(IsTimeout(err));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  err = fetch(ctx, Duration::zero());
  EXPECT_TRUE(Is(err, DeadlineExceeded)) << err.message();
  EXPECT_TRUE(IsTimeout(err));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(HTTPClient, StalledBodyFailsAtTheStallLimit) {
  // Half the announced body, then nothing.
  serve({{"GET", "/half", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
            w.Header().Set("Content-Length", "2000");
            (void)w.Write(std::string(1000, 'h'));
            req.Ctx.Sleep(30s);
          }}});
  Request r = get(url("/half"));
  r.StallTimeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto resp = transport()->Do(Context::Background(), std::move(r));
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = ReadAll(*resp->Body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(IsTimeout(body.error())) << body.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HTTPClient, CapsHeaderAndBodySize) {
  serve({{"GET", "/fat", [](httpserver::Request&, httpserver::ResponseWriter& w) {
            w.Header().Set("X-Fat", std::string(8192, 'h'));
            (void)httpserver::Reply(w, 200, "ok");
          }},
         {"GET", "/big", [](httpserver::Request&, httpserver::ResponseWriter& w) {
            (void)w.Write(std::string(100000, 'b'));
          }}});
  auto resp = transport({.MaxResponseHeaderBytes = 4096})->Do(Context::Background(), get(url("/fat")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrHeaderTooLarge)) << resp.error().message();

  resp = transport({.MaxResponseBodyBytes = 50000})->Do(Context::Background(), get(url("/big")));
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = ReadAll(*resp->Body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrBodyTooLarge)) << body.error().message();

  resp = transport()->Do(Context::Background(), get(url("/big")));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(Is(ReadAll(*resp->Body, 1000).error(), ErrBodyTooLarge));
}

TEST_F(HTTPClient, VettingHookSeesTheAddressAndCanRefuseIt) {
  std::atomic<int> hits{0};
  serve({{"GET", "/", [&](httpserver::Request&, httpserver::ResponseWriter& w) {
            ++hits;
            (void)httpserver::Reply(w, 200, "");
          }}});
  Error refused = New("address not allowed");
  std::vector<Address> seen;
  auto t = transport({.VetAddress = [&](const Address& a) -> Error {
    seen.push_back(a);
    return refused;
  }});
  auto resp = t->Do(Context::Background(), get(url("/")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), refused)) << resp.error().message();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].IP, "127.0.0.1");
  EXPECT_EQ(seen[0].Port, server_->Port());
  EXPECT_EQ(hits.load(), 0);

  auto allowed = transport({.VetAddress = [](const Address&) { return Error(); }});
  resp = allowed->Do(Context::Background(), get(url("/")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(HTTPClient, ResolveListAndIdleConnectionsPerOrigin) {
  std::mutex mu;
  std::vector<std::string> peers;
  serve({{"GET", "/", [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
            {
              // Released before answering: once the answer is out the test may
              // end and destroy the lock while this thread still runs.
              std::lock_guard lk(mu);
              peers.push_back(req.RemoteAddr);
            }
            (void)httpserver::Reply(w, 200, "ok");
          }}});
  std::string host = "pinned.test:" + std::to_string(server_->Port());
  for (size_t keep : {size_t{4}, size_t{0}}) {
    SCOPED_TRACE(keep);
    peers.clear();
    auto t = transport({.MaxIdlePerHost = keep, .IdleConnTimeout = 60s, .Resolve = {host + ":127.0.0.1"}});
    for (int i = 0; i < 2; ++i) {
      auto resp = t->Do(Context::Background(), get("http://" + host + "/"));
      ASSERT_TRUE(resp) << resp.error().message();
      ASSERT_TRUE(ReadAll(*resp->Body));
    }
    ASSERT_EQ(peers.size(), 2u);
    // A kept idle connection is reused for the same origin; none is kept with 0.
    EXPECT_EQ(peers[0] == peers[1], keep > 0);
    // Dropping the idle connections makes the next request open a fresh one.
    t->CloseIdleConnections();
    auto resp = t->Do(Context::Background(), get("http://" + host + "/"));
    ASSERT_TRUE(resp) << resp.error().message();
    ASSERT_TRUE(ReadAll(*resp->Body));
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_NE(peers[2], peers[1]);
  }
}

// Failures before the request left are marked, so callers may repeat the
// request without fearing the peer acted on it; later failures are not.
TEST_F(HTTPClient, MarksFailuresBeforeTheRequestLeft) {
  serve({{"POST", "/drop", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
            (void)req.ReadBody();
            w.Abort();
          }}});
  // A port that was free a moment ago refuses the connection.
  uint16_t closedPort = 0;
  {
    auto s = httpserver::NewServer({});
    ASSERT_TRUE(s);
    closedPort = (*s)->Port();
    (*s)->Close();
  }
  Request refused = get("http://127.0.0.1:" + std::to_string(closedPort) + "/");
  auto resp = transport()->Do(Context::Background(), std::move(refused));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrNotSent)) << resp.error().message();
  EXPECT_TRUE(Is(resp.error(), ErrNetwork)) << resp.error().message();

  // A TLS handshake with a plain HTTP server fails before the request is written.
  std::string tlsURL = url("/drop");
  tlsURL.replace(0, 4, "https");
  resp = transport()->Do(Context::Background(), get(tlsURL));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrNotSent)) << resp.error().message();

  Request sent = get(url("/drop"));
  sent.Method = "POST";
  sent.SetBody("payload");
  resp = transport()->Do(Context::Background(), std::move(sent));
  ASSERT_FALSE(resp);
  EXPECT_FALSE(Is(resp.error(), ErrNotSent)) << resp.error().message();
  // A connection dropped after the request left is still a network failure.
  EXPECT_TRUE(Is(resp.error(), ErrNetwork)) << resp.error().message();
}

TEST_F(HTTPClient, TraceFollowsTheExchangePhases) {
  // The handler sees the phase the client reached once the request is in.
  std::shared_ptr<Trace> seen;
  std::atomic<int> atHandler{-1};
  serve({{"", "/t", [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
            (void)req.ReadBody();
            for (int i = 0; i < 2000 && seen->Current() != Phase::WaitingForResponse; ++i)
              std::this_thread::sleep_for(1ms);
            atHandler = static_cast<int>(seen->Current());
            (void)httpserver::Reply(w, 200, "ok", "");
          }}});
  auto t = transport();
  for (bool withBody : {false, true}) {
    SCOPED_TRACE(withBody ? "POST" : "GET");
    seen = std::make_shared<Trace>();
    EXPECT_EQ(PhaseWord(seen->Current()), "before_connection");
    Request r = get(url("/t"));
    if (withBody) {
      r.Method = "POST";
      r.SetBody("payload");
    }
    auto resp = t->Do(WithTrace(Context::Background(), seen), std::move(r));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(atHandler, static_cast<int>(Phase::WaitingForResponse));
    EXPECT_EQ(PhaseWord(seen->Current()), "reading_response");
  }
  EXPECT_EQ(TraceOf(Context::Background()), nullptr);

  // Refused before a connection: the phase stays where it began.
  uint16_t closedPort = 0;
  {
    auto s = httpserver::NewServer({});
    ASSERT_TRUE(s);
    closedPort = (*s)->Port();
    (*s)->Close();
  }
  auto tr = std::make_shared<Trace>();
  auto resp = t->Do(WithTrace(Context::Background(), tr), get("http://127.0.0.1:" + std::to_string(closedPort) + "/"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(tr->Current(), Phase::BeforeConnection);
}

TEST_F(HTTPClient, ProxyIsTheCallersDecisionAlone) {
  std::promise<std::string> proxied;
  serve({{"GET", "/", [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
            if (req.Target.starts_with("http://")) proxied.set_value(req.Target);
            (void)httpserver::Reply(w, 200, "via");
          }}});
  auto viaProxy = transport({.Proxy = [&](const Request&) -> Result<std::string> { return server_->URL(); }});
  auto resp = viaProxy->Do(Context::Background(), get("http://upstream.invalid/x?q=1"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(proxied.get_future().get(), "http://upstream.invalid/x?q=1");

  // A proxy named by the environment is not used when the decision is "direct".
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto direct = transport({.Proxy = [](const Request&) -> Result<std::string> { return std::string(); }});
  resp = direct->Do(Context::Background(), get(url("/")));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 200);
}

TEST_F(HTTPClient, StatusErrorCarriesStatusAndBody) {
  serve({{"GET", "/busy", [](httpserver::Request&, httpserver::ResponseWriter& w) {
            w.Header().Set("Retry-After", "3");
            (void)httpserver::Reply(w, 503, "{\"error\":\"busy\"}", "application/json");
          }}});
  auto resp = transport()->Do(Context::Background(), get(url("/busy")));
  ASSERT_TRUE(resp);
  Error err = Wrap(ErrorFromResponse(*resp, "daemon api"), "reading sessions");
  auto* se = As<StatusError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status, 503);
  EXPECT_EQ(se->Header.Get("Retry-After"), "3");
  EXPECT_EQ(se->Body, "{\"error\":\"busy\"}");
  EXPECT_EQ(err.message(), "reading sessions: daemon api: HTTP 503");
}

TEST_F(HTTPClient, ErrorsNameTheRequestWithoutItsQuery) {
  auto t = transport({.ConnectTimeout = 500ms});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto resp = t->Do(ctx, get("http://127.0.0.1:1/p?token=secret"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), Canceled));
  resp = t->Do(Context::Background(), get("http://127.0.0.1:1/p?token=secret"));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), testing::HasSubstr("GET http://127.0.0.1:1/p"));
  EXPECT_THAT(resp.error().message(), testing::Not(testing::HasSubstr("secret")));
  EXPECT_FALSE(t->Do(Context::Background(), get("file:///etc/passwd")));
}

// Hands out its pieces in turn, then ends, fails with Fail, or (Block)
// waits until Stop.
class ScriptedReader final : public Reader {
 public:
  std::vector<std::string> Pieces;
  Error Fail;
  bool Block = false;

  Result<size_t> Read(std::span<char> buf) override {
    if (next_ < Pieces.size()) {
      const std::string& p = Pieces[next_];
      size_t n = std::min(buf.size(), p.size() - off_);
      std::memcpy(buf.data(), p.data() + off_, n);
      if ((off_ += n) == p.size()) ++next_, off_ = 0;
      return n;
    }
    if (Block) {
      std::lock_guard lk(mu_);
      while (!stopped_) cv_.Wait(mu_);
      return Canceled;
    }
    if (Fail) return Fail;
    return size_t{0};
  }
  void Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.Broadcast();
  }

 private:
  size_t next_ = 0, off_ = 0;
  Mutex mu_;
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

TEST(HTTPRelay, HandsOnEveryByteInOrderWithinTheChunk) {
  std::string want(100000, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i * 31 + i / 251);
  for (size_t chunk : {size_t{7}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    StringReader r(want);
    std::string got;
    size_t largest = 0;
    auto end = Relay(
        r, chunk,
        [&](std::string_view p) {
          got.append(p);
          largest = std::max(largest, p.size());
          return Error();
        },
        [] {});
    EXPECT_FALSE(end.ReadErr);
    EXPECT_FALSE(end.WriteErr);
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes";
    EXPECT_LE(largest, chunk);
  }
}

TEST(HTTPRelay, ReadFailureComesAfterTheBytesBeforeIt) {
  ScriptedReader r;
  r.Pieces = {"ab", "cd"};
  r.Fail = New("source broke");
  std::string got;
  auto end = Relay(r, 64, [&](std::string_view p) { return got.append(p), Error(); }, [] {});
  EXPECT_EQ(got, "abcd");
  ASSERT_TRUE(end.ReadErr);
  EXPECT_EQ(end.ReadErr.message(), "source broke");
  EXPECT_FALSE(end.WriteErr);
}

TEST(HTTPRelay, WriteFailureStopsAWaitingRead) {
  ScriptedReader r;
  r.Pieces = {"first"};  // fills the chunk, so the other thread reads on
  r.Block = true;        // the read after it waits until stopped
  int writes = 0;
  auto end = Relay(
      r, 5, [&](std::string_view) { return ++writes, New("sink gone"); }, [&r] { r.Stop(); });
  ASSERT_TRUE(end.WriteErr);
  EXPECT_EQ(end.WriteErr.message(), "sink gone");
  EXPECT_FALSE(end.ReadErr);
  EXPECT_EQ(writes, 1) << "nothing is written after the sink failed";
}

TEST(HTTPHeaders, CaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("Set-Cookie", "a");
  h.Add("set-cookie", "b");
  h.Set("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a");
  EXPECT_THAT(h.Values("Set-Cookie"), testing::ElementsAre("a", "b"));
  h.Set("content-type", "application/json");
  EXPECT_THAT(h.Values("Content-Type"), testing::ElementsAre("application/json"));
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
}

}  // namespace
}  // namespace base::http
