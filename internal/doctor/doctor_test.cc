#include "internal/doctor/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/net/http.h"
#include "base/json.h"
#include "base/net/unix_socket.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/protocol.h"
#include "internal/keychain/keychain.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/store/settings.h"
#include "testsupport/fake_product_api.h"
#include "testsupport/fake_server.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace ostrel::doctor {
namespace {

namespace fs = std::filesystem;
using base::Context;

// Secrets that answer one scripted error (or a value) for every item.
struct ScriptedSecrets final : keychain::Secrets {
  explicit ScriptedSecrets(base::Error e) : err(std::move(e)) {}
  base::Error err;
  base::Error Delete(const Context&, std::string_view) override { return {}; }
  base::Result<keychain::SecretBytes> Get(const Context&, std::string_view) override {
    if (err) return err;
    return keychain::SecretBytes(std::string("value"));
  }
  base::Error Put(const Context&, std::string_view, keychain::ByteView) override { return {}; }
  base::Error Add(const Context&, std::string_view, keychain::ByteView) override { return {}; }
};

// A healthy computer in a temporary folder: every probe scripted, nothing
// reaches the network or the real service.
struct Fixture {
  testsupport::TempDir tmp;
  Env env;
  Fixture() {
    auto& c = env.Config;
    c.DataDir = tmp.Join("data");
    c.RunDir = tmp.Join("run");
    c.LogDir = tmp.Join("logs");
    c.SessionFilesRoot = tmp.Join("sessions");
    c.TaskRoot = tmp.Join("Tasks");
    c.OrgRoot = tmp.Join("Organizations");
    env.APIEnv = "production";
    auto ep = config::Endpoints("production");
    c.ProductAPI = ep->ProductAPI;
    c.QEVBaseURL = ep->QEVBaseURL;
    env.Platform = "linux";
    env.Arch = "amd64";
    env.LinuxSandbox = "bwrap";
    env.Sandbox = [](const Context&) { return base::Error(); };
    env.OSVersion = [](const Context&) -> base::Result<std::string> { return std::string("6.1.0"); };
    env.FreeBytes = [](const std::string&) -> base::Result<uint64_t> { return uint64_t{1} << 40; };
    env.Processes = [](const Context&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"bash", "ostrel"};
    };
    env.Launchd = [](const Context&) -> base::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    env.Exe = [] { return base::Result<std::string>(std::string("/bin/sh")); };
    env.LookPath = [](std::string_view) { return base::Result<std::string>(std::string("/bin/sh")); };
    env.Secrets = std::make_shared<ScriptedSecrets>(keychain::ErrNotFound);
    env.DialService = [](const Context&) -> base::Result<std::string> { return std::string("terminal"); };
    env.Proxy = [](const Context&) {
      return sysproxy::Decision{.Source = std::string(sysproxy::SourceDirect), .Reason = std::string(sysproxy::ReasonNone)};
    };
    env.HTTPTimeout = std::chrono::seconds(5);
    fs::create_directories(c.SessionFilesRoot);
    fs::create_directories(c.TaskRoot);
  }
  Check one(std::string_view id) {
    for (auto& c : doctor::Run(Context::Background(), env))
      if (c.ID == id) return c;
    ADD_FAILURE() << "no check " << id;
    return {};
  }
};

void expectCheck(const Check& c, std::string_view status, std::string_view message, std::string_view hint = "") {
  EXPECT_EQ(c.Status, status) << c.ID << ": " << c.Message;
  EXPECT_EQ(c.Message, message) << c.ID;
  EXPECT_EQ(c.Hint, hint) << c.ID;
}

TEST(Doctor, RunsThirteenChecksInOrderWhateverFails) {
  Fixture f;
  // Every probe fails or is missing: each check still reports.
  Env broken;
  broken.Platform = "darwin";
  broken.CheckTimeout = std::chrono::seconds(6);
  for (Env* e : {&f.env, &broken}) {
    auto checks = doctor::Run(Context::Background(), *e);
    ASSERT_EQ(checks.size(), 13u);
    for (size_t i = 0; i < checks.size(); i++) {
      EXPECT_EQ(checks[i].ID, CheckIDs[i]);
      EXPECT_TRUE(checks[i].Status == "ok" || checks[i].Status == "warn" || checks[i].Status == "fail");
    }
  }
}

TEST(Doctor, OSChecksOnBothPlatforms) {
  struct Case {
    std::string platform;
    base::Result<std::string> version;
    std::string status, message, hint;
  };
  const std::string old = "Ostrel needs macOS 13 or newer.";
  std::vector<Case> cases = {
      {"darwin", std::string("15.4.1"), "ok", "macOS 15.4.1 (amd64)", ""},
      {"darwin", std::string("13"), "ok", "macOS 13 (amd64)", ""},
      {"darwin", std::string("12.7.4"), "fail", "macOS 12.7.4 is too old (amd64)", old},
      {"darwin", std::string("Sonoma"), "fail", "macOS Sonoma is too old (amd64)", old},
      {"darwin", std::string(""), "fail", "macOS  is too old (amd64)", old},
      {"darwin", base::New("sysctl"), "warn", "cannot read the macOS version (amd64)", ""},
      {"linux", std::string("6.1.0-13-amd64"), "ok", "Linux 6.1.0-13-amd64 (amd64)", ""},
      {"linux", base::New("uname"), "warn", "cannot read the Linux kernel release (amd64)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + (c.version ? *c.version : "error"));
    Fixture f;
    f.env.Platform = c.platform;
    f.env.OSVersion = [v = c.version](const Context&) { return v; };
    expectCheck(f.one("os"), c.status, c.message, c.hint);
  }
}

TEST(Doctor, ExecutorsFoundInProcessesOrBackgroundJobs) {
  struct Case {
    std::vector<std::string> procs;
    std::vector<std::string> jobs;
    bool unreadable;
    bool found;
  };
  std::vector<Case> cases = {
      {{"bash", "/usr/local/bin/qevd"}, {}, false, true},
      {{"qevd"}, {}, false, true},
      {{"qevd-helper", "myqevd"}, {}, false, false},
      {{}, {"-\t0\tcom.example.QEVD.agent"}, false, true},  // capital letters, no process
      {{}, {"qevd.service"}, false, true},
      {{}, {}, true, false},  // unreadable lists are no finding
  };
  for (const auto& c : cases) {
    Fixture f;
    f.env.Platform = "darwin";
    f.env.Processes = [c](const Context&) -> base::Result<std::vector<std::string>> {
      if (c.unreadable) return base::New("ps");
      return c.procs;
    };
    f.env.Launchd = [c](const Context&) -> base::Result<std::vector<std::string>> {
      if (c.unreadable) return base::New("launchctl");
      return c.jobs;
    };
    auto got = f.one("executors");
    if (c.found)
      expectCheck(got, "warn", "qevd is on this computer; with the same machine identity the two push each other out",
                  "Stop qevd, or use a different machine identity for Ostrel.");
    else
      expectCheck(got, "ok", "no other executor found");
  }
}

TEST(Doctor, ProxyJudgements) {
  using D = sysproxy::Decision;
  D env{.Source = "environment", .HTTPS = "proxy:3128", .HTTP = "proxy:3128"};
  D sys{.Source = "system", .HTTPS = "corp:8080"};
  D sysPac{.Source = "system", .HTTPS = "corp:8080", .PACIgnored = true};
  D pac{.Source = "direct", .Reason = "pac"};
  D unreadable{.Source = "direct", .Reason = "unreadable"};
  D none{.Source = "direct", .Reason = "none"};
  const std::string pacHint =
      "If the network needs the proxy, set a fixed proxy in System Settings > Network, then restart the service.";
  struct Case {
    D own;
    std::optional<D> login;
    std::string status, message, hint;
  };
  std::vector<Case> cases = {
      {none, std::nullopt, "ok", "connections are direct: no proxy is set", ""},
      {sys, std::nullopt, "ok", "connections use the macOS system proxy (HTTPS through corp:8080, HTTP directly)", ""},
      {sysPac, std::nullopt, "ok",
       "connections use the macOS system proxy (HTTPS through corp:8080, HTTP directly); the automatic proxy "
       "configuration is not used",
       ""},
      {pac, std::nullopt, "warn",
       "connections are direct: the system uses automatic proxy configuration, which this service does not support",
       pacHint},
      {unreadable, std::nullopt, "warn", "connections are direct: the system proxy settings could not be read", ""},
      {env, std::nullopt, "ok",
       "connections use the proxy from the environment variables (HTTPS through proxy:3128, HTTP through proxy:3128)",
       ""},
      {env, pac, "warn",
       "this command's connections use the proxy from the environment variables (HTTPS through proxy:3128, HTTP "
       "through proxy:3128); a service started at login does not get these variables: its connections are direct: "
       "the system uses automatic proxy configuration, which this service does not support",
       pacHint},
      {env, none, "ok",
       "this command's connections use the proxy from the environment variables (HTTPS through proxy:3128, HTTP "
       "through proxy:3128); a service started at login does not get these variables: its connections are direct: "
       "no proxy is set",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    f.env.Proxy = [d = c.own](const Context&) { return d; };
    if (c.login) f.env.ServiceProxy = [d = *c.login](const Context&) { return d; };
    expectCheck(f.one("proxy"), c.status, c.message, c.hint);
  }
}

TEST(Doctor, EnvironmentAndBinary) {
  Fixture f;
  expectCheck(f.one("environment"), "ok", "this build connects to production");
  f.env.Config.ProductAPI += "/";
  expectCheck(f.one("environment"), "warn",
              "this build is for production, but product_api or qev_base_url is set to another address",
              "Remove product_api and qev_base_url from config.json, and OSTREL_API_URL and OSTREL_QEV_BASE_URL from "
              "the environment, unless you are developing.");
  f.env.APIEnv = "dev";
  expectCheck(f.one("environment"), "fail", "this build names an unknown environment",
              "Install a build made for production or staging.");

  // The program on PATH through a link is the same file.
  fs::create_directories(f.tmp.Join("bin"));
  fs::create_symlink("/bin/sh", f.tmp.Join("bin/ostrel"));
  f.env.LookPath = [p = f.tmp.Join("bin/ostrel")](std::string_view) { return base::Result<std::string>(p); };
  expectCheck(f.one("binary"), "ok", "the ostrel on PATH is this program");
  f.env.Exe = [] { return base::Result<std::string>(std::string("/bin/true")); };
  expectCheck(f.one("binary"), "warn", "the ostrel on PATH is a different file from this one",
              "The service and the commands must be the same file, or write commands are refused. Build once and "
              "use that file for both.");
  f.env.LookPath = [](std::string_view) { return base::Result<std::string>(base::New("none")); };
  expectCheck(f.one("binary"), "warn", "ostrel is not on PATH",
              "Install it, for example to ~/.local/bin/ostrel, and add that folder to PATH.");
  f.env.Exe = [] { return base::Result<std::string>(base::New("none")); };
  expectCheck(f.one("binary"), "warn", "cannot find this program's file");
}

TEST(Doctor, ProductAPIAnswers) {
  auto api = testsupport::FakeProductAPI::Start();
  ASSERT_TRUE(api.has_value());
  Fixture f;
  f.env.Config.ProductAPI = (*api)->BaseURL() + "/";
  auto t = base::http::NewCurlTransport();
  ASSERT_TRUE(t.has_value());
  f.env.HTTP = *t;
  (*api)->SetOverride("/v1/session-grants/jwks", {.Status = 200, .Body = R"({"keys":[]})", .PadTo = 200000});
  expectCheck(f.one("network.api"), "ok", "the product API answers");
  (*api)->SetOverride("/v1/session-grants/jwks", {.Status = 401});
  expectCheck(f.one("network.api"), "fail", "the product API answered 401", "Check product_api in the config.");
  // A server that never answers is cut by the client's own limit.
  (*api)->SetOverride("/v1/session-grants/jwks", {.Hang = true});
  f.env.HTTPTimeout = std::chrono::milliseconds(300);
  expectCheck(f.one("network.api"), "fail", "cannot reach the product API", "Check the network, VPN or proxy settings.");
  (*api)->Release();
  f.env.Config.ProductAPI = "not an address";
  expectCheck(f.one("network.api"), "fail", "the product API address is not valid",
              "Check product_api in the config or OSTREL_API_URL.");
}

TEST(Doctor, ExecutorHandshake) {
  auto srv = testsupport::FakeServer::Start({.TLS = true});
  ASSERT_TRUE(srv.has_value());
  (*srv)->Handle("HEAD", "/", [](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
    (void)w.WriteHeader(404);
  });
  Fixture f;
  // wss with a path and query: only the host and port are probed.
  std::string hostPort = (*srv)->URL().substr(std::string("https://").size());
  f.env.Config.ExecutorWSURL = "wss://" + hostPort + "/v1/executor?x=1";
  auto trusting = base::http::NewCurlTransport({.ExtraCAPEM = (*srv)->CAPEM()});
  auto plain = base::http::NewCurlTransport();
  ASSERT_TRUE(trusting && plain);
  f.env.HTTP = *trusting;
  expectCheck(f.one("network.executor"), "ok", "TLS handshake with the executor works");
  auto reqs = (*srv)->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Method, "HEAD");
  EXPECT_EQ(reqs.back().Path, "/");

  f.env.HTTP = *plain;
  expectCheck(f.one("network.executor"), "fail", "the executor's certificate is not trusted",
              "A proxy or security tool may be rewriting the connection.");
  (*srv)->Close();
  f.env.HTTP = *trusting;
  expectCheck(f.one("network.executor"), "fail", "cannot complete a TLS handshake with the executor",
              "Check the network, VPN or proxy settings.");

  // The base address stands in when no WebSocket address is set; a plain
  // address elsewhere is a warning.
  f.env.Config.ExecutorWSURL = "";
  f.env.Config.QEVBaseURL = "http://executor.example:8080";
  expectCheck(f.one("network.executor"), "warn", "the executor address is not an https or wss address",
              "Check executor_ws_url and qev_base_url in the config.");
  // A plain address on this computer is the loopback test cloud of `make run`.
  f.env.Config.QEVBaseURL = "http://" + hostPort;
  expectCheck(f.one("network.executor"), "ok",
              "the executor is a loopback test cloud on this computer (http://" + hostPort + "); no TLS to check");
}

// The run folder with a real listening socket in it.
struct SocketFixture : Fixture {
  std::unique_ptr<base::unixsock::Listener> listener;
  void listen(mode_t dirMode) {
    fs::create_directories(env.Config.RunDir);
    ::chmod(env.Config.RunDir.c_str(), dirMode);
    auto l = base::unixsock::Listener::Listen(env.Config.SocketPath());
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener = std::move(*l);
    ::chmod(env.Config.SocketPath().c_str(), 0600);
  }
};

TEST(Doctor, ServiceSocketChecks) {
  const std::string notPrivate = "the socket folder is a link or not private (0700)";
  const std::string chmodHint = "Run: chmod 700 on the run folder, and make sure it is not a link.";
  {
    SocketFixture f;  // nothing there at all
    expectCheck(f.one("service"), "warn", "the service is not running", "Start it with: ostrel service run");
    // Another holder of the state lock.
    fs::create_directories(f.env.Config.DataDir);
    auto lock = store::TryLock(Context::Background(), f.env.Config.DataDir);
    ASSERT_TRUE(lock.has_value());
    expectCheck(f.one("service"), "warn", "no socket, but another process holds the state lock",
                "A service may be starting or stuck. Check with: ostrel service status");
    (void)lock->Close();
    expectCheck(f.one("service"), "warn", "the service is not running", "Start it with: ostrel service run");
    // A run folder open to others, with no socket in it.
    fs::create_directories(f.env.Config.RunDir);
    ::chmod(f.env.Config.RunDir.c_str(), 0755);
    expectCheck(f.one("service"), "fail", notPrivate, chmodHint);
  }
  {
    SocketFixture f;
    f.listen(0700);
    expectCheck(f.one("service"), "ok", "the service is running; this terminal is treated as terminal");
    // The service answers, but the folder is 0755.
    ::chmod(f.env.Config.RunDir.c_str(), 0755);
    expectCheck(f.one("service"), "fail", notPrivate, chmodHint);
    ::chmod(f.env.Config.RunDir.c_str(), 0700);
    ::chmod(f.env.Config.SocketPath().c_str(), 0666);
    expectCheck(f.one("service"), "fail", "the socket file is not a socket or its permission is not 0600",
                "Stop the service and remove the file.");
    ::chmod(f.env.Config.SocketPath().c_str(), 0600);
    struct DialCase {
      std::string kind;
      std::string status, message, hint;
    };
    std::vector<DialCase> dials = {
        {"service_not_running", "warn", "a stale socket file exists, the service is not running",
         "Start it with: ostrel service run"},
        {"ipc_server_untrusted", "fail", "the socket is served by a different program",
         "Use one ostrel file for the service and the commands."},
        {"internal", "fail", "the service did not answer the handshake",
         "Restart it with: ostrel service stop, then ostrel service run"},
    };
    for (const auto& d : dials) {
      SCOPED_TRACE(d.kind);
      f.env.DialService = [k = d.kind](const Context&) -> base::Result<std::string> {
        return ipc::NewError(-32005, k, "x", false);
      };
      expectCheck(f.one("service"), d.status, d.message, d.hint);
    }
  }
  {
    SocketFixture f;  // a plain file where the socket should be
    fs::create_directories(f.env.Config.RunDir);
    ::chmod(f.env.Config.RunDir.c_str(), 0700);
    std::ofstream(f.env.Config.SocketPath()) << "x";
    ::chmod(f.env.Config.SocketPath().c_str(), 0600);
    expectCheck(f.one("service"), "fail", "the socket file is not a socket or its permission is not 0600",
                "Stop the service and remove the file.");
  }
  {
    SocketFixture f;  // the limit the IPC server enforces
    f.env.Config.RunDir = f.tmp.Join(std::string(ipc::MaxSocketPath, 'r'));
    expectCheck(f.one("service"), "fail", "the socket path is longer than 103 bytes",
                "Use a shorter user name or set run_dir to a shorter folder.");
  }
}

TEST(Doctor, PairingAndKeychain) {
  Fixture f;
  f.env.Config.CredentialStore = "file";
  fs::create_directories(f.env.Config.DataDir);
  ::chmod(f.env.Config.DataDir.c_str(), 0700);
  f.env.Secrets = keychain::Open(keychain::ServiceName(), "file", f.env.Config.DataDir);
  expectCheck(f.one("pairing"), "warn", "this computer is not paired", "Pair it with: ostrel service pair");

  identity::Local local(f.env.Config.DataDir);
  ASSERT_FALSE(local.Write({.DeviceID = "d1", .MachineID = "m1", .OwnerUserID = "u1", .Server = "https://x"}));
  ASSERT_TRUE(local.Record().has_value());
  expectCheck(f.one("pairing"), "fail", "paired, but the machine credential is missing from the keychain",
              "Pair again with: ostrel service pair");
  std::string token = "mt_secret";
  ASSERT_FALSE(f.env.Secrets->Put(Context::Background(), "machine_token",
                                  keychain::ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size())));
  expectCheck(f.one("pairing"), "ok",
              "paired; the machine credential can be read (credential_store is \"file\": the credentials are plain "
              "files that this account can read)");

  const std::string fileHint =
      "The credentials folder in the data directory and its files must be readable by you only (chmod 700 the "
      "folder, 600 the files).";
  f.env.Secrets = std::make_shared<ScriptedSecrets>(keychain::ErrLocked);
  expectCheck(f.one("pairing"), "warn", "paired, but the keychain is locked or access was refused", fileHint);
  f.env.Config.CredentialStore = "keyring";
  expectCheck(f.one("pairing"), "warn", "paired, but the keychain is locked or access was refused",
              "Unlock the keychain; choose Always Allow if asked.");
  f.env.Secrets = std::make_shared<ScriptedSecrets>(base::New("odd"));
  expectCheck(f.one("pairing"), "warn", "paired, but the keychain could not be read");
  f.env.Secrets = std::make_shared<ScriptedSecrets>(base::Error());
  expectCheck(f.one("pairing"), "ok", "paired; the machine credential can be read");

  ASSERT_FALSE(local.Clear());
  f.env.Secrets = std::make_shared<ScriptedSecrets>(keychain::ErrLocked);
  expectCheck(f.one("pairing"), "fail", "this computer is not paired, and the keychain cannot be used",
              "Unlock the keychain; choose Always Allow if asked.");
}

TEST(Doctor, StoreMarkers) {
  Fixture f;
  // No data folder yet, then one without a database: both healthy.
  expectCheck(f.one("store"), "ok", "the state database is healthy");
  fs::create_directories(f.env.Config.DataDir);
  ::chmod(f.env.Config.DataDir.c_str(), 0700);
  expectCheck(f.one("store"), "ok", "the state database is healthy");
  {
    auto db = store::DB::Open(Context::Background(), {.DataDir = f.env.Config.DataDir});
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE(store::SetMarker(**db, Context::Background(), "revoked", "server", {}));
    (void)(*db)->Close();
  }
  expectCheck(f.one("store"), "warn",
              "this computer was removed from the account: the service does not connect until it is paired again",
              "Pair again with: ostrel service pair (the service must be running: ostrel service enable, or ostrel "
              "service run)");
  {
    auto db = store::DB::Open(Context::Background(), {.DataDir = f.env.Config.DataDir});
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE(store::SetMarker(**db, Context::Background(), "disabled", "user", {}));
    (void)(*db)->Close();
  }
  expectCheck(f.one("store"), "warn", "the service is switched off", "Switch it on with: ostrel service enable");
  // A damaged file.
  {
    std::ofstream(f.env.Config.DataDir + "/state.db", std::ios::trunc) << std::string(8192, 'x');
  }
  auto c = f.one("store");
  EXPECT_EQ(c.Status, "fail");
  EXPECT_TRUE(c.Message == "the state database cannot be opened" ||
              c.Message == "the state database failed its integrity check")
      << c.Message;
}

// The root the service would give this user's commands, planted by another
// user or made a link: the doctor says so (the commands then use a private
// folder beside it).
TEST(Doctor, SandboxReportsARefusedSessionTemporaryRoot) {
  Fixture f;
  Env real = Default(f.env.Config);
  ASSERT_TRUE(real.SessionTemp);
  f.env.SessionTemp = real.SessionTemp;
  testsupport::TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  testsupport::ScopedEnv env("TMPDIR", shared.path());
  const std::string root = shared.Join("ostrel-sessions-" + std::to_string(::geteuid()));
  expectCheck(f.one("sandbox"), "ok", "bwrap works");  // not made yet
  ASSERT_EQ(::symlink(shared.path().c_str(), root.c_str()), 0);
  auto c = f.one("sandbox");
  EXPECT_EQ(c.Status, "warn");
  EXPECT_EQ(c.Message, "the session temporary root is refused");
  EXPECT_THAT(c.Hint, ::testing::HasSubstr(root));
}

TEST(Doctor, SandboxOnLinux) {
  Fixture f;
  expectCheck(f.one("sandbox"), "ok", "bwrap works");
  f.env.Sandbox = [](const Context&) { return base::New("refused"); };
  expectCheck(f.one("sandbox"), "fail", "bwrap cannot run a command",
              "Commands for agents run inside it. Check that it is installed and that no other tool blocks it.");
  f.env.LinuxSandbox = "";
  expectCheck(f.one("sandbox"), "fail", "neither bubblewrap nor Landlock can run a command",
              "Commands for agents run inside one of them. Install bubblewrap (bwrap), or use a kernel with Landlock "
              "enabled.");
  f.env.Platform = "darwin";
  expectCheck(f.one("sandbox"), "fail", "sandbox-exec cannot run a command",
              "Commands for agents run inside it. Check that /usr/bin/sandbox-exec exists and that no other tool "
              "blocks it.");
  f.env.Sandbox = [](const Context&) { return base::Error(); };
  expectCheck(f.one("sandbox"), "ok", "sandbox-exec works");
}

TEST(Doctor, FolderRoots) {
  Fixture f;
  expectCheck(f.one("session_root"), "ok", "the session folder is writable with enough space");
  expectCheck(f.one("task_root"), "ok", "the task folder root and the organizations folder are writable");

  // A regular file on the way: passed over for session files, a failure
  // for the task root.
  std::ofstream(f.tmp.Join("file")) << "x";
  f.env.Config.SessionFilesRoot = f.tmp.Join("file/sessions");
  expectCheck(f.one("session_root"), "ok", "the session folder is writable with enough space");
  f.env.Config.TaskRoot = f.tmp.Join("file/Tasks");
  expectCheck(f.one("task_root"), "fail", "the task folder root is not a folder", "Set task_root in the config to a folder.");
  f.env.Config.TaskRoot = f.tmp.Join("file");
  expectCheck(f.one("task_root"), "fail", "the task folder root is not a folder", "Set task_root in the config to a folder.");
  f.env.Config.TaskRoot = f.tmp.Join("Tasks");
  f.env.Config.OrgRoot = f.tmp.Join("file/Org");
  expectCheck(f.one("task_root"), "fail", "the organizations folder (next to task_root) is not a folder",
              "Set task_root in the config to a folder.");
  f.env.Config.TaskRoot = "";
  expectCheck(f.one("task_root"), "warn", "no task folder root is configured");

  f.env.Config.SessionFilesRoot = f.tmp.Join("Application Support/sessions");
  expectCheck(f.one("session_root"), "warn", "the session folder path contains a space",
              "Some tools mishandle spaces; set session_files_root to a path without one if you see odd failures.");
  f.env.FreeBytes = [](const std::string&) -> base::Result<uint64_t> { return uint64_t{1073741823}; };
  expectCheck(f.one("session_root"), "fail", "less than 1 GB is free where session files go", "Free some disk space.");
  f.env.Config.SessionFilesRoot = "";
  expectCheck(f.one("session_root"), "warn", "no session folder is configured");
}

TEST(Doctor, TextAndJSON) {
  Report r{{{"os", "ok", "macOS 15.4.1 (amd64)", "ignored"},
            {"service", "warn", "the service is not running", "Start it with: ostrel service run"},
            {"pairing", "warn", "paired, but the keychain could not be read", ""},
            {"store", "fail", "the state database cannot be read", ""}}};
  EXPECT_EQ(Text(r),
            "[ok  ] os                macOS 15.4.1 (amd64)\n"
            "[warn] service           the service is not running\n"
            "                         -> Start it with: ostrel service run\n"
            "[warn] pairing           paired, but the keychain could not be read\n"
            "[fail] store             the state database cannot be read\n");
  EXPECT_TRUE(r.Failed());
  r.Checks.pop_back();
  EXPECT_FALSE(r.Failed());
  auto j = base::json::Encode(ToJSON(Report{{r.Checks[2]}}));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j,
            R"({"checks":[{"id":"pairing","status":"warn","message":"paired, but the keychain could not be read","hint":""}]})");
}

}  // namespace
}  // namespace ostrel::doctor
