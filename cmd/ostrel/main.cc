// The program entry: the internal roles first, then the build check, then the
// command tree.
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/tree.h"
#include "internal/brand/brand.h"
#include "internal/config/config.h"
#include "internal/executor/notify.h"
#include "internal/obs/redact.h"
#include "internal/spawn/launch.h"
#include "qev-executor-sdk/brain/turn_tools.h"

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
  // The build check, before any command (version included).
  if (ostrel::config::CheckAPIEnv()) {
    fmt::print(stderr,
               "error: this ostrel was built for an unknown environment {}; it must be \"production\" or "
               "\"staging\". Install a correct build.\n",
               base::Quote(ostrel::config::APIEnv));
    return 1;
  }
  ostrel::cmd::AppEnv app = ostrel::cmd::DefaultApp();
#ifdef OSTREL_SCRIPTED_SYSTEMCTL
  // The test build (testbin/ostrel_scripted, ostrel_next): tests and
  // benchmarks name the fake user service manager it runs, as they do for
  // the launcher. The shipped program is compiled without this.
  if (const char* s = std::getenv("OSTREL_SYSTEMCTL"); s && s[0] == '/') app.Systemctl = s;
#endif
  std::shared_ptr<ostrel::cmd::Output> out = ostrel::cmd::FdOutput(1), err = ostrel::cmd::FdOutput(2);
  // Under a wrapper (`make run`) the messages name the wrapper's command.
  auto commands = std::make_shared<std::set<std::string>>();
  if (std::string form = ostrel::cmd::CommandForm(); !form.empty()) {
    out = ostrel::cmd::HintOutput(out, form, commands);
    err = ostrel::cmd::HintOutput(err, form, commands);
  }
  auto tree = ostrel::cmd::BuildTree(std::move(app), out, err);
  for (const CLI::App* sub : tree->Root().get_subcommands([](CLI::App*) { return true; })) commands->insert(sub->get_name());
  return tree->Execute(std::vector<std::string>(args.begin() + 1, args.end()));
}
