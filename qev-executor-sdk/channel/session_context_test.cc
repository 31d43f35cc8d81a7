#include "qev-executor-sdk/channel/session_context.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "qev-executor-sdk/channel/client.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/fake_executor.h"

namespace qevexecutor {
namespace {

using testsupport::FakeDaemon;
using Answer = FakeDaemon::Answer;

std::string sessionJSON(const std::string& id, const std::string& grant = "g") {
  return R"({"id":")" + id + R"(","environment_id":"env","metadata":{"grant_token":")" + grant +
         R"("},"created_at":"2026-01-02T03:04:05Z","other":1})";
}

class SessionContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::FakeServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    daemon_ = std::make_unique<FakeDaemon>(*server_, "machine-token");
    auto t = base::http::NewCurlTransport();
    ASSERT_TRUE(t);
    api_ = std::make_unique<DaemonAPI>(DaemonOptions{.BaseURL = server_->URL(),
                                                     .EnvironmentKey = "machine-token",
                                                     .HTTPClient = *t,
                                                     .Clock = &clock_});
    contexts_ = std::make_unique<SessionContexts>(*api_);
  }
  base::Context ctx() { return base::Context::Background(); }

  base::FakeClock clock_;
  std::unique_ptr<testsupport::FakeServer> server_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<DaemonAPI> api_;
  std::unique_ptr<SessionContexts> contexts_;
};

TEST_F(SessionContextTest, ProcessLookupsAreCachedAndHandedOutAsCopies) {
  daemon_->PutSession(sessionJSON("s1"));
  daemon_->PutProcess("p1", "s1");
  auto a = contexts_->SessionContext(ctx(), "p1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->ID, "s1");
  EXPECT_EQ(a->EnvironmentID, "env");
  EXPECT_EQ(a->Metadata.at("grant_token"), "g");
  EXPECT_EQ(base::FormatRFC3339Nano(a->CreatedAt), "2026-01-02T03:04:05Z");
  a->Metadata["grant_token"] = "changed";

  auto b = contexts_->SessionContext(ctx(), "p1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Metadata.at("grant_token"), "g");
  auto c = contexts_->SessionContextByID(ctx(), "s1");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, *b);
  EXPECT_EQ(daemon_->TotalHits(), 1);
  EXPECT_EQ(daemon_->Hits("/processes/p1/session"), 1);
}

TEST_F(SessionContextTest, ProcessFetchOfACachedSessionKeepsTheCachedRecord) {
  daemon_->PutSession(sessionJSON("s1", "old"));
  ASSERT_TRUE(contexts_->SessionContextByID(ctx(), "s1"));
  daemon_->PutSession(sessionJSON("s1", "new"));
  daemon_->PutProcess("p1", "s1");
  auto got = contexts_->SessionContext(ctx(), "p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Metadata.at("grant_token"), "old");
  // The uncached fetch sees the change and stores nothing.
  auto fresh = contexts_->SessionContextFreshByID(ctx(), "s1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Metadata.at("grant_token"), "new");
  EXPECT_EQ(contexts_->SessionContextByID(ctx(), "s1")->Metadata.at("grant_token"), "old");
}

TEST_F(SessionContextTest, TablesForgetTheOldestInsertedEntryFirst) {
  for (int i = 0; i <= 1024; ++i) daemon_->PutSession(sessionJSON("s" + std::to_string(i)));
  daemon_->PutProcess("p0", "s0");
  ASSERT_TRUE(contexts_->SessionContext(ctx(), "p0"));  // s0 is inserted first
  for (int i = 1; i <= 1024; ++i) {
    if (i == 1000) {
      ASSERT_TRUE(contexts_->SessionContextByID(ctx(), "s0"));  // a read does not keep it
    }
    ASSERT_TRUE(contexts_->SessionContextByID(ctx(), "s" + std::to_string(i)));
  }
  EXPECT_EQ(daemon_->Hits("/sessions/s0"), 0);
  // p0 is still mapped; its session was evicted, so it is fetched by id.
  ASSERT_TRUE(contexts_->SessionContext(ctx(), "p0"));
  EXPECT_EQ(daemon_->Hits("/sessions/s0"), 1);
  EXPECT_EQ(daemon_->Hits("/processes/p0/session"), 1);
  // s1 was the oldest left and has now been pushed out by s0.
  ASSERT_TRUE(contexts_->SessionContextByID(ctx(), "s1"));
  EXPECT_EQ(daemon_->Hits("/sessions/s1"), 2);
  ASSERT_TRUE(contexts_->SessionContextByID(ctx(), "s1024"));
  EXPECT_EQ(daemon_->Hits("/sessions/s1024"), 1);
}

TEST_F(SessionContextTest, FailuresAreNeverCached) {
  struct Case {
    std::string name;
    Answer answer;
    base::Error want;  // or the text below
    std::string text;
  };
  std::vector<Case> cases = {
      {"not found", {404, {}, R"({"code":"not_found","message":"no"})"}, ErrSessionContextNotFound, ""},
      {"no id", {200, {}, R"({"environment_id":"e"})"}, {}, "qevexecutor: session context response has no id"},
      {"wrong shape", {200, {}, R"({"id":"s1","metadata":[1]})"}, {}, "qevexecutor: decode /sessions/s1: "},
      {"server error", {500, {}, "down"}, {}, "qevexecutor: daemon API returned 500: down"},
      {"oversized", {200, {}, R"({"id":"s1","x":")" + std::string(70000, 'a') + R"("})"}, {},
       "qevexecutor: /sessions/s1 response is too large"},
  };
  daemon_->PutSession(sessionJSON("s1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->Script("/sessions/s1", {c.answer});
    int before = daemon_->Hits("/sessions/s1");
    auto got = contexts_->SessionContextByID(ctx(), "s1");
    ASSERT_FALSE(got);
    if (c.want) {
      EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().message();
    } else {
      EXPECT_TRUE(got.error().message().starts_with(c.text)) << got.error().message();
    }
    EXPECT_EQ(daemon_->Hits("/sessions/s1"), before + 1);
  }
  // Nothing was kept: the next lookup asks again and succeeds.
  auto ok = contexts_->SessionContextByID(ctx(), "s1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(daemon_->Hits("/sessions/s1"), static_cast<int>(cases.size()) + 1);

  daemon_->Script("/processes/p9/session", {Answer{404, {}, ""}});
  EXPECT_TRUE(base::Is(contexts_->SessionContext(ctx(), "p9").error(), ErrSessionContextNotFound));
}

TEST_F(SessionContextTest, MissingOrNullMetadataGivesAnEmptyTable) {
  daemon_->PutSession(R"({"id":"m1"})");
  daemon_->PutSession(R"({"id":"m2","metadata":null,"created_at":null})");
  for (const char* id : {"m1", "m2"}) {
    SCOPED_TRACE(id);
    auto got = contexts_->SessionContextByID(ctx(), id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->Metadata.empty());
    EXPECT_EQ(got->CreatedAt, base::TimePoint{});
  }
}

TEST_F(SessionContextTest, FreshFetchRefusesAnotherSessionAndCachesNothing) {
  daemon_->Script("/sessions/s1", {Answer{200, {}, sessionJSON("s2")}});
  auto got = contexts_->SessionContextFreshByID(ctx(), "s1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "qevexecutor: returned session does not match the request");
  // The cached lookup goes through the same check.
  daemon_->Script("/sessions/s1", {Answer{200, {}, sessionJSON("s2")}});
  EXPECT_FALSE(contexts_->SessionContextByID(ctx(), "s1"));
  daemon_->PutSession(sessionJSON("s2"));
  ASSERT_TRUE(contexts_->SessionContextByID(ctx(), "s2"));
  EXPECT_EQ(daemon_->Hits("/sessions/s2"), 1);
}

TEST_F(SessionContextTest, UnfitIdentifiersNeverReachTheNetwork) {
  for (std::string id : {std::string(), std::string("."), std::string(".."), std::string(257, 'x'),
                         std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(base::Quote(id));
    auto p = contexts_->SessionContext(ctx(), id);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "qevexecutor: invalid process id " + base::Quote(id));
    auto s = contexts_->SessionContextByID(ctx(), id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "qevexecutor: invalid session id " + base::Quote(id));
    EXPECT_FALSE(contexts_->SessionContextFreshByID(ctx(), id));
  }
  EXPECT_TRUE(server_->Requests().empty());

  // Other bytes are escaped into one path segment.
  daemon_->PutSession(sessionJSON("a b?c"));
  auto odd = contexts_->SessionContextByID(ctx(), "a b?c");
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(server_->Requests().back().Path, "/api/v1/daemon/sessions/a%20b%3Fc");
}

// The client serves the operations with its own origin and machine token,
// here against the fake executor service with the daemon routes added; every
// client starts with empty caches.
TEST(ClientSessionContexts, ServedThroughTheExecutorOrigin) {
  auto fx = testsupport::FakeExecutor::Start({}).value();
  FakeDaemon daemon(fx->Server(), "env-key");
  daemon.PutSession(sessionJSON("s1"));
  daemon.PutProcess("p1", "s1");
  auto make = [&](std::string envID) {
    Options o;
    o.EnvironmentKey = "env-key";
    o.EnvironmentID = std::move(envID);
    o.Executor.Name = "mac";
    o.BaseURL = fx->BaseURL() + "/api/v1/";
    o.LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return NewClient(std::move(o)).value();
  };
  auto ctx = base::Context::Background();
  auto client = make("");
  for (int i = 0; i < 2; ++i) {
    auto sc = client->SessionContext(ctx, "p1");
    ASSERT_TRUE(sc) << sc.error().message();
    EXPECT_EQ(sc->ID, "s1");
  }
  EXPECT_EQ(daemon.Hits("/processes/p1/session"), 1);
  ASSERT_TRUE(make("")->SessionContextByID(ctx, "s1"));
  EXPECT_EQ(daemon.Hits("/sessions/s1"), 1);

  auto envScoped = make("env-1");
  EXPECT_TRUE(base::Is(envScoped->SessionContextFreshByID(ctx, "s1").error(), ErrMachineTokenRequired));
  EXPECT_EQ(daemon.TotalHits(), 2);
}

}  // namespace
}  // namespace qevexecutor
