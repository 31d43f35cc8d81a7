#include "internal/devicemcp/connection.h"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/signals.h"
#include "testsupport/fake_mcp.h"
#include "testsupport/fake_server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::devicemcp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace json = base::json;

const bool connectionSigpipe = (base::IgnoreSigpipe(), true);

json::Value connTool(const std::string& name, json::Value schema = {{"type", "object"}}) {
  json::Value t = {{"name", name}, {"description", "tool " + name}};
  if (!schema.is_discarded()) t["inputSchema"] = schema;
  return t;
}

// The script goes in a file: a configuration's arguments are short.
Config serverConfig(const json::Value& script) {
  static std::atomic<int> n{0};
  static testsupport::TempDir scripts;
  const std::string path = scripts.Join("script-" + std::to_string(++n));
  std::ofstream(path) << script.dump();
  return {.Transport = "stdio",
          .Command = testsupport::FakeProgram("mcp_server"),
          .Args = std::vector<std::string>{"@" + path}};
}

// A launch through Command that counts its calls and keeps the last group.
struct Launches {
  std::atomic<int> n{0};
  std::atomic<pid_t> pgid{0};
};

LaunchFunc countingLaunch(std::shared_ptr<Launches> l) {
  return [l](const base::Context& ctx, std::vector<std::string> argv,
             std::vector<std::string> env) -> base::Result<Launched> {
    ++l->n;
    auto launched = Command(ctx, std::move(argv), std::move(env), "");
    auto stop = launched.Stop;
    auto cmd = launched.Cmd;
    launched.Stop = [l, stop, cmd] {
      if (cmd->Process()) l->pgid = cmd->Pid();
      stop();
    };
    return launched;
  };
}

bool groupGone(pid_t pgid) { return pgid > 0 && ::kill(-pgid, 0) == -1; }

TEST(DeviceMCPConnectionTest, ModelName) {
  const std::string keep35 = "a" + std::string(34, 'b');
  EXPECT_EQ(ModelName("echo"), "echo");
  EXPECT_EQ(ModelName("a-b_c"), "a-b_c");
  EXPECT_EQ(ModelName(keep35), keep35);
  for (std::string name : std::vector<std::string>{"a.b", keep35 + "c", "1abc", "mapped_x", "has space"}) {
    std::string m = ModelName(name);
    EXPECT_EQ(m.size(), 35u) << name;
    EXPECT_TRUE(m.starts_with("mapped_")) << name;
    EXPECT_TRUE(ValidModelToolName(m)) << name;
    EXPECT_EQ(m, ModelName(name));
  }
  EXPECT_NE(ModelName("a.b"), ModelName("a.c"));
}

TEST(DeviceMCPConnectionTest, ArgvEnv) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("bin").c_str(), 0755), 0);
  std::ofstream(dir.Join("bin/srv")) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(dir.Join("bin/srv").c_str(), 0755), 0);
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", ("/nonexistent:" + dir.Join("bin")).c_str(), 1);
  ::setenv("LANG", "C.UTF-8", 1);
  Config c{.Transport = "stdio",
           .Command = "srv",
           .Args = std::vector<std::string>{"--x", "y"},
           .Env = std::map<std::string, std::string>{{"ZED", "1"}, {"ALPHA", "2"}}};
  auto r = detail::argvEnv(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->first, ::testing::ElementsAre(dir.Join("bin/srv"), "--x", "y"));
  EXPECT_THAT(r->second, ::testing::ElementsAre("ALPHA=2", "LANG=C.UTF-8", "PATH=/nonexistent:" + dir.Join("bin"), "ZED=1"));
  for (std::string cmd : {"./srv", "bin/srv", "missing-program"}) {
    c.Command = cmd;
    EXPECT_TRUE(base::Is(detail::argvEnv(c).error(), ErrConfig)) << cmd;
  }
  c.Command = "/abs/not/checked";
  EXPECT_EQ(detail::argvEnv(c)->first.at(0), "/abs/not/checked");
  // A program found only through a relative folder of the search path.
  ::setenv("PATH", "bin", 1);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  c.Command = "srv";
  EXPECT_TRUE(base::Is(detail::argvEnv(c).error(), ErrConfig));
  ASSERT_EQ(::chdir("/"), 0);
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(DeviceMCPConnectionTest, StdioListAndInventories) {
  json::Value pages = {json::Value::array({connTool("a"), connTool("b.c")}), json::Value::array({connTool("d")}),
                       json::Value::array()};
  auto l = std::make_shared<Launches>();
  auto tools = List(serverConfig({{"pages", pages}}), base::Context::Background(), countingLaunch(l));
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[1].Name, "b.c");
  EXPECT_EQ((*tools)[1].Description, "tool b.c");
  EXPECT_EQ((*tools)[1].InputSchema, R"({"type":"object"})");
  EXPECT_EQ(json::Encode(ToJSON((*tools)[0])).value(),
            R"({"name":"a","description":"tool a","inputSchema":{"type":"object"}})");
  EXPECT_TRUE(groupGone(l->pgid));

  json::Value many = json::Value::array();
  for (int i = 0; i < 129; ++i) many.push_back(connTool("t" + std::to_string(i)));
  json::Value exactly128 = many;
  exactly128.erase(exactly128.size() - 1);
  json::Value big = json::Value::array({connTool("big", {{"type", "object"}, {"x", std::string(131072, 'a')}})});
  struct Case {
    std::string name;
    json::Value script;
    bool ok;
  } cases[] = {
      {"128 tools", {{"pages", {exactly128}}}, true},
      {"129 tools", {{"pages", {many}}}, false},
      {"129 over two pages", {{"pages", {exactly128, json::Value::array({connTool("last")})}}}, false},
      {"duplicate", {{"pages", {json::Value::array({connTool("a")}), json::Value::array({connTool("a")})}}}, false},
      {"space in name", {{"pages", {json::Value::array({connTool("a b")})}}}, false},
      {"null schema", {{"pages", {json::Value::array({connTool("a", nullptr)})}}}, false},
      {"no schema", {{"pages", {json::Value::array({connTool("a", json::Value::value_t::discarded)})}}}, false},
      {"array schema", {{"pages", {json::Value::array({connTool("a", json::Value::array())})}}}, false},
      {"empty entry", {{"pages", {json::Value::array({json::Value::object()})}}}, false},
      {"inventory too large", {{"pages", {big}}}, false},
      {"hangs on the list", {{"hang", "tools/list"}}, false},
      {"hangs on the handshake", {{"hang", "initialize"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launches = std::make_shared<Launches>();
    // Only a hang waits for the time limit.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.name.starts_with("hangs") ? 1s : 20s);
    auto r = List(serverConfig(c.script), ctx, countingLaunch(launches));
    cancel();
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_TRUE(base::Is(r.error(), ErrConnect)) << r.error().message();
    }
    EXPECT_EQ(launches->n, 1);
    EXPECT_TRUE(groupGone(launches->pgid));
  }
  // Without a launch function a stdio server is refused.
  EXPECT_TRUE(base::Is(List(serverConfig({}), base::Context::Background(), nullptr).error(), ErrDenied));
  // A configuration that fails its checks.
  EXPECT_TRUE(base::Is(List(Config{.Transport = "stdio", .Command = "./srv"}, base::Context::Background(),
                            countingLaunch(l))
                           .error(),
                       ErrConfig));
  // A launch error comes back unchanged.
  const base::Error mine = base::New("launch refused");
  auto refusing = [&](const base::Context&, std::vector<std::string>, std::vector<std::string>) -> base::Result<Launched> {
    return mine;
  };
  EXPECT_TRUE(base::Is(List(serverConfig({}), base::Context::Background(), refusing).error(), mine));
}

TEST(DeviceMCPConnectionTest, StdioCall) {
  testsupport::TempDir dir;
  json::Value pages = {json::Value::array({connTool("echo"), connTool("a.b")})};
  // Refused before any process starts.
  for (std::string args : std::vector<std::string>{"[1]", "", " ", "{", std::string("{\"a\":\"") + std::string(131073 - 8, 'x') + "\"}"}) {
    auto l = std::make_shared<Launches>();
    auto r = Call(serverConfig({{"pages", pages}}), base::Context::Background(), countingLaunch(l), "echo", args, nullptr);
    EXPECT_TRUE(base::Is(r.error(), ErrConfig)) << args.substr(0, 10);
    EXPECT_EQ(l->n, 0);
  }
  EXPECT_TRUE(base::Is(Call(serverConfig({}), base::Context::Background(), nullptr, "a.b", "{}", nullptr).error(),
                       ErrConfig));

  struct Case {
    std::string name;
    json::Value script;
    std::string tool;
    AuthorizeFunc authorize;
    std::string want;  // a text in the result, or "denied" / "call"
  } cases[] = {
      {"plain", {{"pages", pages}}, "echo", nullptr, R"(echo {\"q\":1})"},
      {"mapped name reaches the server's own", {{"pages", pages}}, ModelName("a.b"), nullptr, R"(a.b {\"q\":1})"},
      {"tool error is a result", {{"pages", pages}, {"isError", true}}, "echo", nullptr, R"("isError":true)"},
      {"authorised", {{"pages", pages}}, "echo", [](const base::Context&) { return base::Error(); }, "echo"},
      {"not listed", {{"pages", pages}}, "other", nullptr, "denied"},
      {"authorisation refuses", {{"pages", pages}}, "echo",
       [](const base::Context&) { return base::New("no"); }, "denied"},
      {"300 KiB result", {{"pages", pages}, {"resultTextBytes", 300 << 10}}, "echo", nullptr, "xxxxxxxx"},
      {"result over 1 MiB", {{"pages", pages}, {"resultTextBytes", 1 << 20}}, "echo", nullptr, "call"},
      {"hangs on the call", {{"pages", pages}, {"hang", "tools/call"}}, "echo", nullptr, "call"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = dir.Join("record");
    std::remove(record.c_str());
    c.script["record"] = record;
    auto l = std::make_shared<Launches>();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.name.starts_with("hangs") ? 1s : 20s);
    auto r = Call(serverConfig(c.script), ctx, countingLaunch(l), c.tool, R"({"q":1})", c.authorize);
    cancel();
    if (c.want == "denied") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrDenied)) << r.error().message();
    } else if (c.want == "call") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrCall)) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_THAT(*r, HasSubstr(c.want));
    }
    EXPECT_TRUE(groupGone(l->pgid));
    if (c.want == "denied") {
      std::ifstream f(record);
      std::string all((std::istreambuf_iterator<char>(f)), {});
      EXPECT_EQ(all.find("tools/call"), std::string::npos);
    }
  }
}

TEST(DeviceMCPConnectionTest, HTTP) {
  json::Value pages = {json::Value::array({connTool("echo")}), json::Value::array({connTool("x.y")})};
  for (std::string listen : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    auto srv = testsupport::FakeServer::Start({.ListenAddr = listen});
    if (!srv && listen != "127.0.0.1:0") GTEST_SKIP() << "no IPv6 loopback: " << srv.error().message();
    ASSERT_TRUE(srv) << srv.error().message();
    testsupport::FakeMCPGateway gw(**srv, "/mcp", "tok");
    gw.SetToolPages({pages[0], pages[1]});
    std::string url = gw.URL();
    std::string portText = url.substr(url.rfind(':') + 1);
    portText = portText.substr(0, portText.find('/'));
    for (std::string host : {listen == "127.0.0.1:0" ? "127.0.0.1" : "[::1]", "localhost"}) {
      SCOPED_TRACE(host);
      Config cfg{.Transport = "http",
                 .URL = "http://" + host + ":" + portText + "/mcp",
                 .Headers = std::map<std::string, std::string>{{"authorization", "Bearer tok"}, {"x-extra", "1"}}};
      auto tools = List(cfg, base::Context::Background(), nullptr);
      ASSERT_TRUE(tools) << tools.error().message();
      ASSERT_EQ(tools->size(), 2u);
      auto r = Call(cfg, base::Context::Background(), nullptr, ModelName("x.y"), "{}", nullptr);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_THAT(*r, HasSubstr("ran x.y"));
      auto msgs = gw.Messages();
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs.back().HTTP.Header.Get("X-Extra"), "1");
      EXPECT_EQ(msgs.back().HTTP.Header.Get("Authorization"), "Bearer tok");
      // Without the bearer the server refuses the handshake.
      cfg.Headers->erase("authorization");
      EXPECT_TRUE(base::Is(List(cfg, base::Context::Background(), nullptr).error(), ErrConnect));
    }
    // A redirect is handed back, not followed.
    std::atomic<int> elsewhere{0};
    (*srv)->Handle("POST", "/elsewhere", [&elsewhere](const auto&, base::httpserver::ResponseWriter& w) {
      ++elsewhere;
      (void)base::httpserver::Reply(w, 200, "{}");
    });
    gw.SetOverride([url](const auto&, base::httpserver::ResponseWriter& w) {
      w.Header().Set("Location", url.substr(0, url.rfind('/')) + "/elsewhere");
      (void)w.WriteHeader(302);
    });
    Config cfg{.Transport = "http", .URL = url};
    EXPECT_TRUE(base::Is(List(cfg, base::Context::Background(), nullptr).error(), ErrConnect));
    EXPECT_EQ(elsewhere, 0);
  }
}

// Over HTTP: a server that never answers (the handshake of a list, a tool
// call) fails on the caller's limit, and a 300 KiB result comes back whole.
TEST(DeviceMCPConnectionTest, HTTPHangAndLargeResult) {
  auto srv = testsupport::FakeServer::Start({.ListenAddr = "127.0.0.1:0"});
  ASSERT_TRUE(srv) << srv.error().message();
  testsupport::FakeMCPGateway gw(**srv, "/mcp", "");
  gw.SetToolPages({json::Value::array({connTool("echo")})});
  // A hung answer holds its connection until the test lets it go (or 30 s).
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto hang = [release](const auto&, base::httpserver::ResponseWriter&) {
    for (auto until = std::chrono::steady_clock::now() + 30s; !*release && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
  };
  Config cfg{.Transport = "http", .URL = gw.URL()};

  const std::string big(300 << 10, 'x');
  gw.Script({gw.Result(testsupport::FakeMCPGateway::ToolResult("succeeded", big)), hang});
  auto r = Call(cfg, base::Context::Background(), nullptr, "echo", R"({"q":1})", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(*r, HasSubstr(big));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  auto began = std::chrono::steady_clock::now();
  r = Call(cfg, ctx, nullptr, "echo", R"({"q":1})", nullptr);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCall)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  EXPECT_EQ(gw.ToolCalls().size(), 2u);

  gw.SetOverride(hang);
  auto [listCtx, listCancel] = base::WithTimeout(base::Context::Background(), 1s);
  began = std::chrono::steady_clock::now();
  auto tools = List(cfg, listCtx, nullptr);
  listCancel();
  ASSERT_FALSE(tools);
  EXPECT_TRUE(base::Is(tools.error(), ErrConnect)) << tools.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  *release = true;
}

}  // namespace
}  // namespace ostrel::devicemcp
