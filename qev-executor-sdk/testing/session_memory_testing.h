// Test helper: a session files manager over the fake daemon API with memory
// stores, for the memory mirror, write-back and mounting tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/mutex.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"
#include "qev-executor-sdk/sessionfiles/session_memory.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor::testing {

namespace stdfs = std::filesystem;

inline std::string hexOf(std::string_view bytes) {
  auto d = base::crypto::Sha256(bytes);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

inline std::string readText(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void setMTime(const stdfs::path& p, int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

inline mode_t modeOf(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A store of the manifest; its files are put in the fake's memory too.
struct TestStore {
  std::string ID;
  std::string Slug;
  std::string Access = "read_write";
  bool Materialized = true;
  std::vector<std::pair<std::string, std::string>> Files;  // path ("/...") -> bytes
};

// Public, so that a test with another fixture can hold one too.
class SessionMemoryTest : public ::testing::Test {
 public:
  void SetUp() override {
    server_ = testsupport::FakeServer::Start().value();
    daemon_ = std::make_unique<testsupport::FakeDaemon>(*server_, "machine-token");
    client_ = NewClient(Options{.EnvironmentKey = "machine-token",
                                .Executor = {.Name = "mac"},
                                .BaseURL = server_->URL(),
                                .Clock = &clock_,
                                .LookupEnv = [](std::string_view) -> std::optional<std::string> {
                                  return std::nullopt;
                                }})
                  .value();
    root_ = stdfs::path(tmp_.path()) / "files";
  }
  void TearDown() override { daemon_->ReleaseHangs(); }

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

  static base::json::Value storeJSON(const TestStore& st) {
    base::json::Value files = base::json::Value::array();
    for (const auto& [p, bytes] : st.Files) {
      files.push_back({{"memory_id", "mem-" + p},
                       {"path", p},
                       {"size_bytes", static_cast<int64_t>(bytes.size())},
                       {"digest", "sha256:" + hexOf(bytes)}});
    }
    return {{"memory_store_id", st.ID}, {"slug", st.Slug},           {"access", st.Access},
            {"mount_path", "/mnt/memory/" + st.Slug}, {"materialized", st.Materialized}, {"files", files}};
  }

  // The manifest of anchor for session s1 with these stores (and no uploads).
  void serve(const std::string& anchor, const std::vector<TestStore>& stores, const std::string& sessionID = "s1") {
    base::json::Value list = base::json::Value::array();
    for (const auto& st : stores) {
      for (const auto& [p, bytes] : st.Files) daemon_->PutMemory(st.ID, p, bytes);
      list.push_back(storeJSON(st));
    }
    base::json::Value m = {{"session_id", sessionID}, {"files", base::json::Value::array()}, {"memory_stores", list}};
    daemon_->PutSessionFiles(anchor, base::json::Encode(m).value());
  }

  base::Error prepare(const std::string& anchor, const std::string& sessionID = "s1") {
    return files_->Prepare(ctx(), client_, sessionID, anchor);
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
  int memoryDownloads() const {
    int n = 0;
    for (const auto& r : server_->Requests())
      if (r.Path.find("/session-memory/") != std::string::npos && r.Path.ends_with("/content")) ++n;
    return n;
  }
  stdfs::path memory(const std::string& id = "s1") const { return root_ / id / "memory"; }
  base::Context ctx() const { return base::Context::Background(); }
  void tick() {
    clock_.Advance(sessionFilesTick);
    files_->Tick(ctx());
  }

  testsupport::TempDir tmp_;
  base::FakeClock clock_;
  std::unique_ptr<testsupport::FakeServer> server_;
  std::unique_ptr<testsupport::FakeDaemon> daemon_;
  std::shared_ptr<Client> client_;
  stdfs::path root_;
  std::shared_ptr<SessionFiles> files_;
  base::Mutex logMu_;
  std::vector<LogEvent> logs_ GUARDED_BY(logMu_);
};

}  // namespace qevexecutor::testing
