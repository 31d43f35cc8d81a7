#include "base/urlcheck.h"

#include <gtest/gtest.h>

namespace base::urlcheck {
namespace {

TEST(CheckBearerURLTest, PlainOnlyToLoopback) {
  struct Case {
    const char* url;
    Error want;  // empty: passes
  };
  const Case cases[] = {
      {"https://executor.example", {}},
      {"wss://executor.example/ws?x=1", {}},
      {"WSS://EXECUTOR.example", {}},
      {"http://127.0.0.1:8080", {}},
      {"ws://[::1]:9/ws", {}},
      {"ws://localhost/ws", {}},
      {"unix:///run/x.sock", {}},
      {"http://executor.example", ErrPlainBearer},
      {"ws://executor.example:80/ws?token=x", ErrPlainBearer},
      {"WS://127.0.0.2/", ErrPlainBearer},
      {"ws://localhost.example/", ErrPlainBearer},
      {"ws://[::2]/", ErrPlainBearer},
      {"http://user@10.0.0.1/", ErrPlainBearer},
      {"ht tp://x", ErrUnusable},
      {"ws:/no-authority", ErrUnusable},
  };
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

}  // namespace
}  // namespace base::urlcheck
