// Shared parts of the runner's tests: the service's secrets adapter over the
// file store, a recorder of the states a pass reports, and a fixture with a
// loopback executor service, a real state database, a credential in the
// file store and the service's daily log files.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "internal/executor/runner.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/daily.h"
#include "internal/obs/log_capture.h"
#include "internal/store/db.h"
#include "qev-executor-sdk/core/computer_use.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace ostrel::executor::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view TestToken = "mt-0123456789abcdef";

// The service's adapter in front of the secrets store: a missing machine
// credential is "not paired", any other failure "credential locked".
class ClassifyingSecrets final : public executor::Secrets {
 public:
  explicit ClassifyingSecrets(std::shared_ptr<keychain::Secrets> inner) : inner_(std::move(inner)) {}
  base::Result<base::crypto::SecretBytes> Get(const base::Context& ctx, std::string_view item) override {
    auto v = inner_->Get(ctx, item);
    if (v) return v;
    if (item == "machine_token" && (base::Is(v.error(), keychain::ErrNotFound) || base::Is(v.error(), ErrNotPaired)))
      return ErrNotPaired;
    return ErrCredentialLocked;
  }

 private:
  std::shared_ptr<keychain::Secrets> inner_;
};

// Secrets that answer one scripted result.
class ScriptedSecrets final : public executor::Secrets {
 public:
  explicit ScriptedSecrets(base::Error err, std::string value = "") : err_(std::move(err)), value_(std::move(value)) {}
  base::Result<base::crypto::SecretBytes> Get(const base::Context&, std::string_view) override {
    if (err_) return err_;
    return base::crypto::SecretBytes(std::string(value_));
  }

 private:
  base::Error err_;
  std::string value_;
};

// The states a pass reports, in order.
class StateLog {
 public:
  void Add(std::string_view s) {
    std::lock_guard lk(mu_);
    states_.emplace_back(s);
    cv_.Broadcast();
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu_);
    return states_;
  }
  // Waits until state has been reported.
  bool WaitFor(std::string_view state, base::Duration limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::lock_guard lk(mu_);
    for (;;) {
      for (const auto& s : states_)
        if (s == state) return true;
      if (!cv_.WaitUntil(mu_, until)) return false;
    }
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> states_ GUARDED_BY(mu_);
};

// What a test computer-use backend saw, kept apart so that callbacks handed
// to the runner can hold it beyond the backend.
struct ComputerRecord {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> events GUARDED_BY(mu);
  base::Context lastCall GUARDED_BY(mu);  // the context of the latest backend call

  void Add(std::string e, const base::Context* call = nullptr) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    if (call) lastCall = *call;
    cv.Broadcast();
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  bool LastCallEnded() {
    std::lock_guard lk(mu);
    return lastCall.Done();
  }
  // Waits until the event has been recorded.
  bool WaitFor(std::string_view e, base::Duration limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::lock_guard lk(mu);
    for (;;) {
      if (std::find(events.begin(), events.end(), e) != events.end()) return true;
      if (!cv.WaitUntil(mu, until)) return false;
    }
  }
};

// A backend that can observe and act, and offers nothing else.
struct BareComputer : qevexecutor::ComputerUseBackend {
  base::Result<std::vector<qevexecutor::ContentBlock>> Action(const base::Context&,
                                                              const qevexecutor::ComputerActionRequest&) override {
    return std::vector<qevexecutor::ContentBlock>{};
  }
  base::Result<std::vector<qevexecutor::ContentBlock>> Observe(const base::Context&,
                                                               const qevexecutor::ComputerObserveRequest&) override {
    return std::vector<qevexecutor::ContentBlock>{};
  }
};

// A backend with every operation the session computer wrapper needs: each
// call is recorded ("action <name>", "observe", "preflight action",
// "preflight observe", "approve action", "approve observe"); with Hold an
// action waits for its context to end and then reports success anyway.
struct TestComputer final : qevexecutor::ComputerUseBackend,
                            qevexecutor::ComputerUsePreflighter,
                            qevexecutor::ComputerUseApprover,
                            qevexecutor::ComputerBrowserBackend,
                            qevexecutor::ComputerBrowserExistingProfileBackend {
  std::shared_ptr<ComputerRecord> rec = std::make_shared<ComputerRecord>();
  bool Hold = false;
  base::Error Fail;  // the answer of Action and Observe
  bool Approve = true;
  bool Existing = true;

  base::Result<std::vector<qevexecutor::ContentBlock>> Action(const base::Context& ctx,
                                                              const qevexecutor::ComputerActionRequest& req) override {
    rec->Add("action " + req.Action, &ctx);
    if (Hold) {
      base::Notify never;
      (void)base::WaitAny(ctx, {never});
    }
    if (Fail) return Fail;
    return std::vector<qevexecutor::ContentBlock>{{.Type = "text", .Text = "done"}};
  }
  base::Result<std::vector<qevexecutor::ContentBlock>> Observe(const base::Context& ctx,
                                                               const qevexecutor::ComputerObserveRequest&) override {
    rec->Add("observe", &ctx);
    if (Fail) return Fail;
    return std::vector<qevexecutor::ContentBlock>{{.Type = "text", .Text = "screen"}};
  }
  base::Error PreflightAction(const base::Context& ctx, const qevexecutor::ComputerActionRequest&) override {
    rec->Add("preflight action", &ctx);
    return Fail;
  }
  base::Error PreflightObserve(const base::Context& ctx, const qevexecutor::ComputerObserveRequest&) override {
    rec->Add("preflight observe", &ctx);
    return Fail;
  }
  bool NeedsActionApproval(const base::Context&, const qevexecutor::ComputerActionRequest&) override {
    rec->Add("approve action");
    return Approve;
  }
  bool NeedsObserveApproval(const base::Context&, const qevexecutor::ComputerObserveRequest&) override {
    rec->Add("approve observe");
    return Approve;
  }
  bool BrowserAvailable() override { return true; }
  bool BrowserExistingProfileAvailable() override { return Existing; }
};

class RunnerTest : public ::testing::Test {
 public:
  void SetUp() override { Reset(); }

  // A fresh world: executor service, folders, database, credential, log and
  // states (table cases start each from one).
  void Reset() {
    fx.reset();
    db.reset();
    tmp = std::make_unique<testsupport::TempDir>();
    fx = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(TestToken)}).value();
    auto opened = store::DB::Open(base::Context::Background(), {.DataDir = tmp->Join("data")});
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    keys = std::make_shared<keychain::Files>(tmp->Join("keys"));
    ASSERT_FALSE(keys->Put(base::Context::Background(), "machine_token",
                           base::crypto::ByteView(reinterpret_cast<const uint8_t*>(TestToken.data()),
                                                  TestToken.size())));
    ASSERT_EQ(::mkdir(tmp->Join("logs").c_str(), 0700), 0);
    auto daily = obs::OpenDaily(tmp->Join("logs"));
    ASSERT_TRUE(daily) << daily.error().message();
    cap = std::make_shared<obs::testing::LogCapture>();
    logger = obs::New(std::make_shared<obs::TeeWriter>(std::vector<std::shared_ptr<obs::Writer>>{*daily, cap}),
                      obs::Level::Info);
    states = std::make_shared<StateLog>();
  }

  // Options of a pass against the fake with every hook absent.
  Options Opts() {
    return Options{.WorkRoot = tmp->Join("work"),
                   .RunDir = tmp->Join("run"),
                   .BaseURL = fx->BaseURL(),
                   .Version = "1.2.3",
                   .Store = db,
                   .Secrets = std::make_shared<ClassifyingSecrets>(keys),
                   .Log = &logger,
                   .OnState = [states = states](std::string_view s) { states->Add(s); }};
  }

  // Runs the pass on a task of its own.
  static std::future<base::Error> RunPass(Runner& r, const base::Context& ctx) {
    return std::async(std::launch::async, [&r, ctx] { return r.Run(ctx); });
  }

  // Every line of the daily log files, parsed.
  std::vector<nlohmann::json> LogRecords() {
    std::vector<nlohmann::json> out;
    for (const auto& name : testsupport::ListDir(tmp->Join("logs"))) {
      std::ifstream in(tmp->Join("logs/" + name));
      for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // The whole text of the daily log files.
  std::string LogText() {
    std::string all;
    for (const auto& name : testsupport::ListDir(tmp->Join("logs"))) {
      std::ifstream in(tmp->Join("logs/" + name));
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // The operation records ("executor"), each as op/result/err_kind/exit_code.
  std::vector<std::string> Ops() {
    std::vector<std::string> out;
    for (const auto& r : LogRecords()) {
      if (r.value("msg", "") != "executor") continue;
      out.push_back(r.value("op", "") + "/" + r.value("result", "") + "/" + r.value("err_kind", "") + "/" +
                    std::to_string(r.value("exit_code", -99)));
    }
    return out;
  }
  // Waits until n "sdk" records of this kind have been written.
  bool WaitSDKKind(std::string_view kind, size_t n, base::Duration limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string needle = "\"kind\":\"" + std::string(kind) + "\"";
    for (;;) {
      size_t got = 0;
      for (const auto& line : cap->Lines()) got += line.find(needle) != std::string::npos;
      if (got >= n) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  std::unique_ptr<testsupport::TempDir> tmp;
  std::unique_ptr<testsupport::FakeExecutor> fx;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<keychain::Files> keys;
  std::shared_ptr<obs::testing::LogCapture> cap;
  obs::Logger logger;
  std::shared_ptr<StateLog> states;
};

}  // namespace ostrel::executor::testing
