// The entry of service_test. The runner's launches name the running
// program, so this binary plays the task launcher as the program's own
// entry does: a child started in the launcher role reports on the pid
// socket and becomes its command before any test runs.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/executor/notify.h"
#include "internal/spawn/launch.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Launchers of this program run under sanitizers, several test programs
  // at once: the report gets seconds rather than the product's 200 ms.
  if (base::Error err = ostrel::executor::NotifyParent(args, std::chrono::seconds(10))) return 1;
  if (base::Error err = ostrel::spawn::Dispatch(args)) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
