#include "qev-executor-sdk/channel/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "base/net/urlcheck.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeExecutor;

TEST(ChannelURLTest, Table) {
  struct Case {
    const char* addr;
    ChannelTarget target;
    const char* want;  // the address dialed, or the error text
    bool ok;
    const char* socket = "";
  };
  const ChannelTarget control{.Channel = "control"};
  const ChannelTarget mcp{.Channel = "mcp", .SessionID = "s 1", .ServerKey = "k&y"};
  const Case cases[] = {
      {"wss://Exec.example:443/v1/ws?z=1&a=2", control, "wss://Exec.example:443/v1/ws?z=1&a=2", true},
      {"WSS://exec.example/v1/ws?z=1&a=2", control, "wss://exec.example/v1/ws?z=1&a=2", true},
      {"wss://exec.example/v1/ws?z=1&channel=control&a=2", mcp,
       "wss://exec.example/v1/ws?a=2&channel=mcp&server_key=k%26y&session_id=s+1&z=1", true},
      {"unix:///run/exec.sock?v=2", control, "ws://local/?v=2", true, "/run/exec.sock"},
      {"unix:///run/exec.sock", mcp, "ws://local/?channel=mcp&server_key=k%26y&session_id=s+1", true,
       "/run/exec.sock"},
      {"http://exec.example/v1/ws", control, "qevexecutor: channel URL must use ws, wss, unix or npipe", false},
      {"exec.example/ws", control, "qevexecutor: channel URL must use ws, wss, unix or npipe", false},
      {"ws://exa mple", control, "qevexecutor: invalid channel URL: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = detail::channelURL(c.addr, c.target);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->URL, c.want);
      EXPECT_EQ(got->SocketPath, c.socket);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
  }
}

TEST(PipePathTest, Table) {
  for (const char* in : {R"(\\.\pipe\exec)", "//./pipe/exec", "/./pipe/exec", "exec"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(detail::pipePath(in).value(), R"(\\.\pipe\exec)");
  }
  for (const char* in : {R"(\\.\pipe\)", "//./pipe/", "//./pipe/a/b", R"(\\.\pipe\a\b)", "", "a/b"}) {
    SCOPED_TRACE(in);
    auto r = detail::pipePath(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "qevexecutor: invalid named pipe " + base::Quote(in));
  }
  // An npipe address is understood but never dialed here.
  auto c = detail::dialWebSocket(base::Context::Background(), {}, "npipe:////./pipe/exec?v=1", "tok",
                                 "qev.executor.v1.1", {.Channel = "control"});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), ErrNamedPipeUnsupported));
  EXPECT_TRUE(c.error().message().starts_with("qevexecutor: websocket dial: ")) << c.error().message();
}

// A dial of the fake's channel with a token it issued.
struct Dialed {
  std::unique_ptr<Conn> conn;
  std::shared_ptr<testsupport::FakeChannel> ch;
};

Dialed dialFake(FakeExecutor& fx, const ChannelTarget& target = {.Channel = "control"}) {
  ExecutorTokenResponse tok{.Token = fx.IssueToken(), .WSURL = fx.ChannelURL()};
  auto conn = WebSocketDialer({.ExtraCAPEM = fx.CAPEM()})(base::Context::Background(), tok, "qev.executor.v1.1",
                                                           target);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  if (!conn) return {};
  return {std::move(*conn), fx.WaitChannel(5s)};
}

TEST(WebSocketDialerTest, BearerTargetsAndTransports) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    FakeExecutor::Options opts;
  };
  const Case cases[] = {
      {"tcp", {}},
      {"tls", {.TLS = true}},
      {"unix", {.UnixPath = dir.Join("exec.sock")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fx = FakeExecutor::Start(c.opts).value();
    auto d = dialFake(*fx, {.Channel = "mcp", .SessionID = "ses_1", .ServerKey = "files"});
    ASSERT_TRUE(d.ch);
    EXPECT_EQ(d.ch->Channel, "mcp");
    EXPECT_EQ(d.ch->SessionID, "ses_1");
    EXPECT_EQ(d.ch->ServerKey, "files");
    EXPECT_EQ(d.ch->UpgradeRequest().Header.Get("Authorization"), "Bearer " + d.ch->Token);
    EXPECT_EQ(d.ch->UpgradeRequest().Header.Get("Sec-WebSocket-Protocol"), "qev.executor.v1.1");
    EXPECT_EQ(d.conn->Subprotocol(), "qev.executor.v1.1");
    ASSERT_FALSE(d.conn->Write(base::Context::Background(), "ping"));
    EXPECT_EQ(d.ch->Next(5s), "ping");
    ASSERT_FALSE(d.ch->Send("pong"));
    EXPECT_EQ(d.conn->Read(base::Context::Background()).value(), "pong");
  }
}

TEST(WebSocketDialerTest, RefusalsAndSubprotocol) {
  auto fx = FakeExecutor::Start({}).value();
  const ChannelTarget control{.Channel = "control"};
  auto dial = WebSocketDialer({});
  // A token the service never issued: the upgrade is refused.
  auto bad = dial(base::Context::Background(), {.Token = "forged", .WSURL = fx->ChannelURL()}, "qev.executor.v1.1",
                  control);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("qevexecutor: websocket dial: ")) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("forged"), std::string::npos);
  // An empty token sends no Authorization header at all.
  auto none = dial(base::Context::Background(), {.WSURL = fx->ChannelURL()}, "qev.executor.v1.1", control);
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(fx->Server().Requests().back().Header.Has("Authorization"));
  // A refused upgrade.
  fx->RefuseUpgrade(503);
  auto refused = dial(base::Context::Background(), {.Token = fx->IssueToken(), .WSURL = fx->ChannelURL()},
                      "qev.executor.v1.1", control);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("qevexecutor: websocket dial: "));
  fx->RefuseUpgrade(0);

  struct Case {
    std::optional<std::string> selected;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, R"(qevexecutor: harness selected subprotocol "", need qev.executor.v1.1)"},
      {"qev.executor.v1", R"(qevexecutor: harness selected subprotocol "qev.executor.v1", need qev.executor.v1.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    fx->SelectSubprotocol(c.selected);
    auto conn = dial(base::Context::Background(), {.Token = fx->IssueToken(), .WSURL = fx->ChannelURL()},
                     "qev.executor.v1.1", control);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.want);
    auto ch = fx->WaitChannel(5s);
    ASSERT_TRUE(ch);
    ASSERT_TRUE(ch->WaitGone(5s));
    ASSERT_TRUE(ch->ClientClose());
    EXPECT_EQ(ch->ClientClose()->Code, 1008);
    EXPECT_EQ(ch->ClientClose()->Reason, "qev.executor.v1.1 required");
  }
}

TEST(WebSocketDialerTest, PlainAddressRefusedBeforeAnySocket) {
  // Nothing listens at these names; the refusal comes before any lookup.
  for (const char* addr : {"ws://executor.invalid/v1/ws", "ws://10.255.255.1:9/ws"}) {
    SCOPED_TRACE(addr);
    auto conn = WebSocketDialer({})(base::Context::Background(), {.Token = "secret-token", .WSURL = addr},
                                    "qev.executor.v1.1", {.Channel = "control"});
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(base::Is(conn.error(), base::urlcheck::ErrPlainBearer)) << conn.error().message();
    EXPECT_EQ(conn.error().message().find("secret-token"), std::string::npos);
  }
}

TEST(WSConnTest, ReadLimit) {
  auto fx = FakeExecutor::Start({}).value();
  {
    auto d = dialFake(*fx);
    ASSERT_TRUE(d.ch);
    std::string exact(MaxChannelMessage, 'x');
    // Large frames do not fit the socket buffers: the fake sends them while the client reads.
    std::jthread sender([&] {
      (void)d.ch->Send(exact);
      (void)d.ch->Send(exact + "x");
    });
    EXPECT_EQ(d.conn->Read(base::Context::Background()).value().size(), MaxChannelMessage);
    auto over = d.conn->Read(base::Context::Background());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(base::As<CloseError>(over.error()), nullptr);
    ASSERT_TRUE(d.ch->WaitGone(5s));
    EXPECT_EQ(d.ch->ClientClose()->Code, 1009);
  }
}

TEST(WSConnTest, CloseDropAndWrite) {
  auto fx = FakeExecutor::Start({}).value();
  {
    auto d = dialFake(*fx);
    ASSERT_TRUE(d.ch);
    // The fake's close waits for the answer that the client's read gives.
    std::jthread closer([&] { d.ch->Close(4004, "replaced by a newer connection"); });
    auto r = d.conn->Read(base::Context::Background());
    ASSERT_FALSE(r.has_value());
    const CloseError* ce = base::As<CloseError>(r.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code, 4004);
    EXPECT_NE(ce->Reason.find("replaced by a newer connection"), std::string::npos) << ce->Reason;
    EXPECT_TRUE(r.error().message().starts_with("qevexecutor: connection closed: 4004 ")) << r.error().message();
  }
  {
    // A drop without a close frame is not a CloseError.
    auto d = dialFake(*fx);
    ASSERT_TRUE(d.ch);
    d.ch->Drop();
    auto r = d.conn->Read(base::Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(base::As<CloseError>(r.error()), nullptr);
  }
  {
    // A context that has already ended writes nothing; one that ends later
    // keeps its deadline only.
    auto d = dialFake(*fx);
    ASSERT_TRUE(d.ch);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    EXPECT_TRUE(base::Is(d.conn->Write(ctx, "never"), base::Canceled));
    auto [live, cancelLive] = base::WithTimeout(base::Context::Background(), 5s);
    ASSERT_FALSE(d.conn->Write(live, "sent"));
    cancelLive();
    EXPECT_EQ(d.ch->Next(5s), "sent");
    EXPECT_FALSE(d.conn->Close(1000, "bye"));
    ASSERT_TRUE(d.ch->WaitGone(5s));
    EXPECT_EQ(d.ch->ClientClose()->Code, 1000);
  }
}

}  // namespace
}  // namespace qevexecutor
