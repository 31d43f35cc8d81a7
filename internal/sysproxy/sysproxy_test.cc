#include "internal/sysproxy/sysproxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/process.h"
#include "internal/obs/log.h"
#include "testsupport/temp_dir.h"

namespace ostrel::sysproxy {
namespace {

using Env = std::map<std::string, std::string>;

EnvReader envOf(Env e) {
  return [e = std::move(e)](std::string_view name) {
    auto it = e.find(std::string(name));
    return it == e.end() ? std::string() : it->second;
  };
}

SettingsReader settingsOf(std::string out) {
  return [out = std::move(out)](const base::Context&) -> base::Result<std::string> { return out; };
}

SettingsReader failingSettings() {
  return [](const base::Context&) -> base::Result<std::string> { return std::unexpected(base::New("exit 1")); };
}

constexpr char kHTTPSOnly[] = R"(<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
    1 : 169.254/16
  }
  HTTPSEnable : 1
  HTTPSPort : 3128
  HTTPSProxy : proxy.corp
  __SCOPED__ : <dictionary> {
    en0 : <dictionary> {
      HTTPEnable : 1
      HTTPPort : 9999
      HTTPProxy : other.corp
    }
  }
}
)";

constexpr char kSocksOnly[] = R"(<dictionary> {
  SOCKSEnable : 1
  SOCKSPort : 1080
  SOCKSProxy : socks.corp
}
)";

constexpr char kPACOnly[] = R"(<dictionary> {
  ProxyAutoConfigEnable : 1
  ProxyAutoConfigURLString : http://wpad/proxy.pac
}
)";

constexpr char kBothAndPAC[] = R"(<dictionary> {
  HTTPEnable : 1
  HTTPPort : 8080
  HTTPProxy : fe80::1
  HTTPSEnable : 1
  HTTPSPort : 8443
  HTTPSProxy : [10.0.0.5]
  ProxyAutoDiscoveryEnable : 1
}
)";

constexpr char kUnusable[] = R"(<dictionary> {
  HTTPEnable : yes
  HTTPPort : 8080
  HTTPProxy : a.corp
  HTTPSEnable : 1
  HTTPSPort : 65536
  HTTPSProxy : b.corp
  SOCKSEnable : 1
  SOCKSPort : 1080
  SOCKSProxy : user@c.corp
}
)";

TEST(SysproxyDecide, Table) {
  struct Case {
    const char* name;
    const char* platform;
    Env env;
    SettingsReader settings;
    Decision want;
  };
  const Case cases[] = {
      {"only ALL_PROXY", "darwin", {{"ALL_PROXY", "socks5://s:1080"}}, failingSettings(), {.Source = "environment"}},
      {"https_proxy with credentials",
       "linux",
       {{"https_proxy", "http://bob:secret@proxy.corp:3128"}, {"HTTP_PROXY", "proxy.corp:80"}},
       failingSettings(),
       {.Source = "environment", .HTTPS = "proxy.corp:3128", .HTTP = "proxy.corp:80"}},
      {"unparsable variable", "darwin", {{"HTTPS_PROXY", "http://bad host"}}, failingSettings(),
       {.Source = "environment", .HTTPS = "(set)"}},
      {"linux without variables never reads settings", "linux", {}, settingsOf(kHTTPSOnly),
       {.Source = "direct", .Reason = "none"}},
      {"darwin unreadable", "darwin", {}, failingSettings(), {.Source = "direct", .Reason = "unreadable"}},
      {"darwin not a dictionary", "darwin", {}, settingsOf("HTTPEnable : 1\n"),
       {.Source = "direct", .Reason = "unreadable"}},
      {"darwin HTTPS only",
       "darwin",
       {},
       settingsOf(kHTTPSOnly),
       {.Source = "system",
        .HTTPS = "proxy.corp:3128",
        .Vars = {{"HTTPS_PROXY", "http://proxy.corp:3128"},
                 {"NO_PROXY", "localhost,127.0.0.1,::1,.local,169.254.0.0/16"}}}},
      {"darwin existing no_proxy kept",
       "darwin",
       {{"no_proxy", ".corp"}},
       settingsOf(kHTTPSOnly),
       {.Source = "system", .HTTPS = "proxy.corp:3128", .Vars = {{"HTTPS_PROXY", "http://proxy.corp:3128"}}}},
      {"darwin SOCKS only",
       "darwin",
       {},
       settingsOf(kSocksOnly),
       {.Source = "system",
        .HTTPS = "socks5://socks.corp:1080",
        .HTTP = "socks5://socks.corp:1080",
        .Vars = {{"HTTPS_PROXY", "socks5://socks.corp:1080"},
                 {"HTTP_PROXY", "socks5://socks.corp:1080"},
                 {"ALL_PROXY", "socks5://socks.corp:1080"},
                 {"NO_PROXY", "localhost,127.0.0.1,::1"}}}},
      {"darwin PAC only", "darwin", {}, settingsOf(kPACOnly), {.Source = "direct", .Reason = "pac"}},
      {"darwin fixed plus PAC, IPv6 host",
       "darwin",
       {},
       settingsOf(kBothAndPAC),
       {.Source = "system",
        .HTTPS = "10.0.0.5:8443",
        .HTTP = "[fe80::1]:8080",
        .PACIgnored = true,
        .Vars = {{"HTTPS_PROXY", "http://10.0.0.5:8443"},
                 {"HTTP_PROXY", "http://[fe80::1]:8080"},
                 {"NO_PROXY", "localhost,127.0.0.1,::1"}}}},
      {"darwin unusable entries are off", "darwin", {}, settingsOf(kUnusable), {.Source = "direct", .Reason = "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = Decide(base::Context::Background(), c.platform, envOf(c.env), c.settings);
    EXPECT_EQ(d.Source, c.want.Source);
    EXPECT_EQ(d.Reason, c.want.Reason);
    EXPECT_EQ(d.HTTPS, c.want.HTTPS);
    EXPECT_EQ(d.HTTP, c.want.HTTP);
    EXPECT_EQ(d.PACIgnored, c.want.PACIgnored);
    EXPECT_EQ(d.Vars, c.want.Vars);
  }
  Decision allProxy = Decide(base::Context::Background(), "darwin", envOf({{"ALL_PROXY", "x"}}), failingSettings());
  EXPECT_EQ(Routes(allProxy), "HTTPS directly, HTTP directly");
  EXPECT_EQ(Routes(Decision{.HTTPS = "p:1", .HTTP = "socks5://s:2"}), "HTTPS through p:1, HTTP through socks5://s:2");
}

TEST(SysproxyParse, BlocksAndOverrides) {
  auto s = Parse(
      "  <dictionary> {\n  HTTPEnable : 1\n  HTTPProxy : a\n  HTTPPort : 1\n  HTTPProxy : b\n"
      "  ExceptionsList : <array> {\n    0 : x.corp\n    1 : <dictionary> {\n      0 : deep\n    }\n"
      "    2 : y.corp\n  }\n  }\n  }\n  HTTPSEnable : 1\n  HTTPSProxy : h\n  HTTPSPort : 2\nno separator\n");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->HTTP, "b:1");
  EXPECT_EQ(s->HTTPS, "h:2");  // extra "}" lines close nothing
  EXPECT_EQ(s->Exceptions, (std::vector<std::string>{"x.corp", "y.corp"}));
  auto bad = Parse("<array> {\n}\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrNotDictionary));
}

TEST(SysproxyHelpers, HostPort) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  const Case cases[] = {
      {"proxy.corp", "8080", "proxy.corp:8080"}, {"proxy.corp", "0", ""},        {"proxy.corp", "65536", ""},
      {"proxy.corp", "80a", ""},                 {"proxy.corp", "", ""},         {"", "80", ""},
      {"user@proxy", "80", ""},                  {"pro xy", "80", ""},           {"a/b", "80", ""},
      {"a\x7f", "80", ""},                       {"::1", "3128", "[::1]:3128"}, {"[fe80::1]", "1", "[fe80::1]:1"},
      {"[10.0.0.1]", "65535", "10.0.0.1:65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    EXPECT_EQ(hostPort(c.host, c.port), c.want);
  }
}

TEST(SysproxyHelpers, NoProxyAndShown) {
  EXPECT_EQ(noProxy({" *.corp ", "*", "a,b", "has space", "<local>", "ctl\x01", "localhost", "*.corp", "10/8",
                     "192.168/16", "172.16.0.0/12", "fd00::/8", "x*y", "", "host.lan"}),
            "localhost,127.0.0.1,::1,.corp,10.0.0.0/8,192.168.0.0/16,172.16.0.0/12,fd00::/8,host.lan");
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"proxy:3128", "proxy:3128"},
      {"http://u:p@proxy:3128/", "proxy:3128"},
      {"https://proxy", "proxy"},
      {"socks5://u:p@s.corp:1080", "socks5://s.corp:1080"},
      {"SOCKS5H://s:1", "socks5h://s:1"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"http://", "(set)"},
      {"http://bad host:1", "(set)"},
      {"http://h:port", "(set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(shown(c.raw), c.want);
  }
}

TEST(SysproxyEnvironmentProxy, Table) {
  int reads = 0;
  Env env = {{"HTTPS_PROXY", "proxy.corp:3128"},
             {"http_proxy", "http://p2:80"},
             {"ALL_PROXY", "socks5://all:1"},
             {"no_proxy", " .inner.corp, exact.corp,10.0.0.0/8, 192.168.1.7 ,fd00::/8,port.corp:8443"}};
  auto proxy = EnvironmentProxy([&](std::string_view name) {
    reads++;
    return envOf(env)(name);
  });
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.example.com/x", "http://proxy.corp:3128"},
      {"http://api.example.com/x", "http://p2:80"},
      {"ftp://api.example.com/", ""},
      {"https://a.inner.corp/", ""},
      {"https://inner.corp/", ""},
      {"https://exact.corp/", ""},
      {"https://sub.exact.corp/", ""},
      {"https://notexact.corp/", "http://proxy.corp:3128"},
      {"https://10.2.3.4:8443/", ""},
      {"https://11.2.3.4/", "http://proxy.corp:3128"},
      {"http://192.168.1.7/", ""},
      {"https://[fd00::5]/", ""},
      {"https://localhost:9/", ""},
      {"http://127.0.0.1:9/", ""},
      {"http://[::1]:9/", ""},
      {"https://port.corp:8443/", ""},
      {"https://port.corp/", "http://proxy.corp:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::http::Request req;
    req.URL = c.url;
    auto got = proxy(req);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  int after = reads;
  env.clear();  // read once: later changes are not seen
  base::http::Request req;
  req.URL = "https://api.example.com/";
  EXPECT_EQ(proxy(req).value_or(""), "http://proxy.corp:3128");
  EXPECT_EQ(reads, after);

  auto all = EnvironmentProxy(envOf({{"NO_PROXY", "*"}, {"HTTPS_PROXY", "p:1"}}));
  EXPECT_EQ(all(req).value_or("x"), "");
  auto onlyAll = EnvironmentProxy(envOf({{"ALL_PROXY", "socks5://all:1"}}));
  EXPECT_EQ(onlyAll(req).value_or("x"), "");
}

// The settings program: the fake linked under the expected name, with its fixture beside it.
std::string fakeSettings(const testsupport::TempDir& dir, const std::string& mode, const std::string& out) {
  std::string path = dir.Join("scutil");
  std::filesystem::create_symlink(testsupport::FakeProgram("proxy_settings"), path);
  std::ofstream(path + ".fixture") << mode << "\n" << out;
  return path;
}

TEST(SysproxyReadSystem, FakeProgram) {
  struct Case {
    const char* mode;
    const char* want;
    int limitMs;
  };
  // The programs that end by themselves get a limit a loaded machine never
  // reaches; the one that hangs shows the limit ends it.
  const Case cases[] = {{"print", "system", 30000}, {"fail", "unreadable", 30000}, {"sleep", "unreadable", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testsupport::TempDir dir;
    Options opts{.Platform = "darwin",
                 .SettingsProgram = fakeSettings(dir, c.mode, kHTTPSOnly),
                 .ReadTimeout = std::chrono::milliseconds(c.limitMs)};
    auto start = std::chrono::steady_clock::now();
    Decision d = Background(base::Context::Background(), opts);
    if (c.limitMs < 1000) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    EXPECT_EQ(d.Source == "system" ? "system" : d.Reason, std::string(c.want));
  }
  testsupport::TempDir dir;
  Options missing{.Platform = "darwin", .SettingsProgram = dir.Join("absent")};
  EXPECT_EQ(Background(base::Context::Background(), missing).Reason, "unreadable");
}

// Apply changes the environment, so it runs in a child copy of this program.
TEST(SysproxyApply, Child) {
  const char* dir = std::getenv("OSTREL_SYSPROXY_CHILD");
  if (!dir) GTEST_SKIP() << "runs as the child of SysproxyApply.InChild";
  Options opts{.Platform = "darwin", .SettingsProgram = std::string(dir) + "/scutil"};
  // Before Apply, Current reads the settings afresh.
  EXPECT_EQ(Current(base::Context::Background(), opts).Source, "system");
  obs::Logger log = obs::New(std::make_shared<obs::FdWriter>(STDOUT_FILENO), obs::Level::Info);
  opts.Log = &log;
  Decision d = Apply(base::Context::Background(), opts);
  std::filesystem::remove(std::string(dir) + "/scutil");  // Current must not read again
  Decision cur = Current(base::Context::Background(), opts);
  EXPECT_EQ(cur.Source, "system");
  EXPECT_EQ(cur.Vars, d.Vars);
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    std::printf("ENV %s=%s\n", name, v ? v : "(unset)");
  }
}

TEST(SysproxyApply, InChild) {
  testsupport::TempDir dir;
  fakeSettings(dir, "print", kHTTPSOnly);
  base::SpawnOptions so;
  so.Path = "/proc/self/exe";
  so.Args = {"sysproxy_test", "--gtest_filter=SysproxyApply.Child"};
  so.Env = {"OSTREL_SYSPROXY_CHILD=" + dir.path(), "no_proxy=.mine"};
  auto res = base::RunCapture(base::Context::Background(), std::move(so));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  const std::string& out = res->Stdout.Data;
  EXPECT_TRUE(res->Status.Success()) << out << res->Stderr.Data;
  EXPECT_NE(out.find("ENV HTTPS_PROXY=http://proxy.corp:3128\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ENV HTTP_PROXY=(unset)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ENV ALL_PROXY=(unset)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ENV NO_PROXY=(unset)\n"), std::string::npos) << out;  // lower-case no_proxy existed
  EXPECT_NE(out.find(R"("msg":"proxy in use")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("event":"proxy")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("https":"proxy.corp:3128")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("pac_ignored":false)"), std::string::npos) << out;
}

TEST(SysproxyLog, Records) {
  struct Mem : obs::Writer {
    std::string data;
    base::Result<size_t> Write(std::string_view b) override {
      data += b;
      return b.size();
    }
  };
  struct Case {
    Decision d;
    const char* level;
    const char* msg;
  };
  const Case cases[] = {
      {{.Source = "direct", .Reason = "pac"}, "WARN", "automatic proxy configuration (PAC)"},
      {{.Source = "direct", .Reason = "unreadable"}, "WARN", "could not be read"},
      {{.Source = "direct", .Reason = "none"}, "INFO", "no proxy is set; connecting directly"},
      {{.Source = "environment", .HTTPS = "p:1"}, "INFO", "proxy in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    auto w = std::make_shared<Mem>();
    logDecision(obs::New(w, obs::Level::Info), c.d);
    EXPECT_NE(w->data.find(std::string("\"level\":\"") + c.level + "\""), std::string::npos) << w->data;
    EXPECT_NE(w->data.find(c.msg), std::string::npos) << w->data;
    EXPECT_NE(w->data.find("\"source\":\"" + c.d.Source + "\""), std::string::npos) << w->data;
  }
}

}  // namespace
}  // namespace ostrel::sysproxy
