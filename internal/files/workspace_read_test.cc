#include "internal/files/workspace_read.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "internal/files/errors.h"
#include "internal/files/files_testing.h"
#include "internal/files/write.h"

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::Temporaries;
using testing::WriteText;

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The files error of a failure, or a failing expectation.
template <class T>
void ExpectFailure(const base::Result<T>& r, std::string_view code, std::string_view message) {
  ASSERT_FALSE(r.has_value()) << "expected " << code;
  const Error* fe = errorOf(r.error());
  ASSERT_NE(fe, nullptr) << r.error().message();
  EXPECT_EQ(fe->Code, code);
  EXPECT_EQ(fe->Message, message);
}

// Makes a file of size bytes without writing them (a sparse file), with the
// given bytes placed at their offsets.
void Sparse(const std::string& path, int64_t size, const std::vector<std::pair<int64_t, std::string>>& at = {}) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  for (const auto& [off, data] : at) ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off), (ssize_t)data.size());
  ::close(fd);
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::Real(tmp.path()) + "/ws";
    outside = testing::Real(tmp.path()) + "/outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    WriteText(outside + "/secret.txt", "secret\n");
  }
  void TearDown() override { (void)detail::SetExamineHookForTesting(nullptr); }

  base::Result<std::string> read(std::string_view raw, int64_t offset = 0, int64_t limit = 0,
                                 const base::Context& ctx = base::Context::Background()) {
    return WorkspaceRead(ctx, root, raw, offset, limit);
  }
  base::Result<int64_t> write(std::string_view raw, std::string_view content, const AuthorizeCommit& a = nullptr,
                              const base::Context& ctx = base::Context::Background()) {
    return WorkspaceWrite(ctx, root, raw, content, a);
  }
  base::Result<int64_t> edit(std::string_view raw, std::string_view o, std::string_view n,
                             const AuthorizeCommit& a = nullptr,
                             const base::Context& ctx = base::Context::Background()) {
    return WorkspaceEdit(ctx, root, raw, o, n, a);
  }

  testsupport::TempDir tmp;
  std::string root;
  std::string outside;
};

// ---- paths ----

TEST_F(WorkspaceTest, PathRules) {
  struct Case {
    std::string folder, raw, rel, code;
  };
  const std::string boundary(CodeWorkspaceBoundary), invalid(CodeInvalidPath);
  const std::vector<Case> cases = {
      {root, "a/b.txt", "a/b.txt", ""},
      {root, "./a//b/./c", "a/b/c", ""},
      {root, "a/../b", "b", ""},
      {root, root + "/x/y", "x/y", ""},
      {root + "/", root + "//x", "x", ""},
      {"/", "/etc/hosts", "etc/hosts", ""},
      {root, "a/../../x", "", boundary},
      {root, "../ws/x", "", boundary},
      {root, "/etc/passwd", "", boundary},
      {root, root + "-sibling/x", "", boundary},
      {root, root, "", boundary},
      {root, ".", "", boundary},
      {root, "./", "", boundary},
      {root, "a/..", "", boundary},
      {root, "", "", invalid},
      {root, std::string("a\0b", 3), "", invalid},
      {"relative", "a", "", invalid},
      {"", "a", "", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " | " + c.raw);
    auto r = workspacePath(c.folder, c.raw);
    if (c.code.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.rel);
    } else {
      ExpectFailure(r, c.code,
                    c.code == invalid ? "A valid path in the session folder is required."
                                      : "The file must be in the session folder.");
    }
  }
  // Protected places are refused for writing only.
  ExpectFailure(workspaceWritePath(root, ".git/hooks/pre-commit"), CodeWorkspaceBoundary,
                "This path is protected and cannot be written.");
  EXPECT_TRUE(workspacePath(root, ".git/hooks/pre-commit").has_value());
  EXPECT_TRUE(workspaceWritePath(root, "src/main.c").has_value());
}

TEST_F(WorkspaceTest, ReadFailureWordings) {
  struct Case {
    base::Error err;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {base::Errno(ENOENT), std::string(CodeFileNotFound), "M because the path was not found."},
      {base::PathError("open", "/x", base::Errno(EACCES)), std::string(CodeFilePermission),
       "M because the operating system denied access."},
      {base::Errno(EPERM), std::string(CodeFilePermission), "M because the operating system denied access."},
      {base::Errno(EIO), std::string(CodeTransferFailed), "M (other)."},
      {base::Errno(EBUSY), std::string(CodeTransferFailed), "M (busy)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    base::Error err = workspaceReadFailure("M", c.err);
    const Error* fe = errorOf(err);
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->Code, c.code);
    EXPECT_EQ(fe->Message, c.message);
  }
}

// ---- read ----

TEST_F(WorkspaceTest, ReadWindows) {
  WriteText(root + "/f.txt", "one\r\ntwo\nthree\nfour\nfive");
  struct Case {
    int64_t offset, limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 0, "one\r\ntwo\nthree\nfour\nfive"},
      {-3, -1, "one\r\ntwo\nthree\nfour\nfive"},
      {2, 2, "two\nthree\n"},
      {4, 0, "four\nfive"},
      {5, 1, "five"},
      {6, 0, ""},
      {1, 1, "one\r\n"},
      {LLONG_MAX, 0, ""},
      {LLONG_MAX, LLONG_MAX, ""},
      {1, LLONG_MAX, "one\r\ntwo\nthree\nfour\nfive"},
      {3, LLONG_MAX, "three\nfour\nfive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    auto r = read("f.txt", c.offset, c.limit);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  WriteText(root + "/empty", "");
  EXPECT_EQ(read("empty").value(), "");
  // An absolute path inside the folder, and a link on the way that stays
  // inside, read the same file.
  EXPECT_EQ(read(root + "/f.txt", 5).value(), "five");
  fs::create_directory_symlink(".", root + "/self");
  EXPECT_EQ(read("self/f.txt", 5).value(), "five");
}

TEST_F(WorkspaceTest, ReadLongLinesArriveWhole) {
  std::string text;
  for (int i = 1; i <= 4; ++i) text += "line" + std::to_string(i) + "\n";
  const std::string five(6000, 'x'), six(1000, 'y');
  text += five + "\n" + six + "\n" + std::string(5000, 'z') + "\n";
  WriteText(root + "/long.txt", text);
  EXPECT_EQ(read("long.txt", 5, 2).value(), five + "\n" + six + "\n");
  EXPECT_EQ(read("long.txt", 5, 1).value(), five + "\n");
  EXPECT_EQ(read("long.txt", 7, 0).value(), std::string(5000, 'z') + "\n");
}

TEST_F(WorkspaceTest, ReadTextCapCutsOnCharacterBoundary) {
  const std::string note(ReadTruncatedNote);
  // Exactly 8192 bytes fit without a note; one more byte brings it.
  WriteText(root + "/exact", std::string(8192, 'a'));
  EXPECT_EQ(read("exact").value(), std::string(8192, 'a'));
  WriteText(root + "/over", std::string(8193, 'a'));
  EXPECT_EQ(read("over").value(), std::string(8192, 'a') + note);
  // A window ending inside a two-, three- or four-byte character drops its
  // first bytes; every alignment of the cut is tried.
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    for (size_t pad = 0; pad < ch.size(); ++pad) {
      SCOPED_TRACE(std::to_string(ch.size()) + "-byte character after " + std::to_string(pad));
      std::string body(pad, 'p');
      while (body.size() < 9000) body += ch;
      WriteText(root + "/utf8", body);
      const size_t whole = pad + (8192 - pad) / ch.size() * ch.size();
      EXPECT_EQ(read("utf8").value(), body.substr(0, whole) + note);
    }
  }
  // Lines are not numbered and several short lines fill the cap the same way.
  std::string lines;
  while (lines.size() < 10000) lines += "0123456789\n";
  WriteText(root + "/lines", lines);
  EXPECT_EQ(read("lines").value(), lines.substr(0, 8192) + note);
}

TEST_F(WorkspaceTest, ReadScanLimitOnSparseFiles) {
  const int64_t mib64 = MaxReadScanBytes;
  // A line that ends exactly at the 64 MiB mark is found; one beyond it is not.
  Sparse(root + "/edge", mib64 + 100, {{0, "start\n"}, {mib64 - 6, "\ntail\nafter\n"}});
  // Line 1 "start", line 2 the zeros, line 3 "tail" whose line feed is the
  // 67108864th byte, line 4 beyond.
  EXPECT_EQ(read("edge", 3, 1).value(), "tail\n");
  ExpectFailure(read("edge", 4, 1), CodeFileTooLarge, "The requested line was not found within the read limit.");
  // Text already collected is returned, truncated, when the scan stops.
  auto r = read("edge", 2, 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 8192 + ReadTruncatedNote.size());
}

TEST_F(WorkspaceTest, ReadRefusesWhatIsNotOneRegularFile) {
  WriteText(root + "/file", "data\n");
  fs::create_hard_link(root + "/file", root + "/second");
  fs::create_symlink("file", root + "/link");
  fs::create_symlink(outside + "/secret.txt", root + "/abs-link");
  fs::create_directories(root + "/dir");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  bool haveDevice = ::mknod((root + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = root + "/sock";
  std::vector<std::string> names = {"file", "second", "link", "abs-link", "dir", "fifo"};
  if (sockPath.size() < sizeof addr.sun_path) {
    memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    names.push_back("sock");
  }
  if (haveDevice) names.push_back("dev");
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    ExpectFailure(read(n), CodeNotRegularFile, "Only regular files with one hard link can be read.");
  }
  ::close(sock);
  fs::remove(root + "/second");
  EXPECT_EQ(read("file").value(), "data\n");
  ExpectFailure(read("missing"), CodeFileNotFound, "The file could not be read because the path was not found.");
  // A link on the way that leads out is refused by the folder handle.
  fs::create_directory_symlink(outside, root + "/out");
  auto r = read("out/secret.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(errorOf(r.error())->Code, CodeTransferFailed);
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
  // The folder itself missing.
  ExpectFailure(WorkspaceRead(base::Context::Background(), root + "/gone", "a", 0, 0), CodeTransferFailed,
                "The session folder is not available (not_exist).");
}

// What the examine hook does to the entry it was called for.
std::function<void(std::string_view)> swapAction;
void swapHook(std::string_view name) {
  if (swapAction) swapAction(name);
}

TEST_F(WorkspaceTest, ReadRefusesAFileSwappedBetweenExamineAndOpen) {
  WriteText(root + "/other", "other\n");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void()> swap;
  };
  const std::vector<Case> cases = {
      {"another regular file", [&] {
         WriteText(root + "/new", "swapped\n");
         fs::rename(root + "/new", root + "/f");
       }},
      {"a named pipe", [&] { fs::rename(root + "/pipe", root + "/f"); }},
      {"a link", [&] {
         fs::remove(root + "/f");
         fs::create_symlink("other", root + "/f");
       }},
      {"a second hard link", [&] { fs::create_hard_link(root + "/f", root + "/f2"); }},
  };
  (void)detail::SetExamineHookForTesting(&swapHook);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root + "/f");
    fs::remove(root + "/f2");
    WriteText(root + "/f", "original\n");
    swapAction = [&](std::string_view) { c.swap(); };
    ExpectFailure(read("f"), CodeNotRegularFile, "Only regular files with one hard link can be read.");
    swapAction = nullptr;
  }
}

TEST_F(WorkspaceTest, ReadEndsWithAnEndedContext) {
  WriteText(root + "/f", "x\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = read("f", 0, 0, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ctx.Err()));
}

// ---- write ----

TEST_F(WorkspaceTest, WriteMakesPrivateFoldersAndFile) {
  ScopedUmask um(022);
  auto n = write("new/dir/file.txt", "hello");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(ReadText(root + "/new/dir/file.txt"), "hello");
  EXPECT_EQ(ModeOf(root + "/new"), 0700u);
  EXPECT_EQ(ModeOf(root + "/new/dir"), 0700u);
  EXPECT_EQ(ModeOf(root + "/new/dir/file.txt"), 0600u);
  // A replaced file keeps its bits; an absolute path inside works alike.
  ASSERT_EQ(::chmod((root + "/new/dir/file.txt").c_str(), 0755), 0);
  ASSERT_TRUE(write(root + "/new/dir/file.txt", "").has_value());
  EXPECT_EQ(ReadText(root + "/new/dir/file.txt"), "");
  EXPECT_EQ(ModeOf(root + "/new/dir/file.txt"), 0755u);
  EXPECT_TRUE(Temporaries(root).empty());
}

TEST_F(WorkspaceTest, WriteRefusesLinksAndOddPlacesOnTheWay) {
  fs::create_directories(root + "/real");
  WriteText(root + "/plain", "plain");
  fs::create_directory_symlink("real", root + "/inside-link");
  fs::create_directory_symlink(outside, root + "/abs-link");
  fs::create_directory_symlink("../outside", root + "/up-link");
  fs::create_symlink(outside + "/secret.txt", root + "/final-link");
  struct Case {
    std::string raw, code, message;
  };
  const std::string changed = "A destination folder changed or is a symbolic link.";
  const std::vector<Case> cases = {
      {"inside-link/x.txt", std::string(CodeWorkspaceBoundary), changed},
      {"abs-link/x.txt", std::string(CodeWorkspaceBoundary), changed},
      {"up-link/secret.txt", std::string(CodeWorkspaceBoundary), changed},
      {"abs-link/new/x.txt", std::string(CodeWorkspaceBoundary), changed},
      {"plain/x.txt", std::string(CodeWorkspaceBoundary), changed},
      {"final-link", std::string(CodeNotRegularFile),
       "The destination is a link, folder or special file. Only regular files can be replaced."},
      {"real", std::string(CodeNotRegularFile),
       "The destination is a link, folder or special file. Only regular files can be replaced."},
      {"a/../../outside/secret.txt", std::string(CodeWorkspaceBoundary), "The file must be in the session folder."},
      {outside + "/secret.txt", std::string(CodeWorkspaceBoundary), "The file must be in the session folder."},
      {".", std::string(CodeWorkspaceBoundary), "The file must be in the session folder."},
      {".git/config", std::string(CodeWorkspaceBoundary), "This path is protected and cannot be written."},
      {"src/.git/hooks/post-merge", std::string(CodeWorkspaceBoundary),
       "This path is protected and cannot be written."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    ExpectFailure(write(c.raw, "pwned"), c.code, c.message);
  }
  EXPECT_EQ(ReadText(outside + "/secret.txt"), "secret\n");
  EXPECT_FALSE(fs::exists(outside + "/x.txt"));
  EXPECT_FALSE(fs::exists(outside + "/new"));
  EXPECT_FALSE(fs::exists(root + "/real/x.txt"));
  EXPECT_FALSE(fs::exists(root + "/.git"));
  EXPECT_FALSE(fs::exists(root + "/src"));
  EXPECT_TRUE(Temporaries(root).empty());
}

TEST_F(WorkspaceTest, WriteRefusesAFolderSwappedBetweenExamineAndOpen) {
  fs::create_directories(root + "/d");
  fs::create_directories(root + "/elsewhere");
  (void)detail::SetExamineHookForTesting(&swapHook);
  swapAction = [&](std::string_view name) {
    if (name != "d") return;
    fs::rename(root + "/d", root + "/d-old");
    fs::rename(root + "/elsewhere", root + "/d");
  };
  ExpectFailure(write("d/x.txt", "x"), CodeWorkspaceBoundary, "A destination folder changed or is a symbolic link.");
  swapAction = [&](std::string_view name) {
    if (name != "d") return;
    fs::rename(root + "/d", root + "/d-older");
    fs::create_directory_symlink("d-old", root + "/d");
  };
  ExpectFailure(write("d/x.txt", "x"), CodeWorkspaceBoundary, "A destination folder changed or is a symbolic link.");
  swapAction = nullptr;
  EXPECT_FALSE(fs::exists(root + "/d-old/x.txt"));
  EXPECT_FALSE(fs::exists(root + "/d-older/x.txt"));
}

TEST_F(WorkspaceTest, WriteSizeLimitComesBeforeAnyFolder) {
  const size_t limit = static_cast<size_t>(MaxFileBytes);
  // Pages that are never touched: the size check must not read them.
  void* mem = ::mmap(nullptr, limit + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::string_view big(static_cast<const char*>(mem), limit + 1);
  ExpectFailure(write("made/x.bin", big), CodeFileTooLarge, "The file is larger than the 1073741824 byte limit.");
  EXPECT_FALSE(fs::exists(root + "/made"));
  // Exactly the limit passes the size check and meets the next one.
  ExpectFailure(write(".git/config", big.substr(0, limit)), CodeWorkspaceBoundary,
                "This path is protected and cannot be written.");
  ::munmap(mem, limit + 1);
}

TEST_F(WorkspaceTest, CommitOrderAndRefusals) {
  fs::create_directories(root + "/d");
  WriteText(root + "/d/f.txt", "old\n");
  ASSERT_EQ(::chmod((root + "/d/f.txt").c_str(), 0640), 0);
  std::vector<std::string> order;
  base::Error guardRefusal = base::New("guard says no");
  base::Error authRefusal = base::New("authorise says no");
  bool guardRefuses = false;
  auto guarded = WithCommit(base::Context::Background(), [&](const base::Context&, const CommitAction& a) {
    order.push_back("guard");
    if (guardRefuses) return guardRefusal;
    base::Error err = a();
    order.push_back(err ? "refused" : "committed");
    return err;
  });
  auto authorize = [&](base::Error answer) {
    return [&order, answer]() {
      order.push_back("authorise");
      return answer;
    };
  };
  // Write and edit: the guard first, then the caller's authorise, then the rename.
  ASSERT_TRUE(write("d/f.txt", "new\n", authorize({}), guarded).has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"guard", "authorise", "committed"}));
  order.clear();
  ASSERT_TRUE(edit("d/f.txt", "new", "newer", authorize({}), guarded).has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"guard", "authorise", "committed"}));
  EXPECT_EQ(ReadText(root + "/d/f.txt"), "newer\n");

  // A refusal of either leaves the file and its bits as they were, and no
  // temporary file; its error is returned unchanged.
  for (bool viaGuard : {false, true}) {
    SCOPED_TRACE(viaGuard ? "guard" : "authorise");
    guardRefuses = viaGuard;
    order.clear();
    auto w = write("d/f.txt", "changed\n", authorize(authRefusal), guarded);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(base::Is(w.error(), viaGuard ? guardRefusal : authRefusal));
    auto e = edit("d/f.txt", "newer", "edited", authorize(authRefusal), guarded);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(base::Is(e.error(), viaGuard ? guardRefusal : authRefusal));
    auto fresh = write("d/fresh.txt", "x", authorize(authRefusal), guarded);
    ASSERT_FALSE(fresh.has_value());
    EXPECT_FALSE(fs::exists(root + "/d/fresh.txt"));
    EXPECT_EQ(ReadText(root + "/d/f.txt"), "newer\n");
    EXPECT_EQ(ModeOf(root + "/d/f.txt"), 0640u);
    EXPECT_TRUE(Temporaries(root).empty());
  }
  // A folder that must be made is made under the guard too: refused, nothing
  // is made.
  guardRefuses = true;
  ExpectFailure(write("newdir/f.txt", "x", nullptr, guarded), CodeTransferFailed,
                "The destination folder is not available (other).");
  EXPECT_FALSE(fs::exists(root + "/newdir"));
}

TEST_F(WorkspaceTest, EndedContextChangesNothing) {
  WriteText(root + "/f.txt", "old\n");
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    EXPECT_FALSE(write("f.txt", "new", nullptr, ctx).has_value());
    EXPECT_FALSE(write("made/f.txt", "new", nullptr, ctx).has_value());
    EXPECT_FALSE(edit("f.txt", "old", "new", nullptr, ctx).has_value());
  }
  // Ended while authorise ran: the check after it stops the commit.
  for (bool isEdit : {false, true}) {
    SCOPED_TRACE(isEdit ? "edit" : "write");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto cancelling = [&cancel] {
      cancel();
      return base::Error();
    };
    auto r = isEdit ? edit("f.txt", "old", "new", cancelling, ctx) : write("f.txt", "new", cancelling, ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ctx.Err()));
  }
  EXPECT_EQ(ReadText(root + "/f.txt"), "old\n");
  EXPECT_FALSE(fs::exists(root + "/made"));
  EXPECT_TRUE(Temporaries(root).empty());
}

// ---- edit ----

TEST_F(WorkspaceTest, EditReplacesTheOneOccurrence) {
  WriteText(root + "/f.txt", "alpha beta gamma\n");
  ASSERT_EQ(::chmod((root + "/f.txt").c_str(), 0604), 0);
  auto n = edit("f.txt", "beta", "BETA!");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 18);
  EXPECT_EQ(ReadText(root + "/f.txt"), "alpha BETA! gamma\n");
  EXPECT_EQ(ModeOf(root + "/f.txt"), 0604u);
  // Occurrences are counted without overlap: "aa" is once in "aaa".
  WriteText(root + "/a.txt", "aaa");
  ASSERT_TRUE(edit("a.txt", "aa", "b").has_value());
  EXPECT_EQ(ReadText(root + "/a.txt"), "ba");
  EXPECT_TRUE(Temporaries(root).empty());
}

TEST_F(WorkspaceTest, EditRefusals) {
  WriteText(root + "/f.txt", "x y x\n");
  WriteText(root + "/linked", "x\n");
  fs::create_hard_link(root + "/linked", root + "/linked2");
  Sparse(root + "/huge", MaxEditBytes + 1);
  struct Case {
    std::string raw, oldText, code, message;
    std::string newText = "new";
  };
  const std::vector<Case> cases = {
      {"f.txt", "", std::string(CodeEditMatch), "old_string must not be empty"},
      {"f.txt", "x", std::string(CodeEditMatch), "old_string must match exactly once; matched 2 times"},
      {"f.txt", "zzz", std::string(CodeEditMatch), "old_string must match exactly once; matched 0 times"},
      {"linked", "x", std::string(CodeNotRegularFile), "Only regular files with one hard link can be read."},
      {"missing.txt", "x", std::string(CodeFileNotFound),
       "The file could not be read because the path was not found."},
      {"nodir/f.txt", "x", std::string(CodeFileNotFound),
       "The destination folder is not available because the path was not found."},
      {"huge", "x", std::string(CodeFileTooLarge), "The file is larger than the 67108864 byte edit limit."},
      // A result over the limit is refused before anything is written.
      {"f.txt", "y", std::string(CodeFileTooLarge), "The file is larger than the 67108864 byte edit limit.",
       std::string(MaxEditBytes, 'n')},
      {".git/config", "x", std::string(CodeWorkspaceBoundary), "This path is protected and cannot be written."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw + " / " + c.oldText);
    ExpectFailure(edit(c.raw, c.oldText, c.newText), c.code, c.message);
  }
  EXPECT_EQ(ReadText(root + "/f.txt"), "x y x\n");
  EXPECT_FALSE(fs::exists(root + "/nodir"));
  EXPECT_TRUE(Temporaries(root).empty());
}

TEST_F(WorkspaceTest, EditSeesAnotherWriter) {
  const std::string changed = "The file changed during the edit. Read the latest content before retrying.";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> meddle;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"replaced by rename",
       [](const std::string& p) {
         WriteText(p + ".other", "theirs\n");
         fs::rename(p + ".other", p);
       },
       "theirs\n"},
      {"grown in place", [](const std::string& p) { WriteText(p, "mine plus more\n"); }, "mine plus more\n"},
      {"touched, same size, one nanosecond later",
       [](const std::string& p) {
         struct stat st {};
         ::stat(p.c_str(), &st);
         struct timespec ts[2] = {st.st_atim, st.st_mtim};
         ts[1].tv_nsec = (ts[1].tv_nsec + 1) % 1000000000;
         ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
       },
       "mine\n"},
      {"removed", [](const std::string& p) { fs::remove(p); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = root + "/f.txt";
    WriteText(p, "mine\n");
    // The other writer acts while the edit waits at its commit.
    ExpectFailure(edit("f.txt", "mine", "ours", [&] {
                    c.meddle(p);
                    return base::Error();
                  }),
                  CodeFileChanged, changed);
    if (c.kept.empty()) {
      EXPECT_FALSE(fs::exists(p));
    } else {
      EXPECT_EQ(ReadText(p), c.kept);
    }
    EXPECT_TRUE(Temporaries(root).empty());
  }
}

}  // namespace
}  // namespace ostrel::files
