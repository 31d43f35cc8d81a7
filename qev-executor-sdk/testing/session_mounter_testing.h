// Test helper: a SessionMounter that records every Mount (with its record)
// and Unmount, and can be told to fail.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "qev-executor-sdk/sessionfiles/session_mounts.h"

namespace qevexecutor::testing {

class FakeMounter final : public SessionMounter {
 public:
  base::Error Mount(const base::Context&, const SessionMount& mount) override {
    std::lock_guard lk(mu_);
    mounts_.push_back(mount);
    return mountErr_;
  }
  SessionFilesStats Stats() override { return {}; }
  base::Error Unmount(const std::string& sessionID) override {
    std::lock_guard lk(mu_);
    unmounts_.push_back(sessionID);
    return unmountErr_;
  }

  void FailMounts(base::Error err) {
    std::lock_guard lk(mu_);
    mountErr_ = std::move(err);
  }
  void FailUnmounts(base::Error err) {
    std::lock_guard lk(mu_);
    unmountErr_ = std::move(err);
  }
  std::vector<SessionMount> Mounts() const {
    std::lock_guard lk(mu_);
    return mounts_;
  }
  std::vector<std::string> Unmounts() const {
    std::lock_guard lk(mu_);
    return unmounts_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<SessionMount> mounts_ GUARDED_BY(mu_);
  std::vector<std::string> unmounts_ GUARDED_BY(mu_);
  base::Error mountErr_, unmountErr_;
};

}  // namespace qevexecutor::testing
