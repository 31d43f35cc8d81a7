#include "qev-executor-sdk/sessionfiles/session_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/testing/session_memory_testing.h"
#include "qev-executor-sdk/testing/test_clock.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeDaemon;
using Answer = FakeDaemon::Answer;

std::string digestOf(std::string_view bytes) {
  auto d = base::crypto::Sha256(bytes);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

struct Upload {
  std::string Rel;
  std::string Bytes;
  std::string Resource;
};

std::string fileEntry(const std::string& mountPath, int64_t size, const std::string& digest,
                      const std::string& resource) {
  base::json::Value e = base::json::Value::object();
  e["resource_id"] = resource;
  e["file_id"] = "f-" + resource;
  e["mount_path"] = mountPath;
  e["size_bytes"] = size;
  e["digest"] = digest;
  return base::json::Encode(e).value();
}

std::string manifest(const std::string& sessionID, const std::vector<std::string>& entries) {
  std::string files;
  for (const auto& e : entries) files += (files.empty() ? "" : ",") + e;
  return R"({"session_id":")" + sessionID + R"(","files":[)" + files + "]}";
}



class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testsupport::FakeServer::Start().value();
    daemon_ = std::make_unique<FakeDaemon>(*server_, "machine-token");
    client_ = NewClient(Options{.EnvironmentKey = "machine-token",
                                .Executor = {.Name = "mac"},
                                .BaseURL = server_->URL(),
                                .Clock = &clock_,
                                .LookupEnv = [](std::string_view) -> std::optional<std::string> {
                                  return std::nullopt;
                                }})
                  .value();
    root_ = fs::path(tmp_.path()) / "files";
  }

  void TearDown() override {
    daemon_->ReleaseHangs();
    group_.Cancel();
    group_.Wait();
  }

  SessionFiles& files(std::function<void(SessionFilesOptions&)> edit = nullptr) {
    SessionFilesOptions o{.Root = root_.string(),
                          .OnLog =
                              [this](const LogEvent& e) {
                                std::lock_guard lk(logMu_);
                                logs_.push_back(e);
                              },
                          .Clock = &clock_};
    if (edit) edit(o);
    files_ = NewSessionFiles(std::move(o)).value();
    return *files_;
  }

  // Serves uploads under anchor for session s1 and returns their entries.
  void serve(const std::string& anchor, const std::vector<Upload>& uploads, const std::string& sessionID = "s1") {
    std::vector<std::string> entries;
    for (const auto& u : uploads) {
      daemon_->PutContent(u.Resource, u.Bytes);
      entries.push_back(fileEntry("/mnt/session/uploads/" + u.Rel, static_cast<int64_t>(u.Bytes.size()),
                                  digestOf(u.Bytes), u.Resource));
    }
    daemon_->PutSessionFiles(anchor, manifest(sessionID, entries));
  }

  std::vector<LogEvent> logs() {
    std::lock_guard lk(logMu_);
    return logs_;
  }
  int logsWith(std::string_view text) {
    int n = 0;
    for (const auto& e : logs())
      if (e.Message.find(text) != std::string::npos) ++n;
    return n;
  }
  int contentHits() const {
    int n = 0;
    for (const auto& r : server_->Requests())
      if (r.Path.ends_with("/content")) ++n;
    return n;
  }
  fs::path sessionDir(const std::string& id = "s1") const { return root_ / id; }
  fs::path outputs(const std::string& id = "s1") const { return root_ / id / "outputs"; }
  fs::path uploads(const std::string& id = "s1") const { return root_ / id / "uploads"; }
  base::Context ctx() const { return base::Context::Background(); }
  // A flush's pause between rounds: the one wait Drive moves the clock for
  // (the flush's own 10 s limit falls due only as the pauses carry it there).
  static bool flushRetry(const base::FakeClock::Waiting& w) { return w.Delay == sessionFilesFlushRetry; }
  // One loop pass, after the fake clock moved on by the loop's period.
  void tick() {
    clock_.Advance(sessionFilesTick);
    files_->Tick(ctx());
  }

  testsupport::TempDir tmp_;
  base::FakeClock clock_;
  std::unique_ptr<testsupport::FakeServer> server_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::shared_ptr<Client> client_;
  fs::path root_;
  std::unique_ptr<SessionFiles> files_;
  base::Mutex logMu_;
  std::vector<LogEvent> logs_ GUARDED_BY(logMu_);
  base::TaskGroup group_;
};

TEST_F(SessionFilesTest, OptionsAreCheckedAndFilled) {
  for (const std::string& root : {std::string(), std::string("relative/files")}) {
    auto m = NewSessionFiles({.Root = root});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(),
              "qevexecutor: SessionFilesOptions.Root must be an absolute, expanded path, got \"" + root + "\"");
  }
  struct Case {
    int64_t given, want;
  } cases[] = {{0, maxSessionFileBytes}, {-1, maxSessionFileBytes}, {maxSessionFileBytes + 1, maxSessionFileBytes},
               {1, 1}, {maxSessionFileBytes, maxSessionFileBytes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(files([&](SessionFilesOptions& o) { o.MaxOutputBytes = c.given; }).MaxOutputBytes(), c.want);
  }
  auto m = NewSessionFiles({.Root = root_.string() + "//x/./y/../"}).value();
  EXPECT_EQ(m->Root(), root_.string() + "/x");
  EXPECT_EQ(fs::status(m->Root()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(m->Dirs("s1"), std::make_pair(m->Root() + "/s1/uploads", m->Root() + "/s1/outputs"));
  EXPECT_EQ(m->MemoryDir("s1"), m->Root() + "/s1/memory");
}

TEST_F(SessionFilesTest, PrepareLaysOutUploadsOncePerProcessAndVerifiesByCache) {
  auto& m = files();
  serve("p1", {{"a.txt", "alpha", "r1"}, {"sub/b.bin", std::string(300000, 'b'), "r2"}});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  EXPECT_EQ(testing::readText(uploads() / "a.txt"), "alpha");
  EXPECT_EQ(testing::readText(uploads() / "sub/b.bin"), std::string(300000, 'b'));
  EXPECT_EQ(fs::status(uploads() / "a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::status(outputs()).type(), fs::file_type::directory);
  EXPECT_EQ(m.VerifiedUploads("s1"), 2u);
  EXPECT_EQ(contentHits(), 2);
  for (const auto& r : server_->Requests()) EXPECT_EQ(r.Header.Get("Authorization"), "Bearer machine-token");

  // The same process again: nothing is asked of the platform.
  const size_t before = server_->Requests().size();
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  EXPECT_EQ(server_->Requests().size(), before);

  // A sync loads the manifest again; files in place are not downloaded.
  serve("tok", {{"a.txt", "alpha", "r1"}, {"sub/b.bin", std::string(300000, 'b'), "r2"}});
  auto serr = m.SyncSession(ctx(), client_, "s1", "tok");
  ASSERT_FALSE(serr) << serr.message();
  EXPECT_EQ(daemon_->Hits("/processes/tok/session-files"), 1);
  EXPECT_EQ(contentHits(), 2);
  EXPECT_EQ(m.SyncSession(ctx(), client_, "s1", "").message(), "session_files.sync needs a download_token");
}

TEST_F(SessionFilesTest, UnsafeSessionIDsAndForeignManifestsAreRefused) {
  auto& m = files();
  for (const std::string& id : {std::string(), std::string(".hidden"), std::string(129, 'a'), std::string("a/b")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(m.Prepare(ctx(), client_, id, "p-" + id).message(),
              "agent session id \"" + id + "\" is not a safe directory name");
    EXPECT_EQ(m.SyncSession(ctx(), client_, id, "t").message(),
              "agent session id \"" + id + "\" is not a safe directory name");
  }
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_EQ(daemon_->TotalHits(), 0);

  serve("p1", {}, "other");
  EXPECT_EQ(m.Prepare(ctx(), client_, "s1", "p1").message(), "session files belong to \"other\", not \"s1\"");
  daemon_->Script("/processes/p2/session-files", {{.Status = 500, .Body = "down"}});
  EXPECT_EQ(m.Prepare(ctx(), client_, "s1", "p2").message(),
            "load session files: qevexecutor: daemon API returned 500: down");
  // A failed process may be prepared again.
  serve("p1", {});
  EXPECT_FALSE(m.Prepare(ctx(), client_, "s1", "p1"));
}

TEST_F(SessionFilesTest, BadManifestEntriesFailBeforeAnythingIsTouched) {
  auto& m = files();
  // A stray file that a good manifest would prune stays while a bad one fails.
  serve("p0", {});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p0"); ASSERT_FALSE(perr) << perr.message(); }
  testing::writeText(uploads() / "stray.txt", "x");
  daemon_->PutContent("r1", "ok");
  const std::string good = fileEntry("/mnt/session/uploads/good.txt", 2, digestOf("ok"), "r1");
  const std::string d = digestOf("x");
  struct Case {
    std::string entry, want;
  } cases[] = {
      {fileEntry("/mnt/session/uploads", 1, d, "r"), R"(mount path "/mnt/session/uploads" is not below /mnt/session/uploads)"},
      {fileEntry("/mnt/session/uploads/.", 1, d, "r"), R"(mount path "/mnt/session/uploads/." is not below /mnt/session/uploads)"},
      {fileEntry("/mnt/session/uploads/a/../b", 1, d, "r"), R"(mount path "/mnt/session/uploads/a/../b" is not below /mnt/session/uploads)"},
      {fileEntry("/mnt/session/uploads/../x", 1, d, "r"), R"(mount path "/mnt/session/uploads/../x" is not below /mnt/session/uploads)"},
      {fileEntry("/mnt/session/uploads/a//b", 1, d, "r"), R"(mount path "/mnt/session/uploads/a//b" is not below /mnt/session/uploads)"},
      {fileEntry("/mnt/session/uploads/a/", 1, d, "r"), R"(mount path "/mnt/session/uploads/a/" is not below /mnt/session/uploads)"},
      {fileEntry(std::string("/mnt/session/uploads/a\0b", 24), 1, d, "r"), R"(mount path "/mnt/session/uploads/a\x00b" is not below /mnt/session/uploads)"},
      {fileEntry("/mnt/session/uploadsX/a", 1, d, "r"), R"(mount path "/mnt/session/uploadsX/a" is not below /mnt/session/uploads)"},
      {fileEntry("/mnt/session/uploads/a", 1, "sha256:" + std::string(64, 'A'), "r"), "session file /mnt/session/uploads/a has an invalid description"},
      {fileEntry("/mnt/session/uploads/a", 1, "sha256:abc", "r"), "session file /mnt/session/uploads/a has an invalid description"},
      {fileEntry("/mnt/session/uploads/a", -1, d, "r"), "session file /mnt/session/uploads/a has an invalid description"},
      {fileEntry("/mnt/session/uploads/a", maxSessionFileBytes + 1, d, "r"), "session file /mnt/session/uploads/a has an invalid description"},
      {fileEntry("/mnt/session/uploads/a", 1, d, ""), "session file /mnt/session/uploads/a has an invalid description"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string pid = "p" + std::to_string(++n);
    // The bad entry comes last: the good one before it is not fetched either.
    daemon_->PutSessionFiles(pid, manifest("s1", {good, c.entry}));
    EXPECT_EQ(m.Prepare(ctx(), client_, "s1", pid).message(), c.want);
  }
  EXPECT_EQ(testing::readText(uploads() / "stray.txt"), "x");
  EXPECT_FALSE(fs::exists(uploads() / "good.txt"));
  EXPECT_EQ(contentHits(), 0);
}

TEST_F(SessionFilesTest, DownloadsThatDifferFromTheirEntryLeaveNoTrace) {
  auto& m = files();
  serve("p1", {{"a.txt", "old!!", "r1"}});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  struct Case {
    std::string name, served, want;
  } cases[] = {
      {"same size, other bytes", "evil!", "got 5 bytes " + digestOf("evil!") + ", want 5 bytes " + digestOf("fresh")},
      {"longer", "fresh and more", "got 6 bytes " + digestOf("fresh ") + ", want 5 bytes " + digestOf("fresh")},
      {"shorter", "fre", "got 3 bytes " + digestOf("fre") + ", want 5 bytes " + digestOf("fresh")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = "q" + std::to_string(++n);
    daemon_->PutSessionFiles(pid, manifest("s1", {fileEntry("/mnt/session/uploads/a.txt", 5, digestOf("fresh"), "r2")}));
    daemon_->PutContent("r2", c.served);
    EXPECT_EQ(m.Prepare(ctx(), client_, "s1", pid).message(),
              "materialize /mnt/session/uploads/a.txt: download digest mismatch: " + c.want);
    // The old copy stays; no temporary file is left.
    EXPECT_EQ(testing::readText(uploads() / "a.txt"), "old!!");
    for (const auto& e : fs::directory_iterator(uploads())) EXPECT_EQ(e.path().filename(), "a.txt");
  }
  daemon_->Script("/processes/q9/session-files/r2/content", {{.Status = 404, .Body = "gone"}});
  daemon_->PutSessionFiles("q9", manifest("s1", {fileEntry("/mnt/session/uploads/a.txt", 5, digestOf("fresh"), "r2")}));
  EXPECT_EQ(m.Prepare(ctx(), client_, "s1", "q9").message(),
            "materialize /mnt/session/uploads/a.txt: qevexecutor: daemon API returned 404: gone");
}

TEST_F(SessionFilesTest, StrayFilesAndLinksInUploadsArePruned) {
  auto& m = files();
  serve("p0", {});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p0"); ASSERT_FALSE(perr) << perr.message(); }
  const fs::path outside = fs::path(tmp_.path()) / "outside.txt";
  testing::writeText(outside, "keep me");
  testing::writeText(uploads() / "stray.txt", "x");
  testing::writeText(uploads() / "empty/deeper/gone.txt", "x");
  testing::writeText(uploads() / "kept/wanted.txt", "w");
  fs::create_symlink(outside, uploads() / "link");
  fs::create_directory_symlink(fs::path(tmp_.path()), uploads() / "dirlink");
  ASSERT_EQ(::mkfifo((uploads() / "fifo").c_str(), 0600), 0);

  serve("p1", {{"kept/wanted.txt", "w", "r1"}});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(uploads()))
    left.push_back(fs::relative(e.path(), uploads()).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kept", "kept/wanted.txt"}));
  EXPECT_EQ(testing::readText(outside), "keep me");
  EXPECT_TRUE(fs::exists(fs::path(tmp_.path()) / "files"));
  // The agent's own copy had the right bytes: verified, not downloaded.
  EXPECT_EQ(contentHits(), 0);
}

TEST_F(SessionFilesTest, OutputsAreUploadedOnceTheyStandStill) {
  auto& m = files();
  serve("p1", {});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  const fs::path f = outputs() / "report.md";
  testing::writeText(f, "part one");
  testing::setMTime(f, 100);
  tick();  // first sight
  testing::writeText(f, "part one, part two");
  testing::setMTime(f, 101);
  tick();  // changed since: not yet
  EXPECT_TRUE(daemon_->Outputs().empty());
  tick();  // stood still for a full tick
  auto out = daemon_->Outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Anchor, "p1");
  EXPECT_EQ(out[0].Path, "report.md");
  EXPECT_EQ(out[0].Digest, digestOf("part one, part two"));
  tick();
  EXPECT_EQ(daemon_->Outputs().size(), 1u);

  // Touched, same bytes: hashed again, not sent.
  testing::setMTime(f, 200);
  tick();
  tick();
  EXPECT_EQ(daemon_->Outputs().size(), 1u);
  EXPECT_EQ(m.Flush(ctx(), "s1"), std::vector<SessionOutputReport>{});

  // Names that need escaping reach the platform intact; empty files are
  // never sent; a path over 512 bytes is logged once and settled.
  testing::writeText(outputs() / "dir/a b&c=d?.txt", "z");
  testing::writeText(outputs() / "empty.txt", "");
  const std::string longName = std::string(200, 'x') + "/" + std::string(200, 'y') + "/" + std::string(200, 'z');
  testing::writeText(outputs() / longName, "long");
  auto reports = m.Flush(ctx(), "s1");
  EXPECT_EQ(reports, (std::vector<SessionOutputReport>{{"dir/a b&c=d?.txt", digestOf("z"), true}}));
  EXPECT_EQ(daemon_->Outputs().back().Path, "dir/a b&c=d?.txt");
  EXPECT_EQ(logsWith("not uploaded: path exceeds 512 bytes"), 1);
  tick();
  tick();
  EXPECT_EQ(logsWith("not uploaded: path exceeds 512 bytes"), 1);
  EXPECT_EQ(daemon_->Outputs().size(), 2u);
  EXPECT_EQ(m.Flush(ctx(), "unknown"), std::vector<SessionOutputReport>{});
}

TEST_F(SessionFilesTest, UploadRefusalsSettleAndOverloadsRetry) {
  auto& m = files([](SessionFilesOptions& o) { o.MaxOutputBytes = 10; });
  serve("p1", {});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  const std::string route = "/processes/p1/session-outputs";
  testing::writeText(outputs() / "refused.txt", "one");
  testing::writeText(outputs() / "big.txt", std::string(11, 'b'));
  daemon_->Script(route, {{.Status = 413, .Body = R"({"code":"too_large","message":"no"})"}});
  auto r = m.Flush(ctx(), "s1");
  EXPECT_EQ(r, (std::vector<SessionOutputReport>{{"refused.txt", digestOf("one"), true}}));
  EXPECT_EQ(logsWith("session output refused.txt of s1 rejected; retried once it changes"), 1);
  EXPECT_EQ(logsWith("session output big.txt of s1 not uploaded: 11 bytes exceed 10"), 1);
  tick();
  tick();
  EXPECT_EQ(daemon_->Hits(route), 1);
  // Changed: tried again.
  testing::writeText(outputs() / "refused.txt", "two");
  testing::setMTime(outputs() / "refused.txt", 300);
  tick();
  tick();
  EXPECT_EQ(daemon_->Outputs().size(), 1u);

  // 429, 503 with Retry-After and a wrong stored digest are retried.
  testing::writeText(outputs() / "busy.txt", "busy");
  daemon_->Script(route, {{.Status = 429, .Body = "slow down"},
                          {.Status = 503, .Header = {{"Retry-After", "1"}}, .Body = "later"}});
  tick();
  tick();  // stable: 429
  tick();  // seen reset: first sight again
  tick();  // 503
  EXPECT_EQ(logsWith("session output busy.txt of s1 upload failed; retrying"), 2);
  tick();
  tick();
  ASSERT_EQ(daemon_->Outputs().size(), 2u);
  EXPECT_EQ(daemon_->Outputs().back().Path, "busy.txt");

  testing::writeText(outputs() / "mismatch.txt", "m");
  daemon_->StoreWrongDigest("sha256:" + std::string(64, '0'));
  r = testing_clock::Drive(clock_, [&] { return m.Flush(ctx(), "s1"); }, flushRetry);
  // Answered with another digest: not done yet.
  ASSERT_FALSE(r.empty());
  EXPECT_FALSE(r[0].Uploaded);
  bool logged = false;
  for (const auto& e : logs())
    logged |= e.Err.message() == "session output digest mismatch: sent " + digestOf("m") + ", stored sha256:" + std::string(64, '0');
  EXPECT_TRUE(logged);
}

TEST_F(SessionFilesTest, FlushOfAFailingUploadEndsAfterTenSecondsOfClockTime) {
  auto& m = files();
  serve("p1", {});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  testing::writeText(outputs() / "out.txt", "data");
  std::vector<Answer> failures(400, Answer{.Status = 500, .Body = "broken"});
  daemon_->Script("/processes/p1/session-outputs", failures);
  const auto start = clock_.Now();
  // The clock moves only while the flush sleeps between rounds, not while an upload's real I/O runs.
  auto reports = testing_clock::Drive(clock_, [&] { return m.Flush(ctx(), "s1"); }, flushRetry);
  const auto took = clock_.Now() - start;
  EXPECT_GE(took, sessionFilesFlushTimeout);
  EXPECT_LT(took, sessionFilesFlushTimeout + 2s);
  EXPECT_EQ(reports, (std::vector<SessionOutputReport>{{"out.txt", digestOf("data"), false}}));
  EXPECT_GE(daemon_->Hits("/processes/p1/session-outputs"), 2);
}

TEST_F(SessionFilesTest, IdleSessionsAreReleasedAndComeBackWithEmptyCaches) {
  auto& m = files();
  serve("p1", {{"a.txt", "alpha", "r1"}});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  m.ProcessStarted("s1");
  testing::writeText(outputs() / "o.txt", "out");
  tick();
  tick();
  ASSERT_EQ(daemon_->Outputs().size(), 1u);
  clock_.Advance(sessionFilesIdle - 10s);
  m.Tick(ctx());
  EXPECT_TRUE(m.Holds("s1"));
  // Without a mounter a running process does not keep the session.
  tick();
  tick();
  tick();
  tick();
  tick();
  EXPECT_FALSE(m.Holds("s1"));
  EXPECT_EQ(m.Running("s1"), 1);
  EXPECT_TRUE(fs::exists(uploads() / "a.txt"));

  serve("p2", {{"a.txt", "alpha", "r1"}});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p2"); ASSERT_FALSE(perr) << perr.message(); }
  EXPECT_EQ(m.VerifiedUploads("s1"), 1u);  // hashed again, not downloaded
  EXPECT_EQ(contentHits(), 1);
  // The fresh record knows no digest: the output goes once more.
  EXPECT_EQ(m.Flush(ctx(), "s1"), (std::vector<SessionOutputReport>{{"o.txt", digestOf("out"), true}}));
  EXPECT_EQ(daemon_->Outputs().size(), 2u);
  m.ProcessEnded("s1");
  m.ProcessEnded("s1");
  EXPECT_EQ(m.Running("s1"), 0);
}

TEST_F(SessionFilesTest, RunTicksOnTheClockAndFlushesEverySessionWhenItEnds) {
  auto& m = files();
  serve("p1", {});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  testing::writeText(outputs() / "a.txt", "a");
  auto [runCtx, cancel] = base::WithCancel(ctx());
  std::promise<void> ended;
  ASSERT_FALSE(group_.Go([&, runCtx = runCtx](const base::Context&) {
    m.Run(runCtx);
    ended.set_value();
  }));
  // Ticks upload the file once it stood still (well before the idle limit).
  bool sent = false;
  for (int i = 0; i < 300 && !sent; ++i) {
    clock_.Advance(1s);
    sent = daemon_->WaitHits("/processes/p1/session-outputs", 1, 50ms);
  }
  ASSERT_TRUE(sent);
  // A flush waits for the tick's scan and finds nothing left to send.
  EXPECT_EQ(m.Flush(ctx(), "s1"), std::vector<SessionOutputReport>{});
  // A file seen only once is sent by the final flush.
  testing::writeText(outputs() / "b.txt", "b");
  cancel();
  ended.get_future().wait();
  auto out = daemon_->Outputs();
  ASSERT_EQ(out.size(), 2u) << out[0].Path << " " << out[1].Path << " " << out.back().Path;
  EXPECT_EQ(out[1].Path, "b.txt");
  EXPECT_TRUE(m.Holds("s1"));
}

TEST_F(SessionFilesTest, AHangingLoadStallsNeitherOtherSessionsNorTheLoop) {
  auto& m = files();
  serve("p2", {}, "s2");
  { auto perr = m.Prepare(ctx(), client_, "s2", "p2"); ASSERT_FALSE(perr) << perr.message(); }
  clock_.Advance(sessionFilesIdle + 1min);  // s2 is idle by time
  daemon_->Script("/processes/p1/session-files", {{.Hang = true}});
  std::promise<base::Error> slow;
  ASSERT_FALSE(group_.Go([&](const base::Context&) { slow.set_value(m.Prepare(ctx(), client_, "s1", "p1")); }));
  ASSERT_TRUE(daemon_->WaitHits("/processes/p1/session-files", 1, 20s));

  m.ProcessStarted("s1");
  m.ProcessStarted("s2");
  EXPECT_EQ(m.Running("s2"), 1);
  serve("p3", {}, "s3");
  EXPECT_FALSE(m.Prepare(ctx(), client_, "s3", "p3"));
  testing::writeText(outputs("s2") / "x.txt", "x");
  m.Tick(ctx());
  EXPECT_TRUE(m.Holds("s3"));
  // The loading session is in use and kept; the other was released.
  EXPECT_TRUE(m.Holds("s1"));
  EXPECT_FALSE(m.Holds("s2"));
  EXPECT_EQ(daemon_->Outputs().size(), 1u);  // s2's final flush

  daemon_->ReleaseHangs();
  auto err = slow.get_future().get();
  EXPECT_TRUE(err.message().starts_with("load session files: ")) << err.message();
}

// A load holds the session lock while its manifest hangs (up to 10 minutes):
// the flushes and the loop's final flush wait for it only until their own
// deadline or their caller's context ends.
TEST_F(SessionFilesTest, WaitsForASessionALoadHoldsEndAtTheirDeadline) {
  auto& m = files();
  serve("p1", {});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  daemon_->Script("/processes/p2/session-files", {{.Hang = true}});
  auto slow = std::make_shared<std::promise<base::Error>>();
  ASSERT_FALSE(group_.Go([&m, slow, client = client_](const base::Context& c) {
    slow->set_value(m.Prepare(base::WithoutCancel(c), client, "s1", "p2"));
  }));
  ASSERT_TRUE(daemon_->WaitHits("/processes/p2/session-files", 1, 20s));

  // Each wait runs on a task with the context it is given; the test ends it
  // by the exact timer (a delay) or by cancelling that context.
  struct Case {
    std::string name;
    std::function<void(SessionFiles&, const base::Context&)> wait;
    base::Duration deadline;  // zero: the context is cancelled instead
    std::optional<base::Duration> callerTimeout = std::nullopt;
    // Timers of that delay the wait arms before it blocks: moving the clock
    // after the first alone would leave a later one armed past it.
    int timers = 1;
  };
  const std::vector<Case> cases = {
      {"flush, at its 10 s", [](SessionFiles& f, const base::Context& c) { (void)f.Flush(c, "s1"); },
       sessionFilesFlushTimeout, std::nullopt, 2},
      {"flush, at the caller's deadline", [](SessionFiles& f, const base::Context& c) { (void)f.Flush(c, "s1"); },
       3s, 3s},
      {"memory flush, at its 10 s", [](SessionFiles& f, const base::Context& c) { (void)f.FlushMemory(c, "s1"); },
       sessionFilesFlushTimeout},
      {"memory flush, when the caller leaves",
       [](SessionFiles& f, const base::Context& c) { (void)f.FlushMemory(c, "s1"); }, 0s},
      {"the loop's final flush, at its 30 s", [](SessionFiles& f, const base::Context& c) { f.Run(c); },
       sessionFilesStopTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t mark = clock_.LastID();
    auto [caller, cancel] = c.callerTimeout ? base::WithTimeout(ctx(), *c.callerTimeout, clock_)
                                            : base::WithCancel(ctx());
    auto done = std::make_shared<std::promise<void>>();
    const bool loop = c.deadline == sessionFilesStopTimeout;
    ASSERT_FALSE(group_.Go([&m, wait = c.wait, caller, done](const base::Context&) {
      wait(m, caller);
      done->set_value();
    }));
    if (c.deadline == 0s || loop) cancel();
    if (c.deadline != 0s) {
      std::optional<base::FakeClock::Waiting> t;
      uint64_t after = mark;
      for (int i = 0; i < c.timers; i++) {
        t = clock_.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.ID > after && w.Delay == c.deadline; });
        ASSERT_TRUE(t);
        after = t->ID;
      }
      clock_.AdvanceTo(t->Due);
    }
    EXPECT_EQ(done->get_future().wait_for(20s), std::future_status::ready);
  }
  EXPECT_TRUE(m.Holds("s1"));
  daemon_->ReleaseHangs();
  auto err = slow->get_future().get();
  EXPECT_TRUE(err.message().starts_with("load session files: ")) << err.message();
}

TEST_F(SessionFilesTest, FoldersReplacedByLinksAreNeverFollowed) {
  auto& m = files();
  serve("p1", {});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  const fs::path secrets = fs::path(tmp_.path()) / "secrets";
  testing::writeText(secrets / "key.pem", "secret");

  // outputs swapped for a link to a folder of secrets: nothing is uploaded.
  fs::remove_all(outputs());
  fs::create_directory_symlink(secrets, outputs());
  tick();
  tick();
  EXPECT_EQ(m.Flush(ctx(), "s1"), std::vector<SessionOutputReport>{});
  EXPECT_TRUE(daemon_->Outputs().empty());
  EXPECT_GE(logsWith("session outputs unavailable: s1"), 1);
  // A new load refuses it too, without an account to hand it to.
  serve("p2", {});
  EXPECT_EQ(m.Prepare(ctx(), client_, "s1", "p2").message(),
            "session files: outputs is not a directory (links are not followed)");

  // uploads swapped for a link: the prune never reaches the secrets.
  fs::remove(outputs());
  fs::create_directory(outputs());
  fs::remove_all(uploads());
  fs::create_directory_symlink(secrets, uploads());
  serve("p3", {});
  EXPECT_EQ(m.Prepare(ctx(), client_, "s1", "p3").message(),
            "session files: uploads is not a directory (links are not followed)");
  // And the session folder itself.
  fs::remove(uploads());
  fs::rename(sessionDir(), fs::path(tmp_.path()) / "moved");
  fs::create_directory_symlink(fs::path(tmp_.path()) / "moved", sessionDir());
  serve("p4", {});
  EXPECT_EQ(m.Prepare(ctx(), client_, "s1", "p4").message(),
            "session files: s1 is not a directory (links are not followed)");
  EXPECT_EQ(testing::readText(secrets / "key.pem"), "secret");
}

TEST_F(SessionFilesTest, ARunAsAccountGetsTheSessionFolderAndOutputs) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing folders to another account needs root";
  const RunAs nobody{.UID = 65534, .GID = 65534, .User = "nobody"};
  auto& m = files([&](SessionFilesOptions& o) {
    o.RunAs = [&](std::string_view id) -> base::Result<std::optional<RunAs>> {
      if (id == "none") return std::optional<RunAs>();
      if (id == "broken") return base::New("no account");
      return std::optional<RunAs>(nobody);
    };
  });
  serve("p1", {});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  struct stat st {};
  ASSERT_EQ(::stat(sessionDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_EQ(::stat(outputs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_EQ(::stat(uploads().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  serve("p2", {}, "none");
  { auto perr = m.Prepare(ctx(), client_, "none", "p2"); ASSERT_FALSE(perr) << perr.message(); }
  ASSERT_EQ(::stat((root_ / "none").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  serve("p3", {}, "broken");
  EXPECT_EQ(m.Prepare(ctx(), client_, "broken", "p3").message(), "no account");
}

TEST_F(SessionFilesTest, OnlyTheFirstTenThousandOutputsAreConsidered) {
  auto& m = files();
  serve("p1", {});
  { auto perr = m.Prepare(ctx(), client_, "s1", "p1"); ASSERT_FALSE(perr) << perr.message(); }
  fs::create_directories(outputs() / "a");
  for (int i = 0; i < maxSessionOutputFiles; ++i) {
    std::ofstream(outputs() / "a" / fmt::format("{:05}", i));  // empty: never sent
  }
  testing::writeText(outputs() / "b.txt", "beyond");
  testing::writeText(outputs() / "0.txt", "first");
  // "0.txt" comes before "a/": it is counted and pushes nothing else out but b.
  auto r = m.Flush(ctx(), "s1");
  EXPECT_EQ(r, (std::vector<SessionOutputReport>{{"0.txt", digestOf("first"), true}}));
}

}  // namespace
}  // namespace qevexecutor
