#include "qev-executor-sdk/channel/mcp_http.h"

#include <gtest/gtest.h>

namespace qevexecutor {
namespace {

base::http::Response streamOf(std::string body, std::string type = "text/event-stream") {
  base::http::Response r;
  r.Status = 200;
  r.Header.Set("Content-Type", std::move(type));
  r.Body = std::make_unique<base::http::StringReader>(std::move(body));
  return r;
}

TEST(ReadRPCReply, PicksTheEventCarryingTheRequestID) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // "" when no reply is found
  };
  std::vector<Case> cases = {
      {"after a notification and another id",
       "data: {\"method\":\"n\"}\n\ndata: {\"id\":70}\n\ndata: {\"id\":7,\"r\":1}\n\n", "{\"id\":7,\"r\":1}"},
      {"no space after the colon", "data:{\"id\":7}\n\n", "{\"id\":7}"},
      {"a second space stays", "data:  {\"id\":7}\n\n", " {\"id\":7}"},
      {"lines joined, CRLF endings, other fields ignored",
       "event: message\r\nid: 3\r\n: comment\r\ndata: {\"id\":\r\ndata: 7}\r\n\r\n", "{\"id\":\n7}"},
      {"last event without its blank line", "data: {\"id\":7}", "{\"id\":7}"},
      {"id written as text is another id", "data: {\"id\":\"7\"}\n\n", ""},
      {"stream without the reply", "data: {\"id\":8}\n\n", ""},
      {"empty stream", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = streamOf(c.body);
    auto got = ReadRPCReply(resp, 7);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrNoReply));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Any other content type: the whole body is the reply.
  auto plain = streamOf("data: whatever", "application/json");
  EXPECT_EQ(*ReadRPCReply(plain, 7), "data: whatever");
}

}  // namespace
}  // namespace qevexecutor
