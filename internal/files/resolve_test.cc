#include "internal/files/resolve.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/files/errors.h"
#include "internal/files/files_testing.h"

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;
using testing::Real;

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"work/src", "home", "sf/as1/uploads", "sf/as1/outputs", "elsewhere/deep"})
      fs::create_directories(tmp.Join(d));
    root = Real(tmp.Join("work"));
    home = Real(tmp.Join("home"));
    uploads = Real(tmp.Join("sf/as1/uploads"));
    outputs = Real(tmp.Join("sf/as1/outputs"));
    s.Folder.Root = root;
  }
  base::Result<Target> resolve(std::string_view raw) { return Resolve(&s, uploads, outputs, home, raw); }

  testsupport::TempDir tmp;
  std::string root, home, uploads, outputs;
  admission::Session s;
};

TEST_F(ResolveTest, ZonesBasesAndKinds) {
  // Uploads inside the session folder: zone order puts uploads first.
  fs::create_directories(root + "/att");
  std::string innerUploads = Real(root + "/att");
  fs::create_directory_symlink(Real(tmp.Join("elsewhere")), root + "/out-link");
  struct Case {
    std::string raw, uploadsDir;
    Zone zone;
    std::string base, rel, kind;
    bool prot;
  };
  std::string other = Real(tmp.Join("elsewhere"));
  std::vector<Case> cases = {
      {"src/main.c", uploads, ZoneRoot, root, "src/main.c", "relative", false},
      {"src/.Git/Config", uploads, ZoneRoot, root, "src/.Git/Config", "relative", true},
      {"./a//b/../c.txt", uploads, ZoneRoot, root, "a/c.txt", "relative", false},
      {"../elsewhere/x.txt", uploads, ZoneOutside, other, "x.txt", "relative", false},
      {"../elsewhere/new/dir/x.txt", uploads, ZoneOutside, other, "new/dir/x.txt", "relative", false},
      {"out-link/deep/y", uploads, ZoneOutside, other + "/deep", "y", "relative", false},
      {outputs + "/.git/config", uploads, ZoneOutputs, outputs, ".git/config", "absolute", false},
      {outputs + "/missing/part/r.txt", uploads, ZoneOutputs, outputs, "missing/part/r.txt", "absolute", false},
      {uploads + "/a.pdf", uploads, ZoneUploads, uploads, "a.pdf", "absolute", false},
      {root + "/att/a.pdf", innerUploads, ZoneUploads, innerUploads, "a.pdf", "absolute", false},
      {"~/notes.txt", uploads, ZoneOutside, home, "notes.txt", "home", false},
      {"~/../x", uploads, ZoneOutside, Real(tmp.path()), "x", "home", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto t = Resolve(&s, c.uploadsDir, outputs, home, c.raw);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->Zone, c.zone);
    EXPECT_EQ(t->Base, c.base);
    EXPECT_EQ(t->Rel, c.rel);
    EXPECT_EQ(t->Abs, c.base + "/" + c.rel);
    EXPECT_EQ(t->Kind, c.kind);
    EXPECT_EQ(t->Protected, c.prot);
  }
}

TEST_F(ResolveTest, Refusals) {
  fs::create_symlink(tmp.Join("nowhere"), root + "/dangling");
  const std::string dir = "The path is a directory.";
  const std::string tilde = "Only ~/ is supported for the home folder; ~user and a bare ~ are not.";
  struct Case {
    std::string raw, message;
  };
  std::vector<Case> cases = {
      {"", "The path is empty or not valid."},
      {std::string("a\0b", 3), "The path is empty or not valid."},
      {"~", tilde},
      {"~user/x", tilde},
      {"~/", dir},
      {"~/./.", dir},
      {"/", dir},
      {"/..", dir},
      {outputs, dir},
      {outputs + "/", dir},
      {".", dir},
      {"dangling/x", "The path cannot be resolved (a link in it is broken)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto t = resolve(c.raw);
    ASSERT_FALSE(t.has_value());
    ASSERT_NE(errorOf(t.error()), nullptr);
    EXPECT_EQ(errorOf(t.error())->Code, "invalid_path");
    EXPECT_EQ(t.error().message(), c.message);
  }
  admission::Session relative;
  relative.Folder.Root = "work";
  for (auto [sess, h] : {std::pair<const admission::Session*, std::string>{nullptr, home}, {&relative, home},
                         {&s, "home"}}) {
    auto t = Resolve(sess, uploads, outputs, h, "a.txt");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "The session folder is not available for this transfer.");
  }
}

TEST(ProtectedRelTest, NamesAtAnyDepthAndCase) {
  struct Case {
    std::string rel;
    bool want;
  };
  std::vector<Case> cases = {
      {"docs/.GIT/hooks/pre-commit", true}, {"a/.bashrc", true},   {"agents.md", true},
      {".vscode", true},                    {".idea/x/y", true},   {".git/config", true},
      {"x.bashrc", false},                  {".gitconfig", false}, {".git/configs", false},
      {".git", false},                      {"", false},           {"src/CLAUDE.md", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(ProtectedRel(c.rel), c.want);
  }
}

TEST(ProtectedInFolderTest, LinksAreFollowedBelowTheRoot) {
  testsupport::TempDir tmp;
  std::string root = Real(tmp.path());
  testing::WriteText(root + "/.envrc", "x");
  fs::create_symlink(root + "/.envrc", root + "/harmless");
  fs::create_symlink(root + "/nowhere", root + "/broken");
  testing::WriteText(root + "/plain.txt", "p");
  EXPECT_TRUE(ProtectedInFolder(root, "harmless"));
  EXPECT_TRUE(ProtectedInFolder(root, ".envrc"));
  EXPECT_FALSE(ProtectedInFolder(root, "plain.txt"));
  EXPECT_FALSE(ProtectedInFolder(root, "new/file.txt"));
  EXPECT_FALSE(ProtectedInFolder(root, "."));
  EXPECT_FALSE(ProtectedInFolder(root, "../outside"));
  EXPECT_TRUE(ProtectedInFolder(root, "broken/x"));
}

TEST(WithinTest, ByBytes) {
  EXPECT_TRUE(within("/a", "/a"));
  EXPECT_TRUE(within("/a", "/a/b"));
  EXPECT_FALSE(within("/a", "/ab"));
  EXPECT_FALSE(within("/a", "/A/b"));
  EXPECT_TRUE(within("/", "/x"));
  EXPECT_FALSE(within("/a/b", "/a"));
}

}  // namespace
}  // namespace ostrel::files
