#include "internal/sandbox/temp_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "internal/sandbox/driver.h"
#include "internal/sandbox/sandbox_testing.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace ostrel::sandbox {
namespace {

// Another local user plants the root's name in the shared temporary folder
// before this user's service makes it: the user's commands still get a
// private 0700 folder of their own, and the planted entry is left alone.
TEST(SessionTempRoot, PlantedRootsLeaveAPrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another user needs root to hand entries over";
  constexpr uid_t other = 4242;
  const uid_t me = ::geteuid();
  struct Case {
    std::string Name;
    std::function<void(const std::string& root, const std::string& shared)> Plant;
  };
  const std::vector<Case> cases = {
      {"another user's folder",
       [](const std::string& root, const std::string&) {
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(::chown(root.c_str(), other, other), 0);
       }},
      {"a link",
       [](const std::string& root, const std::string& shared) {
         std::filesystem::create_directory(shared + "/trap");
         ASSERT_EQ(::chown((shared + "/trap").c_str(), other, other), 0);
         ASSERT_EQ(::chmod((shared + "/trap").c_str(), 0777), 0);
         ASSERT_EQ(::symlink((shared + "/trap").c_str(), root.c_str()), 0);
         ASSERT_EQ(::lchown(root.c_str(), other, other), 0);
       }},
      {"a FIFO",
       [](const std::string& root, const std::string&) {
         ASSERT_EQ(::mkfifo(root.c_str(), 0666), 0);
         ASSERT_EQ(::chown(root.c_str(), other, other), 0);
       }},
      {"a 0777 folder",
       [](const std::string& root, const std::string&) {
         ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
         ASSERT_EQ(::chown(root.c_str(), other, other), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);  // like /tmp
    testsupport::ScopedEnv env("TMPDIR", shared.path());
    const std::string preferred = PreferredTempRoot(me);
    EXPECT_EQ(preferred, shared.Join("ostrel-sessions-" + std::to_string(me)));
    c.Plant(preferred, shared.path());
    struct stat before {};
    ASSERT_EQ(::lstat(preferred.c_str(), &before), 0);

    EXPECT_TRUE(base::Is(CheckTempRoot(preferred, me, false), ErrTempRootRefused));
    auto root = SessionTempRoot(me);
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_NE(*root, preferred);
    EXPECT_EQ(base::fs::SplitPath(*root).first, shared.path());
    struct stat st {};
    ASSERT_EQ(::lstat(root->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, me);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(SessionTempRoot(me).value_or(""), *root) << "the same folder for the rest of the run";
    struct stat after {};
    ASSERT_EQ(::lstat(preferred.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "the planted entry is left alone";
    EXPECT_EQ(after.st_uid, other);

    // A command of the session prepares in a private folder inside it.
    testsupport::TempDir home;
    Session s = testing::LayOut(home.path());
    s.Temp = *root + "/s1";
    LinuxProbe probe([](const base::Context&) { return LinuxSupport{.Bwrap = "/usr/bin/bwrap"}; });
    Seatbelt drv({.Goos = "linux", .Linux = &probe});
    auto p = drv.Prepare(base::Context::Background(), s, {"/bin/true"}, {});
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_EQ(::lstat(s.Temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, me);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (std::filesystem::exists(shared.path() + "/trap")) {
      EXPECT_TRUE(std::filesystem::is_empty(shared.path() + "/trap"));
    }
    (void)drv.Cleanup(base::Context::Background(), "s1");
  }
}

// The user's own folder is taken as it is (its mode closed to 0700); a
// private TMPDIR keeps the plain name.
TEST(SessionTempRoot, OwnFolders) {
  testsupport::TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  testsupport::ScopedEnv env("TMPDIR", shared.path());
  const uid_t me = ::geteuid();
  const std::string preferred = PreferredTempRoot(me);
  ASSERT_EQ(::mkdir(preferred.c_str(), 0755), 0);
  auto root = SessionTempRoot(me);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, preferred);
  struct stat st {};
  ASSERT_EQ(::stat(preferred.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  testsupport::TempDir mine;
  ASSERT_EQ(::chmod(mine.path().c_str(), 0700), 0);
  testsupport::ScopedEnv own("TMPDIR", mine.path());
  EXPECT_EQ(PreferredTempRoot(me), mine.Join("ostrel-sessions"));
}

}  // namespace
}  // namespace ostrel::sandbox
