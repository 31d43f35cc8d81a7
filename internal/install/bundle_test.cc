#include "internal/install/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "internal/brand/brand.h"
#include "testsupport/temp_dir.h"

namespace ostrel::install {
namespace {

namespace fs = std::filesystem;

std::string bundleSlurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

std::string infoXML(std::string_view exe, std::string_view extra = "") {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>)") +
         std::string(exe) + R"(</string>
  <key>CFBundleIdentifier</key><string>)" + brand::BundleID() + R"(</string>
  <key>CFBundleName</key><string>Ostrel Local</string>
)" + std::string(extra) +
         "</dict>\n</plist>\n";
}

// A binary property list of one dictionary of short ASCII strings and one
// integer member "n".
std::string binaryPlist(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  size_t count = members.size() + 1;  // strings and "n"
  size_t objects = 1 + 2 * count;
  auto str = [&](const std::string& s) {
    offsets.push_back(out.size());
    if (s.size() < 15) {
      out += static_cast<char>(0x50 | s.size());
    } else {
      out += "\x5F\x10";
      out += static_cast<char>(s.size());
    }
    out += s;
  };
  offsets.push_back(out.size());
  out += static_cast<char>(0xD0 | count);
  for (size_t i = 0; i < count; ++i) out += static_cast<char>(1 + i);
  for (size_t i = 0; i < count; ++i) out += static_cast<char>(1 + count + i);
  for (const auto& m : members) str(m.first);
  str("n");
  for (const auto& m : members) str(m.second);
  offsets.push_back(out.size());
  out += "\x10\x05";
  size_t table = out.size();
  for (size_t o : offsets) out += static_cast<char>(o);
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<char>(objects);
  trailer[31] = static_cast<char>(table);
  return out + trailer;
}

// An app folder under dir: Info.plist naming OstrelLocal, a launcher script
// (or a copy of a program) and ostrel.
std::string makeApp(const std::string& dir, const std::string& name, std::string_view launcherText = "#!/bin/sh\n",
                    const std::string& info = infoXML("OstrelLocal")) {
  std::string root = dir + "/" + name;
  writeFile(root + "/Contents/Info.plist", info);
  writeFile(root + "/Contents/MacOS/OstrelLocal", launcherText, 0755);
  writeFile(root + "/Contents/MacOS/ostrel", "#!/bin/sh\n", 0755);
  writeFile(root + "/Contents/Library/LaunchAgents/" + brand::BundleID() + ".plist", "<plist/>");
  return root;
}

BundleEnv linuxEnv() { return BundleEnv{.Platform = "linux"}; }

TEST(InfoPlist, RefusesWhatIsNotABundleList) {
  testsupport::TempDir dir;
  struct Case {
    std::string name, xml;
    bool notBundle;  // else an XML syntax error
  };
  const std::vector<Case> cases = {
      {"no dict", "<plist><array><string>x</string></array></plist>", true},
      {"string at top", "<plist><string>x</string></plist>", true},
      {"dict then array", "<plist><dict/><array/></plist>", true},
      {"unclosed", "<plist><dict><key>A</key><string>x</string>", false},
      {"mismatched", "<plist><dict></plist></dict>", false},
      {"bad entity", "<plist><dict><key>A</key><string>&bogus;</string></dict></plist>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.Join("Info.plist"), c.xml);
    auto m = ReadInfoPlist(dir.Join("Info.plist"), linuxEnv());
    ASSERT_FALSE(m);
    EXPECT_EQ(base::Is(m.error(), ErrNotBundle()), c.notBundle) << m.error().message();
  }
  EXPECT_EQ(ErrNotBundle().message(), "not a " + brand::LocalName() + " app");
}

TEST(InfoPlist, BinaryAndXMLGiveOneMap) {
  testsupport::TempDir dir;
  std::vector<std::pair<std::string, std::string>> members = {
      {"CFBundleExecutable", "OstrelLocal"}, {"CFBundleName", "Ostrel Local"}, {"Env", "prod"}};
  writeFile(dir.Join("xml.plist"), R"(<plist><dict><key>CFBundleExecutable</key><string>OstrelLocal</string>
    <key>n</key><integer>5</integer><key>CFBundleName</key><string>Ostrel Local</string>
    <key>Env</key><string>prod</string></dict></plist>)");
  std::string bin = binaryPlist(members);
  writeFile(dir.Join("bin.plist"), bin);
  auto x = ReadInfoPlist(dir.Join("xml.plist"), linuxEnv());
  auto b = ReadInfoPlist(dir.Join("bin.plist"), linuxEnv());
  ASSERT_TRUE(x) << x.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*x, *b);
  EXPECT_EQ(x->size(), 3u);

  // A truncated binary list is not a bundle's.
  writeFile(dir.Join("cut.plist"), bin.substr(0, bin.size() - 10));
  auto cut = ReadInfoPlist(dir.Join("cut.plist"), linuxEnv());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), ErrNotBundle()));
  // A missing file is its read error, not "not a bundle".
  auto missing = ReadInfoPlist(dir.Join("none.plist"), linuxEnv());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::Is(missing.error(), ErrNotBundle()));
}

TEST(InfoPlist, DarwinConvertsThroughPlutil) {
  testsupport::TempDir dir;
  BundleEnv env{.Platform = "darwin", .Plutil = testsupport::FakeProgram("plutil")};
  std::string bin = binaryPlist({{"CFBundleName", "From plutil"}});
  writeFile(dir.Join("Info.plist"), bin);
  // The fake converts by printing the file's ".xml" sibling.
  writeFile(dir.Join("Info.plist.xml"), "<plist><dict><key>CFBundleName</key><string>From plutil</string></dict></plist>");
  auto m = ReadInfoPlist(dir.Join("Info.plist"), env);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->at("CFBundleName"), "From plutil");
  fs::remove(dir.Join("Info.plist.xml"));
  auto failed = ReadInfoPlist(dir.Join("Info.plist"), env);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrNotBundle()));
}

TEST(Bundle, ReadBundleChecksTheExecutables) {
  testsupport::TempDir dir;
  struct Case {
    std::string name, exe;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"good", "OstrelLocal", true},  {"ostrel itself", "ostrel", false}, {"dot", ".", false},
      {"dotdot", "..", false},        {"folder part", "a/b", false},      {"empty", "", false},
      {"missing file", "Other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = makeApp(dir.path(), c.name + ".app", "#!/bin/sh\n", infoXML(c.exe));
    auto b = ReadBundle(root, linuxEnv());
    EXPECT_EQ(b.has_value(), c.ok);
    if (!b) {
      EXPECT_TRUE(base::Is(b.error(), ErrNotBundle())) << b.error().message();
    }
    if (b) {
      EXPECT_EQ(b->Main, root + "/Contents/MacOS/OstrelLocal");
      EXPECT_EQ(b->CLI, root + "/Contents/MacOS/ostrel");
      EXPECT_EQ(b->Info.at("CFBundleIdentifier"), brand::BundleID());
    }
  }
  // Without an execute bit the launcher does not count.
  std::string root = makeApp(dir.path(), "noexec.app");
  ::chmod((root + "/Contents/MacOS/OstrelLocal").c_str(), 0644);
  EXPECT_FALSE(ReadBundle(root, linuxEnv()));
  ::chmod((root + "/Contents/MacOS/OstrelLocal").c_str(), 0701);
  EXPECT_TRUE(ReadBundle(root, linuxEnv()));
}

TEST(Bundle, FoundThroughTheLinkNotForABareCopy) {
  testsupport::TempDir dir;
  std::string root = fs::canonical(makeApp(dir.path(), "Ostrel Local.app")).string();
  fs::create_directories(dir.Join("home/.local/bin"));
  fs::create_symlink(root + "/Contents/MacOS/ostrel", dir.Join("home/.local/bin/ostrel"));
  auto viaLink = BundleOf(dir.Join("home/.local/bin/ostrel"), linuxEnv());
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->Root, root);
  // Relative to the working folder, with a leading "./".
  std::string cwd = fs::current_path().string();
  fs::current_path(root + "/Contents");
  auto relative = BundleOf("./MacOS/ostrel", linuxEnv());
  fs::current_path(cwd);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->Root, root);

  writeFile(dir.Join("bin/ostrel"), "#!/bin/sh\n", 0755);
  EXPECT_FALSE(BundleOf(dir.Join("bin/ostrel"), linuxEnv()));
  // The launcher of a bundle is not this program.
  EXPECT_FALSE(BundleOf(root + "/Contents/MacOS/OstrelLocal", linuxEnv()));
  // A folder not named ".app".
  std::string plain = makeApp(dir.path(), "Plain");
  EXPECT_FALSE(BundleOf(plain + "/Contents/MacOS/ostrel", linuxEnv()));
  EXPECT_FALSE(BundleOf("", linuxEnv()));
  EXPECT_FALSE(BundleOf(dir.Join("missing/ostrel"), linuxEnv()));
}

TEST(Bundle, EmbeddedAndDisplayName) {
  struct Case {
    std::string root;
    std::map<std::string, std::string> info;
    bool embedded;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"/A/Desk.app/Contents/Helpers/Ostrel Local.app", {}, true, "Ostrel Local"},
      {"/A/Helpers/X.app", {{"CFBundleName", "N"}}, false, "N"},
      {"/A/Contents/Other/X.app", {{"CFBundleDisplayName", "D"}, {"CFBundleName", "N"}}, false, "D"},
      {"/Applications/X.app", {{"CFBundleDisplayName", ""}, {"CFBundleName", "N"}}, false, "N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    AppBundle b{.Root = c.root, .Info = c.info};
    EXPECT_EQ(b.Embedded(), c.embedded);
    EXPECT_EQ(b.DisplayName(), c.name);
  }
}

TEST(RunToolTest, CapturesExitsAndKillsAtTheLimit) {
  auto ctx = base::Context::Background();
  auto r = RunTool(ctx, "/bin/sh", {"-c", "echo out; echo err >&2; exit 7"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Out, "out\n");
  EXPECT_EQ(r->Err, "err\n");
  EXPECT_EQ(r->Code, 7);
  auto killed = RunTool(ctx, "/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->Code, -1);
  auto big = RunTool(ctx, "/bin/sh", {"-c", "head -c 3000000 /dev/zero"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Out.size(), size_t(1) << 20);
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(200));
  auto hung = RunTool(tctx, "/bin/sh", {"-c", "sleep 60"});
  cancel();
  ASSERT_TRUE(hung);
  EXPECT_EQ(hung->Code, -1);
  EXPECT_FALSE(RunTool(ctx, "/nonexistent/tool", {}));
}

TEST(BackgroundItemTest, LauncherAnswersToWords) {
  testsupport::TempDir dir;
  struct Case {
    std::string name, script, want;
  };
  const std::vector<Case> cases = {
      {"enabled exit 1", "echo status=enabled; exit 1", "enabled"},
      {"indented approval", "echo '  status=requiresApproval  '", "requires_approval"},
      {"first known wins", "echo status=bogus; echo status=notFound; echo status=enabled", "not_found"},
      {"not registered", "echo noise; echo status=notRegistered", "not_registered"},
      {"unknown word exit 3", "echo status=maybe; exit 3", "not_installed"},
      {"nothing exit 2", "exit 2", "failed"},
      {"nothing exit 0", "exit 0", "failed"},
      {"killed", "kill -KILL $$", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = makeApp(dir.path(), std::to_string(&c - cases.data()) + ".app", "#!/bin/sh\n" + c.script + "\n");
    auto b = ReadBundle(root, linuxEnv());
    ASSERT_TRUE(b);
    EXPECT_EQ(BackgroundItem(base::Context::Background(), *b, FlagRegister, linuxEnv()), c.want);
  }
  // One that hangs is killed at its limit.
  std::string hangs = makeApp(dir.path(), "hangs.app", "#!/bin/sh\nexec sleep 60\n");
  BundleEnv shortLimit = linuxEnv();
  shortLimit.ToolLimit = std::chrono::milliseconds(300);
  EXPECT_EQ(BackgroundItem(base::Context::Background(), *ReadBundle(hangs, linuxEnv()), FlagRegister, shortLimit),
            "failed");
  // A launcher that cannot run at all.
  AppBundle gone{.Main = dir.Join("missing")};
  EXPECT_EQ(BackgroundItem(base::Context::Background(), gone, FlagServiceStatus, linuxEnv()), "failed");
}

TEST(BackgroundItemTest, LaunchdPrintDecidesRunning) {
  struct Case {
    std::string out;
    int code;
    bool running;
  };
  const std::vector<Case> cases = {
      {"gui/501/x = {\n\t\tstate = running\n}\n", 0, true},
      {"\tstate = running (since boot)\n", 0, false},
      {"\tstate = not running\n", 0, false},
      {"\tstate = running\n", 113, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(LaunchdRunning(ToolOutput{.Out = c.out, .Code = c.code}), c.running);
  }
}

struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

TEST(BackgroundItemTest, DarwinAsksLaunchctl) {
  testsupport::TempDir dir;
  ScopedEnv state("FAKE_LAUNCHCTL_DIR", dir.path());
  BundleEnv env{.Platform = "darwin", .Launchctl = testsupport::FakeProgram("launchctl"), .UID = 501};
  auto ctx = base::Context::Background();
  writeFile(dir.Join("out"), "x = {\n\tstate = running\n}\n");
  EXPECT_TRUE(StandaloneManaged(ctx, env));
  EXPECT_TRUE(StartBackground(ctx, env));
  writeFile(dir.Join("code"), "5");
  EXPECT_FALSE(StandaloneManaged(ctx, env));
  EXPECT_FALSE(StartBackground(ctx, env));
  std::string target = "gui/501/" + brand::LaunchdLabel();
  EXPECT_EQ(bundleSlurp(dir.Join("calls")),
            "print " + target + "\nkickstart " + target + "\nprint " + target + "\nkickstart " + target + "\n");
}

TEST(BackgroundItemTest, LinuxDrivesTheUserUnit) {
  testsupport::TempDir dir;
  ScopedEnv state("FAKE_SYSTEMCTL_DIR", dir.path());
  ScopedEnv config("XDG_CONFIG_HOME", dir.Join("config"));
  BundleEnv env{.Platform = "linux", .Systemctl = testsupport::FakeProgram("systemctl")};
  auto ctx = base::Context::Background();
  std::string unit = brand::LaunchdLabel() + ".service";
  EXPECT_FALSE(StandaloneManaged(ctx, env));
  EXPECT_FALSE(StartBackground(ctx, env)) << "no unit file yet";
  // A unit whose program writes a mark and waits to be stopped.
  writeFile(dir.Join("config/systemd/user/" + unit),
            "[Service]\nExecStart=\"" + dir.Join("job.sh") + "\"\nEnvironment=MARK=started\n");
  writeFile(dir.Join("job.sh"), "#!/bin/sh\necho \"$MARK\" > \"$0.mark\"\nexec sleep 30\n", 0755);
  EXPECT_TRUE(StartBackground(ctx, env));
  EXPECT_TRUE(StandaloneManaged(ctx, env));
  for (int i = 0; i < 500 && bundleSlurp(dir.Join("job.sh.mark")).empty(); ++i) ::usleep(10000);
  EXPECT_EQ(bundleSlurp(dir.Join("job.sh.mark")), "started\n");
  auto stop = RunTool(ctx, env.Systemctl, {"--user", "stop", unit});
  ASSERT_TRUE(stop);
  for (int i = 0; i < 500 && StandaloneManaged(ctx, env); ++i) ::usleep(10000);
  EXPECT_FALSE(StandaloneManaged(ctx, env));
  EXPECT_NE(bundleSlurp(dir.Join("calls")).find("--user start " + unit + "\n"), std::string::npos);
}

TEST(CLILink, CreatesOnceAndLeavesOthersAlone) {
  testsupport::TempDir dir;
  std::string root = fs::canonical(makeApp(dir.path(), "Ostrel Local.app")).string();
  auto b = ReadBundle(root, linuxEnv());
  ASSERT_TRUE(b);
  BundleEnv env{.Platform = "linux", .Home = dir.Join("home")};
  std::string link = dir.Join("home/.local/bin/ostrel");
  EXPECT_EQ(CLILinkPath(env).value(), link);
  EXPECT_EQ(EnsureCLILink(*b, env), "created");
  EXPECT_EQ(fs::read_symlink(link).string(), b->CLI);
  EXPECT_EQ(fs::status(dir.Join("home/.local/bin")).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(EnsureCLILink(*b, env), "exists");

  // A relative link that resolves to this program.
  fs::remove(link);
  fs::create_symlink(fs::relative(b->CLI, dir.Join("home/.local/bin")), link);
  EXPECT_TRUE(LinksTo(link, b->CLI));
  EXPECT_EQ(EnsureCLILink(*b, env), "exists");
  // A link through another link to it.
  fs::remove(link);
  fs::create_symlink(root, dir.Join("alias.app"));
  fs::create_symlink(dir.Join("alias.app/Contents/MacOS/ostrel"), link);
  EXPECT_EQ(EnsureCLILink(*b, env), "exists");

  struct Foreign {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Foreign> foreign = {
      {"regular file", [&] { writeFile(link, "mine", 0755); }},
      {"foreign link", [&] { fs::create_symlink("/usr/bin/true", link); }},
      {"dangling link", [&] { fs::create_symlink(dir.Join("nowhere"), link); }},
  };
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.name);
    fs::remove(link);
    f.make();
    auto before = fs::symlink_status(link).type();
    std::string text = fs::is_symlink(fs::symlink_status(link)) ? fs::read_symlink(link).string() : bundleSlurp(link);
    EXPECT_EQ(EnsureCLILink(*b, env), "conflict");
    EXPECT_EQ(fs::symlink_status(link).type(), before);
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(link)) ? fs::read_symlink(link).string() : bundleSlurp(link), text);
  }
  EXPECT_FALSE(LinksTo(dir.Join("nothing"), b->CLI));
  // No home: the path cannot be made.
  ScopedEnv noHome("HOME", "");
  BundleEnv homeless{.Platform = "linux"};
  EXPECT_FALSE(CLILinkPath(homeless));
  EXPECT_EQ(EnsureCLILink(*b, homeless), "failed");
}

struct SwapFolders {
  testsupport::TempDir dir;
  std::string a = dir.Join("new"), b = dir.Join("App.app");
  SwapFolders() {
    writeFile(a + "/which", "new");
    writeFile(b + "/which", "old");
  }
  std::string at(const std::string& p) { return bundleSlurp(p + "/which"); }
};

TEST(Swap, NativeAndFallbackExchange) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback" : "native");
    SwapFolders f;
    writeFile(f.b + ".swap/stale", "left by an earlier try");
    SwapResult r = SwapDirs(f.a, f.b, {.NoExchange = fallback});
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.State, SwapState::Exchanged);
    EXPECT_EQ(f.at(f.b), "new");
    EXPECT_EQ(f.at(f.a), "old");
    EXPECT_EQ(fs::exists(f.b + ".swap"), !fallback) << "the fallback clears and reuses .swap";
  }
}

TEST(Swap, FallbackFailuresSayWhereThingsAre) {
  struct Case {
    std::string name;
    int failAt;  // which rename fails (1, 2 or 3); 2 and 4: the middle and its restore
    bool failRestore;
    SwapState want;
    std::string atA, atB, atSwap;
  };
  const std::vector<Case> cases = {
      {"first rename", 1, false, SwapState::Unchanged, "new", "old", ""},
      {"middle rename, restored", 2, false, SwapState::Unchanged, "new", "old", ""},
      {"middle rename, restore fails", 2, true, SwapState::Stranded, "new", "", "old"},
      {"last rename", 3, false, SwapState::NewAtB, "", "new", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwapFolders f;
    int n = 0;
    SwapOptions opts{.NoExchange = true, .Rename = [&](const std::string& from, const std::string& to) -> base::Error {
                       ++n;
                       if (n == c.failAt || (c.failRestore && n == 3)) return base::New("scripted rename failure");
                       if (::rename(from.c_str(), to.c_str()) != 0) return base::Errno(errno);
                       return {};
                     }};
    SwapResult r = SwapDirs(f.a, f.b, opts);
    EXPECT_TRUE(r.Err);
    EXPECT_EQ(r.State, c.want);
    EXPECT_EQ(f.at(f.a), c.atA);
    EXPECT_EQ(f.at(f.b), c.atB);
    EXPECT_EQ(f.at(f.b + ".swap"), c.atSwap);
  }
}

}  // namespace
}  // namespace ostrel::install
