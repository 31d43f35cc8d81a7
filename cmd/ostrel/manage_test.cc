// The management commands and `logs` in-process: a scripted service behind
// the dial, a real state database and real log files in a temporary folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/rpc_codes.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/tree.h"
#include "internal/ipc/protocol.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/store/settings.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// What the scripted service saw and answers; outlives every client.
struct ManageScript {
  std::map<std::string, base::Result<Value>> answers;
  std::vector<std::pair<std::string, std::string>> calls;  // method, params (compact) or "-"
  std::string cls = "terminal";
  int dials = 0;
  base::Error dialErr;
};

class ScriptedClient final : public RPCClient {
 public:
  explicit ScriptedClient(std::shared_ptr<ManageScript> s) : s_(std::move(s)) {}
  base::Result<Value> Call(const base::Context&, std::string_view method,
                           const std::optional<Value>& params) override {
    s_->calls.emplace_back(std::string(method), params ? params->dump() : "-");
    auto it = s_->answers.find(std::string(method));
    if (it == s_->answers.end()) return Value();
    return it->second;
  }
  const std::string& Class() const override { return s_->cls; }
  base::Error Close() override { return {}; }

 private:
  std::shared_ptr<ManageScript> s_;
};

struct ManageRun {
  int Status = 0;
  std::string Out, Err;
};

struct ManageWorld {
  testsupport::TempDir tmp;
  std::shared_ptr<ManageScript> script = std::make_shared<ManageScript>();
  config::Config cfg;
  ManageWorld() {
    cfg.DataDir = tmp.Join("data");
    cfg.RunDir = tmp.Join("run");
    cfg.LogDir = tmp.Join("logs");
    for (const auto* d : {&cfg.DataDir, &cfg.RunDir, &cfg.LogDir}) {
      fs::create_directories(*d);
      ::chmod(d->c_str(), 0700);
    }
  }
  void notRunning() {
    script->dialErr = ipc::NewError(base::rpc::ipc::Unavailable, "service_not_running", "the service is not running",
                                    false);
  }
  ManageRun run(const std::vector<std::string>& args) {
    AppEnv app;
    app.LoadConfig = [c = cfg] { return base::Result<config::Config>(c); };
    app.Dial = [s = script](const base::Context&, const std::string&) -> base::Result<std::unique_ptr<RPCClient>> {
      s->dials++;
      if (s->dialErr) return s->dialErr;
      return std::unique_ptr<RPCClient>(std::make_unique<ScriptedClient>(s));
    };
    static base::FakeClock fixedClock(base::TimePoint(std::chrono::seconds(1797465600)));
    app.Clock = &fixedClock;
    auto out = std::make_shared<StringOutput>();
    auto err = std::make_shared<StringOutput>();
    auto t = BuildTree(std::move(app), out, err);
    ManageRun r;
    r.Status = t->Execute(args);
    r.Out = out->text;
    r.Err = err->text;
    return r;
  }
  std::optional<store::Marker> disabledMarker() {
    auto db = store::DB::OpenRead(base::Context::Background(), {.DataDir = cfg.DataDir});
    if (!db) return std::nullopt;
    auto m = store::ReadMarkers(**db, base::Context::Background());
    (void)(*db)->Close();
    return m ? m->Disabled : std::nullopt;
  }
};

TEST(Manage, DisableOnlineAndOffline) {
  {
    ManageWorld w;
    w.script->answers["service.disable"] = Value{{"state", "stopping"}};
    auto r = w.run({"service", "disable"});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, "The service is switched off and stops now. Switch it on with: ostrel service enable\n");
    r = w.run({"service", "disable", "--stop-active", "--json"});
    EXPECT_EQ(r.Out, "{\"state\":\"stopping\"}\n");
    ASSERT_EQ(w.script->calls.size(), 2u);
    EXPECT_EQ(w.script->calls[0].second, R"({"stop_active":false})");
    EXPECT_EQ(w.script->calls[1].second, R"({"stop_active":true})");
    // The service's refusal passes through with its status.
    w.script->answers["service.disable"] =
        ipc::NewError(base::rpc::ipc::Conflict, "processes_active", "commands are still running; set stop_active to stop them", false);
    r = w.run({"service", "disable"});
    EXPECT_EQ(r.Status, 5);
    EXPECT_EQ(r.Err, "error: commands are still running; set stop_active to stop them\n");
    EXPECT_FALSE(w.disabledMarker());
    EXPECT_EQ(w.run({"service", "disable", "x"}).Status, 2);
  }
  {
    ManageWorld w;
    w.notRunning();
    auto r = w.run({"service", "disable", "--json"});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "The service is switched off. It was not running.\n");
    auto m = w.disabledMarker();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Reason, "user");
    EXPECT_EQ(m->At, base::TimePoint(std::chrono::seconds(1797465600)));

    // Another holder of the state lock, the socket not served.
    auto lock = store::TryLock(base::Context::Background(), w.cfg.DataDir);
    ASSERT_TRUE(lock.has_value());
    r = w.run({"service", "disable"});
    EXPECT_EQ(r.Status, 5);
    EXPECT_EQ(r.Err, "error: another ostrel process is using the state; try again in a moment\n");
    (void)lock->Close();
  }
  {
    ManageWorld w;  // a service that never ran: no data folder yet
    fs::remove_all(w.cfg.DataDir);
    w.notRunning();
    auto r = w.run({"service", "disable"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "The service is switched off. It was not running.\n");
    EXPECT_TRUE(w.disabledMarker());
  }
}

TEST(Manage, Restart) {
  ManageWorld w;
  auto r = w.run({"service", "restart"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "The service is restarting. Without launchd it stays stopped: start it with ostrel service run.\n");
  EXPECT_EQ(w.run({"service", "restart", "--json"}).Out, "{\"restarting\":true}\n");
  EXPECT_EQ(w.script->calls.at(0).second, "{}");
  w.script->answers["service.restart"] =
      ipc::NewError(base::rpc::ipc::Unavailable, "not_available", "this function is not available yet", false);
  EXPECT_EQ(w.run({"service", "restart"}).Status, 6);
  w.notRunning();
  r = w.run({"service", "restart"});
  EXPECT_EQ(r.Status, 6);
  EXPECT_NE(r.Err.find("error: the service is not running\n"), std::string::npos);
}

TEST(Manage, Permissions) {
  ManageWorld w;
  w.script->answers["permissions.check"] = Value{{"accessibility", "denied"}, {"screen_recording", "gr\x1b[2Janted"}};
  auto r = w.run({"permissions", "check"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out,
            "Ostrel Computer Use\nAccessibility:    denied\nScreen Recording: gr?[2Janted\n"
            "Open the Accessibility settings with: ostrel permissions open accessibility\n");
  w.script->answers["permissions.check"] = Value{{"accessibility", "granted"}, {"screen_recording", "denied"}};
  r = w.run({"permissions", "check"});
  EXPECT_EQ(r.Out,
            "Ostrel Computer Use\nAccessibility:    granted\nScreen Recording: denied\n"
            "Open the Screen Recording settings with: ostrel permissions open screen\n");
  EXPECT_EQ(w.run({"permissions", "check", "--json"}).Out, "{\"accessibility\":\"granted\",\"screen_recording\":\"denied\"}\n");

  // The word is checked before any connection.
  int dials = w.script->dials;
  r = w.run({"permissions", "open", "Screen"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err, "error: say accessibility or screen\n");
  EXPECT_EQ(w.script->dials, dials);
  r = w.run({"permissions", "open", "screen"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out,
            "Asked for the permission. Turn on Ostrel Computer Use in the System Settings page that opened; this "
            "command does not change it.\n");
  EXPECT_EQ(w.script->calls.back(), (std::pair<std::string, std::string>{"permissions.request", R"({"kind":"screen"})"}));
  EXPECT_EQ(w.run({"permissions", "open", "accessibility", "--json"}).Out, "{\"opened\":\"accessibility\"}\n");

  w.notRunning();
  r = w.run({"permissions", "check", "--json"});
  EXPECT_EQ(r.Status, 6);
  EXPECT_EQ(r.Out,
            "{\"error\":{\"code\":\"service_not_running\",\"message\":\"cannot connect to the service; the permissions "
            "of Ostrel Computer Use are unknown\",\"retryable\":false}}\n");
}

TEST(Manage, DiagnoseBundle) {
  ManageWorld w;
  std::string bundle = w.tmp.Join("data/ostrel-diagnostics-x.zip");
  { std::ofstream(bundle) << "PK-bytes"; }
  w.script->answers["diagnostics.bundle"] = Value{{"name", "ostrel-diagnostics-x.zip"}, {"path", bundle}};

  // Refusals before any connection.
  std::ofstream(w.tmp.Join("taken.zip")) << "x";
  fs::create_symlink(w.tmp.Join("nowhere"), w.tmp.Join("dangling.zip"));
  struct Case {
    std::string out;
    int status;
    std::string err;
  };
  std::vector<Case> refusals = {
      {w.tmp.Join("out.txt"), 2, "error: the output file name must end in .zip\n"},
      {w.tmp.Join("taken.zip"), 5, "error: the output file already exists; choose another name\n"},
      {w.tmp.Join("dangling.zip"), 5, "error: the output file already exists; choose another name\n"},
      {w.tmp.Join("no/such/out.zip"), 2, "error: the folder of the output file does not exist\n"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.out);
    auto r = w.run({"diagnose", "bundle", "--out", c.out});
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Err, c.err);
  }
  EXPECT_EQ(w.script->dials, 0);

  auto r = w.run({"diagnose", "bundle", "--out", w.tmp.Join("support.zip")});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "Wrote support.zip. It has no paths, tokens or authorization text. Check it before you share it.\n");
  std::ifstream copied(w.tmp.Join("support.zip"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "PK-bytes");
  EXPECT_EQ(w.script->calls.back(), (std::pair<std::string, std::string>{"diagnostics.bundle", "{}"}));
  EXPECT_EQ(w.run({"diagnose", "bundle", "--json", "--out", w.tmp.Join("s2.zip")}).Out, "{\"written\":true}\n");

  // An answer without a path (a service from before every caller got one).
  w.script->answers["diagnostics.bundle"] = Value{{"name", "ostrel-diagnostics-x.zip"}};
  r = w.run({"diagnose", "bundle", "--out", w.tmp.Join("s3.zip")});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "error: the service did not return the bundle\n");
  // The bundle vanished before the copy.
  w.script->answers["diagnostics.bundle"] = Value{{"path", w.tmp.Join("gone.zip")}};
  r = w.run({"diagnose", "bundle", "--out", w.tmp.Join("s4.zip")});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "error: the bundle could not be written to the output file\n");
  EXPECT_FALSE(fs::exists(w.tmp.Join("s4.zip")));

  w.notRunning();
  EXPECT_EQ(w.run({"diagnose", "bundle", "--out", w.tmp.Join("s5.zip")}).Status, 6);
}

TEST(Logs, SessionLines) {
  ManageWorld w;
  // 250 matching lines over two days, with others between them.
  {
    std::ofstream a(w.cfg.LogDir + "/ostrel-20261216.log");
    std::ofstream b(w.cfg.LogDir + "/ostrel-20261217.log");
    for (int i = 0; i < 250; i++) {
      std::ofstream& f = i < 100 ? a : b;
      f << "{\"msg\":\"line " << i << "\",\"session_id\":\"s1\"}\n";
      f << "{\"msg\":\"other\",\"session_id\":\"s10\"}\n";
    }
    b << "{\"msg\":\"bell\x07\",\"session\":\"s1\"}\n";
  }
  auto r = w.run({"logs", "--session", "s1"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.Out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.Out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "{\"msg\":\"line 51\",\"session_id\":\"s1\"}");
  EXPECT_EQ(lines[198], "{\"msg\":\"line 249\",\"session_id\":\"s1\"}");
  // Cleaned in text, as stored in JSON.
  EXPECT_EQ(lines.back(), "{\"msg\":\"bell?\",\"session\":\"s1\"}");
  auto j = w.run({"logs", "--session", "s1", "--json"});
  auto v = Value::parse(j.Out);
  ASSERT_EQ(v["lines"].size(), 200u);
  EXPECT_EQ(v["lines"].back(), "{\"msg\":\"bell\x07\",\"session\":\"s1\"}");

  EXPECT_EQ(w.run({"logs", "--session", "nobody"}).Out, "");
  EXPECT_EQ(w.run({"logs", "--session", "nobody", "--json"}).Out, "{\"lines\":[]}\n");
  r = w.run({"logs"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err, "error: --session is required: ostrel logs --session <id>\n");
  for (const auto& bad : std::vector<std::vector<std::string>>{{"logs", "--session", "../x"}, {"logs", "--session", ""}}) {
    r = w.run(bad);
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Err, "error: session id is not valid\n");
  }
  EXPECT_EQ(w.script->dials, 0);
}

}  // namespace
}  // namespace ostrel::cmd
