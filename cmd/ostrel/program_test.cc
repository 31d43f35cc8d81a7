// The built program as a person runs it: the command tree's edge cases,
// `service run` against a real service, `service desktop-status`, and, in
// roles of this test program, the typed confirmation on a pseudo-terminal
// and the parent-desktop lookup on real process chains.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/signals.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/trust_desktop.h"
#include "cmd/ostrel/tty.h"
#include "internal/brand/brand.h"
#include "internal/store/db.h"
#include "internal/identity/pairing.h"
#include "internal/store/desktop_lifecycle.h"
#include "internal/store/lock.h"
#include "internal/store/processes.h"
#include "testsupport/fake_executor.h"
#include "testsupport/fake_product_api.h"
#include "testsupport/ostrel_world.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;

// ---- Roles of this program ----

constexpr const char* roleVar = "OSTREL_CLI_TEST_ROLE";

int roleMain(std::string_view role) {
  brand::Init();
  auto ctx = base::Context::Background();
  if (role == "confirm") {
    auto tty = DefaultApp().OpenTTY();
    if (!tty) return 3;
    auto yes = ConfirmOnTTY(tty->fd(), "Type yes to allow: ");
    if (!yes) return 4;
    (void)tty->WriteAll(*yes ? "CONSENT\n" : "REFUSE\n");
    return *yes ? 0 : 1;
  }
  const char* dataDir = std::getenv("ROLE_DATA_DIR");
  const char* servicePID = std::getenv("ROLE_SERVICE_PID");
  config::Config cfg{.DataDir = dataDir ? dataDir : ""};
  if (role == "trust") {
    AppEnv app = DefaultApp();
    auto out = FdOutput(1);
    Env e{.App = app, .Out = out, .Err = FdOutput(2)};
    app.ParentDesktop = [servicePID](const base::Context& c, const config::Config& cf, pid_t) {
      return ParentDesktop(c, cf, servicePID ? std::atoi(servicePID) : 0);
    };
    auto err = TrustDesktop(ctx, e, nullptr, cfg);
    ReportError(e, err);
    return ExitCode(err);
  }
  return 99;
}

// Runs a role from main, once every library's own start-up is done.
class roleEnvironment final : public testing::Environment {
 public:
  void SetUp() override {
    if (const char* r = std::getenv(roleVar)) std::_Exit(roleMain(r));
  }
};
[[maybe_unused]] testing::Environment* const roleEnv = testing::AddGlobalTestEnvironment(new roleEnvironment);

std::string selfExe() { return std::filesystem::canonical("/proc/self/exe").string(); }

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

testsupport::OstrelWorldOptions worldOptions(const std::string& baseURL = "https://executor.example") {
  return {.Program = OSTREL_BIN, .BaseURL = baseURL};
}

// ---- The command tree ----

TEST(Program, EdgeCases) {
  testsupport::OstrelWorld w(worldOptions());
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string OutHas, Err;
  };
  const Case cases[] = {
      {{}, 0, "Subcommands:", ""},
      {{"service"}, 0, "desktop-status", ""},
      {{"--help"}, 0, "Ostrel local service", ""},
      {{"service", "run", "--help"}, 0, "run only while the desktop permits local execution", ""},
      {{"bogus"}, 2, "", "error: The following argument was not expected: bogus\n"},
      {{"version", "--nope"}, 2, "", "error: The following argument was not expected: --nope\n"},
      {{"service", "desktop-status", "extra"}, 2, "", "error: expected 0 argument(s), got 1\n"},
      {{"--json", "bogus"},
       2,
       R"({"error":{"code":"invalid_request","message":"The following argument was not expected: bogus","retryable":false}})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    auto r = w.Run(c.Args);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_NE(r.Out.find(c.OutHas), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err, c.Err);
    if (c.Status != 0) {
      EXPECT_EQ(r.Out.find("Usage"), std::string::npos) << "no usage after an error";
    }
    EXPECT_EQ(r.Out.find("\x1b["), std::string::npos) << "no colour";
  }

  auto text = w.Run({"version"});
  EXPECT_EQ(text.Status, 0);
  EXPECT_EQ(std::count(text.Out.begin(), text.Out.end(), ' '), 3) << text.Out;
  for (const auto& args : {std::vector<std::string>{"version", "--json"}, {"--json", "version", "-vv"}}) {
    auto r = w.Run(args);
    EXPECT_EQ(r.Status, 0);
    auto v = base::json::Parse(r.Out, 1 << 16);
    ASSERT_TRUE(v.has_value()) << r.Out;
    std::vector<std::string> keys;
    for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "date", "api_env", "os", "arch"}));
    EXPECT_EQ((*v)["os"], "linux");
    EXPECT_EQ(text.Out.rfind((*v)["version"].get<std::string>() + " ", 0), 0u);
  }
}

// ---- service run ----

TEST(Program, ServiceRun) {
  auto fx = testsupport::FakeExecutor::Start({}).value();
  testsupport::OstrelWorld w(worldOptions(fx->BaseURL()));
  auto svc = testsupport::OstrelService::Start(w, {"-vv"});
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  const std::string phrase = "service already running (pid " + std::to_string((*svc)->Pid()) + ")\n";

  struct Case {
    std::string Name;
    std::vector<std::string> Args, Env;
    int Status;
    bool Phrase, Logs;
  };
  const Case cases[] = {
      {"second run", {}, {}, 5, true, true},
      {"launchd", {}, {"OSTREL_SUPERVISOR=launchd"}, 5, false, false},
      {"another case", {}, {"OSTREL_SUPERVISOR=Launchd"}, 5, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args{"service", "run"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    auto r = w.Run(args, c.Env);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Out, "");
    const bool hasPhrase = r.Err.size() >= phrase.size() && r.Err.substr(r.Err.size() - phrase.size()) == phrase;
    EXPECT_EQ(hasPhrase, c.Phrase) << r.Err;
    EXPECT_EQ(r.Err.find("{\"time\"") != std::string::npos, c.Logs) << r.Err;
  }
  // Desktop mode prints no phrase and logs only to the file.
  auto desk = w.Run({"service", "run", "--desktop"});
  EXPECT_NE(desk.Status, 0);
  EXPECT_EQ(desk.Err.find("service already running"), std::string::npos) << desk.Err;
  EXPECT_EQ(desk.Err.find("{\"time\""), std::string::npos) << desk.Err;

  // The first service: logged at info despite -vv, and a clean stop.
  EXPECT_TRUE((*svc)->WaitStderr("\"level\":\"INFO\""));
  auto status = (*svc)->Stop();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string err = (*svc)->Stderr();
  EXPECT_EQ(err.find("\"level\":\"DEBUG\""), std::string::npos);
  EXPECT_EQ(err.find("service failed"), std::string::npos);
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1).rfind("{", 0), 0u) << "the last line is a log line";
}

TEST(Program, ServiceRunWithABadConfig) {
  testsupport::OstrelWorld w({.Program = OSTREL_BIN, .WriteConfig = false});
  const std::string cfg = w.DataDir() + "/config.json";
  std::ofstream(cfg) << "{\"credential_store\": ";
  ::chmod(cfg.c_str(), 0600);
  auto r = w.Run({"service", "run"});
  EXPECT_EQ(r.Status, 1);
  // The phrase names the cause: the file and the line.
  EXPECT_EQ(r.Err, "service failed: config file is invalid: " + cfg + " (line 1: unexpected end of JSON input)\n");
  EXPECT_EQ(r.Out, "");
  // An ordinary command that needs the configuration says so.
  auto st = w.Run({"service", "desktop-status"});
  EXPECT_EQ(st.Status, 1);
  EXPECT_EQ(st.Err, "error: the command failed\n");
}

// Every command that loads a bad configuration names the file and the field
// or the line at fault.
TEST(Program, BadConfigNamesTheFieldOrLine) {
  struct Case {
    std::string Name, Text, Want;
  };
  const Case cases[] = {
      {"syntax on line 3", "{\n  \"local_brain\": false,\n  \"log_dir\" \"/x\"\n}\n", "(line 3: invalid character"},
      {"unknown field", "{\"local_brian\": false}\n", "config contains an unknown field: CFG (field \"local_brian\")"},
      {"wrong type", "{\"local_brain\": \"no\"}\n", "config field must be true or false: CFG (field \"local_brain\")"},
      {"relative data folder", "{\"data_dir\": \"rel\"}\n", "config path is not absolute (field \"data_dir\"): CFG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::OstrelWorld w({.Program = OSTREL_BIN, .WriteConfig = false});
    const std::string cfg = w.DataDir() + "/config.json";
    std::ofstream(cfg) << c.Text;
    ::chmod(cfg.c_str(), 0600);
    std::string want = c.Want;
    if (auto at = want.find("CFG"); at != std::string::npos) want.replace(at, 3, cfg);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"service", "run"}, {"service", "status"}, {"doctor"}}) {
      SCOPED_TRACE(args.back());
      auto r = w.Run(args);
      EXPECT_EQ(r.Status, 1);
      EXPECT_NE(r.Err.find(want), std::string::npos) << r.Err;
      if (args.front() != "service" || args.back() != "run") {
        EXPECT_EQ(r.Err.rfind("error: the configuration is not valid: ", 0), 0u) << r.Err;
      }
    }
  }
}

// ---- service pair ----

// On a terminal against the running service: the offer with its drawing,
// then the confirmation the other device gives, then the binding.
TEST(Program, PairOnATerminal) {
  auto api = testsupport::FakeProductAPI::Start().value();
  api->SetAutoAuthorize(true);
  auto fx = testsupport::FakeExecutor::Start({}).value();
  testsupport::OstrelWorld w({.Program = OSTREL_BIN, .ProductAPI = api->BaseURL(), .BaseURL = fx->BaseURL()});
  auto svc = testsupport::OstrelService::Start(w);
  ASSERT_TRUE(svc.has_value()) << svc.error().message();

  auto cmd = testsupport::PtyCommand::Start(w, {"service", "pair"});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
  auto st = (*cmd)->Wait(90s);
  ASSERT_TRUE(st.has_value());
  const std::string out = (*cmd)->Output();
  EXPECT_EQ(st->Code, 0) << out;
  const auto link = out.find("\n  https://example.test/pair/pair_1?token=lt_pair_1\r\n");
  const auto drawing = out.find("Or scan this code:");
  const auto code = out.find("Check code: 482-913");
  const auto bound = out.find("Paired. Bound to Ada.");
  ASSERT_NE(link, std::string::npos) << out;
  ASSERT_NE(drawing, std::string::npos) << out;
  ASSERT_NE(code, std::string::npos) << out;
  ASSERT_NE(bound, std::string::npos) << out;
  EXPECT_LT(link, drawing);
  EXPECT_LT(drawing, code);
  EXPECT_LT(code, bound);
  EXPECT_NE(out.find("\u2588", drawing), std::string::npos) << "block characters";
  // Shown once however many polls see the pairing confirmed.
  const auto confirmed = out.find("Confirmed by Ada. Finishing...");
  if (confirmed != std::string::npos) {
    EXPECT_LT(code, confirmed);
    EXPECT_LT(confirmed, bound);
    EXPECT_EQ(out.find("Confirmed", confirmed + 1), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("Paired.", bound + 1), std::string::npos) << out;

  auto status = w.Run({"service", "status"});
  EXPECT_NE(status.Out.find("Paired:      yes (device dev_1, owner user_1)"), std::string::npos) << status.Out;
  EXPECT_EQ((*svc)->Stop().value(), 0);
}

// ---- service desktop-status ----

TEST(Program, DesktopStatus) {
  auto fx = testsupport::FakeExecutor::Start({}).value();
  testsupport::OstrelWorld w(worldOptions(fx->BaseURL()));
  const std::string idle =
      R"({"contract":1,"version":1,"profile_id":"","generation":0,"phase":"idle","operation_id":""})"
      "\n";
  for (const auto& args : {std::vector<std::string>{"service", "desktop-status"}, {"service", "desktop-status", "--json"}}) {
    auto r = w.Run(args);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, idle);
  }
  EXPECT_FALSE(std::filesystem::exists(w.DataDir() + "/state.db")) << "reading creates nothing";

  const std::string profile(64, 'a');
  auto ctx = base::Context::Background();
  auto write = [&](auto fn) {
    auto lock = store::TryLock(ctx, w.DataDir());
    ASSERT_TRUE(lock.has_value());
    auto db = store::DB::Open(ctx, {.DataDir = w.DataDir()});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    fn(**db);
    (void)(*db)->Close();
    (void)lock->Close();
  };
  // A process that died while running leaves "active".
  write([&](store::DB& db) { ASSERT_TRUE(store::ActivateDesktop(db, ctx, profile, "act-1", 0).has_value()); });
  const std::string active = R"({"contract":1,"version":1,"profile_id":")" + profile +
                             R"(","generation":1,"phase":"active","operation_id":"act-1"})"
                             "\n";
  EXPECT_EQ(w.Run({"service", "desktop-status"}).Out, active);

  // Beside a running service, which holds the instance lock.
  auto svc = testsupport::OstrelService::Start(w);
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  auto beside = w.Run({"service", "desktop-status"});
  EXPECT_EQ(beside.Status, 0) << beside.Err;
  EXPECT_EQ(beside.Out, active);
  EXPECT_EQ((*svc)->Stop().value_or(-1), 0);

  write([&](store::DB& db) {
    ASSERT_TRUE(store::BeginDesktopStop(db, ctx, 1, "stop-1", "quit").has_value());
    ASSERT_TRUE(store::ConfirmDesktopStop(db, ctx, 1, "stop-1").has_value());
  });
  auto stopped = w.Run({"service", "desktop-status"});
  EXPECT_EQ(stopped.Out, R"({"contract":1,"version":1,"profile_id":")" + profile +
                             R"(","generation":1,"phase":"stopped","operation_id":"stop-1","reason":"quit"})"
                             "\n");

  // A pairing from standalone use: kept for the configured server, else
  // archived when desktop mode starts.
  const std::string stoppedHead = R"({"contract":1,"version":1,"profile_id":")" + profile +
                                  R"(","generation":1,"phase":"stopped","operation_id":"stop-1","reason":"quit")";
  for (const auto& [server, word] : std::vector<std::pair<std::string, std::string>>{
           {testsupport::OstrelWorldOptions{}.ProductAPI, "retained"}, {"https://other.example", "archived"}}) {
    ASSERT_FALSE(identity::Local(w.DataDir())
                     .Write({.DeviceID = "dev_1", .MachineID = "m_1", .OwnerUserID = "usr_1", .Server = server}));
    EXPECT_EQ(w.Run({"service", "desktop-status"}).Out, stoppedHead + R"(,"legacy_pairing":")" + word + "\"}\n");
  }
}

// ---- The typed confirmation ----

TEST(Program, TypedConfirmation) {
  struct Case {
    std::string Typed;
    bool Consents;
  };
  const Case cases[] = {
      {"yes\n", true}, {"  yes \n", true}, {"Yes\n", false}, {"y\n", false}, {"yes please\n", false}, {"\n", false},
  };
  const std::vector<std::string> env{"PATH=/usr/bin:/bin", std::string(roleVar) + "=confirm"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Typed);
    auto cmd = testsupport::PtyCommand::StartProgram(selfExe(), {}, env);
    ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
    ASSERT_TRUE((*cmd)->WaitOutput("Type yes to allow: ")) << (*cmd)->Output();
    ASSERT_FALSE((*cmd)->Write(c.Typed));
    auto st = (*cmd)->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Code, c.Consents ? 0 : 1) << (*cmd)->Output();
    EXPECT_NE((*cmd)->Output().find(c.Consents ? "CONSENT" : "REFUSE"), std::string::npos) << (*cmd)->Output();
  }

  // Ctrl+C at the prompt: a line end on the terminal, a refusal, at once.
  auto cmd = testsupport::PtyCommand::StartProgram(selfExe(), {}, env);
  ASSERT_TRUE(cmd.has_value());
  ASSERT_TRUE((*cmd)->WaitOutput("Type yes to allow: "));
  ASSERT_FALSE((*cmd)->Write("ye\x03"));
  auto st = (*cmd)->Wait(30s);
  ASSERT_TRUE(st.has_value()) << "an interrupted confirmation returns";
  EXPECT_EQ(st->Code, 1);
  const std::string out = (*cmd)->Output();
  auto prompt = out.find("Type yes to allow: ");
  ASSERT_NE(prompt, std::string::npos);
  EXPECT_NE(out.find("\nREFUSE", prompt), std::string::npos) << out;
}

// ---- Trusting the desktop on real process chains ----

TEST(Program, TrustDesktop) {
  testsupport::TempDir tmp;
  const std::string data = tmp.Join("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const std::string self = selfExe();
  auto trust = [&](bool viaShell, pid_t servicePID) {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", std::string(roleVar) + "=trust", "ROLE_DATA_DIR=" + data,
                                 "ROLE_SERVICE_PID=" + std::to_string(servicePID)};
    // A shell that stays the child's parent (the command is not its last).
    std::vector<std::string> args = viaShell ? std::vector<std::string>{"/bin/sh", "-c", "\"$0\"; exit $?", self}
                                             : std::vector<std::string>{self};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto r = base::RunCapture(ctx, {.Path = args[0], .Args = args, .Env = env});
    cancel();
    return r ? std::pair{r->Status.Code, r->Stderr.Data} : std::pair{-1, r.error().message()};
  };
  const std::string untrusted =
      "error: the program that started this command cannot be trusted as the desktop\n";

  // A parent under the service.
  auto [s1, e1] = trust(true, ::getpid());
  EXPECT_EQ(s1, 10);
  EXPECT_EQ(e1, untrusted);
  EXPECT_FALSE(std::filesystem::exists(data + "/config.json"));

  // A parent in a registered process group of an account's database.
  const std::string account = data + "/accounts/acct1";
  std::filesystem::create_directories(account);
  auto ctx = base::Context::Background();
  {
    auto db = store::DB::Open(ctx, {.DataDir = account});
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(store::InsertProcess(**db, ctx, {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "s1"}).ok());
    ASSERT_TRUE(store::SetProcessStarted(**db, ctx, "p1", ::getpid(), ::getpgrp(), std::chrono::system_clock::now()).ok());
    (void)(*db)->Close();
  }
  auto [s2, e2] = trust(false, 0);
  EXPECT_EQ(s2, 10);
  EXPECT_EQ(e2, untrusted);
  std::filesystem::remove_all(account);

  // Beside an account database that does not open.
  std::filesystem::create_directories(account + "/state.db");
  auto [s3, e3] = trust(false, 0);
  EXPECT_EQ(s3, 10);
  EXPECT_EQ(e3, untrusted);
  std::filesystem::remove_all(account);

  // Otherwise the parent's path lands in config.json, once.
  for (int i = 0; i < 2; i++) {
    auto [s, e] = trust(false, 0);
    EXPECT_EQ(s, 0) << e;
  }
  auto cfg = base::json::Parse(readAll(data + "/config.json"), 1 << 16);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)["trusted_desktop_executables"], base::json::Value::array({self}));
}

}  // namespace
}  // namespace ostrel::cmd
