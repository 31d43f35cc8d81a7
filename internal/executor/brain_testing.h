// Shared parts of the local brain's tests: a runtime folder holding a copy
// of the fake agent program as the brain's program with its manifest, and a
// guard that gives newACPAgent back when a test replaced it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "internal/executor/brain_start.h"
#include "testsupport/temp_dir.h"

namespace ostrel::executor::testing {

// dir made to hold "qev-korvi-acp" (the fake ACP agent) and a manifest with
// its digest; returns dir.
inline std::string KorviRuntime(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::string program = dir + "/qev-korvi-acp";
  std::filesystem::copy_file(testsupport::FakeProgram("acp_agent"), program,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(program.c_str(), 0755);
  auto bytes = base::fs::ReadFile(program, size_t{1} << 30);
  EXPECT_TRUE(bytes) << bytes.error().message();
  auto sum = base::crypto::Sha256(bytes ? *bytes : std::string());
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  std::ofstream(dir + "/manifest.json") << R"({"files":{"qev-korvi-acp":{"sha256":")" << hex << R"("}}})";
  return dir;
}

// Gives the start function back at the end of the test.
struct AgentSeam {
  NewACPAgentFunc saved = newACPAgent;
  ~AgentSeam() { newACPAgent = saved; }
};

}  // namespace ostrel::executor::testing
