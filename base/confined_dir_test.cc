#include "base/confined_dir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

// <tmp>/root is the confined folder; <tmp>/outside must stay out of reach.
//   root/file            "inside"
//   root/sub/f           "sub"
//   root/in_rel  -> sub                  (relative, stays inside)
//   root/in_abs  -> <tmp>/root/sub       (absolute, though inside)
//   root/out_rel -> ../outside           (relative, escapes)
//   root/out_abs -> <tmp>/outside        (absolute, escapes)
//   root/flink   -> file                 (final link, inside)
//   root/flink_out -> ../outside/secret  (final link, outside)
//   root/dangle  -> ../outside/new       (final link to a missing file outside)
//   outside/secret       "secret"
class ConfinedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root_ + "/sub");
    stdfs::create_directories(outside_);
    Put(root_ + "/file", "inside");
    Put(root_ + "/sub/f", "sub");
    Put(outside_ + "/secret", "secret");
    Link("sub", "in_rel");
    Link(root_ + "/sub", "in_abs");
    Link("../outside", "out_rel");
    Link(outside_, "out_abs");
    Link("file", "flink");
    Link("../outside/secret", "flink_out");
    Link("../outside/new", "dangle");
    auto d = ConfinedDir::Open(root_);
    ASSERT_TRUE(d) << d.error().message();
    dir_ = std::move(*d);
  }
  static void Put(const std::string& path, const std::string& data) { std::ofstream(path) << data; }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + name).c_str()), 0);
  }
  std::vector<std::string> OutsideNames() const { return testsupport::ListDir(outside_); }

  testsupport::TempDir tmpDir_;
  std::string tmp_ = tmpDir_.path(), root_ = tmp_ + "/root", outside_ = tmp_ + "/outside";
  ConfinedDir dir_;
};

TEST_F(ConfinedDirTest, OpenResolvesOnlyBeneathTheRoot) {
  struct Case {
    const char* name;
    std::string rel;
    Error want;  // empty: opens and reads `content`
    std::string content;
  };
  const std::vector<Case> cases = {
      {"plain", "file", {}, "inside"},
      {"dot prefix", "./file", {}, "inside"},
      {"dot-dot staying inside", "sub/../file", {}, "inside"},
      {"link in the middle, inside", "in_rel/f", {}, "sub"},
      {"dot-dot", "../outside/secret", ErrEscapes, ""},
      {"dot-dot after a folder", "sub/../../outside/secret", ErrEscapes, ""},
      {"double dot-dot with empty element", "..//..", ErrEscapes, ""},
      {"absolute path", "/etc/passwd", ErrEscapes, ""},
      {"absolute path to outside", outside_ + "/secret", ErrEscapes, ""},
      {"link in the middle, absolute outside", "out_abs/secret", ErrEscapes, ""},
      {"link in the middle, relative outside", "out_rel/secret", ErrEscapes, ""},
      {"link in the middle, absolute though inside", "in_abs/f", ErrEscapes, ""},
      {"final link to outside", "flink_out", ErrSymlink, ""},
      {"final link to inside", "flink", ErrSymlink, ""},
      {"empty", "", ErrInvalidPath, ""},
      {"NUL byte", std::string("file\0/../x", 10), ErrInvalidPath, ""},
      {"missing", "nope", Errno(ENOENT), ""},
  };
  for (const auto& c : cases) {
    auto f = dir_.OpenFile(c.rel, O_RDONLY);
    if (!c.want) {
      ASSERT_TRUE(f) << c.name << ": " << f.error().message();
      EXPECT_TRUE(fcntl(f->fd(), F_GETFD) & FD_CLOEXEC) << c.name;
      EXPECT_EQ(f->ReadAll(100).value_or("?"), c.content) << c.name;
      continue;
    }
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(Is(f.error(), c.want)) << c.name << ": " << f.error().message();
    EXPECT_NE(As<PathErrorInfo>(f.error()), nullptr) << c.name;
  }
  // A folder opened as one, without creating anything.
  auto d = dir_.OpenFile("sub", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(dir_.OpenFile("file", O_RDONLY | O_DIRECTORY));
}

TEST_F(ConfinedDirTest, CreateNeverLandsOutside) {
  const std::string outsideRels[] = {"out_rel/new", "out_abs/new", "../outside/new", "dangle"};
  for (const auto& rel : outsideRels) {
    auto f = dir_.OpenFile(rel, O_WRONLY | O_CREAT, 0600);
    EXPECT_FALSE(f) << rel;
  }
  // Writing through a final link is refused even when the target exists.
  EXPECT_TRUE(Is(dir_.OpenFile("flink_out", O_WRONLY | O_TRUNC).error(), ErrSymlink));
  EXPECT_EQ(OutsideNames(), std::vector<std::string>{"secret"});
  std::ifstream in(outside_ + "/secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");

  auto f = dir_.OpenFile("sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_FALSE(f->WriteAll("made"));
  EXPECT_EQ(dir_.ReadFile("sub/new", 10).value_or(""), "made");
  EXPECT_TRUE(Is(dir_.OpenFile("sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600).error(), Errno(EEXIST)));
}

TEST_F(ConfinedDirTest, StatFollowsOnlyAFinalLinkThatStaysInside) {
  auto l = dir_.Lstat("flink");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(l->IsSymlink());
  auto s = dir_.Stat("flink");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->IsRegular());
  EXPECT_EQ(s->Size, 6);
  EXPECT_TRUE(Is(dir_.Stat("flink_out").error(), ErrEscapes));
  auto lo = dir_.Lstat("flink_out");
  ASSERT_TRUE(lo);
  EXPECT_TRUE(lo->IsSymlink());
  EXPECT_TRUE(Is(dir_.Lstat("out_abs/secret").error(), ErrEscapes));
  auto self = dir_.Stat(".");
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->SameFile(dir_.info()));
}

TEST_F(ConfinedDirTest, MkdirRemoveRenameStayInside) {
  ASSERT_FALSE(dir_.Mkdir("newdir"));
  auto info = dir_.Lstat("newdir");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsDir());
  EXPECT_TRUE(Is(dir_.Mkdir("newdir"), Errno(EEXIST)));
  EXPECT_FALSE(dir_.Mkdir("in_rel/deeper"));  // through a link that stays inside
  EXPECT_TRUE(stdfs::is_directory(root_ + "/sub/deeper"));

  struct Case {
    const char* name;
    Error err;
    Error want;
  };
  const Case cases[] = {
      {"mkdir above the root", dir_.Mkdir("../made"), ErrEscapes},
      {"mkdir through a link outside", dir_.Mkdir("out_rel/made"), ErrEscapes},
      {"mkdir of the root", dir_.Mkdir("."), ErrInvalidPath},
      {"mkdir of dot-dot", dir_.Mkdir("sub/.."), ErrInvalidPath},
      {"remove outside", dir_.Remove("../outside/secret"), ErrEscapes},
      {"remove through a link", dir_.Remove("out_abs/secret"), ErrEscapes},
      {"remove the root", dir_.Remove("."), ErrInvalidPath},
      {"remove empty", dir_.Remove(""), ErrInvalidPath},
      {"remove a non-empty folder", dir_.Remove("sub"), Errno(ENOTEMPTY)},
      {"rename to outside", dir_.Rename("file", "../outside/stolen"), ErrEscapes},
      {"rename from outside", dir_.Rename("out_rel/secret", "grabbed"), ErrEscapes},
      {"rename into a link outside", dir_.Rename("file", "out_abs/stolen"), ErrEscapes},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Is(c.err, c.want)) << c.name << ": " << c.err.message();
  }
  EXPECT_EQ(OutsideNames(), std::vector<std::string>{"secret"});
  EXPECT_TRUE(stdfs::exists(root_ + "/file"));

  // A final link is removed or renamed itself; its target stays.
  ASSERT_FALSE(dir_.Rename("flink_out", "sub/moved_link"));
  EXPECT_TRUE(stdfs::is_symlink(root_ + "/sub/moved_link"));
  ASSERT_FALSE(dir_.Remove("sub/moved_link"));
  EXPECT_TRUE(stdfs::exists(outside_ + "/secret"));

  ASSERT_FALSE(dir_.Rename("file", "sub/file2"));
  EXPECT_EQ(dir_.ReadFile("sub/file2", 10).value_or(""), "inside");
  ASSERT_FALSE(dir_.Remove("newdir"));
  EXPECT_TRUE(Is(dir_.Lstat("newdir").error(), Errno(ENOENT)));
  Error noreplace = dir_.Rename("sub/file2", "sub/f", RENAME_NOREPLACE);
  EXPECT_TRUE(Is(noreplace, Errno(EEXIST)));
  EXPECT_NE(As<LinkErrorInfo>(noreplace), nullptr);
}

TEST_F(ConfinedDirTest, ChildHandleIsConfinedToItsFolder) {
  auto sub = dir_.OpenDir("sub");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->ReadFile("f", 10).value_or(""), "sub");
  EXPECT_TRUE(Is(sub->OpenFile("../file", O_RDONLY).error(), ErrEscapes));
  EXPECT_TRUE(Is(dir_.OpenDir("in_rel").error(), ErrSymlink));
  EXPECT_TRUE(Is(dir_.OpenDir("file").error(), ErrNotDir));
}

TEST_F(ConfinedDirTest, ReadFileCapsAndRefusesSpecialFiles) {
  EXPECT_EQ(dir_.ReadFile("file", 6).value_or(""), "inside");
  EXPECT_TRUE(Is(dir_.ReadFile("file", 5).error(), ErrTooLarge));
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  EXPECT_TRUE(Is(dir_.ReadFile("fifo", 10).error(), ErrNotRegular));
  EXPECT_TRUE(Is(dir_.ReadFile("sub", 10).error(), ErrNotRegular));
}

TEST_F(ConfinedDirTest, RootMustBeARealFolder) {
  ASSERT_EQ(symlink(root_.c_str(), (tmp_ + "/rootlink").c_str()), 0);
  EXPECT_TRUE(Is(ConfinedDir::Open(tmp_ + "/rootlink").error(), ErrSymlink));
  EXPECT_TRUE(Is(ConfinedDir::Open(root_ + "/file").error(), ErrNotDir));
  EXPECT_TRUE(Is(ConfinedDir::Open(tmp_ + "/none").error(), Errno(ENOENT)));
  EXPECT_TRUE(fcntl(dir_.fd(), F_GETFD) & FD_CLOEXEC);
}

long NoOpenat2(int, const char*, void*, size_t) {
  errno = ENOSYS;
  return -1;
}

TEST_F(ConfinedDirTest, KernelWithoutOpenat2FailsClearly) {
  auto previous = detail::SetOpenat2ForTesting(&NoOpenat2);
  auto f = dir_.OpenFile("file", O_RDONLY);
  Error mk = dir_.Mkdir("x");
  detail::SetOpenat2ForTesting(previous);
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrNoOpenat2));
  EXPECT_NE(f.error().message().find("openat2 is not available"), std::string::npos) << f.error().message();
  EXPECT_TRUE(Is(mk, ErrNoOpenat2));
  EXPECT_FALSE(stdfs::exists(root_ + "/x"));
}

TEST_F(ConfinedDirTest, PermissionRefusalAsAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_EQ(chmod(tmp_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ + "/file").c_str(), 0600), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    auto d = ConfinedDir::Open(root_);
    if (!d) _exit(1);
    if (!Is(d->OpenFile("file", O_RDONLY).error(), Errno(EACCES))) _exit(2);
    if (!Is(d->Mkdir("mine"), Errno(EACCES))) _exit(3);
    if (!d->ReadFile("sub/f", 10)) _exit(4);  // world-readable stays readable
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace base::fs
