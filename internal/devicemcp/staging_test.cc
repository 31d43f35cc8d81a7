#include "internal/devicemcp/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "internal/devicemcp/registry.h"
#include "testsupport/temp_dir.h"

namespace ostrel::devicemcp {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void stageWrite(const std::string& path, const std::string& data) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path) << data;
}

// Every file below root, relative, sorted.
std::vector<std::string> stagedFiles(const std::string& root) {
  std::vector<std::string> out;
  if (!stdfs::exists(root)) return out;
  for (auto& e : stdfs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.push_back(stdfs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t stagingFolders(const std::string& base) {
  if (!stdfs::exists(base)) return 0;
  return static_cast<size_t>(std::distance(stdfs::directory_iterator(base), stdfs::directory_iterator()));
}

// A HOME of the test's own, so the package search's stop folders are known.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    savedHome_ = h ? h : "";
    home_ = dir_.Join("home");
    stdfs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    stagingBase_ = dir_.Join("staging/.mcp-runtime");
    data_ = dir_.Join("data");
    stdfs::create_directories(data_);
  }
  void TearDown() override { ::setenv("HOME", savedHome_.c_str(), 1); }

  base::Result<StagedProgram> stage(std::vector<std::string> argv) {
    return StageNodeEntry(base::Context::Background(), argv, stagingBase_, {data_, "", dir_.Join("run")});
  }

  testsupport::TempDir dir_;
  std::string savedHome_, home_, stagingBase_, data_;
};

TEST(StagingHelpersTest, Paths) {
  EXPECT_TRUE(detail::isJSEntry("/a/b.js"));
  EXPECT_TRUE(detail::isJSEntry("/a/b.MJS"));
  EXPECT_TRUE(detail::isJSEntry("/a/b.cjs"));
  EXPECT_FALSE(detail::isJSEntry("/a.js/b"));
  EXPECT_FALSE(detail::isJSEntry("/a/b.json"));
  EXPECT_TRUE(detail::withinPath("/a/b", "/a"));
  EXPECT_TRUE(detail::withinPath("/a", "/a/"));
  EXPECT_FALSE(detail::withinPath("/ab", "/a"));
  EXPECT_FALSE(detail::withinPath("/a/../b", "/a"));
  EXPECT_TRUE(detail::withinPath("/x", "/"));
}

TEST_F(StagingTest, Unchanged) {
  const std::string entry = home_ + "/proj/server.js";
  stageWrite(entry, "// server\n");
  const std::string sysEntry = "/usr/share/gitweb/static/gitweb.js";
  std::vector<std::vector<std::string>> cases = {
      {"/usr/bin/python3", entry},
      {"/usr/bin/node"},
      {"/usr/bin/node", "server.js"},
      {"/usr/bin/node", "--inspect", entry},
      {"/usr/bin/node", entry + ".txt"},
      {"/usr/bin/node", "--"},
  };
  if (stdfs::exists(sysEntry)) cases.push_back({"/usr/bin/node", sysEntry});
  for (const auto& argv : cases) {
    auto r = stage(argv);
    ASSERT_TRUE(r) << argv.back() << ": " << r.error().message();
    EXPECT_EQ(r->Argv, argv);
    r->Cleanup();
  }
  EXPECT_EQ(stagingFolders(stagingBase_), 0u);
}

TEST_F(StagingTest, SingleFile) {
  const std::string entry = home_ + "/proj/server.js";
  stageWrite(entry, "// the server\n");
  stageWrite(home_ + "/proj/other.js", "x");
  for (auto argv : std::vector<std::vector<std::string>>{{testsupport::FakeProgram("node"), entry, "--flag"},
                                                        {"/x/NODE", "--", entry},
                                                        {"/x/node.exe", entry}}) {
    auto r = stage(argv);
    ASSERT_TRUE(r) << r.error().message();
    const size_t at = argv[1] == "--" ? 2 : 1;
    const std::string staged = r->Argv[at];
    EXPECT_TRUE(staged.starts_with(stagingBase_ + "/mcp-program-")) << staged;
    EXPECT_TRUE(staged.ends_with("/server.js"));
    auto folder = stdfs::path(staged).parent_path().string();
    EXPECT_THAT(stagedFiles(folder), ElementsAre("server.js"));
    EXPECT_EQ(stdfs::status(folder).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    if (at == 1 && argv[0].ends_with("/node") && argv[0] != "/x/node") {
      // The fake node runs the copy.
      auto out = base::RunCapture(base::Context::Background(), {.Path = r->Argv[0], .Args = r->Argv});
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_THAT(out->Stdout.Data, HasSubstr("entry " + staged + "\ncontent // the server"));
      EXPECT_THAT(out->Stdout.Data, HasSubstr("arg --flag"));
    }
    r->Cleanup();
    EXPECT_FALSE(stdfs::exists(folder));
  }
}

TEST_F(StagingTest, Package) {
  const std::string pkg = home_ + "/proj/pkg";
  stageWrite(pkg + "/package.json", R"({"name":"srv","main":"./lib/index.js"})");
  stageWrite(pkg + "/lib/index.js", "main");
  stageWrite(pkg + "/lib/util.MJS", "util");
  stageWrite(pkg + "/lib/native.node", "n");
  stageWrite(pkg + "/lib/mod.wasm", "w");
  stageWrite(pkg + "/lib/mod.WASM", "W");
  stageWrite(pkg + "/lib/data.json", "{}");
  stageWrite(pkg + "/lib/readme.md", "r");
  stageWrite(pkg + "/.hidden/secret.js", "s");
  stageWrite(pkg + "/lib/.env.js", "e");
  stageWrite(home_ + "/elsewhere.js", "outside");
  stdfs::create_symlink(home_ + "/elsewhere.js", pkg + "/lib/link.js");
  stdfs::create_directory_symlink(home_, pkg + "/lib/linkdir");
  auto r = stage({"/bin/node", pkg + "/lib/index.js"});
  ASSERT_TRUE(r) << r.error().message();
  const std::string root = r->Argv[1].substr(0, r->Argv[1].size() - std::string("/lib/index.js").size());
  EXPECT_THAT(stagedFiles(root), ElementsAre("lib/index.js", "lib/mod.wasm", "lib/native.node", "lib/util.MJS",
                                             "package.json"));
  r->Cleanup();
  // The link's target is untouched by the clean-up.
  EXPECT_TRUE(stdfs::exists(home_ + "/elsewhere.js"));
  EXPECT_EQ(stagingFolders(stagingBase_), 0u);

  // bin as an object declares too.
  stageWrite(pkg + "/package.json", R"({"Name":"srv","bin":{"a":"x.js","srv":"lib/index.js"}})");
  r = stage({"/bin/node", pkg + "/lib/index.js"});
  ASSERT_TRUE(r);
  EXPECT_THAT(stagedFiles(stdfs::path(r->Argv[1]).parent_path().parent_path()), ::testing::Contains("package.json"));
  r->Cleanup();

  // A package.json that does not declare the entry, or has no name, stops
  // the search: only the file is copied, even below a declaring package.
  stageWrite(home_ + "/proj/package.json", R"({"name":"outer","main":"pkg/lib/index.js"})");
  for (std::string inner : {R"({"name":"srv","main":"other.js"})", R"({"main":"lib/index.js"})",
                            R"({"name":"srv","main":"lib/index.js")"}) {
    stageWrite(pkg + "/package.json", inner);
    r = stage({"/bin/node", pkg + "/lib/index.js"});
    ASSERT_TRUE(r);
    EXPECT_THAT(stagedFiles(stdfs::path(r->Argv[1]).parent_path()), ElementsAre("index.js")) << inner;
    r->Cleanup();
  }
  // Without the inner one, the outer package is found.
  stdfs::remove(pkg + "/package.json");
  r = stage({"/bin/node", pkg + "/lib/index.js"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Argv[1].ends_with("/pkg/lib/index.js")) << r->Argv[1];
  r->Cleanup();

  // The home folder itself is never a package; a folder directly inside it is.
  stageWrite(home_ + "/package.json", R"({"name":"home","main":"top.js"})");
  stageWrite(home_ + "/top.js", "t");
  r = stage({"/bin/node", home_ + "/top.js"});
  ASSERT_TRUE(r);
  EXPECT_THAT(stagedFiles(stdfs::path(r->Argv[1]).parent_path()), ElementsAre("top.js"));
  r->Cleanup();
}

TEST_F(StagingTest, Refusals) {
  const std::string pkg = home_ + "/p";
  stageWrite(pkg + "/package.json", R"({"name":"srv","main":"index.js"})");
  stageWrite(pkg + "/index.js", "i");
  stageWrite(home_ + "/notjs.txt", "x");
  stdfs::create_symlink(home_ + "/notjs.txt", home_ + "/looks.js");
  stageWrite(data_ + "/inside.js", "d");
  stdfs::create_symlink(data_ + "/inside.js", home_ + "/into-data.js");
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    base::Error want;
  } cases[] = {
      {"link to a non-JavaScript file", {"/bin/node", home_ + "/looks.js"}, ErrConfig},
      {"missing entry", {"/bin/node", home_ + "/missing.js"}, ErrConfig},
      {"inside a protected path", {"/bin/node", data_ + "/inside.js"}, ErrDenied},
      {"a link into a protected path", {"/bin/node", home_ + "/into-data.js"}, ErrDenied},
      {"wrapped form of another program", {"/bin/other", "--internal-mcp-stdio-env", "/bin/node", pkg + "/index.js"},
       ErrConfig},
  };
  for (const auto& c : cases) {
    auto r = stage(c.argv);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().message();
  }
  // The wrapped form of this very program stages the third item.
  auto r = stage({self, "--internal-mcp-stdio-env", "/bin/node", pkg + "/index.js"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Argv[3].starts_with(stagingBase_));
  r->Cleanup();
  EXPECT_EQ(stagingFolders(stagingBase_), 0u);
}

TEST_F(StagingTest, Limits) {
  const std::string pkg = home_ + "/big";
  stageWrite(pkg + "/package.json", R"({"name":"srv","main":"index.js"})");
  stageWrite(pkg + "/index.js", "i");
  // 8191 entries below the package folder (the folder itself makes 8192).
  stdfs::create_directories(pkg + "/many");
  for (int i = 0; i < 8191 - 3; ++i) std::ofstream(pkg + "/many/f" + std::to_string(i) + ".txt");
  auto r = stage({"/bin/node", pkg + "/index.js"});
  ASSERT_TRUE(r) << r.error().message();
  r->Cleanup();
  std::ofstream(pkg + "/many/one-more.txt");
  r = stage({"/bin/node", pkg + "/index.js"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConfig));
  stdfs::remove_all(pkg + "/many");

  // A file over 32 MiB.
  {
    std::ofstream f(pkg + "/huge.js");
  }
  stdfs::resize_file(pkg + "/huge.js", (32 << 20) + 1);
  r = stage({"/bin/node", pkg + "/index.js"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConfig));
  stdfs::resize_file(pkg + "/huge.js", 32 << 20);
  r = stage({"/bin/node", pkg + "/index.js"});
  ASSERT_TRUE(r) << r.error().message();
  r->Cleanup();
  stdfs::remove(pkg + "/huge.js");

  // A FIFO named like an entry is refused at once instead of blocking the
  // open, inside a package and as the entry itself.
  ASSERT_EQ(::mkfifo((pkg + "/pipe.js").c_str(), 0600), 0);
  r = stage({"/bin/node", pkg + "/index.js"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConfig));
  ASSERT_EQ(::mkfifo((home_ + "/lonely.js").c_str(), 0600), 0);
  r = stage({"/bin/node", home_ + "/lonely.js"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConfig));
  EXPECT_EQ(stagingFolders(stagingBase_), 0u);
}

// A file that grows or shrinks between its size check and its copy is
// refused, and nothing staged is left.
TEST_F(StagingTest, FileChangingWhileCopied) {
  const std::string entry = home_ + "/proj/server.js";
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"grows", [entry] { std::ofstream(entry, std::ios::app) << "more"; }},
      {"shrinks", [entry] { stdfs::resize_file(entry, 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stageWrite(entry, "// the server\n");
    detail::copyHookForTest() = [&c](const std::string& rel) {
      if (rel == "server.js") c.change();
    };
    auto r = stage({"/bin/node", entry});
    detail::copyHookForTest() = nullptr;
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrConfig)) << r.error().message();
    EXPECT_EQ(stagingFolders(stagingBase_), 0u);
  }
  // Unchanged, the same file stages.
  stageWrite(entry, "// the server\n");
  auto r = stage({"/bin/node", entry});
  ASSERT_TRUE(r) << r.error().message();
  r->Cleanup();
}

}  // namespace
}  // namespace ostrel::devicemcp
