#include "internal/sandbox/seatbelt/seatbelt.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::sandbox::seatbelt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string golden(const std::string& name) {
  std::ifstream f(std::string(OSTREL_SEATBELT_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Params annParams() {
  return Params{
      .Home = "/Users/ann",
      .Root = "/Users/ann/proj",
      .Files = "/Users/ann/Library/S/sessions/s1",
      .Out = "/Users/ann/Library/S/sessions/s1/out",
      .Tmp = "/private/var/folders/x/T/ostrel-sessions/s1",
      .State = "/Users/ann/Library/S",
      .IPC = "/Users/ann/Library/R",
  };
}

// The goldens are written by hand from the profile rules.
TEST(SeatbeltGenerate, MatchesHandWrittenProfiles) {
  Params ro = annParams();
  ro.ReadOnly = true;
  auto a = Generate(ro);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Text, golden("readonly_minimal.sb"));
  EXPECT_EQ(a->RuleCount, 25);
  EXPECT_THAT(a->Defs, ElementsAre("HOME=/Users/ann", "ROOT=/Users/ann/proj", "FILES=/Users/ann/Library/S/sessions/s1",
                                   "OUT=/Users/ann/Library/S/sessions/s1/out",
                                   "TMP=/private/var/folders/x/T/ostrel-sessions/s1", "STATE=/Users/ann/Library/S",
                                   "IPC=/Users/ann/Library/R"));

  Params all = annParams();
  all.Root = "/Users/ann/my.app+x";
  all.Keychain = {"/Users/ann/Library/Keychains"};
  all.Skills = {"/Users/ann/Library/S/installations/executor/machines/m1/skills",
                "/Users/ann/Library/S/installations/executor/machines/m2/skills"};
  all.WritePath = "/Users/ann/my.app+x/notes.txt";
  all.Exe = "/Applications/Ostrel.app/Contents/MacOS/ostrel";
  all.ReadOutside = true;
  all.NetOpen = true;
  all.ScreenCapture = true;
  auto b = Generate(all);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Text, golden("everything.sb"));
  EXPECT_EQ(b->RuleCount, 32);
  // Root is written as it is in its definition, escaped only in the regexes.
  EXPECT_THAT(b->Defs,
              ElementsAre("HOME=/Users/ann", "ROOT=/Users/ann/my.app+x", "FILES=/Users/ann/Library/S/sessions/s1",
                          "OUT=/Users/ann/Library/S/sessions/s1/out", "TMP=/private/var/folders/x/T/ostrel-sessions/s1",
                          "STATE=/Users/ann/Library/S", "IPC=/Users/ann/Library/R",
                          "EXE=/Applications/Ostrel.app/Contents/MacOS/ostrel",
                          "SKILL0=/Users/ann/Library/S/installations/executor/machines/m1/skills",
                          "SKILL1=/Users/ann/Library/S/installations/executor/machines/m2/skills",
                          "KEY0=/Users/ann/Library/Keychains", "WRITE_PATH=/Users/ann/my.app+x/notes.txt"));
}

TEST(SeatbeltGenerate, OptionalRulesAndCounts) {
  Params p = annParams();
  auto rw = Generate(p);
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->RuleCount, 26);
  EXPECT_THAT(rw->Text, HasSubstr("(allow file-write* (subpath (param \"ROOT\")))\n(deny file-write-unlink"));

  // In mode ro the write path stands where the root's write rule would.
  p.ReadOnly = true;
  p.WritePath = "/Users/ann/proj/a.txt";
  auto wp = Generate(p);
  ASSERT_TRUE(wp);
  EXPECT_THAT(wp->Text, HasSubstr("(subpath (param \"TMP\"))\n  (literal \"/dev/null\")\n  (literal "
                                  "\"/dev/dtracehelper\"))\n(allow file-write* (literal (param \"WRITE_PATH\")))\n"));
  EXPECT_EQ(wp->Defs.back(), "WRITE_PATH=/Users/ann/proj/a.txt");

  // ReadOutside removes exactly the two read denials.
  Params outside = annParams();
  outside.ReadOutside = true;
  auto o = Generate(outside);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->RuleCount, rw->RuleCount - 2);
  EXPECT_THAT(o->Text, Not(HasSubstr("(deny file-read* (subpath (param \"HOME\")))")));
  EXPECT_THAT(o->Text, Not(HasSubstr("(subpath \"/Volumes\")")));

  // The proxy network: one outbound rule to the port, then the trust rule.
  Params proxy = annParams();
  proxy.NetEnabled = true;
  proxy.ProxyPort = 8123;
  auto px = Generate(proxy);
  ASSERT_TRUE(px);
  EXPECT_THAT(px->Text, HasSubstr("(allow network-outbound (remote ip \"localhost:8123\"))\n(allow mach-lookup\n  "
                                  "(global-name \"com.apple.trustd.agent\")"));
  EXPECT_EQ(px->RuleCount, 28);
  // Open wins, and needs no port.
  proxy.NetOpen = true;
  proxy.ProxyPort = 0;
  auto op = Generate(proxy);
  ASSERT_TRUE(op);
  EXPECT_THAT(op->Text, HasSubstr("(allow network-outbound (remote ip))\n"));
  EXPECT_THAT(op->Text, Not(HasSubstr("localhost:")));
  // No network flag: no network rule, no trust rule.
  EXPECT_THAT(rw->Text, Not(HasSubstr("(allow network-outbound")));
  EXPECT_THAT(rw->Text, Not(HasSubstr("trustd")));

  // Every optional rule present and ReadOutside unset: the most rules.
  Params max = annParams();
  max.Keychain = {"/k"};
  max.Skills = {"/s"};
  max.WritePath = "/w";
  max.Exe = "/e";
  max.NetOpen = true;
  max.ScreenCapture = true;
  auto mx = Generate(max);
  ASSERT_TRUE(mx);
  EXPECT_EQ(mx->RuleCount, 34);
}

TEST(SeatbeltGenerate, Refusals) {
  Params proxy = annParams();
  proxy.NetEnabled = true;
  auto r = Generate(proxy);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoProxyPort));
  EXPECT_EQ(r.error().message(), "seatbelt: network enabled without a proxy port");

  struct Case {
    const char* name;
    void (*mutate)(Params&);
  };
  const Case cases[] = {
      {"empty state", [](Params& p) { p.State = ""; }},
      {"quote in root", [](Params& p) { p.Root = "/Users/ann/a\"b"; }},
      {"backslash in out", [](Params& p) { p.Out = "/Users/ann/a\\b"; }},
      {"tab in tmp", [](Params& p) { p.Tmp = "/tmp/a\tb"; }},
      {"line feed in home", [](Params& p) { p.Home = "/Users/a\nb"; }},
      {"DEL in ipc", [](Params& p) { p.IPC = "/r\x7f"; }},
      {"relative files", [](Params& p) { p.Files = "sessions/s1"; }},
      {"dot-dot in root", [](Params& p) { p.Root = "/a/../b"; }},
      {"dot in root", [](Params& p) { p.Root = "/a/./b"; }},
      {"trailing slash", [](Params& p) { p.Root = "/a/"; }},
      {"unsafe keychain", [](Params& p) { p.Keychain = {"/k", "k2"}; }},
      {"unsafe write path", [](Params& p) { p.WritePath = "/w/\"x"; }},
      {"unsafe exe", [](Params& p) { p.Exe = "bin/ostrel"; }},
      {"unsafe skill", [](Params& p) { p.Skills = {"/s/"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = annParams();
    c.mutate(p);
    auto g = Generate(p);
    ASSERT_FALSE(g);
    EXPECT_TRUE(base::Is(g.error(), ErrUnsafePath));
    EXPECT_EQ(g.error().message(), "seatbelt: unsafe path");
  }

  Params ok = annParams();
  ok.Root = "/Users/ann/Mes documents/projet é";
  EXPECT_TRUE(Generate(ok));
}

TEST(SeatbeltArgv, LauncherDefinitionsTextThenCommand) {
  auto prof = Generate(annParams());
  ASSERT_TRUE(prof);
  auto argv = prof->Argv({"/bin/ls", "-l"});
  ASSERT_EQ(argv.size(), 19u);
  EXPECT_EQ(argv[0], "/usr/bin/sandbox-exec");
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(argv[1 + 2 * i], "-D");
    EXPECT_EQ(argv[2 + 2 * i], prof->Defs[i]);
  }
  EXPECT_EQ(argv[15], "-p");
  EXPECT_EQ(argv[16], prof->Text);
  EXPECT_EQ(argv[17], "/bin/ls");
  EXPECT_EQ(argv[18], "-l");
}

TEST(SeatbeltAncestors, FromTheRootDown) {
  EXPECT_THAT(Ancestors("/a/b/c"), ElementsAre("/", "/a", "/a/b"));
  EXPECT_THAT(Ancestors("/a"), ElementsAre("/"));
  EXPECT_TRUE(Ancestors("/").empty());
  EXPECT_TRUE(Ancestors("a/b").empty());
  EXPECT_TRUE(Ancestors("/a/../b").empty());
}

TEST(SeatbeltPaths, WithinOverlapSafePath) {
  struct Case {
    const char *parent, *child;
    bool within;
  };
  const Case cases[] = {
      {"/", "/x", true},     {"/a", "/a", true},    {"/a", "/a/b", true}, {"/a", "/ab", false},
      {"/a/", "/a/b", false}, {"a", "a/b", false},  {"/a/b", "/a", false}, {"/a", "/a/../b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " " + c.child);
    EXPECT_EQ(Within(c.parent, c.child), c.within);
  }
  EXPECT_TRUE(Overlap("/a/b", "/a"));
  EXPECT_TRUE(Overlap("/a", "/a/b"));
  EXPECT_FALSE(Overlap("/a/b", "/a/c"));
  EXPECT_TRUE(SafePath("/"));
  EXPECT_TRUE(SafePath("/with space/é"));
  EXPECT_FALSE(SafePath(""));
  EXPECT_FALSE(SafePath("//a"));
}

TEST(SeatbeltProtectedNames, CopiesInOrder) {
  auto names = ProtectedNames();
  ASSERT_EQ(names.size(), 18u);
  EXPECT_EQ(names.front(), ".git/hooks");
  EXPECT_EQ(names[2], ".git/commondir");
  EXPECT_EQ(names[3], ".git/config.worktree");
  EXPECT_EQ(names.back(), ".zlogout");
  names[0] = "changed";
  EXPECT_EQ(ProtectedNames().front(), ".git/hooks");
  EXPECT_TRUE(ProtectedIsSubpath(".idea"));
  EXPECT_FALSE(ProtectedIsSubpath(".git/config"));
  EXPECT_FALSE(ProtectedIsSubpath(".git/commondir"));
}

}  // namespace
}  // namespace ostrel::sandbox::seatbelt
