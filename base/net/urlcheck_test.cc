#include "base/net/urlcheck.h"
#include "base/net/urlcheck_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::urlcheck {
namespace {

TEST(CheckBearerURLTest, PlainOnlyToLoopback) {
  struct Case {
    std::string url;
    Error want;  // empty: passes
  };
  std::vector<Case> cases = {
      {"https://executor.example", {}},
      {"wss://executor.example/ws?x=1", {}},
      {"WSS://EXECUTOR.example", {}},
      {"ws://[::1]:9/ws", {}},
      {"ws://localhost/ws", {}},
      {"ws://executor.example:80/ws?token=x", ErrPlainBearer},
      {"WS://127.0.0.2/", ErrPlainBearer},
      {"ws://localhost.example/", ErrPlainBearer},
      {"ws://127.0.0.1.x.example/ws?token=x", ErrPlainBearer},
      {"http://user@10.0.0.1/", ErrPlainBearer},
      {"https://127.0.0.1x:99999/", ErrUnusable},
      {"unix:///run/x.sock", ErrUnusable},
      {"ftp://executor.example/", ErrUnusable},
      {"gopher://127.0.0.1/", ErrUnusable},
      {"ht tp://x", ErrUnusable},
      {"ws:/no-authority", ErrUnusable},
      {"", ErrUnusable},
  };
  for (const HostCase& h : PlainHostCases()) {
    Error want = h.Want == HostVerdict::Loopback ? Error{}
                 : h.Want == HostVerdict::Remote ? ErrPlainBearer
                                                 : ErrUnusable;
    cases.push_back({h.URL, want});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Error err = CheckBearerURL(c.url);
    if (!c.want) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(Is(err, c.want)) << err.message();
      EXPECT_EQ(err.message().find("token=x"), std::string::npos);
    }
  }
}

TEST(ReadURLTest, PartsAsTheConnectingLibraryReadsThem) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"HTTP://LocalHost:8080", "http", "LocalHost", "8080", "/"},
      {"ws://[::1]:9/ws?a=b#frag", "ws", "::1", "9", "/ws?a=b"},
      {"http://127.0.0.1.x.example/p", "http", "127.0.0.1.x.example", "", "/p"},
      {"https://u:p@example.com/", "https", "example.com", "", "/"},
      {"http://127.1/", "http", "127.0.0.1", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ReadURL(c.url);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Scheme, c.scheme);
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
    EXPECT_EQ(got->Target, c.target);
  }
  auto withUser = ReadURL("https://u:p@example.com/");
  ASSERT_TRUE(withUser);
  EXPECT_TRUE(withUser->HasUserInfo);
  auto refused = ReadURL("http://x/?token=secret junk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace base::urlcheck
