// The entry of spawn_test. Started with OSTREL_SPAWN_TEST_ROLE=updated, this
// binary plays a service whose program file an update replaces while it
// runs: it records the path it was started by, renames the file named by
// OSTREL_SPAWN_TEST_NEW over its own, and replaces itself with the launcher
// command line Wrap gives for `/bin/echo ran` in mode "full".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/spawn/launch.h"

namespace {

int updatedRole(char* argv0) {
  ::unsetenv("OSTREL_SPAWN_TEST_ROLE");
  ostrel::spawn::RecordStartPath(argv0);
  const char* next = std::getenv("OSTREL_SPAWN_TEST_NEW");
  if (next == nullptr || std::rename(next, argv0) != 0) {
    std::perror("update");
    return 3;
  }
  auto w = ostrel::spawn::Wrap("full", {"/bin/echo", "ran"});
  if (!w) {
    std::fprintf(stderr, "wrap: %s\n", w.error().message().c_str());
    return 3;
  }
  std::vector<char*> c;
  for (auto& s : *w) c.push_back(s.data());
  c.push_back(nullptr);
  ::execv(c[0], c.data());
  std::perror("exec");
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = std::getenv("OSTREL_SPAWN_TEST_ROLE");
  if (role != nullptr && std::string(role) == "updated") return updatedRole(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
