#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/admission/admitter.h"
#include "internal/admission/admitter_testing.h"
#include "internal/admission/bookmark.h"
#include "internal/admission/ov_bookmark.h"
#include "internal/admission/refusals.h"
#include "qev-executor-sdk/channel/messages.h"
#include "testsupport/temp_dir.h"

namespace ostrel::admission {
namespace {

namespace fs = std::filesystem;

class RootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::canonical(tmp.path()).string() + "/home/me";
    fs::create_directories(home + "/.ssh");
    fs::create_directories(home + "/Library/Keychains");
    fs::create_directories(home + "/projects/app");
    priv = {.Data = home + "/Library/Application Support/Ostrel", .Logs = home + "/Library/Logs/Ostrel",
            .Home = home};
  }
  testsupport::TempDir tmp;
  std::string home;
  PrivateDirs priv;
};

TEST_F(RootsTest, CheckRoot) {
  struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"/", false},
      {"/Volumes", false},
      {"/private", false},
      {home, false},
      {fs::path(home).parent_path().string(), false},  // contains ~/.ssh, like /Users
      {"/Applications/Thing", false},
      {"/private/var/db/x", false},
      {home + "/Library/x", false},
      {"/usr/local/x", false},
      {"/etc/x", false},
      {home + "/.ssh/keys", false},
      {home + "/.config/app", false},
      {priv.Data + "/inside", false},
      {home + "/Library/Application Support", false},  // contains the data folder
      {"/Volumes/Backup/project", true},
      {"/private/tmp/x", true},
      {"/Users/Shared/x", true},
      {home + "/projects/app", true},
      {home + "/projects/app/", false},  // not clean
      {home + "/./projects", false},
      {"projects/app", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (bool fold : {false, true}) EXPECT_EQ(!CheckRoot(c.path, priv, fold), c.ok) << "fold " << fold;
  }
  EXPECT_EQ(CheckRoot("/", priv, false).message(), "admission: folder root refused");
}

TEST_F(RootsTest, LetterCaseFoldsOnlyForDarwin) {
  EXPECT_TRUE(foldCaseFor("darwin"));
  EXPECT_FALSE(foldCaseFor("linux"));
  for (const char* p : {"/library/x", "/LIBRARY/x"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(CheckRoot(home + p, priv, foldCaseFor("darwin")));
    EXPECT_FALSE(CheckRoot(home + p, priv, foldCaseFor("linux")));
  }
  EXPECT_TRUE(CheckRoot("/USR/local", priv, true));
}

TEST_F(RootsTest, LinkedFormsAreCaughtAndTrash) {
  // A place reached through a link is caught in either form.
  fs::create_directory_symlink(home + "/.ssh", home + "/projects/sshlink");
  EXPECT_TRUE(CheckRoot(home + "/projects/sshlink", priv, false));

  EXPECT_TRUE(inTrash("/Volumes/Disk/.Trashes/501/old", priv, false));
  EXPECT_FALSE(inTrash("/Volumes/Disk/.trashes/501/old", priv, false)) << "the component test keeps case";
  EXPECT_FALSE(CheckRoot("/Volumes/Disk/.Trashes/501/old", priv, false));
  EXPECT_TRUE(inTrash(home + "/.Trash/old", priv, false));

  std::string cause;
  fs::create_directories(home + "/.Trash/old");
  EXPECT_EQ(resolveRoot(home + "/.Trash/old", priv, false, cause), "");
  EXPECT_EQ(cause, "folder_trashed");
  resolveRoot(home + "/missing", priv, false, cause);
  EXPECT_EQ(cause, "folder_unavailable");
  resolveRoot("relative", priv, false, cause);
  EXPECT_EQ(cause, "folder_unavailable");
  resolveRoot(home + "/Library", priv, false, cause);
  EXPECT_EQ(cause, "folder_root_refused");
  EXPECT_EQ(resolveRoot(home + "/projects/app", priv, false, cause), home + "/projects/app");
  EXPECT_EQ(cause, "");

  bool ok = false;
  fs::create_directory_symlink(home + "/projects", home + "/plink");
  EXPECT_EQ(resolveExisting(home + "/plink/app/not/yet", ok), home + "/projects/app/not/yet");
  EXPECT_TRUE(ok);
}

TEST_F(RootsTest, LaunchDir) {
  std::string root = home + "/projects/app";
  fs::create_directories(root + "/sub");
  fs::create_directory_symlink("/usr", root + "/out");
  Session s;
  s.Folder.Root = root;
  // LaunchDir reads nothing but the session: the required parts stay unused.
  testing::FakeContexts contexts;
  struct NoKeys final : KeyResolver {
    base::Result<base::crypto::EcP256PublicKey> Key(const base::Context&, std::string_view) override {
      return base::New("unused");
    }
  } keys;
  struct NoPairing final : PairedIdentity {
    PairedIDs Paired() override { return {}; }
  } paired;
  testing::CountingStore st(nullptr);
  auto adm = Admitter::New({.Contexts = &contexts, .Keys = &keys, .Local = &paired, .Store = &st}).value();
  struct {
    std::string cwd, want;  // a path, or the reason
  } cases[] = {
      {"", root},
      {"sub", root + "/sub"},
      {root + "/sub", root + "/sub"},
      {"../", "workspace_boundary"},
      {"sub/../../app2", "workspace_boundary"},
      {"out", "workspace_boundary"},
      {"missing", "spawn_failed"},
      {home + "/PROJECTS/app", "workspace_boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    auto r = adm->LaunchDir(s, c.cwd);
    EXPECT_EQ(r ? *r : reasonOf(r.error()), c.want);
  }
  auto r = adm->LaunchDir(s, "missing");
  const auto* rpc = base::As<qevexecutor::RPCError>(r.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32602);
  r = adm->LaunchDir(s, "..");
  EXPECT_EQ(base::As<qevexecutor::RPCError>(r.error())->Message,
            "The command directory is outside the session folder (workspace_boundary).");
}

TEST_F(RootsTest, Bookmarks) {
  std::string dir = home + "/projects/app";
  auto bm = CreateBookmark(dir);
  ASSERT_TRUE(bm) << bm.error().message();
  auto r = ResolveBookmark(*bm);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path, dir);
  EXPECT_FALSE(r->Stale);

  // Moved on the same device, out of its parent: found again below the home
  // folder, reported stale.
  const char* oldHome = std::getenv("HOME");
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  struct Restore {
    std::string v;
    ~Restore() { ::setenv("HOME", v.c_str(), 1); }
  } restore{saved};
  fs::create_directories(home + "/elsewhere");
  fs::rename(dir, home + "/elsewhere/renamed");
  r = ResolveBookmark(*bm);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Path, home + "/elsewhere/renamed");
  EXPECT_TRUE(r->Stale);

  struct {
    const char* name;
    base::Error err;
    std::string want;
  } errors[] = {
      {"relative", CreateBookmark("rel/path").error(), "admission: bookmark create needs an absolute path"},
      {"empty path", CreateBookmark("").error(), "admission: bookmark create needs an absolute path"},
      {"missing folder", CreateBookmark(home + "/nope").error(), "admission: bookmark create failed (step 2, code 2)"},
      {"empty data", ResolveBookmark({}).error(), "admission: bookmark is empty"},
      {"damaged", ResolveBookmark({1, 2, 3, 4, 5}).error(), "admission: bookmark resolve failed (step 2, code 22)"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.want);
  }
  auto cut = *bm;
  cut.pop_back();
  EXPECT_EQ(ResolveBookmark(cut).error().message(), "admission: bookmark resolve failed (step 2, code 22)");

  // Gone: not found by the bounded search.
  fs::remove_all(home + "/elsewhere");
  EXPECT_EQ(ResolveBookmark(*bm).error().message(), "admission: bookmark resolve failed (step 2, code 2)");

  // A record without a birth time (the first format) proves nothing.
  std::vector<uint8_t> v1 = {'O', 'V', 'B', 'M', 1};
  v1.resize(5 + 8 + 8 + 4, 0);
  v1[21] = 1;
  v1.push_back('/');
  EXPECT_EQ(ResolveBookmark(v1).error().message(), "admission: bookmark resolve failed (step 2, code 2)");

  // A path longer than the 1024-byte buffer.
  std::string deep = home;
  while (deep.size() <= 1100) deep += "/" + std::string(200, 'd');
  fs::create_directories(deep);
  auto long_ = CreateBookmark(deep);
  ASSERT_TRUE(long_);
  EXPECT_EQ(ResolveBookmark(*long_).error().message(), "admission: bookmark resolve failed (step 3, code 0)");
}

// A registered folder removed and a new one made: the file system may give
// the new one the same inode, but it is not the registered folder.
TEST_F(RootsTest, BookmarkOfARemovedFolderAdoptsNoNewOne) {
  std::string parent = home + "/reuse";
  fs::create_directories(parent + "/registered");
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, (parent + "/registered").c_str(), 0, STATX_INO | STATX_BTIME, &sx), 0);
  if (!(sx.stx_mask & STATX_BTIME)) GTEST_SKIP() << "this file system keeps no birth time";
  auto bm = CreateBookmark(parent + "/registered");
  ASSERT_TRUE(bm) << bm.error().message();
  const uint64_t ino = sx.stx_ino;
  fs::remove(parent + "/registered");
  // Birth times come from the kernel's coarse clock: a folder made within
  // the same tick would share it. Wait for the tick after the birth.
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > sx.stx_btime.tv_sec ||
        (now.tv_sec == sx.stx_btime.tv_sec && now.tv_nsec > static_cast<long>(sx.stx_btime.tv_nsec)))
      break;
    ::usleep(1000);
  }
  std::string reused;
  for (int i = 0; i < 64 && reused.empty(); ++i) {
    std::string cand = parent + "/new" + std::to_string(i);
    fs::create_directory(cand);
    struct stat st {};
    ASSERT_EQ(::stat(cand.c_str(), &st), 0);
    if (st.st_ino == ino) reused = cand;
  }
  if (reused.empty()) GTEST_SKIP() << "this file system did not hand the inode on";
  auto r = ResolveBookmark(*bm);
  ASSERT_FALSE(r) << "adopted " << r->Path;
  EXPECT_EQ(r.error().message(), "admission: bookmark resolve failed (step 2, code 2)");
}

}  // namespace
}  // namespace ostrel::admission
