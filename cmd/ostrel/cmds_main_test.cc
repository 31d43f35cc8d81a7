// The entry of cli_cmds_test. Started with OSTREL_CLI_TEST_ROLE=<role> it
// plays one command as a real process and exits with the command's status
// instead of running the tests:
//
//   net-request <reason> [json]   `net request --reason <reason> [--json]`
//   cmd <words...> [--json]       `computer-use ...` or `remote-screen ...`,
//                                 with the real configuration, socket and
//                                 controlling terminal
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>

#include "cmd/ostrel/cmds_testing.h"
#include "cmd/ostrel/computer_use_cmds.h"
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
  } else if (role == "cmd") {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == "--json")
        app.JSON = true;
      else
        words.emplace_back(argv[i]);
    }
    app.Connect = [](const base::Context& ctx, config::Config& cfg) -> base::Result<std::unique_ptr<ipc::Client>> {
      cfg = TRY(config::Load());
      return ipc::Client::Dial(ctx, cfg.SocketPath(), ipc::ClientCLI);
    };
    app.OpenTTY = []() -> base::Result<base::fs::File> {
      int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return base::Errno(errno);
      return base::fs::File(fd, "/dev/tty");
    };
    const auto ctx = base::Context::Background();
    const std::string sub = words.size() > 1 ? words[1] : "";
    if (words.empty()) return 99;
    if (words[0] == "computer-use") {
      if (sub.empty() || sub == "status")
        err = RunComputerUseStatus(ctx, app);
      else if (sub == "on" || sub == "off")
        err = RunComputerUseChange(ctx, app, {.Enabled = sub == "on"});
      else if (sub == "approval")
        err = RunComputerUseApproval(ctx, app, std::vector<std::string>(words.begin() + 2, words.end()));
      else
        return 99;
    } else if (words[0] == "remote-screen") {
      if (sub.empty() || sub == "status")
        err = RunRemoteScreenStatus(ctx, app);
      else if (sub == "on" || sub == "off")
        err = RunRemoteScreenSet(ctx, app, sub == "on");
      else
        return 99;
    } else {
      return 99;
    }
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
  // Local times in the expected texts are UTC.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
