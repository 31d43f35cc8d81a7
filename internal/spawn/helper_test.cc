// Installing the helper app on real files, and the helper role of the built
// program.
#include "internal/spawn/helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "internal/brand/brand.h"
#include "internal/config/helper_app.h"
#include "internal/spawn/codesign.h"
#include "internal/spawn/code_signer_testing.h"
#include "testsupport/temp_dir.h"

namespace ostrel::spawn {
namespace {

namespace fsys = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HelperNames, PathsFollowTheHomeFolder) {
  {
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(HelperDir(), "/home/u/Library/Application Support/" + brand::DirName() + "/Computer Use");
    EXPECT_EQ(InstalledHelperApp(), HelperDir() + "/" + HelperApp());
    EXPECT_EQ(HelperPath(), InstalledHelperApp() + "/Contents/MacOS/OstrelComputerUse");
    EXPECT_EQ(HelperApp(), brand::DirName() + " Computer Use.app");
    EXPECT_EQ(HelperBundleID(), brand::ComputerUseBundleID());
  }
  for (const char* h : {"relative/home", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(h ? h : "unset");
    ScopedEnv home("HOME", h);
    EXPECT_EQ(HelperDir(), "");
    EXPECT_EQ(InstalledHelperApp(), "");
    EXPECT_EQ(HelperPath(), "");
    auto cmd = HelperCommand(base::Context::Background(), {"status"});
    ASSERT_FALSE(cmd);
    EXPECT_TRUE(base::Is(cmd.error(), ErrHelperMissing));
  }
  EXPECT_EQ(detail::SourceHelperOf("/Applications/X.app/Contents/MacOS/ostrel"),
            "/Applications/X.app/Contents/Helpers/" + HelperApp());
  EXPECT_EQ(detail::SourceHelperOf("bin/ostrel"), "");
}

class Install : public ::testing::Test {
 public:
  testsupport::TempDir dir;
  spawn::CodeSigner signer = spawn::CodeSigner::Make();
  std::string src = dir.Join("App.app/Contents/Helpers/" + HelperApp());
  std::string home = dir.Join("home");
  std::string dst = config::HelperAppIn(home);
  std::string instDir = base::fs::SplitPath(dst).first;
  int copies = 0;
  std::vector<std::pair<std::string, bool>> checks;  // bundle, full
  std::string team;

  void SetUp() override {
    ASSERT_FALSE(spawn::MakeHelperBundle(src, signer, {.Identifier = HelperBundleID()}));
    ov_set_anchor(signer.Anchor().data(), signer.Anchor().size());
  }
  void TearDown() override { ov_set_anchor(nullptr, 0); }

  InstallerOptions opts() {
    return {.Team = [this] { return team; },
            .Check =
                [this](const std::string& b, const std::string& r, bool full) {
                  checks.emplace_back(b, full);
                  return CheckCode(b, r, full);
                },
            .CopyApp =
                [this](const base::Context& ctx, const std::string& f, const std::string& t) {
                  ++copies;
                  return Ditto(ctx, f, t);
                }};
  }
  std::string hashOf(const std::string& b) {
    auto h = CodeHash(b);
    return h ? *h : "";
  }
  std::string version(const std::string& b) { return slurp(b + "/Contents/Info.plist"); }
};

TEST_F(Install, InstallsOnceThenRechecksQuickly) {
  Installer inst(opts());
  ASSERT_FALSE(inst.Ensure(base::Context::Background(), src, dst));
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(hashOf(dst), hashOf(src));
  EXPECT_EQ(ov_check(dst.c_str(), ("identifier \"" + HelperBundleID() + "\"").c_str(), 1), 0);
  EXPECT_TRUE(fsys::exists(instDir + "/.lock"));
  EXPECT_EQ(testsupport::ListDir(instDir).size(), 2u);  // the app and .lock: no staging left

  checks.clear();
  ASSERT_FALSE(inst.Ensure(base::Context::Background(), src, dst));
  EXPECT_EQ(copies, 1);
  ASSERT_EQ(checks.size(), 1u);  // the source is not checked again
  EXPECT_EQ(checks[0], std::make_pair(dst, false));

  // A touched file: a full test, which passes, and no copy.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::chmod((dst + "/Contents/Info.plist").c_str(), 0644), 0);
  checks.clear();
  ASSERT_FALSE(inst.Ensure(base::Context::Background(), src, dst));
  EXPECT_EQ(copies, 1);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0], std::make_pair(dst, true));

  // A changed file: replaced by a fresh copy.
  std::ofstream(dst + "/Contents/Resources/d000/r00000.txt") << "changed";
  ASSERT_FALSE(inst.Ensure(base::Context::Background(), src, dst));
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(ov_check(dst.c_str(), ("identifier \"" + HelperBundleID() + "\"").c_str(), 1), 0);
}

TEST_F(Install, OlderVersionMovesToPrevious) {
  const std::string v0 = dir.Join("v0/" + HelperApp()), v1 = dir.Join("v1/" + HelperApp());
  ASSERT_FALSE(spawn::MakeHelperBundle(v0, signer, {.Identifier = HelperBundleID(), .Version = "0.9"}));
  ASSERT_FALSE(spawn::MakeHelperBundle(v1, signer, {.Identifier = HelperBundleID(), .Version = "0.95"}));
  ASSERT_FALSE(Installer(opts()).Ensure(base::Context::Background(), v0, dst));
  ASSERT_FALSE(Installer(opts()).Ensure(base::Context::Background(), v1, dst));
  ASSERT_FALSE(Installer(opts()).Ensure(base::Context::Background(), src, dst));
  EXPECT_EQ(copies, 3);
  EXPECT_EQ(hashOf(dst), hashOf(src));
  const std::string previous = instDir + "/.previous/" + HelperApp();
  EXPECT_EQ(hashOf(previous), hashOf(v1));  // the earlier previous copy is gone
  EXPECT_EQ(testsupport::ListDir(instDir + "/.previous").size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat((instDir + "/.previous").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Install, LinkOrFileAtTheInstalledPathIsReplaced) {
  // Even a link to a valid copy is not taken: the copy must live at the path.
  const std::string decoy = dir.Join("decoy.app");
  ASSERT_FALSE(Ditto(base::Context::Background(), src, decoy));
  ASSERT_FALSE(base::fs::MkdirAll(instDir, 0755));
  ASSERT_EQ(::symlink(decoy.c_str(), dst.c_str()), 0);
  ASSERT_FALSE(Installer(opts()).Ensure(base::Context::Background(), src, dst));
  struct stat st {};
  ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(hashOf(decoy), hashOf(src));  // the link's target is untouched

  fsys::remove_all(dst);
  std::ofstream(dst) << "not an app";
  ASSERT_FALSE(Installer(opts()).Ensure(base::Context::Background(), src, dst));
  ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(copies, 2);
}

TEST_F(Install, RejectionsStartNothing) {
  const std::string rejectedText = "spawn: the computer use helper failed its signature check";
  struct Case {
    const char* name;
    std::function<void(Install&)> setup;
    std::string want;
  } cases[] = {
      {"source changed",
       [](Install& t) { std::ofstream(t.src + "/Contents/Resources/d000/r00000.txt") << "x"; },
       rejectedText + ": this app's helper: signature check failed (7)"},
      {"source of another identifier", [](Install& t) { ASSERT_FALSE(t.signer.Sign(t.src, "ai.other.helper")); },
       rejectedText + ": this app's helper: signature check failed (4)"},
      {"source unsigned", [](Install& t) { fsys::remove_all(t.src + "/Contents/_CodeSignature"); },
       rejectedText + ": this app's helper: signature check failed (1)"},
      {"team of a wrong shape", [](Install& t) { t.team = "short"; },
       rejectedText + ": this program's Team ID is not usable"},
      {"another team", [](Install& t) { t.team = "OTHERTEAM1"; },
       rejectedText + ": this app's helper: signature check failed (6)"},
      {"leaf not certified by the anchor",
       [](Install& t) {
         t.team = t.signer.Team();
         ASSERT_FALSE(t.signer.Uncertified().Sign(t.src, HelperBundleID()));
       },
       rejectedText + ": this app's helper: signature check failed (5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(src);
    fsys::remove_all(home);
    team.clear();
    ASSERT_FALSE(spawn::MakeHelperBundle(src, signer, {.Identifier = HelperBundleID()}));
    c.setup(*this);
    base::Error err = Installer(opts()).Ensure(base::Context::Background(), src, dst);
    EXPECT_TRUE(base::Is(err, ErrHelperRejected));
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(fsys::exists(home));
  }
  EXPECT_EQ(copies, 0);

  fsys::remove(src + "/Contents/Info.plist");
  EXPECT_TRUE(base::Is(Installer(opts()).Ensure(base::Context::Background(), src, dst), ErrHelperMissing));
  EXPECT_TRUE(base::Is(Installer(opts()).Ensure(base::Context::Background(), "", dst), ErrHelperMissing));
  EXPECT_TRUE(base::Is(Installer(opts()).Ensure(base::Context::Background(), src, ""), ErrHelperMissing));
}

TEST_F(Install, SignedProgramAcceptsOnlyItsTeamUnderTheAnchor) {
  team = signer.Team();
  ASSERT_FALSE(Installer(opts()).Ensure(base::Context::Background(), src, dst));
  EXPECT_EQ(hashOf(dst), hashOf(src));
  ov_set_anchor(nullptr, 0);  // a build without the anchor accepts no signed helper
  base::Error err = Installer(opts()).Ensure(base::Context::Background(), src, dst);
  EXPECT_EQ(err.message(),
            "spawn: the computer use helper failed its signature check: this app's helper: signature check failed (5)");
}

TEST_F(Install, BadStagedCopyLeavesTheInstalledOneAlone) {
  const std::string v0 = dir.Join("v0/" + HelperApp());
  ASSERT_FALSE(spawn::MakeHelperBundle(v0, signer, {.Identifier = HelperBundleID(), .Version = "0.9"}));
  ASSERT_FALSE(Installer(opts()).Ensure(base::Context::Background(), v0, dst));
  const std::string before = hashOf(dst);
  ASSERT_FALSE(base::fs::MkdirAll(instDir + "/.install-stale/x", 0700));  // an interrupted install

  auto tampering = opts();
  tampering.CopyApp = [](const base::Context& ctx, const std::string& f, const std::string& t) -> base::Error {
    TRY(Ditto(ctx, f, t));
    std::ofstream(t + "/Contents/Resources/extra") << "x";
    return base::Error{};
  };
  base::Error err = Installer(tampering).Ensure(base::Context::Background(), src, dst);
  EXPECT_EQ(err.message(),
            "spawn: the computer use helper failed its signature check: the new copy: signature check failed (9)");

  auto wrongApp = opts();
  wrongApp.CopyApp = [&](const base::Context& ctx, const std::string&, const std::string& t) { return Ditto(ctx, v0, t); };
  err = Installer(wrongApp).Ensure(base::Context::Background(), src, dst);
  EXPECT_EQ(err.message(), "spawn: the computer use helper failed its signature check: the new copy is not this app's helper");

  auto failing = opts();
  failing.CopyApp = [&](const base::Context& ctx, const std::string&, const std::string& t) {
    return Ditto(ctx, dir.Join("missing.app"), t);
  };
  err = Installer(failing).Ensure(base::Context::Background(), src, dst);
  EXPECT_TRUE(err.message().starts_with("spawn: install the computer use helper: ditto: open " + dir.Join("missing.app")))
      << err.message();
  EXPECT_FALSE(base::Is(err, ErrHelperRejected));

  EXPECT_EQ(hashOf(dst), before);
  for (const auto& name : testsupport::ListDir(instDir)) EXPECT_FALSE(name.starts_with(".install-")) << name;
}

TEST_F(Install, LockWaitEndsWithTheContext) {
  ASSERT_FALSE(base::fs::MkdirAll(instDir, 0755));
  auto held = detail::DirLock::Take(base::Context::Background(), instDir, base::RealClock());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(250));
  base::Error err = Installer(opts()).Ensure(ctx, src, dst);
  cancel();
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.message();
  EXPECT_TRUE(err.message().starts_with("spawn: install the computer use helper: ")) << err.message();
  EXPECT_EQ(copies, 0);
}

// The child side of the race below: installs with a copy that leaves a line in a log.
TEST(HelperRace, Child) {
  const char* spec = std::getenv("OSTREL_TEST_INSTALL_CHILD");
  if (spec == nullptr) GTEST_SKIP() << "runs only as a child of RacingProcessesCopyOnce";
  std::string s(spec);
  auto a = s.find('|'), b = s.rfind('|');
  const std::string src = s.substr(0, a), dst = s.substr(a + 1, b - a - 1), log = s.substr(b + 1);
  Installer inst({.Team = [] { return std::string(); },
                  .CopyApp = [&](const base::Context& ctx, const std::string& f, const std::string& t) {
                    std::ofstream(log, std::ios::app) << "copy\n";
                    return Ditto(ctx, f, t);
                  }});
  base::Error err = inst.Ensure(base::Context::Background(), src, dst);
  EXPECT_FALSE(err) << err.message();
}

TEST_F(Install, RacingProcessesCopyOnce) {
  ASSERT_FALSE(base::fs::MkdirAll(instDir, 0755));
  std::optional<detail::DirLock> held;
  {
    auto l = detail::DirLock::Take(base::Context::Background(), instDir, base::RealClock());
    ASSERT_TRUE(l);
    held.emplace(std::move(*l));
  }
  const std::string log = dir.Join("copies.log");
  std::vector<std::unique_ptr<base::Process>> kids;
  for (int i = 0; i < 2; ++i) {
    auto p = base::Process::Spawn({.Path = "/proc/self/exe",
                                   .Args = {"spawn_test", "--gtest_filter=HelperRace.Child"},
                                   .Env = {"OSTREL_TEST_INSTALL_CHILD=" + src + "|" + dst + "|" + log,
                                           "OSTREL_TEST_BIN_DIR=" + testsupport::FakeProgram("")}});
    ASSERT_TRUE(p) << p.error().message();
    kids.push_back(std::move(*p));
  }
  // Both wait on the lock; then one copies and the other finds it current.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fsys::exists(log));
  held.reset();
  for (auto& k : kids) {
    auto st = k->Wait(base::Context::Background(), std::chrono::seconds(30));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << st->String();
  }
  EXPECT_EQ(slurp(log), "copy\n");
  EXPECT_EQ(hashOf(dst), hashOf(src));
}

TEST_F(Install, HelperRoleRunsTheInstalledCopy) {
  ASSERT_FALSE(Installer(opts()).Ensure(base::Context::Background(), src, dst));
  const std::string exe = dst + "/Contents/MacOS/OstrelComputerUse";
  auto run = [&](std::vector<std::string> tail) {
    std::vector<std::string> args{OSTREL_BIN, "--internal-helper"};
    args.insert(args.end(), tail.begin(), tail.end());
    base::SpawnOptions o{.Path = OSTREL_BIN,
                         .Args = args,
                         .Env = {"HOME=" + home, "QEV_MACHINE_ID=m-1", "OSTREL_SESSION=s1", "KEEP=1"}};
    return base::RunCapture(base::Context::Background(), o);
  };
  auto r = run({"--", "status"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Status.Success()) << r->Stderr.Data;
  auto v = base::json::Parse(r->Stdout.Data, 1 << 20);
  ASSERT_TRUE(v) << r->Stdout.Data;
  EXPECT_EQ((*v)["args"], base::json::Value::array({exe, "status"}));
  EXPECT_EQ((*v)["env"]["KEEP"], "1");
  EXPECT_EQ((*v)["env"]["HOME"], home);
  EXPECT_FALSE((*v)["env"].contains("QEV_MACHINE_ID"));

  r = run({"--"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Status.Success()) << r->Stderr.Data;
  EXPECT_EQ((*base::json::Parse(r->Stdout.Data, 1 << 20))["args"], base::json::Value::array({exe}));

  r = run({"status"});  // no "--"
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status.Code, 1);
  EXPECT_NE(r->Stderr.Data.find("internal spawn failed"), std::string::npos) << r->Stderr.Data;
  EXPECT_NE(r->Stderr.Data.find("\"error_class\":\"spawn\""), std::string::npos) << r->Stderr.Data;
  EXPECT_EQ(r->Stdout.Data, "");
}

TEST(HelperStart, ContextEndKillsTheHelper) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  HelperCmd cmd{.Spawn = {.Path = "/bin/sleep", .Args = {"sleep", "30"}}, .Ctx = ctx};
  auto h = StartHelper(std::move(cmd));
  ASSERT_TRUE(h) << h.error().message();
  cancel();
  auto st = h->Proc->Wait(base::Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signal, SIGKILL);
  EXPECT_FALSE(StartHelper(HelperCmd{.Spawn = {.Path = "/bin/true"}, .Ctx = ctx}));
}

}  // namespace
}  // namespace ostrel::spawn
