#include "qev-executor-sdk/sessionfiles/session_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qev-executor-sdk/testing/session_memory_testing.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
using testing::hexOf;
using testing::modeOf;
using testing::readText;
using testing::setMTime;
using testing::TestStore;
using testing::writeText;
using Answer = testsupport::FakeDaemon::Answer;
namespace stdfs = std::filesystem;

SessionMemoryStore planStore(std::string id, std::string slug, std::vector<std::pair<std::string, int64_t>> files,
                             bool materialized = true) {
  SessionMemoryStore st{.MemoryStoreID = std::move(id), .Slug = std::move(slug), .Access = "read_write",
                        .Materialized = materialized};
  for (auto& [p, size] : files)
    st.Files.push_back({.Path = p, .SizeBytes = size, .Digest = "sha256:" + std::string(64, 'a')});
  return st;
}

TEST(MemoryPlanTest, RefusesBadDescriptionsAndSkipsNamesTheDiskCannotHold) {
  struct Case {
    std::string name;
    std::vector<SessionMemoryStore> stores;
    std::string err;
  } cases[] = {
      {"upper-case slug", {planStore("a", "Notes", {})}, "memory store \"Notes\" has an invalid description"},
      {"repeated slug", {planStore("a", "n", {}), planStore("b", "n", {})}, "memory store \"n\" has an invalid description"},
      {"empty id", {planStore("", "n", {})}, "memory store \"n\" has an invalid description"},
      {"repeated id", {planStore("a", "n", {}), planStore("a", "m", {})}, "memory store \"m\" has an invalid description"},
      {"dot-dot", {planStore("a", "n", {{"/x/../y", 1}})}, "memory path \"/x/../y\" is not a clean absolute path"},
      {"backslash", {planStore("a", "n", {{"/x\\y", 1}})}, "memory path \"/x\\\\y\" is not a clean absolute path"},
      {"slash alone", {planStore("a", "n", {{"/", 1}})}, "memory path \"/\" is not a clean absolute path"},
      {"last dot", {planStore("a", "n", {{"/x/.", 1}})}, "memory path \"/x/.\" is not a clean absolute path"},
      {"relative", {planStore("a", "n", {{"x", 1}})}, "memory path \"x\" is not a clean absolute path"},
      {"negative size", {planStore("a", "n", {{"/x", -1}})}, "memory /x has an invalid description"},
      {"bytes over", {planStore("a", "n", {{"/x", maxMemoryBytes}, {"/y", 1}})},
       "memory stores exceed 10000 files or 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = memoryPlan(c.stores);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.err);
  }

  // 10000 files pass; one more fails; stores not materialized do not count.
  std::vector<std::pair<std::string, int64_t>> many;
  for (int i = 0; i < maxMemoryFiles; ++i) many.emplace_back("/f" + std::to_string(i), 1);
  auto full = planStore("a", "n", many);
  EXPECT_TRUE(memoryPlan({full, planStore("b", "m", {{"/x", 1}}, /*materialized=*/false)}));
  auto over = memoryPlan({full, planStore("b", "m", {{"/x", 1}})});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "memory stores exceed 10000 files or 67108864 bytes");

  // Case twins within a store and over-long names are skipped, not failed.
  const std::string n255(255, 'k'), n256(256, 'k');
  auto plan = memoryPlan({planStore("a", "n", {{"/Notes.md", 1}, {"/notes.md", 1}, {"/" + n255, 1}, {"/d/" + n256, 1}}),
                          planStore("b", "m", {{"/notes.md", 1}})});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->skipped, (std::vector<std::string>{"n/notes.md", "n/d/" + n256}));
  EXPECT_EQ(plan->wanted["a"].size(), 2u);
  EXPECT_TRUE(plan->wanted["a"].contains(n255));
  EXPECT_TRUE(plan->wanted["b"].contains("notes.md"));
}

using SessionMemoryTest = testing::SessionMemoryTest;

TEST_F(SessionMemoryTest, MirrorsStoresWithModesAndMarker) {
  auto& m = files();
  serve("p1", {{.ID = "st-rw", .Slug = "notes", .Files = {{"/a.md", "alpha"}, {"/dir/b.md", "beta"}}},
               {.ID = "st-ro", .Slug = "docs", .Access = "read_only", .Files = {{"/c.md", "gamma"}}},
               {.ID = "st-off", .Slug = "later", .Materialized = false, .Files = {{"/d.md", "delta"}}}});
  EXPECT_FALSE(m.MirrorsMemory("s1"));
  ASSERT_FALSE(prepare("p1"));
  EXPECT_TRUE(m.MirrorsMemory("s1"));
  EXPECT_EQ(readText(memory() / "notes/a.md"), "alpha");
  EXPECT_EQ(readText(memory() / "notes/dir/b.md"), "beta");
  EXPECT_EQ(readText(memory() / "docs/c.md"), "gamma");
  EXPECT_FALSE(stdfs::exists(memory() / "later"));
  EXPECT_EQ(modeOf(memory() / "notes/a.md"), 0644u);
  EXPECT_EQ(modeOf(memory() / "docs/c.md"), 0444u);
  EXPECT_EQ(modeOf(memory()), 0755u);
  EXPECT_EQ(readText(memory() / ".qev-memory.json"),
            R"({"stores":[{"slug":"notes","memory_store_id":"st-rw","access":"read_write"},)"
            R"({"slug":"docs","memory_store_id":"st-ro","access":"read_only"}]})");
  EXPECT_EQ(memoryDownloads(), 3);

  // A stray entry goes; files in place are not downloaded again.
  writeText(memory() / "stray.txt", "x");
  serve("p2", {{.ID = "st-rw", .Slug = "notes", .Files = {{"/a.md", "alpha"}, {"/dir/b.md", "beta"}}},
               {.ID = "st-ro", .Slug = "docs", .Access = "read_only", .Files = {{"/c.md", "gamma"}}}});
  ASSERT_FALSE(prepare("p2"));
  EXPECT_FALSE(stdfs::exists(memory() / "stray.txt"));
  EXPECT_EQ(memoryDownloads(), 3);

  // A store id changed under its slug is downloaded afresh.
  serve("p3", {{.ID = "st-new", .Slug = "notes", .Files = {{"/a.md", "alpha"}}}});
  ASSERT_FALSE(prepare("p3"));
  EXPECT_EQ(memoryDownloads(), 4);
  EXPECT_FALSE(stdfs::exists(memory() / "notes/dir"));
  EXPECT_FALSE(stdfs::exists(memory() / "docs"));

  // Without the marker nothing is vouched for: every store again.
  stdfs::remove(memory() / ".qev-memory.json");
  serve("p4", {{.ID = "st-new", .Slug = "notes", .Files = {{"/a.md", "alpha"}}}});
  ASSERT_FALSE(prepare("p4"));
  EXPECT_EQ(memoryDownloads(), 5);
}

TEST_F(SessionMemoryTest, NoStoresNoFolder) {
  files();
  serve("p1", {});
  ASSERT_FALSE(prepare("p1"));
  EXPECT_FALSE(stdfs::exists(memory()));
  EXPECT_FALSE(files_->MirrorsMemory("s1"));
}

TEST_F(SessionMemoryTest, CaseTwinsAreSkippedWithOneWarning) {
  files();
  serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/Todo.md", "one"}, {"/todo.md", "two"}}},
               {.ID = "st2", .Slug = "more", .Files = {{"/todo.md", "three"}}}});
  ASSERT_FALSE(prepare("p1"));
  EXPECT_EQ(logsWith("memory notes/todo.md of s1 not mirrored: the file system cannot hold its name"), 1);
  EXPECT_EQ(logsWith("not mirrored"), 1);
  EXPECT_EQ(readText(memory() / "notes/Todo.md"), "one");
  EXPECT_EQ(readText(memory() / "more/todo.md"), "three");
}

TEST_F(SessionMemoryTest, ContentAnswersAreChecked) {
  files();
  struct Case {
    testsupport::FakeDaemon::MemoryHeaders headers;
    std::string err;
  } cases[] = {
      {testsupport::FakeDaemon::MemoryHeaders::NoLength,
       "memory: memory store notes: materialize /a.md: memory content without a valid X-QEV-File-Digest and "
       "Content-Length"},
      {testsupport::FakeDaemon::MemoryHeaders::UpperDigest,
       "memory: memory store notes: materialize /a.md: memory content without a valid X-QEV-File-Digest and "
       "Content-Length"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    daemon_->SetMemoryHeaders(c.headers);
    const std::string p = "p" + std::to_string(++n);
    serve(p, {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}}}});
    auto err = prepare(p);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_FALSE(stdfs::exists(memory() / "notes/a.md"));
  }
  // Deleted on the platform after the manifest was made: left out.
  daemon_->SetMemoryHeaders(testsupport::FakeDaemon::MemoryHeaders::Normal);
  serve("p9", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}, {"/gone.md", "g"}}}});
  daemon_->DeleteMemoryFile("st", "/gone.md");
  ASSERT_FALSE(prepare("p9"));
  EXPECT_EQ(readText(memory() / "notes/a.md"), "alpha");
  EXPECT_FALSE(stdfs::exists(memory() / "notes/gone.md"));
}

TEST_F(SessionMemoryTest, EditsAreSentAfterTwoStablePassesWithTheirBase) {
  files();
  serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}, {"/b.md", "beta"}}}});
  ASSERT_FALSE(prepare("p1"));
  writeText(memory() / "notes/a.md", "alpha two");
  setMTime(memory() / "notes/a.md", 1000);
  writeText(memory() / "notes/new.md", "fresh");
  setMTime(memory() / "notes/new.md", 1000);
  setMTime(memory() / "notes/b.md", 1000);  // touched, same content
  tick();
  EXPECT_TRUE(daemon_->MemoryWrites().empty());
  tick();
  auto writes = daemon_->MemoryWrites();
  ASSERT_EQ(writes.size(), 2u);
  std::map<std::string, testsupport::FakeDaemon::MemoryRequest> byPath;
  for (auto& w : writes) byPath[w.Path] = w;
  EXPECT_EQ(byPath["/a.md"].Method, "PUT");
  EXPECT_EQ(byPath["/a.md"].Anchor, "p1");
  EXPECT_EQ(byPath["/a.md"].Base, hexOf("alpha"));
  EXPECT_EQ(byPath["/a.md"].Body, "alpha two");
  EXPECT_EQ(byPath["/new.md"].Base, "");
  EXPECT_EQ(daemon_->Memory("st", "/a.md"), "alpha two");
  tick();
  EXPECT_EQ(daemon_->MemoryWrites().size(), 2u);

  // A forced run sends at once, against the new base.
  writeText(memory() / "notes/a.md", "alpha three");
  setMTime(memory() / "notes/a.md", 2000);
  EXPECT_TRUE(files_->FlushMemory(ctx(), "s1").empty());
  writes = daemon_->MemoryWrites();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2].Base, hexOf("alpha two"));
}

TEST_F(SessionMemoryTest, ConflictsLetTheStoreWin) {
  files();
  serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}, {"/b.md", "beta"}, {"/c.md", "gamma"}}}});
  ASSERT_FALSE(prepare("p1"));
  // Another writer changed a.md and deleted b.md; c.md changed before the delete.
  daemon_->PutMemory("st", "/a.md", "theirs");
  daemon_->DeleteMemoryFile("st", "/b.md");
  daemon_->PutMemory("st", "/c.md", "gamma two");
  writeText(memory() / "notes/a.md", "mine");
  writeText(memory() / "notes/b.md", "mine too");
  stdfs::remove(memory() / "notes/c.md");
  auto reports = files_->FlushMemory(ctx(), "s1");
  std::map<std::string, SessionMemoryReport> byPath;
  for (auto& r : reports) byPath[r.Path] = r;
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(byPath["/a.md"],
            (SessionMemoryReport{"st", "/a.md", "conflict",
                                 "/a.md changed in the store since this session read it (another session or the API "
                                 "wrote it first); the store's version replaced your copy. Read it again and "
                                 "re-apply your change if it is still needed."}));
  EXPECT_EQ(byPath["/b.md"].Message,
            "/b.md was deleted from the store since this session read it, so your change was not kept. Write it "
            "again if it is still needed.");
  EXPECT_EQ(byPath["/c.md"].Message,
            "/c.md changed in the store since this session read it, so it was not deleted; the store's version was "
            "restored.");
  EXPECT_EQ(readText(memory() / "notes/a.md"), "theirs");
  EXPECT_FALSE(stdfs::exists(memory() / "notes/b.md"));
  EXPECT_EQ(readText(memory() / "notes/c.md"), "gamma two");
  EXPECT_TRUE(files_->MemoryReports("s1").empty());
  // The store's versions are tracked: nothing more is sent.
  const size_t sent = daemon_->MemoryWrites().size();
  EXPECT_TRUE(files_->FlushMemory(ctx(), "s1").empty());
  EXPECT_EQ(daemon_->MemoryWrites().size(), sent);
}

// A conflict whose digest does not match its content is a bad answer: the
// local change stays and is sent again.
TEST_F(SessionMemoryTest, ConflictsWithAWrongDigestAreRefused) {
  files();
  serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}}}});
  ASSERT_FALSE(prepare("p1"));
  const std::string route = "/processes/p1/session-memory/st/memories";
  daemon_->Script(route, {Answer{.Status = 200,
                                 .Body = R"({"status":"conflict","content":"theirs","content_sha256":")" +
                                         hexOf("something else") + R"("})"}});
  writeText(memory() / "notes/a.md", "mine");
  EXPECT_TRUE(files_->FlushMemory(ctx(), "s1").empty());
  EXPECT_EQ(readText(memory() / "notes/a.md"), "mine");
  EXPECT_EQ(logsWith("memory writeback of s1/a.md will be retried"), 1);
  EXPECT_TRUE(files_->FlushMemory(ctx(), "s1").empty());
  EXPECT_EQ(daemon_->Memory("st", "/a.md"), "mine");
}

TEST_F(SessionMemoryTest, DeletionsAreLimitedPerPass) {
  files();
  for (int count : {51, 50}) {
    SCOPED_TRACE(count);
    const std::string sid = "s" + std::to_string(count), anchor = "p" + std::to_string(count);
    TestStore st{.ID = "st" + sid, .Slug = "notes"};
    for (int i = 0; i < count; ++i) st.Files.emplace_back("/f" + std::to_string(i), "x" + std::to_string(i));
    serve(anchor, {st}, sid);
    ASSERT_FALSE(prepare(anchor, sid));
    for (int i = 0; i < count; ++i) stdfs::remove(memory(sid) / ("notes/f" + std::to_string(i)));
    const size_t before = daemon_->MemoryWrites().size();
    tick();
    EXPECT_EQ(daemon_->MemoryWrites().size(), before);  // missing once is not gone yet
    tick();
    tick();
    auto writes = daemon_->MemoryWrites();
    writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(before));
    auto reports = files_->MemoryReports(sid);
    if (count == 51) {
      EXPECT_TRUE(writes.empty());
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].Outcome, "delete_refused");
      EXPECT_EQ(reports[0].Message,
                "51 memories of this store were removed at once; a sync never deletes more than 50. Nothing was "
                "deleted and the files are restored at the next turn. Delete memories a few at a time, or through "
                "the API.");
      tick();
      EXPECT_TRUE(files_->MemoryReports(sid).empty());
    } else {
      EXPECT_EQ(writes.size(), 50u);
      for (auto& w : writes) EXPECT_EQ(w.Method, "DELETE");
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(daemon_->Memory("st" + sid, "/f7"), std::nullopt);
    }
  }
}

TEST_F(SessionMemoryTest, RefusalsAreReportedOnceAndFailuresRetried) {
  files();
  serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}, {"/b.md", "beta"}}}});
  ASSERT_FALSE(prepare("p1"));
  const std::string route = "/processes/p1/session-memory/st/memories";
  daemon_->Script(route, {Answer{.Status = 503, .Body = R"({"code":"busy","message":"try later"})"},
                          Answer{.Status = 429, .Body = R"({"code":"slow","message":"slow down"})"},
                          Answer{.Status = 400, .Body = R"({"code":"bad","message":"memory refused: bad words"})"}});
  writeText(memory() / "notes/a.md", "alpha two");
  auto reports = files_->FlushMemory(ctx(), "s1");  // 503
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(logsWith("memory writeback of s1/a.md will be retried"), 1);
  reports = files_->FlushMemory(ctx(), "s1");  // 429
  EXPECT_TRUE(reports.empty());
  reports = files_->FlushMemory(ctx(), "s1");  // 400
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (SessionMemoryReport{"st", "/a.md", "rejected", "memory refused: bad words"}));
  EXPECT_TRUE(files_->FlushMemory(ctx(), "s1").empty());
  EXPECT_EQ(daemon_->Hits(route), 3);  // scripted answers, not recorded as writes
  // A new content is sent again.
  writeText(memory() / "notes/a.md", "alpha three");
  setMTime(memory() / "notes/a.md", 3000);
  EXPECT_TRUE(files_->FlushMemory(ctx(), "s1").empty());
  EXPECT_EQ(daemon_->Memory("st", "/a.md"), "alpha three");

  // A refused deletion is sent and reported once, not at every pass.
  daemon_->Script(route, {Answer{.Status = 403, .Body = R"({"code":"denied","message":"keep b"})"}});
  stdfs::remove(memory() / "notes/b.md");
  const int before = daemon_->Hits(route);
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(daemon_->Hits(route), before + 1);
  reports = files_->MemoryReports("s1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (SessionMemoryReport{"st", "/b.md", "rejected", "keep b"}));
  // The next mirroring brings it back and forgets the refusal.
  serve("p2", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha three"}, {"/b.md", "beta"}}}});
  ASSERT_FALSE(prepare("p2"));
  EXPECT_EQ(readText(memory() / "notes/b.md"), "beta");
}

// Changes the write-back could not hand over survive the mirroring that
// follows: they stay on disk and go out at a later pass, against the base
// they were made on.
TEST_F(SessionMemoryTest, UnsentChangesSurviveTheNextMirroring) {
  files();
  serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}, {"/b.md", "beta"}}}});
  ASSERT_FALSE(prepare("p1"));
  const std::string route = "/processes/p2/session-memory/st/memories";
  daemon_->Script(route, {Answer{.Status = 503, .Body = R"({"code":"busy","message":"try later"})"},
                          Answer{.Status = 503, .Body = R"({"code":"busy","message":"try later"})"}});
  writeText(memory() / "notes/a.md", "alpha two");
  writeText(memory() / "notes/new.md", "fresh");
  // The next process's manifest lists the store as the platform has it.
  serve("p2", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}, {"/b.md", "beta two"}}}});
  ASSERT_FALSE(prepare("p2"));
  EXPECT_EQ(daemon_->Hits(route), 2);
  EXPECT_EQ(readText(memory() / "notes/a.md"), "alpha two");
  EXPECT_EQ(readText(memory() / "notes/new.md"), "fresh");
  EXPECT_EQ(readText(memory() / "notes/b.md"), "beta two");  // unchanged here: refreshed
  EXPECT_TRUE(files_->MemoryReports("s1").empty());

  // Once the platform answers they are sent, a.md against its old base.
  EXPECT_TRUE(files_->FlushMemory(ctx(), "s1").empty());
  std::map<std::string, testsupport::FakeDaemon::MemoryRequest> byPath;
  for (auto& w : daemon_->MemoryWrites()) byPath[w.Path] = w;
  ASSERT_TRUE(byPath.contains("/a.md"));
  EXPECT_EQ(byPath["/a.md"].Base, hexOf("alpha"));
  EXPECT_EQ(daemon_->Memory("st", "/a.md"), "alpha two");
  EXPECT_EQ(daemon_->Memory("st", "/new.md"), "fresh");
}

TEST_F(SessionMemoryTest, LongFilesAreNeverSent) {
  files();
  serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}}}});
  ASSERT_FALSE(prepare("p1"));
  const std::string big(200 * 1024, 'z');
  writeText(memory() / "notes/a.md", big);
  auto reports = files_->FlushMemory(ctx(), "s1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            (SessionMemoryReport{"st", "/a.md", "rejected",
                                 "/a.md is 204800 bytes; a memory file may hold at most 102400 bytes, so it was not "
                                 "written back. Shorten it or split it into smaller files."}));
  EXPECT_TRUE(daemon_->MemoryWrites().empty());
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_TRUE(files_->FlushMemory(ctx(), "s1").empty());
  EXPECT_TRUE(daemon_->MemoryWrites().empty());
  // Exactly at the limit it is sent.
  writeText(memory() / "notes/a.md", std::string(maxMemoryFileBytes, 'y'));
  setMTime(memory() / "notes/a.md", 5000);
  EXPECT_TRUE(files_->FlushMemory(ctx(), "s1").empty());
  ASSERT_EQ(daemon_->MemoryWrites().size(), 1u);
  EXPECT_EQ(daemon_->MemoryWrites()[0].Body.size(), static_cast<size_t>(maxMemoryFileBytes));
}

TEST_F(SessionMemoryTest, PendingReportsAreBoundedAndNotRepeated) {
  files();
  serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}}}});
  ASSERT_FALSE(prepare("p1"));
  // Sparse files over the limit: each is refused locally with a report.
  for (int i = 0; i < 300; ++i) {
    const auto p = memory() / ("notes/big" + std::to_string(i));
    writeText(p, "");
    stdfs::resize_file(p, maxMemoryFileBytes + 1);
  }
  tick();
  tick();
  EXPECT_EQ(logsWith("44 memory reports of s1 dropped: more than 256 were waiting to be handed out"), 1);
  auto reports = files_->MemoryReports("s1");
  EXPECT_EQ(reports.size(), maxPendingMemoryReports);
  std::set<std::string> paths;
  for (auto& r : reports) paths.insert(r.Path);
  EXPECT_EQ(paths.size(), reports.size());
}

TEST_F(SessionMemoryTest, UntrustedStoreFoldersAreResetOnce) {
  files();
  serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}}},
               {.ID = "st2", .Slug = "other", .Files = {{"/b.md", "beta"}}}});
  ASSERT_FALSE(prepare("p1"));
  const std::string reset =
      "The directory of this memory store was missing or damaged, so nothing in it was written back. It is "
      "restored from the store at the next turn; re-apply changes made since the last sync.";
  stdfs::remove_all(memory() / "notes");
  for (int i = 0; i < 3; ++i) tick();
  auto reports = files_->MemoryReports("s1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (SessionMemoryReport{"st", "", "reset", reset}));
  EXPECT_TRUE(daemon_->MemoryWrites().empty());

  // The memory folder swapped for a link: every writable store is distrusted
  // and nothing is read through the link.
  const auto elsewhere = stdfs::path(tmp_.path()) / "elsewhere";
  stdfs::rename(memory(), elsewhere);
  writeText(elsewhere / "other/b.md", "changed elsewhere");
  stdfs::create_directory_symlink(elsewhere, memory());
  EXPECT_EQ(files_->FlushMemory(ctx(), "s1"), (std::vector<SessionMemoryReport>{{"st2", "", "reset", reset}}));
  EXPECT_TRUE(daemon_->MemoryWrites().empty());
  // The next mirroring restores the folder and trusts it again.
  stdfs::remove(memory());
  serve("p2", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}}}});
  ASSERT_FALSE(prepare("p2"));
  writeText(memory() / "notes/a.md", "alpha two");
  EXPECT_TRUE(files_->FlushMemory(ctx(), "s1").empty());
  EXPECT_EQ(daemon_->Memory("st", "/a.md"), "alpha two");
}

TEST_F(SessionMemoryTest, ReleasedSessionsParkTheirBases) {
  files();
  serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}, {"/b.md", "beta"}}},
               {.ID = "ro", .Slug = "docs", .Access = "read_only", .Files = {{"/c.md", "gamma"}}}});
  ASSERT_FALSE(prepare("p1"));
  clock_.Advance(sessionFilesIdle + 1s);
  files_->Tick(ctx());
  ASSERT_FALSE(files_->Holds("s1"));
  const auto bases = root_ / "s1" / ".qev-memory-bases.json";
  EXPECT_EQ(modeOf(bases), 0444u);
  EXPECT_EQ(readText(bases), R"({"stores":{"st":{"slug":"notes","files":{"/a.md":"sha256:)" + hexOf("alpha") +
                                 R"(","/b.md":"sha256:)" + hexOf("beta") + R"("}}}})");

  // Changes made while no record held the session are written back against
  // the parked bases by the next prepare, before the manifest is loaded.
  writeText(memory() / "notes/a.md", "alpha two");
  stdfs::remove(memory() / "notes/b.md");
  serve("p2", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}}}});
  ASSERT_FALSE(prepare("p2"));
  EXPECT_EQ(readText(memory() / "notes/a.md"), "alpha two");
  auto writes = daemon_->MemoryWrites();
  ASSERT_EQ(writes.size(), 2u);
  std::map<std::string, testsupport::FakeDaemon::MemoryRequest> byPath;
  for (auto& w : writes) byPath[w.Path] = w;
  EXPECT_EQ(byPath["/a.md"].Method, "PUT");
  EXPECT_EQ(byPath["/a.md"].Base, hexOf("alpha"));
  EXPECT_EQ(byPath["/b.md"].Method, "DELETE");
  EXPECT_EQ(byPath["/b.md"].Base, hexOf("beta"));
  EXPECT_FALSE(stdfs::exists(bases));
}

TEST_F(SessionMemoryTest, UntrustedBasesFilesAreRemovedWithoutEffect) {
  const auto bases = root_ / "s1" / ".qev-memory-bases.json";
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"link", [&] { stdfs::create_symlink(root_ / "s1" / "target.json", bases); }},
      {"not JSON", [&] { writeText(bases, "{not json"); }},
      {"too large",
       [&] {
         writeText(bases, "");
         stdfs::resize_file(bases, maxParkedBasesBytes + 1);
       }},
      {"bad slug", [&] { writeText(bases, R"({"stores":{"st":{"slug":"../x","files":{"/a.md":"sha256:)" +
                                              std::string(64, 'a') + R"("}}}})"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files();
    stdfs::create_directories(root_ / "s1");
    writeText(root_ / "s1" / "target.json", R"({"stores":{"st":{"slug":"notes","files":{}}}})");
    c.make();
    const std::string p = "p" + std::to_string(++n);
    serve(p, {});
    ASSERT_FALSE(prepare(p));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(bases)));
    EXPECT_TRUE(stdfs::exists(root_ / "s1" / "target.json"));
    EXPECT_FALSE(files_->MirrorsMemory("s1"));
    EXPECT_TRUE(daemon_->MemoryWrites().empty());
  }
}

TEST_F(SessionMemoryTest, UnknownSessionsHaveNoReports) {
  files();
  EXPECT_TRUE(files_->FlushMemory(ctx(), "nobody").empty());
  EXPECT_TRUE(files_->MemoryReports("nobody").empty());
  EXPECT_FALSE(files_->MirrorsMemory("nobody"));
}

TEST_F(SessionMemoryTest, WritableStoresBelongToTheSessionAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  const RunAs nobody{.UID = 65534, .GID = 65534, .Home = "/nonexistent", .User = "nobody"};
  files([&](SessionFilesOptions& o) {
    o.RunAs = [nobody](std::string_view) -> base::Result<std::optional<RunAs>> { return std::optional<RunAs>(nobody); };
  });
  serve("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/d/a.md", "alpha"}}},
               {.ID = "ro", .Slug = "docs", .Access = "read_only", .Files = {{"/c.md", "gamma"}}}});
  ASSERT_FALSE(prepare("p1"));
  auto owner = [](const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::pair<uid_t, gid_t>(st.st_uid, st.st_gid);
  };
  EXPECT_EQ(owner(memory() / "notes"), std::make_pair(uid_t{65534}, gid_t{65534}));
  EXPECT_EQ(owner(memory() / "notes/d"), std::make_pair(uid_t{65534}, gid_t{65534}));
  EXPECT_EQ(owner(memory() / "notes/d/a.md"), std::make_pair(uid_t{65534}, gid_t{65534}));
  EXPECT_EQ(owner(memory() / "docs/c.md").first, ::geteuid());
  EXPECT_EQ(owner(memory()).first, ::geteuid());
}

}  // namespace
}  // namespace qevexecutor
