#include "internal/devicemcp/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace ostrel::devicemcp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace json = base::json;

Key regKey(std::string service = "svc-1", std::string space = "space-1") {
  return {.Scope = {.User = "user-1", .Device = "dev-1", .Space = std::move(space)}, .Service = std::move(service)};
}

Config stdioConfig() { return {.Transport = "stdio", .Command = "/bin/srv"}; }

TEST(DeviceMCPRegistryTest, Validate) {
  auto http = [](std::string url) { return Config{.Transport = "http", .URL = std::move(url)}; };
  auto withHeader = [&](std::string name, std::string value) {
    Config c = http("http://localhost:8080/mcp");
    c.Headers = std::map<std::string, std::string>{{name, value}};
    return c;
  };
  auto withEnv = [](std::string name, std::string value = "v") {
    Config c = stdioConfig();
    c.Env = std::map<std::string, std::string>{{name, value}};
    return c;
  };
  std::vector<std::string> manyArgs(65, "a");
  struct Case {
    std::string name;
    Config cfg;
    bool ok;
  } cases[] = {
      {"http on localhost without port", http("http://localhost/mcp"), true},
      {"https on 127.0.0.1", http("https://127.0.0.1:9/mcp"), true},
      {"http on ::1", http("http://[::1]:9/mcp"), true},
      {"LOCALHOST", http("http://LOCALHOST:9/mcp"), false},
      {"another host", http("http://example.com/mcp"), false},
      {"short IPv4 form", http("http://127.1/mcp"), false},
      {"query", http("http://localhost/mcp?a=1"), false},
      {"fragment", http("http://localhost/mcp#x"), false},
      {"user part", http("http://u:p@localhost/mcp"), false},
      {"ftp", http("ftp://localhost/mcp"), false},
      {"not a URL", http("localhost/mcp"), false},
      {"URL too long", http("http://localhost/" + std::string(4096, 'a')), false},
      {"http with a command", Config{.Transport = "http", .Command = "x", .URL = "http://localhost/"}, false},
      {"http with empty args", Config{.Transport = "http", .Args = std::vector<std::string>{}, .URL = "http://localhost/"}, true},
      {"authorization header", withHeader("Authorization", "Bearer x"), true},
      {"Cookie", withHeader("Cookie", "a"), false},
      {"cookie", withHeader("cookie", "a"), false},
      {"mcp-session-id", withHeader("mcp-session-id", "a"), false},
      {"MCP-Protocol-Version", withHeader("MCP-Protocol-Version", "a"), false},
      {"header with line feed", withHeader("X-A", "a\nb"), false},
      {"header with NUL", withHeader("X-A", std::string("a\0b", 3)), false},
      {"header name with space", withHeader("X A", "a"), false},
      {"header value too long", withHeader("X-A", std::string(8193, 'a')), false},
      {"stdio", stdioConfig(), true},
      {"stdio with URL", Config{.Transport = "stdio", .Command = "srv", .URL = "http://localhost/"}, false},
      {"stdio without command", Config{.Transport = "stdio"}, false},
      {"command with line feed", Config{.Transport = "stdio", .Command = "a\nb"}, false},
      {"command too long", Config{.Transport = "stdio", .Command = std::string(1025, 'a')}, false},
      {"arg with NUL", Config{.Transport = "stdio", .Command = "a", .Args = std::vector<std::string>{std::string("a\0", 2)}}, false},
      {"65 args", Config{.Transport = "stdio", .Command = "a", .Args = manyArgs}, false},
      {"env path", withEnv("path"), false},
      {"env DYLD_X", withEnv("DYLD_X"), false},
      {"env OSTREL_A", withEnv("OSTREL_A"), false},
      {"env node_options", withEnv("node_options"), false},
      {"env ld_preload", withEnv("ld_preload"), false},
      {"env 1A", withEnv("1A"), false},
      {"env value NUL", withEnv("A", std::string("\0", 1)), false},
      {"env allowed", withEnv("MY_TOKEN_X"), true},
      {"env PATHX allowed", withEnv("PATHX"), true},
      {"Stdio in capitals", Config{.Transport = "Stdio", .Command = "a"}, false},
      {"no transport", Config{.Command = "a"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!c.cfg.Validate(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(c.cfg.Validate(), ErrConfig)) << c.name;
    }
  }
}

TEST(DeviceMCPRegistryTest, Identifiers) {
  EXPECT_TRUE(ValidIdentifier("a.b:c_d-1"));
  EXPECT_TRUE(ValidIdentifier(std::string(192, 'a')));
  EXPECT_FALSE(ValidIdentifier(std::string(193, 'a')));
  EXPECT_FALSE(ValidIdentifier("a/b"));
  EXPECT_FALSE(ValidIdentifier(""));
  EXPECT_FALSE(ValidIdentifier("a\nb"));
  auto reg = New();
  Key bad = regKey("a/b");
  EXPECT_TRUE(base::Is(reg->Change(bad, "r1", "e1", stdioConfig()).error(), ErrConfig));
  EXPECT_TRUE(base::Is(reg->Change(regKey(), std::string(193, 'r'), "e1", stdioConfig()).error(), ErrConfig));
  EXPECT_TRUE(base::Is(reg->Change(regKey(), "r1", "e/1", stdioConfig()).error(), ErrConfig));
  EXPECT_EQ(reg->StatusOf(regKey()).Revision, "");
}

TEST(DeviceMCPRegistryTest, ChangeRevokeStatus) {
  auto reg = New();
  auto st0 = reg->StatusOf(regKey());
  EXPECT_EQ(st0.Revision, "");
  EXPECT_EQ(json::Encode(ToJSON(st0)).value(), R"({"revision":"","employee_ids":[]})");

  auto st = reg->Change(regKey(), "r1", "e2", stdioConfig());
  ASSERT_TRUE(st);
  auto grantE2 = reg->Allowed(regKey().Scope, "e2").at(0).Grant;
  // Same revision, equal configuration: a second employee joins.
  st = reg->Change(regKey(), "r1", "e1", stdioConfig());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Revision, "r1");
  EXPECT_THAT(st->Employees, ElementsAre("e1", "e2"));
  EXPECT_FALSE(grantE2.Done());
  // Again for the same employee: the grant stays the same one.
  ASSERT_TRUE(reg->Change(regKey(), "r1", "e2", stdioConfig()));
  EXPECT_FALSE(grantE2.Done());
  auto grantE1 = reg->Allowed(regKey().Scope, "e1").at(0).Grant;

  // Same revision, a configuration differing only in empty against absent args.
  Config other = stdioConfig();
  other.Args = std::vector<std::string>{};
  EXPECT_TRUE(base::Is(reg->Change(regKey(), "r1", "e3", other).error(), ErrConfig));
  EXPECT_THAT(reg->StatusOf(regKey()).Employees, ElementsAre("e1", "e2"));

  // A new revision: only the named employee stays, every earlier grant ends.
  st = reg->Change(regKey(), "r2", "e3", other);
  ASSERT_TRUE(st);
  EXPECT_THAT(st->Employees, ElementsAre("e3"));
  EXPECT_TRUE(grantE1.Done());
  EXPECT_TRUE(grantE2.Done());
  EXPECT_THAT(reg->Allowed(regKey().Scope, "e1"), IsEmpty());

  // Revoking someone without a grant changes nothing.
  EXPECT_THAT(reg->Revoke(regKey(), "e9").Employees, ElementsAre("e3"));
  ASSERT_TRUE(reg->Change(regKey(), "r2", "e4", other));
  auto grantE4 = reg->Allowed(regKey().Scope, "e4").at(0).Grant;
  auto after = reg->Revoke(regKey(), "e3");
  EXPECT_THAT(after.Employees, ElementsAre("e4"));
  EXPECT_FALSE(grantE4.Done());
  // An empty employee id removes the whole entry.
  after = reg->Revoke(regKey(), "");
  EXPECT_EQ(after.Revision, "");
  EXPECT_THAT(after.Employees, IsEmpty());
  EXPECT_TRUE(grantE4.Done());
  EXPECT_EQ(reg->StatusOf(regKey()).Revision, "");
  // Revoking a key that never existed is the empty status.
  EXPECT_EQ(reg->Revoke(regKey("nothing"), "e1").Revision, "");
}

TEST(DeviceMCPRegistryTest, Capacity) {
  auto reg = New();
  for (size_t i = 0; i < MaxEntries; ++i) ASSERT_TRUE(reg->Change(regKey("s" + std::to_string(i)), "r", "e", stdioConfig()));
  EXPECT_TRUE(base::Is(reg->Change(regKey("new"), "r", "e", stdioConfig()).error(), ErrConfig));
  // An existing key may still change, with a new revision too.
  EXPECT_TRUE(reg->Change(regKey("s0"), "r", "e2", stdioConfig()));
  EXPECT_TRUE(reg->Change(regKey("s1"), "r-new", "e", stdioConfig()));
  (void)reg->Revoke(regKey("s5"), "e");
  EXPECT_TRUE(reg->Change(regKey("new"), "r", "e", stdioConfig()));
  EXPECT_TRUE(base::Is(reg->Change(regKey("new2"), "r", "e", stdioConfig()).error(), ErrConfig));
}

TEST(DeviceMCPRegistryTest, AllowedAndServerNames) {
  auto reg = New();
  // The digest's input puts the space before the device.
  EXPECT_EQ(ServerName(regKey(), "r1"), "local-3cdcfbad7ca0fbcf");
  const std::string name = ServerName(regKey(), "r1");
  EXPECT_EQ(name.size(), 22u);
  EXPECT_TRUE(name.starts_with("local-"));
  EXPECT_NE(name, ServerName(regKey(), "r2"));
  Key swapped{.Scope = {.User = "user-1", .Device = "space-1", .Space = "dev-1"}, .Service = "svc-1"};
  EXPECT_NE(name, ServerName(swapped, "r1"));

  std::vector<std::string> services = {"a", "b", "c", "d"};
  for (auto& s : services) ASSERT_TRUE(reg->Change(regKey(s), "r1", "e1", stdioConfig()));
  ASSERT_TRUE(reg->Change(regKey("x", "space-2"), "r1", "e1", stdioConfig()));
  auto conns = reg->Allowed(regKey().Scope, "e1");
  ASSERT_EQ(conns.size(), 4u);
  for (size_t i = 1; i < conns.size(); ++i) EXPECT_LT(conns[i - 1].Server, conns[i].Server);
  EXPECT_EQ(*conns[0].Config, stdioConfig());
  // Only the scope that matches in all three fields.
  auto other = reg->Allowed(regKey("x", "space-2").Scope, "e1");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].Server, ServerName(regKey("x", "space-2"), "r1"));
  EXPECT_THAT(reg->Allowed({.User = "user-2", .Device = "dev-1", .Space = "space-1"}, "e1"), IsEmpty());
  EXPECT_THAT(reg->Allowed(regKey().Scope, "e2"), IsEmpty());
}

TEST(DeviceMCPRegistryTest, JSONAndPrinting) {
  Config c{.Transport = "stdio",
           .Command = "srv",
           .Args = std::vector<std::string>{},
           .Env = std::map<std::string, std::string>{{"TOKEN", "s3cret"}}};
  EXPECT_EQ(json::Encode(ToJSON(c)).value(), R"({"transport":"stdio","command":"srv","env":{"TOKEN":"s3cret"}})");
  EXPECT_EQ(json::Encode(ToJSON(Config{.Transport = "http"})).value(), R"({"transport":"http"})");
  Config back;
  ASSERT_FALSE(FromJSON(json::Parse(R"({"transport":"stdio","command":"srv","args":[]})", 1000).value(), back));
  ASSERT_TRUE(back.Args);
  EXPECT_TRUE(back.Args->empty());
  EXPECT_FALSE(back.Env);
  EXPECT_TRUE(FromJSON(json::Parse(R"({"transport":"stdio","args":[1]})", 1000).value(), back));
  Key k;
  ASSERT_FALSE(FromJSON(ToJSON(regKey()), k));
  EXPECT_EQ(k, regKey());

  Config h{.Transport = "http", .URL = "http://localhost/", .Headers = std::map<std::string, std::string>{{"Authorization", "Bearer tok"}}};
  for (const auto& cfg : {c, h}) {
    std::string printed = fmt::format("{}", cfg);
    EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Bearer tok"), std::string::npos) << printed;
  }
  EXPECT_NE(fmt::format("{}", c).find("TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::devicemcp
