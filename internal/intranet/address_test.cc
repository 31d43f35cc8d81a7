#include "internal/intranet/address.h"

#include <cstdlib>
#include <future>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "testsupport/fake_server.h"

namespace ostrel::intranet {
namespace {

TEST(AddrAllowed, Rules) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},         {"172.16.0.1", true},       {"172.32.0.1", false},     {"192.168.1.1", true},
      {"127.0.0.1", true},        {"169.254.1.1", true},      {"100.64.1.1", true},      {"100.127.255.255", true},
      {"100.128.0.1", false},     {"8.8.8.8", false},         {"203.0.113.7", false},    {"0.0.0.0", false},
      {"224.0.0.1", false},       {"255.255.255.255", false}, {"::1", true},             {"fe80::1", true},
      {"fe80::1%eth0", true},     {"fd12::1", true},          {"fc00::1", true},         {"2001:db8::1", false},
      {"::", false},              {"ff02::1", false},         {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"169.254.169.254", false}, {"169.254.170.2", false},   {"100.100.100.200", false}, {"192.0.0.192", false},
      {"168.63.129.16", false},   {"fd00:ec2::254", false},   {"::ffff:169.254.169.254", false},
      {"not an ip", false},       {"", false},                {"10.0.0.1%eth0", false},  {"fe80::1%", false},
      {"010.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(AddrAllowed(c.ip), c.want);
  }
}

// Replaces the resolver for one test.
class FakeLookup {
 public:
  explicit FakeLookup(std::map<std::string, std::vector<std::string>> names) {
    old_ = SetLookup([names = std::move(names)](const base::Context&,
                                                std::string_view host) -> base::Result<std::vector<std::string>> {
      auto it = names.find(std::string(host));
      if (it == names.end()) return base::Errorf("lookup {}: no such host", host);
      return it->second;
    });
  }
  ~FakeLookup() { SetLookup(old_); }

 private:
  LookupFunc old_;
};

TEST(CheckURL, Codes) {
  FakeLookup lookup({{"models.corp", {"10.0.0.1"}},
                     {"mixed.corp", {"10.0.0.2", "203.0.113.7"}},
                     {"empty.corp", {}},
                     {"v6.corp", {"fd12::5", "::ffff:192.168.0.9"}}});
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://10.1.2.3:8000/v1", ""},
      {"HTTPS://10.1.2.3", ""},
      {"http://[fe80::1%25en0]:8000/v1", ""},
      {"http://100.64.1.1/v1", ""},
      {"http://203.0.113.7/v1", "intranet_address_public"},
      {"http://169.254.169.254/latest", "intranet_address_public"},
      {"http://100.100.100.200", "intranet_address_public"},
      {"http://[fd00:ec2::254]/", "intranet_address_public"},
      {"http://[::ffff:10.0.0.1]:80", ""},
      {"http://0.0.0.0:80", "intranet_address_public"},
      {"http://224.0.0.1", "intranet_address_public"},
      {"http://models.corp:11434/v1", ""},
      {"http://v6.corp/v1", ""},
      {"http://mixed.corp/v1", "intranet_address_public"},
      {"http://nowhere.corp/v1", "unreachable"},
      {"http://empty.corp/v1", "unreachable"},
      {"ftp://10.0.0.1/", "invalid_url"},
      {"http://:8000/v1", "invalid_url"},
      {"http://10.0.0.1/v1?x=1", "invalid_url"},
      {"http://10.0.0.1/v1#frag", "invalid_url"},
      {"http://user:pw@10.0.0.1/v1", "invalid_url"},
      {"10.0.0.1/v1", "invalid_url"},
      {"http://10.0.0.1:80a/", "invalid_url"},
      {"http://10.0.0 .1/", "invalid_url"},
      {"http://[fe80::1%en0]/", "invalid_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(checkURL(base::Context::Background(), c.url), c.want);
  }
}

TEST(CheckURL, ParsedParts) {
  auto u = parseURL("Http://[fe80::1%25en0]:8000/v1/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "http");
  EXPECT_EQ(u->Hostname, "fe80::1%en0");
  EXPECT_EQ(u->Port, "8000");
  EXPECT_EQ(u->Path, "/v1/");
}

TEST(CheckHost, Errors) {
  FakeLookup lookup({{"empty.corp", {}}, {"ok.corp", {"192.168.3.4"}}});
  auto ctx = base::Context::Background();
  EXPECT_FALSE(CheckHost(ctx, "ok.corp"));
  EXPECT_FALSE(CheckHost(ctx, "fe80::1%eth0"));
  EXPECT_TRUE(base::Is(CheckHost(ctx, "empty.corp"), ErrNoAddress));
  EXPECT_TRUE(base::Is(CheckHost(ctx, "8.8.4.4"), ErrPublic));
  base::Error err = CheckHost(ctx, "gone.corp");
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrPublic));
  EXPECT_EQ(codeOf(err), "unreachable");
  EXPECT_EQ(codeOf(base::Wrap(ErrPublic, "http: POST x")), "intranet_address_public");
}

// A resolver that never answers does not hold the check past its deadline.
TEST(CheckHost, ResolutionEndsWithTheContext) {
  // Released after the check; the lookup thread only holds its own copy.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  LookupFunc old = SetLookup([released](const base::Context&, std::string_view) -> base::Result<std::vector<std::string>> {
    released.wait();
    return std::vector<std::string>{"10.0.0.1"};
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  base::Error err = CheckHost(ctx, "slow.corp");
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(base::Is(err, ctx.Err())) << err.message();
  cancel();
  release->set_value();
  SetLookup(old);
  // An answer within the deadline is used as before.
  FakeLookup lookup(std::map<std::string, std::vector<std::string>>{{"fast.corp", {"203.0.113.7"}}});
  EXPECT_TRUE(base::Is(CheckHost(base::Context::Background(), "fast.corp"), ErrPublic));
}

TEST(SetBearer, TrimsAndSkipsEmptyKeys) {
  base::http::Request r;
  setBearer(r, "  sk-abc \t");
  EXPECT_EQ(r.Header.Get("Authorization"), "Bearer sk-abc");
  base::http::Request none;
  setBearer(none, "   ");
  EXPECT_FALSE(none.Header.Has("Authorization"));
}

class GuardedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::move(testsupport::FakeServer::Start().value());
    fake_->Handle("GET", "/ok", [](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
      (void)base::httpserver::Reply(w, 200, "fine");
    });
    fake_->Handle("GET", "/moved", [](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
      w.Header().Set("Location", "/ok");
      (void)base::httpserver::Reply(w, 302, "");
    });
    port_ = fake_->URL().substr(fake_->URL().rfind(':') + 1);
  }
  base::Result<base::http::Response> get(base::http::Transport& t, const std::string& url, bool follow = false) {
    base::http::Request r;
    r.URL = url;
    r.FollowRedirects = follow;
    return t.Do(base::Context::Background(), std::move(r));
  }
  std::unique_ptr<testsupport::FakeServer> fake_;
  std::string port_;
};

TEST_F(GuardedClient, ReachesLoopbackDirectlyAndNeverFollowsRedirects) {
  // A proxy in the environment must not be used.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto c = newClient();
  ASSERT_TRUE(c);
  auto ok = get(**c, fake_->URL() + "/ok");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Status, 200);
  auto moved = get(**c, fake_->URL() + "/moved", /*follow=*/true);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Status, 302);
  EXPECT_EQ(fake_->Requests().size(), 2u);
  EXPECT_FALSE(ok->Header.Has("Content-Encoding"));
  EXPECT_FALSE(fake_->Requests()[0].Header.Has("Accept-Encoding"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
}

TEST_F(GuardedClient, RefusesPublicAddressesAtConnectTime) {
  // The pre-check sees 10.0.0.1, the connection is resolved to a public address.
  FakeLookup lookup(std::map<std::string, std::vector<std::string>>{{"models.corp", {"10.0.0.1"}}});
  EXPECT_EQ(checkURL(base::Context::Background(), "http://models.corp:" + port_ + "/v1"), "");
  auto c = newClient({.Resolve = {"models.corp:" + port_ + ":203.0.113.7"}});
  ASSERT_TRUE(c);
  auto r = get(**c, "http://models.corp:" + port_ + "/ok");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPublic)) << r.error().message();
  EXPECT_EQ(codeOf(r.error()), "intranet_address_public");

  // A literal public address is refused before any connection is made.
  auto lit = get(**c, "http://203.0.113.7:9/ok");
  ASSERT_FALSE(lit);
  EXPECT_TRUE(base::Is(lit.error(), ErrPublic));

  // A name resolved to one refused and one allowed address: each attempt is vetted.
  auto c2 = newClient({.Resolve = {"two.corp:" + port_ + ":169.254.169.254,127.0.0.1"}});
  ASSERT_TRUE(c2);
  auto two = get(**c2, "http://two.corp:" + port_ + "/ok");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->Status, 200);
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST(SharedClient, MadeOnceOnFirstUse) {
  auto a = Shared();
  auto b = Shared();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
}

}  // namespace
}  // namespace ostrel::intranet
