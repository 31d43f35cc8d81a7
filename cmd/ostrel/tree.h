// The command tree: the root command with its global flags, groups and
// commands, and the run of one command line (parse, logging set-up, action,
// error report, exit status).
//
//   auto tree = BuildTree(DefaultApp(), FdOutput(1), FdOutput(2));
//   return tree->Execute(args);      // args without the program name
//
// Adding a command: one file per command area (pair.cc, folder.cc, ...)
// exposes one registration function, `void AddFolderCommands(Tree& t)` (or
// taking the parent group: `void AddPairCommands(Tree& t, CLI::App& service)`),
// declared in commands.h and called with one line from BuildTree in tree.cc.
// It adds its commands with t.Group and t.Command; flags are added on the
// returned CLI::App with variables the action's lambda owns (a shared_ptr
// captured by value), never locals of the registration function.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/ostrel/cli.h"

namespace CLI {
class App;
}

namespace ostrel::cmd {

// Argument rules besides an exact count (a number >= 0, tested by ExactArgs).
inline constexpr int NoArgs = -1;   // the framework's own rule: no positional arguments
inline constexpr int OwnArgs = -2;  // the action checks its arguments itself

using Args = std::vector<std::string>;
using Action = std::function<base::Error(const base::Context& ctx, Env& e, const Args& args)>;

class Tree {
 public:
  Tree(AppEnv app, std::shared_ptr<Output> out, std::shared_ptr<Output> err);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  CLI::App& Root();
  Env& env() { return env_; }

  // A command without an action of its own: it prints its help.
  CLI::App* Group(CLI::App& parent, const std::string& name, const std::string& description);
  // A command with an action, run inside RunAction unless wrapped is false
  // (only `version` and `service run`). A command with an action may still
  // have subcommands; it runs when none of them is named.
  CLI::App* Command(CLI::App& parent, const std::string& name, const std::string& description, int args,
                    Action action, bool wrapped = true);

  // Parses args (without the program name), runs the chosen action, reports
  // a failure and answers the exit status.
  int Execute(const std::vector<std::string>& args);
  // The same without the report: the action's error (a framework error
  // becomes a usage error) for the caller to report.
  base::Error Run(const std::vector<std::string>& args);

 private:
  struct Impl;
  AppEnv app_;
  Env env_;
  std::unique_ptr<Impl> impl_;
};

// The whole tree with the built-in commands.
std::unique_ptr<Tree> BuildTree(AppEnv app, std::shared_ptr<Output> out, std::shared_ptr<Output> err);

}  // namespace ostrel::cmd
