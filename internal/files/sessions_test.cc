#include "internal/files/sessions.h"

#include <gtest/gtest.h>

#include "base/task_group.h"
#include "internal/files/sessions_testing.h"

namespace ostrel::files {
namespace {

using namespace std::chrono_literals;
using testing::SessionsTest;
using testing::writeFile;
namespace stdfs = std::filesystem;

TEST(SessionIDTest, UsableIDsAreSafeFolderNames) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"s1", true},
      {"A.b_c-9", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".hidden", false},
      {"-x", false},
      {"a/b", false},
      {"..", false},
      {"a b", false},
      {"a\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(usableSessionID(c.id), c.ok);
  }
}

TEST_F(SessionsTest, EnterRefusesUnusableIDs) {
  for (const std::string& id : std::vector<std::string>{"a/b", ".x", std::string(129, 'z'), ""}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(base::Is(enter(id, "p1"), ErrSessionID));
  }
  EXPECT_TRUE(base::Is(sessions_->Enter(ctx_, nullptr, "p1"), ErrSessionID));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(store_->Touches.load(), 0);
}

TEST_F(SessionsTest, ActivityIsStoredAtMostOnceAMinute) {
  const auto t0 = clock_.Now();
  ASSERT_FALSE(enter("s1", "p1"));
  EXPECT_EQ(rows()["s1"].LastActiveAt, t0);
  clock_.Advance(20s);
  ASSERT_FALSE(enter("s1", "p2"));
  EXPECT_EQ(store_->Touches.load(), 1);
  EXPECT_EQ(rows()["s1"].LastActiveAt, t0);
  clock_.Advance(41s);  // 61 s after the write
  ASSERT_FALSE(enter("s1", "p3"));
  EXPECT_EQ(store_->Touches.load(), 2);
  EXPECT_EQ(rows()["s1"].LastActiveAt, t0 + 61s);
}

TEST_F(SessionsTest, AFailedWriteIsReportedAndTriedAgainAtTheNextEntry) {
  store_->Fail = true;
  EXPECT_TRUE(base::Is(enter("s1"), ErrActivityNotStored));
  auto logged = records("session activity not stored");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Lvl, obs::Level::Warn);
  EXPECT_EQ(logged[0].Str("event"), "session_enter");
  EXPECT_EQ(logged[0].Str("session"), "s1");
  EXPECT_EQ(logged[0].Str("err_kind"), "busy");
  store_->Fail = false;
  clock_.Advance(1s);
  EXPECT_FALSE(enter("s1"));
  EXPECT_EQ(rows()["s1"].LastActiveAt, clock_.Now());
}

TEST_F(SessionsTest, EntryRightAfterRecyclingWaitsForTheUploadsFolder) {
  makeSession("s1");
  ASSERT_FALSE(store::TouchSessionDir(*db_, ctx_, "s1", clock_.Now()));
  clock_.Advance(8 * 24h);
  SessionsTestAccess::recycleOnce(*sessions_, ctx_);
  ASSERT_FALSE(stdfs::exists(root_ / "s1"));

  clock_.Advance(30s);
  EXPECT_TRUE(base::Is(enter("s1"), ErrRecycling));
  // The manager laid the folders out again: accepted, and the mark is gone.
  stdfs::create_directories(root_ / "s1" / "uploads");
  EXPECT_FALSE(enter("s1"));
  EXPECT_EQ(rows()["s1"].RecycledAt, base::TimePoint{});
  stdfs::remove_all(root_ / "s1");
  EXPECT_FALSE(enter("s1"));

  // Without the uploads folder the refusal ends 60 s after the move.
  makeSession("s2");
  ASSERT_FALSE(store::TouchSessionDir(*db_, ctx_, "s2", clock_.Now()));
  clock_.Advance(8 * 24h);
  SessionsTestAccess::recycleOnce(*sessions_, ctx_);
  clock_.Advance(59s);
  EXPECT_TRUE(base::Is(enter("s2"), ErrRecycling));
  clock_.Advance(1s);
  EXPECT_FALSE(enter("s2"));
}

TEST_F(SessionsTest, RunningProcessesKeepActivityFresh) {
  ASSERT_FALSE(enter("busy"));
  ASSERT_FALSE(enter("idle"));
  const auto t0 = clock_.Now();
  index_.Set("busy", 2);
  clock_.Advance(15s);
  SessionsTestAccess::checkActivity(*sessions_, ctx_);
  EXPECT_EQ(rows()["busy"].LastActiveAt, t0);  // written less than a minute ago
  clock_.Advance(60s);
  SessionsTestAccess::checkActivity(*sessions_, ctx_);
  EXPECT_EQ(rows()["busy"].LastActiveAt, t0 + 75s);
  EXPECT_EQ(rows()["idle"].LastActiveAt, t0);

  // A failed write is only logged, and tried again at the next check.
  store_->Fail = true;
  clock_.Advance(60s);
  SessionsTestAccess::checkActivity(*sessions_, ctx_);
  EXPECT_EQ(records("session activity not stored").size(), 1u);
  store_->Fail = false;
  clock_.Advance(15s);
  SessionsTestAccess::checkActivity(*sessions_, ctx_);
  EXPECT_EQ(rows()["busy"].LastActiveAt, t0 + 150s);

  // Without an index nothing is refreshed.
  auto bare = NewSessions({.Root = root_.string(), .Store = store_.get(), .Clock = &clock_});
  admission::Session s{.AgentSessionID = "other"};
  ASSERT_FALSE(bare->Enter(ctx_, &s, ""));
  index_.Set("other", 1);
  clock_.Advance(5min);
  SessionsTestAccess::checkActivity(*bare, ctx_);
  EXPECT_EQ(rows()["other"].LastActiveAt, clock_.Now() - 5min);
}

TEST_F(SessionsTest, RootsMustNotContainOneAnother) {
  const std::string root = root_.string();
  const std::string base = tmp_.path();
  stdfs::create_directories(base + "/work/inside");
  stdfs::create_symlink(root, base + "/work/link-to-root");
  stdfs::create_directories(root_ / "s1");
  stdfs::create_symlink(root_ / "s1", base + "/work/alias");
  std::string upper = base;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    std::string root;
    std::vector<std::string> folders;
    base::Error want;
  } cases[] = {
      {"no folders", root, {}, {}},
      {"apart", root, {base + "/work/inside"}, {}},
      {"relative root", "files", {}, ErrRootNotAbsolute},
      {"relative folder", root, {base + "/work", "work"}, ErrFolderRootNotAbsolute},
      {"folder inside the root", root, {root + "/s1/project"}, ErrRootsOverlap},
      {"folder holding the root", root, {base}, ErrRootsOverlap},
      {"same, unclean", root + "/./", {base + "/files/../files"}, ErrRootsOverlap},
      {"resolved folder inside the root", root, {base + "/work/alias"}, ErrRootsOverlap},
      {"folder is a link to the root", root, {base + "/work/link-to-root"}, ErrRootsOverlap},
      {"other letter case", root, {upper}, ErrRootsOverlap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = CheckRootsApart(c.root, c.folders);
    if (!c.want) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(base::Is(err, c.want)) << err.message();
    }
  }
}

TEST_F(SessionsTest, ManagerNeedsAnAbsoluteRoot) {
  auto m = NewSessionFiles("relative/root", &log_);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrRootNotAbsolute));
  auto ok = NewSessionFiles((root_ / "made").string(), &log_, &clock_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(stdfs::is_directory(root_ / "made"));
  EXPECT_EQ(stdfs::status(root_ / "made").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // A tracker without a root of its own takes the manager's.
  auto s = NewSessions({.Store = store_.get(), .Files = ok->get()});
  EXPECT_EQ(s->Root(), (root_ / "made").string());
}

TEST_F(SessionsTest, RunRecoversRecyclesAndTicksOnTheClock) {
  auto mgr = NewSessionFiles(root_.string(), &log_, &clock_).value();
  auto s = NewSessions({.Root = "",
                        .Store = store_.get(),
                        .Processes = &index_,
                        .Files = mgr.get(),
                        .Clock = &clock_,
                        .Log = &log_});
  // Left by a deletion that was cut short, and a session idle for 8 days.
  writeFile(root_ / ".recycle" / "old-1700000000" / "outputs" / "a.txt", "a");
  makeSession("stale");
  ASSERT_FALSE(store::TouchSessionDir(*db_, ctx_, "stale", clock_.Now() - 8 * 24h));
  makeSession("later");
  ASSERT_FALSE(store::TouchSessionDir(*db_, ctx_, "later", clock_.Now()));
  ASSERT_FALSE(s->Enter(ctx_, admission::Session{.AgentSessionID = "busy"}, "p1"));
  index_.Set("busy", 1);

  base::TaskGroup g;
  ASSERT_FALSE(g.Go([&](const base::Context& c) { s->Run(c); }));
  // Moves the clock to each firing of the loop's timer of that period as it
  // is armed (never for another part's timer), until cond holds.
  auto waitFor = [&](const std::function<bool()>& cond, base::Duration every) {
    uint64_t last = 0;
    for (int i = 0; i < 5000 && !cond(); ++i) {
      auto t = clock_.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.Delay == every && w.ID > last; });
      if (!t) return false;
      last = t->ID;
      clock_.AdvanceTo(t->Due);
    }
    return cond();
  };
  // At start: the leftover is deleted and its session marked, the stale one
  // recycled, before the loop's first waits are armed.
  ASSERT_TRUE(clock_.WaitTimer(RecyclePassEvery));
  EXPECT_FALSE(stdfs::exists(root_ / "stale"));
  EXPECT_FALSE(stdfs::exists(root_ / ".recycle" / "old-1700000000"));
  EXPECT_NE(rows()["old"].RecycledAt, base::TimePoint{});
  // The activity check keeps the busy session fresh.
  const auto before = rows()["busy"].LastActiveAt;
  EXPECT_TRUE(waitFor([&] { return rows()["busy"].LastActiveAt > before + 60s; }, ActivityCheckEvery));
  // A later pass recycles "later" once it has been idle for 7 days.
  index_.Set("busy", 0);
  EXPECT_TRUE(waitFor([&] { return !stdfs::exists(root_ / "later"); }, RecyclePassEvery));
  g.Cancel();
  g.Wait();
}

}  // namespace
}  // namespace ostrel::files
