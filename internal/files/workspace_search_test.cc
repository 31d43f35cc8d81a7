#include "internal/files/workspace_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "internal/files/errors.h"
#include "internal/files/files_testing.h"
#include "internal/files/workspace_read.h"

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;
using testing::WriteText;

const std::string note(SearchLimitNote);

// An empty file, made without the cost of a stream.
void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::Real(tmp.path()) + "/ws";
    outside = testing::Real(tmp.path()) + "/outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    WriteText(outside + "/secret.go", "needle outside\n");
  }
  base::Result<std::string> search(std::string tool, std::string raw, std::string pattern, std::string glob = "",
                                   std::string shownPath = "\x01",
                                   const base::Context& ctx = base::Context::Background()) {
    SearchInput in{.Tool = std::move(tool),
                   .Path = shownPath == "\x01" ? raw : shownPath,
                   .Pattern = std::move(pattern),
                   .Glob = std::move(glob)};
    return WorkspaceSearch(ctx, root, raw, in);
  }
  std::string ok(const base::Result<std::string>& r) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or("");
  }
  void expectFailure(const base::Result<std::string>& r, std::string_view code, std::string_view message) {
    ASSERT_FALSE(r.has_value()) << "got: " << *r;
    const Error* fe = errorOf(r.error());
    ASSERT_NE(fe, nullptr) << r.error().message();
    EXPECT_EQ(fe->Code, code);
    EXPECT_EQ(fe->Message, message);
  }

  testsupport::TempDir tmp;
  std::string root;
  std::string outside;
};

TEST_F(SearchTest, GrepShowsPathsAsTheAgentWroteThem) {
  WriteText(root + "/src/a.go", "package a\r\nfunc Needle() {}\nneedle 42\n");
  WriteText(root + "/src/b.txt", "no match\nlast needle line without feed");
  WriteText(root + "/top.go", "needle at top\n");
  // A named file: the agent's text exactly, not cleaned.
  EXPECT_EQ(ok(search("grep", "./src//a.go", "needle")), "./src//a.go:3:needle 42");
  EXPECT_EQ(ok(search("grep", "src/a.go", "Needle", "", root + "/src/a.go")),
            root + "/src/a.go:2:func Needle() {}");
  // A walked folder: the agent's path joined with each entry's, cleaned;
  // files in byte order, a carriage return before the line feed removed.
  EXPECT_EQ(ok(search("grep", "./src/", "(?i)needle|package")),
            "src/a.go:1:package a\nsrc/a.go:2:func Needle() {}\nsrc/a.go:3:needle 42\n"
            "src/b.txt:2:last needle line without feed");
  EXPECT_EQ(ok(search("grep", "", "needle \\d+")), "src/a.go:3:needle 42");
  EXPECT_EQ(ok(search("grep", ".", "needle", "*.go")), "src/a.go:3:needle 42\ntop.go:1:needle at top");
  EXPECT_EQ(ok(search("grep", root + "/src", "^last")), root + "/src/b.txt:2:last needle line without feed");
  // Leftmost-first alternation and Perl classes are accepted; nothing found is
  // an empty answer.
  EXPECT_EQ(ok(search("grep", "", "needle|needle 42", "top.go")), "top.go:1:needle at top");
  EXPECT_EQ(ok(search("grep", "", "\\bnothing\\s+here\\b")), "");
}

TEST_F(SearchTest, GrepMatchesEachLineAlone) {
  // Whatever way a file is scanned, an expression sees one line at a time:
  // never a line feed, never the next line, and no carriage return at its end.
  WriteText(root + "/lf.txt", "a\nb\nab\n\nend");
  WriteText(root + "/crlf.txt", "a\r\nb\r\nab\r\n\r\nend");
  struct Case {
    std::string pattern, want;
  };
  const std::vector<Case> cases = {
      {"a\\sb", ""},
      {"a[^x]b", ""},
      {"a$", "1:a"},
      {"^b", "2:b"},
      {"^$", "4:"},
      {"^ab$", "3:ab"},
      {"\\Aab\\z", "3:ab"},
      {"(?m)^b$", "2:b"},
      {"(?s)a.*b", "3:ab"},
      {"d$", "5:end"},
      {"x*", "1:a\n2:b\n3:ab\n4:\n5:end"},
  };
  for (const auto& c : cases) {
    for (const char* file : {"lf.txt", "crlf.txt"}) {
      SCOPED_TRACE(c.pattern + " in " + file);
      std::string want;
      if (!c.want.empty()) {
        want = std::string(file) + ":" + c.want;
        for (size_t i = want.find('\n'); i != std::string::npos; i = want.find('\n', i + 1)) {
          want.insert(i + 1, std::string(file) + ":");
          i += strlen(file) + 1;
        }
      }
      EXPECT_EQ(ok(search("grep", file, c.pattern)), want);
    }
  }
}

TEST_F(SearchTest, GrepPassesLinksAndSpecialFilesAndSeveralLinks) {
  WriteText(root + "/one.txt", "needle one\n");
  WriteText(root + "/linked.txt", "needle linked\n");
  fs::create_hard_link(root + "/linked.txt", root + "/linked2.txt");
  fs::create_directory_symlink(outside, root + "/out");
  fs::create_directory_symlink(".", root + "/self");
  fs::create_symlink(outside + "/secret.go", root + "/file-link.go");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  // The walk lists links without following them and skips what is not one
  // regular file; no wait on the pipe.
  EXPECT_EQ(ok(search("grep", "", "needle")), "one.txt:1:needle one");
  // Named, such a file is refused.
  expectFailure(search("grep", "linked.txt", "needle"), CodeNotRegularFile,
                "Only regular files with one hard link can be read.");
  expectFailure(search("grep", "out/secret.go", "needle"), CodeWorkspaceBoundary,
                "A destination folder changed or is a symbolic link.");
  expectFailure(search("grep", "file-link.go", "needle"), CodeWorkspaceBoundary,
                "A destination folder changed or is a symbolic link.");
  // glob and list_files name links as entries.
  EXPECT_EQ(ok(search("glob", "", "*.go")), "file-link.go");
  EXPECT_EQ(ok(search("list_files", "", "")),
            "file-link.go\nlinked.txt\nlinked2.txt\none.txt\nout\npipe\nself");
}

TEST_F(SearchTest, GlobPrunesAndDoubleStarReachesEveryDepth) {
  WriteText(root + "/a.go", "");
  WriteText(root + "/b.txt", "");
  fs::create_directories(root + "/pkg.go");
  WriteText(root + "/src/c.go", "");
  WriteText(root + "/src/deep/d.go", "");
  WriteText(root + "/src/deep/er/e.go", "");
  // A folder with more entries than a walk may visit: only pruning keeps the
  // one-part pattern inside the bound.
  fs::create_directories(root + "/zbig");
  for (int i = 0; i < 10001; ++i) Touch(root + "/zbig/f" + std::to_string(i));
  EXPECT_EQ(ok(search("glob", "", "*.go")), "a.go\npkg.go");
  EXPECT_EQ(ok(search("glob", "src", "*/*.go")), "src/deep/d.go");
  fs::remove_all(root + "/zbig");
  EXPECT_EQ(ok(search("glob", "", "**/*.go")), "a.go\npkg.go\nsrc/c.go\nsrc/deep/d.go\nsrc/deep/er/e.go");
  EXPECT_EQ(ok(search("glob", "", "src/**")), "src\nsrc/c.go\nsrc/deep\nsrc/deep/d.go\nsrc/deep/er\nsrc/deep/er/e.go");
  EXPECT_EQ(ok(search("glob", "", "src/**/e.go")), "src/deep/er/e.go");
  EXPECT_EQ(ok(search("glob", "", "**/deep/**/*.go")), "src/deep/d.go\nsrc/deep/er/e.go");
  EXPECT_EQ(ok(search("glob", "./src", "[cd].go", "", "./src")), "src/c.go");
  EXPECT_EQ(ok(search("glob", "", "nothing*")), "");
}

TEST_F(SearchTest, NamePatternsStayLinear) {
  // A pattern that a backtracking matcher takes exponential time over.
  const std::string name(200, 'a');
  WriteText(root + "/" + name, "needle\n");
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b";
  EXPECT_EQ(ok(search("glob", "", pattern)), "");
  EXPECT_EQ(ok(search("glob", "", "**/" + pattern)), "");
  EXPECT_EQ(ok(search("grep", "", "needle", pattern)), "");
  EXPECT_EQ(ok(search("grep", "", "needle", pattern.substr(0, pattern.size() - 2) + "*")), name + ":1:needle");
}

TEST_F(SearchTest, ListFilesShowsOneFolder) {
  WriteText(root + "/b.txt", "");
  WriteText(root + "/B.txt", "");
  WriteText(root + "/dir/inner.txt", "");
  fs::create_directories(root + "/empty");
  EXPECT_EQ(ok(search("list_files", "", "")), "B.txt\nb.txt\ndir/\nempty/");
  EXPECT_EQ(ok(search("list_files", "dir", "")), "inner.txt");
  EXPECT_EQ(ok(search("list_files", "empty", "")), "");
}

TEST_F(SearchTest, ResultTextBound) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "needle " + std::to_string(i) + "\n";
  WriteText(root + "/many.txt", body);
  auto r = ok(search("grep", "", "needle"));
  ASSERT_TRUE(r.ends_with("\n" + note));
  const std::string results = r.substr(0, r.size() - note.size());
  EXPECT_LE(results.size(), MaxSearchText);
  // Whole lines only, in order, and the next one would not have fitted.
  size_t lines = std::count(results.begin(), results.end(), '\n');
  EXPECT_EQ(results, [&] {
    std::string want;
    for (size_t i = 0; i < lines; ++i) want += "many.txt:" + std::to_string(i + 1) + ":needle " + std::to_string(i) + "\n";
    return want;
  }());
  EXPECT_GT(results.size() + ("many.txt:" + std::to_string(lines + 1) + ":needle " + std::to_string(lines)).size() + 1,
            MaxSearchText);
}

TEST_F(SearchTest, EntryBound) {
  fs::create_directories(root + "/d");
  WriteText(root + "/d/a-needle.txt", "needle\n");
  for (int i = 0; i < 10001; ++i) Touch(root + "/d/f" + std::to_string(i));
  WriteText(root + "/z-needle.txt", "needle\n");
  // "." and "d" count; the last files of d and everything after are not seen.
  EXPECT_EQ(ok(search("grep", "", "needle")), "d/a-needle.txt:1:needle\n" + note);
  EXPECT_EQ(ok(search("glob", "", "**/z-*")), note);
  EXPECT_EQ(ok(search("list_files", "d", "")).substr(0, 15), "a-needle.txt\nf0");
  // Exactly 10000 entries fit: "." + "d" + 9998 files.
  fs::remove(root + "/z-needle.txt");
  for (int i = 9997; i <= 10000; ++i) fs::remove(root + "/d/f" + std::to_string(i));
  EXPECT_EQ(ok(search("glob", "", "**/none")), "");
  Touch(root + "/d/g");
  EXPECT_EQ(ok(search("glob", "", "**/none")), note);
}

TEST_F(SearchTest, LongLines) {
  const std::string longLine(70000, 'x');
  WriteText(root + "/a.txt", "needle before\n" + longLine + "\nneedle after\n");
  WriteText(root + "/b.txt", "needle in b\n");
  // Walked: the lines before it count, the rest of that file is passed over.
  EXPECT_EQ(ok(search("grep", "", "needle")), "a.txt:1:needle before\nb.txt:1:needle in b");
  // Named: the search fails.
  expectFailure(search("grep", "a.txt", "needle"), CodeTransferFailed, "The file could not be searched (other).");
  // A last line without its feed is held to the same bound.
  WriteText(root + "/c.txt", "needle\n" + longLine);
  expectFailure(search("grep", "c.txt", "needle"), CodeTransferFailed, "The file could not be searched (other).");
  // 65536 bytes are still one line.
  WriteText(root + "/d.txt", std::string(65535, 'y') + "z\nneedle\n");
  EXPECT_EQ(ok(search("grep", "d.txt", "needle")), "d.txt:2:needle");
}

TEST_F(SearchTest, ScanBudgetOnSparseFiles) {
  // 64 MiB of lines of 32 KiB (mostly holes) uses the whole budget.
  const int64_t size = MaxSearchScanBytes;
  {
    int fd = ::open((root + "/a-sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    for (int64_t off = 32767; off < size; off += 32768) ASSERT_EQ(::pwrite(fd, "\n", 1, off), 1);
    ASSERT_EQ(::pwrite(fd, "needle\n", 7, 0), 7);
    ::close(fd);
  }
  WriteText(root + "/b.txt", "needle\n");
  EXPECT_EQ(ok(search("grep", "", "needle")), "a-sparse:1:needle\n" + note);
  // One byte less leaves one byte for the next file: it is read through that
  // limit and then the budget is gone.
  ASSERT_EQ(::truncate((root + "/a-sparse").c_str(), size - 1), 0);
  WriteText(root + "/b.txt", "needle\n");
  EXPECT_EQ(ok(search("grep", "", "^n$")), "b.txt:1:n\n" + note);
}

TEST_F(SearchTest, RootRules) {
  WriteText(root + "/f.txt", "needle\n");
  fs::create_directory_symlink(".", root + "/self");
  EXPECT_EQ(ok(search("grep", "", "needle")), "f.txt:1:needle");
  EXPECT_EQ(ok(search("grep", ".", "needle")), "f.txt:1:needle");
  const std::string outsideMsg = "The file must be in the session folder.";
  const std::string changed = "A destination folder changed or is a symbolic link.";
  struct Case {
    std::string tool, raw, code, message;
  };
  const std::vector<Case> cases = {
      {"grep", "./", std::string(CodeWorkspaceBoundary), outsideMsg},
      {"glob", "a/..", std::string(CodeWorkspaceBoundary), outsideMsg},
      {"grep", "a/../../x", std::string(CodeWorkspaceBoundary), outsideMsg},
      {"list_files", outside, std::string(CodeWorkspaceBoundary), outsideMsg},
      {"grep", std::string("a\0b", 3), std::string(CodeInvalidPath), "A valid path in the session folder is required."},
      {"list_files", "missing", std::string(CodeFileNotFound),
       "The destination folder is not available because the path was not found."},
      {"grep", "missing", std::string(CodeFileNotFound),
       "The destination folder is not available because the path was not found."},
      {"glob", "f.txt", std::string(CodeWorkspaceBoundary), changed},
      {"list_files", "self", std::string(CodeWorkspaceBoundary), changed},
      {"grep", "self/f.txt", std::string(CodeWorkspaceBoundary), changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.raw);
    expectFailure(search(c.tool, c.raw, c.tool == "glob" ? "*" : "needle"), c.code, c.message);
  }
}

TEST_F(SearchTest, BadPatternsAndTools) {
  WriteText(root + "/f.txt", "needle\n");
  struct Case {
    std::string tool, pattern, glob, code, message;
  };
  const std::string invalid(CodeInvalidPath), bad(CodeSearchPattern);
  const std::vector<Case> cases = {
      {"glob", "", "", invalid, "Use a glob pattern relative to the search folder."},
      {"glob", "/etc/*", "", invalid, "Use a glob pattern relative to the search folder."},
      {"glob", "../*", "", invalid, "Use a glob pattern relative to the search folder."},
      {"glob", "a/../..", "", invalid, "Use a glob pattern relative to the search folder."},
      {"glob", "a/../b", "", invalid, "The glob pattern must stay in the search folder."},
      {"glob", "[a", "", bad, "The glob pattern is invalid."},
      {"glob", "a/[]", "", bad, "The glob pattern is invalid."},
      {"glob", "[a-]", "", bad, "The glob pattern is invalid."},
      {"glob", "x\\", "", bad, "The glob pattern is invalid."},
      {"grep", "", "", bad, "Use a valid, nonempty regular expression."},
      {"grep", "(", "", bad, "Use a valid, nonempty regular expression."},
      {"grep", "a{2,1}", "", bad, "Use a valid, nonempty regular expression."},
      {"grep", "(?<=x)a", "", bad, "Use a valid, nonempty regular expression."},
      {"grep", "needle", "[", bad, "The filename filter is invalid."},
      {"grep", "needle", "*\\", bad, "The filename filter is invalid."},
      {"find", "needle", "", bad, "The file search operation is unavailable."},
      {"", "needle", "", bad, "The file search operation is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.pattern + " " + c.glob);
    expectFailure(search(c.tool, "", c.pattern, c.glob), c.code, c.message);
  }
  // Quoted class characters and escapes are fine.
  EXPECT_EQ(ok(search("glob", "", "[\\]f-g]\\.txt")), "f.txt");
}

TEST_F(SearchTest, EndedContext) {
  WriteText(root + "/f.txt", "needle\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  for (const char* tool : {"grep", "glob", "list_files"}) {
    SCOPED_TRACE(tool);
    auto r = search(tool, "", tool == std::string("glob") ? "*" : "needle", "", "", ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ctx.Err()));
  }
}

}  // namespace
}  // namespace ostrel::files
