#include "native/registrar/registrar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "native/registrar/systemd_agent.h"
#include "testsupport/temp_dir.h"

namespace registrar {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

const std::string BundleID = "com.example.ostrel.local";
const std::string Unit = BundleID + ".service";

std::string infoPlist(const std::string& id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" + id + "</string>"
         "<key>CFBundleName</key><string>Ostrel Local</string>"
         "<key>CFBundleDisplayName</key><string>奥斯特本地</string>"
         "<key>CFBundleExecutable</key><string>OstrelLocal</string>"
         "</dict></plist>\n";
}

// An app bundle in dir: Info.plist, the agent's property list (unless
// withAgent is false) and, when program is set, a copy of it as the launcher.
std::string makeBundle(const std::string& dir, bool withAgent = true, const std::string& program = "",
                       const std::string& id = BundleID) {
  std::string app = dir + "/Ostrel Local.app";
  put(app + "/Contents/Info.plist", infoPlist(id));
  if (withAgent) put(app + "/Contents/Library/LaunchAgents/" + id + ".plist", "<plist/>\n");
  put(app + "/Contents/MacOS/ostrel", "#!/bin/sh\n");
  ::chmod((app + "/Contents/MacOS/ostrel").c_str(), 0755);
  if (!program.empty()) {
    std::filesystem::copy_file(program, app + "/Contents/MacOS/OstrelLocal");
    ::chmod((app + "/Contents/MacOS/OstrelLocal").c_str(), 0755);
  }
  return app;
}

// The fake systemctl's state and the user's config folder, in one folder.
struct FakeManager {
  testsupport::TempDir dir;
  std::string State() const { return dir.Join("state"); }
  std::string Config() const { return dir.Join("config"); }
  std::string UnitDir() const { return Config() + "/systemd/user"; }
  FakeManager() { std::filesystem::create_directories(State()); }
  void Mode(const std::string& m) { put(State() + "/mode", m + "\n"); }
  std::string Calls() { return slurp(State() + "/calls"); }
  std::vector<std::string> Env() const {
    return {"FAKE_SYSTEMCTL_DIR=" + State(), "XDG_CONFIG_HOME=" + Config(), "HOME=" + dir.path()};
  }
  SystemdOptions Options() const {
    return {.UnitName = Unit,
            .Program = "/Apps/Ostrel Local.app/Contents/MacOS/ostrel",
            .Description = "Ostrel Local",
            .Systemctl = testsupport::FakeProgram("systemctl"),
            .UnitDir = UnitDir(),
            .Env = Env(),
            .Timeout = 2s};
  }
};

TEST(SystemdAgent, StateFromIsEnabled) {
  struct Case {
    bool ran;
    std::string out, err;
    int want;
  };
  for (const auto& c : std::vector<Case>{
           {true, "enabled\n", "", 1},
           {true, "masked\n", "", 2},
           {true, "disabled\n", "", 0},
           {true, "linked\n", "", 0},
           {true, "not-found\n", "", 0},
           {true, "", "Failed to get unit file state for x.service: No such file or directory\n", 0},
           {true, "", "Failed to connect to bus: No medium found\n", 3},
           {true, "static\n", "", 3},
           {true, "enabled-runtime\n", "", 3},
           {true, "masked-runtime\n", "", 3},
           {true, "", "", 3},
           {false, "enabled\n", "", 3},
       }) {
    SCOPED_TRACE(c.out + "|" + c.err);
    EXPECT_EQ(StateFromIsEnabled(c.ran, c.out, c.err), c.want);
  }
}

TEST(SystemdAgent, UnitNamesAndText) {
  EXPECT_EQ(UnitNameFor(BundleID).value_or(""), Unit);
  for (const char* bad : {"", "../x", "a/b", "-x", ".hidden", "a b", "a\nb", "x@y"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnitNameFor(bad).has_value());
  }
  auto text = UnitText({.Program = "/A b/100%$HOME\\\"q/ostrel", .Description = "Name 50%\nExecStart=/bin/evil\\"});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[Unit]\nDescription=Name 50%% ExecStart=/bin/evil \n\n[Service]\n"
            "ExecStart=\"/A b/100%%$$HOME\\\\\\\"q/ostrel\" service run\n"
            "Environment=OSTREL_SUPERVISOR=launchd\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n");
  EXPECT_FALSE(UnitText({.Program = "/A\nExecStartPre=/bin/evil/ostrel"}).has_value());
  EXPECT_FALSE(UnitText({.Program = "relative/ostrel"}).has_value());
}

TEST(SystemdAgent, AgainstTheFakeManager) {
  FakeManager m;
  SystemdAgent agent(m.Options());
  EXPECT_EQ(agent.Status(), 0);  // no such unit
  ASSERT_FALSE(agent.Register());
  std::string unit = slurp(m.UnitDir() + "/" + Unit);
  EXPECT_NE(unit.find("ExecStart=\"/Apps/Ostrel Local.app/Contents/MacOS/ostrel\" service run\n"), std::string::npos);
  EXPECT_EQ(agent.Status(), 1);
  ASSERT_FALSE(agent.Unregister());
  EXPECT_FALSE(std::filesystem::exists(m.UnitDir() + "/" + Unit));
  EXPECT_EQ(agent.Status(), 0);
  EXPECT_EQ(m.Calls(),
            "--user is-enabled " + Unit + "\n--user daemon-reload\n--user enable " + Unit + "\n--user is-enabled " +
                Unit + "\n--user disable " + Unit + "\n--user daemon-reload\n--user is-enabled " + Unit + "\n");

  // A unit the person masked stays masked: the link is not replaced and the
  // refusal is the error.
  std::filesystem::create_directory_symlink("/dev/null", m.UnitDir() + "/" + Unit);
  auto err = agent.Register();
  EXPECT_EQ(err.message(), "Failed to enable unit: Unit file " + m.UnitDir() + "/" + Unit + " is masked.");
  EXPECT_TRUE(std::filesystem::is_symlink(m.UnitDir() + "/" + Unit));
  EXPECT_EQ(agent.Status(), 2);
  // Unregistering leaves the person's link alone too.
  EXPECT_FALSE(agent.Unregister());
  EXPECT_TRUE(std::filesystem::is_symlink(m.UnitDir() + "/" + Unit));
}

TEST(SystemdAgent, AManagerThatMisbehaves) {
  struct Case {
    std::string mode;
    int state;
    std::string registerError;  // "" for none expected
  };
  for (const auto& c : std::vector<Case>{
           {"fail", 3, "Failed to do it: scripted failure"},
           {"nobus", 3, "Failed to connect to bus: No medium found"},
           {"silent", 3, ""},
           {"say linked", 0, ""},
           {"hang", 3, "systemctl: context deadline exceeded"},
       }) {
    SCOPED_TRACE(c.mode);
    FakeManager m;
    m.Mode(c.mode);
    auto opts = m.Options();
    // The limit is what ends a hanging manager; the others answer in time.
    opts.Timeout = c.mode == "hang" ? 500ms : 20s;
    SystemdAgent agent(opts);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.Status(), c.state);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    auto err = agent.Register();
    if (c.registerError.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.registerError), std::string::npos) << err.message();
    }
  }
  // A systemctl that is not there, or not named by a path.
  FakeManager m;
  for (std::string path : {m.dir.Join("missing"), std::string("systemctl")}) {
    auto opts = m.Options();
    opts.Systemctl = path;
    SystemdAgent agent(opts);
    EXPECT_EQ(agent.Status(), 3);
    EXPECT_TRUE(agent.Register());
  }
}

TEST(SystemdAgent, OneLimitForAllCallsOfACommand) {
  // Each call alone may take 20 s; unregistering and reading the state make
  // three calls, and together they must end within the agent's limit.
  FakeManager m;
  m.Mode("hang");
  auto opts = m.Options();
  opts.Timeout = 20s;
  opts.Limit = 600ms;
  auto started = std::chrono::steady_clock::now();
  SystemdAgent agent(opts);
  EXPECT_TRUE(agent.Unregister());
  EXPECT_EQ(agent.Status(), 3);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 10s) << "each hanging call waited for its own limit";
  EXPECT_EQ(SystemdOptions{}.Limit, 25s) << "below the command line's 30 s";
}

TEST(SystemdAgent, ReadOnlyVolume) {
  testsupport::TempDir dir;
  EXPECT_FALSE(IsReadOnlyVolume(dir.path()));
  EXPECT_FALSE(IsReadOnlyVolume(dir.Join("missing")));  // a failed read counts as writable
}

// The entry in-process, with the platform's calls scripted.
class ScriptedAgent final : public AgentService {
 public:
  struct Shared {
    int state = 0;
    int afterRegister = 1;
    int afterUnregister = 0;
    std::string registerError, unregisterError;
    std::vector<std::string> calls;
  };
  explicit ScriptedAgent(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Error Register() override {
    s_->calls.push_back("register");
    if (!s_->registerError.empty()) return base::New(s_->registerError);
    s_->state = s_->afterRegister;
    return {};
  }
  base::Error Unregister() override {
    s_->calls.push_back("unregister");
    if (!s_->unregisterError.empty()) return base::New(s_->unregisterError);
    s_->state = s_->afterUnregister;
    return {};
  }
  int Status() override {
    s_->calls.push_back("status");
    return s_->state;
  }

 private:
  std::shared_ptr<Shared> s_;
};

class RecordingAlerts final : public Alerts {
 public:
  bool Show(const WindowText& text, bool warning) override {
    shown.push_back({text, warning});
    return chooseSettings && text.SettingsButton.has_value();
  }
  void OpenLoginItemsSettings() override { opened = true; }
  int OSMajorVersion() override { return os; }
  std::vector<std::pair<WindowText, bool>> shown;
  bool chooseSettings = false;
  bool opened = false;
  int os = 14;
};

struct EntryRun {
  int code = -1;
  std::string out, err;
};

struct EntryHarness {
  testsupport::TempDir dir;
  std::string app;
  bool readOnly = false;
  std::vector<std::string> languages = {"en-US"};
  std::shared_ptr<ScriptedAgent::Shared> agent = std::make_shared<ScriptedAgent::Shared>();
  std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
  std::string plistAsked;

  explicit EntryHarness(bool withAgent = true, const std::string& id = BundleID) {
    app = makeBundle(dir.path(), withAgent, "", id);
  }

  EntryRun Run(const std::vector<std::string>& args, const std::string& exe = "") {
    char *outBuf = nullptr, *errBuf = nullptr;
    size_t outLen = 0, errLen = 0;
    std::FILE* out = open_memstream(&outBuf, &outLen);
    std::FILE* err = open_memstream(&errBuf, &errLen);
    std::string executable = exe.empty() ? app + "/Contents/MacOS/OstrelLocal" : exe;
    Platform p{
        .MainBundle = [executable] { return bundle::BundleOf(executable); },
        .FileExists = [](const std::string& path) { return std::filesystem::exists(path); },
        .IsReadOnlyVolume = [this](const std::string&) { return readOnly; },
        .PreferredLanguages = [this] { return languages; },
        .Agent =
            [this](const std::string& plistName, const bundle::MainBundle&) {
              plistAsked = plistName;
              return std::make_unique<ScriptedAgent>(agent);
            },
        .Alerts = alerts,
        .Out = out,
        .Err = err,
    };
    EntryRun r;
    r.code = RunEntry(args, p);
    std::fclose(out);
    std::fclose(err);
    r.out.assign(outBuf, outLen);
    r.err.assign(errBuf, errLen);
    std::free(outBuf);
    std::free(errBuf);
    return r;
  }
};

const std::string Usage = std::string(UsageText) + "\n";
const std::string NotInApp = std::string(NotInAppMessage) + "\n";
const std::string ReadOnly = std::string(ReadOnlyMessage) + "\n";

TEST(RegistrarEntry, BadArgumentsAndBundles) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--register-service", "--service-status"}, {""}, {"--bogus"}, {"--service-status", ""}}) {
    EntryHarness h;
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 64);
    EXPECT_EQ(r.err, Usage);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(h.agent->calls.empty());
  }
  struct Case {
    std::string name;
    bool withAgent;
    std::string id;
    bool outside;
  };
  for (const auto& c : std::vector<Case>{{"outside a bundle", true, BundleID, true},
                                         {"empty identifier", true, "", false},
                                         {"no agent property list", false, BundleID, false}}) {
    SCOPED_TRACE(c.name);
    EntryHarness h(c.withAgent, c.id);
    auto r = h.Run({"--service-status"}, c.outside ? h.dir.Join("OstrelLocal") : "");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, NotInApp);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(h.agent->calls.empty());
  }
}

TEST(RegistrarEntry, ReadOnlyVolume) {
  {
    EntryHarness h;
    h.readOnly = true;
    auto r = h.Run({"--register-service"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, ReadOnly);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(h.agent->calls.empty());
    EXPECT_TRUE(h.alerts->shown.empty());
  }
  {
    EntryHarness h;
    h.readOnly = true;
    auto r = h.Run({});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, ReadOnly);
    ASSERT_EQ(h.alerts->shown.size(), 1u);
    EXPECT_EQ(h.alerts->shown[0].first, InstallFirstText(Language::En, {.Zh = "奥斯特本地", .En = "Ostrel Local"}));
    EXPECT_TRUE(h.alerts->shown[0].second);  // a warning
  }
  for (const char* flag : {"--service-status", "--unregister-service"}) {
    EntryHarness h;
    h.readOnly = true;
    h.agent->state = 1;
    h.agent->afterUnregister = 1;
    auto r = h.Run({flag});
    EXPECT_EQ(r.out, "status=enabled\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(RegistrarEntry, CommandsAndStates) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int before, afterRegister, afterUnregister;
    std::string registerError, unregisterError;
    std::string out, err;
    int code;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"register", {"--register-service"}, 0, 1, 0, "", "", "status=enabled\n", "", 0, {"register", "status"}},
      {"register needing approval", {"--register-service"}, 0, 2, 0, "", "", "status=requiresApproval\n", "", 0,
       {"register", "status"}},
      {"a refused registration is reported twice", {"--register-service"}, 0, 1, 0, "Unit file is masked.", "",
       "status=notRegistered\n", "OstrelLocal: register: Unit file is masked.\n", 1, {"register", "status"}},
      {"a refused registration with the item still on", {"--register-service"}, 1, 1, 0, "boom", "",
       "status=enabled\n", "OstrelLocal: register: boom\n", 0, {"register", "status"}},
      {"register into not found", {"--register-service"}, 3, 3, 0, "", "", "status=notFound\n", "", 1,
       {"register", "status"}},
      {"unregister", {"--unregister-service"}, 1, 1, 0, "", "", "status=notRegistered\n", "", 0,
       {"unregister", "status"}},
      {"unregister into not found", {"--unregister-service"}, 1, 1, 3, "", "", "status=notFound\n", "", 0,
       {"unregister", "status"}},
      {"a refused unregistration", {"--unregister-service"}, 1, 1, 0, "", "no", "status=enabled\n",
       "OstrelLocal: unregister: no\n", 1, {"unregister", "status"}},
      {"status", {"--service-status"}, 0, 1, 0, "", "", "status=notRegistered\n", "", 0, {"status"}},
      {"status of an unknown value", {"--service-status"}, 7, 1, 0, "", "", "status=notFound\n", "", 0, {"status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryHarness h;
    h.agent->state = c.before;
    h.agent->afterRegister = c.afterRegister;
    h.agent->afterUnregister = c.afterUnregister;
    h.agent->registerError = c.registerError;
    h.agent->unregisterError = c.unregisterError;
    auto r = h.Run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(h.agent->calls, c.calls);
    EXPECT_EQ(h.plistAsked, BundleID + ".plist");
    EXPECT_TRUE(h.alerts->shown.empty());
  }
}

TEST(RegistrarEntry, Interactive) {
  const AppNames names{.Zh = "奥斯特本地", .En = "Ostrel Local"};
  struct Case {
    std::string name;
    int afterRegister;
    std::vector<std::string> languages;
    int os;
    bool chooseSettings;
    int code;
    WindowText text;
    bool warning;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"approval, settings chosen", 2, {"en-US"}, 15, true, 0,
       WindowTextFor(ServiceStatus::RequiresApproval, Language::En, 15, names), false, true},
      {"approval, later", 2, {"zh-Hant-TW"}, 14, false, 0,
       WindowTextFor(ServiceStatus::RequiresApproval, Language::Zh, 14, names), false, false},
      {"enabled", 1, {"en-CN"}, 14, true, 0, WindowTextFor(ServiceStatus::Enabled, Language::En, 14, names), false,
       false},
      {"not registered", 0, {}, 14, true, 1, WindowTextFor(ServiceStatus::NotRegistered, Language::En, 14, names),
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryHarness h;
    h.agent->afterRegister = c.afterRegister;
    h.languages = c.languages;
    h.alerts->os = c.os;
    h.alerts->chooseSettings = c.chooseSettings;
    auto r = h.Run({});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, Line(ServiceStatusOf(c.afterRegister)) + "\n");
    ASSERT_EQ(h.alerts->shown.size(), 1u);
    EXPECT_EQ(h.alerts->shown[0].first, c.text);
    EXPECT_EQ(h.alerts->shown[0].second, c.warning);
    EXPECT_EQ(h.alerts->opened, c.opened);
  }
}

// The real OstrelLocal, copied into bundles in temporary folders, against the
// fake systemctl.
struct Program {
  int code = -1;
  std::string out, err;
};

Program runProgram(const std::string& exe, const std::vector<std::string>& args, std::vector<std::string> env) {
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = base::RunCapture(base::Context::Background(), {.Path = exe, .Args = argv, .Env = std::move(env)});
  Program p;
  if (!res) {
    p.err = res.error().message();
    return p;
  }
  p.code = res->Status.Exited() ? res->Status.Code : 128 + res->Status.Signal;
  p.out = res->Stdout.Data;
  p.err = res->Stderr.Data;
  return p;
}

std::vector<std::string> programEnv(const FakeManager& m, const std::string& language = "") {
  auto env = m.Env();
  env.push_back("OSTREL_SYSTEMCTL=" + testsupport::FakeProgram("systemctl"));
  if (!language.empty()) env.push_back("LANGUAGE=" + language);
  return env;
}

TEST(RegistrarProgram, InABundle) {
  FakeManager m;
  testsupport::TempDir apps;
  std::string app = makeBundle(apps.path(), true, OSTREL_LOCAL_PROGRAM);
  std::string exe = app + "/Contents/MacOS/OstrelLocal";
  auto env = programEnv(m);
  struct Step {
    std::string mode;  // the fake's script for this step
    std::vector<std::string> args;
    std::string out;
    int code;
    std::string err;
  };
  const std::vector<Step> steps = {
      {"", {"--service-status"}, "status=notRegistered\n", 0, ""},
      {"", {"--register-service"}, "status=enabled\n", 0, ""},
      {"", {"--service-status"}, "status=enabled\n", 0, ""},
      {"", {"--unregister-service"}, "status=notRegistered\n", 0, ""},
      {"", {"--unregister-service"}, "status=notRegistered\n", 0,
       "OstrelLocal: unregister: Failed to disable unit: Unit file " + Unit + " does not exist.\n"},
      {"say masked", {"--register-service"}, "status=requiresApproval\n", 0, ""},
      {"say masked", {"--unregister-service"}, "status=requiresApproval\n", 1, ""},
      {"say linked", {"--service-status"}, "status=notRegistered\n", 0, ""},
      {"nobus", {"--register-service"}, "status=notFound\n", 1,
       "OstrelLocal: register: Failed to connect to bus: No medium found\n"},
      {"nobus", {"--service-status"}, "status=notFound\n", 0, ""},
      {"silent", {"--unregister-service"}, "status=notFound\n", 0, ""},
      {"", {"--register-service", "--service-status"}, "", 64, Usage},
      {"", {""}, "", 64, Usage},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.mode + " " + (s.args.empty() ? "" : s.args[0]));
    m.Mode(s.mode);
    auto r = runProgram(exe, s.args, env);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.code, s.code);
    EXPECT_EQ(r.err, s.err);
    if (s.args == std::vector<std::string>{"--register-service"} && s.mode.empty()) {
      std::string unit = slurp(m.UnitDir() + "/" + Unit);
      EXPECT_NE(unit.find("ExecStart=\"" + app + "/Contents/MacOS/ostrel\" service run\n"), std::string::npos)
          << unit;
      EXPECT_NE(unit.find("Environment=OSTREL_SUPERVISOR=launchd\n"), std::string::npos);
    }
  }

  // Opened with no argument: the approval alert's texts, in English and in
  // Chinese.
  m.Mode("say masked");
  auto en = runProgram(exe, {}, programEnv(m, "en_US"));
  EXPECT_EQ(en.code, 0);
  EXPECT_EQ(en.out, "status=requiresApproval\n");
  EXPECT_EQ(en.err,
            "OstrelLocal: Allow Ostrel Local to run in the background\n"
            "OstrelLocal: Open System Settings → General → Login Items and turn on Ostrel Local under “Allow in the "
            "Background”.\n"
            "OstrelLocal: [Later]\n");
  auto zh = runProgram(exe, {}, programEnv(m, "zh_CN"));
  EXPECT_EQ(zh.code, 0);
  EXPECT_EQ(zh.err,
            "OstrelLocal: 需要你允许奥斯特本地在后台运行\n"
            "OstrelLocal: 请打开“系统设置 → 通用 → 登录项”，在“允许在后台”里打开“奥斯特本地”。\n"
            "OstrelLocal: [稍后]\n");
}

TEST(RegistrarProgram, OutsideABundleAndWithoutTheAgent) {
  FakeManager m;
  auto outside = runProgram(OSTREL_LOCAL_PROGRAM, {"--register-service"}, programEnv(m));
  EXPECT_EQ(outside.code, 2);
  EXPECT_EQ(outside.err, NotInApp);
  EXPECT_EQ(outside.out, "");
  testsupport::TempDir apps;
  std::string app = makeBundle(apps.path(), false, OSTREL_LOCAL_PROGRAM);
  auto noAgent = runProgram(app + "/Contents/MacOS/OstrelLocal", {"--service-status"}, programEnv(m));
  EXPECT_EQ(noAgent.code, 2);
  EXPECT_EQ(noAgent.err, NotInApp);
  EXPECT_EQ(m.Calls(), "");  // nothing was asked of the manager
}

TEST(RegistrarProgram, ReadOnlyBindMount) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  FakeManager m;
  testsupport::TempDir apps;
  std::string app = makeBundle(apps.path(), true, OSTREL_LOCAL_PROGRAM);
  std::string exe = app + "/Contents/MacOS/OstrelLocal";
  // In a mount namespace of its own, the bundle's folder becomes read-only.
  auto under = [&](const std::vector<std::string>& args) {
    std::string script = "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" \"$1\" || exit 99; shift; exec \"$@\"";
    std::vector<std::string> argv = {"-m", "/bin/sh", "-c", script, "sh", app, exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram("/usr/bin/unshare", argv, programEnv(m));
  };
  // Whether this machine allows a mount namespace with bind mounts at all.
  auto can = runProgram("/usr/bin/unshare",
                        {"-m", "/bin/sh", "-c", "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" \"$1\"",
                         "sh", app},
                        {});
  if (can.code != 0) GTEST_SKIP() << "no read-only bind mounts here: " << can.err;
  auto probe = under({"--service-status"});
  EXPECT_EQ(probe.out, "status=notRegistered\n");
  EXPECT_EQ(probe.code, 0);
  auto reg = under({"--register-service"});
  EXPECT_EQ(reg.code, 3);
  EXPECT_EQ(reg.out, "");
  EXPECT_EQ(reg.err, ReadOnly);
  auto open = under({});
  EXPECT_EQ(open.code, 3);
  EXPECT_EQ(open.err, ReadOnly +
                          "OstrelLocal: Move Ostrel Local to the Applications folder first\n"
                          "OstrelLocal: It was opened straight from the disk image, so it cannot be turned on yet. "
                          "Drag it to Applications, then open it from there.\n"
                          "OstrelLocal: [OK]\n");
  EXPECT_EQ(m.Calls().find(" enable "), std::string::npos);
}

TEST(RegistrarProgram, RealUserManager) {
  auto probe = base::RunCapture(base::Context::Background(),
                                {.Path = "/usr/bin/systemctl", .Args = {"systemctl", "--user", "is-system-running"},
                                 .Env = {std::string("XDG_RUNTIME_DIR=") + (std::getenv("XDG_RUNTIME_DIR") ?: ""),
                                         std::string("HOME=") + (std::getenv("HOME") ?: "")}});
  std::string answer = probe ? probe->Stdout.Data : "";
  if (!(answer.starts_with("running") || answer.starts_with("degraded"))) {
    GTEST_SKIP() << "no user service manager (" << answer << ")";
  }
  testsupport::TempDir apps;
  std::string id = "com.example.ostrel.test" + std::to_string(::getpid());
  std::string app = makeBundle(apps.path(), true, OSTREL_LOCAL_PROGRAM, id);
  std::string exe = app + "/Contents/MacOS/OstrelLocal";
  std::vector<std::string> env;
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  EXPECT_EQ(runProgram(exe, {"--register-service"}, env).out, "status=enabled\n");
  EXPECT_EQ(runProgram(exe, {"--service-status"}, env).out, "status=enabled\n");
  EXPECT_EQ(runProgram(exe, {"--unregister-service"}, env).out, "status=notRegistered\n");
}

}  // namespace
}  // namespace registrar
