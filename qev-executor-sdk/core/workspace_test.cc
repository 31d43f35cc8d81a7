#include "qev-executor-sdk/core/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using ::testing::HasSubstr;

struct stat statOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(Workspace, FolderNamesAndThePattern) {
  struct Case {
    std::string id, name;
  } cases[] = {
      {"sess_01.A-b", "sess_01.A-b"},
      {"a/b", "_612f62"},
      {"612f62", "612f62"},  // a valid id never names an encoded folder
      {"..", "_2e2e"},
      {"../../etc", "_2e2e2f2e2e2f657463"},
      {"_x", "_5f78"},
      {"_5f78", "_5f35663738"},
      {std::string(128, 'a'), std::string(128, 'a')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(workspaceName(c.id), c.name);
    EXPECT_EQ(workspaceFolder("/w", "cloud", c.id), "/w/cloud/" + c.name);
  }
  std::string hex = "_";
  for (int i = 0; i < 129; ++i) hex += "61";
  EXPECT_EQ(workspaceName(std::string(129, 'a')), hex);  // one too long
  EXPECT_EQ(workspaceFolder("/w/", "acp", "s"), "/w/acp/s");
  EXPECT_FALSE(validSessionID(""));
  EXPECT_FALSE(validSessionID("-a"));
  EXPECT_FALSE(validSessionID("a b"));
  EXPECT_TRUE(validSessionID("cloud"));
}

TEST(Workspace, Within) {
  EXPECT_TRUE(pathWithin("/a/b", "/a/b"));
  EXPECT_TRUE(pathWithin("/a/b", "/a/b/c"));
  EXPECT_FALSE(pathWithin("/a/b", "/a/bc"));
  EXPECT_FALSE(pathWithin("/a/b", "/a"));
  EXPECT_TRUE(pathWithin("/", "/x"));
}

TEST(Workspace, ResolveStaysInsideWithoutFollowingLinks) {
  testsupport::TempDir dir;
  std::string ws = dir.Join("ws");
  std::filesystem::create_directory(ws);
  std::filesystem::create_directory_symlink("/etc", ws + "/out");
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"", ws},
      {"sub/x", ws + "/sub/x"},
      {ws + "//a/./b", ws + "/a/b"},
      {"out/passwd", ws + "/out/passwd"},  // links are not followed
      {"../x", ""},
      {"sub/../..", ""},
      {"/etc", ""},
      {dir.Join("wsx"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = resolveInWorkspace(ws, c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "path \"" + c.in + "\" is outside the session workspace");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Workspace, ResolveCwdFollowsLinksAndKeepsToTheWorkspace) {
  testsupport::TempDir dir;
  std::string real = std::filesystem::canonical(dir.path()).string();
  std::string root = dir.Join("root");
  std::string ws = root + "/cloud/s1";
  std::filesystem::create_directories(ws + "/sub");
  std::filesystem::create_directory_symlink(root, dir.Join("alias"));
  std::filesystem::create_directory_symlink(dir.path(), ws + "/escape");
  std::filesystem::create_directory_symlink(ws, dir.Join("wslink"));
  std::vector<std::string> roots = {root, "/nonexistent-alias"};
  std::string wsReal = real + "/root/cloud/s1";
  struct Case {
    std::string cwd;
    std::string want;   // the answer, or
    std::string error;  // the error's beginning
  } cases[] = {
      {"", wsReal, ""},
      {"sub", wsReal + "/sub", ""},
      {ws + "/sub", wsReal + "/sub", ""},
      {dir.Join("wslink") + "/sub", wsReal + "/sub", ""},  // through a link to the workspace
      {root, wsReal, ""},                                   // the work root means the workspace
      {dir.Join("alias"), wsReal, ""},                      // so does a link to it
      {"sub/../..", "", "cwd must be under the executor work root"},
      {"escape", "", "cwd must be under the executor work root"},
      {"missing", "", "cwd: "},
      {"/", "", "cwd must be under the executor work root"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    auto r = resolveCwd(ws, roots, c.cwd);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error));
    }
  }
  auto missing = resolveCwd(dir.Join("gone"), roots, "");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("work root: "));
  auto noFile = resolveCwd(ws, roots, "missing");
  EXPECT_THAT(noFile.error().message(), HasSubstr("No such file or directory"));

  EXPECT_TRUE(isWorkRoot(roots, dir.Join("alias")));
  EXPECT_FALSE(isWorkRoot(roots, ws));
  EXPECT_FALSE(isWorkRoot({}, root));
}

TEST(Workspace, CreateSetsModesAndLeavesExistingFoldersAlone) {
  testsupport::TempDir dir;
  ::umask(022);
  std::string ws = dir.Join("root/cloud/s1");
  ASSERT_FALSE(createWorkspace(ws, std::nullopt, false));
  EXPECT_EQ(statOf(dir.Join("root")).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(ws).st_mode & 07777, 0700u);

  std::string ws2 = dir.Join("root2/cloud/s1");
  ASSERT_FALSE(createWorkspace(ws2, std::nullopt, true));
  EXPECT_EQ(statOf(dir.Join("root2")).st_mode & 07777, 0711u);
  EXPECT_EQ(statOf(dir.Join("root2/cloud")).st_mode & 07777, 0711u);
  EXPECT_EQ(statOf(ws2).st_mode & 07777, 0700u);

  // An existing folder keeps its mode.
  ::chmod(ws.c_str(), 0750);
  ASSERT_FALSE(createWorkspace(ws, RunAs{.UID = 1, .GID = 1}, true));
  EXPECT_EQ(statOf(ws).st_mode & 07777, 0750u);

  // A path that cannot be tested is reported as it is.
  std::filesystem::path file = dir.Join("file");
  { FILE* f = fopen(file.c_str(), "w"); fclose(f); }
  auto err = createWorkspace(dir.Join("file/x/y"), std::nullopt, false);
  EXPECT_TRUE(err);
}

TEST(Workspace, CreateHandsTheWorkspaceToTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  testsupport::TempDir dir;
  RunAs nobody{.UID = 65534, .GID = 65534};
  std::string ws = dir.Join("root/cloud/s1");
  ASSERT_FALSE(createWorkspace(ws, nobody, true));
  auto mid = statOf(dir.Join("root/cloud"));
  EXPECT_EQ(mid.st_uid, 0u);
  EXPECT_EQ(mid.st_mode & 07777, 0711u);
  auto w = statOf(ws);
  EXPECT_EQ(w.st_uid, 65534u);
  EXPECT_EQ(w.st_gid, 65534u);
  EXPECT_EQ(w.st_mode & 07777, 0700u);

  // Without a per-session account every created folder goes to RunAs.
  std::string ws2 = dir.Join("r2/cloud/s1");
  ASSERT_FALSE(createWorkspace(ws2, nobody, false));
  EXPECT_EQ(statOf(dir.Join("r2/cloud")).st_uid, 65534u);
  EXPECT_EQ(statOf(dir.Join("r2/cloud")).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(ws2).st_uid, 65534u);

  // An existing workspace owned by another account is left unchanged.
  ASSERT_EQ(::chown(ws.c_str(), 123, 123), 0);
  ASSERT_FALSE(createWorkspace(ws, nobody, true));
  EXPECT_EQ(statOf(ws).st_uid, 123u);
}

}  // namespace
}  // namespace qevexecutor
