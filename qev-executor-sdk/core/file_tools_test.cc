#include "qev-executor-sdk/core/file_tools.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <atomic>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/task_group.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/core/file_pattern.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

void putFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}
std::string toolsSlurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// A local agent session "s1" with its workspace at <tmp>/ws and its session
// files under <tmp>/sf/s1/{uploads,skills,outputs,memory}.
class FileToolsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (core) core->Close();
  }

  void makeCore(std::function<void(CoreOptions&)> edit = nullptr) {
    stdfs::create_directories(ws);
    for (const char* n : {"uploads", "skills", "outputs", "memory"}) stdfs::create_directories(sf + "/s1/" + n);
    CoreOptions o{.WorkRoot = dir.Join("work")};
    if (edit) edit(o);
    core = NewCore(std::move(o)).value();
    ASSERT_FALSE(core->openLocal("acp", "s1", ws));
    ASSERT_FALSE(core->setLocalMounts("s1", sf, std::nullopt));
    s = core->session("acp", "s1");
    ASSERT_TRUE(s);
  }

  // One call through the core's file-tool slot: the text of the result, or
  // of the failure.
  struct Answer {
    bool ok = false;
    bool isError = false;
    std::string text;
  };
  Answer call(const std::string& tool, const ToolInput& in, const base::Context& ctx = base::Context::Background()) {
    ToolCallParams c{.SessionID = "s1", .ToolCallID = "call_1", .Tool = tool};
    auto out = core->options().FileTool(ctx, *s, c, in);
    if (!out) return {.ok = false, .isError = true, .text = out.error().message()};
    EXPECT_EQ(out->Outcome, "succeeded");
    EXPECT_EQ(out->Content.size(), 1u);
    return {.ok = true, .isError = out->IsError, .text = out->Content.empty() ? "" : out->Content[0].Text};
  }
  std::string ok(const std::string& tool, const ToolInput& in) {
    auto a = call(tool, in);
    EXPECT_TRUE(a.ok) << a.text;
    return a.text;
  }
  std::string fails(const std::string& tool, const ToolInput& in) {
    auto a = call(tool, in);
    EXPECT_FALSE(a.ok) << a.text;
    return a.text;
  }

  testsupport::TempDir dir;
  std::string ws = dir.Join("ws"), sf = dir.Join("sf"), outputs = sf + "/s1/outputs";
  std::shared_ptr<Core> core;
  std::shared_ptr<CoreSession> s;
};

// ---- read ----

TEST_F(FileToolsTest, ReadShowsLinesAndNotes) {
  makeCore();
  const std::string longLine(200000, 'x');
  putFile(ws + "/ten.txt", numbered(10));
  putFile(ws + "/long.txt", "one\ntwo\n" + longLine + "\nfour\n");
  putFile(ws + "/empty.txt", "");
  putFile(ws + "/2000.txt", numbered(2000));
  putFile(ws + "/2001.txt", numbered(2001));
  putFile(ws + "/nonl.txt", "a\nb");
  struct Case {
    const char* name;
    ToolInput in;
    std::string want;
  };
  const Case cases[] = {
      {"lines 4 to 6 of 10", {.Path = "ten.txt", .Offset = 4, .Limit = 3},
       "line 4\nline 5\nline 6\n\n[Lines 4-6 of 10. The file continues: read again with offset=7.]"},
      {"a long third line", {.Path = "long.txt", .Offset = 3},
       std::string(131072, 'x') +
           "\n\n[Line 3 is longer than 131072 bytes and is shown cut; the file has 4 lines. Read on with offset=4.]"},
      {"offset past the end", {.Path = "ten.txt", .Offset = 11}, ""},
      {"empty file", {.Path = "empty.txt"}, ""},
      {"exactly 2000 lines", {.Path = "2000.txt"}, numbered(2000)},
      {"2001 lines", {.Path = "2001.txt"},
       numbered(2000) + "\n[Lines 1-2000 of 2001. The file continues: read again with offset=2001.]"},
      {"last line without newline", {.Path = "nonl.txt", .Offset = -3, .Limit = -1}, "a\nb"},
      {"limit cuts before the last line", {.Path = "nonl.txt", .Limit = 1},
       "a\n\n[Lines 1-1 of 2. The file continues: read again with offset=2.]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok("read", c.in), c.want);
  }
}

TEST_F(FileToolsTest, ReadByteBoundAndCountBound) {
  makeCore();
  // Lines of 100 bytes: 1310 of them fill 131000 bytes, the next would pass
  // the 131072-byte bound.
  const std::string line(99, 'a');
  std::string text;
  for (int i = 0; i < 1400; ++i) text += line + "\n";
  putFile(ws + "/wide.txt", text);
  auto wide = ok("read", {.Path = "wide.txt"});
  EXPECT_THAT(wide, HasSubstr("[Lines 1-1310 of 1400. The file continues: read again with offset=1311.]"));

  // Past the cut, counting gives up after 64 MiB.
  {
    std::ofstream f(ws + "/huge.txt", std::ios::binary);
    f << "first\n";
    const std::string mb(1024 * 1024 - 1, 'z');
    for (int i = 0; i < 66; ++i) f << mb << "\n";
  }
  auto huge = ok("read", {.Path = "huge.txt", .Limit = 1});
  EXPECT_EQ(huge, "first\n\n[Lines 1-1 of more than 67. The file continues: read again with offset=2.]");
}

TEST_F(FileToolsTest, ReadNeverWaitsOnPipesOrFolders) {
  makeCore();
  ASSERT_EQ(::mkfifo((ws + "/pipe").c_str(), 0600), 0);
  stdfs::create_directories(ws + "/folder");
  EXPECT_THAT(fails("read", {.Path = "pipe"}), HasSubstr("not a regular file"));
  EXPECT_THAT(fails("read", {.Path = "folder"}), HasSubstr("Is a directory"));
  EXPECT_THAT(fails("read", {.Path = "missing"}), HasSubstr("No such file or directory"));
}

TEST_F(FileToolsTest, ReadPathRefusesWhatReplacedTheCheckedFile) {
  makeCore();
  putFile(dir.Join("out.log"), "done\n");
  putFile(dir.Join("secret"), "secret\n");
  auto r = readPath(*s, dir.Join("out.log"), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content[0].Text, "done\n");
  // Swapped for a link after the route checked it.
  stdfs::remove(dir.Join("out.log"));
  stdfs::create_symlink(dir.Join("secret"), dir.Join("out.log"));
  auto link = readPath(*s, dir.Join("out.log"), {});
  ASSERT_FALSE(link);
  EXPECT_TRUE(base::Is(link.error(), base::fs::ErrSymlink)) << link.error().message();
  // Swapped for a pipe: refused at once, never waited on.
  stdfs::remove(dir.Join("out.log"));
  ASSERT_EQ(::mkfifo(dir.Join("out.log").c_str(), 0600), 0);
  auto pipe = readPath(*s, dir.Join("out.log"), {});
  ASSERT_FALSE(pipe);
  EXPECT_TRUE(base::Is(pipe.error(), base::fs::ErrNotRegular)) << pipe.error().message();
}

// ---- write and edit ----

TEST_F(FileToolsTest, WriteMakesPrivateFoldersAndKeepsModes) {
  makeCore();
  EXPECT_EQ(ok("write", {.Path = "a/b/c.txt", .Content = "hello"}), "wrote 5 bytes");
  EXPECT_EQ(toolsSlurp(ws + "/a/b/c.txt"), "hello");
  EXPECT_EQ(modeOf(ws + "/a"), 0700u);
  EXPECT_EQ(modeOf(ws + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(ws + "/a/b/c.txt"), 0600u);

  putFile(ws + "/shared.txt", "old old old");
  ::chmod((ws + "/shared.txt").c_str(), 0644);
  EXPECT_EQ(ok("write", {.Path = ws + "/shared.txt", .Content = "new"}), "wrote 3 bytes");
  EXPECT_EQ(toolsSlurp(ws + "/shared.txt"), "new");
  EXPECT_EQ(modeOf(ws + "/shared.txt"), 0644u);  // truncated, mode kept
}

TEST_F(FileToolsTest, EditCountsMatchesAndWritesOnce) {
  makeCore();
  putFile(ws + "/twice.txt", "foo and foo");
  auto twice = call("edit", {.Path = "twice.txt", .OldString = "foo", .NewString = "bar"});
  EXPECT_TRUE(twice.ok);
  EXPECT_TRUE(twice.isError);
  EXPECT_EQ(twice.text, "old_string must match exactly once; matched 2 times");
  EXPECT_EQ(toolsSlurp(ws + "/twice.txt"), "foo and foo");

  auto none = call("edit", {.Path = "twice.txt", .OldString = "zzz", .NewString = "bar"});
  EXPECT_TRUE(none.isError);
  EXPECT_EQ(none.text, "old_string must match exactly once; matched 0 times");
  EXPECT_EQ(fails("edit", {.Path = "twice.txt", .NewString = "bar"}), "edit requires old_string and new_string");

  // Non-overlapping: "aaaa" holds "aa" twice, not three times.
  putFile(ws + "/sub.txt", "aaaa");
  EXPECT_EQ(call("edit", {.Path = "sub.txt", .OldString = "aa", .NewString = "b"}).text,
            "old_string must match exactly once; matched 2 times");

  // The local route's replace-all.
  int commits = 0;
  FileCommitFunc commit = [&](const FileMutation& m) {
    ++commits;
    return m();
  };
  auto n = editFile(base::Context::Background(), *s, commit,
                    {.Path = "twice.txt", .OldString = "foo", .NewString = "bar"}, true);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(toolsSlurp(ws + "/twice.txt"), "bar and bar");

  EXPECT_EQ(ok("edit", {.Path = "sub/../twice.txt", .OldString = "bar and", .NewString = ""}), "edited twice.txt");
  EXPECT_EQ(toolsSlurp(ws + "/twice.txt"), " bar");
}

// A write the disk refuses half way (here the file-size limit, as a full
// disk would) leaves the old content whole and no temporary file behind.
TEST_F(FileToolsTest, FailedWritesLeaveTheOldContentWhole) {
  makeCore();
  putFile(ws + "/keep.txt", "old text\n");
  ::chmod((ws + "/keep.txt").c_str(), 0640);
  putFile(ws + "/edit.txt", "one two\n" + std::string(20000, 'e') + "\n");
  const std::string big(20000, 'n');
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 16384;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto write = call("write", {.Path = "keep.txt", .Content = big});
  auto edit = call("edit", {.Path = "edit.txt", .OldString = "one", .NewString = "three"});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_FALSE(write.ok);
  EXPECT_THAT(write.text, HasSubstr("File too large"));
  EXPECT_FALSE(edit.ok);
  EXPECT_EQ(toolsSlurp(ws + "/keep.txt"), "old text\n");
  EXPECT_EQ(modeOf(ws + "/keep.txt"), 0640u);
  EXPECT_EQ(toolsSlurp(ws + "/edit.txt"), "one two\n" + std::string(20000, 'e') + "\n");
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(ws)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("keep.txt", "edit.txt"));

  // Once the disk takes it, the file is replaced whole, keeping its mode.
  EXPECT_EQ(ok("write", {.Path = "keep.txt", .Content = big}), "wrote 20000 bytes");
  EXPECT_EQ(toolsSlurp(ws + "/keep.txt"), big);
  EXPECT_EQ(modeOf(ws + "/keep.txt"), 0640u);
}

// An edit takes files up to 64 MiB; a larger one is refused before it is read.
TEST_F(FileToolsTest, EditRefusesFilesOverTheSizeLimit) {
  makeCore();
  putFile(ws + "/huge.txt", "needle\n");
  ASSERT_EQ(::truncate((ws + "/huge.txt").c_str(), 67108864 + 1), 0);
  EXPECT_EQ(fails("edit", {.Path = "huge.txt", .OldString = "needle", .NewString = "pin"}),
            "path \"huge.txt\" is larger than the 67108864 byte edit limit");
  ASSERT_EQ(::truncate((ws + "/huge.txt").c_str(), 67108864), 0);
  EXPECT_EQ(ok("edit", {.Path = "huge.txt", .OldString = "needle", .NewString = "pin"}), "edited huge.txt");
  EXPECT_EQ(stdfs::file_size(ws + "/huge.txt"), 67108864u - 3);
}

// ---- glob ----

TEST_F(FileToolsTest, GlobMatchesComponentsInNameOrder) {
  makeCore();
  for (const char* f : {"b.md", "a.md", ".hidden.md", "c.txt", "docs/x.md", "docs/y.md", "notes/z.md", "[x].md"}) {
    stdfs::create_directories(stdfs::path(ws + "/" + f).parent_path());
    putFile(ws + "/" + f, "");
  }
  putFile(outputs + "/r1.md", "");
  putFile(outputs + "/r2.md", "");
  struct Case {
    const char* name;
    ToolInput in;
    std::string want;
  };
  const Case cases[] = {
      {"relative in the workspace", {.Pattern = "*.md"}, ".hidden.md\n[x].md\na.md\nb.md"},
      {"double star is a star", {.Pattern = "**/*.md"}, "docs/x.md\ndocs/y.md\nnotes/z.md"},
      {"negated class", {.Pattern = "[^ab]*.md"}, ".hidden.md\n[x].md"},
      {"escaped bracket", {.Pattern = "\\[x\\].md"}, "[x].md"},
      {"question mark", {.Pattern = "docs/?.md"}, "docs/x.md\ndocs/y.md"},
      {"plain existing path", {.Pattern = "c.txt"}, "c.txt"},
      {"no match", {.Pattern = "*.rs"}, ""},
      {"under a folder", {.Path = "docs", .Pattern = "*"}, "docs/x.md\ndocs/y.md"},
      {"absolute pattern under path", {.Path = "docs", .Pattern = "/x.md"}, "docs/x.md"},
      {"through a mount", {.Path = outputs, .Pattern = "*.md"}, outputs + "/r1.md\n" + outputs + "/r2.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok("glob", c.in), c.want);
  }
  EXPECT_EQ(fails("glob", {.Pattern = "../*"}), "path \"../*\" is outside the session workspace");
  EXPECT_EQ(fails("glob", {.Path = "docs", .Pattern = "../../*"}), "path \"../*\" is outside the session workspace");
  EXPECT_EQ(fails("glob", {.Pattern = "[a-"}), "syntax error in pattern");
  EXPECT_EQ(fails("glob", {.Pattern = "x\\"}), "syntax error in pattern");
  EXPECT_EQ(fails("glob", {}), "glob requires pattern");
}

TEST_F(FileToolsTest, GlobEntersNoFolderLinksAndCapsItsMatches) {
  makeCore();
  // Links to "." would make every level eight times the last.
  stdfs::create_directories(ws + "/loop/real");
  for (int i = 0; i < 8; ++i) stdfs::create_directory_symlink(".", ws + "/loop/l" + std::to_string(i));
  EXPECT_EQ(ok("glob", {.Pattern = "loop/*"}),
            "loop/l0\nloop/l1\nloop/l2\nloop/l3\nloop/l4\nloop/l5\nloop/l6\nloop/l7\nloop/real");
  EXPECT_EQ(ok("glob", {.Pattern = "loop/*/*/*/*/*/*"}), "");

  stdfs::create_directories(ws + "/many");
  for (size_t i = 0; i < globMaxMatches + 5; ++i) putFile(fmt::format("{}/many/f{:05}", ws, i), "");
  auto split = [](const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  auto lines = split(ok("glob", {.Pattern = "many/*"}));
  ASSERT_EQ(lines.size(), globMaxMatches + 2);
  EXPECT_EQ(lines[globMaxMatches - 1], fmt::format("many/f{:05}", globMaxMatches - 1));
  EXPECT_EQ(lines.back(), "[The first 1000 matches; there are more. Narrow the pattern.]");
  EXPECT_EQ(split(ok("glob", {.Pattern = "many/f0000*"})).size(), 10u) << "under the cap: no note";
}

// A writer above the workspace swaps its parent for a link to another
// folder: the tools refuse rather than read the other folder.
TEST_F(FileToolsTest, AWorkspaceSwappedAboveIsRefused) {
  makeCore();
  const std::string p = dir.Join("p"), q = dir.Join("q"), flip = dir.Join("flip");
  stdfs::create_directories(p + "/ws");
  stdfs::create_directories(q + "/ws");
  putFile(p + "/ws/f.txt", "mine\n");
  putFile(q + "/ws/f.txt", "other\n");
  stdfs::create_directory_symlink(q, flip);
  ASSERT_FALSE(core->openLocal("acp", "s1", p + "/ws"));
  auto swap = [&] { return ::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, flip.c_str(), RENAME_EXCHANGE) == 0; };
  EXPECT_THAT(ok("read", {.Path = "f.txt"}), HasSubstr("mine"));
  ASSERT_TRUE(swap()) << "exchange: " << std::strerror(errno);
  EXPECT_THAT(fails("read", {.Path = "f.txt"}), HasSubstr("is no longer the folder it was prepared as"));
  ASSERT_TRUE(swap());
  EXPECT_THAT(ok("read", {.Path = "f.txt"}), HasSubstr("mine"));

  std::atomic<bool> done{false};
  std::thread flipper([&] {
    while (!done.load()) swap();
  });
  int other = 0;
  for (int i = 0; i < 10000; ++i)
    if (call("read", {.Path = "f.txt"}).text.find("other") != std::string::npos) ++other;
  done = true;
  flipper.join();
  EXPECT_EQ(other, 0);
}

TEST(FilePatternTest, MatchesLikeTheUsualRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  for (const Case& c : {Case{"*", ".profile", true}, Case{"*", "a/b", false}, Case{"a*b", "axxb", true},
                        Case{"a*b", "axxbc", false}, Case{"?", "/", false}, Case{"[a-c]x", "bx", true},
                        Case{"[^a-c]x", "bx", false}, Case{"[\\]]", "]", true}, Case{"\\*", "*", true},
                        Case{"\\*", "a", false}, Case{"*.go", "x.go.bak", false}}) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    auto m = matchFilePattern(c.pattern, c.name);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, c.want);
  }
  for (const char* bad : {"[", "[]", "[a-", "[z-a]", "a\\", "[^]", "x[-a]"}) {
    SCOPED_TRACE(bad);
    // Refused whole, even where the name alone would decide early.
    EXPECT_TRUE(base::Is(matchFilePattern(bad, "q").error(), ErrBadPattern));
  }
}

// ---- grep ----

TEST_F(FileToolsTest, GrepWalksInNameOrderAndStops) {
  makeCore();
  stdfs::create_directories(ws + "/b/.git");
  putFile(ws + "/a.txt", "hello one\nnothing\r\nhello two\r\n");
  putFile(ws + "/b/c.md", "hello markdown\n");
  putFile(ws + "/b/.git/d.txt", "hello hidden\n");
  putFile(ws + "/bin.dat", std::string("hello\0bin\n", 10));
  stdfs::create_directories(dir.Join("elsewhere"));
  putFile(dir.Join("elsewhere/e.txt"), "hello elsewhere\n");
  stdfs::create_directory_symlink(dir.Join("elsewhere"), ws + "/zlink");
  ASSERT_EQ(::mkfifo((ws + "/pipe.txt").c_str(), 0600), 0);
  putFile(outputs + "/o.txt", "hello output\n");

  EXPECT_EQ(ok("grep", {.Pattern = "hello"}), "a.txt:1:hello one\na.txt:3:hello two\nb/.git/d.txt:1:hello hidden\n"
                                              "b/c.md:1:hello markdown\n" + std::string("bin.dat:1:hello\0bin", 19));
  EXPECT_EQ(ok("grep", {.Pattern = "^hello \\w+$", .Glob = "*.txt"}),
            "a.txt:1:hello one\na.txt:3:hello two\nb/.git/d.txt:1:hello hidden");
  EXPECT_EQ(ok("grep", {.Path = "a.txt", .Pattern = "two$"}), "a.txt:3:hello two");
  EXPECT_EQ(ok("grep", {.Path = outputs, .Pattern = "hello"}), outputs + "/o.txt:1:hello output");
  EXPECT_EQ(ok("grep", {.Pattern = "hello", .Glob = "[x"}), "");  // a malformed glob matches nothing
  EXPECT_THAT(fails("grep", {.Pattern = "(unclosed"}), HasSubstr("missing )"));
  EXPECT_EQ(fails("grep", {}), "grep requires pattern");
  EXPECT_THAT(fails("grep", {.Path = "missing", .Pattern = "x"}), HasSubstr("No such file or directory"));
}

TEST_F(FileToolsTest, GrepBoundsHitsAndLines) {
  makeCore();
  std::string many;
  for (int i = 0; i < 150; ++i) many += "match " + std::to_string(i) + "\n";
  putFile(ws + "/1.txt", many);
  putFile(ws + "/2.txt", many);
  auto hits = ok("grep", {.Pattern = "match"});
  EXPECT_EQ(std::count(hits.begin(), hits.end(), '\n'), 199);
  EXPECT_THAT(hits, ::testing::EndsWith("2.txt:50:match 49"));

  putFile(ws + "/1.txt", "match before\n" + std::string(70000, 'm') + "\nmatch after\n");
  stdfs::remove(ws + "/2.txt");
  EXPECT_EQ(ok("grep", {.Pattern = "match"}), "1.txt:1:match before");

  // Line anchors and boundaries hold across the many-line search too.
  putFile(ws + "/1.txt", "ab\nb\nxb b\n");
  struct Case {
    const char* pattern;
    std::string want;
  };
  for (const Case& c : {Case{"^b", "1.txt:2:b"}, Case{"b$", "1.txt:1:ab\n1.txt:2:b\n1.txt:3:xb b"},
                        Case{"\\bb\\b", "1.txt:2:b\n1.txt:3:xb b"}, Case{"\\Ab", "1.txt:2:b"},
                        Case{"(?-m:^b$)", "1.txt:2:b"}, Case{"b\\nx", ""},
                        // No empty line after the last line feed.
                        Case{"^$", ""}, Case{"x*", "1.txt:1:ab\n1.txt:2:b\n1.txt:3:xb b"}}) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(ok("grep", {.Pattern = c.pattern}), c.want);
  }
}

// ---- targets, mounts and links ----

TEST_F(FileToolsTest, TargetsResolveWorkspaceMountsAndOutside) {
  makeCore([](CoreOptions& o) {
    o.OutsideFiles = true;
    o.FileAccess = [](const base::Context&, const FileAccessRequest&) { return base::Error(); };
  });
  stdfs::create_directory_symlink(ws, dir.Join("ws-alias"));
  struct Case {
    std::string path;
    bool write;
    std::string rel, mount, err;
    bool outside = false;
  };
  const Case cases[] = {
      {"", false, ".", "", ""},
      {"a/../b.txt", false, "b.txt", "", ""},
      {ws + "/x/y", false, "x/y", "", ""},
      {"../x", false, "", "", "path \"../x\" is outside the session workspace"},
      {"/etc/hosts", false, "etc/hosts", "", "", true},
      {sf + "/s1/uploads/u.txt", false, "u.txt", "uploads", ""},
      {sf + "/s1/uploads/u.txt", true, "", "",
       "path \"" + sf + "/s1/uploads/u.txt\" is read-only (the session's uploads)"},
      {outputs + "/o.txt", true, "o.txt", "outputs", ""},
      {sf + "/s1/memory/top.md", true, "", "", "path \"" + sf + "/s1/memory/top.md\" is read-only (the session's memory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto t = target(*s, c.path, c.write);
    if (!c.err.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->rel, c.rel);
    EXPECT_EQ(t->mount ? t->mount->name : "", c.mount);
    EXPECT_EQ(!t->outside.empty(), c.outside);
  }
  // A workspace named through a link also holds paths given by its real path.
  ASSERT_FALSE(core->openLocal("acp", "s1", dir.Join("ws-alias")));
  auto real = target(*s, ws + "/x", false);
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(real->rel, "x");
  EXPECT_TRUE(real->outside.empty());
  putFile(ws + "/through-alias.txt", "alias\n");
  EXPECT_EQ(ok("read", {.Path = "through-alias.txt"}), "alias\n");
  // The workspace wins over a mount that lies inside it.
  ASSERT_FALSE(core->setLocalMounts("s1", ws, std::vector<std::string>{"outputs"}));
  auto inWs = target(*s, ws + "/s1/outputs/x", true);
  ASSERT_TRUE(inWs) << inWs.error().message();
  EXPECT_FALSE(inWs->mount);
  EXPECT_EQ(inWs->rel, "s1/outputs/x");
}

TEST_F(FileToolsTest, OutsidePathsNeedTheFlag) {
  makeCore();
  EXPECT_EQ(fails("read", {.Path = "/etc/hosts"}), "path \"/etc/hosts\" is outside the session workspace");
  EXPECT_EQ(fails("read", {.Path = "../ws/x"}), "path \"../ws/x\" is outside the session workspace");
}

TEST_F(FileToolsTest, LinksLeavingTheRootAreRefused) {
  makeCore();
  putFile(dir.Join("secret"), "secret\n");
  putFile(ws + "/real.txt", "real\n");
  stdfs::create_symlink(dir.Join("secret"), ws + "/abs-link");
  stdfs::create_symlink("../secret", ws + "/climb-link");
  stdfs::create_symlink(ws + "/real.txt", ws + "/abs-inside");
  stdfs::create_symlink("real.txt", ws + "/rel-link");
  EXPECT_EQ(ok("read", {.Path = "rel-link"}), "real\n");
  for (const char* p : {"abs-link", "climb-link", "abs-inside"}) {
    SCOPED_TRACE(p);
    EXPECT_THAT(fails("read", {.Path = p}), HasSubstr("path escapes the confined folder"));
    EXPECT_THAT(fails("write", {.Path = p, .Content = "x"}), HasSubstr("path escapes the confined folder"));
  }
  EXPECT_EQ(toolsSlurp(dir.Join("secret")), "secret\n");
}

// A link inside a read-write memory store cannot reach a file of a
// read-only store, and a hard link cannot carry a write to the file it
// shares with a place outside the workspace.
TEST_F(FileToolsTest, LinksCannotCarryWritesPastTheirRules) {
  makeCore();
  const std::string mem = sf + "/s1/memory";
  stdfs::create_directories(mem + "/notes");
  stdfs::create_directories(mem + "/shared");
  putFile(mem + "/.qev-memory.json", R"({"stores":[{"slug":"notes","memory_store_id":"ms_1","access":"read_write"},)"
                                     R"({"slug":"shared","memory_store_id":"ms_2","access":"read_only"}]})");
  putFile(mem + "/shared/policy.md", "policy\n");
  stdfs::create_symlink("../shared/policy.md", mem + "/notes/policy.md");
  EXPECT_THAT(fails("write", {.Path = mem + "/notes/policy.md", .Content = "x"}),
              HasSubstr("is read-only (the session's memory)"));
  EXPECT_THAT(fails("edit", {.Path = mem + "/notes/policy.md", .OldString = "policy", .NewString = "x"}),
              HasSubstr("is read-only (the session's memory)"));
  EXPECT_EQ(toolsSlurp(mem + "/shared/policy.md"), "policy\n");
  EXPECT_EQ(ok("read", {.Path = mem + "/notes/policy.md"}), "policy\n");  // reading through it is fine

  putFile(dir.Join("outside.txt"), "outside\n");
  ASSERT_EQ(::link(dir.Join("outside.txt").c_str(), (ws + "/hard.txt").c_str()), 0);
  EXPECT_THAT(fails("write", {.Path = "hard.txt", .Content = "x"}), HasSubstr("more than one hard link"));
  EXPECT_THAT(fails("edit", {.Path = "hard.txt", .OldString = "outside", .NewString = "x"}),
              HasSubstr("more than one hard link"));
  EXPECT_EQ(toolsSlurp(dir.Join("outside.txt")), "outside\n");
}

TEST_F(FileToolsTest, MountsFollowTheSessionsList) {
  makeCore();
  putFile(sf + "/s1/uploads/u.txt", "upload\n");
  EXPECT_EQ(ok("read", {.Path = sf + "/s1/uploads/u.txt"}), "upload\n");
  EXPECT_EQ(ok("write", {.Path = outputs + "/new/o.txt", .Content = "out"}), "wrote 3 bytes");
  EXPECT_EQ(toolsSlurp(outputs + "/new/o.txt"), "out");

  // Memory: writable only inside a store the marker lists as read_write.
  stdfs::create_directories(sf + "/s1/memory/notes");
  putFile(sf + "/s1/memory/.qev-memory.json",
      R"({"stores":[{"slug":"notes","memory_store_id":"ms_1","access":"read_write"}]})");
  EXPECT_EQ(ok("write", {.Path = sf + "/s1/memory/notes/todo.md", .Content = "x"}), "wrote 1 bytes");
  EXPECT_THAT(fails("write", {.Path = sf + "/s1/memory/todo.md", .Content = "x"}), HasSubstr("is read-only (the session's memory)"));

  // The uploads folder replaced by a link.
  stdfs::create_directories(dir.Join("elsewhere"));
  putFile(dir.Join("elsewhere/u.txt"), "elsewhere\n");
  stdfs::rename(sf + "/s1/uploads", sf + "/s1/uploads.old");
  stdfs::create_directory_symlink(dir.Join("elsewhere"), sf + "/s1/uploads");
  EXPECT_EQ(fails("read", {.Path = sf + "/s1/uploads/u.txt"}), "uploads is not a directory (links are not followed)");

  EXPECT_EQ(core->setLocalMounts("nope", sf, std::nullopt).message(), "the session is not open");
  EXPECT_EQ(core->setLocalMounts("s1", "relative", std::nullopt).message(),
            "session files root \"relative\" is not an absolute path");
  ASSERT_EQ(s->sessionMounts().size(), 4u);  // kept after a failed replacement
  ASSERT_FALSE(core->setLocalMounts("s1", "", std::nullopt));
  EXPECT_TRUE(s->sessionMounts().empty());
  EXPECT_EQ(fails("read", {.Path = outputs + "/new/o.txt"}),
            "path \"" + outputs + "/new/o.txt\" is outside the session workspace");
}

TEST_F(FileToolsTest, RunAsSessionsAreRefused) {
  makeCore([](CoreOptions& o) { o.RunAs = RunAs{.UID = 4242, .GID = 4242, .User = "worker"}; });
  putFile(ws + "/a.txt", "a\n");
  const std::string want = "a separate workload user is supported on linux only";
  for (const char* tool : {"read", "write", "glob", "grep"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(fails(tool, {.Path = "a.txt", .Content = "x", .Pattern = "*"}), want);
  }
  EXPECT_EQ(fails("edit", {.Path = "a.txt", .OldString = "a", .NewString = "b"}), want);
  EXPECT_EQ(toolsSlurp(ws + "/a.txt"), "a\n");
}

// ---- access checks and the commit step ----

class FileAccessTest : public FileToolsTest {
 protected:
  struct Seen {
    FileAccessRequest req;
    bool commit = false;  // asked from the commit step
  };
  void makeRecordingCore(std::function<base::Error(const base::Context&, const FileAccessRequest&)> decide = nullptr) {
    makeCore([this, decide](CoreOptions& o) {
      o.OutsideFiles = true;
      o.FileAccess = [this, decide](const base::Context& ctx, const FileAccessRequest& r) -> base::Error {
        auto [approved, approve] = FileWriteApproval(ctx);
        {
          std::lock_guard lk(mu);
          seen.push_back({r, !approve && (r.Tool == "write" || r.Tool == "edit")});
          approvals.push_back(approved);
        }
        return decide ? decide(ctx, r) : base::Error();
      };
    });
  }
  std::vector<std::string> ops() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.req.Operation + (s.commit ? "@commit" : "") + " " + s.req.Path);
    return out;
  }

  base::Mutex mu;
  std::vector<Seen> seen;
  std::vector<std::string> approvals GUARDED_BY(mu);
};

TEST_F(FileAccessTest, RequestsDescribeEachTarget) {
  makeRecordingCore();
  putFile(ws + "/a.txt", "a\n");
  putFile(sf + "/s1/uploads/u.txt", "u\n");
  ok("read", {.Path = "a.txt"});
  ok("read", {.Path = sf + "/s1/uploads/u.txt"});
  ok("read", {.Path = "/etc/hosts", .Limit = 1});
  ok("grep", {.Path = "", .Pattern = "zzz-none"});
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 4u);
  const auto& w = seen[0].req;
  EXPECT_EQ(w.SessionID, "s1");
  EXPECT_EQ(w.AgentSessionID, "");
  EXPECT_EQ(w.Tool, "read");
  EXPECT_EQ(w.ToolCallID, "call_1");
  EXPECT_EQ(w.Operation, "read");
  EXPECT_EQ(w.Path, "a.txt");
  EXPECT_EQ(w.Mount, "");
  EXPECT_FALSE(w.Outside);
  EXPECT_EQ(seen[1].req.Path, "u.txt");
  EXPECT_EQ(seen[1].req.Mount, "uploads");
  EXPECT_EQ(seen[2].req.Path, "/etc/hosts");
  EXPECT_TRUE(seen[2].req.Outside);
  EXPECT_EQ(seen[2].req.Mount, "");
  EXPECT_EQ(seen[3].req.Tool, "grep");
  EXPECT_EQ(seen[3].req.Path, ".");
}

TEST_F(FileAccessTest, AgentSessionComesFromTheAssignment) {
  makeRecordingCore();
  SessionAssignParams again{.SessionID = "s1", .Metadata = {{"agent_session_id", "ag_1"}}};
  again.Lease.Token = "lease";
  ASSERT_TRUE(core->assign("acp", nullptr, again));
  std::vector<std::string> commitIDs;
  core->SetFileCommitHook([&](const base::Context&, const std::string& id, const std::function<base::Error()>& commit) {
    commitIDs.push_back(id);
    return commit();
  });
  ok("write", {.Path = "a.txt", .Content = "x"});
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].req.AgentSessionID, "ag_1");
    EXPECT_EQ(seen[1].req.AgentSessionID, "s1");  // the commit step speaks for the local agent itself
  }
  // A local agent's writes are serialised under its own session id.
  EXPECT_THAT(commitIDs, ::testing::ElementsAre("s1"));
}

TEST_F(FileAccessTest, EditIsAskedTwiceAndAgainAtTheCommit) {
  makeRecordingCore([](const base::Context& ctx, const FileAccessRequest& r) -> base::Error {
    if (r.Path == "ro.txt" && r.Operation == "read") return base::New("not this one");
    // A person approves at the first check; the commit step sees the path.
    if (auto [_, approve] = FileWriteApproval(ctx); approve && r.Operation == "write") approve(r.Path);
    return {};
  });
  putFile(ws + "/a.txt", "old\n");
  putFile(ws + "/ro.txt", "old\n");
  EXPECT_EQ(ok("edit", {.Path = "a.txt", .OldString = "old", .NewString = "new"}), "edited a.txt");
  EXPECT_THAT(ops(), ::testing::ElementsAre("read a.txt", "write a.txt", "write@commit a.txt"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(approvals.back(), "a.txt");  // the commit step received the approved path
  }
  seen.clear();
  // A refused read: the write is not asked and nothing changes.
  EXPECT_EQ(fails("edit", {.Path = "ro.txt", .OldString = "old", .NewString = "new"}), "permission_denied: not this one");
  EXPECT_THAT(ops(), ::testing::ElementsAre("read ro.txt"));
  EXPECT_EQ(toolsSlurp(ws + "/ro.txt"), "old\n");
}

TEST_F(FileAccessTest, RefusalTexts) {
  struct Case {
    const char* name;
    base::Error hookErr;
    std::string want;
  };
  const Case cases[] = {
      {"reason and message", NewRPCError(-32001, "This file write requires your approval.", JSONRPCErrorData{.Reason = "workspace_read_only"}),
       "workspace_read_only: This file write requires your approval."},
      {"no data", NewRPCError(-32001, "outside the boundary"), "permission_denied: outside the boundary"},
      {"plain error", base::New("denied by policy"), "permission_denied: denied by policy"},
      {"wrapped rpc error", base::Wrap(NewRPCError(-32001, "m", JSONRPCErrorData{.Reason = "workspace_boundary"}), "hook"),
       "workspace_boundary: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (core) core->Close();
    core.reset();
    s.reset();
    makeRecordingCore([&](const base::Context&, const FileAccessRequest&) { return c.hookErr; });
    EXPECT_EQ(fails("write", {.Path = "x/y.txt", .Content = "x"}), c.want);
    EXPECT_FALSE(stdfs::exists(ws + "/x"));
  }
  EXPECT_FALSE(fileAccessRefusal(base::New("plain")));
  EXPECT_EQ(refusalError(base::New("plain")).message(), "plain");
}

TEST_F(FileAccessTest, CommitHooksWrapOrSkipTheWrite) {
  makeRecordingCore();
  // A hook that serialises the writes of one agent session.
  base::Mutex writes;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::string> ids;
  core->SetFileCommitHook([&](const base::Context&, const std::string& id, const std::function<base::Error()>& commit) {
    std::lock_guard lk(writes);
    ids.push_back(id);
    most = std::max(most.load(), ++inside);
    auto err = commit();
    --inside;
    return err;
  });
  {
    base::TaskGroup tasks;
    for (int i = 0; i < 4; ++i) {
      ASSERT_FALSE(tasks.Go([&, i](const base::Context&) {
        EXPECT_EQ(ok("write", {.Path = "w/" + std::to_string(i) + ".txt", .Content = "x"}), "wrote 1 bytes");
      }));
    }
    tasks.Wait();
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_THAT(ids, ::testing::Each("s1"));  // a local session's own id
  EXPECT_EQ(ids.size(), 4u);

  // A hook that answers success without running the commit.
  core->SetFileCommitHook([](const base::Context&, const std::string&, const std::function<base::Error()>&) {
    return base::Error();
  });
  EXPECT_EQ(fails("write", {.Path = "skipped/a.txt", .Content = "x"}), "file commit hook did not run the commit");
  EXPECT_FALSE(stdfs::exists(ws + "/skipped"));
  putFile(ws + "/e.txt", "one");
  EXPECT_EQ(fails("edit", {.Path = "e.txt", .OldString = "one", .NewString = "two"}),
            "file commit hook did not run the commit");
  EXPECT_EQ(toolsSlurp(ws + "/e.txt"), "one");

  // A hook that refuses passes its error on.
  core->SetFileCommitHook([](const base::Context&, const std::string&, const std::function<base::Error()>&) {
    return base::New("writes are paused");
  });
  EXPECT_EQ(fails("write", {.Path = "e.txt", .Content = "x"}), "writes are paused");
  EXPECT_EQ(toolsSlurp(ws + "/e.txt"), "one");
}

TEST_F(FileAccessTest, CommitTimeChecksRefuseAndStoppedCallsWriteNothing) {
  base::CancelFunc cancel;
  makeRecordingCore([&](const base::Context& ctx, const FileAccessRequest& r) -> base::Error {
    if (r.Path == "late.txt") {
      auto [_, approve] = FileWriteApproval(ctx);
      if (!approve) return NewRPCError(-32001, "changed its mind", JSONRPCErrorData{.Reason = "workspace_read_only"});
    }
    if (r.Path == "stop.txt" && cancel) cancel();  // the call is stopped after its first check
    return {};
  });
  EXPECT_EQ(fails("write", {.Path = "late.txt", .Content = "x"}), "workspace_read_only: changed its mind");
  EXPECT_FALSE(stdfs::exists(ws + "/late.txt"));

  auto [ctx, c] = base::WithCancel(base::Context::Background());
  cancel = c;
  auto a = call("write", {.Path = "stop.txt", .Content = "x"}, ctx);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "session_not_active: the call was stopped before the file was written");
  EXPECT_FALSE(stdfs::exists(ws + "/stop.txt"));
}

// The hook judges the path a link leads to, not the link's own name.
TEST_F(FileAccessTest, TheHookJudgesWhereLinksLead) {
  makeRecordingCore([](const base::Context&, const FileAccessRequest& r) -> base::Error {
    if (r.Path != "allowed" && !r.Path.starts_with("allowed/")) return base::New("only allowed/");
    return {};
  });
  stdfs::create_directories(ws + "/allowed");
  stdfs::create_directories(ws + "/secret");
  putFile(ws + "/secret/target.txt", "secret\n");
  putFile(ws + "/allowed/own.txt", "own\n");
  stdfs::create_symlink("../secret/target.txt", ws + "/allowed/link");
  stdfs::create_symlink("../secret", ws + "/allowed/dirlink");
  stdfs::create_symlink("own.txt", ws + "/allowed/own-link");
  const std::string refused = "permission_denied: only allowed/";
  EXPECT_EQ(fails("write", {.Path = "allowed/link", .Content = "x"}), refused);
  EXPECT_EQ(fails("edit", {.Path = "allowed/link", .OldString = "secret", .NewString = "x"}), refused);
  EXPECT_EQ(fails("read", {.Path = "allowed/link"}), refused);
  EXPECT_EQ(fails("write", {.Path = "allowed/dirlink/target.txt", .Content = "x"}), refused);
  EXPECT_EQ(fails("grep", {.Path = "allowed/dirlink", .Pattern = "secret"}), refused);
  EXPECT_EQ(toolsSlurp(ws + "/secret/target.txt"), "secret\n");
  // A walk below an allowed folder does not follow a link out of it.
  EXPECT_EQ(ok("grep", {.Path = "allowed", .Pattern = "."}), "allowed/own.txt:1:own");
  EXPECT_EQ(ok("glob", {.Path = "allowed", .Pattern = "dirlink/*"}), "");
  // A link that stays inside is followed, and the hook sees where it leads.
  seen.clear();
  EXPECT_EQ(ok("write", {.Path = "allowed/own-link", .Content = "new\n"}), "wrote 4 bytes");
  EXPECT_THAT(ops(), ::testing::ElementsAre("write allowed/own.txt", "write@commit allowed/own.txt"));
  EXPECT_EQ(toolsSlurp(ws + "/allowed/own.txt"), "new\n");
  EXPECT_TRUE(stdfs::is_symlink(ws + "/allowed/own-link"));
}

// A call stopped while its tool runs ends at once as cancelled, whatever
// the tool had left to read.
TEST_F(FileAccessTest, StoppedCallsEndAtOnce) {
  // Held by the hook too, which the core keeps past this body.
  auto cancel = std::make_shared<base::CancelFunc>();
  makeRecordingCore([cancel](const base::Context&, const FileAccessRequest&) -> base::Error {
    if (*cancel) (*cancel)();  // stopped once the tool is let through
    return {};
  });
  // Enough to keep an unstoppable search busy for a while.
  const std::string lines = [] {
    std::string t;
    for (int i = 0; i < 20000; ++i) t += "hello line " + std::to_string(i) + "\n";
    return t;
  }();
  for (int d = 0; d < 8; ++d) {
    stdfs::create_directories(ws + "/tree/" + std::to_string(d));
    for (int f = 0; f < 16; ++f) putFile(ws + "/tree/" + std::to_string(d) + "/" + std::to_string(f) + ".txt", lines);
  }
  putFile(ws + "/e.txt", lines);
  struct Case {
    const char* tool;
    ToolInput in;
  };
  const Case cases[] = {
      {"grep", {.Path = "tree", .Pattern = "line 19999$"}},
      {"read", {.Path = "e.txt"}},
      {"glob", {.Path = "tree", .Pattern = "*/*.txt"}},
      {"edit", {.Path = "e.txt", .OldString = "hello line 19999\n", .NewString = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto [ctx, cf] = base::WithCancel(base::Context::Background());
    *cancel = cf;
    const auto start = std::chrono::steady_clock::now();
    ToolCallParams p{.SessionID = "s1", .ToolCallID = "call_1", .Tool = c.tool};
    auto out = core->options().FileTool(ctx, *s, p, c.in);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->Outcome, "canceled");
    EXPECT_TRUE(out->IsError);
    ASSERT_EQ(out->Content.size(), 1u);
    EXPECT_EQ(out->Content[0].Text, "tool was canceled");
    EXPECT_LT(took, std::chrono::seconds(1));
  }
  EXPECT_EQ(toolsSlurp(ws + "/e.txt"), lines);
}

}  // namespace
}  // namespace qevexecutor
