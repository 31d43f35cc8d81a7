// The doctor and the management commands through the built program, in a
// temporary home, against a real `ostrel service run` that registers with the
// loopback executor service. Commands that need the terminal class run on a
// pseudo-terminal of their own.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/pty.h"
#include "internal/identity/pairing.h"
#include "internal/keychain/keychain.h"
#include "testsupport/fake_executor.h"
#include "testsupport/fake_product_api.h"
#include "testsupport/fake_server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::json::Value;

constexpr std::string_view liveToken = "mt-0123456789abcdef";
constexpr std::string_view privateAPIPath = "/private/tenant-7";

std::string manageSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Outcome {
  int Code = -1;
  std::string Out, Err;
};

class Home {
 public:
  Home() {
    for (const char* d : {"home", "tmp", "data", "run", "logs"}) ::mkdir(tmp.Join(d).c_str(), 0700);
  }

  // A computer paired to the loopback executor, its folders in tmp.
  void Pair(const std::string& executorURL) {
    executor = executorURL;
    std::ofstream cfg(tmp.Join("data/config.json"));
    cfg << R"({"credential_store":"file","local_brain":false,"run_dir":")" << tmp.Join("run") << R"(","log_dir":")"
        << tmp.Join("logs") << R"("})";
    cfg.close();
    ::chmod(tmp.Join("data/config.json").c_str(), 0600);
    ASSERT_FALSE(identity::Local(tmp.Join("data"))
                     .Write({.DeviceID = "dev_1", .MachineID = "mach_1", .OwnerUserID = "usr_1",
                             .Server = "https://api.example"}));
    auto keys = keychain::Open(keychain::ServiceName(), "file", tmp.Join("data"));
    ASSERT_FALSE(keys->Put(base::Context::Background(), "machine_token",
                           base::crypto::ByteView(reinterpret_cast<const uint8_t*>(liveToken.data()), liveToken.size())));
    paired = true;
  }

  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + tmp.Join("home"),
                                    "TMPDIR=" + tmp.Join("tmp")};
    if (paired) {
      env.push_back("OSTREL_DATA_DIR=" + tmp.Join("data"));
      env.push_back("OSTREL_QEV_BASE_URL=" + executor);
      env.push_back("OSTREL_API_URL=" + (api.empty() ? "https://api.example" + std::string(privateAPIPath) : api));
    }
    return env;
  }

  std::unique_ptr<base::Process> StartService() {
    int fd = ::open(tmp.Join("service.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto p = base::Process::Spawn(
        {.Path = OSTREL_BIN, .Args = {OSTREL_BIN, "service", "run"}, .Env = Env(), .Stderr = base::Stdio::FromFd(fd)});
    ::close(fd);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // Waits until the socket answers a command (the service's own log tells
  // when the socket is up: its rpc.hello answers from then on).
  bool WaitServing() {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      struct stat st {};
      if (::lstat(tmp.Join("run/service.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        auto r = Run({"permissions", "check", "--json"});
        if (r.Code == 0) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // One command; on a pseudo-terminal of its own when tty is set.
  Outcome Run(const std::vector<std::string>& args, bool tty = false) {
    std::string out = tmp.Join("cmd.out"), err = tmp.Join("cmd.err");
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::SpawnOptions so{.Path = OSTREL_BIN, .Env = Env(), .Dir = tmp.path()};
    so.Args = {OSTREL_BIN};
    so.Args.insert(so.Args.end(), args.begin(), args.end());
    so.Stdout = base::Stdio::FromFd(o);
    so.Stderr = base::Stdio::FromFd(e);
    std::optional<base::Pty> pty;
    if (tty) {
      auto p = base::OpenPty({24, 80});
      EXPECT_TRUE(p) << p.error().message();
      if (!p) return {};
      pty = std::move(*p);
      so.NewSession = true;
      so.Terminal = pty->TerminalPath;
    }
    auto p = base::Process::Spawn(std::move(so));
    ::close(o);
    ::close(e);
    Outcome r;
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return r;
    }
    auto st = (*p)->Wait(base::Context::Background(), 90s);
    EXPECT_TRUE(st) << "command did not end: " << testing::PrintToString(args);
    if (st) r.Code = st->Exited() ? st->Code : 128 + st->Signal;
    r.Out = manageSlurp(out);
    r.Err = manageSlurp(err);
    return r;
  }

  // The doctor's check of one id from its JSON report.
  Value Check(const Outcome& r, std::string_view id) {
    auto v = Value::parse(r.Out, nullptr, false);
    if (!v.is_object()) return Value();
    for (const auto& c : v["checks"])
      if (c["id"] == id) return c;
    return Value();
  }

  testsupport::TempDir tmp;
  std::string executor;
  std::string api;  // the product API address; empty: a private-looking one
  bool paired = false;
};

int exitCode(base::Process& p, base::Duration d = 60s) {
  auto st = p.Wait(base::Context::Background(), d);
  if (!st) return -1;
  return st->Exited() ? st->Code : 128 + st->Signal;
}

TEST(ProgramDoctor, FreshHome) {
  Home h;
  auto r = h.Run({"doctor", "--json"});
  auto v = Value::parse(r.Out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << r.Out << r.Err;
  ASSERT_EQ(v["checks"].size(), 13u);
  bool failed = false;
  for (const auto& c : v["checks"]) failed = failed || c["status"] == "fail";
  EXPECT_EQ(r.Code, failed ? 1 : 0);
  EXPECT_EQ(h.Check(r, "store")["status"], "ok");
  EXPECT_EQ(h.Check(r, "store")["message"], "the state database is healthy");
  EXPECT_EQ(h.Check(r, "service")["status"], "warn");
  EXPECT_EQ(h.Check(r, "service")["message"], "the service is not running");
  // The text form of the same run.
  auto t = h.Run({"doctor"});
  EXPECT_NE(t.Out.find("[warn] service           the service is not running\n"
                       "                         -> Start it with: ostrel service run\n"),
            std::string::npos)
      << t.Out;
}

class LiveService : public ::testing::Test {
 protected:
  void SetUp() override {
    fx = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(liveToken)}).value();
    h.Pair(fx->BaseURL());
    svc = h.StartService();
    ASSERT_TRUE(svc);
    ASSERT_TRUE(h.WaitServing()) << manageSlurp(h.tmp.Join("service.err"));
  }
  void TearDown() override {
    if (svc && !ended) {
      (void)svc->Signal(SIGTERM);
      (void)exitCode(*svc);
    }
  }
  Home h;
  std::unique_ptr<testsupport::FakeExecutor> fx;
  std::unique_ptr<base::Process> svc;
  bool ended = false;
};

TEST_F(LiveService, DoctorSeesTheService) {
  auto local = h.Run({"doctor", "--json"});
  EXPECT_EQ(h.Check(local, "service")["message"], "the service is running; this terminal is treated as local");
  auto term = h.Run({"doctor", "--json"}, true);
  EXPECT_EQ(h.Check(term, "service")["message"], "the service is running; this terminal is treated as terminal");
  EXPECT_EQ(h.Check(term, "pairing")["status"], "ok");
  // A run folder open to others fails, while the service still answers.
  ::chmod(h.tmp.Join("run").c_str(), 0755);
  auto open = h.Run({"doctor", "--json"}, true);
  ::chmod(h.tmp.Join("run").c_str(), 0700);
  EXPECT_EQ(open.Code, 1);
  EXPECT_EQ(h.Check(open, "service")["status"], "fail");
  EXPECT_EQ(h.Check(open, "service")["message"], "the socket folder is a link or not private (0700)");
}

TEST_F(LiveService, DiagnoseBundleIsScrubbed) {
  // Secrets planted in an older log file.
  const std::string long40 = "Zq7" + std::string(37, 'x');
  {
    std::ofstream f(h.tmp.Join("logs/ostrel-20200101.log"));
    f << "{\"msg\":\"opened " << h.tmp.Join("home") << "/Documents/plan.txt\"}\n";
    f << "{\"msg\":\"Authorization: Bearer tok-abcdef123456\"}\n";
    f << "{\"msg\":\"key sk-live0123456789\"}\n";
    f << "{\"msg\":\"blob " << long40 << "\"}\n";
  }
  std::string out = h.tmp.Join("support.zip");
  auto r = h.Run({"diagnose", "bundle", "--out", out}, true);
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "Wrote support.zip. It has no paths, tokens or authorization text. Check it before you share it.\n");

  std::string zip = manageSlurp(out);
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  ASSERT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  std::vector<std::string> names;
  std::map<std::string, std::string> data;
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    names.emplace_back(archive_entry_pathname(e));
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data[names.back()].append(buf, static_cast<size_t>(n));
  }
  archive_read_free(a);
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
            (std::vector<std::string>{"manifest.json", "status.json", "doctor.json", "config.json", "permissions.json",
                                      "logs/ostrel-20200101.log"}));
  auto doctor = Value::parse(data["doctor.json"]);
  EXPECT_EQ(doctor["checks"].size(), 13u);
  EXPECT_EQ(Value::parse(data["config.json"])["product_api"], "https://api.example");
  for (const auto& [name, text] : data) {
    SCOPED_TRACE(name);
    for (const std::string& secret : {h.tmp.path(), std::string("tok-abcdef123456"), std::string("sk-live0123456789"),
                                      long40, std::string(privateAPIPath), std::string(liveToken)})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(data["logs/ostrel-20200101.log"].find("Authorization: [redacted]"), std::string::npos);

  // Never replaced; a command without a terminal gets its copy too.
  r = h.Run({"diagnose", "bundle", "--out", out}, true);
  EXPECT_EQ(r.Code, 5);
  EXPECT_EQ(r.Err, "error: the output file already exists; choose another name\n");
  r = h.Run({"diagnose", "bundle", "--out", h.tmp.Join("local.zip")});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "Wrote local.zip. It has no paths, tokens or authorization text. Check it before you share it.\n");
  EXPECT_EQ(manageSlurp(h.tmp.Join("local.zip")).substr(0, 2), "PK");
}

TEST_F(LiveService, DisableOnlineAnswersTheStatus) {
  auto r = h.Run({"service", "disable", "--json"}, true);
  ASSERT_EQ(r.Code, 0) << r.Err;
  auto v = Value::parse(r.Out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << r.Out;
  EXPECT_EQ(v["disabled"], "user") << r.Out;
  EXPECT_EQ(v["paired"], true) << r.Out;
  EXPECT_EQ(exitCode(*svc), 0);
  ended = true;
}

TEST_F(LiveService, RestartEndsWith75) {
  auto r = h.Run({"service", "restart"}, true);
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "The service is restarting. Without launchd it stays stopped: start it with ostrel service run.\n");
  EXPECT_EQ(exitCode(*svc), 75);
  ended = true;
  EXPECT_NE(manageSlurp(h.tmp.Join("service.err")).find("restarting\n"), std::string::npos);
}

TEST(ProgramDoctor, ProductAPIAndExecutorAddresses) {
  auto api = testsupport::FakeProductAPI::Start().value();
  auto tls = testsupport::FakeServer::Start({.TLS = true}).value();
  Home h;
  h.Pair(tls->URL());  // served with a certificate of the tests' own authority
  h.api = api->BaseURL();
  struct Case {
    testsupport::FakeProductAPI::Override answer;
    std::string status, message;
  };
  std::vector<Case> cases = {
      {{.Status = 200, .Body = R"({"keys":[]})"}, "ok", "the product API answers"},
      {{.Status = 401}, "fail", "the product API answered 401"},
      // Held past the client's 5 s limit.
      {{.Hang = true}, "fail", "cannot reach the product API"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    api->SetOverride("/v1/session-grants/jwks", c.answer);
    auto r = h.Run({"doctor", "--json"});
    EXPECT_EQ(h.Check(r, "network.api")["status"], c.status) << r.Out;
    EXPECT_EQ(h.Check(r, "network.api")["message"], c.message);
    EXPECT_EQ(h.Check(r, "network.executor")["message"], "the executor's certificate is not trusted");
    EXPECT_EQ(r.Code, 1);
  }
  api->Release();
}

TEST(ProgramManage, DisableOfflineThenRunEndsAtOnce) {
  auto fx = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(liveToken)}).value();
  Home h;
  h.Pair(fx->BaseURL());
  auto r = h.Run({"service", "disable"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "The service is switched off. It was not running.\n");
  auto svc = h.StartService();
  ASSERT_TRUE(svc);
  EXPECT_EQ(exitCode(*svc, 30s), 0);
  EXPECT_EQ(fx->Channels(), 0u);
}

}  // namespace
}  // namespace ostrel::cmd
