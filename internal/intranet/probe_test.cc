#include "internal/intranet/probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/httpserver.h"
#include "internal/intranet/address.h"
#include "testsupport/fake_server.h"

namespace ostrel::intranet {
namespace {

std::string modelList(const std::vector<std::string>& ids) {
  std::string out = R"({"object":"list","data":[)";
  for (size_t i = 0; i < ids.size(); i++) out += (i ? "," : "") + std::string(R"({"id":")") + ids[i] + R"(","x":1})";
  return out + "]}";
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::FakeServer::Start();
    ASSERT_TRUE(s.has_value());
    srv = std::move(*s);
    auto c = newClient();
    ASSERT_TRUE(c.has_value());
    hc = std::move(*c);
  }
  void answer(const std::string& path, int status, std::string body,
              base::Duration delay = base::Duration(0)) {
    srv->Handle("GET", path, [status, body, delay](const testsupport::RecordedRequest&,
                                                    base::httpserver::ResponseWriter& w) {
      if (delay.count()) std::this_thread::sleep_for(delay);
      if (status >= 300 && status < 400) w.Header().Set("Location", "http://203.0.113.7/models");
      (void)base::httpserver::Reply(w, status, body, "application/json");
    });
  }
  std::unique_ptr<testsupport::FakeServer> srv;
  std::shared_ptr<base::http::Transport> hc;
};

TEST_F(ProbeTest, ListReading) {
  std::vector<std::string> many;
  for (int i = 0; i < 600; i++) many.push_back("m" + std::to_string(1000 + i));
  many.push_back("m1000");  // a duplicate
  many.push_back("");       // an empty id
  answer("/many/models", 200, modelList(many));
  answer("/dups/models", 200, modelList({"b", "a", "b", "", "c"}));
  answer("/text/models", 200, "<html>not json</html>");
  answer("/cut/models", 200, R"({"data":[{"id":"a"},)");
  struct Case {
    const char* path;
    size_t count;
    bool more;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"/many", 500, true, "m1000", "m1499"},
      {"/dups///", 3, false, "a", "c"},
      {"/text", 0, false, "", ""},
      {"/cut", 0, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Listing l = fetchModels(base::Context::Background(), *hc, srv->URL() + c.path, " key\n");
    EXPECT_EQ(l.code, "");
    EXPECT_EQ(l.status, 200);
    ASSERT_EQ(l.ids.size(), c.count);
    EXPECT_EQ(l.more, c.more);
    if (c.count) {
      EXPECT_EQ(l.ids.front(), c.first);
      EXPECT_EQ(l.ids.back(), c.last);
      EXPECT_TRUE(std::is_sorted(l.ids.begin(), l.ids.end()));
    }
  }
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].Path, "/dups/models");  // trailing slashes removed
  EXPECT_EQ(reqs[1].Header.Get("Authorization"), "Bearer key");
  EXPECT_EQ(reqs[1].Header.Get("Accept"), "application/json");
}

TEST_F(ProbeTest, FailureCodes) {
  answer("/s401/models", 401, R"({"error":"bad key"})");
  answer("/s403/models", 403, "");
  answer("/s404/models", 404, "");
  answer("/s302/models", 302, "");
  answer("/s500/models", 500, "");
  answer("/s503/models", 503, "");
  answer("/slow/models", 200, modelList({"a"}), std::chrono::milliseconds(600));
  struct Case {
    std::string url;
    const char* code;
    int status;
  };
  const Case cases[] = {
      {srv->URL() + "/s401", "auth_failed", 401},
      {srv->URL() + "/s403", "auth_failed", 403},
      {srv->URL() + "/s404", "request_rejected", 404},
      {srv->URL() + "/s302", "request_rejected", 302},
      {srv->URL() + "/s500", "unreachable", 500},
      {srv->URL() + "/s503", "unreachable", 503},
      {srv->URL() + "/slow", "unreachable", 0},
      {srv->URL() + "/x?q=1", "invalid_url", 0},
      {srv->URL() + "/x#frag", "invalid_url", 0},
      {"ftp://127.0.0.1/x", "invalid_url", 0},
      {"http://user:pw@127.0.0.1/x", "invalid_url", 0},
      {"http://:8000/v1", "invalid_url", 0},
      {"http://203.0.113.7/v1", "intranet_address_public", 0},
      {"http://169.254.169.254/latest", "intranet_address_public", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Listing l = fetchModels(base::Context::Background(), *hc, c.url, "k", std::chrono::milliseconds(200));
    EXPECT_EQ(l.code, c.code);
    EXPECT_EQ(l.status, c.status);
    EXPECT_TRUE(l.ids.empty());
  }
  // The shape and address refusals made no request.
  EXPECT_EQ(srv->Requests().size(), 7u);
}

TEST_F(ProbeTest, ProbeUsesSharedClient) {
  answer("/v1/models", 200, "not json");
  answer("/bad/models", 401, "");
  EXPECT_TRUE(Probe(base::Context::Background(), srv->URL() + "/v1", "k").OK);
  ProbeResult bad = Probe(base::Context::Background(), srv->URL() + "/bad", "k");
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Code, "auth_failed");
}

}  // namespace
}  // namespace ostrel::intranet
