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

// root/file, root/dir, root/flink -> ../outside (a final link), outside.
class ConfinedDirOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root_ + "/dir");
    std::ofstream(root_ + "/file") << "x";
    std::ofstream(outside_) << "secret";
    stdfs::create_symlink("../outside", root_ + "/flink");
    ::chmod(outside_.c_str(), 0600);
    dir_ = ConfinedDir::Open(root_).value();
  }
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  testsupport::TempDir tmp_;
  std::string root_ = tmp_.path() + "/root";
  std::string outside_ = tmp_.path() + "/outside";
  ConfinedDir dir_;
};

TEST_F(ConfinedDirOwnerTest, ModeChangesActOnTheEntryAndRefuseLinks) {
  struct Case {
    const char* rel;
    mode_t mode;
  } cases[] = {{"file", 0444}, {"dir", 0750}, {".", 0700}, {"dir/../file", 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    ASSERT_FALSE(dir_.Chmod(c.rel, c.mode));
    EXPECT_EQ(statOf(root_ + "/" + c.rel).st_mode & 07777, c.mode);
  }
  EXPECT_TRUE(Is(dir_.Chmod("flink", 0777), ErrSymlink));
  EXPECT_TRUE(Is(dir_.Chmod("../outside", 0777), ErrEscapes));
  EXPECT_EQ(statOf(outside_).st_mode & 07777, 0600u);
  EXPECT_TRUE(Is(dir_.Chmod("missing", 0700), Errno(ENOENT)));
}

TEST_F(ConfinedDirOwnerTest, OwnerChangesActOnTheEntryAndRefuseLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing files to another account needs root";
  ASSERT_FALSE(dir_.Chown("file", 65534, 65534));
  EXPECT_EQ(statOf(root_ + "/file").st_uid, 65534u);
  EXPECT_EQ(statOf(root_ + "/file").st_gid, 65534u);
  // -1 keeps the owner and changes only the group.
  ASSERT_FALSE(dir_.Chown(".", static_cast<uid_t>(-1), 65534));
  EXPECT_EQ(statOf(root_).st_uid, 0u);
  EXPECT_EQ(statOf(root_).st_gid, 65534u);
  EXPECT_TRUE(Is(dir_.Chown("flink", 65534, 65534), ErrSymlink));
  EXPECT_EQ(statOf(outside_).st_uid, 0u);
  EXPECT_EQ(statOf(root_ + "/flink").st_uid, 0u);
}

}  // namespace
}  // namespace base::fs
