#include "qev-executor-sdk/sessionfiles/session_mounts.h"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "base/task_group.h"

#include "qev-executor-sdk/testing/session_memory_testing.h"
#include "qev-executor-sdk/testing/session_mounter_testing.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
using testing::modeOf;
using testing::readText;
using Answer = testsupport::FakeDaemon::Answer;
namespace stdfs = std::filesystem;

class SessionFolderMountTest : public testing::SessionMemoryTest {
 protected:
  SessionFiles& mounted() {
    return files([this](SessionFilesOptions& o) { o.Mounter = &mounter_; });
  }
  // The manifest of anchor: one upload and the stores.
  void serveWithUpload(const std::string& anchor, const std::vector<testing::TestStore>& stores) {
    serve(anchor, stores);
    base::json::Value list = base::json::Value::array();
    for (const auto& st : stores) list.push_back(storeJSON(st));
    base::json::Value m = {{"session_id", "s1"},
                           {"files",
                            {{{"resource_id", "r1"},
                              {"file_id", "f1"},
                              {"mount_path", "/mnt/session/uploads/in/a.txt"},
                              {"size_bytes", 5},
                              {"digest", "sha256:" + testing::hexOf("hello")}}}},
                           {"memory_stores", list}};
    daemon_->PutSessionFiles(anchor, base::json::Encode(m).value());
  }
  int renewals(const std::string& anchor) { return daemon_->Hits("/processes/" + anchor + "/session-anchors"); }

  testing::FakeMounter mounter_;
  // A test's tasks; TearDown releases the hangs they wait on before this
  // waits for them.
  base::TaskGroup group_;
};

TEST_F(SessionFolderMountTest, PrepareHandsTheFilesToTheMounter) {
  mounted();
  serveWithUpload("p1", {{.ID = "st", .Slug = "notes", .Files = {{"/a.md", "alpha"}}},
                         {.ID = "ro", .Slug = "docs", .Access = "read_only", .Files = {{"/c.md", "gamma"}}},
                         {.ID = "off", .Slug = "off", .Materialized = false}});
  ASSERT_FALSE(prepare("p1"));
  auto mounts = mounter_.Mounts();
  ASSERT_EQ(mounts.size(), 1u);
  const auto mt = mounts[0];
  EXPECT_EQ(mt.SessionID, "s1");
  EXPECT_EQ(mt.Uploads, (root_ / "s1/uploads").string());
  EXPECT_EQ(mt.Memory, memory().string());
  EXPECT_EQ(mt.Owner, (MountOwner{static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid())}));
  EXPECT_EQ(mt.Files, (std::vector<MountFile>{{"in/a.txt", "r1", "sha256:" + testing::hexOf("hello"), 5}}));
  ASSERT_EQ(mt.Stores.size(), 2u);
  EXPECT_EQ(mt.Stores[0].Slug, "notes");
  EXPECT_FALSE(mt.Stores[0].ReadOnly);
  EXPECT_EQ(mt.Stores[0].Files, (std::vector<MountFile>{{"a.md", "/a.md", "sha256:" + testing::hexOf("alpha"), 5}}));
  EXPECT_TRUE(mt.Stores[1].ReadOnly);
  ASSERT_TRUE(mt.Source);
  // Nothing is copied: the memory folder holds only the marker, read-only.
  EXPECT_EQ(memoryDownloads(), 0);
  EXPECT_FALSE(stdfs::exists(root_ / "s1/uploads/in/a.txt"));
  EXPECT_EQ(modeOf(memory()), 0555u);
  EXPECT_NE(readText(memory() / ".qev-memory.json").find("\"slug\":\"notes\""), std::string::npos);
  EXPECT_TRUE(files_->MirrorsMemory("s1"));

  // The source serves the session's contents under its current anchor.
  auto content = mt.Source->Memory(ctx(), "st", "/a.md");
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->Size, 5);
  EXPECT_EQ(base::http::ReadAll(*content->Body).value(), "alpha");
  auto wrote = mt.Source->WriteMemory(ctx(), "st", "/a.md", testing::hexOf("alpha"), "alpha two");
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(wrote->Status, "written");
  mt.Source->Report({"st", "/a.md", "conflict", "m"});
  EXPECT_EQ(files_->MemoryReports("s1"), (std::vector<SessionMemoryReport>{{"st", "/a.md", "conflict", "m"}}));

  // A sync of the mounted session mounts again with the same uploads and
  // the new stores.
  serve("tok", {{.ID = "st2", .Slug = "fresh", .Files = {{"/b.md", "beta"}}}});
  ASSERT_FALSE(files_->SyncSession(ctx(), client_, "s1", "tok"));
  mounts = mounter_.Mounts();
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[1].Files, mt.Files);
  ASSERT_EQ(mounts[1].Stores.size(), 1u);
  EXPECT_EQ(mounts[1].Stores[0].Slug, "fresh");
}

TEST_F(SessionFolderMountTest, MountFailuresFailThePreparation) {
  mounted();
  mounter_.FailMounts(base::New("no fuse"));
  serveWithUpload("p1", {});
  EXPECT_EQ(prepare("p1").message(), "mount: no fuse");
  // Nothing was mounted: with no stores no memory folder is made, and the
  // release does not unmount.
  EXPECT_FALSE(stdfs::exists(memory()));
  clock_.Advance(sessionFilesIdle + 1s);
  files_->Tick(ctx());
  EXPECT_FALSE(files_->Holds("s1"));
  EXPECT_TRUE(mounter_.Unmounts().empty());
}

TEST_F(SessionFolderMountTest, IdleSessionsAreUnmounted) {
  mounted();
  serveWithUpload("p1", {});
  ASSERT_FALSE(prepare("p1"));
  mounter_.FailUnmounts(base::New("busy"));
  clock_.Advance(sessionFilesIdle + 1s);
  files_->Tick(ctx());
  EXPECT_EQ(mounter_.Unmounts(), std::vector<std::string>{"s1"});
  EXPECT_EQ(logsWith("unmount the session files of s1"), 1);
}

TEST_F(SessionFolderMountTest, AnchorsAreRenewedWhenTenMinutesOld) {
  mounted();
  serveWithUpload("p1", {});
  ASSERT_FALSE(prepare("p1"));
  // Kept active by a running process: a busy mounted session is never released.
  files_->ProcessStarted("s1");
  daemon_->SetRenewedAnchors({"p1b"});
  clock_.Advance(9min);
  files_->Tick(ctx());
  EXPECT_EQ(renewals("p1"), 0);
  clock_.Advance(1min);
  files_->Tick(ctx());
  EXPECT_EQ(renewals("p1"), 1);
  tick();
  EXPECT_EQ(renewals("p1"), 1);
  // The answered anchor is the new one, and its age starts again.
  clock_.Advance(9min);
  files_->Tick(ctx());
  EXPECT_EQ(renewals("p1b"), 0);
  clock_.Advance(1min);
  files_->Tick(ctx());
  EXPECT_EQ(renewals("p1b"), 1);
}

TEST_F(SessionFolderMountTest, FailedRenewalsBackOff) {
  mounted();
  serveWithUpload("p1", {});
  ASSERT_FALSE(prepare("p1"));
  files_->ProcessStarted("s1");
  std::vector<Answer> fails(5, Answer{.Status = 500, .Body = R"({"code":"oops","message":"broken"})"});
  daemon_->Script("/processes/p1/session-anchors", fails);
  clock_.Advance(10min);
  files_->Tick(ctx());
  ASSERT_EQ(renewals("p1"), 1);
  // The waits after failures in a row: 15, 30, 60, 120, 120 s.
  int hits = 1;
  for (auto wait : {15s, 30s, 60s, 120s}) {
    SCOPED_TRACE(wait.count());
    clock_.Advance(wait - 1s);
    files_->Tick(ctx());
    EXPECT_EQ(renewals("p1"), hits);
    clock_.Advance(1s);
    files_->Tick(ctx());
    EXPECT_EQ(renewals("p1"), ++hits);
  }
  EXPECT_EQ(logsWith("renew the session files anchor of s1"), 5);
  EXPECT_EQ(anchorRetryDelay(5), 120s);
  EXPECT_EQ(anchorRetryDelay(9), 120s);
}

TEST_F(SessionFolderMountTest, ExpiredAndBadAnchors) {
  mounted();
  serveWithUpload("p1", {});
  ASSERT_FALSE(prepare("p1"));
  files_->ProcessStarted("s1");
  daemon_->Script("/processes/p1/session-anchors",
                  {Answer{.Status = 200, .Body = R"({"process_id":".hidden"})"},
                   Answer{.Status = 404, .Body = R"({"code":"not_found","message":"no such process"})"}});
  clock_.Advance(10min);
  files_->Tick(ctx());
  EXPECT_EQ(logsWith("renew the session files anchor of s1"), 1);
  bool named = false;
  for (const auto& e : logs()) named |= e.Err.message().find("the platform answered anchor \".hidden\"") != std::string::npos;
  EXPECT_TRUE(named);
  clock_.Advance(15s);
  files_->Tick(ctx());
  EXPECT_EQ(logsWith("the session files anchor of s1 expired; its files need a fresh anchor (the session's next "
                     "process or session_files.sync)"),
            1);
  // Expired: no more renewals until a new anchor is set.
  clock_.Advance(30min);
  files_->Tick(ctx());
  EXPECT_EQ(renewals("p1"), 2);
  serveWithUpload("p2", {});
  ASSERT_FALSE(prepare("p2"));
  clock_.Advance(10min);
  files_->Tick(ctx());
  EXPECT_EQ(renewals("p2"), 1);
}

// A renewal answered while a load holds the session lock waits for the lock
// only until the renewal's own 10 s deadline, so the loop goes on.
TEST_F(SessionFolderMountTest, ARenewalEndsAtItsDeadlineWhileALoadHoldsTheSession) {
  auto& m = mounted();
  serveWithUpload("p1", {});
  ASSERT_FALSE(prepare("p1"));
  m.ProcessStarted("s1");
  daemon_->Script("/processes/p1/session-anchors", {{.Hang = true}});
  daemon_->Script("/processes/t2/session-files", {{.Hang = true}});
  clock_.Advance(10min);
  uint64_t mark = clock_.LastID();
  auto ticked = std::make_shared<std::promise<void>>();
  ASSERT_FALSE(group_.Go([&m, ticked](const base::Context&) {
    m.Tick(base::Context::Background());
    ticked->set_value();
  }));
  ASSERT_TRUE(daemon_->WaitHits("/processes/p1/session-anchors", 1, 20s));
  auto renewal = clock_.WaitTimer([&](const base::FakeClock::Waiting& w) {
    return w.ID > mark && w.Delay == sessionAnchorRenewTimeout;
  });
  ASSERT_TRUE(renewal);
  // A load takes the session lock while the renewal's request is out.
  auto loaded = std::make_shared<std::promise<base::Error>>();
  ASSERT_FALSE(group_.Go([&m, loaded, client = client_](const base::Context&) {
    loaded->set_value(m.SyncSession(base::Context::Background(), client, "s1", "t2"));
  }));
  ASSERT_TRUE(daemon_->WaitHits("/processes/t2/session-files", 1, 20s));
  clock_.AdvanceTo(renewal->Due);
  EXPECT_EQ(ticked->get_future().wait_for(20s), std::future_status::ready);
  daemon_->ReleaseHangs();
  EXPECT_TRUE(loaded->get_future().get());
}

}  // namespace
}  // namespace qevexecutor
