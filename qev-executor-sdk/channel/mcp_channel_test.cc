#include "qev-executor-sdk/channel/mcp_channel.h"

#include <gtest/gtest.h>

#include <future>

#include "testsupport/fake_executor.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeExecutor;

// The client side an mcp channel needs, over the fake service.
class FakeSource final : public MCPChannelSource {
 public:
  explicit FakeSource(FakeExecutor& fx) : fx_(fx) {
    opts_.Dial = [this](const base::Context& ctx, const ExecutorTokenResponse& tok, const std::string& sub,
                        const ChannelTarget& target) {
      offered.push_back(sub);
      return WebSocketDialer({})(ctx, tok, sub, target);
    };
  }
  bool mcpStopped() override { return stopped; }
  base::Result<ExecutorTokenResponse> mcpToken(const base::Context&) override {
    ++tokens;
    if (tokenErr) return tokenErr;
    return ExecutorTokenResponse{
        .Token = fx_.IssueToken(), .ExpiresIn = 3600, .WSURL = wsURL.value_or(fx_.ChannelURL()), .ChannelScope = scope};
  }
  const Options& mcpOptions() override { return opts_; }
  int64_t mcpRegisteredFrameLimit() override { return limit; }

  Options& opts() { return opts_; }
  bool stopped = false;
  int tokens = 0;
  base::Error tokenErr;
  std::optional<std::string> wsURL;
  std::vector<std::string> scope;
  int64_t limit = 0;
  std::vector<std::string> offered;

 private:
  FakeExecutor& fx_;
  Options opts_;
};

class MCPChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fx = FakeExecutor::Start({});
    ASSERT_TRUE(fx) << fx.error().message();
    fx_ = std::move(*fx);
    src_ = std::make_unique<FakeSource>(*fx_);
  }
  base::Result<std::unique_ptr<MCPChannel>> open(std::string_view session = " s1 ", std::string_view key = "fs") {
    return detail::openMCPChannel(*src_, base::Context::Background(), session, key);
  }
  std::unique_ptr<FakeExecutor> fx_;
  std::unique_ptr<FakeSource> src_;
};

TEST_F(MCPChannelTest, OpensWithTargetSubprotocolAndRelays) {
  src_->opts().Protocol = "qev.executor.v1";  // the control channel's choice does not matter
  auto ch = open();
  ASSERT_TRUE(ch) << ch.error().message();
  auto fch = fx_->WaitChannel(5s);
  ASSERT_TRUE(fch);
  EXPECT_EQ(fch->Channel, "mcp");
  EXPECT_EQ(fch->SessionID, " s1 ");  // untrimmed
  EXPECT_EQ(fch->ServerKey, "fs");
  EXPECT_EQ(src_->offered, std::vector<std::string>{"qev.executor.v1.1"});

  ASSERT_FALSE((*ch)->conn().Write(base::Context::Background(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  EXPECT_EQ(fch->Next(5s), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_FALSE(fch->Send("pong"));
  EXPECT_EQ((*ch)->conn().Read(base::Context::Background()).value(), "pong");

  EXPECT_FALSE((*ch)->Close());
  ASSERT_TRUE(fch->WaitGone(5s));
  auto cc = fch->ClientClose();
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->Code, 1000);
  EXPECT_EQ(cc->Reason, "mcp channel closed");
}

TEST_F(MCPChannelTest, Refusals) {
  struct Case {
    const char* name;
    std::string session, key;
    std::function<void(FakeSource&)> setup;
    std::string want;
    int tokens;  // token requests made
  };
  const base::Error tokenErr = base::New("qevexecutor: token request: HTTP 500");
  const Case cases[] = {
      {"blank session", "   ", "fs", nullptr, "qevexecutor: sessionID is required", 0},
      {"blank key", "s1", "\t", nullptr, "qevexecutor: serverKey is required", 0},
      {"stopped", "s1", "fs", [](FakeSource& s) { s.stopped = true; }, ErrClientStopped.message(), 0},
      {"token failed", "s1", "fs", [&](FakeSource& s) { s.tokenErr = tokenErr; }, tokenErr.message(), 1},
      {"control scope", "s1", "fs", [](FakeSource& s) { s.scope = {"control"}; },
       "qevexecutor: executor token does not allow the mcp channel", 1},
      {"dial failed", "s1", "fs", [](FakeSource& s) { s.wsURL = "http://127.0.0.1:1/x"; },
       "qevexecutor: mcp channel dial: qevexecutor: channel URL must use ws, wss, unix or npipe", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    src_ = std::make_unique<FakeSource>(*fx_);
    if (c.setup) c.setup(*src_);
    auto ch = open(c.session, c.key);
    ASSERT_FALSE(ch);
    EXPECT_TRUE(ch.error().message().starts_with(c.want)) << ch.error().message();
    EXPECT_EQ(src_->tokens, c.tokens);
  }
  // The token's error comes back unchanged.
  src_ = std::make_unique<FakeSource>(*fx_);
  src_->tokenErr = tokenErr;
  EXPECT_TRUE(base::Is(open().error(), tokenErr));

  // Scopes naming mcp, or none at all, allow it; WSURL replaces the token's address.
  for (std::vector<std::string> scope : {std::vector<std::string>{}, std::vector<std::string>{"control", "mcp"}}) {
    src_ = std::make_unique<FakeSource>(*fx_);
    src_->scope = scope;
    src_->wsURL = "ws://127.0.0.1:1/unused";
    src_->opts().WSURL = fx_->ChannelURL();
    auto ch = open();
    ASSERT_TRUE(ch) << ch.error().message();
    (void)(*ch)->Close();
  }
}

TEST_F(MCPChannelTest, FrameLimit) {
  EXPECT_EQ(detail::mcpFrameLimit(0), 8388608u);
  EXPECT_EQ(detail::mcpFrameLimit(-1), 8388608u);
  EXPECT_EQ(detail::mcpFrameLimit(1048576), 1048576u);

  struct Case {
    int64_t registered;
    size_t send;
    bool ok;
  };
  const Case cases[] = {{1048576, 1048576, true}, {1048576, 2 << 20, false}, {0, 8 << 20, true}, {0, (8 << 20) + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.registered << " " << c.send);
    src_->limit = c.registered;
    auto ch = open();
    ASSERT_TRUE(ch) << ch.error().message();
    auto fch = fx_->WaitChannel(5s);
    ASSERT_TRUE(fch);
    // The send blocks until the client reads, so it runs beside the read.
    auto sent = std::async(std::launch::async, [&] { return fch->Send(std::string(c.send, 'x')); });
    auto got = (*ch)->conn().Read(base::Context::Background());
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->size(), c.send);
    }
    (void)(*ch)->Close();
    fch->Drop();
    (void)sent.get();
  }
}

}  // namespace
}  // namespace qevexecutor
