#include "base/fs.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

#include "testsupport/temp_dir.h"

namespace base::fs {
namespace {

// A private temporary folder for one test.
class FsTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  static void Put(const std::string& path, const std::string& data) { std::ofstream(path) << data; }
  static std::string Get(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t PermOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out = testsupport::ListDir(dir_);
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

// Runs fn in a forked child and returns its exit code (or 128 + signal).
int InChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Like InChild, but the child first drops to the unprivileged uid 65534.
int AsNobody(const std::function<int()>& fn) {
  return InChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 99;
    return fn();
  });
}

const std::string* OpOf(const Error& err) {
  auto* info = As<PathErrorInfo>(err);
  return info ? &info->Op : nullptr;
}

TEST_F(FsTest, WriteFileAtomicCreatesAndReplaces) {
  const std::string target = P("config.json");
  ASSERT_FALSE(WriteFileAtomic(target, "one"));
  EXPECT_EQ(Get(target), "one");
  EXPECT_EQ(PermOf(target), 0600u);

  // The mode is exact whatever the umask, and the old content is replaced.
  mode_t old = ::umask(077);
  Error err = WriteFileAtomic(target, "two", {.TempPrefix = ".config-", .Mode = 0640});
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Get(target), "two");
  EXPECT_EQ(PermOf(target), 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"config.json"});

  ASSERT_FALSE(WriteFileAtomic(target, ""));
  EXPECT_EQ(Get(target), "");
}

TEST_F(FsTest, WriteFileAtomicReplacesALinkWithoutFollowingIt) {
  Put(P("outside"), "keep");
  ASSERT_EQ(symlink(P("outside").c_str(), P("target").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(P("target"), "new"));
  EXPECT_EQ(Get(P("outside")), "keep");
  auto info = Lstat(P("target"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(Get(P("target")), "new");
}

TEST_F(FsTest, WriteFileAtomicFailureLeavesNoTempAndTargetIntact) {
  // A write cut short by the file-size limit: the target keeps its old
  // content and the half-written temporary file is gone.
  Put(P("data"), "old content");
  int rc = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 98;
    Error err = WriteFileAtomic(P("data"), std::string(1 << 20, 'x'));
    if (!Is(err, Errno(EFBIG))) return 1;
    return OpOf(err) && *OpOf(err) == "write" ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Get(P("data")), "old content");
  EXPECT_EQ(Names(), std::vector<std::string>{"data"});

  // The rename fails because the target is a folder.
  ASSERT_EQ(mkdir(P("adir").c_str(), 0700), 0);
  Error err = WriteFileAtomic(P("adir"), "x");
  ASSERT_TRUE(err);
  auto* link = As<LinkErrorInfo>(err);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Op, "rename");
  EXPECT_EQ(link->New, P("adir"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"adir", "data"}));

  // A missing folder fails at the first step.
  err = WriteFileAtomic(P("missing/file"), "x");
  EXPECT_TRUE(Is(err, Errno(ENOENT))) << err.message();
  ASSERT_NE(OpOf(err), nullptr);
  EXPECT_EQ(*OpOf(err), "create");
}

TEST_F(FsTest, WriteFileAtomicAtGoesThroughTheFolderDescriptor) {
  ASSERT_EQ(mkdir(P("d").c_str(), 0700), 0);
  auto dir = Open(P("d"), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir) << dir.error().message();
  ASSERT_FALSE(WriteFileAtomicAt(*dir, "state.json", "one"));
  EXPECT_EQ(Get(P("d/state.json")), "one");
  EXPECT_EQ(PermOf(P("d/state.json")), 0600u);

  // The folder is swapped for a link after it was opened: the write still
  // lands in the folder that was opened, never at the link's target.
  ASSERT_EQ(rename(P("d").c_str(), P("moved").c_str()), 0);
  ASSERT_EQ(mkdir(P("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink(P("elsewhere").c_str(), P("d").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomicAt(*dir, "state.json", "two"));
  EXPECT_EQ(Get(P("moved/state.json")), "two");
  EXPECT_EQ(testsupport::ListDir(P("elsewhere")), std::vector<std::string>{});
  EXPECT_EQ(testsupport::ListDir(P("moved")), std::vector<std::string>{"state.json"});

  // One element only; errors name the folder as it was opened.
  for (const std::string bad : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    Error err = WriteFileAtomicAt(*dir, bad, "x");
    EXPECT_TRUE(Is(err, Errno(EINVAL))) << err.message();
    ASSERT_NE(OpOf(err), nullptr);
    EXPECT_EQ(*OpOf(err), "create");
  }
  ASSERT_EQ(mkdir(P("moved/sub").c_str(), 0700), 0);
  Error err = WriteFileAtomicAt(*dir, "sub", "x");
  auto* link = As<LinkErrorInfo>(err);
  ASSERT_NE(link, nullptr) << err.message();
  EXPECT_EQ(link->Op, "rename");
  EXPECT_EQ(link->New, P("d/sub"));
  EXPECT_EQ(testsupport::ListDir(P("moved/sub")), std::vector<std::string>{});
}

// The folders MkdirAllSynced makes are synced into their parents, and an
// atomic write's folder sync is checked: both seen through an injected
// failure of one folder's sync.
TEST_F(FsTest, FolderSyncsAreMadeAndTheirFailuresReported) {
  testing::FailDirSync(dir_, Errno(EIO));
  Error err = MkdirAllSynced(P("a/b"), 0700);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, Errno(EIO))) << err.message();
  ASSERT_TRUE(OpOf(err));
  EXPECT_EQ(*OpOf(err), "sync dir");
  testing::FailDirSync(P("a"), Errno(EIO));
  EXPECT_TRUE(Is(MkdirAllSynced(P("a/b"), 0700), Errno(EIO))) << "b is made in a";
  EXPECT_FALSE(MkdirAllSynced(P("a/b"), 0700)) << "nothing left to make";
  testing::FailDirSync(P("a/b"), Errno(EIO));
  err = WriteFileAtomic(P("a/b/f"), "x", {.Sync = true});
  EXPECT_TRUE(Is(err, Errno(EIO))) << err.message();
  EXPECT_FALSE(WriteFileAtomic(P("a/b/f"), "y", {.Sync = false})) << "no sync asked";
  testing::FailDirSync("", {});
  EXPECT_FALSE(WriteFileAtomic(P("a/b/f"), "z", {.Sync = true}));
  EXPECT_EQ(PermOf(P("a/b")), 0700u);
}

TEST_F(FsTest, EnsurePrivateDirCreatesAndTightens) {
  const std::string nested = P("a/b/c");
  ASSERT_FALSE(EnsurePrivateDir(nested));
  EXPECT_EQ(PermOf(nested), 0700u);
  EXPECT_EQ(PermOf(P("a")), 0700u);

  ASSERT_EQ(chmod(nested.c_str(), 0755), 0);
  ASSERT_FALSE(EnsurePrivateDir(nested));
  EXPECT_EQ(PermOf(nested), 0700u);
  ASSERT_FALSE(EnsurePrivateDir(nested + "/"));
}

TEST_F(FsTest, EnsurePrivateDirRefusals) {
  ASSERT_EQ(mkdir(P("real").c_str(), 0755), 0);
  ASSERT_EQ(symlink(P("real").c_str(), P("link").c_str()), 0);
  Put(P("file"), "x");
  struct Case {
    const char* name;
    std::string path;
    Error want;
  };
  const Case cases[] = {
      {"symbolic link", P("link"), ErrSymlink},
      {"regular file", P("file"), ErrNotDir},
      {"under a file", P("file/sub"), Errno(ENOTDIR)},
  };
  for (const auto& c : cases) {
    Error err = EnsurePrivateDir(c.path);
    EXPECT_TRUE(Is(err, c.want)) << c.name << ": " << err.message();
    EXPECT_NE(As<PathErrorInfo>(err), nullptr) << c.name;
  }
  // The link's target was not touched.
  EXPECT_EQ(PermOf(P("real")), 0755u);
  EXPECT_TRUE(Is(CheckOwnedDir(P("link")).error(), Errno(ELOOP)));
  EXPECT_TRUE(Is(CheckOwnedDir(P("none")).error(), Errno(ENOENT)));
}

TEST_F(FsTest, OwnerIsTheEffectiveUser) {
  // The check compares the folder's owner with geteuid(): hand the folder to
  // another user and check as ourselves.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("theirs").c_str(), 0755), 0);
  ASSERT_EQ(chown(P("theirs").c_str(), 65534, 65534), 0);
  Error err = EnsurePrivateDir(P("theirs"));
  EXPECT_TRUE(Is(err, ErrOwner)) << err.message();
  EXPECT_EQ(PermOf(P("theirs")), 0755u);
  EXPECT_TRUE(Is(CheckOwnedDir(P("theirs")).error(), ErrOwner));

  // And the same folder is fine for its owner.
  EXPECT_EQ(AsNobody([&] { return EnsurePrivateDir(P("theirs")) ? 1 : 0; }), 0);
  EXPECT_EQ(PermOf(P("theirs")), 0700u);
}

TEST_F(FsTest, PermissionRefusalsAsAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  Put(P("secret"), "s");
  ASSERT_EQ(chmod(P("secret").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(P("private").c_str(), 0700), 0);

  EXPECT_EQ(AsNobody([&] {
              Error err = WriteFileAtomic(P("new"), "x");
              return Is(err, Errno(EACCES)) ? 0 : 1;
            }),
            0);
  EXPECT_EQ(AsNobody([&] {
              auto r = ReadFile(P("secret"), 100);
              return !r && Is(r.error(), Errno(EACCES)) && As<PathErrorInfo>(r.error()) ? 0 : 1;
            }),
            0);
  EXPECT_EQ(AsNobody([&] { return Is(EnsurePrivateDir(P("private/sub")), Errno(EACCES)) ? 0 : 1; }), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"private", "secret"}));
}

TEST_F(FsTest, NoFollowOpenAndStat) {
  Put(P("file"), "hello");
  ASSERT_EQ(symlink(P("file").c_str(), P("link").c_str()), 0);

  auto f = OpenNoFollow(P("file"), O_RDONLY);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
  auto viaLink = OpenNoFollow(P("link"), O_RDONLY);
  EXPECT_TRUE(Is(viaLink.error(), ErrSymlink));
  EXPECT_TRUE(Is(viaLink.error(), Errno(ELOOP)));

  auto created = OpenNoFollow(P("made"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created);
  ASSERT_FALSE(created->WriteAll("abc"));
  ASSERT_FALSE(created->Close());
  EXPECT_EQ(Get(P("made")), "abc");

  auto l = Lstat(P("link"));
  auto s = Stat(P("link"));
  ASSERT_TRUE(l && s);
  EXPECT_TRUE(l->IsSymlink());
  EXPECT_TRUE(s->IsRegular());
  EXPECT_EQ(s->Size, 5);
  auto fi = f->Stat();
  ASSERT_TRUE(fi);
  EXPECT_TRUE(fi->SameFile(*s));
}

TEST_F(FsTest, ReadWithCap) {
  Put(P("five"), "12345");
  ASSERT_EQ(symlink(P("five").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);

  auto exact = ReadFile(P("five"), 5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "12345");
  EXPECT_TRUE(Is(ReadFile(P("five"), 4).error(), ErrTooLarge));
  EXPECT_EQ(ReadFile(P("link"), 10).value_or(""), "12345");
  EXPECT_EQ(ReadFileNoFollow(P("five"), 10).value_or(""), "12345");
  EXPECT_TRUE(Is(ReadFileNoFollow(P("link"), 10).error(), ErrSymlink));
  EXPECT_TRUE(Is(ReadFileNoFollow(P("fifo"), 10).error(), ErrNotRegular));  // and it does not hang
  EXPECT_TRUE(Is(ReadFileNoFollow(dir_, 10).error(), ErrNotRegular));

  // Larger than one read chunk.
  std::string big(100000, 'z');
  ASSERT_FALSE(WriteFileAtomic(P("big"), big));
  EXPECT_EQ(ReadFile(P("big"), big.size()).value_or(""), big);
  EXPECT_TRUE(Is(ReadFile(P("big"), big.size() - 1).error(), ErrTooLarge));
}

TEST(SplitPath, Cases) {
  struct Case {
    std::string_view in, dir, name;
  };
  const Case cases[] = {
      {"a/b", "a", "b"},  {"b", ".", "b"}, {"/b", "/", "b"},        {"a/b/", "a", "b"},
      {"a//b", "a", "b"}, {"/", "/", ""},  {"/x/y/z", "/x/y", "z"}, {"..", ".", ".."},
  };
  for (const auto& c : cases) {
    auto [dir, name] = SplitPath(c.in);
    EXPECT_EQ(dir, c.dir) << c.in;
    EXPECT_EQ(name, c.name) << c.in;
  }
}

TEST(CleanPath, Cases) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"a/..", "."},
      {"/", "/"},
      {"//a//b/./c/..", "/a/b"},
      {"/a//b/./c/..", "/a/b"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"..", ".."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"../../a/../b", "../../b"},
      {"a/", "a"},
      {"/a/b/", "/a/b"},
      {"./a/./b", "a/b"},
      {"a/...", "a/..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    EXPECT_EQ(CleanPath(CleanPath(c.in)), c.want);  // cleaning is idempotent
  }
}

}  // namespace
}  // namespace base::fs
