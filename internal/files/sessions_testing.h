// Test helpers of the session files tracker: a real state database behind
// Store (with a switch that makes its calls fail), a scripted process index
// and cleaner, a fake clock, and access to the tracker's private steps.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "internal/files/sessions.h"
#include "internal/obs/log_capture.h"
#include "internal/store/db.h"
#include "internal/store/session_dirs.h"
#include "testsupport/temp_dir.h"

namespace ostrel::files {

struct SessionsTestAccess {
  static void recycleOnce(Sessions& s, const base::Context& ctx) { s.recycleOnce(ctx); }
  static void recoverRecycled(Sessions& s, const base::Context& ctx) { s.recoverRecycled(ctx); }
  static void checkActivity(Sessions& s, const base::Context& ctx) { s.checkActivity(ctx); }
  static bool settled(Sessions& s, const base::Context& ctx, const std::string& id) { return s.settled(ctx, id); }
  static base::Result<std::string> moveAway(Sessions& s, const std::string& id) { return s.moveAway(id); }
  static void removeRecycled(Sessions& s, const std::string& name) { s.removeRecycled(name); }
  static std::string_view decide(Sessions& s, const base::Context& ctx, const std::string& id,
                                 base::TimePoint last) {
    return s.decide(ctx, id, last).reason;
  }
};

namespace testing {

namespace stdfs = std::filesystem;

inline std::string digestOf(std::string_view bytes) {
  auto d = base::crypto::Sha256(bytes);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

inline void writeFile(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The state database, counting writes of activity and failing on demand.
class TestStore final : public Store {
 public:
  explicit TestStore(store::DB& db) : db_(db) {}
  std::atomic<bool> Fail{false};
  std::atomic<int> Touches{0};

  base::Result<std::vector<store::SessionDir>> SessionDirs(const base::Context& ctx) override {
    if (Fail) return failure();
    return db_.SessionDirs(ctx);
  }
  base::Error TouchSessionDir(const base::Context& ctx, std::string_view id, base::TimePoint at) override {
    ++Touches;
    if (Fail) return failure();
    return db_.TouchSessionDir(ctx, id, at);
  }
  base::Error MarkSessionDirRecycled(const base::Context& ctx, std::string_view id, base::TimePoint at) override {
    if (Fail) return failure();
    return db_.MarkSessionDirRecycled(ctx, id, at);
  }
  base::Result<std::map<std::string, std::string>> OutputUploads(const base::Context& ctx,
                                                                 std::string_view id) override {
    if (Fail) return failure();
    return db_.OutputUploads(ctx, id);
  }
  base::Error RecordOutputUpload(const base::Context& ctx, std::string_view id, std::string_view key,
                                 std::string_view digest, base::TimePoint at) override {
    if (Fail) return failure();
    return db_.RecordOutputUpload(ctx, id, key, digest, at);
  }
  base::Error DeleteOutputUploads(const base::Context& ctx, std::string_view id) override {
    if (Fail) return failure();
    return db_.DeleteOutputUploads(ctx, id);
  }

 private:
  static base::Error failure() { return base::Errno(EBUSY); }
  DBStore db_;
};

class FakeIndex final : public ProcessIndex {
 public:
  void Set(const std::string& id, int n) {
    std::lock_guard lk(mu_);
    running_[id] = n;
  }
  int Running(std::string_view id) override {
    std::lock_guard lk(mu_);
    auto it = running_.find(std::string(id));
    return it == running_.end() ? 0 : it->second;
  }

 private:
  base::Mutex mu_;
  std::map<std::string, int> running_ GUARDED_BY(mu_);
};

class FakeCleaner final : public Cleaner {
 public:
  base::Error Err;
  base::Error CleanSession(const base::Context&, std::string_view id) override {
    std::lock_guard lk(mu_);
    cleaned_.push_back(std::string(id));
    return Err;
  }
  std::vector<std::string> Cleaned() {
    std::lock_guard lk(mu_);
    return cleaned_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> cleaned_ GUARDED_BY(mu_);
};

class SessionsTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = stdfs::path(tmp_.path()) / "files";
    stdfs::create_directories(root_);
    db_ = store::DB::Open(ctx_, {.DataDir = tmp_.Join("data")}).value();
    store_ = std::make_unique<TestStore>(*db_);
    sessions_ = make();
  }

  std::shared_ptr<Sessions> make(ProcessIndex* idx = nullptr, Cleaner* cleaner = nullptr) {
    return NewSessions({.Root = root_.string(),
                        .Store = store_.get(),
                        .Processes = idx ? idx : &index_,
                        .Cleaner = cleaner ? cleaner : &cleaner_,
                        .Clock = &clock_,
                        .Log = &log_});
  }

  // A session folder with its uploads and outputs.
  void makeSession(const std::string& id) {
    stdfs::create_directories(root_ / id / "uploads");
    stdfs::create_directories(root_ / id / "outputs");
  }
  stdfs::path outputs(const std::string& id) const { return root_ / id / "outputs"; }

  base::Error enter(const std::string& id, const std::string& pid = "") {
    admission::Session s{.AgentSessionID = id, .ProcessID = pid};
    return sessions_->Enter(ctx_, &s, pid);
  }

  std::map<std::string, store::SessionDir> rows() {
    std::map<std::string, store::SessionDir> out;
    auto all = store::SessionDirs(*db_, ctx_).value();
    for (auto& r : all) out[r.ID] = r;
    return out;
  }
  std::map<std::string, std::string> ledger(const std::string& id) {
    return store::OutputUploads(*db_, ctx_, id).value();
  }
  // Every output of the session recorded with its present digest.
  void recordAll(const std::string& id) {
    for (auto& e : stdfs::recursive_directory_iterator(outputs(id))) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      std::string rel = stdfs::relative(e.path(), outputs(id)).string();
      ASSERT_FALSE(store::RecordOutputUpload(*db_, ctx_, id, pathKey(rel), digestOf(bytes), clock_.Now()));
    }
  }

  std::vector<obs::testing::LogCapture::Entry> records(std::string_view msg) {
    std::vector<obs::testing::LogCapture::Entry> out;
    for (auto& e : cap_->All())
      if (e.Message == msg) out.push_back(e);
    return out;
  }

  testsupport::TempDir tmp_;
  stdfs::path root_;
  base::Context ctx_;
  base::FakeClock clock_;
  std::shared_ptr<obs::testing::LogCapture> cap_ = std::make_shared<obs::testing::LogCapture>();
  obs::Logger log_ = cap_->Logger();
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<TestStore> store_;
  FakeIndex index_;
  FakeCleaner cleaner_;
  std::shared_ptr<Sessions> sessions_;
};

}  // namespace testing
}  // namespace ostrel::files
