#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/files/sessions.h"
#include "internal/files/sessions_testing.h"

namespace ostrel::files {
namespace {

using namespace std::chrono_literals;
using testing::SessionsTest;
using testing::writeFile;
namespace stdfs = std::filesystem;

class RecycleTest : public SessionsTest {
 protected:
  // A session whose activity was stored `idle` ago.
  void idleSession(const std::string& id, base::Duration idle) {
    makeSession(id);
    ASSERT_FALSE(store::TouchSessionDir(*db_, ctx_, id, clock_.Now() - idle));
  }
  void pass() { SessionsTestAccess::recycleOnce(*sessions_, ctx_); }
  // The last "session recycle" record of id.
  obs::testing::LogCapture::Entry recycled(const std::string& id) {
    obs::testing::LogCapture::Entry last;
    for (auto& e : records("session recycle"))
      if (e.Str("session") == id) last = e;
    return last;
  }
};

TEST_F(RecycleTest, DecisionsFollowProcessesIdleTimeAndTheLedger) {
  struct Case {
    std::string name;
    base::Duration idle;
    int running;
    std::function<void(RecycleTest&, const std::string&)> arrange;
    std::string result;
    std::string reason;
  } cases[] = {
      {"running after 8 days", 8 * 24h, 1, nullptr, "kept", "running"},
      {"7 days, never uploaded", 7 * 24h, 0,
       [](RecycleTest& t, const std::string& id) { writeFile(t.outputs(id) / "a.txt", "a"); }, "deleted", "cap"},
      {"29 minutes", 29min, 0, nullptr, "kept", "active"},
      {"45 minutes, all stored", 45min, 0,
       [](RecycleTest& t, const std::string& id) {
         writeFile(t.outputs(id) / "a.txt", "a");
         writeFile(t.outputs(id) / "sub" / "b.txt", "b");
         t.recordAll(id);
       },
       "deleted", "settled"},
      {"45 minutes, one changed", 45min, 0,
       [](RecycleTest& t, const std::string& id) {
         writeFile(t.outputs(id) / "a.txt", "a");
         writeFile(t.outputs(id) / "b.txt", "b");
         t.recordAll(id);
         writeFile(t.outputs(id) / "b.txt", "changed");
       },
       "kept", "unsettled"},
      {"45 minutes, one missing", 45min, 0,
       [](RecycleTest& t, const std::string& id) { writeFile(t.outputs(id) / "a.txt", "a"); }, "kept",
       "unsettled"},
      {"outputs never uploaded by the manager", 45min, 0,
       [](RecycleTest& t, const std::string& id) {
         writeFile(t.outputs(id) / "empty.txt", "");
         writeFile(t.outputs(id) / (std::string(255, 'd') + "/" + std::string(255, 'e') + "/f"), "long path");
         int fd = ::open((t.outputs(id) / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, SettledMaxFileBytes + 1), 0);
         ::close(fd);
         // Not a regular file: passed over as well.
         ::mkfifo((t.outputs(id) / "pipe").c_str(), 0600);
       },
       "deleted", "settled"},
      {"no outputs folder", 31min, 0,
       [](RecycleTest& t, const std::string& id) { stdfs::remove_all(t.outputs(id)); }, "deleted", "settled"},
      {"outputs folder is a link", 31min, 0,
       [](RecycleTest& t, const std::string& id) {
         stdfs::remove_all(t.outputs(id));
         stdfs::create_symlink(t.root_ / id / "uploads", t.outputs(id));
       },
       "kept", "unsettled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "d" + std::to_string(++n);
    idleSession(id, c.idle);
    index_.Set(id, c.running);
    if (c.arrange) c.arrange(*this, id);
    pass();
    auto rec = recycled(id);
    EXPECT_EQ(rec.Str("result"), c.result);
    EXPECT_EQ(rec.Str("reason"), c.reason);
    EXPECT_EQ(stdfs::exists(root_ / id), c.result == "kept");
    EXPECT_EQ(rows()[id].RecycledAt != base::TimePoint{}, c.result == "deleted");
  }
  EXPECT_TRUE(stdfs::is_empty(root_ / ".recycle"));
}

TEST_F(RecycleTest, RecordsCarryTheirAttributesInOrder) {
  idleSession("s1", 7 * 24h);
  writeFile(outputs("s1") / "a.txt", "12345");
  writeFile(outputs("s1") / "b" / "c.txt", "123");
  ASSERT_FALSE(store::RecordOutputUpload(*db_, ctx_, "s1", pathKey("a.txt"), testing::digestOf("12345"),
                                         clock_.Now()));
  pass();
  auto rec = recycled("s1");
  std::vector<std::string> keys;
  for (const auto& a : rec.Attrs) keys.push_back(a.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "session", "result", "reason", "files", "bytes", "ms"}));
  EXPECT_EQ(rec.Lvl, obs::Level::Info);
  EXPECT_EQ(rec.Str("event"), "session_recycle");
  EXPECT_EQ(rec.Get("files")->i64(), 2);
  EXPECT_EQ(rec.Get("bytes")->i64(), 8);
  EXPECT_TRUE(ledger("s1").empty());
  EXPECT_EQ(cleaner_.Cleaned(), std::vector<std::string>{"s1"});
}

TEST_F(RecycleTest, ACleanerThatFailsKeepsTheFolder) {
  idleSession("s1", 7 * 24h);
  cleaner_.Err = base::New("group still running");
  pass();
  auto rec = recycled("s1");
  EXPECT_EQ(rec.Lvl, obs::Level::Warn);
  EXPECT_EQ(rec.Str("result"), "kept");
  EXPECT_EQ(rec.Str("reason"), "clean_failed");
  EXPECT_TRUE(stdfs::exists(root_ / "s1" / "outputs"));
  EXPECT_EQ(rows()["s1"].RecycledAt, base::TimePoint{});
  cleaner_.Err = {};
  pass();
  EXPECT_EQ(recycled("s1").Str("result"), "deleted");
}

TEST_F(RecycleTest, TooManyOutputsKeepTheFolderUntilTheCap) {
  // Empty files are passed over, yet each one counts towards the limit.
  idleSession("s1", 45min);
  for (int d = 0; d < 10; ++d) stdfs::create_directories(outputs("s1") / ("d" + std::to_string(d)));
  auto touch = [&](int i) {
    auto p = outputs("s1") / ("d" + std::to_string(i % 10)) / std::to_string(i);
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  for (int i = 0; i <= SettledMaxFiles; ++i) touch(i);
  pass();
  EXPECT_EQ(recycled("s1").Str("reason"), "unsettled");
  // One fewer is settled.
  stdfs::remove(outputs("s1") / "d0" / "0");
  EXPECT_TRUE(SessionsTestAccess::settled(*sessions_, ctx_, "s1"));
  touch(0);
  clock_.Advance(7 * 24h);
  pass();
  EXPECT_EQ(recycled("s1").Str("reason"), "cap");
  EXPECT_FALSE(stdfs::exists(root_ / "s1"));
}

TEST_F(RecycleTest, DigestsAreCachedBySizeAndModificationTime) {
  idleSession("s1", 45min);
  const auto file = outputs("s1") / "a.txt";
  writeFile(file, "aaaa");
  struct timespec ts[2] = {{1000, 5}, {1000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  recordAll("s1");
  index_.Set("s1", 1);  // kept while the digests are looked at directly
  EXPECT_TRUE(SessionsTestAccess::settled(*sessions_, ctx_, "s1"));
  // Same size and time, other content: the cached digest is trusted.
  writeFile(file, "bbbb");
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  EXPECT_TRUE(SessionsTestAccess::settled(*sessions_, ctx_, "s1"));
  // One nanosecond later: hashed again.
  ts[1].tv_nsec = 6;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  EXPECT_FALSE(SessionsTestAccess::settled(*sessions_, ctx_, "s1"));
}

TEST_F(RecycleTest, MovesInOneSecondTakeConsecutiveNames) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    makeSession("s1");
    names.push_back(SessionsTestAccess::moveAway(*sessions_, "s1").value());
  }
  EXPECT_EQ(names, (std::vector<std::string>{".recycle/s1-" + std::to_string(secs),
                                             ".recycle/s1-" + std::to_string(secs + 1),
                                             ".recycle/s1-" + std::to_string(secs + 2)}));
  EXPECT_EQ(stdfs::status(root_ / ".recycle").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // Nothing to move.
  EXPECT_EQ(SessionsTestAccess::moveAway(*sessions_, "s1").value(), "");
  // Every name taken.
  for (int i = 3; i < 100; ++i) stdfs::create_directories(root_ / ".recycle" / ("s1-" + std::to_string(secs + i)));
  makeSession("s1");
  auto full = SessionsTestAccess::moveAway(*sessions_, "s1");
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrNoRecycleName));
  EXPECT_TRUE(stdfs::exists(root_ / "s1"));
}

TEST_F(RecycleTest, AnInterruptedDeletionIsFinishedAtTheNextStart) {
  idleSession("s1", 7 * 24h);
  writeFile(outputs("s1") / "a.txt", "a");
  ASSERT_FALSE(store::RecordOutputUpload(*db_, ctx_, "s1", pathKey("a.txt"), testing::digestOf("a"), clock_.Now()));
  // Moved, then the service stopped before marking and deleting.
  auto name = SessionsTestAccess::moveAway(*sessions_, "s1").value();
  ASSERT_TRUE(stdfs::exists(root_ / name / "outputs" / "a.txt"));
  writeFile(root_ / ".recycle" / "-123" / "x", "no id");
  writeFile(root_ / ".recycle" / "bad id-123" / "x", "unusable");

  auto next = make();
  SessionsTestAccess::recoverRecycled(*next, ctx_);
  EXPECT_TRUE(stdfs::is_empty(root_ / ".recycle"));
  EXPECT_NE(rows()["s1"].RecycledAt, base::TimePoint{});
  EXPECT_TRUE(ledger("s1").empty());
  EXPECT_EQ(rows().count("bad id"), 0u);
  // A session whose folder came back meanwhile is not marked.
  makeSession("s2");
  ASSERT_FALSE(store::TouchSessionDir(*db_, ctx_, "s2", clock_.Now()));
  writeFile(root_ / ".recycle" / "s2-99" / "x", "old copy");
  SessionsTestAccess::recoverRecycled(*next, ctx_);
  EXPECT_EQ(rows()["s2"].RecycledAt, base::TimePoint{});
  EXPECT_TRUE(stdfs::exists(root_ / "s2" / "uploads"));
}

TEST_F(RecycleTest, VanishedFoldersAreMarkedAfterThirtyQuietMinutes) {
  ASSERT_FALSE(store::TouchSessionDir(*db_, ctx_, "gone", clock_.Now()));
  ASSERT_FALSE(store::TouchSessionDir(*db_, ctx_, "busy", clock_.Now() - 2h));
  ASSERT_FALSE(store::RecordOutputUpload(*db_, ctx_, "gone", pathKey("a"), testing::digestOf("a"), clock_.Now()));
  index_.Set("busy", 1);
  clock_.Advance(29min);
  pass();
  EXPECT_EQ(rows()["gone"].RecycledAt, base::TimePoint{});
  // An entry of this run counts as activity too.
  ASSERT_FALSE(enter("gone"));
  clock_.Advance(29min);
  pass();
  EXPECT_EQ(rows()["gone"].RecycledAt, base::TimePoint{});
  clock_.Advance(1min);
  pass();
  EXPECT_NE(rows()["gone"].RecycledAt, base::TimePoint{});
  EXPECT_TRUE(ledger("gone").empty());
  EXPECT_EQ(rows()["busy"].RecycledAt, base::TimePoint{});
}

TEST_F(RecycleTest, OnlySessionFoldersAreTouched) {
  // Entries that are not usable ids, a file, a session "folder" that is a
  // link to someone's files, and id-like folders this system has no row
  // for (someone's own, even one laid out like a session): all left alone,
  // however old.
  const stdfs::path outside = stdfs::path(tmp_.path()) / "person";
  writeFile(outside / "keep.txt", "mine");
  writeFile(root_ / "projects" / "notes.txt", "mine");
  makeSession("lookalike");
  writeFile(outputs("lookalike") / "x", "mine");
  writeFile(root_ / ".hidden" / "x", "x");
  writeFile(root_ / "not an id" / "x", "x");
  writeFile(root_ / "plainfile", "x");
  stdfs::create_symlink(outside, root_ / "linked");
  ASSERT_FALSE(store::TouchSessionDir(*db_, ctx_, "linked", clock_.Now() - 30 * 24h));
  stdfs::create_directories(root_ / ".recycle");
  writeFile(root_ / ".recycle" / "kept-1" / "x", "x");
  clock_.Advance(30 * 24h);
  pass();
  for (const char* p : {".hidden/x", "not an id/x", "plainfile", ".recycle/kept-1/x", "projects/notes.txt",
                        "lookalike/outputs/x"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(stdfs::exists(root_ / p));
  }
  EXPECT_TRUE(stdfs::is_symlink(root_ / "linked"));
  EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));
  EXPECT_TRUE(records("session recycle").empty());
}

TEST_F(RecycleTest, LinksInsideARecycledSessionLeaveTheirTargets) {
  const stdfs::path outside = stdfs::path(tmp_.path()) / "person";
  writeFile(outside / "docs" / "keep.txt", "mine");
  idleSession("s1", 8 * 24h);
  writeFile(outputs("s1") / "deep" / "a.txt", "a");
  stdfs::create_directory_symlink(outside, outputs("s1") / "deep" / "folder-link");
  stdfs::create_symlink(outside / "docs" / "keep.txt", root_ / "s1" / "file-link");
  pass();
  EXPECT_EQ(recycled("s1").Str("result"), "deleted");
  EXPECT_FALSE(stdfs::exists(root_ / "s1"));
  EXPECT_TRUE(stdfs::is_empty(root_ / ".recycle"));
  EXPECT_TRUE(stdfs::exists(outside / "docs" / "keep.txt"));
}

TEST_F(RecycleTest, UnreadableRowsOrRootEndThePassQuietly) {
  idleSession("s1", 8 * 24h);
  store_->Fail = true;
  pass();
  auto warned = records("session list not read");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Str("err_kind"), "busy");
  EXPECT_TRUE(stdfs::exists(root_ / "s1"));
  store_->Fail = false;

  // A missing root counts as empty; a root that is a file is reported.
  stdfs::remove_all(root_);
  pass();
  EXPECT_TRUE(records("session files root not read").empty());
  writeFile(root_, "not a folder");
  pass();
  EXPECT_EQ(records("session files root not read").size(), 1u);
}

}  // namespace
}  // namespace ostrel::files
