// The program entry: for now the build check and `ostrel version`; the full
// command tree comes later.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/ostrel/service_run.h"
#include "internal/brand/brand.h"
#include "internal/config/config.h"
#include "internal/executor/notify.h"
#include "internal/obs/redact.h"
#include "internal/spawn/launch.h"
#include "internal/version/version.h"
#include "qev-executor-sdk/brain/turn_tools.h"

namespace {

constexpr std::string_view usage = "usage: ostrel <command> [flags]  (commands: version, service run)";

int runVersion() {
  fmt::print("{} {} {} {}\n", ostrel::version::Version, ostrel::version::Commit, ostrel::version::Date,
             ostrel::config::APIEnv);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A task launcher must report and replace itself before anything else of
  // the program runs; the machine id never reaches a child.
  unsetenv("QEV_MACHINE_ID");
  const std::vector<std::string> args(argv, argv + argc);
  if (base::Error err = ostrel::executor::NotifyParent(args)) return 1;
  if (base::Error err = ostrel::spawn::Dispatch(args)) return 1;
  // Before anything can change the working folder: launches name the
  // program by the path it was started by, which an update replaces.
  ostrel::spawn::RecordStartPath(argv[0]);
  // The brand comes before anything else; a build that cannot load it stops.
  ostrel::brand::Init();
  ostrel::obs::Init();
  {
    // The executor SDK's start-up tables complete the generated computer
    // schemas with the turn tools' fillers.
    qevexecutor::TableFillers fillers;
    qevexecutor::AddTurnToolFillers(fillers);
    (void)qevexecutor::SetTableFillers(std::move(fillers));
  }
  if (base::Error err = ostrel::config::CheckAPIEnv()) {
    fmt::print(stderr, "{}\n", err.message());
    return 1;
  }
  if (argc < 2) {
    fmt::print("{}\n", usage);
    return 0;
  }
  const std::string_view cmd = argv[1];
  if (cmd == "version") return runVersion();
  if (cmd == "service" && argc >= 3 && std::string_view(argv[2]) == "run")
    return ostrel::cmd::RunService(std::vector<std::string>(args.begin() + 3, args.end()));
  fmt::print(stderr, "ostrel: unknown command \"{}\"\n{}\n", cmd, usage);
  return 2;
}
