// The entry of cli_cmds_test. Started with OSTREL_CLI_TEST_ROLE=<role> it
// plays one command as a real process and exits with the command's status
// instead of running the tests:
//
//   net-request <reason> [json]   `net request --reason <reason> [--json]`
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "cmd/ostrel/cmds_testing.h"
#include "cmd/ostrel/net_request.h"

namespace ostrel::cli::testing {

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

namespace {

int runRole(const std::string& role, int argc, char** argv) {
  App app;
  app.Out = &std::cout;
  app.Err = &std::cerr;
  app.Getenv = [](const char* name) -> const char* { return std::getenv(name); };
  base::Error err;
  if (role == "net-request" && argc >= 2) {
    app.JSON = argc >= 3 && std::string(argv[2]) == "json";
    err = RunNetRequest(base::Context::Background(), app, argv[1]);
  } else {
    return 99;
  }
  reportError(app, err);
  std::cout.flush();
  return exitCode(err);
}

}  // namespace
}  // namespace ostrel::cli::testing

int main(int argc, char** argv) {
  if (const char* role = std::getenv(ostrel::cli::testing::RoleEnv); role && *role)
    return ostrel::cli::testing::runRole(role, argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
