// The session clean-up pieces: the old skill copy's removal (confined, no
// link followed), the running-process count and the cleaner's order.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/service/tasks/cleanup.h"
#include "internal/store/db.h"
#include "internal/store/processes.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;

void cleanupWrite(const std::string& path, std::string_view text = "x") { std::ofstream(path) << text; }

mode_t cleanupMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ServiceCleanup, RemoveOldSkillCopy) {
  struct Case {
    std::string name;
    std::string id;
    // Builds the session folder (root is the session files root, out a
    // folder outside it holding "keep" with mode 0444).
    std::function<void(const std::string& root, const std::string& out)> setup;
    std::string err;  // "": success; "?": some error
  };
  const std::vector<Case> cases = {
      {"dot dot", "..", nullptr, "session id is not a directory name"},
      {"nested", "a/b", nullptr, "session id is not a directory name"},
      {"empty", "", nullptr, "session id is not a directory name"},
      {"dot", ".", nullptr, "session id is not a directory name"},
      {"no session folder", "s1", nullptr, ""},
      {"no skills folder", "s1", [](const std::string& root, const std::string&) { fs::create_directories(root + "/s1/uploads"); }, ""},
      {"read-only copy",
       "s1",
       [](const std::string& root, const std::string&) {
         fs::create_directories(root + "/s1/skills/a/b");
         cleanupWrite(root + "/s1/skills/a/b/f");
         ::chmod((root + "/s1/skills/a/b/f").c_str(), 0444);
         ::chmod((root + "/s1/skills/a/b").c_str(), 0555);
         ::chmod((root + "/s1/skills/a").c_str(), 0500);
         ::chmod((root + "/s1/skills").c_str(), 0500);
       },
       ""},
      {"link inside to the outside",
       "s1",
       [](const std::string& root, const std::string& out) {
         fs::create_directories(root + "/s1/skills/a");
         fs::create_directory_symlink(out, root + "/s1/skills/a/out");
         fs::create_symlink(out + "/keep", root + "/s1/skills/keep");
       },
       ""},
      {"skills is a link out",
       "s1",
       [](const std::string& root, const std::string& out) {
         fs::create_directories(root + "/s1");
         fs::create_directory_symlink(out, root + "/s1/skills");
       },
       ""},
      {"skills is a file",
       "s1",
       [](const std::string& root, const std::string&) {
         fs::create_directories(root + "/s1");
         cleanupWrite(root + "/s1/skills");
       },
       ""},
      {"session folder is a link out",
       "s1",
       [](const std::string& root, const std::string& out) {
         fs::create_directories(out + "/skills/x");
         fs::create_directory_symlink(out, root + "/s1");
       },
       "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const std::string root = tmp.Join("sessions"), out = tmp.Join("outside");
    fs::create_directories(root);
    fs::create_directories(out);
    cleanupWrite(out + "/keep", "kept");
    ::chmod((out + "/keep").c_str(), 0444);
    ::chmod(out.c_str(), 0555);
    if (c.setup) c.setup(root, out);
    auto err = removeOldSkillCopy(root, c.id);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/s1/skills")));
    } else if (c.err == "?") {
      EXPECT_TRUE(err);
    } else {
      EXPECT_EQ(err.message(), c.err);
    }
    // Nothing outside the session files root was touched.
    EXPECT_EQ(cleanupMode(out), 0555u);
    EXPECT_EQ(cleanupMode(out + "/keep"), 0444u);
    std::ifstream in(out + "/keep");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "kept");
    if (c.name == "session folder is a link out") {
      EXPECT_TRUE(fs::exists(out + "/skills/x"));
    }
    if (c.name == "no skills folder") {
      EXPECT_TRUE(fs::exists(root + "/s1/uploads"));
    }
  }
}

TEST(ServiceCleanup, RunningCountsAndAnUnreadableCountIsOne) {
  testsupport::TempDir tmp;
  std::shared_ptr<store::DB> db =
      store::DB::Open(base::Context::Background(), {.DataDir = tmp.Join("data")}).value();
  RunningIndex idx(db);
  EXPECT_EQ(idx.Running("s1"), 0);
  ASSERT_FALSE(store::InsertProcess(*db, base::Context::Background(),
                                    {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "m"}));
  ASSERT_FALSE(store::SetProcessStarted(*db, base::Context::Background(), "p1", ::getpid(), ::getpgrp(),
                                        base::RealClock().Now()));
  EXPECT_EQ(idx.Running("s1"), 1);
  EXPECT_EQ(idx.Running("s2"), 0);
  ASSERT_FALSE(db->Close());
  EXPECT_EQ(idx.Running("s2"), 1);
}

TEST(ServiceCleanup, CleanerStopsAtTheFirstError) {
  testsupport::TempDir tmp;
  std::shared_ptr<store::DB> db =
      store::DB::Open(base::Context::Background(), {.DataDir = tmp.Join("data")}).value();
  const std::string root = tmp.Join("sessions");
  auto calls = std::make_shared<std::vector<std::string>>();
  auto fail = std::make_shared<bool>(false);
  SessionCleaner cleaner(db, root, [calls, fail](std::string_view id) -> base::Error {
    calls->push_back(std::string(id));
    if (*fail) return base::New("sandbox: cleanup failed");
    return {};
  });

  fs::create_directories(root + "/s1/skills/a");
  EXPECT_FALSE(cleaner.CleanSession(base::Context::Background(), "s1"));
  EXPECT_FALSE(fs::exists(root + "/s1/skills"));
  EXPECT_EQ(*calls, std::vector<std::string>{"s1"});

  *fail = true;
  EXPECT_EQ(cleaner.CleanSession(base::Context::Background(), "s1").message(), "sandbox: cleanup failed");

  // An id the store refuses stops before any file is touched.
  calls->clear();
  EXPECT_TRUE(cleaner.CleanSession(base::Context::Background(), "-bad"));
  EXPECT_TRUE(calls->empty());
}

}  // namespace
}  // namespace ostrel::service
