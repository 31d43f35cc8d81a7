#include "internal/files/write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "internal/files/files_testing.h"

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::Temporaries;
using testing::WriteText;

std::string writtenDigest(std::string_view b) {
  auto sum = base::crypto::Sha256(b);
  return "sha256:" + base::HexEncode(base::ByteSpan(sum.data(), sum.size()));
}

mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t writtenMode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::Real(tmp.path());
    dir = std::move(*base::fs::ConfinedDir::OpenNoSymlinks(root));
  }
  WriteResult write(std::string_view rel, std::string body, RootWrite o = {},
                    const base::Context& ctx = base::Context::Background()) {
    base::http::StringReader r(std::move(body));
    return writeRootFile(ctx, dir, rel, r, o);
  }
  testsupport::TempDir tmp;
  std::string root;
  base::fs::ConfinedDir dir;
};

TEST_F(WriteTest, NewFileAndReplacedFile) {
  auto w = write("a.txt", "abc", {.size = 3, .digest = writtenDigest("abc"), .mode = 0666});
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.digest, writtenDigest("abc"));
  EXPECT_EQ(w.bytes, 3);
  EXPECT_EQ(ReadText(root + "/a.txt"), "abc");
  EXPECT_EQ(writtenMode(root + "/a.txt"), 0666 & ~Umask());

  auto ws = write("private.txt", "p", {.mode = 0600});
  ASSERT_FALSE(ws.err);
  EXPECT_EQ(writtenMode(root + "/private.txt"), 0600 & ~Umask());

  WriteText(root + "/tool.sh", "old");
  ASSERT_EQ(::chmod((root + "/tool.sh").c_str(), 0755), 0);
  auto w2 = write("tool.sh", "new", {.mode = 0600});
  ASSERT_FALSE(w2.err);
  EXPECT_EQ(writtenMode(root + "/tool.sh"), 0755u);
  EXPECT_EQ(ReadText(root + "/tool.sh"), "new");
  EXPECT_TRUE(Temporaries(root).empty());
}

// Hands out its bytes and, at its first read (the copy under way), notes the
// mode of every temporary file beside the destination.
class ModeWatchingReader final : public base::http::Reader {
 public:
  ModeWatchingReader(std::string root, std::string data) : root_(std::move(root)), data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!watched_) {
      watched_ = true;
      for (const std::string& t : Temporaries(root_)) DuringCopy.push_back(writtenMode(t));
    }
    return data_.Read(buf);
  }
  std::vector<mode_t> DuringCopy;

 private:
  std::string root_;
  base::http::StringReader data_;
  bool watched_ = false;
};

// The temporary file is private while it fills, whatever the old or the
// requested mode, and has its final mode before the rename.
TEST_F(WriteTest, TemporaryFileIsPrivateUntilItsRename) {
  struct Case {
    const char* name;
    mode_t oldMode;  // 0: no old file
    mode_t requested;
    mode_t want;
  };
  const Case cases[] = {
      {"replacing 0600", 0600, 0666, 0600},
      {"replacing 0755", 0755, 0600, 0755},
      {"new 0666", 0, 0666, static_cast<mode_t>(0666 & ~Umask())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rel = std::string("m-") + std::to_string(&c - cases) + ".txt";
    if (c.oldMode) {
      WriteText(root + "/" + rel, "old");
      ASSERT_EQ(::chmod((root + "/" + rel).c_str(), c.oldMode), 0);
    }
    ModeWatchingReader r(root, "new content");
    std::vector<mode_t> atRename;
    const std::string watched = root;
    RootWrite o{.mode = c.requested};
    o.beforeRename = [&atRename, watched]() -> base::Error {
      for (const std::string& t : Temporaries(watched)) atRename.push_back(writtenMode(t));
      return {};
    };
    auto w = writeRootFile(base::Context::Background(), dir, rel, r, o);
    ASSERT_FALSE(w.err) << w.err.message();
    EXPECT_EQ(r.DuringCopy, std::vector<mode_t>{0600});
    EXPECT_EQ(atRename, std::vector<mode_t>{c.want});
    EXPECT_EQ(writtenMode(root + "/" + rel), c.want);
  }
}

// Every refusal leaves the old file, its mode and no temporary file.
TEST_F(WriteTest, FailuresLeaveTheOldFile) {
  WriteText(root + "/dest.txt", "old");
  ASSERT_EQ(::chmod((root + "/dest.txt").c_str(), 0640), 0);
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error refusal = failText("session_stopped", "stopped");
  auto refusing = WithCommit(base::Context::Background(),
                             [&](const base::Context&, const CommitAction&) { return refusal; });
  struct Case {
    std::string name, body;
    RootWrite o;
    base::Context ctx;
    std::string code, message;
    int64_t bytes;
  };
  std::vector<Case> cases = {
      {"one byte over the limit", "12345678901", {.max = 10}, base::Context::Background(), "file_too_large",
       "The file is larger than the 10 byte limit.", 11},
      {"cut short", "123456789", {.size = 10}, base::Context::Background(), "transfer_failed",
       "The file was cut short.", 9},
      {"longer than declared", "12345678901", {.size = 10}, base::Context::Background(), "transfer_failed",
       "The file was cut short.", 11},
      {"digest differs", "abc", {.digest = writtenDigest("abd")}, base::Context::Background(), "digest_mismatch",
       "The downloaded file does not match its digest.", 3},
      {"cancelled before the commit", "abc", {}, cancelled, "", "", 3},
      {"guard refuses", "abc", {}, refusing, "session_stopped", "stopped", 3},
      {"beforeRename refuses", "abc", {.beforeRename = [] { return failText("denied", "no"); }},
       base::Context::Background(), "denied", "no", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = write("dest.txt", c.body, c.o, c.ctx);
    ASSERT_TRUE(w.err);
    EXPECT_EQ(w.bytes, c.bytes);
    if (c.code.empty()) {
      EXPECT_TRUE(base::Is(w.err, base::Canceled)) << w.err.message();
    } else {
      ASSERT_NE(errorOf(w.err), nullptr) << w.err.message();
      EXPECT_EQ(errorOf(w.err)->Code, c.code);
      EXPECT_EQ(w.err.message(), c.message);
    }
    EXPECT_EQ(ReadText(root + "/dest.txt"), "old");
    EXPECT_EQ(writtenMode(root + "/dest.txt"), 0640u);
    EXPECT_TRUE(Temporaries(root).empty());
  }
  auto exact = write("dest.txt", "1234567890", {.size = 10, .max = 10});
  EXPECT_FALSE(exact.err) << exact.err.message();
}

TEST_F(WriteTest, DestinationsThatAreNotRegularFiles) {
  WriteText(root + "/target.txt", "t");
  fs::create_symlink(root + "/target.txt", root + "/link.txt");
  fs::create_directories(root + "/adir");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  for (std::string rel : {"link.txt", "adir", "fifo"}) {
    SCOPED_TRACE(rel);
    auto w = write(rel, "x");
    ASSERT_TRUE(w.err);
    EXPECT_EQ(errorOf(w.err)->Code, "not_regular_file");
    EXPECT_EQ(w.err.message(), "The destination is a link, folder or special file. Only regular files can be replaced.");
  }
  EXPECT_EQ(ReadText(root + "/target.txt"), "t");
  EXPECT_TRUE(fs::is_symlink(root + "/link.txt"));
  EXPECT_TRUE(Temporaries(root).empty());
}

// A destination that turns into a link while the body is copied is refused
// at the commit, and the link is left alone.
TEST_F(WriteTest, ADestinationSwappedDuringTheCopyIsRefusedAtTheCommit) {
  WriteText(root + "/dest.txt", "old");
  WriteText(root + "/secret.txt", "s");
  auto w = write("dest.txt", "new", {.beforeRename = [&] {
                   fs::remove(root + "/dest.txt");
                   fs::create_symlink(root + "/secret.txt", root + "/dest.txt");
                   return base::Error();
                 }});
  ASSERT_TRUE(w.err);
  EXPECT_EQ(errorOf(w.err)->Code, "not_regular_file");
  EXPECT_EQ(ReadText(root + "/secret.txt"), "s");
  EXPECT_TRUE(fs::is_symlink(root + "/dest.txt"));
  EXPECT_TRUE(Temporaries(root).empty());
}

TEST_F(WriteTest, GuardRunsTheCommitAndFoldersAreMadeThroughIt) {
  int guarded = 0;
  auto ctx = WithCommit(base::Context::Background(), [&](const base::Context&, const CommitAction& a) {
    ++guarded;
    return a();
  });
  ASSERT_FALSE(makeFolders(ctx, dir, "x/y/z"));
  EXPECT_EQ(guarded, 1);
  EXPECT_EQ(writtenMode(root + "/x/y/z"), 0777 & ~Umask());
  auto w = write("x/y/z/f.txt", "f", {}, ctx);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(guarded, 2);
  ASSERT_FALSE(makeFolders(ctx, dir, "x/y"));  // existing folders are fine

  fs::create_directories(root + "/real");
  fs::create_directory_symlink(root + "/real", root + "/x/lnk");
  EXPECT_TRUE(makeFolders(ctx, dir, "x/lnk/new"));
  EXPECT_FALSE(fs::exists(root + "/real/new"));

  auto refused = WithCommit(base::Context::Background(),
                            [](const base::Context&, const CommitAction&) { return base::New("refused"); });
  EXPECT_TRUE(makeFolders(refused, dir, "q"));
  EXPECT_FALSE(fs::exists(root + "/q"));
}

TEST_F(WriteTest, ExistingPerm) {
  auto none = existingPerm(dir, "nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->existed);
  WriteText(root + "/f", "f");
  ASSERT_EQ(::chmod((root + "/f").c_str(), 0751), 0);
  auto f = existingPerm(dir, "f");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->existed);
  EXPECT_EQ(f->perm, 0751u);
}

}  // namespace
}  // namespace ostrel::files
