// Removing a tree below a ConfinedDir without following links.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/confined_dir.h"
#include "testsupport/temp_dir.h"

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

void put(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}

class ConfinedDirRemoveAllTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  stdfs::path root_ = stdfs::path(tmp_.path()) / "root";
  stdfs::path outside_ = stdfs::path(tmp_.path()) / "outside";
};

TEST_F(ConfinedDirRemoveAllTest, RemovesTheTreeAndOnlyTheLinksInIt) {
  put(outside_ / "keep" / "f.txt", "keep");
  put(root_ / "t" / "a.txt", "a");
  put(root_ / "t" / "d1" / "d2" / "b.txt", "b");
  stdfs::create_directories(root_ / "t" / "empty");
  stdfs::create_directory_symlink(outside_ / "keep", root_ / "t" / "d1" / "to-outside");
  stdfs::create_symlink(outside_ / "keep" / "f.txt", root_ / "t" / "file-link");
  stdfs::create_symlink("d1", root_ / "t" / "inner-link");
  ASSERT_EQ(::mkfifo((root_ / "t" / "d1" / "pipe").c_str(), 0600), 0);
  put(root_ / "other.txt", "stays");

  auto dir = ConfinedDir::Open(root_.string()).value();
  auto err = dir.RemoveAll("t");
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "t")));
  EXPECT_TRUE(stdfs::exists(root_ / "other.txt"));
  EXPECT_TRUE(stdfs::exists(outside_ / "keep" / "f.txt"));

  // A missing entry is no error; a file or a link alone is removed as itself.
  EXPECT_FALSE(dir.RemoveAll("t"));
  stdfs::create_directory_symlink(outside_ / "keep", root_ / "lnk");
  EXPECT_FALSE(dir.RemoveAll("lnk"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "lnk")));
  EXPECT_TRUE(stdfs::exists(outside_ / "keep" / "f.txt"));
  EXPECT_FALSE(dir.RemoveAll("other.txt"));
  EXPECT_FALSE(stdfs::exists(root_ / "other.txt"));

  EXPECT_TRUE(Is(dir.RemoveAll("."), ErrInvalidPath));
  EXPECT_TRUE(Is(dir.RemoveAll("../outside"), ErrEscapes));
  EXPECT_TRUE(stdfs::exists(outside_ / "keep"));
}

// A file system mounted inside the tree (a session's bind mount, say) is
// someone else's: the removal stops at it and leaves its files. The mount
// lives in a child's own mount namespace, gone when the child ends.
TEST_F(ConfinedDirRemoveAllTest, StopsAtAnotherFileSystem) {
  put(root_ / "t" / "a.txt", "a");
  stdfs::create_directories(root_ / "t" / "d" / "mnt");
  stdfs::create_directories(root_ / "whole");
  const std::string mnt = (root_ / "t" / "d" / "mnt").string();
  const std::string whole = (root_ / "whole").string();
  const std::string kept = (root_ / "t" / "d" / "mnt" / "keep.txt").string();
  const std::string keptWhole = (root_ / "whole" / "keep.txt").string();
  const std::string rootPath = root_.string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(77);
    if (::mount("tmpfs", whole.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(77);
    std::ofstream(kept) << "theirs";
    std::ofstream(keptWhole) << "theirs";
    auto dir = ConfinedDir::Open(rootPath);
    if (!dir) ::_exit(10);
    Error err = dir->RemoveAll("t");
    if (!Is(err, Errno(EXDEV))) ::_exit(11);
    if (!stdfs::exists(kept)) ::_exit(12);
    // A tree that is itself a mount point is not entered either.
    if (!Is(dir->RemoveAll("whole"), Errno(EXDEV))) ::_exit(13);
    if (!stdfs::exists(keptWhole)) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConfinedDirRemoveAllTest, DeepTreesNeedFewDescriptors) {
  // Deeper than any path the kernel would take in one piece.
  stdfs::create_directories(root_);
  auto dir = ConfinedDir::Open(root_.string()).value();
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::mkdirat(fd, "deep", 0700), 0);
  int cur = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(fd);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(::mkdirat(cur, "dddddddddd", 0700), 0);
    int next = ::openat(cur, "dddddddddd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    if (i % 50 == 0) {
      int f = ::openat(cur, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ::close(f);
    }
    ::close(cur);
    cur = next;
  }
  ::close(cur);
  auto err = dir.RemoveAll("deep");
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(stdfs::exists(root_ / "deep"));
}

}  // namespace
}  // namespace base::fs
