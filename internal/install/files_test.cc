#include "internal/install/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testsupport/temp_dir.h"

namespace ostrel::install {
namespace {

using testsupport::TempDir;

void putFile(const std::string& path, std::string_view data) {
  ASSERT_FALSE(base::fs::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755));
  ASSERT_FALSE(base::fs::WriteFileAtomic(path, data, {.Mode = 0644, .Sync = false}));
}

std::string fileText(const std::string& path) {
  auto r = base::fs::ReadFile(path, 1 << 26);
  return r ? *r : std::string("<missing>");
}

TEST(UninstallPieces, Removable) {
  const std::string h = "/home/someone";
  struct Case {
    std::string Folder;
    bool Want;
  };
  const Case cases[] = {
      {"/home/someone", false},        {"/home/someone/", false},       {"/home/someone/x", false},
      {"/home", false},                {"/", false},                    {"relative/a/b", false},
      {"/var/tmp", false},             {"/home/someone/x/y", true},     {"/var/lib/ostrel", true},
      {"/home/someone/x/../y", false}, {"/home/someone2/a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Folder);
    EXPECT_EQ(Removable(c.Folder, h), c.Want);
  }
}

TEST(UpdatePieces, CopyStateMirrorsTheFileSet) {
  TempDir d;
  putFile(d.Join("state.db"), "db");
  putFile(d.Join("state.db-shm"), "shm");
  putFile(d.Join("state.db.bak-wal"), "stale wal");
  ASSERT_FALSE(CopyState(d.path(), "state.db", "state.db.bak"));
  EXPECT_EQ(fileText(d.Join("state.db.bak")), "db");
  EXPECT_EQ(fileText(d.Join("state.db.bak-shm")), "shm");
  EXPECT_FALSE(std::filesystem::exists(d.Join("state.db.bak-wal")));
  struct stat st{};
  ASSERT_EQ(::stat(d.Join("state.db.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace ostrel::install
