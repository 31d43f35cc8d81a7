// Listing, folder paths and link-following opens of ConfinedDir.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/confined_dir.h"
#include "testsupport/temp_dir.h"

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

// <tmp>/root is the confined folder:
//   root/b.txt, root/a.txt, root/.hidden, root/sub/f
//   root/lsub  -> sub                    (relative link to a folder inside)
//   root/lfile -> sub/f                  (relative link to a file inside)
//   root/labs  -> <tmp>/root/sub/f       (absolute, refused)
//   root/lout  -> ../outside/secret      (climbs out, refused)
//   root/fifo                            (named pipe)
class ConfinedDirWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root_ + "/sub");
    stdfs::create_directories(tmp_ + "/outside");
    Put(root_ + "/b.txt", "b");
    Put(root_ + "/a.txt", "a");
    Put(root_ + "/.hidden", "h");
    Put(root_ + "/sub/f", "sub-f");
    Put(tmp_ + "/outside/secret", "secret");
    ASSERT_EQ(symlink("sub", (root_ + "/lsub").c_str()), 0);
    ASSERT_EQ(symlink("sub/f", (root_ + "/lfile").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/sub/f").c_str(), (root_ + "/labs").c_str()), 0);
    ASSERT_EQ(symlink("../outside/secret", (root_ + "/lout").c_str()), 0);
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    auto d = ConfinedDir::Open(root_);
    ASSERT_TRUE(d) << d.error().message();
    dir_ = std::move(*d);
  }
  static void Put(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

  testsupport::TempDir tmpDir_;
  std::string tmp_ = tmpDir_.path(), root_ = tmp_ + "/root";
  ConfinedDir dir_;
};

TEST_F(ConfinedDirWalkTest, ListsInNameOrderWithoutFollowingEntries) {
  auto list = dir_.ReadDirSorted(".");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a.txt", "b.txt", "fifo", "labs", "lfile", "lout", "lsub", "sub"}));
  auto type = [&](const std::string& n) {
    for (const auto& e : *list)
      if (e.Name == n) return e.Type;
    return mode_t{0};
  };
  EXPECT_TRUE(S_ISLNK(type("lsub")));  // described, not followed
  EXPECT_TRUE(S_ISDIR(type("sub")));
  EXPECT_TRUE(S_ISREG(type("a.txt")));
  EXPECT_TRUE(S_ISFIFO(type("fifo")));

  // A link to a folder beneath the root may be listed through; one leaving it
  // may not; a file is no folder.
  auto viaLink = dir_.ReadDirSorted("lsub");
  ASSERT_TRUE(viaLink) << viaLink.error().message();
  ASSERT_EQ(viaLink->size(), 1u);
  EXPECT_EQ((*viaLink)[0].Name, "f");
  EXPECT_TRUE(Is(dir_.ReadDirSorted("../outside").error(), ErrEscapes));
  EXPECT_TRUE(Is(dir_.ReadDirSorted("a.txt").error(), ErrNotDir));
  EXPECT_TRUE(Is(dir_.ReadDirSorted("missing").error(), Errno(ENOENT)));
}

TEST_F(ConfinedDirWalkTest, MkdirAllMakesMissingFoldersOnly) {
  ASSERT_FALSE(dir_.MkdirAll("x/y/z", 0700));
  for (const char* p : {"/x", "/x/y", "/x/y/z"}) {
    SCOPED_TRACE(p);
    struct stat st;
    ASSERT_EQ(::lstat((root_ + p).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(dir_.MkdirAll("x/y", 0700));    // existing folders are fine
  EXPECT_FALSE(dir_.MkdirAll(".", 0700));
  EXPECT_FALSE(dir_.MkdirAll("lsub/new", 0700));  // through a link that stays inside
  EXPECT_TRUE(stdfs::is_directory(root_ + "/sub/new"));

  EXPECT_TRUE(Is(dir_.MkdirAll("a.txt/q", 0700), ErrNotDir));
  EXPECT_TRUE(Is(dir_.MkdirAll("../outside/new", 0700), ErrEscapes));
  EXPECT_TRUE(Is(dir_.MkdirAll("/abs", 0700), ErrEscapes));
  EXPECT_FALSE(stdfs::exists(tmp_ + "/outside/new"));
}

TEST_F(ConfinedDirWalkTest, FollowingOpensStayBeneathTheRoot) {
  // The plain open refuses every final link; the following one takes those
  // that stay inside.
  EXPECT_TRUE(Is(dir_.OpenFile("lfile", O_RDONLY).error(), ErrSymlink));
  auto f = dir_.ReadFileFollow("lfile", 1024);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, "sub-f");
  struct Case {
    const char* rel;
    Error want;
  };
  for (const Case& c : {Case{"labs", ErrEscapes}, Case{"lout", ErrEscapes}, Case{"fifo", ErrNotRegular},
                        Case{"sub", ErrNotRegular}}) {
    SCOPED_TRACE(c.rel);
    auto r = dir_.ReadFileFollow(c.rel, 1024);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().message();
  }

  auto child = dir_.OpenDirFollow("lsub");
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_TRUE(child->info().SameFile(*dir_.Lstat("sub")));
  EXPECT_TRUE(Is(child->OpenFile("../a.txt", O_RDONLY).error(), ErrEscapes));  // confined to the child

  // Writing through a link that stays inside changes its target.
  auto w = dir_.OpenFileFollow("lfile", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE(w->WriteAll(std::string_view("new")));
  EXPECT_EQ(*dir_.ReadFile("sub/f", 1024), "new");
  EXPECT_TRUE(Is(dir_.OpenFileFollow("lout", O_WRONLY | O_TRUNC).error(), ErrEscapes));
  EXPECT_EQ(*ReadFile(tmp_ + "/outside/secret", 1024), "secret");
}

}  // namespace
}  // namespace base::fs
