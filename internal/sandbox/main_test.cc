// The entry of sandbox_test. Started with OSTREL_SANDBOX_TEST_ROLE=exec,
// this binary plays the task launcher's last step instead of running the
// tests: it turns the filter words of the vector in its arguments into
// descriptors, moves bubblewrap's options into a sealed memory file and
// replaces itself with that vector.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sandbox/bwrap/seccomp.h"

extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

int execRole(int argc, char** argv) {
  ::unsetenv("OSTREL_SANDBOX_TEST_ROLE");
  std::vector<std::string> v(argv + 1, argv + argc);
  if (v.empty()) return 2;
  if (auto err = ostrel::sandbox::bwrap::ResolveFilters(v)) {
    std::fprintf(stderr, "filter: %s\n", err.message().c_str());
    return 3;
  }
  if (auto err = ostrel::sandbox::bwrap::SealOptions(v)) {
    std::fprintf(stderr, "options: %s\n", err.message().c_str());
    return 3;
  }
  std::vector<char*> c;
  for (auto& s : v) c.push_back(s.data());
  c.push_back(nullptr);
  ::execv(c[0], c.data());
  std::perror("exec");
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = std::getenv("OSTREL_SANDBOX_TEST_ROLE");
  if (role && std::string(role) == "exec") return execRole(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
