// service update in-process: real app folders, zips, state files and locks
// in a temporary folder; the service connection, the launcher and the
// programs' answers scripted.
#include "cmd/ostrel/install_cmds.h"

#include "internal/install/unzip.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/signals.h"
#include "cmd/ostrel/app_bundle_testing.h"
#include "cmd/ostrel/build_info.h"
#include "internal/spawn/code_signer_testing.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/version/version.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

using testsupport::TempDir;

using bundletest::EffectLog;
using bundletest::FakeClient;
using bundletest::makeAppFolder;
using bundletest::fileText;
using bundletest::ScriptedBundle;
using bundletest::versionOf;
using bundletest::putFile;
using bundletest::sha256Of;
using bundletest::writeZip;
using bundletest::ZipEntry;
using bundletest::zipTree;

[[maybe_unused]] const bool updateSignalsReady = !base::InitSignals();

// The scripted answers of the programs an update runs.
struct Programs {
  // service status --json of the app now installed: exit code and JSON (by
  // default running with the installed program's version).
  std::function<std::pair<int, std::string>(const std::string& version)> Status;
  std::string StoreStatus = "ok";
  std::string VersionJSON;  // empty: built from the program's file
  std::string OS = "linux";
  // darwin: codesign -d's answer by path suffix, and --verify's exit code.
  std::map<std::string, std::string> Signatures;
  int VerifyCode = 0;
};

struct UpdateRig {
  UpdateRig() { SetUp(); }
  TempDir dir;
  std::string home = dir.Join("home");
  std::string installed = dir.Join("Applications/Ostrel Local.app");
  std::string dataDir = dir.Join("data");
  std::string runDir = dir.Join("run");
  ScriptedBundle bundle;
  std::shared_ptr<Programs> programs = std::make_shared<Programs>();
  // The service: empty means not running.
  std::shared_ptr<FakeClient::Handler> service = std::make_shared<FakeClient::Handler>();
  base::Error dialErr = bundletest::serviceDown();
  std::shared_ptr<StringOutput> out = std::make_shared<StringOutput>();
  std::shared_ptr<StringOutput> err = std::make_shared<StringOutput>();
  AppEnv app;
  UpdateEnv u;

  void SetUp() {
    makeAppFolder(installed, {.Version = "1.0.0"});
    putFile(dataDir + "/state.db", "old state");
    putFile(dataDir + "/state.db-wal", "old wal");
    ASSERT_FALSE(base::fs::MkdirAll(runDir, 0700));
    bundle.current = installed;
    auto log = bundle.log;
    auto dd = dataDir, rd = runDir, h = home;
    app.LoadConfig = [dd, rd]() -> base::Result<config::Config> {
      config::Config c;
      c.DataDir = dd;
      c.RunDir = rd;
      return c;
    };
    app.Home = [h]() -> base::Result<std::string> { return h; };
    app.StopWait = std::chrono::milliseconds(300);
    app.StopEvery = std::chrono::milliseconds(10);
    app.UpdateEvery = std::chrono::milliseconds(1);
    app.UpdateVerify = std::chrono::milliseconds(100);
    app.Log = obs::Discard();
    auto progs = programs;
    app.RunTool = [progs, log, dd](const base::Context&, const std::string& program,
                                   const std::vector<std::string>& args) -> base::Result<ToolOutput> {
      std::string joined;
      for (const auto& a : args) joined += " " + a;
      log->Add("run " + std::filesystem::path(program).filename().string() + joined);
      std::string ver = versionOf(program);
      if (program == "/usr/bin/ditto") {
        if (args.size() == 4 && args[0] == "-x") {
          if (install::Unzip(args[2], args[3])) return ToolOutput{.Code = 1};
        } else {
          std::error_code ec;
          std::filesystem::copy(args[0], args[1],
                                std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                                ec);
          if (ec) return ToolOutput{.Code = 1};
        }
        return ToolOutput{};
      }
      if (program == "/usr/bin/codesign") {
        if (args[0] == "--verify") return ToolOutput{.Code = progs->VerifyCode};
        for (const auto& [suffix, text] : progs->Signatures)
          if (args.back().ends_with(suffix)) return ToolOutput{.Err = text};
        return ToolOutput{.Err = "Identifier=x\nTeamIdentifier=not set\n"};
      }
      if (args == std::vector<std::string>{"version", "--json"}) {
        if (!progs->VersionJSON.empty()) return ToolOutput{.Out = progs->VersionJSON};
        return ToolOutput{.Out = fmt::format(R"({{"version":"{}","api_env":"{}","os":"{}","arch":"{}"}})", ver,
                                             config::APIEnv, progs->OS, BuildArch())};
      }
      if (args == std::vector<std::string>{"service", "status", "--json"}) {
        if (progs->Status) {
          auto [code, text] = progs->Status(ver);
          return ToolOutput{.Out = text, .Code = code};
        }
        return ToolOutput{.Out = fmt::format(R"({{"version":"{}","running":true}})", ver)};
      }
      if (args == std::vector<std::string>{"doctor", "--json"})
        return ToolOutput{.Out = fmt::format(R"({{"checks":[{{"id":"pairing","status":"ok"}},{{"id":"store","status":"{}"}}]}})",
                                             progs->StoreStatus)};
      return ToolOutput{.Code = 0};
    };
    u.Platform = "linux";
    u.Version = "1.0.0";
    u.TempDir = dir.Join("tmp");
    ASSERT_FALSE(base::fs::MkdirAll(u.TempDir, 0700));
    u.CatchSignals = false;
    u.Writable = [](const std::string&) { return true; };
  }

  // Wires the scripted service and bundle into the environment.
  void wire() {
    auto svc = service;
    auto log = bundle.log;
    auto de = dialErr;
    app.Dial = [svc, log, de](const base::Context&, const std::string&) -> base::Result<std::unique_ptr<RPCClient>> {
      if (!*svc) return std::unexpected(de);
      return std::make_unique<FakeClient>(*svc, log);
    };
    u.Bundle = bundle.Ops();
  }

  // A candidate zip at the version; returns its path and sets sha.
  std::string candidateZip(const bundletest::AppOptions& o, std::string& sha, const std::string& name = "new.zip") {
    std::string src = dir.Join("src-" + name);
    makeAppFolder(src + "/Ostrel Local.app", o);
    std::string zip = dir.Join(name);
    zipTree(zip, src + "/Ostrel Local.app", "Ostrel Local.app");
    sha = sha256Of(zip);
    return zip;
  }

  struct Ran {
    base::Error Err;
    int Status = 0;
  };
  Ran run(const UpdateOptions& o, bool json = false, const base::Context& ctx = base::Context::Background()) {
    wire();
    Env e{.App = app, .JSON = json, .Out = out, .Err = err};
    Ran r;
    r.Err = RunUpdate(ctx, e, o, u);
    ReportError(e, r.Err);
    r.Status = ExitCode(r.Err);
    return r;
  }

  std::string kindOf(const base::Error& e) {
    const auto* x = base::As<ipc::Error>(e);
    return x ? x->Data.Code : "";
  }
};

struct UpdateFixture : ::testing::Test, UpdateRig {};

TEST_F(UpdateFixture, RefusalsChangeNothing) {
  std::string sha;
  std::string good = candidateZip({.Version = "2.0.0"}, sha);
  std::string goodSha = sha;
  std::string shaOld, shaOther, shaEnv, shaBad;
  std::string same = candidateZip({.Version = "1.0.0"}, shaOld, "same.zip");
  std::string other = candidateZip({.Version = "2.0.0", .Identifier = "com.example.other"}, shaOther, "other.zip");
  std::string envZip = candidateZip({.Version = "2.0.0", .Env = "elsewhere"}, shaEnv, "env.zip");
  std::string badVer = candidateZip({.Version = "two"}, shaBad, "badver.zip");
  // A zip with two apps, one with its app only in a subfolder, one with an
  // escaping name or link.
  std::string two = dir.Join("two.zip"), sub = dir.Join("sub.zip"), esc = dir.Join("esc.zip"),
              lnk = dir.Join("link.zip"), abs = dir.Join("abs.zip");
  writeZip(two, {{.Name = "A.app/", .Type = AE_IFDIR}, {.Name = "B.app/", .Type = AE_IFDIR}});
  writeZip(sub, {{.Name = "x/", .Type = AE_IFDIR}, {.Name = "x/Ostrel Local.app/", .Type = AE_IFDIR}});
  writeZip(esc, {{.Name = "Ostrel Local.app/../../evil", .Data = "x"}});
  writeZip(lnk, {{.Name = "Ostrel Local.app/", .Type = AE_IFDIR},
                 {.Name = "Ostrel Local.app/out", .Type = AE_IFLNK, .Link = "../../etc"}});
  writeZip(abs, {{.Name = "/tmp/evil-abs", .Data = "x"}});
  std::string upper = dir.Join("NEW.ZIP");
  std::filesystem::copy_file(good, upper);
  std::string appFolder = dir.Join("src-new.zip/Ostrel Local.app");
  std::string upperApp = dir.Join("Other.APP");
  makeAppFolder(upperApp, {.Version = "2.0.0"});
  putFile(dir.Join("notes.txt"), "x");

  struct Case {
    std::string Name;
    UpdateOptions O;
    std::string Kind;
    int Status;
    std::function<void(UpdateRig&)> Setup = nullptr;
  };
  auto sh = [](std::string s) { return s; };
  std::vector<Case> cases = {
      {"no from", {}, "invalid_request", 2},
      {"no bundle", {.From = good, .SHA256 = goodSha}, "not_in_app", 5, [](UpdateRig& f) { f.bundle.current.reset(); }},
      {"embedded", {.From = good, .SHA256 = goodSha}, "managed_by_desktop", 5,
       [](UpdateRig& f) {
         std::string emb = f.dir.Join("Desk.app/Contents/Helpers/Ostrel Local.app");
         makeAppFolder(emb);
         f.bundle.current = emb;
       }},
      {"not writable", {.From = good, .SHA256 = goodSha}, "app_not_writable", 5,
       [](UpdateRig& f) { f.u.Writable = [](const std::string& p) { return !p.ends_with(".app"); }; }},
      {"nothing there", {.From = dir.Join("missing.zip"), .SHA256 = goodSha}, "candidate_not_found", 5},
      {"plain file", {.From = dir.Join("notes.txt")}, "invalid_request", 2},
      {"upper-case APP folder", {.From = upperApp}, "invalid_request", 2},
      {"two apps", {.From = two, .SHA256 = sha256Of(two)}, "candidate_unreadable", 5},
      {"app in a subfolder", {.From = sub, .SHA256 = sha256Of(sub)}, "candidate_unreadable", 5},
      {"name with ..", {.From = esc, .SHA256 = sha256Of(esc)}, "candidate_unreadable", 5},
      {"absolute name", {.From = abs, .SHA256 = sha256Of(abs)}, "candidate_unreadable", 5},
      {"link leading out", {.From = lnk, .SHA256 = sha256Of(lnk)}, "candidate_unreadable", 5},
      {"installed app itself", {.From = "@installed"}, "candidate_invalid", 5},
      {"another identifier", {.From = other, .SHA256 = shaOther}, "candidate_identifier_mismatch", 5},
      {"another environment", {.From = envZip, .SHA256 = shaEnv}, "candidate_env_mismatch", 5},
      {"same version", {.From = same, .SHA256 = shaOld}, "candidate_not_newer", 5},
      {"unparsable version", {.From = badVer, .SHA256 = shaBad}, "candidate_invalid", 5},
      {"another os", {.From = good, .SHA256 = goodSha}, "candidate_arch_mismatch", 5,
       [](UpdateRig& f) {
         f.programs->VersionJSON = fmt::format(R"({{"version":"2.0.0","api_env":"{}","os":"darwin","arch":"{}"}})",
                                               config::APIEnv, BuildArch());
       }},
      {"no answer", {.From = good, .SHA256 = goodSha}, "candidate_invalid", 5,
       [](UpdateRig& f) { f.programs->VersionJSON = "not json"; }},
      // Nothing vouches for an unsigned candidate but its zip's digest.
      {"unsigned app folder", {.From = appFolder}, "candidate_signature_invalid", 5},
      {"unsigned zip without digest", {.From = good}, "candidate_signature_invalid", 5},
      {"other digest", {.From = good, .SHA256 = sh(std::string(64, 'a'))}, "candidate_signature_invalid", 5},
      {"malformed digest", {.From = good, .SHA256 = "abc"}, "invalid_request", 2},
      {"digest with a folder", {.From = appFolder, .SHA256 = goodSha}, "candidate_signature_invalid", 5},
  };
  std::string before = fileText(installed + "/Contents/MacOS/ostrel");
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UpdateRig f;
    if (c.Setup) c.Setup(f);
    if (c.O.From == "@installed") c.O.From = f.installed;
    auto r = f.run(c.O);
    EXPECT_EQ(f.kindOf(r.Err), c.Kind) << r.Err.message();
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(fileText(f.installed + "/Contents/MacOS/ostrel"), before);
    for (const auto& l : f.bundle.log->Get()) {
      EXPECT_FALSE(l.starts_with("background")) << l;
      EXPECT_FALSE(l.starts_with("run ostrel") && c.Kind.starts_with("candidate_signature")) << l;
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil-abs"));
  }
  // An upper-case .ZIP is a zip: it gets as far as the service.
  auto r = run({.From = upper, .SHA256 = goodSha});
  EXPECT_FALSE(r.Err) << r.Err.message();
}

TEST_F(UpdateFixture, ServiceStoppedUpdatesAndKeepsBackups) {
  std::string sha;
  std::string zip = candidateZip({.Version = "2.0.0"}, sha);
  std::string oldApp = fileText(installed + "/Contents/Resources/data.bin");
  auto r = run({.From = zip, .SHA256 = sha});
  ASSERT_FALSE(r.Err) << r.Err.message() << err->text;
  EXPECT_EQ(out->text,
            "Checking the new version...\n"
            "The new version is 2.0.0 (installed: 1.0.0).\n"
            "Saving the installed version...\n"
            "Unregistering the previous background item...\n"
            "Replacing the app...\n"
            "Registering the new version...\n"
            "Waiting for the new version to start...\n"
            "Updated to 2.0.0.\n");
  EXPECT_EQ(versionOf(installed + "/Contents/MacOS/ostrel"), "2.0.0");
  std::string previous = home + "/Library/Application Support/" + brand::DirName() + "/local/previous.app";
  EXPECT_EQ(fileText(previous + "/Contents/Resources/data.bin"), oldApp);
  EXPECT_EQ(fileText(dataDir + "/state.db.bak"), "old state");
  EXPECT_EQ(fileText(dataDir + "/state.db.bak-wal"), "old wal");
  EXPECT_FALSE(std::filesystem::exists(dataDir + "/state.db.bak-shm"));
  auto log = bundle.log->Get();
  std::vector<std::string> effects;
  for (const auto& l : log)
    if (l.starts_with("background") || l == "start" || l == "swap") effects.push_back(l);
  EXPECT_EQ(effects, (std::vector<std::string>{"background --unregister-service 1.0.0", "swap",
                                               "background --register-service 2.0.0", "start"}));
  // No staging folder or unpack folder is left.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("Applications/.Ostrel Local.app.update")));
  EXPECT_TRUE(std::filesystem::is_empty(u.TempDir));
}

TEST_F(UpdateFixture, ServiceRunningDrainsWaitsOnceAndStops) {
  std::string sha;
  std::string zip = candidateZip({.Version = "2.0.0"}, sha);
  auto calls = std::make_shared<int>(0);
  *service = [calls](const base::Context&, std::string_view method,
                     const std::optional<base::json::Value>& p) -> base::Result<base::json::Value> {
    if (method == "service.status") return base::json::Value::parse(R"({"pid":4242,"version":"1.0.0"})");
    if (p && p->contains("cancel")) return base::json::Value::object();
    ++*calls;
    return base::json::Value::parse(*calls < 4 ? R"({"draining":true,"busy":true,"processes":2,"turns":1})"
                                               : R"({"draining":true,"busy":false})");
  };
  auto r = run({.From = zip, .Wait = true, .SHA256 = sha}, /*json=*/true);
  ASSERT_FALSE(r.Err) << r.Err.message() << err->text;
  EXPECT_EQ(out->text,
            std::string(R"({"updated":true,"from_version":"1.0.0","to_version":"2.0.0","step":"done","rolled_back":false,"background":"enabled"})") + "\n");
  const std::string waiting =
      "Waiting for running tasks to end (2 command(s), 1 turn(s), 0 transfer(s), 0 confirmation(s))...\n";
  EXPECT_NE(err->text.find(waiting), std::string::npos) << err->text;
  EXPECT_EQ(err->text.find(waiting), err->text.rfind(waiting));
  EXPECT_NE(err->text.find("Stopping the service...\n"), std::string::npos);
  auto log = bundle.log->Get();
  auto at = [&](std::string_view s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
  EXPECT_LT(at("call service.status"), at("stop 4242"));
  EXPECT_LT(at("stop 4242"), at("background --unregister-service 1.0.0"));
  EXPECT_EQ(at(R"(call update.apply {"cancel":true})"), static_cast<long>(log.size()));
}

TEST_F(UpdateFixture, BusyOrUnreachableServiceEndsPhaseOne) {
  std::string sha;
  std::string zip = candidateZip({.Version = "2.0.0"}, sha);
  *service = [](const base::Context&, std::string_view, const std::optional<base::json::Value>& p)
      -> base::Result<base::json::Value> {
    if (p && p->contains("cancel")) return base::json::Value::object();
    return base::json::Value::parse(R"({"draining":true,"busy":true,"processes":1})");
  };
  auto r = run({.From = zip, .SHA256 = sha});
  EXPECT_EQ(kindOf(r.Err), "update_busy");
  EXPECT_EQ(r.Status, 5);
  auto log = bundle.log->Get();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), R"(call update.apply {"cancel":true})");

  // A socket served by another program is not "busy": its own error.
  UpdateRig f;
  f.dialErr = ipc::NewError(base::rpc::ipc::Unavailable, kind::IPCServerUntrusted, "not ours", false);
  std::string sha2;
  std::string zip2 = f.candidateZip({.Version = "2.0.0"}, sha2);
  r = f.run({.From = zip2, .SHA256 = sha2});
  EXPECT_EQ(f.kindOf(r.Err), "ipc_server_untrusted");
  EXPECT_EQ(versionOf(f.installed + "/Contents/MacOS/ostrel"), "1.0.0");
}

TEST_F(UpdateFixture, InterruptWhileWaitingReleasesTheDrain) {
  std::string sha;
  std::string zip = candidateZip({.Version = "2.0.0"}, sha);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cancelFn = std::make_shared<base::CancelFunc>(cancel);
  *service = [cancelFn](const base::Context&, std::string_view, const std::optional<base::json::Value>& p)
      -> base::Result<base::json::Value> {
    if (p && p->contains("cancel")) return base::json::Value::object();
    (*cancelFn)();  // the interrupt comes while the first answer is read
    return base::json::Value::parse(R"({"draining":true,"busy":true})");
  };
  app.UpdateEvery = std::chrono::seconds(30);
  auto r = run({.From = zip, .Wait = true, .SHA256 = sha}, false, ctx);
  EXPECT_EQ(kindOf(r.Err), "interrupted");
  EXPECT_NE(r.Err.message().find("stopped waiting"), std::string::npos);
  EXPECT_EQ(bundle.log->Get().back(), R"(call update.apply {"cancel":true})");
  EXPECT_EQ(versionOf(installed + "/Contents/MacOS/ostrel"), "1.0.0");
}

TEST_F(UpdateFixture, NewVersionThatDoesNotComeUpIsRolledBack) {
  std::string sha;
  std::string zip = candidateZip({.Version = "2.0.0"}, sha);
  std::string appBytes = fileText(installed + "/Contents/Resources/data.bin");
  std::string dd = dataDir;
  // The new program changes the state, then never reports running.
  programs->Status = [dd](const std::string& ver) -> std::pair<int, std::string> {
    if (ver == "2.0.0") {
      EXPECT_FALSE(base::fs::WriteFileAtomic(dd + "/state.db", "new state", {.Mode = 0600, .Sync = false}));
      return {6, R"({"version":"2.0.0","disabled":"revoked"})"};
    }
    return {0, R"({"version":"1.0.0"})"};
  };
  auto r = run({.From = zip, .SHA256 = sha}, /*json=*/true);
  EXPECT_EQ(r.Status, 1);
  auto v = base::json::Value::parse(out->text);
  EXPECT_EQ(v["step"], "verify");
  EXPECT_EQ(v["reason"], "not_running_in_time");
  EXPECT_EQ(v["rolled_back"], true);
  EXPECT_EQ(v["updated"], false);
  EXPECT_NE(err->text.find("The step \"verify\" failed (not_running_in_time). Putting the previous version back..."),
            std::string::npos);
  EXPECT_NE(err->text.find("error: the update failed at the step \"verify\" (not_running_in_time). The previous "
                           "version is in place.\n"),
            std::string::npos);
  EXPECT_EQ(versionOf(installed + "/Contents/MacOS/ostrel"), "1.0.0");
  EXPECT_EQ(fileText(installed + "/Contents/Resources/data.bin"), appBytes);
  EXPECT_EQ(fileText(dataDir + "/state.db"), "old state");
  EXPECT_EQ(fileText(dataDir + "/state.db-wal"), "old wal");
  auto log = bundle.log->Get();
  EXPECT_NE(std::find(log.begin(), log.end(), "run ostrel service stop --yes"), log.end());
}

TEST_F(UpdateFixture, VerifyTable) {
  struct Case {
    std::string Name;
    int Code;
    std::string Status, Store;
    std::string Reason;  // empty: updated
  };
  const Case cases[] = {
      {"switched off by the user", 6, R"({"version":"2.0.0","disabled":"user"})", "ok", ""},
      {"wrong version", 0, R"({"version":"1.5.0"})", "ok", "wrong_version"},
      {"store fails", 0, R"({"version":"2.0.0"})", "fail", "state_unreadable"},
      {"no status", 1, "garbage", "ok", "not_running_in_time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UpdateRig f;
    std::string sha;
    std::string zip = f.candidateZip({.Version = "2.0.0"}, sha);
    f.programs->Status = [c](const std::string& ver) -> std::pair<int, std::string> {
      if (ver == "2.0.0") return {c.Code, c.Status};
      return {0, R"({"version":"1.0.0"})"};
    };
    f.programs->StoreStatus = c.Store;
    auto r = f.run({.From = zip, .SHA256 = sha}, true);
    auto v = base::json::Value::parse(f.out->text);
    if (c.Reason.empty()) {
      EXPECT_FALSE(r.Err) << r.Err.message();
      EXPECT_EQ(v["updated"], true);
    } else {
      EXPECT_EQ(r.Status, 1);
      EXPECT_EQ(v["reason"], c.Reason);
      EXPECT_EQ(v["rolled_back"], true);
    }
  }
}

TEST_F(UpdateFixture, StateLockHeldPastTheWait) {
  std::string sha;
  std::string zip = candidateZip({.Version = "2.0.0"}, sha);
  auto held = store::TryLock(base::Context::Background(), dataDir);
  ASSERT_TRUE(held.has_value());
  *service = [](const base::Context&, std::string_view method, const std::optional<base::json::Value>&)
      -> base::Result<base::json::Value> {
    if (method == "service.status") return base::json::Value::parse(R"({"pid":7})");
    return base::json::Value::parse(R"({"busy":false})");
  };
  auto r = run({.From = zip, .SHA256 = sha}, true);
  EXPECT_EQ(r.Status, 1);
  auto v = base::json::Value::parse(out->text);
  EXPECT_EQ(v["step"], "backup");
  EXPECT_EQ(v["reason"], "state_in_use");
  EXPECT_EQ(v["rolled_back"], true);
  std::string comm = fileText("/proc/self/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  EXPECT_EQ(v["holder"], fmt::format("pid {} ({})", ::getpid(), comm));
  EXPECT_NE(err->text.find(fmt::format("(state_in_use: held by pid {} ({})). The previous version is in place.",
                                       ::getpid(), comm)),
            std::string::npos)
      << err->text;
  // The background item was never touched; the stopped service is started again.
  auto log = bundle.log->Get();
  for (const auto& l : log) EXPECT_FALSE(l.starts_with("background")) << l;
  EXPECT_EQ(log.back(), "start");
  (void)held->Close();
}

TEST_F(UpdateFixture, ApprovalAfterTheSwapRollsBack) {
  std::string sha;
  std::string zip = candidateZip({.Version = "2.0.0"}, sha);
  // Registering answers requires_approval both times: a failure for the new
  // app, a success for the one put back.
  (*bundle.answers)[std::string(install::FlagRegister)] = {"requires_approval"};
  auto r = run({.From = zip, .SHA256 = sha}, true);
  EXPECT_EQ(r.Status, 1);
  auto v = base::json::Value::parse(out->text);
  EXPECT_EQ(v["step"], "register");
  EXPECT_EQ(v["reason"], "background_requires_approval");
  EXPECT_EQ(v["rolled_back"], true);
  EXPECT_EQ(v["background"], "requires_approval");
  EXPECT_EQ(versionOf(installed + "/Contents/MacOS/ostrel"), "1.0.0");
}

TEST_F(UpdateFixture, FallbackSwapFailingAtItsLastRenameIsRolledBack) {
  std::string sha;
  std::string zip = candidateZip({.Version = "2.0.0"}, sha);
  auto swaps = std::make_shared<int>(0);
  // The first swap: the three renames, the last failing (the new app stays
  // at the installed path). Later swaps work.
  bundle.swap = [swaps](const std::string& a, const std::string& b) {
    if ((*swaps)++ > 0) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      return install::SwapResult{.State = install::SwapState::Exchanged};
    }
    std::rename(b.c_str(), (b + ".swap").c_str());
    std::rename(a.c_str(), b.c_str());
    return install::SwapResult{.State = install::SwapState::NewAtB, .Err = base::New("rename failed")};
  };
  auto r = run({.From = zip, .SHA256 = sha}, true);
  EXPECT_EQ(r.Status, 1);
  auto v = base::json::Value::parse(out->text);
  EXPECT_EQ(v["step"], "replace");
  EXPECT_EQ(v["reason"], "swap_failed");
  EXPECT_EQ(v["rolled_back"], true);
  EXPECT_NE(err->text.find("Putting the previous version back..."), std::string::npos);
  EXPECT_EQ(versionOf(installed + "/Contents/MacOS/ostrel"), "1.0.0");
  EXPECT_FALSE(std::filesystem::exists(installed + ".swap"));

  // A swap that could not put the installed app back by itself: the old
  // app returns by name and nothing was replaced.
  UpdateRig f;
  std::string sha2;
  std::string zip2 = f.candidateZip({.Version = "2.0.0"}, sha2);
  f.bundle.swap = [](const std::string&, const std::string& b) {
    std::rename(b.c_str(), (b + ".swap").c_str());
    return install::SwapResult{.State = install::SwapState::Stranded, .Err = base::New("rename failed")};
  };
  r = f.run({.From = zip2, .SHA256 = sha2}, true);
  v = base::json::Value::parse(f.out->text);
  EXPECT_EQ(v["reason"], "swap_failed");
  EXPECT_EQ(v["rolled_back"], true);
  EXPECT_EQ(f.err->text.find("Putting the previous version back"), std::string::npos);
  EXPECT_EQ(versionOf(f.installed + "/Contents/MacOS/ostrel"), "1.0.0");
}

TEST_F(UpdateFixture, CandidateVersionIsCleanedBeforePrinting) {
  std::string sha;
  std::string zip = candidateZip({.Version = "2.0.0"}, sha);
  programs->VersionJSON = fmt::format(R"({{"version":"2.0.0+\u001b[2J","api_env":"{}","os":"linux","arch":"{}"}})",
                                      config::APIEnv, BuildArch());
  auto r = run({.From = zip, .SHA256 = sha});
  EXPECT_NE(out->text.find("The new version is 2.0.0+?[2J (installed: "), std::string::npos) << out->text;
}

// The signed branch: the installed app and the candidate carry signatures
// of the signature layer under a test anchor.
TEST_F(UpdateFixture, SignedInstallationChecksTheCandidateSignature) {
  auto signer = spawn::CodeSigner::Make("TESTTEAM01");
  auto otherTeam = spawn::CodeSigner::Make("OTHERTEAM2");
  ov_set_anchor(signer.Anchor().data(), 32);
  ASSERT_FALSE(signer.Sign(installed, brand::BundleID(), "Contents/MacOS/OstrelLocal"));
  auto make = [&](const std::string& name, const spawn::CodeSigner& s, bool tamper) {
    std::string root = dir.Join(name + "/Ostrel Local.app");
    makeAppFolder(root, {.Version = "2.0.0"});
    EXPECT_FALSE(s.Sign(root, brand::BundleID(), "Contents/MacOS/OstrelLocal"));
    if (tamper) putFile(root + "/Contents/MacOS/ostrel", "version 2.0.0\nextra\n", 0755);
    return root;
  };
  std::string good = make("good", signer, false);
  std::string tampered = make("tampered", signer, true);
  std::string foreign = make("foreign", otherTeam, false);
  std::string unsignedApp = dir.Join("unsigned/Ostrel Local.app");
  makeAppFolder(unsignedApp, {.Version = "2.0.0"});

  struct Case {
    std::string Name, From, Kind;
  };
  const Case cases[] = {
      {"tampered program", tampered, "candidate_signature_invalid"},
      {"unsigned candidate", unsignedApp, "candidate_signature_invalid"},
      {"another team's anchor", foreign, "candidate_signature_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    out->text.clear();
    auto r = run({.From = c.From});
    EXPECT_EQ(kindOf(r.Err), c.Kind) << r.Err.message();
  }
  // The signature as read names the team and both identifiers.
  Env e{.App = app, .Out = out, .Err = err};
  auto sig = install::SignatureOf(base::Context::Background(), UpdateEnvFor(e, u), good + "/Contents/MacOS/ostrel");
  EXPECT_EQ(sig.Identifier, brand::CLIIdentifier());
  EXPECT_EQ(sig.Team, "TESTTEAM01");
  // A signed candidate from the same team goes through as a folder.
  auto r = run({.From = good});
  EXPECT_FALSE(r.Err) << r.Err.message() << err->text;
  EXPECT_EQ(versionOf(installed + "/Contents/MacOS/ostrel"), "2.0.0");
  ov_set_anchor(nullptr, 0);
}

// The "darwin" branch: ditto, codesign and ps by their paths.
TEST_F(UpdateFixture, DarwinToolsByTheirPaths) {
  u.Platform = "darwin";
  programs->OS = "darwin";
  std::string sha;
  std::string zip = candidateZip({.Version = "2.0.0"}, sha);
  // The installed app itself is refused before any signature is read.
  auto r = run({.From = installed});
  EXPECT_EQ(kindOf(r.Err), "candidate_invalid");
  for (const auto& l : bundle.log->Get()) EXPECT_FALSE(l.starts_with("run codesign")) << l;

  // Signed by a team: the candidate's ostrel of another team is refused
  // even though the app matches.
  programs->Signatures = {
      {"Applications/Ostrel Local.app", "Identifier=" + brand::BundleID() + "\nTeamIdentifier=ABCDE12345\n"},
      {"MacOS/ostrel", "Identifier=" + brand::CLIIdentifier() + "\nTeamIdentifier=ZZZZZ99999\n"},
      {"/Ostrel Local.app", "Identifier=" + brand::BundleID() + "\nTeamIdentifier=ABCDE12345\n"},
  };
  r = run({.From = zip, .SHA256 = sha});
  EXPECT_EQ(kindOf(r.Err), "candidate_team_mismatch") << r.Err.message();
  programs->Signatures["MacOS/ostrel"] = "Identifier=" + brand::CLIIdentifier() + "\nTeamIdentifier=ABCDE12345\n";
  programs->VerifyCode = 1;
  r = run({.From = zip, .SHA256 = sha});
  EXPECT_EQ(kindOf(r.Err), "candidate_signature_invalid");
  programs->VerifyCode = 0;
  r = run({.From = zip, .SHA256 = sha});
  EXPECT_FALSE(r.Err) << r.Err.message() << err->text;
  EXPECT_EQ(versionOf(installed + "/Contents/MacOS/ostrel"), "2.0.0");
  auto log = bundle.log->Get();
  EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("run ditto -x -k"); }),
            log.end());
}

TEST(UpdatePieces, ProcessNames) {
  TempDir d;
  AppEnv app;
  app.RunTool = [](const base::Context&, const std::string&, const std::vector<std::string>& args)
      -> base::Result<ToolOutput> { return ToolOutput{.Out = "  /usr/sbin/" + args.back() + "d\n"}; };
  Env e{.App = app, .Out = std::make_shared<StringOutput>(), .Err = std::make_shared<StringOutput>()};
  UpdateEnv darwin{.Platform = "darwin"};
  UpdateEnv linux_{.Platform = "linux", .ProcDir = d.path()};
  putFile(d.Join(std::to_string(::getpid()) + "/comm"), "name\x1b\n");
  auto ctx = base::Context::Background();
  EXPECT_EQ(install::ProcessName(ctx, UpdateEnvFor(e, darwin), ::getpid()), std::to_string(::getpid()) + "d");
  EXPECT_EQ(install::ProcessName(ctx, UpdateEnvFor(e, linux_), ::getpid()), "name?");
  EXPECT_EQ(install::ProcessName(ctx, UpdateEnvFor(e, linux_), 1), "unknown");  // no comm file here
  EXPECT_EQ(install::ProcessName(ctx, UpdateEnvFor(e, linux_), 0x7ffffff0), "exited");
}

}  // namespace
}  // namespace ostrel::cmd
