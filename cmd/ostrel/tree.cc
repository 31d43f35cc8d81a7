// The command tree.
//
// Convention for adding commands: one file per command area, each with one
// registration function (declared in commands.h) that BuildTree below calls
// with one line. Register with Tree::Group and Tree::Command; the action gets
// the Env (operations, --json, -v, writers) and its positional arguments,
// already checked against the rule given. Keep the flags' variables in a
// shared_ptr the action captures.
#include "cmd/ostrel/tree.h"

#include <map>
#include <set>

#include <CLI/CLI.hpp>

#include "cmd/ostrel/commands.h"
#include "internal/brand/brand.h"

namespace ostrel::cmd {


namespace {

// A command's help with its whole path in the usage line ("ostrel service run").
// Straight from the formatter: App::help hands over to the subcommand the
// parse selected, which for `ostrel help` is `help` itself.
std::string helpOf(const CLI::App* a) {
  std::string path = a->get_name();
  for (const CLI::App* p = a->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
  return a->get_formatter()->make_help(a, path, CLI::AppFormatMode::Normal);
}

// Usage lines without the hidden positional that only catches stray
// arguments of commands that take none.
class UsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string out = CLI::Formatter::make_usage(app, std::move(name));
    if (!noArguments.contains(app)) return out;
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      const std::string shown = " " + make_option_usage(opt);
      if (auto at = out.find(shown); at != std::string::npos) out.erase(at, shown.size());
    }
    return out;
  }
  std::set<const CLI::App*> noArguments;
};

constexpr std::string_view ExitStatusHelp =
    "Exit statuses: 0 done; 1 failed; 2 usage error; 3 not paired or the pairing expired; 4 not found;\n"
    "5 conflict (busy, already running or already exists); 6 the service is not running, or what was\n"
    "asked is not available; 7 the outcome is unknown; 10 needs a terminal or is not allowed.";

}  // namespace

struct Tree::Impl {
  struct Cmd {
    Action Act;
    int ArgRule = NoArgs;
    bool Wrapped = true;
    std::shared_ptr<Args> Positional;
  };
  CLI::App root;
  std::map<const CLI::App*, Cmd> commands;
  std::shared_ptr<UsageFormatter> formatter = std::make_shared<UsageFormatter>();
  bool showVersion = false;

  explicit Impl(std::string description) : root(std::move(description), "ostrel") {}

  // The command the parse selected: the deepest named one.
  CLI::App* selected() {
    CLI::App* a = &root;
    for (;;) {
      auto subs = a->get_subcommands();
      if (subs.empty()) return a;
      a = subs.front();
    }
  }
};

Tree::Tree(AppEnv app, std::shared_ptr<Output> out, std::shared_ptr<Output> err)
    : app_(std::move(app)),
      env_{.App = app_, .Out = std::move(out), .Err = std::move(err)},
      impl_(std::make_unique<Impl>(brand::ProductName() + " local service")) {
  auto& root = impl_->root;
  // Before any subcommand exists, so that every one inherits them: the
  // global flags are read after any command, and one command is chosen per
  // level.
  root.fallthrough(true);
  root.require_subcommand(0, 1);
  root.formatter(impl_->formatter);
  root.add_flag("--version", impl_->showVersion, "print the version (as the version command does)");
  root.add_flag("--json", env_.JSON, "write one JSON object to stdout; hints and logs go to stderr");
  root.add_flag_function(
      "-v,--verbose", [this](int64_t n) { env_.Verbose = static_cast<int>(n); }, "log to stderr (-v info, -vv debug)");
}

Tree::~Tree() = default;

CLI::App& Tree::Root() { return impl_->root; }

CLI::App* Tree::Group(CLI::App& parent, const std::string& name, const std::string& description) {
  return parent.add_subcommand(name, description);
}

CLI::App* Tree::Command(CLI::App& parent, const std::string& name, const std::string& description, int args,
                        Action action, bool wrapped) {
  CLI::App* c = parent.add_subcommand(name, description);
  Impl::Cmd cmd{.Act = std::move(action), .ArgRule = args, .Wrapped = wrapped};
  if (args != NoArgs) {
    cmd.Positional = std::make_shared<Args>();
    // Hidden: the argument rule speaks for them.
    c->add_option("args", *cmd.Positional)->expected(0, -1)->group("");
    if (args == 0) impl_->formatter->noArguments.insert(c);
  }
  impl_->commands.emplace(c, std::move(cmd));
  return c;
}

base::Error Tree::Run(const std::vector<std::string>& args) {
  auto& root = impl_->root;
  std::vector<std::string> rev(args.rbegin(), args.rend());
  try {
    root.parse(rev);
  } catch (const CLI::CallForHelp&) {
    return env_.Out->Write(root.help()) ? GeneralErr(kind::Internal, "cannot write the output") : base::Error{};
  } catch (const CLI::CallForAllHelp&) {
    return env_.Out->Write(root.help("", CLI::AppFormatMode::All)) ? GeneralErr(kind::Internal, "cannot write the output")
                                                                   : base::Error{};
  } catch (const CLI::Error& e) {
    // Not an IPC error: reported as a usage error, status 2.
    return base::New(e.what());
  }

  // The logging set-up, before every action.
  if (env_.Verbose > 0) {
    app_.Log = obs::New(LogWriter(env_.Err), env_.Verbose > 1 ? obs::Level::Debug : obs::Level::Info);
  } else {
    app_.Log = obs::Discard();
  }

  CLI::App* sel = impl_->selected();
  if (impl_->showVersion) {
    if (sel != &root) return UsageErr("--version takes no command; use: ostrel --version");
    for (CLI::App* sub : root.get_subcommands([](CLI::App* a) { return a->get_name() == "version"; })) sel = sub;
  }
  auto it = impl_->commands.find(sel);
  if (it == impl_->commands.end()) {
    // A group: its help.
    if (env_.Out->Write(helpOf(sel))) return GeneralErr(kind::Internal, "cannot write the output");
    return {};
  }
  const Impl::Cmd& cmd = it->second;
  Args positional = cmd.Positional ? *cmd.Positional : Args{};
  if (cmd.ArgRule >= 0)
    if (auto err = ExactArgs(static_cast<size_t>(cmd.ArgRule), positional.size())) return err;
  auto ctx = base::Context::Background();
  if (!cmd.Wrapped) return cmd.Act(ctx, env_, positional);
  return RunAction(env_, [&] { return cmd.Act(ctx, env_, positional); });
}

int Tree::Execute(const std::vector<std::string>& args) {
  base::Error err = Run(args);
  ReportError(env_, err);
  return ExitCode(err);
}

namespace {

// `ostrel help [command...]`: the help of a command, as --help gives it.
void addHelpCommand(Tree& t) {
  CLI::App* root = &t.Root();
  t.Command(*root, "help", "Help about any command", OwnArgs, [root](const base::Context&, Env& e, const Args& args) {
    CLI::App* a = root;
    for (const auto& name : args) {
      CLI::App* next = nullptr;
      for (CLI::App* sub : a->get_subcommands([](CLI::App*) { return true; }))
        if (sub->get_name() == name) next = sub;
      if (!next) return UsageErr(fmt::format("unknown command \"{}\"", name));
      a = next;
    }
    if (e.Out->Write(helpOf(a))) return GeneralErr(kind::Internal, "cannot write the output");
    return base::Error{};
  });
}

}  // namespace

std::unique_ptr<Tree> BuildTree(AppEnv app, std::shared_ptr<Output> out, std::shared_ptr<Output> err) {
  auto t = std::make_unique<Tree>(std::move(app), std::move(out), std::move(err));
  CLI::App& root = t->Root();
  addHelpCommand(*t);
  AddVersionCommand(*t);
  CLI::App* service = t->Group(root, "service", "Run and manage the local service");
  AddServiceRunCommand(*t, *service);
  AddDesktopStatusCommand(*t, *service);
  AddPairCommands(*t, *service);
  AddServiceControlCommands(*t, *service);
  AddComputerUseCommands(*t);
  AddConfirmCommands(*t);
  AddFolderCommands(*t);
  AddNetCommands(*t);
  AddManageCommands(*t, *service);
  AddDoctorCommand(*t);
  AddLogsCommand(*t);
  AddUpdateCommand(*t, *service);
  AddUninstallCommand(*t, *service);
  // Set last, so that only the program's own help lists them.
  root.footer(std::string(ExitStatusHelp));
  return t;
}

}  // namespace ostrel::cmd
