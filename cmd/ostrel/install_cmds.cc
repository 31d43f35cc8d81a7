// `service update` and `service uninstall`.
#include "cmd/ostrel/install_cmds.h"

#include <CLI/CLI.hpp>

#include "base/rpc_codes.h"
#include "base/signals.h"
#include "cmd/ostrel/build_info.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/display.h"
#include "cmd/ostrel/pair.h"
#include "cmd/ostrel/service_control.h"
#include "cmd/ostrel/tree.h"
#include "cmd/ostrel/tty.h"
#include "internal/brand/brand.h"

namespace ostrel::cmd {

namespace {

// The command's service connection as the install module sees it.
class serviceConn final : public install::ServiceConn {
 public:
  explicit serviceConn(std::unique_ptr<RPCClient> c) : c_(std::move(c)) {}
  base::Result<base::json::Value> Call(const base::Context& ctx, std::string_view method,
                                       const std::optional<base::json::Value>& params) override {
    return c_->Call(ctx, method, params);
  }
  const std::string& Class() const override { return c_->Class(); }
  base::Error Close() override { return c_->Close(); }

 private:
  std::unique_ptr<RPCClient> c_;
};

// The line on standard error after a failure past the swap.
std::string updateFailureLine(const UpdateResult& res) {
  std::string shown = res.Reason;
  if (!res.Holder.empty()) shown += ": held by " + res.Holder;
  if (res.RolledBack)
    return fmt::format("error: the update failed at the step \"{}\" ({}). The previous version is in place.\n",
                       res.Step, shown);
  return fmt::format(
      "error: the update failed at the step \"{}\" ({}) and the previous version could not be put back completely. "
      "The saved app is in ~/Library/Application Support/{}/local/previous.app; run ostrel doctor.\n",
      res.Step, shown, brand::DirName());
}

// Asks on the terminal; an error unless the answer is "yes".
base::Error confirmUninstall(Env& e, bool inApp, bool keepIdentity) {
  auto tty = e.App.OpenTTY();
  if (!tty) return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired, "uninstalling needs a terminal to confirm in");
  auto answer = AskOnTTY(tty->fd(), UninstallPrompt(inApp, keepIdentity));
  if (!answer) return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired, "the terminal cannot be used to confirm");
  if (*answer != "yes") return GeneralErr(kind::Cancelled, "cancelled; nothing was removed");
  return {};
}

}  // namespace

install::BundleEnv BundleEnvOf(Env& e) {
  install::BundleEnv env = install::DefaultBundleEnv();
  env.Run = e.App.RunTool;
  if (e.App.Home) {
    if (auto h = e.App.Home()) env.Home = *h;
  }
  env.Platform = e.App.Platform;
  env.Executable = e.App.Executable;
  if (!e.App.Systemctl.empty()) env.Systemctl = e.App.Systemctl;
  return env;
}

BundleOps DefaultBundleOps(Env& e) {
  BundleOps ops = install::DefaultBundleOps(BundleEnvOf(e));
  ops.Stop = [&e](const base::Context& ctx, const config::Config& cfg, int64_t pid) {
    return StopService(ctx, e, cfg, pid);
  };
  ops.UnpairOffline = [&e](const base::Context& ctx, const config::Config& cfg) {
    return UnpairOfflineCmd(ctx, e, cfg);
  };
  return ops;
}

install::Host HostOf(Env& e) {
  install::Host h;
  h.RunTool = e.App.RunTool;
  h.LoadConfig = e.App.LoadConfig;
  h.Home = e.App.Home;
  h.Secrets = e.App.Secrets;
  h.Clock = e.App.Clock;
  h.Log = e.App.Log;
  h.Say = [&e](std::string_view line) { return SayLine(e, line); };
  h.Clean = [](std::string_view s) { return Clean(s); };
  h.Connect = [&e](const base::Context& ctx, config::Config& cfg, std::unique_ptr<install::ServiceConn>& conn) {
    Connected c;
    base::Error err = Connect(ctx, e, c);
    cfg = std::move(c.Cfg);
    if (err) return ServiceNotRunning(err) ? base::Error() : err;
    conn = std::make_unique<serviceConn>(std::move(c.Client));
    return base::Error();
  };
  h.StopWait = e.App.StopWait;
  h.StopEvery = e.App.StopEvery;
  h.UpdateEvery = e.App.UpdateEvery;
  h.UpdateVerify = e.App.UpdateVerify;
  return h;
}

UpdateEnv DefaultUpdateEnv(Env& e) {
  UpdateEnv u;
  u.Bundle = DefaultBundleOps(e);
  return u;
}

UpdateEnv UpdateEnvFor(Env& e, UpdateEnv u) {
  u.Host = HostOf(e);
  if (u.Arch.empty()) u.Arch = std::string(BuildArch());
  return u;
}

base::Error RunUpdate(const base::Context& ctx, Env& e, const UpdateOptions& o, const UpdateEnv& u) {
  const UpdateEnv full = UpdateEnvFor(e, u);
  auto res = TRY(install::RunUpdate(ctx, o, full));
  if (res.Updated) {
    if (e.JSON) return PrintJSON(*e.Out, install::ToJSON(res));
    return Say(e, "Updated to {}.", res.ToVersion);
  }
  if (e.JSON) (void)PrintJSON(*e.Out, install::ToJSON(res));
  (void)e.Err->Write(updateFailureLine(res));
  return ExitOnly(ExitGeneral);
}

UninstallEnv DefaultUninstallEnv(Env& e) {
  UninstallEnv u;
  u.Bundle = DefaultBundleOps(e);
  return u;
}

base::Error RunUninstall(const base::Context& ctx, Env& e, bool keepIdentity, const UninstallEnv& u) {
  UninstallEnv full = u;
  full.Host = HostOf(e);
  full.Confirm = [&e](bool inApp, bool keep) { return confirmUninstall(e, inApp, keep); };
  auto res = TRY(install::RunUninstall(ctx, keepIdentity, full));
  if (e.JSON) TRY(PrintJSON(*e.Out, install::ToJSON(res)));
  if (!res.Cleared) return ExitOnly(ExitGeneral);
  return {};
}

std::string UninstallPrompt(bool inApp, bool keepIdentity) {
  std::string s = "\nUninstall " + brand::LocalName() + " from this computer?\n\n";
  s += "This computer leaves the account and its tasks stop. The saved credentials, the folders added\n";
  s += "here and the service's state are deleted.";
  if (inApp) s += " The app is moved to the Trash.";
  if (keepIdentity) s += "\nThis computer's identity key is kept.";
  s += "\n\nType yes to continue: ";
  return s;
}

void AddUpdateCommand(Tree& t, CLI::App& service) {
  auto o = std::make_shared<UpdateOptions>();
  const std::string local = brand::LocalName();
  CLI::App* c = t.Command(service, "update", "Install a newer " + local + " version", NoArgs,
                          [o](const base::Context& ctx, Env& e, const Args&) {
                            // Interrupts reach the update through the signal
                            // task; no other thread runs yet.
                            (void)base::InitSignals();
                            UpdateEnv u = DefaultUpdateEnv(e);
                            return RunUpdate(ctx, e, *o, u);
                          });
  c->add_option("--from", o->From, "the new app, its zip, or Linux binary");
  c->add_option("--sha256", o->SHA256, "trusted SHA-256 of the new version's zip");
  c->add_flag("--wait", o->Wait, "wait for running tasks to end instead of answering busy");
  c->footer(
      "Replace the installed " + local +
      " app with a newer version. --from names the new app\n"
      "(the .app folder) or its zip. An unsigned app takes only a zip, with --sha256 from the official release.\n"
      "\n"
      "A signed app's new version must be signed by the same team. All releases must match the computer type and\n"
      "environment, and be newer; otherwise nothing is changed (exit 5). Running tasks are not\n"
      "interrupted: while any runs the command answers that the service is busy (exit 5); with --wait it\n"
      "waits for them instead. The service is then stopped, the current app and state are saved, the app\n"
      "is replaced and the service is started again. If the new version does not come up within a minute,\n"
      "the saved version is put back (exit 1) and the output names the step that failed.");
}

void AddUninstallCommand(Tree& t, CLI::App& service) {
  auto keep = std::make_shared<bool>(false);
  CLI::App* c = t.Command(service, "uninstall", "Unpair this computer and remove " + brand::LocalName() + " from it",
                          0, [keep](const base::Context& ctx, Env& e, const Args&) {
                            // The question is answered "" on Ctrl+C through the
                            // signal task; no other thread runs yet.
                            (void)base::InitSignals();
                            UninstallEnv u = DefaultUninstallEnv(e);
                            return RunUninstall(ctx, e, *keep, u);
                          });
  c->add_flag("--keep-identity", *keep, "keep this computer's identity key");
  c->footer(
      "Unpair this computer, stop the service, and remove what it left here: the background item, the\n"
      "~/.local/bin/ostrel link (only when it points at this app), the saved credentials, the\n"
      "service's state (its data, run and session-file folders) and, on macOS, the installed " +
      brand::ComputerUseName() +
      ".app. The app is then moved to the Trash.\n"
      "The logs are kept. --keep-identity keeps this computer's identity key, so pairing again later\n"
      "gives the account the same computer.\n"
      "\n"
      "The command asks for confirmation in the terminal. Type yes to continue.");
}

}  // namespace ostrel::cmd
