#include "testsupport/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using base::Context;

std::unique_ptr<FakeServer> start(bool tls) {
  auto s = FakeServer::Start({.TLS = tls});
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

base::Result<base::http::Response> post(base::http::Transport& t, const std::string& url, std::string body) {
  base::http::Request r;
  r.Method = "POST";
  r.URL = url;
  r.Header.Set("Content-Type", "application/json");
  r.SetBody(std::move(body));
  return t.Do(Context::Background(), std::move(r));
}

TEST(FakeServer, RecordsRequestsAndAnswersFromScript) {
  auto fs = start(false);
  fs->Handle("POST", "/v1/token", [](const RecordedRequest& req, base::httpserver::ResponseWriter& w) {
    (void)base::httpserver::Reply(w, 200, "{\"token\":\"t\",\"echo\":" + req.Body + "}", "application/json");
  });
  auto t = base::http::NewCurlTransport();
  ASSERT_TRUE(t);
  auto resp = post(**t, fs->URL() + "/v1/token?x=1", "{\"a\":1}");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(base::http::ReadAll(*resp->Body).value_or("?"), "{\"token\":\"t\",\"echo\":{\"a\":1}}");

  resp = post(**t, fs->URL() + "/unscripted", "{}");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 404);

  auto reqs = fs->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/v1/token");
  EXPECT_EQ(reqs[0].RawQuery, "x=1");
  EXPECT_EQ(reqs[0].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Body, "{\"a\":1}");
  EXPECT_EQ(reqs[1].Path, "/unscripted");
}

TEST(FakeServer, RecordsWebSocketFramesBothWays) {
  auto fs = start(false);
  fs->HandleWS(
      "/channel",
      [](const Context& ctx, FakeWS& ws) {
        auto m = ws.Read(ctx);
        if (!m) return;
        (void)ws.WriteText(ctx, "ack:" + m->Data);
        (void)ws.Close(4004, "replaced");
      },
      {.Subprotocols = {"qev.executor.v1.1"}});
  auto ctx = Context::Background();
  auto c = base::ws::Conn::Dial(ctx, fs->WSURL() + "/channel", {.Subprotocols = {"qev.executor.v1.1"}});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE((*c)->WriteText(ctx, "hello"));
  auto m = (*c)->Read(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Data, "ack:hello");
  auto end = (*c)->Read(ctx);
  ASSERT_FALSE(end);
  auto* ce = base::As<base::ws::CloseError>(end.error());
  ASSERT_NE(ce, nullptr) << end.error().message();
  EXPECT_EQ(ce->Code, 4004);

  ASSERT_TRUE(fs->WaitFrames(2, 2s));
  auto frames = fs->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].FromClient);
  EXPECT_EQ(frames[0].Data, "hello");
  EXPECT_FALSE(frames[1].FromClient);
  EXPECT_EQ(frames[1].Path, "/channel");
}

TEST(FakeServer, HTTPSWithTheTestCA) {
  auto fs = start(true);
  fs->Handle("GET", "/", [](const RecordedRequest&, base::httpserver::ResponseWriter& w) {
    (void)base::httpserver::Reply(w, 200, "secure");
  });
  ASSERT_THAT(fs->URL(), testing::StartsWith("https://127.0.0.1:"));

  auto trusting = base::http::NewCurlTransport({.ExtraCAPEM = fs->CAPEM()});
  ASSERT_TRUE(trusting) << trusting.error().message();
  base::http::Request r;
  r.URL = fs->URL() + "/";
  auto resp = (*trusting)->Do(Context::Background(), std::move(r));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(base::http::ReadAll(*resp->Body).value_or("?"), "secure");

  auto plain = base::http::NewCurlTransport();
  ASSERT_TRUE(plain);
  base::http::Request r2;
  r2.URL = fs->URL() + "/";
  EXPECT_FALSE((*plain)->Do(Context::Background(), std::move(r2))) << "an unknown CA is refused";
}

TEST(FakeServer, WSSWithTheTestCA) {
  auto fs = start(true);
  fs->HandleWS("/ws", [](const Context& ctx, FakeWS& ws) {
    while (auto m = ws.Read(ctx)) (void)ws.WriteText(ctx, m->Data);
  });
  auto ctx = Context::Background();
  auto c = base::ws::Conn::Dial(ctx, fs->WSURL() + "/ws", {.ExtraCAPEM = fs->CAPEM()});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE((*c)->WriteText(ctx, "over tls"));
  auto m = (*c)->Read(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Data, "over tls");
  EXPECT_FALSE((*c)->Close(base::ws::CloseNormal, ""));

  EXPECT_FALSE(base::ws::Conn::Dial(ctx, fs->WSURL() + "/ws")) << "an unknown CA is refused";
}

}  // namespace
}  // namespace testsupport
