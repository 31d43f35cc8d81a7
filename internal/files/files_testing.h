// Test helpers of the files module: a scripted Admitter that answers with
// admission's own records and refusals and records escalations, and a
// transferer fixture on real folders and the fake executor service.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "internal/admission/admitter.h"
#include "internal/files/transfer.h"
#include "internal/obs/log_capture.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/fake_server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::files::testing {

class ScriptedAdmitter final : public Admitter {
 public:
  admission::Session Session;
  base::Error AdmitErr;
  // Answers an escalation (allowed when unset).
  std::function<base::Error(const admission::Escalation&)> OnEscalate;

  base::Result<admission::Session> Admit(const base::Context&, admission::Kind kind,
                                         const qevexecutor::ProcessContext& pc) override {
    std::lock_guard lk(mu_);
    kinds_.push_back(kind);
    lastPC_ = pc;
    if (AdmitErr) return AdmitErr;
    return Session;
  }
  base::Error Escalate(const base::Context&, const admission::Session&, const admission::Escalation& e) override {
    std::function<base::Error(const admission::Escalation&)> fn;
    {
      std::lock_guard lk(mu_);
      escalations_.push_back(e);
      fn = OnEscalate;
    }
    return fn ? fn(e) : base::Error();
  }
  std::vector<admission::Escalation> Escalations() {
    std::lock_guard lk(mu_);
    return escalations_;
  }
  std::vector<admission::Kind> Kinds() {
    std::lock_guard lk(mu_);
    return kinds_;
  }

 private:
  base::Mutex mu_;
  std::vector<admission::Escalation> escalations_ GUARDED_BY(mu_);
  std::vector<admission::Kind> kinds_ GUARDED_BY(mu_);
  qevexecutor::ProcessContext lastPC_ GUARDED_BY(mu_);
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteText(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}
// Names of ".ostrel-" temporary files anywhere below dir.
inline std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".ostrel-")) out.push_back(it->path().string());
  }
  return out;
}
inline std::string Real(const std::string& p) { return std::filesystem::canonical(p).string(); }

}  // namespace ostrel::files::testing
