// Removing a tree below a ConfinedDir without following links.
#include <gtest/gtest.h>
#include <sys/stat.h>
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
