// The command tree in-process: parsing, global flags, argument rules, help,
// error reports and exit statuses over replaced operations.
#include "cmd/ostrel/tree.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/rpc_codes.h"
#include "base/signals.h"
#include "base/text.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/display.h"
#include "cmd/ostrel/trust_desktop.h"
#include "internal/ipc/protocol.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/version/version.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

[[maybe_unused]] const bool signalsReady = !base::InitSignals();

// One run of a tree whose extra command "probe" (one argument) and group
// "grp" answer what the case scripts.
struct Ran {
  int Status = 0;
  std::string Out, Err;
};

Ran runTree(const std::vector<std::string>& args, std::function<base::Error(Env&, const Args&)> probe = nullptr,
            AppEnv app = {}) {
  auto out = std::make_shared<StringOutput>();
  auto err = std::make_shared<StringOutput>();
  auto t = BuildTree(std::move(app), out, err);
  auto probeFn = std::make_shared<std::function<base::Error(Env&, const Args&)>>(std::move(probe));
  CLI::App* grp = t->Group(t->Root(), "grp", "a group");
  t->Command(*grp, "probe", "a probe", 1, [probeFn](const base::Context&, Env& e, const Args& a) {
    return *probeFn ? (*probeFn)(e, a) : base::Error{};
  });
  Ran r;
  r.Status = t->Execute(args);
  r.Out = out->text;
  r.Err = err->text;
  return r;
}

TEST(Tree, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string OutHas, Err;
  };
  const Case cases[] = {
      {{}, 0, "Subcommands:", ""},
      {{"service"}, 0, "desktop-status", ""},
      {{"grp"}, 0, "probe", ""},
      {{"grp", "--help"}, 0, "a probe", ""},
      {{"help", "grp"}, 0, "a probe", ""},
      {{"help", "service", "run"}, 0, "--desktop", ""},
      {{"help", "nope"}, 2, "", "error: unknown command \"nope\"\n"},
      {{"bogus"}, 2, "", "error: The following argument was not expected: bogus\n"},
      {{"grp", "probe"}, 2, "", "error: expected 1 argument(s), got 0\n"},
      {{"grp", "probe", "a", "b"}, 2, "", "error: expected 1 argument(s), got 2\n"},
      {{"version", "extra"}, 2, "", "error: The following argument was not expected: extra\n"},
      {{"service", "version"}, 2, "", "error: The following argument was not expected: version\n"},
      {{"grp", "probe", "--nope", "x"}, 2, "", "error: The following argument was not expected: --nope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    auto r = runTree(c.Args);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_NE(r.Out.find(c.OutHas), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err, c.Err);
  }
  auto r = runTree({"--json", "bogus"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Out,
            "{\"error\":{\"code\":\"invalid_request\",\"message\":\"The following argument was not expected: "
            "bogus\",\"retryable\":false}}\n");
  EXPECT_EQ(r.Err, "");
}

TEST(Tree, CommandHintsUnderAWrapper) {
  const std::set<std::string> commands{"service", "doctor", "folder", "confirm"};
  const std::string form = "make run ARGS=\"…\"";
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"Start it first with: ostrel service run\n", "Start it first with: make run ARGS=\"service run\"\n"},
      {"Restart it with: ostrel service stop, then ostrel service run",
       "Restart it with: make run ARGS=\"service stop\", then make run ARGS=\"service run\""},
      {"Pair again with: ostrel service pair (the service must be running: ostrel service enable, or ostrel service run)",
       "Pair again with: make run ARGS=\"service pair\" (the service must be running: make run ARGS=\"service enable\", "
       "or make run ARGS=\"service run\")"},
      {"the previous.app; run ostrel doctor.\n", "the previous.app; run make run ARGS=\"doctor\".\n"},
      {"Add one with: ostrel folder add <path> --project prj_...",
       "Add one with: make run ARGS=\"folder add <path> --project prj_...\""},
      // Not a command: a path, a word, a capital.
      {"Added the ostrel command: ~/.local/bin/ostrel service", "Added the ostrel command: ~/.local/bin/ostrel service"},
      {"Ostrel service run", "Ostrel service run"},
      {"see: ostrel confirm list", "see: make run ARGS=\"confirm list\""},
      {"not paired: run `ostrel service pair` in another terminal",
       "not paired: run `make run ARGS=\"service pair\"` in another terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(RewriteCommandHints(c.In, form, commands), c.Want);
    EXPECT_EQ(RewriteCommandHints(c.In, "", commands), c.In);
  }
  // Through the output: text is rewritten, a JSON object is not.
  auto inner = std::make_shared<StringOutput>();
  auto shared = std::make_shared<std::set<std::string>>(commands);
  auto out = HintOutput(inner, form, shared);
  ASSERT_FALSE(out->Write("Start it with: ostrel service run\n"));
  ASSERT_FALSE(out->Write("{\"hint\":\"ostrel service run\"}\n"));
  EXPECT_EQ(inner->text, "Start it with: make run ARGS=\"service run\"\n{\"hint\":\"ostrel service run\"}\n");
}

TEST(Tree, HelpVersionAndUsageLines) {
  // What a newcomer tries first: the command list, the version, each
  // command's help with a usage line that shows only what it takes.
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::vector<std::string> Has, HasNot;
  };
  const std::string version = std::string(version::Version) + " ";
  const Case cases[] = {
      {{"help"}, 0, {"Usage: ostrel [OPTIONS] [SUBCOMMAND]", "Subcommands:", "doctor", "Exit statuses:", "6 the service is not running, or what was"}, {"Usage: ostrel help"}},
      {{"--help"}, 0, {"Subcommands:", "Exit statuses:"}, {}},
      {{"help", "service"}, 0, {"Usage: ostrel service", "desktop-status"}, {"Exit statuses:"}},
      {{"--version"}, 0, {version}, {"Usage"}},
      {{"logs", "--help"}, 0, {"Usage: ostrel logs [OPTIONS]\n", "--session"}, {"args", "[...]"}},
      {{"service", "status", "--help"}, 0, {"Usage: ostrel service status [OPTIONS]\n"}, {"args", "[...]"}},
      {{"help", "doctor"}, 0, {"Usage: ostrel doctor [OPTIONS]\n"}, {"args", "[...]"}},
      {{"help", "grp", "probe"}, 0, {"Usage: ostrel grp probe [OPTIONS] [...]"}, {}},
      {{"service", "enable", "--help"}, 0, {"systemd user service"}, {"service setup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    auto r = runTree(c.Args);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    for (const auto& h : c.Has) EXPECT_NE(r.Out.find(h), std::string::npos) << h << "\n" << r.Out;
    for (const auto& h : c.HasNot) EXPECT_EQ(r.Out.find(h), std::string::npos) << h << "\n" << r.Out;
  }
  EXPECT_EQ(runTree({"--version"}).Out.rfind(version, 0), 0u);
  // Given after a command, --version is a usage error, never a start.
  auto r = runTree({"service", "run", "--version"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err, "error: --version takes no command; use: ostrel --version\n");
}

}  // namespace
}  // namespace ostrel::cmd

namespace ostrel::cmd {
namespace {

base::Error ipcErr(int code, std::string_view k, std::string_view msg, bool retryable = false) {
  return ipc::NewError(code, k, msg, retryable);
}

TEST(Tree, ExitCodesAndReports) {
  struct Case {
    std::string Name;
    base::Error Err;
    int Status;
    std::string Err_, JSONOut;
  };
  const Case cases[] = {
      {"success", {}, 0, "", ""},
      {"exit only", ExitOnly(6), 6, "", ""},
      {"exit only wrapped", base::Wrap(ExitOnly(3), "ctx"), 3, "", ""},
      {"method not found", ipcErr(-32601, "method_not_found", "no such method"), 1, "error: no such method\n",
       R"({"error":{"code":"method_not_found","message":"no such method","retryable":false}})"},
      {"internal", ipcErr(-32603, "internal", "boom"), 1, "error: boom\n",
       R"({"error":{"code":"internal","message":"boom","retryable":false}})"},
      {"invalid request", ipcErr(-32600, "invalid_request", "bad"), 2, "error: bad\n",
       R"({"error":{"code":"invalid_request","message":"bad","retryable":false}})"},
      {"usage", UsageErr("wrong"), 2, "error: wrong\n",
       R"({"error":{"code":"invalid_request","message":"wrong","retryable":false}})"},
      {"forbidden", ipcErr(-32001, "terminal_required", "needs a tty"), 10,
       "error: needs a tty\nWrite commands only work from a terminal on this computer, with the same ostrel program "
       "that runs the service. Over ssh, ask for a terminal: ssh -t <host> ostrel ...\n",
       R"({"error":{"code":"terminal_required","message":"needs a tty","retryable":false}})"},
      {"not paired", ipcErr(-32002, "not_paired", "not paired"), 3,
       "error: not paired\nPair this computer first with: ostrel service pair\n",
       R"({"error":{"code":"not_paired","message":"not paired","retryable":false}})"},
      {"not found", ipcErr(-32003, "not_found", "gone"), 4, "error: gone\n",
       R"({"error":{"code":"not_found","message":"gone","retryable":false}})"},
      {"busy", ipcErr(-32004, "service_busy", "busy", true), 5, "error: busy\n",
       R"({"error":{"code":"service_busy","message":"busy","retryable":true}})"},
      {"not running", ipcErr(-32005, "service_not_running", "the service is not running"), 6,
       "error: the service is not running\nStart it first with: ostrel service run\n",
       R"({"error":{"code":"service_not_running","message":"the service is not running","retryable":false}})"},
      {"untrusted", ipcErr(-32005, "ipc_server_untrusted", "x"), 6,
       "error: x\nThe socket is not served by this ostrel program. Build one binary and use it for both the service "
       "and the commands.\n",
       R"({"error":{"code":"ipc_server_untrusted","message":"x","retryable":false}})"},
      {"unknown", ipcErr(-32006, "outcome_unknown", "?"), 7,
       "error: ?\nRun the same command again; it is safe to repeat.\n",
       R"({"error":{"code":"outcome_unknown","message":"?","retryable":false}})"},
      {"expired", ipcErr(-32002, "pairing_expired", "late"), 3,
       "error: late\nStart a new pairing with: ostrel service pair\n",
       R"({"error":{"code":"pairing_expired","message":"late","retryable":false}})"},
      {"locked", ipcErr(-32603, "credential_locked", "locked"), 1,
       "error: locked\nUnlock the keychain and try again.\n",
       R"({"error":{"code":"credential_locked","message":"locked","retryable":false}})"},
      {"protocol", ipcErr(-32010, "protocol_unsupported", "old"), 1, "error: old\n",
       R"({"error":{"code":"protocol_unsupported","message":"old","retryable":false}})"},
      // A service text reaches the terminal cleaned; JSON keeps it as sent.
      {"cleaned", ipcErr(-32603, "internal", "a\x1b[31mred\xe2\x80\xaeok\xff"), 1,
       "error: a?[31mred?ok\xef\xbf\xbd\n",
       R"({"error":{"code":"internal","message":"a\u001b[31mred)" "\xe2\x80\xae" R"(ok\ufffd","retryable":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ExitCode(c.Err), c.Status);
    for (bool json : {false, true}) {
      AppEnv app;
      auto out = std::make_shared<StringOutput>();
      auto err = std::make_shared<StringOutput>();
      Env e{.App = app, .JSON = json, .Out = out, .Err = err};
      ReportError(e, c.Err);
      if (json) {
        EXPECT_EQ(out->text, c.JSONOut.empty() ? "" : c.JSONOut + "\n");
        EXPECT_EQ(err->text, "");
      } else {
        EXPECT_EQ(out->text, "");
        EXPECT_EQ(err->text, c.Err_);
      }
    }
  }
}

TEST(Tree, ActionFailuresAreHiddenAndLoggedByKindOnly) {
  // A failure that is not an IPC error: status 1, "the command failed", the
  // cause only as err_kind in the debug log (-vv).
  auto r = runTree({"grp", "probe", "x", "-vv"},
                   [](Env&, const Args&) { return base::PathError("open", "/secret/path", base::Errno(ENOENT)); });
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("error: the command failed\n"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find(R"("msg":"command failed")"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find(R"("err_kind":"not_exist")"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("/secret/path"), std::string::npos) << r.Err;

  // Without -v nothing is logged; -v logs info but not debug.
  auto quiet = runTree({"grp", "probe", "x"}, [](Env& e, const Args&) {
    e.App.Log.Info("info line");
    return base::Error{};
  });
  EXPECT_EQ(quiet.Err, "");
  auto info = runTree({"-v", "grp", "probe", "x"}, [](Env& e, const Args&) {
    e.App.Log.Debug("debug line");
    e.App.Log.Info("info line");
    return base::Error{};
  });
  EXPECT_EQ(info.Err.find("debug line"), std::string::npos) << info.Err;
  EXPECT_NE(info.Err.find("info line"), std::string::npos) << info.Err;
  auto debug = runTree({"grp", "-v", "probe", "x", "--verbose"}, [](Env& e, const Args&) {
    e.App.Log.Debug("debug line");
    return base::Error{};
  });
  EXPECT_NE(debug.Err.find("debug line"), std::string::npos) << debug.Err;
}

TEST(Tree, SayAndPrintJSON) {
  // Say goes to standard output, or standard error under --json; the JSON
  // writer keeps <, > and & as they are.
  auto say = [](Env& e, const Args& a) -> base::Error {
    if (auto err = Say(e, "line {}", a[0])) return err;
    return PrintJSON(*e.Out, base::json::Value{{"t", "<a&b>"}});
  };
  auto text = runTree({"grp", "probe", "x"}, say);
  EXPECT_EQ(text.Out, "line x\n{\"t\":\"<a&b>\"}\n");
  EXPECT_EQ(text.Err, "");
  auto json = runTree({"grp", "probe", "x", "--json"}, say);
  EXPECT_EQ(json.Out, "{\"t\":\"<a&b>\"}\n");
  EXPECT_EQ(json.Err, "line x\n");

  // A failed write is "cannot write the output".
  class broken final : public Output {
   public:
    base::Error Write(std::string_view) override { return base::New("EPIPE"); }
  };
  AppEnv app;
  Env e{.App = app, .Out = std::make_shared<broken>(), .Err = std::make_shared<broken>()};
  auto err = Say(e, "x");
  ASSERT_TRUE(base::As<ipc::Error>(err));
  EXPECT_EQ(base::As<ipc::Error>(err)->Message, "cannot write the output");
  EXPECT_EQ(ExitCode(err), 1);
}

TEST(Tree, ConnectAndOfflineErrors) {
  struct Case {
    std::string Name;
    bool ConfigFails;
    base::Error DialErr;
    std::string Kind, Message;
  };
  const Case cases[] = {
      {"config", true, {}, "config_invalid", "the configuration is not valid: config file is invalid"},
      {"not running", false, ipcErr(-32005, "service_not_running", "the service is not running"),
       "service_not_running", "the service is not running"},
      {"untrusted", false, ipcErr(-32005, "ipc_server_untrusted", "the socket is not served by the expected program"),
       "ipc_server_untrusted", "the socket is not served by the expected program"},
      {"refused hello", false, ipcErr(-32001, "ipc_forbidden", "no"), "ipc_forbidden", "no"},
      {"other", false, base::New("weird"), "internal", "cannot talk to the service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AppEnv app;
    std::string dialled;
    app.LoadConfig = [&]() -> base::Result<config::Config> {
      if (c.ConfigFails) return std::unexpected(config::ErrInvalidFile);
      return config::Config{.DataDir = "/d", .RunDir = "/r"};
    };
    app.Dial = [&](const base::Context&, const std::string& path) -> base::Result<std::unique_ptr<RPCClient>> {
      dialled = path;
      return std::unexpected(c.DialErr);
    };
    Env e{.App = app, .Out = std::make_shared<StringOutput>(), .Err = std::make_shared<StringOutput>()};
    Connected conn;
    auto err = Connect(base::Context::Background(), e, conn);
    const auto* x = base::As<ipc::Error>(err);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->Data.Code, c.Kind);
    EXPECT_EQ(x->Message, c.Message);
    if (!c.ConfigFails) {
      EXPECT_EQ(dialled, "/r/service.sock");
      EXPECT_EQ(conn.Cfg.DataDir, "/d") << "the configuration is kept for the offline path";
    }
    EXPECT_EQ(ServiceNotRunning(err), c.Kind == "service_not_running");
  }

  auto busy = OfflineError(store::NewLockedError(42), true);
  ASSERT_TRUE(base::As<ipc::Error>(busy));
  EXPECT_EQ(base::As<ipc::Error>(busy)->Data.Code, "service_busy");
  EXPECT_EQ(base::As<ipc::Error>(busy)->Message, "another ostrel process is using the state; try again in a moment");
  EXPECT_EQ(ExitCode(busy), 5);
  EXPECT_EQ(base::As<ipc::Error>(OfflineError(base::New("x"), true))->Message, "the state database cannot be locked");
  EXPECT_EQ(base::As<ipc::Error>(OfflineError(base::New("x"), false))->Message, "the state database cannot be opened");
  EXPECT_EQ(base::As<ipc::Error>(OfflineError(base::New("x"), false))->Data.Code, "store_unreadable");
}

TEST(Tree, OfflineWriteHoldsTheLockUntilReleased) {
  testsupport::TempDir tmp;
  AppEnv app;
  Env e{.App = app, .Out = std::make_shared<StringOutput>(), .Err = std::make_shared<StringOutput>()};
  config::Config cfg{.DataDir = tmp.Join("data")};
  ASSERT_EQ(::mkdir(cfg.DataDir.c_str(), 0700), 0);
  auto ctx = base::Context::Background();
  {
    auto first = OpenStateWrite(ctx, e, cfg);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = OpenStateWrite(ctx, e, cfg);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(ExitCode(second.error()), 5);
    auto reader = OpenStateRead(ctx, e, cfg);
    EXPECT_TRUE(reader.has_value()) << "reading takes no lock";
  }
  EXPECT_TRUE(OpenStateWrite(ctx, e, cfg).has_value()) << "released on the way out";
}

TEST(Display, CleanDashStamp) {
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"tab\there\nnew", "tab?here?new"},
      {"\x7f\xc2\x85\xc2\x9f\xc2\xa0", "???\xc2\xa0"},
      {"\xe2\x80\xa8\xe2\x80\xae\xe2\x80\xaf", "??\xe2\x80\xaf"},
      {"\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa", "\xe2\x81\xa5??\xe2\x81\xaa"},
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"trunc\xe2\x80", "trunc\xef\xbf\xbd\xef\xbf\xbd"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(Clean(c.In), c.Want);
  }
  EXPECT_EQ(Dash(""), "-");
  EXPECT_EQ(Dash("x"), "x");
  EXPECT_EQ(Stamp(base::ZeroTime), "");
  EXPECT_EQ(Stamp(base::ParseRFC3339("2025-01-02T04:04:05.9+01:00").value()), "2025-01-02T03:04:05Z");
}

}  // namespace
}  // namespace ostrel::cmd

namespace ostrel::cmd {
namespace {

// A connection that answers service.status from a script.
class scriptedClient final : public RPCClient {
 public:
  explicit scriptedClient(base::Result<base::json::Value> answer) : answer_(std::move(answer)) {}
  base::Result<base::json::Value> Call(const base::Context&, std::string_view method,
                                       const std::optional<base::json::Value>&) override {
    calls.emplace_back(method);
    return answer_;
  }
  const std::string& Class() const override { return class_; }
  base::Error Close() override { return {}; }
  std::vector<std::string> calls;

 private:
  base::Result<base::json::Value> answer_;
  std::string class_ = "terminal";
};

TEST(TrustDesktop, AsksTheRunningServiceForItsPid) {
  testsupport::TempDir tmp;
  config::Config cfg{.DataDir = tmp.path()};
  struct Case {
    std::string Name;
    std::optional<base::Result<base::json::Value>> Status;  // none: no service
    base::Result<std::string> Parent;
    pid_t WantPID;
    std::string Kind;  // empty: success
  };
  const Case cases[] = {
      {"running", base::json::Value{{"pid", 4242}}, std::string("/opt/desktop/app"), 4242, ""},
      {"not running", std::nullopt, std::string("/opt/desktop/app"), 0, ""},
      {"status fails", std::unexpected(ipc::NewError(-32001, "ipc_forbidden", "no", false)), std::string("/x"), -1,
       "ipc_forbidden"},
      {"parent refused", std::nullopt, std::unexpected(base::New("ipc: the parent process may be a task")), 0,
       "desktop_untrusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AppEnv app;
    pid_t asked = -1;
    app.ParentDesktop = [&](const base::Context&, const config::Config&, pid_t pid) {
      asked = pid;
      return c.Parent;
    };
    Env e{.App = app, .Out = std::make_shared<StringOutput>(), .Err = std::make_shared<StringOutput>()};
    std::unique_ptr<scriptedClient> client;
    if (c.Status) client = std::make_unique<scriptedClient>(*c.Status);
    auto err = TrustDesktop(base::Context::Background(), e, client.get(), cfg);
    EXPECT_EQ(asked, c.WantPID);
    if (c.Kind.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(base::As<ipc::Error>(err));
      EXPECT_EQ(base::As<ipc::Error>(err)->Data.Code, c.Kind);
    }
    if (client) {
      EXPECT_EQ(client->calls, std::vector<std::string>{"service.status"});
    }
  }
  // The path landed once; a config.json that cannot be written is reported.
  std::ifstream in(tmp.path() + "/config.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(base::json::Parse(text.str(), 1 << 16).value()["trusted_desktop_executables"],
            base::json::Value::array({"/opt/desktop/app"}));
  {
    std::ofstream(tmp.path() + "/config.json") << "{not json";
  }
  AppEnv app;
  app.ParentDesktop = [](const base::Context&, const config::Config&, pid_t) -> base::Result<std::string> {
    return std::string("/opt/other");
  };
  Env e{.App = app, .Out = std::make_shared<StringOutput>(), .Err = std::make_shared<StringOutput>()};
  auto err = TrustDesktop(base::Context::Background(), e, nullptr, cfg);
  ASSERT_TRUE(base::As<ipc::Error>(err));
  EXPECT_EQ(base::As<ipc::Error>(err)->Data.Code, "config_write_failed");
  EXPECT_EQ(base::As<ipc::Error>(err)->Message, "cannot update config.json; check its JSON syntax and file ownership");
  EXPECT_EQ(TrustDesktopGOOS(), "linux");
}

}  // namespace
}  // namespace ostrel::cmd

namespace ostrel::cmd {
namespace {

// The real dial against a socket nobody serves and one served by another
// program: the message, the hint and the status a command reports.
TEST(Connect, StaleAndForeignSockets) {
  testsupport::TempDir tmp;
  const std::string runDir = tmp.Join("run");
  ASSERT_EQ(::mkdir(runDir.c_str(), 0700), 0);
  AppEnv app = DefaultApp();
  app.LoadConfig = [&]() -> base::Result<config::Config> {
    return config::Config{.DataDir = tmp.path(), .RunDir = runDir};
  };
  auto out = std::make_shared<StringOutput>();
  auto errOut = std::make_shared<StringOutput>();
  Env e{.App = app, .Out = out, .Err = errOut};
  auto connect = [&] {
    Connected c;
    auto err = Connect(base::Context::Background(), e, c);
    EXPECT_TRUE(!c.Client);
    out->text.clear();
    errOut->text.clear();
    ReportError(e, err);
    return ExitCode(err);
  };
  const std::string sock = runDir + "/service.sock";

  // No socket file.
  EXPECT_EQ(connect(), 6);
  EXPECT_EQ(errOut->text, "error: the service is not running\nStart it first with: ostrel service run\n");

  // A socket file left behind by a service that is gone.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{.sun_family = AF_UNIX};
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  EXPECT_EQ(connect(), 6);
  EXPECT_EQ(errOut->text, "error: the service is not running\nStart it first with: ostrel service run\n");
  ::unlink(sock.c_str());

  // Another program serves it.
  auto echo = base::Process::Spawn({.Path = testsupport::FakeProgram("line_echo"),
                                    .Args = {testsupport::FakeProgram("line_echo"), sock}});
  ASSERT_TRUE(echo.has_value());
  for (int i = 0; i < 2000 && !std::filesystem::exists(sock); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(connect(), 6);
  EXPECT_EQ(errOut->text,
            "error: the socket is not served by the expected program\nThe socket is not served by this ostrel program. "
            "Build one binary and use it for both the service and the commands.\n");
  e.JSON = true;
  EXPECT_EQ(connect(), 6);
  EXPECT_EQ(out->text,
            R"({"error":{"code":"ipc_server_untrusted","message":"the socket is not served by the expected program","retryable":false}})"
            "\n");
  EXPECT_EQ(errOut->text, "");
}

}  // namespace
}  // namespace ostrel::cmd
