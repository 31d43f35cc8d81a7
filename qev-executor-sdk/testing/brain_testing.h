// A brain adapter for tests of what picks and starts adapters.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "qev-executor-sdk/brain/brain_host.h"

namespace qevexecutor::braintest {

// A brain that starts and opens nothing; it names itself in its harness.
class StubAdapter : public BrainAdapter {
 public:
  explicit StubAdapter(std::string id) : id_(std::move(id)) {}
  base::Error Close() override { return {}; }
  base::Result<std::shared_ptr<BrainSession>> Open(const base::Context&, const BrainOpen&) override {
    return std::unexpected(base::New("not here"));
  }
  base::Result<BrainCapabilities> Start(const base::Context&, const BrainEnv&) override {
    BrainCapabilities c;
    c.Harness.ID = id_;
    return c;
  }

 private:
  std::string id_;
};

}  // namespace qevexecutor::braintest
