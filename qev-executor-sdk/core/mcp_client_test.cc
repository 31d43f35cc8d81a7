#include "qev-executor-sdk/core/mcp_client.h"

#include <signal.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/signals.h"
#include "testsupport/fake_mcp.h"
#include "testsupport/fake_server.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using ::testing::HasSubstr;

const bool mcpClientSigpipe = (base::IgnoreSigpipe(), true);

std::vector<std::string> mcpClientLines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// The server's process group, from the first line it records.
pid_t mcpClientGroup(const std::string& record) {
  auto lines = mcpClientLines(record);
  if (lines.empty()) return 0;
  auto at = lines[0].find("pgid ");
  return at == std::string::npos ? 0 : std::stoi(lines[0].substr(at + 5));
}

std::shared_ptr<Command> mcpServerCommand(const json::Value& script) {
  auto cmd = std::make_shared<Command>();
  cmd->Argv = {testsupport::FakeProgram("mcp_server"), script.dump()};
  setProcessGroup(*cmd);
  return cmd;
}

base::Result<std::unique_ptr<MCPSession>> startServer(const base::Context& ctx, const json::Value& script,
                                                      MCPClientLimits limits = {}) {
  auto wire = TRY(StartCommandWire(ctx, mcpServerCommand(script), limits));
  return MCPSession::Connect(ctx, std::move(wire), {.Name = "Test Local", .Version = "1"});
}

json::Value mcpTool(const std::string& name) {
  return {{"name", name}, {"inputSchema", {{"type", "object"}}}};
}

TEST(MCPClientTest, StdioHandshakePagesAndCall) {
  testsupport::TempDir dir;
  const std::string record = dir.Join("record");
  for (bool noise : {false, true}) {
    SCOPED_TRACE(noise);
    std::remove(record.c_str());
    json::Value script = {{"record", record},
                          {"noise", noise},
                          {"pages", {json::Value::array({mcpTool("a"), mcpTool("b")}), json::Value::array({mcpTool("c")})}}};
    auto s = startServer(base::Context::Background(), script);
    ASSERT_TRUE(s) << s.error().message();
    auto p1 = (*s)->ListTools(base::Context::Background(), "");
    ASSERT_TRUE(p1) << p1.error().message();
    ASSERT_EQ(p1->Tools.size(), 2u);
    EXPECT_EQ(p1->NextCursor, "1");
    auto p2 = (*s)->ListTools(base::Context::Background(), p1->NextCursor);
    ASSERT_TRUE(p2) << p2.error().message();
    ASSERT_EQ(p2->Tools.size(), 1u);
    EXPECT_EQ(p2->Tools[0]["name"], "c");
    EXPECT_EQ(p2->NextCursor, "");
    auto r = (*s)->CallTool(base::Context::Background(), "c", R"({"x": [1, 2]})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, R"({"content":[{"type":"text","text":"c {\"x\":[1,2]}"}]})");
    (*s)->Close();
    std::vector<std::string> lines, answers;
    for (auto& l : mcpClientLines(record)) (l.find("srv-1") == std::string::npos ? lines : answers).push_back(l);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_THAT(lines[1], HasSubstr(R"("method":"initialize")"));
    EXPECT_THAT(lines[1], HasSubstr(R"("clientInfo":{"name":"Test Local","version":"1"})"));
    EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
    EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"1"}})");
    // The arguments go out as the text they were.
    EXPECT_THAT(lines.back(), HasSubstr(R"("arguments":{"x": [1, 2]})"));
    // A request of the server is answered as unknown, once per reply it preceded.
    EXPECT_EQ(answers.size(), noise ? 4u : 0u);
    for (auto& a : answers) EXPECT_THAT(a, HasSubstr(R"("id":"srv-1","error":{"code":-32601)"));
    // The whole group is gone once the session closed.
    pid_t pgid = mcpClientGroup(record);
    ASSERT_GT(pgid, 0);
    EXPECT_EQ(::kill(-pgid, 0), -1);
  }
}

TEST(MCPClientTest, StdioFailures) {
  testsupport::TempDir dir;
  const std::string record = dir.Join("record");
  struct Case {
    std::string name;
    json::Value script;
    std::string method;  // where it fails: "connect", "list" or "call"
    std::function<bool(const base::Error&)> want;
  } cases[] = {
      {"reply over the limit", {{"resultTextBytes", 5000}}, "call",
       [](const base::Error& e) { return base::Is(e, ErrMCPTooLarge); }},
      {"server exits", "not a script", "connect", [](const base::Error& e) { return base::Is(e, ErrMCPClosed); }},
      {"hangs on the call", {{"hang", "tools/call"}}, "call",
       [](const base::Error& e) { return base::Is(e, base::DeadlineExceeded); }},
      {"hangs on the handshake", {{"hang", "initialize"}}, "connect",
       [](const base::Error& e) { return base::Is(e, base::DeadlineExceeded); }},
      {"an unknown method", {{"result", 1}}, "call", [](const base::Error& e) { return base::Is(e, ErrMCPProtocol); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record.c_str());
    if (c.script.is_object()) c.script["record"] = record;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
    auto started = std::chrono::steady_clock::now();
    auto s = startServer(ctx, c.script, {.MaxMessageBytes = 4096});
    base::Error err;
    if (!s) {
      err = s.error();
      EXPECT_EQ(c.method, "connect");
    } else {
      auto r = (*s)->CallTool(ctx, "echo", "{}");
      ASSERT_FALSE(r);
      err = r.error();
      (*s)->Close();
    }
    cancel();
    EXPECT_TRUE(c.want(err)) << err.message();
    // A hung server is killed after the grace, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (pid_t pgid = mcpClientGroup(record); pgid > 0) {
      EXPECT_EQ(::kill(-pgid, 0), -1);
    }
  }
}

TEST(MCPClientTest, HTTPHandshakeSessionPagesAndLimits) {
  auto srv = testsupport::FakeServer::Start();
  ASSERT_TRUE(srv) << srv.error().message();
  testsupport::FakeMCPGateway gw(**srv, "/mcp", "");
  gw.SetToolPages({json::Value::array({mcpTool("a")}), json::Value::array({mcpTool("b")})});
  auto http = base::http::NewCurlTransport({});
  ASSERT_TRUE(http);
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    gw.SetEventStream(stream);
    auto s = MCPSession::Connect(base::Context::Background(), NewHTTPWire(*http, gw.URL(), {}), {.Name = "N", .Version = "1"});
    ASSERT_TRUE(s) << s.error().message();
    auto p1 = (*s)->ListTools(base::Context::Background(), "");
    ASSERT_TRUE(p1) << p1.error().message();
    EXPECT_EQ(p1->NextCursor, "1");
    auto p2 = (*s)->ListTools(base::Context::Background(), "1");
    ASSERT_TRUE(p2) << p2.error().message();
    EXPECT_EQ(p2->Tools.at(0)["name"], "b");
    auto r = (*s)->CallTool(base::Context::Background(), "b", "{}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(*r, HasSubstr("ran b"));
  }
  auto msgs = gw.Messages();
  ASSERT_GE(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].Method, "initialize");
  EXPECT_EQ(msgs[0].HTTP.Header.Get("MCP-Protocol-Version"), "");
  EXPECT_EQ(msgs[0].HTTP.Header.Get("Authorization"), "");
  EXPECT_EQ(msgs[1].Method, "notifications/initialized");
  EXPECT_EQ(msgs[1].HTTP.Header.Get("Mcp-Session-Id"), "mcp-session-1");
  EXPECT_EQ(msgs[1].HTTP.Header.Get("MCP-Protocol-Version"), "2025-06-18");

  // Replies over the client's limit, as a body and as an event.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    gw.SetEventStream(stream);
    auto s = MCPSession::Connect(base::Context::Background(), NewHTTPWire(*http, gw.URL(), {.MaxMessageBytes = 2048}),
                                 {.Name = "N", .Version = "1"});
    ASSERT_TRUE(s) << s.error().message();
    gw.Script({gw.Result(testsupport::FakeMCPGateway::ToolResult("executed", std::string(4096, 'x')))});
    auto r = (*s)->CallTool(base::Context::Background(), "b", "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrMCPTooLarge)) << r.error().message();
  }

  // A redirect is an answer, not followed; the handshake fails on it.
  gw.SetOverride([](const auto&, base::httpserver::ResponseWriter& w) {
    w.Header().Set("Location", "http://127.0.0.1:1/elsewhere");
    (void)w.WriteHeader(302);
  });
  auto s = MCPSession::Connect(base::Context::Background(), NewHTTPWire(*http, gw.URL(), {}), {.Name = "N", .Version = "1"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("HTTP 302"));
}

}  // namespace
}  // namespace qevexecutor
