#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/confined_dir.h"
#include "testsupport/temp_dir.h"

namespace base::fs {
namespace {

namespace sfs = std::filesystem;

template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Beneath the root, the plain handle follows a link that stays inside; the
// no-symlinks handle refuses every link, wherever it sits in the path.
TEST(ConfinedDirNoSymlinksTest, EveryLinkIsRefused) {
  testsupport::TempDir tmp;
  sfs::create_directories(tmp.Join("real/sub"));
  std::ofstream(tmp.Join("real/file.txt")) << "x";
  sfs::create_directory_symlink("real", tmp.Join("dirlink"));
  sfs::create_symlink("real/file.txt", tmp.Join("filelink"));

  auto plain = ConfinedDir::Open(tmp.path());
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->NoSymlinks());
  EXPECT_TRUE(plain->Lstat("dirlink/file.txt").has_value());

  auto strict = ConfinedDir::OpenNoSymlinks(tmp.path());
  ASSERT_TRUE(strict.has_value());
  EXPECT_TRUE(strict->NoSymlinks());
  struct Case {
    std::string name;
    Error err;
  };
  std::vector<Case> cases = {
      {"lstat through a folder link", errOf(strict->Lstat("dirlink/file.txt"))},
      {"stat of a final link", errOf(strict->Stat("filelink"))},
      {"open through a folder link", errOf(strict->OpenFile("dirlink/file.txt", O_RDONLY))},
      {"create through a folder link",
       errOf(strict->OpenFile("dirlink/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600))},
      {"mkdir through a folder link", strict->Mkdir("dirlink/newdir")},
      {"rename into a folder link", strict->Rename("real/file.txt", "dirlink/moved.txt")},
      {"open a folder through a link", errOf(strict->OpenDir("dirlink"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_TRUE(Is(c.err, ErrSymlink)) << c.err.message();
  }
  EXPECT_FALSE(sfs::exists(tmp.Join("real/new.txt")));
  EXPECT_FALSE(sfs::exists(tmp.Join("real/newdir")));
  EXPECT_TRUE(sfs::exists(tmp.Join("real/file.txt")));

  // A final link is still described, not followed, and can be removed.
  auto info = strict->Lstat("filelink");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->IsSymlink());
  // Plain paths work as before, and folders opened through it keep the mode.
  EXPECT_TRUE(strict->OpenFile("real/file.txt", O_RDONLY).has_value());
  auto sub = strict->OpenDir("real");
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(sub->NoSymlinks());
  sfs::create_directory_symlink("sub", tmp.Join("real/sublink"));
  EXPECT_TRUE(Is(sub->Mkdir("sublink/x"), ErrSymlink));
  EXPECT_FALSE(strict->Remove("filelink"));
  EXPECT_FALSE(sfs::is_symlink(tmp.Join("filelink")));
}

// A plain handle gives a strict one on the same folder; the plain one keeps
// following links that stay inside.
TEST(ConfinedDirNoSymlinksTest, APlainHandleGivesAStrictOne) {
  testsupport::TempDir tmp;
  sfs::create_directories(tmp.Join("real"));
  std::ofstream(tmp.Join("real/file.txt")) << "x";
  sfs::create_symlink("real/file.txt", tmp.Join("filelink"));
  auto plain = ConfinedDir::Open(tmp.path());
  ASSERT_TRUE(plain.has_value());
  auto strict = plain->WithoutSymlinks();
  ASSERT_TRUE(strict.has_value());
  EXPECT_TRUE(strict->NoSymlinks());
  EXPECT_EQ(strict->info().Ino, plain->info().Ino);
  EXPECT_TRUE(Is(errOf(strict->OpenFileFollow("filelink", O_RDONLY)), ErrSymlink));
  EXPECT_TRUE(strict->OpenFile("real/file.txt", O_RDONLY).has_value());
  EXPECT_TRUE(plain->OpenFileFollow("filelink", O_RDONLY).has_value());
}

}  // namespace
}  // namespace base::fs
