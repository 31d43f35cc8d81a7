// Managing the service and collecting what support needs: `service disable`
// (also while the service is stopped), `service restart`, `permissions check`
// and `permissions open`, and `diagnose bundle`.
#include <sys/stat.h>

#include <filesystem>

#include <CLI/CLI.hpp>

#include "base/cleanup.h"
#include "base/rpc_codes.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/display.h"
#include "cmd/ostrel/tree.h"
#include "internal/brand/brand.h"
#include "internal/service/diagnostics.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/store/settings.h"

namespace ostrel::cmd {

namespace {

namespace codes = base::rpc::ipc;

// Closes the connection whatever the command's outcome.
auto closeOnExit(Connected& c) {
  return base::Cleanup([&c] {
    if (c.Client) (void)c.Client->Close();
  });
}

// ---- service disable ----

base::Error setDisabledOffline(const base::Context& ctx, Env& e, const config::Config& cfg) {
  // A service that never ran has no data folder yet; the lock needs one.
  if (config::EnsureDirs(cfg)) return OfflineError(base::New("data folder"), true);
  auto state = OpenStateWrite(ctx, e, cfg);
  if (!state) return state.error();
  const base::Error saveErr = GeneralErr(kind::StoreWriteFailed, "the flag could not be saved");
  if (store::SetMarker(*state->DB, ctx, store::MarkerDisabled, "user", e.App.WallClock().Now())) return saveErr;
  auto db = std::move(state->DB);
  if (db->Close()) return saveErr;
  return {};
}

base::Error runDisable(const base::Context& ctx, Env& e, bool stopActive) {
  Connected c;
  auto closer = closeOnExit(c);
  if (auto err = Connect(ctx, e, c)) {
    if (!ServiceNotRunning(err)) return err;
    TRY(setDisabledOffline(ctx, e, c.Cfg));
    return Say(e, "The service is switched off. It was not running.");
  }
  base::json::Value params = base::json::Value::object();
  params["stop_active"] = stopActive;
  auto status = TRY(c.Client->Call(ctx, "service.disable", params));
  if (e.JSON) return PrintJSON(*e.Out, status);
  return Say(e, "The service is switched off and stops now. Switch it on with: ostrel service enable");
}

// ---- service restart ----

base::Error runRestart(const base::Context& ctx, Env& e, const Args&) {
  Connected c;
  auto closer = closeOnExit(c);
  TRY(Connect(ctx, e, c));
  TRY(c.Client->Call(ctx, "service.restart", base::json::Value::object()));
  if (e.JSON) return PrintJSON(*e.Out, base::json::Value{{"restarting", true}});
  return Say(e, "The service is restarting. Without launchd it stays stopped: start it with ostrel service run.");
}

// ---- permissions ----

base::Error connectForPermissions(const base::Context& ctx, Env& e, Connected& c) {
  auto err = Connect(ctx, e, c);
  if (err && ServiceNotRunning(err))
    return CodeErr(codes::Unavailable, kind::ServiceNotRunning,
                   "cannot connect to the service; the permissions of " + brand::ComputerUseName() + " are unknown");
  return err;
}

base::Error runPermCheck(const base::Context& ctx, Env& e, const Args&) {
  Connected c;
  auto closer = closeOnExit(c);
  TRY(connectForPermissions(ctx, e, c));
  auto v = TRY(c.Client->Call(ctx, "permissions.check"));
  if (e.JSON) return PrintJSON(*e.Out, v);
  auto word = [&](const char* key) {
    return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
  };
  std::string acc = word("accessibility"), screen = word("screen_recording");
  // The words come from the service: cleaned before the terminal.
  std::string text = Clean(brand::ComputerUseName()) + "\n" + "Accessibility:    " + Clean(acc) + "\n" +
                     "Screen Recording: " + Clean(screen) + "\n";
  if (acc == "denied") text += "Open the Accessibility settings with: ostrel permissions open accessibility\n";
  if (screen == "denied") text += "Open the Screen Recording settings with: ostrel permissions open screen\n";
  if (e.Out->Write(text)) return GeneralErr(kind::Internal, "cannot write the output");
  return {};
}

base::Error runPermOpen(const base::Context& ctx, Env& e, const Args& args) {
  const std::string& which = args.at(0);
  if (which != "accessibility" && which != "screen") return UsageErr("say accessibility or screen");
  Connected c;
  auto closer = closeOnExit(c);
  TRY(connectForPermissions(ctx, e, c));
  TRY(c.Client->Call(ctx, "permissions.request", base::json::Value{{"kind", which}}));
  if (e.JSON) return PrintJSON(*e.Out, base::json::Value{{"opened", which}});
  return Say(e,
             "Asked for the permission. Turn on {} in the System Settings page that opened; this command does not "
             "change it.",
             brand::ComputerUseName());
}

// ---- diagnose bundle ----

base::Error fileExistsErr() {
  return CodeErr(codes::Conflict, kind::FileExists, "the output file already exists; choose another name");
}

base::Error runDiagBundle(const base::Context& ctx, Env& e, const std::string& out) {
  std::string dest = out.empty() ? service::DefaultBundleName(e.App.WallClock().Now()) : out;
  if (!dest.ends_with(".zip")) return UsageErr("the output file name must end in .zip");
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) return fileExistsErr();
  std::string folder = std::filesystem::path(dest).parent_path().string();
  if (folder.empty()) folder = ".";
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return UsageErr("the folder of the output file does not exist");

  Connected c;
  auto closer = closeOnExit(c);
  TRY(Connect(ctx, e, c));
  auto v = TRY(c.Client->Call(ctx, "diagnostics.bundle", base::json::Value::object()));
  std::string path;
  if (v.is_object() && v.contains("path") && v["path"].is_string()) path = v["path"].get<std::string>();
  if (path.empty()) return GeneralErr(kind::DiagnosticsFailed, "the service did not return the bundle");
  if (auto err = service::CopyBundle(path, dest)) {
    if (base::Is(err, base::Errno(EEXIST))) return fileExistsErr();
    return GeneralErr(kind::DiagnosticsFailed, "the bundle could not be written to the output file");
  }
  if (e.JSON) return PrintJSON(*e.Out, base::json::Value{{"written", true}});
  return Say(e, "Wrote {}. It has no paths, tokens or authorization text. Check it before you share it.",
             std::filesystem::path(dest).filename().string());
}

}  // namespace

void AddManageCommands(Tree& t, CLI::App& service) {
  auto stopActive = std::make_shared<bool>(false);
  CLI::App* disable = t.Command(service, "disable", "Switch the service off: it stops and does not connect again until you enable it", 0,
                                [stopActive](const base::Context& ctx, Env& e, const Args&) {
                                  return runDisable(ctx, e, *stopActive);
                                });
  disable->add_flag("--stop-active", *stopActive, "stop running commands first");
  disable->footer(
      "Switch the service off. It stops, and the next start does not connect to the cloud.\nCommands that are still "
      "running block this unless you add --stop-active, which stops them first.\nSwitch it on again with: ostrel "
      "service enable");
  t.Command(service, "restart", "Restart the service (it comes back only when launchd manages it)", 0, runRestart);

  CLI::App* perms = t.Group(t.Root(), "permissions", "Check or ask for the permissions of " + brand::ComputerUseName());
  t.Command(*perms, "check", "Show whether " + brand::ComputerUseName() + " has Accessibility and Screen Recording", 0,
            runPermCheck);
  CLI::App* open = t.Command(*perms, "open", "Ask for one permission for " + brand::ComputerUseName(), 1, runPermOpen);
  open->footer("Ask for one permission for " + brand::ComputerUseName() +
               ", the part of Ostrel that controls and views\nthe screen. Follow the guide to turn on " +
               brand::ComputerUseName() + " in System Settings.");

  CLI::App* diagnose = t.Group(t.Root(), "diagnose", "Collect information for support");
  auto outFile = std::make_shared<std::string>();
  CLI::App* bundle = t.Command(*diagnose, "bundle", "Write a zip with logs, doctor result and settings, without paths or secrets",
                               0, [outFile](const base::Context& ctx, Env& e, const Args&) {
                                 return runDiagBundle(ctx, e, *outFile);
                               });
  bundle->add_option("--out", *outFile, "file to write (default: a ostrel-diagnostics-*.zip in the current folder)");
  bundle->footer(
      "Write a zip file for support: status, doctor result, settings, permissions and the end of the logs.\nPaths, "
      "tokens and authorization text are removed. The service must be running. An existing file is\nnever replaced. "
      "Without --out the file is written in the current folder.");
}

}  // namespace ostrel::cmd
