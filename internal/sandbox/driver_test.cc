#include "internal/sandbox/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <atomic>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "internal/keychain/bridge.h"
#include "internal/sandbox/bwrap/bwrap.h"
#include "internal/sandbox/refusal.h"
#include "internal/sandbox/sandbox_testing.h"
#include "internal/sandbox/seatbelt/seatbelt.h"
#include "testsupport/temp_dir.h"

namespace ostrel::sandbox {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LayOut;
using testing::LogSink;
using testing::MkdirOrDie;
using testing::RPCOf;

void touch(const std::string& p) { std::ofstream(p) << "x"; }

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() : sink_(std::make_shared<LogSink>()), log_(sink_) {}

  Seatbelt make(std::string goos, LinuxSupport sup = {.Bwrap = "/usr/bin/bwrap", .LandlockABI = 3}) {
    probe_ = std::make_unique<LinuxProbe>([sup](const base::Context&) { return sup; });
    return Seatbelt({.Log = &log_, .Goos = std::move(goos), .Linux = probe_.get(), .Developer = &dev_,
                     .LandlockLauncher = "/opt/ostrel/bin/ostrel-landlock"});
  }

  testsupport::TempDir dir_;
  std::shared_ptr<LogSink> sink_;
  obs::Logger log_;
  std::unique_ptr<LinuxProbe> probe_;
  DeveloperDir dev_{[](const base::Context&) -> base::Result<std::string> { return base::New("no xcode-select"); }};
};

struct Want {
  const base::Error* plain = nullptr;  // a fixed error, or
  int64_t code = 0;                    // an RPCError
  std::string message;
  std::string reason;
  std::string cls;
};

struct Mut {
  Session& s;
  std::vector<std::string>& argv;
  std::string& goos;
  LinuxSupport& sup;
  const std::string& base;
};

std::string managedText(std::string_view detail) {
  return "Local could not prepare its internal execution directories (" + std::string(detail) +
         "). Changing task permissions will not resolve this internal setup error.";
}

TEST_F(DriverTest, EveryRefusalInOrderRecordsNothing) {
  const std::string& B = dir_.path();
  LayOut(B);
  MkdirOrDie(B + "/files/s1/h");
  MkdirOrDie(B + "/files/s1/state");
  MkdirOrDie(B + "/state/proj");
  MkdirOrDie(B + "/home/proj/tmp");
  MkdirOrDie(B + "/home/proj\"q");
  touch(B + "/afile");

  auto unavail = [](std::string m) { return Want{.code = -32001, .message = m, .reason = "workspace_unavailable", .cls = "unavailable"}; };
  auto bound = [](std::string m) { return Want{.code = -32001, .message = m, .reason = "workspace_boundary", .cls = "boundary"}; };
  auto managed = [](std::string d) { return Want{.code = -32603, .message = managedText(d), .reason = "spawn_failed", .cls = "spawn"}; };
  auto plain = [](const base::Error& e) { return Want{.plain = &e, .cls = "spawn"}; };

  struct Case {
    const char* name;
    std::function<void(Mut&)> mutate;
    Want want;
  };
  const Case cases[] = {
      {"unsupported system", [](Mut& c) { c.goos = "windows"; }, plain(ErrUnsupportedOS)},
      {"empty argv", [](Mut& c) { c.argv.clear(); }, plain(ErrEmptyArgv)},
      {"empty program", [](Mut& c) { c.argv = {""}; }, plain(ErrEmptyArgv)},
      {"id too long", [](Mut& c) { c.s.ID = std::string(129, 'a'); }, plain(ErrInvalidSession)},
      {"empty id", [](Mut& c) { c.s.ID = ""; }, plain(ErrInvalidSession)},
      {"id with slash", [](Mut& c) { c.s.ID = "a/b"; }, plain(ErrInvalidSession)},
      {"id with space", [](Mut& c) { c.s.ID = "a b"; }, plain(ErrInvalidSession)},
      {"mode in capitals", [](Mut& c) { c.s.Mode = "RO"; }, plain(ErrUnknownMode)},
      {"proxy without port", [](Mut& c) { c.s.Network.Enabled = true; }, plain(ErrNoProxyPort)},
      {"proxy on linux",
       [](Mut& c) {
         c.s.Network = {.Enabled = true, .ProxyPort = 8080};
       },
       plain(ErrProxyOnLinux)},
      {"home relative", [](Mut& c) { c.s.Home = "home"; }, unavail("home is not an absolute path")},
      {"root missing", [](Mut& c) { c.s.Root = c.base + "/nope"; }, unavail("root is not available")},
      {"root a file", [](Mut& c) { c.s.Root = c.base + "/afile"; }, unavail("root is not a directory")},
      {"files empty", [](Mut& c) { c.s.SessionFiles = ""; }, unavail("session files is not an absolute path")},
      {"outputs missing", [](Mut& c) { c.s.Outputs = c.base + "/files/s1/none"; }, unavail("outputs is not available")},
      {"temp relative", [](Mut& c) { c.s.Temp = "tmp/s1"; }, unavail("temp is not an absolute path")},
      {"temp parent missing", [](Mut& c) { c.s.Temp = c.base + "/none/s1"; }, unavail("temp parent is not available")},
      {"temp through a file", [](Mut& c) { c.s.Temp = c.base + "/afile/s1"; }, unavail("temp is not available")},
      {"state missing", [](Mut& c) { c.s.StateDir = c.base + "/none"; }, unavail("state dir is not available")},
      {"ipc empty", [](Mut& c) { c.s.IPCDir = ""; }, unavail("ipc dir is not an absolute path")},
      {"keychain missing", [](Mut& c) { c.s.KeychainDirs.push_back(c.base + "/none"); }, unavail("keychain dir is not available")},
      {"outputs equal files", [](Mut& c) { c.s.Outputs = c.s.SessionFiles; }, managed("invalid outputs directory")},
      {"temp inside files", [](Mut& c) { c.s.Temp = c.base + "/files/s1/t"; },
       managed("temporary and session files directories overlap")},
      {"files contain home", [](Mut& c) { c.s.Home = c.base + "/files/s1/h"; },
       managed("internal directory contains the home directory")},
      {"files overlap state", [](Mut& c) { c.s.StateDir = c.base + "/files/s1/state"; },
       managed("internal directory overlaps protected service data")},
      {"quote in root", [](Mut& c) { c.s.Root = c.base + "/home/proj\"q"; }, bound("a session path cannot be used in a rule")},
      {"root is /", [](Mut& c) { c.s.Root = "/"; }, bound("a session path is the file system root")},
      {"root is home", [](Mut& c) { c.s.Root = c.s.Home; }, bound("the session root contains the home directory")},
      {"temp in root", [](Mut& c) { c.s.Temp = c.base + "/home/proj/tmp/s1"; }, bound("temp overlaps the session root")},
      {"root holds files", [](Mut& c) { c.s.Root = c.base + "/files"; }, bound("root overlaps the session files directory")},
      {"root in state", [](Mut& c) { c.s.Root = c.base + "/state/proj"; },
       bound("the session root overlaps a protected directory")},
      {"bare program in full",
       [](Mut& c) {
         c.s.Mode = "full";
         c.argv = {"python3"};
       },
       Want{.code = -32602, .message = "The command must name its program by absolute path (spawn_failed).",
            .reason = "spawn_failed", .cls = "spawn"}},
      {"unsafe write path on macOS",
       [](Mut& c) {
         c.goos = "darwin";
         c.s.WritePath = "/a/../b";
       },
       plain(seatbelt::ErrUnsafePath)},
      {"home not a folder under bubblewrap", [](Mut& c) { c.s.Home = c.base + "/afile"; },
       bound("a protected directory is not a directory")},
      {"no backend", [](Mut& c) { c.sup = {}; }, plain(ErrNoBackend)},
      {"writable with Landlock only", [](Mut& c) { c.sup = {.LandlockABI = 3}; }, plain(ErrWritableNeedsBwrap)},
      {"bwrap outside its fixed places", [](Mut& c) { c.sup = {.Bwrap = "/usr/local/bin/bwrap"}; },
       plain(bwrap::ErrLauncher)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = LayOut(B);
    std::vector<std::string> argv = {"/bin/true"};
    std::string goos = "linux";
    LinuxSupport sup{.Bwrap = "/usr/bin/bwrap", .LandlockABI = 3};
    Mut st{s, argv, goos, sup, B};
    c.mutate(st);
    auto drv = make(goos, sup);
    sink_->Clear();
    auto r = drv.Prepare(base::Context::Background(), s, argv, {});
    ASSERT_FALSE(r);
    if (c.want.plain) {
      EXPECT_TRUE(base::Is(r.error(), *c.want.plain)) << r.error().message();
      EXPECT_EQ(RPCOf(r.error()).Code, 0);
    } else {
      auto rpc = RPCOf(r.error());
      EXPECT_EQ(rpc.Code, c.want.code) << r.error().message();
      EXPECT_EQ(rpc.Message, c.want.message);
      EXPECT_EQ(rpc.Reason, c.want.reason);
    }
    EXPECT_TRUE(drv.Temps(s.ID).empty());
    auto logs = sink_->All();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].Message, "sandbox prepare failed");
    EXPECT_EQ(logs[0].Get("error_class")->str(), c.want.cls);
    EXPECT_EQ(logs[0].Get("phase")->str(), "prepare");
  }
  // No temporary folder was made by any refusal.
  EXPECT_TRUE(testsupport::ListDir(B + "/tmp/ostrel-sessions").empty());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto drv = make("linux");
  auto r = drv.Prepare(ctx, LayOut(B), {"/bin/true"}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
}

TEST_F(DriverTest, AcceptedEdges) {
  const std::string& B = dir_.path();
  auto drv = make("linux");
  Session s = LayOut(B, std::string(128, 'a'));
  EXPECT_TRUE(drv.Prepare(base::Context::Background(), s, {"/bin/true"}, {})) << "128 characters";
  // A proxy with the network open is the open situation; on Linux a proxy
  // in mode full is allowed.
  Session open = LayOut(B);
  open.Network = {.Enabled = true, .Open = true};
  EXPECT_TRUE(drv.Prepare(base::Context::Background(), open, {"/bin/true"}, {}));
  Session full = LayOut(B);
  full.Mode = "full";
  full.Network = {.Enabled = true, .ProxyPort = 8080};
  auto f = drv.Prepare(base::Context::Background(), full, {"sh", "-c", "x"}, {});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Backend, "none");
  EXPECT_EQ(f->Argv[0], "/bin/sh");
  EXPECT_THAT(f->Env, Contains("OSTREL_NETWORK=on"));
  auto abs = drv.Prepare(base::Context::Background(), full, {"/no/such/program"}, {});
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Argv, std::vector<std::string>{"/no/such/program"});
  // A root below the home folder is fine (the layout's root is one).
  EXPECT_EQ(f->Dir, B + "/home/proj");
}

TEST_F(DriverTest, MacOSCommandLines) {
  const std::string& B = dir_.path();
  auto drv = make("darwin");
  Session s = LayOut(B);
  s.Exe = "/opt/ostrel/bin/ostrel";
  auto p = drv.Prepare(base::Context::Background(), s, {"ls", "-l"}, {"PATH=/bin"});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Backend, "seatbelt");
  const auto& a = p->Argv;
  ASSERT_EQ(a.size(), 1 + 2 * 9 + 2 + 2u);
  EXPECT_EQ(a[0], "/usr/bin/sandbox-exec");
  const std::vector<std::string> defs = {"HOME=" + B + "/home",
                                         "ROOT=" + B + "/home/proj",
                                         "FILES=" + B + "/files/s1",
                                         "OUT=" + B + "/files/s1/out",
                                         "TMP=" + B + "/tmp/ostrel-sessions/s1",
                                         "STATE=" + B + "/state",
                                         "IPC=" + B + "/run",
                                         "EXE=/opt/ostrel/bin/ostrel",
                                         "KEY0=" + B + "/home/Library/Keychains"};
  for (size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(a[1 + 2 * i], "-D");
    EXPECT_EQ(a[2 + 2 * i], defs[i]);
  }
  EXPECT_EQ(a[19], "-p");
  EXPECT_THAT(a[20], HasSubstr("(allow file-write* (subpath (param \"ROOT\")))"));
  EXPECT_EQ(a[21], "ls") << "a bare program stays bare";
  EXPECT_EQ(a[22], "-l");

  // No executable and no keychain, two skill folders: seven pairs plus one
  // per skill, in name order.
  for (const char* m : {"/installations", "/installations/executor", "/installations/executor/machines",
                        "/installations/executor/machines/m2", "/installations/executor/machines/m2/skills",
                        "/installations/executor/machines/m1", "/installations/executor/machines/m1/skills",
                        "/installations/executor/machines/m3"}) {
    MkdirOrDie(B + "/state" + m);
  }
  touch(B + "/state/installations/executor/machines/m3/skills");  // not a folder: skipped
  symlink("/usr", (B + "/state/installations/executor/machines/m4").c_str());  // leaves the state: skipped
  Session t = LayOut(B);
  t.KeychainDirs.clear();
  t.Mode = "ro";
  auto q = drv.Prepare(base::Context::Background(), t, {"/bin/ls"}, {});
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_EQ(q->Argv.size(), 1 + 2 * 9 + 2 + 1u);
  EXPECT_EQ(q->Argv[16], "SKILL0=" + B + "/state/installations/executor/machines/m1/skills");
  EXPECT_EQ(q->Argv[18], "SKILL1=" + B + "/state/installations/executor/machines/m2/skills");
  EXPECT_EQ(q->Argv[19], "-p");
  EXPECT_EQ(q->Argv[22 - 1], "/bin/ls");

  // The developer folder is missing here: one warning per preparation.
  int warned = 0;
  for (auto& e : sink_->All()) {
    if (e.Message == "sandbox developer dir unavailable") {
      ++warned;
      EXPECT_EQ(e.Get("error_class")->str(), "unavailable");
    }
  }
  EXPECT_EQ(warned, 2);
  auto prepared = sink_->All().back();
  EXPECT_EQ(prepared.Message, "sandbox prepared");
  EXPECT_EQ(prepared.Get("backend")->str(), "seatbelt");
  EXPECT_EQ(prepared.Get("rule_count")->i64(), 24);  // ro, ReadOutside, skills, no executable
}

TEST_F(DriverTest, LinuxBackends) {
  const std::string& B = dir_.path();
  Session s = LayOut(B);
  s.Mode = "ro";
  s.Exe = "/opt/ostrel/bin/ostrel";

  auto ll = make("linux", {.LandlockABI = 3});
  auto p = ll.Prepare(base::Context::Background(), s, {"/bin/cat", "x"}, {"OSTREL_NETWORK=on"});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Backend, "landlock");
  std::vector<std::string> want = {"/opt/ostrel/bin/ostrel-landlock"};
  for (const char* r : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/nix",
                        "/proc", "/sys", "/dev/random", "/dev/urandom"}) {
    want.insert(want.end(), {"--read", r});
  }
  want.insert(want.end(), {"--read", B + "/home/proj", "--read", B + "/files/s1"});
  want.insert(want.end(), {"--write", B + "/files/s1/out", "--write", B + "/tmp/ostrel-sessions/s1"});
  for (const char* d : {"/dev/null", "/dev/zero", "/dev/full"}) want.insert(want.end(), {"--write", d});
  want.insert(want.end(), {"--", "/bin/cat", "x"});
  EXPECT_THAT(p->Argv, ElementsAreArray(want));
  // The network stays off, with its hint: the companion refuses sockets.
  EXPECT_THAT(p->Env, Contains("OSTREL_NETWORK=off"));
  EXPECT_THAT(p->Env, Contains("OSTREL_NET_HINT=" + NetHintFor(s.Exe)));
  EXPECT_THAT(p->Env, Not(Contains("OSTREL_NETWORK=on")));

  s.Network.Open = true;
  auto o = ll.Prepare(base::Context::Background(), s, {"/bin/cat"}, {});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Argv[1], "--net");
  EXPECT_THAT(o->Env, Contains("OSTREL_NETWORK=on"));

  // Bubblewrap: the home, state, run and keychain folders are hidden unless
  // a system folder already hides them; shown files and protected entries.
  auto bw = make("linux");
  Session w = LayOut(B);
  touch(B + "/home/proj/.envrc");
  MkdirOrDie(B + "/home/proj/.git");
  MkdirOrDie(B + "/home/proj/.git/hooks");
  symlink("/etc/passwd", (B + "/home/proj/.bashrc").c_str());  // leads out of the root: left out
  auto b = bw.Prepare(base::Context::Background(), w, {"/bin/true"}, {});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Backend, "bwrap");
  const auto& v = b->Argv;
  auto has = [&](std::vector<std::string> seq) { return std::search(v.begin(), v.end(), seq.begin(), seq.end()) != v.end(); };
  EXPECT_EQ(v[0], "/usr/bin/bwrap");
  EXPECT_TRUE(has({"--tmpfs", "/tmp"})) << "the layout lives under /tmp";
  // The repository folder is pinned before the read-only binds inside it;
  // its missing protected names got stand-ins (commondir naming itself).
  const std::string G = B + "/home/proj/.git";
  EXPECT_TRUE(has({"--bind", G, G, "--ro-bind", B + "/home/proj/.envrc", B + "/home/proj/.envrc", "--ro-bind",
                   G + "/commondir", G + "/commondir", "--ro-bind", G + "/config", G + "/config", "--ro-bind",
                   G + "/config.worktree", G + "/config.worktree", "--ro-bind", G + "/hooks", G + "/hooks"}));
  EXPECT_EQ(base::fs::ReadFile(G + "/commondir", 64).value_or("?"), ".\n");
  EXPECT_EQ(base::fs::ReadFile(G + "/config.worktree", 64).value_or("?"), "");
  EXPECT_FALSE(has({"--ro-bind", "/etc/passwd"}));
  EXPECT_TRUE(has({"--chdir", B + "/home/proj", "--seccomp", "@seccomp", "--", "/bin/true"}));
  EXPECT_THAT(b->Env, Contains("OSTREL_NETWORK=off"));

  // A launch folder inside the root is where the command starts; one that
  // leaves the root (here through a link) is refused.
  MkdirOrDie(B + "/home/proj/sub");
  symlink(B.c_str(), (B + "/home/proj/up").c_str());
  struct {
    std::string dir, want;  // the --chdir value, or the refusal's reason
  } dirs[] = {{B + "/home/proj/sub", B + "/home/proj/sub"},
              {B + "/home/proj/up", "workspace_boundary"},
              {B + "/home/proj/missing", "workspace_unavailable"}};
  for (const auto& c : dirs) {
    SCOPED_TRACE(c.dir);
    Session d = w;
    d.Dir = c.dir;
    auto got = bw.Prepare(base::Context::Background(), d, {"/bin/true"}, {});
    if (!got) {
      EXPECT_EQ(RPCOf(got.error()).Reason, c.want);
      continue;
    }
    auto at = std::find(got->Argv.begin(), got->Argv.end(), "--chdir");
    ASSERT_NE(at, got->Argv.end());
    EXPECT_EQ(*(at + 1), c.want);
  }
}

// The keychain emulation keeps the device key wherever XDG_DATA_HOME points,
// outside the home folder too: bubblewrap hides it like the keychain folders.
TEST_F(DriverTest, KeychainEmulationFolderIsHidden) {
  // Under /var/lib: the driver hides /tmp as a whole, which would cover it.
  std::string tmpl = "/var/lib/ostrel-driver-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) GTEST_SKIP() << "cannot make a folder under /var/lib (needs root, as in CI)";
  const std::string X = tmpl;
  struct Restore {
    std::string dir;
    std::optional<std::string> xdg;
    ~Restore() {
      if (xdg) ::setenv("XDG_DATA_HOME", xdg->c_str(), 1);
      else ::unsetenv("XDG_DATA_HOME");
      std::filesystem::remove_all(dir);
    }
  } restore{X, std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt};
  ::setenv("XDG_DATA_HOME", (X + "/share").c_str(), 1);
  const std::string kc = keychain::DefaultKeychainDir();
  ASSERT_TRUE(kc.starts_with(X + "/share/"));
  std::filesystem::create_directories(kc);
  auto drv = make("linux");
  auto p = drv.Prepare(base::Context::Background(), LayOut(dir_.path()), {"/bin/true"}, {});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_THAT(p->Argv, Contains(kc));
  const auto at = std::find(p->Argv.begin(), p->Argv.end(), kc);
  ASSERT_NE(at, p->Argv.begin());
  EXPECT_EQ(*(at - 1), "--tmpfs");
}

TEST_F(DriverTest, TempFoldersMadeRecordedAndCleaned) {
  const std::string& B = dir_.path();
  auto drv = make("linux");
  Session s = LayOut(B);
  auto p = drv.Prepare(base::Context::Background(), s, {"/bin/true"}, {});
  ASSERT_TRUE(p) << p.error().message();
  const std::string T = B + "/tmp/ostrel-sessions/s1";
  for (const char* sub : {"", "/cache", "/cache/npm", "/cache/pip", "/cache/go", "/git-template"}) {
    SCOPED_TRACE(sub);
    struct stat st {};
    ASSERT_EQ(lstat((T + sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_THAT(p->Env, Contains("TMPDIR=" + T));
  // A second command of the session reuses the folder; it is held once.
  ASSERT_TRUE(drv.Prepare(base::Context::Background(), s, {"/bin/true"}, {}));
  EXPECT_THAT(drv.Temps("s1"), ElementsAre(T));

  // What commands left behind goes, links are removed without being
  // followed, and unreadable folders are no obstacle.
  testsupport::TempDir outside;
  touch(outside.Join("keep"));
  symlink(outside.path().c_str(), (T + "/link").c_str());
  MkdirOrDie(T + "/locked");
  touch(T + "/locked/f");
  chmod((T + "/locked").c_str(), 0);
  ASSERT_FALSE(p->Cleanup());
  struct stat st {};
  EXPECT_NE(lstat(T.c_str(), &st), 0);
  EXPECT_EQ(lstat(outside.Join("keep").c_str(), &st), 0);
  EXPECT_TRUE(drv.Temps("s1").empty());
  EXPECT_FALSE(drv.Cleanup(base::Context::Background(), "s1")) << "a second cleanup is a no-op";
  EXPECT_FALSE(drv.Cleanup(base::Context::Background(), "never")) << "never prepared";
}

TEST_F(DriverTest, TempFoldersOfOtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  const std::string& B = dir_.path();
  auto drv = make("linux");
  const uid_t other = 65534;
  auto refused = [&](const Session& s) {
    auto r = drv.Prepare(base::Context::Background(), s, {"/bin/true"}, {});
    if (r) return false;
    auto rpc = RPCOf(r.error());
    return rpc.Code == -32001 && rpc.Message == "temp cannot be created" && rpc.Reason == "workspace_unavailable";
  };
  // A parent of another user.
  Session a = LayOut(B);
  MkdirOrDie(B + "/shared");
  ASSERT_EQ(chown((B + "/shared").c_str(), other, other), 0);
  a.Temp = B + "/shared/s1";
  EXPECT_TRUE(refused(a));
  // A session folder planted by another user in a root-owned parent.
  Session b = LayOut(B);
  MkdirOrDie(B + "/tmp/planted");
  ASSERT_EQ(chown((B + "/tmp/planted").c_str(), other, other), 0);
  b.Temp = B + "/tmp/planted";
  EXPECT_TRUE(refused(b));
  // A link planted by another user that points at one of our folders.
  Session c = LayOut(B);
  MkdirOrDie(B + "/mine");
  ASSERT_EQ(symlink((B + "/mine").c_str(), (B + "/tmp/s9").c_str()), 0);
  ASSERT_EQ(lchown((B + "/tmp/s9").c_str(), other, other), 0);
  c.Temp = B + "/tmp/s9";
  EXPECT_TRUE(refused(c));
  EXPECT_TRUE(drv.Temps("s1").empty());
  // The same link made by us is followed as the folder's path.
  ASSERT_EQ(lchown((B + "/tmp/s9").c_str(), 0, 0), 0);
  EXPECT_FALSE(refused(c));
  EXPECT_THAT(drv.Temps("s1"), ElementsAre(B + "/mine"));
}

TEST_F(DriverTest, PreparedRecordAndEnvironment) {
  const std::string& B = dir_.path();
  auto drv = make("linux");
  Session s = LayOut(B);
  std::vector<std::string> argv = {"/bin/echo", "hi"};
  Env env = {"HTTPS_PROXY=http://corp", "KEEP=1"};
  auto p = drv.Prepare(base::Context::Background(), s, argv, env);
  ASSERT_TRUE(p);
  EXPECT_EQ(argv, (std::vector<std::string>{"/bin/echo", "hi"})) << "the caller's vector is not changed";
  EXPECT_EQ(p->Mode, "rw");
  EXPECT_EQ(p->Env.front(), "KEEP=1");
  EXPECT_THAT(p->Env, Contains("QEV_HOME=" + s.StateDir));
  auto rec = sink_->All().back();
  EXPECT_EQ(rec.Message, "sandbox prepared");
  EXPECT_EQ(rec.Get("session_id")->str(), "s1");
  EXPECT_EQ(rec.Get("mode")->str(), "rw");
  EXPECT_EQ(rec.Get("backend")->str(), "bwrap");
  EXPECT_FALSE(rec.Get("network")->boolean());
  EXPECT_EQ(rec.Get("proxy_port")->u64(), 0u);
  EXPECT_EQ(rec.Get("rule_count")->i64(), 0);
}

}  // namespace
}  // namespace ostrel::sandbox

namespace ostrel::sandbox {
namespace {

TEST(LinuxProbe, OnceAndBackendChoice) {
  std::atomic<int> calls{0};
  LinuxProbe probe([&](const base::Context& ctx) {
    ++calls;
    EXPECT_FALSE(ctx.Done()) << "the probe runs without the caller's cancellation";
    return LinuxSupport{.LandlockABI = 2};
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_EQ(LinuxBackend(ctx, probe), "landlock"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  LinuxProbe bw([](const base::Context&) { return LinuxSupport{.Bwrap = "/usr/bin/bwrap", .LandlockABI = 2}; });
  EXPECT_EQ(LinuxBackend(base::Context::Background(), bw), "bwrap");
  LinuxProbe none([](const base::Context&) { return LinuxSupport{.LandlockABI = -1}; });
  EXPECT_EQ(LinuxBackend(base::Context::Background(), none), "");
}

TEST(DriverConcurrency, OneRecordPerFolderAcrossTasks) {
  testsupport::TempDir dir;
  LinuxProbe probe([](const base::Context&) { return LinuxSupport{.Bwrap = "/usr/bin/bwrap"}; });
  Seatbelt drv({.Goos = "linux", .Linux = &probe});
  Session s = LayOut(dir.path());
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (drv.Prepare(base::Context::Background(), s, {"/bin/true"}, {})) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(drv.Temps("s1").size(), 1u);
  EXPECT_FALSE(drv.Cleanup(base::Context::Background(), "s1"));
  EXPECT_TRUE(testsupport::ListDir(dir.path() + "/tmp/ostrel-sessions").empty());
}

}  // namespace
}  // namespace ostrel::sandbox
