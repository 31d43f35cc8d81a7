// Shared parts of the service's tests: a world of folders, a loopback
// executor service, a file secrets store with the test credential, a pairing
// record and a captured logger, and the exit records read back.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/signals.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "internal/identity/pairing.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/log_capture.h"
#include "internal/service/account/account_testing.h"
#include "internal/service/service.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service::testing {

using namespace std::chrono_literals;

// A stand-in for the desktop execution lease: records every end reason,
// answers a scripted error, and counts its watches.
struct LeaseRecord {
  base::Mutex mu;
  std::vector<std::string> reasons GUARDED_BY(mu);
  base::Error endErr GUARDED_BY(mu);
  int watches GUARDED_BY(mu) = 0;
  std::atomic<bool> allow{true};  // what allowed() answers
  std::vector<std::string> Reasons() {
    std::lock_guard lk(mu);
    return reasons;
  }
};
class StandInLease final : public DesktopControl {
 public:
  explicit StandInLease(std::shared_ptr<LeaseRecord> rec) : rec_(std::move(rec)) {}
  base::Error endWithReason(const base::Context&, std::string_view reason) override {
    std::lock_guard lk(rec_->mu);
    rec_->reasons.emplace_back(reason);
    return rec_->endErr;
  }
  void watch(const base::Context& ctx) override {
    {
      std::lock_guard lk(rec_->mu);
      rec_->watches++;
    }
    base::Notify never;
    (void)never.Wait(ctx);
  }
  bool allowed() override { return rec_->allow.load(); }

 private:
  std::shared_ptr<LeaseRecord> rec_;
};

class ServiceWorld {
 public:
  ServiceWorld() {
    // The credential store's folder, which the service makes at start, lies
    // in the world too.
    if (const char* v = std::getenv("XDG_DATA_HOME")) savedXDG = v;
    ::setenv("XDG_DATA_HOME", tmp.Join("xdg").c_str(), 1);
    fx = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(TestToken)}).value();
    for (const char* d : {"data", "run", "logs", "home", "work"}) ::mkdir(tmp.Join(d).c_str(), 0700);
    keys = std::make_shared<keychain::Files>(tmp.Join("data/credentials"));
    cap = std::make_shared<obs::testing::LogCapture>();
    logger = cap->Logger();
  }

  void PutToken(std::string_view token) {
    ASSERT_FALSE(keys->Put(base::Context::Background(), "machine_token",
                           base::crypto::ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size())));
  }
  void Pair() {
    ASSERT_FALSE(identity::Local(tmp.Join("data"))
                     .Write({.DeviceID = "dev_1", .MachineID = "mach_1", .OwnerUserID = "usr_1",
                             .Server = "https://api.example"}));
  }

  Options Opts() {
    return Options{.DataDir = tmp.Join("data"),
                   .WorkRoot = tmp.Join("work"),
                   .SessionFilesRoot = tmp.Join("sessions"),
                   .RunDir = tmp.Join("run"),
                   .LogDir = tmp.Join("logs"),
                   .SocketPath = tmp.Join("run/service.sock"),
                   .ProductAPI = "https://api.example/",
                   .BaseURL = fx->BaseURL(),
                   .Version = "1.2.3",
                   .Home = tmp.Join("home"),
                   .Secrets = keys,
                   .Log = &logger,
                   .Times = {.RunnerGrace = 2s, .RunnerStopTimeout = 2s}};
  }

  // The exit records, each "op/result/kind/code".
  std::vector<std::string> Exits() {
    std::vector<std::string> out;
    for (const auto& e : cap->With("executor")) {
      if (e.Attrs.size() != 7) continue;  // the runner's own records carry the executor id too
      const auto* code = e.Get("exit_code");
      out.push_back(e.Str("op") + "/" + e.Str("result") + "/" + e.Str("err_kind") + "/" +
                    std::to_string(code ? code->i64() : -99));
    }
    return out;
  }

  // Waits until an "executor" record with this op and result was written.
  bool WaitOp(std::string_view op, std::string_view result, base::Duration limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (size_t n = 1;; n++) {
      for (const auto& e : cap->With("executor"))
        if (e.Str("op") == op && e.Str("result") == result) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      cap->WaitCount("executor", cap->With("executor").size() + 1,
                     std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    }
  }

  ~ServiceWorld() {
    if (savedXDG) ::setenv("XDG_DATA_HOME", savedXDG->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

  testsupport::TempDir tmp;
  std::optional<std::string> savedXDG;
  std::unique_ptr<testsupport::FakeExecutor> fx;
  std::shared_ptr<keychain::Files> keys;
  std::shared_ptr<obs::testing::LogCapture> cap;
  obs::Logger logger;
};

// The registered folder of the command tests: reference ref at root, owned
// by usr_1, written into the database of dataDir.
inline void PutTestFolder(const std::string& dataDir, const std::string& root, const std::string& ref) {
  auto db = store::DB::Open(base::Context::Background(), {.DataDir = dataDir}).value();
  ASSERT_FALSE(store::PutFolder(*db, base::Context::Background(),
                                {.IdemKey = "idem-a", .Ref = ref, .ProjectID = "prj_1", .Name = "Site", .Path = root,
                                 .Scope = "project", .Mode = "rw", .Trust = "trusted", .State = "active",
                                 .OwnerUserID = "usr_1"}));
  ASSERT_FALSE(db->Close());
}

// The platform's side of the channel: requests sent, answers by id,
// process.status by process.
class Platform {
 public:
  explicit Platform(std::shared_ptr<testsupport::FakeChannel> ch) : ch_(std::move(ch)) {}

  base::json::Value call(const std::string& method, base::json::Value params) {
    std::string id = "q" + std::to_string(++n_);
    base::json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    EXPECT_FALSE(ch_->Send(req.dump()));
    EXPECT_TRUE(take([&] { return answers_.contains(id); })) << "no answer to " << method;
    return answers_[id];
  }
  // Waits for the process's "exited" status; its exit code, or -1.
  int exited(const std::string& process) {
    int code = -1;
    take([&] {
      for (const auto& s : statuses_)
        if (s.value("process_id", "") == process && s.value("state", "") == "exited") {
          code = s.value("exit_code", -1);
          return true;
        }
      return false;
    });
    return code;
  }
  std::string output(const std::string& session, const std::string& process) {
    auto r = call("process.read", {{"session_id", session}, {"process_id", process}, {"stream", "stdout"},
                                   {"cursor", 0}, {"wait_ms", 10000}});
    return base::Base64Decode(r["result"].value("data", "")).value_or("?");
  }

 private:
  bool take(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      auto f = ch_->Next(100ms);
      if (!f) continue;
      auto v = base::json::Parse(*f, 1 << 20);
      if (!v) continue;
      if (!v->contains("method")) answers_[v->value("id", "")] = *v;
      else if ((*v)["method"] == "process.status") statuses_.push_back((*v)["params"]);
    }
    return done();
  }

  std::shared_ptr<testsupport::FakeChannel> ch_;
  int n_ = 0;
  std::map<std::string, base::json::Value> answers_;
  std::vector<base::json::Value> statuses_;
};

}  // namespace ostrel::service::testing
